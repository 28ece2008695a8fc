// KORVAL.so loaded by name, as a host loads it, gives the bits of the static build.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "inputs.h"
#include "korval.h"

#ifndef KORVAL_SO_PATH
#error "KORVAL_SO_PATH must name the built shared library"
#endif

namespace {

// Looks up both routines in the shared library at run time, then runs each beside its linked-in
// twin on the same random input and compares the two output tables.
TEST(SharedLibrary, LoadsByNameAndMatchesTheStaticBuild) {
  // RTLD_NOW binds undefined functions here, so a missing one fails the load instead of a later
  // call.
  void *so = dlopen(KORVAL_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(so, nullptr) << dlerror();
  auto so_like = reinterpret_cast<testing_util::LikeFn>(dlsym(so, "like"));
  auto so_product = reinterpret_cast<testing_util::ProductFn>(dlsym(so, "product"));
  ASSERT_NE(so_like, nullptr);
  ASSERT_NE(so_product, nullptr);
  EXPECT_EQ(dlsym(so, "like_literal"), nullptr);

  testing_util::Values v(testing_util::seed(31), 0.02);
  const auto la = testing_util::random_like(v, 9, 7, 3);
  std::vector<double> a(la.cells()), b(la.cells());
  la.run(so_like, a.data());
  la.run(like, b.data());
  EXPECT_TRUE(testing_util::same_table(a.data(), b.data(), a.size()));
  const auto pa = testing_util::random_product(v, 11, 5, 2);
  std::vector<double> c(pa.cells()), d(pa.cells());
  pa.run(so_product, c.data());
  pa.run(product, d.data());
  EXPECT_TRUE(testing_util::same_table(c.data(), d.data(), c.size()));
  // Unloading comes last because so_like and so_product point into the library and may dangle
  // afterwards.
  dlclose(so);
}

}  // namespace
