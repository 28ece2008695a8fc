// product: pinned examples, the literal reference on randomized inputs, and the table contract.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <limits>

#include "inputs.h"
#include "internal.h"
#include "korval.h"
#include "reference.h"

namespace {

using testing_util::GuardedTable;
using testing_util::ProductArgs;
using testing_util::same_table;
using testing_util::Values;

ProductArgs one_row(std::int32_t d, std::vector<double> x, std::vector<double> mats) {
  ProductArgs a;
  a.dims[0] = 1;
  a.dims[1] = d;
  a.dims[2] = d > 0 ? std::int32_t(mats.size() / std::size_t(d * d)) : 2;
  a.data = std::move(x);
  a.mats = std::move(mats);
  return a;
}

TEST(Product, PinnedExamples) {
  const double x3[3] = {0.1, 0.2, 0.3};
  // Identity: the sum of squares in ascending column order, (0.1^2 + 0.2^2) + 0.3^2.
  const double squares = (x3[0] * x3[0] + x3[1] * x3[1]) + x3[2] * x3[2];
  struct Case {
    const char *name;
    ProductArgs args;
    std::vector<double> want;
  } cases[] = {
      {"d = 2, not symmetric", one_row(2, {1, 2}, {1, 10, 100, 1000}), {4221.0}},
      {"d = 1", one_row(1, {0.1}, {3.0}), {(0.1 * 3.0) * 0.1}},
      {"d = 0 writes +0", one_row(0, {}, {}), {0.0, 0.0}},
      {"identity", one_row(3, {0.1, 0.2, 0.3}, {1, 0, 0, 0, 1, 0, 0, 0, 1}), {squares}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> got(c.want.size(), -1.0);
    c.args.run(product, got.data());
    EXPECT_TRUE(same_table(got.data(), c.want.data(), got.size()));
  }
}

KORVAL_TARGET_TEST(ProductOn, MatchesReferenceOnRandomInputs) {
  const std::uint64_t seed = testing_util::seed(11);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Values v(seed, 0.02);
  std::vector<std::int32_t> sizes;
  for (std::int32_t d = 0; d <= 70; d += (d < 24 ? 1 : 7)) sizes.push_back(d);
  sizes.insert(sizes.end(), {127, 128, 129});  // around the largest row block copied to a panel
  auto check = [&](std::int32_t N, std::int32_t d) {
    const ProductArgs a = testing_util::random_product(v, N, d, v.integer(1, 3));
    SCOPED_TRACE(a.describe());
    std::vector<double> want(a.cells());
    a.run(ref::product, want.data());
    {
      const korval::Target t = target();
      std::vector<double> got(a.cells());
      a.run_on(t, got.data());
      ASSERT_TRUE(same_table(got.data(), want.data(), got.size()));
    }
    if (HasFatalFailure()) return;
    std::vector<double> plain(a.cells());
    a.run(korval::product_literal, plain.data());
    ASSERT_TRUE(same_table(plain.data(), want.data(), plain.size())) << "product_literal";
  };
  for (std::int32_t d : sizes) {
    // Every tail of 2-, 4- and 8-lane registers and of their blocks of four registers.
    for (std::int32_t N : {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33, 47}) {
      check(N, d);
      if (HasFatalFailure()) return;
    }
  }
  // Rows over several tiles of copied rows (8192 / d of them, at most 512), the last one with
  // whole blocks and a tail of rows.
  for (const auto &[N, d] : {std::pair{1100, 16}, {275, 100}, {150, 128}}) {
    check(N, d);
    if (HasFatalFailure()) return;
  }
}

TEST(Product, WritesExactlyItsTable) {
  Values v(testing_util::seed(12), 0.05);
  const ProductArgs a = testing_util::random_product(v, 37, 6, 3);
  const ProductArgs before = a;
  GuardedTable out(a.cells());
  a.run(product, out.data());
  std::vector<double> want(a.cells());
  a.run(ref::product, want.data());
  EXPECT_TRUE(out.guards_intact());
  EXPECT_TRUE(same_table(out.data(), want.data(), a.cells()));
  EXPECT_TRUE(same_table(a.data.data(), before.data.data(), a.data.size()));
  EXPECT_TRUE(same_table(a.mats.data(), before.mats.data(), a.mats.size()));
}

TEST(Product, EmptyTablesWriteNothingAndNegativeSizeGivesNaN) {
  Values v(testing_util::seed(13), 0.0);
  const ProductArgs a = testing_util::random_product(v, 4, 3, 2);
  for (auto [N, K] : {std::pair{0, 2}, {-3, 2}, {4, 0}, {4, -2}}) {
    ProductArgs b = a;
    b.dims[0] = N;
    b.dims[2] = K;
    GuardedTable out(0);
    b.run(product, out.data());
    EXPECT_TRUE(out.guards_intact()) << "N=" << N << " K=" << K;
  }
  for (std::int32_t d : {-1, -7, std::numeric_limits<std::int32_t>::min()}) {
    ProductArgs b = a;
    b.dims[1] = d;
    GuardedTable out(b.cells());
    b.run(product, out.data());
    EXPECT_TRUE(out.guards_intact());
    for (std::size_t e = 0; e < b.cells(); ++e) EXPECT_TRUE(std::isnan(out.data()[e])) << "d=" << d;
  }
}

// A matrix of more than 2^31 elements: offsets into it must be formed in 64 bits. The stack is
// reserved, not committed, so untouched pages read as zeros and cost no memory.
TEST(ProductLarge, MatrixBeyondTwoToThe31Elements) {
  const std::int32_t d = 46341;  // d^2 = 2147488281 > 2^31
  const std::size_t elements = std::size_t(d) * std::size_t(d);
  void *map = mmap(nullptr, elements * sizeof(double), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) GTEST_SKIP() << "cannot reserve " << elements * 8 << " bytes";
  double *mats = static_cast<double *>(map);
  mats[elements - 1] = 3.0;  // M(d-1, d-1)
  mats[elements - 2] = 5.0;  // M(d-2, d-1)
  std::vector<double> x(std::size_t(d), 0.0);
  x[std::size_t(d) - 1] = 2.0;
  x[std::size_t(d) - 2] = 0.5;
  const std::int32_t dims[3] = {1, d, 1};
  double form = -1.0;
  product(x.data(), dims, mats, &form);
  munmap(map, elements * sizeof(double));
  EXPECT_EQ(form, (0.5 * 5.0) * 2.0 + (2.0 * 3.0) * 2.0);  // x_{d-2} M x_{d-1} + x_{d-1} M x_{d-1}
}

}  // namespace
