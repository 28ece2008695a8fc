// The golden sweep (golden_sweep.h): the literal reference, every target the CPU runs and the
// exported routines all hash to the checked-in value, so a change that alters one bit of one
// result fails here. loglike, which is bounded rather than bit-defined, is held to its
// extended-precision value over the same sweep.
#include <gtest/gtest.h>

#include <string>

#include "golden_sweep.h"
#include "internal.h"
#include "korval.h"
#include "loglike_exact.h"
#include "reference.h"
#include "testing.h"

#ifndef KORVAL_GOLDEN_DIR
#error "KORVAL_GOLDEN_DIR must name the directory of the checked-in hashes"
#endif

namespace {

std::string checked_in(const char *routine) {
  const std::string h = golden::read_hash(std::string(KORVAL_GOLDEN_DIR) + "/" + routine + ".txt");
  EXPECT_FALSE(h.empty()) << "no hash in " << KORVAL_GOLDEN_DIR << "/" << routine << ".txt";
  return h;
}

TEST(Golden, ReferenceGivesTheCheckedInHashes) {
  EXPECT_EQ(golden::hex(golden::hash_like(ref::like).value()), checked_in("like"));
  EXPECT_EQ(golden::hex(golden::hash_product(ref::product).value()), checked_in("product"));
}

TEST(Golden, EveryTargetGivesTheCheckedInHashes) {
  const std::string like_hash = checked_in("like"), product_hash = checked_in("product");
  testing_util::for_each_target([&](korval::Target t) {
    const auto like_t = [t](auto... args) { korval::like_on(t, args...); };
    const auto product_t = [t](auto... args) { korval::product_on(t, args...); };
    EXPECT_EQ(golden::hex(golden::hash_like(like_t).value()), like_hash);
    EXPECT_EQ(golden::hex(golden::hash_product(product_t).value()), product_hash);
  });
  EXPECT_EQ(golden::hex(golden::hash_like(like).value()), like_hash) << "exported like";
  EXPECT_EQ(golden::hex(golden::hash_product(product).value()), product_hash) << "exported product";
}

template <class Fn>
void expect_loglike_close(Fn fn) {
  golden::for_each_like_value(
      fn, loglike_exact,
      [](const golden::LikeCase &c, std::int32_t i, std::int32_t m, double got, double exact) {
        EXPECT_TRUE(loglike_close(got, exact))
            << "N=" << c.dims[0] << " n=" << c.dims[1] << " M=" << c.M << " cell (" << i << ", "
            << m << "): got " << testing_util::show(got) << ", exact " << testing_util::show(exact);
      });
}

TEST(Golden, LoglikeWithinTheExactBoundOverTheSweep) {
  testing_util::for_each_target([&](korval::Target t) {
    expect_loglike_close([t](auto... args) { korval::loglike_on(t, args...); });
  });
  expect_loglike_close(loglike);
}

}  // namespace
