// like: pinned examples, the literal reference on randomized inputs, and the table contract.
// Every comparison with the reference runs every plan that is valid at n (each strategy of the
// kernel, plan.h) on each target (a test per target), besides the plan like chooses itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "inputs.h"
#include "internal.h"
#include "korval.h"
#include "like/precision.h"
#include "like/runs.h"
#include "reference.h"

namespace {

using testing_util::GuardedTable;
using testing_util::LikeArgs;
using testing_util::same_table;
using testing_util::Values;

constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> reference_table(const LikeArgs &a) {
  std::vector<double> want(a.cells());
  a.run(ref::like, want.data());
  return want;
}

// The target's kernel under every plan valid at n (the default one first), and the library's
// own plain form of the order, against the reference.
::testing::AssertionResult every_path_matches_reference(const LikeArgs &a, korval::Target target) {
  const std::vector<double> want = reference_table(a);
  std::vector<double> got(a.cells());
  const std::int32_t n = a.dims[1];
  {
    a.run_on(target, got.data());
    auto same = same_table(got.data(), want.data(), got.size());
    if (!same) {
      std::string plans;
      for (std::int32_t m = 0; m < a.M; ++m) {
        const testing_util::GroupCount c =
            testing_util::nonempty_groups(a.labels.data(), a.M, m, n, a.ngroups[std::size_t(m)]);
        plans += std::string(m ? ", " : "") +
                 korval::strategy_name(korval::like_default_plan(target, n, c.groups, c.even).strategy);
      }
      return same << " (target " << korval::target_name(target) << ", default plans " << plans
                  << ")";
    }
    for (int s = 0; s < korval::kStrategyCount; ++s) {
      const korval::Plan plan = korval::plan_of(static_cast<korval::Strategy>(s));
      if (!korval::plan_valid(plan, n)) continue;
      a.run_with(target, plan, got.data());
      same = same_table(got.data(), want.data(), got.size());
      if (!same)
        return same << " (target " << korval::target_name(target) << ", plan "
                    << korval::strategy_name(plan.strategy) << ")";
    }
  }
  a.run(korval::like_literal, got.data());
  auto same = same_table(got.data(), want.data(), got.size());
  if (!same) return same << " (like_literal)";
  return ::testing::AssertionSuccess();
}

// A small argument set written out by hand.
LikeArgs small_case(std::int32_t n, std::vector<double> x, double s, double A, double B,
                    std::vector<std::int32_t> labels, std::vector<std::int32_t> ngroups) {
  LikeArgs a;
  a.dims[0] = 1;
  a.dims[1] = n;
  a.M = std::int32_t(ngroups.size());
  a.A = A;
  a.B = B;
  a.data = std::move(x);
  a.rowvar = {s};
  a.labels = std::move(labels);
  a.ngroups = std::move(ngroups);
  return a;
}

TEST(Like, PinnedExamples) {
  struct Case {
    const char *name;
    LikeArgs args;
    std::vector<double> want;
  } cases[] = {
      // 1 / 2.5066282731988805: the constant is sqrt(2 * 3.14159265), not sqrt(2 pi).
      {"one column at zero", small_case(1, {0.0}, 1.0, 1.0, 0.0, {0}, {0}), {0x1.988453412dd64p-2}},
      // Covariances [[2.5,1.5],[1.5,2.5]] (D = 4, Q = 2) and [[2.5,0.5],[0.5,2.5]] (D = 6, Q = 1).
      {"two groupings", small_case(2, {1.0, -1.0}, 1.0, 1.0, 0.5, {1, 1, 1, 2}, {1, 2}),
       {0x1.dfa3e57bdc023p-6, 0x1.42d703f478703p-5}},
      {"no columns", small_case(0, {}, 0.7, 2.0, 0.3, {}, {0, 3}), {1.0, 1.0}},
      {"no columns, s = 0", small_case(0, {}, 0.0, 2.0, 0.3, {}, {0, 3}), {NAN, NAN}},
      {"no columns, A infinite", small_case(0, {}, 0.7, kInf, 0.3, {}, {0, 1}), {1.0, NAN}},
      {"s = 0", small_case(2, {0.5, 0.25}, 0.0, 1.0, 0.5, {1, 1}, {1}), {NAN}},
      {"A < 0, non-empty group", small_case(2, {0.5, 0.25}, 1.0, -1.0, 0.5, {1, 0, 1, 3}, {1, 2}),
       {NAN, 0x1.a700a1ad56011p-4}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> got(c.want.size());
    c.args.run(like, got.data());
    EXPECT_TRUE(same_table(got.data(), c.want.data(), got.size()));
    EXPECT_TRUE(same_table(reference_table(c.args).data(), c.want.data(), got.size()));
  }
}

TEST(Like, StartStepAndGroupUpdateExample) {
  // n = 2, s = 1, B = 0.5, then A = 1 with both columns in group 1.
  double P[4], D, U[4], W[4];
  korval::start_step(1.0, 0.5, 2, P, &D);
  EXPECT_EQ(D, 2.0);
  EXPECT_EQ(P[0], 0.75);
  EXPECT_EQ(P[1], -0.25);
  const std::int32_t labels[2] = {1, 1};
  korval::group_update_literal(P, &D, korval::Grouping{labels, 1}, 1, 1.0, 1.0, 2, U, W);
  EXPECT_EQ(U[0], 0.5);
  EXPECT_EQ(W[3], 0.25);
  EXPECT_EQ(D, 4.0);
  const double want[4] = {0.625, -0.375, -0.375, 0.625};
  EXPECT_TRUE(same_table(P, want, 4));
}

// The library against the literal reference on seeded random inputs: sizes from 0 past the
// vector widths, special values in data and parameters, every kind of label.
KORVAL_TARGET_TEST(LikeOn, MatchesReferenceOnRandomInputs) {
  const std::uint64_t seed = testing_util::seed(1);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Values v(seed, 0.03);
  for (std::int32_t n = 0; n <= 40; n += (n < 20 ? 1 : 5)) {
    for (int rep = 0; rep < 6; ++rep) {
      const std::int32_t N = n <= 16 ? v.integer(1, 9) : v.integer(1, 3);
      const LikeArgs a = testing_util::random_like(v, N, n, v.integer(1, 4));
      SCOPED_TRACE(a.describe());
      ASSERT_TRUE(every_path_matches_reference(a, target()));
    }
  }
}

// The regimes the faster paths distinguish: ordinary parameters (every update on the fast
// path), rows sharing one variance (forms across rows, read in place or gathered), special values
// in the data, and scales at which P, P*sqrt(A) or the corrections overflow.
KORVAL_TARGET_TEST(LikeOn, MatchesReferenceAcrossRegimes) {
  const std::uint64_t seed = testing_util::seed(4);
  SCOPED_TRACE("seed " + std::to_string(seed));
  struct Regime {
    const char *name;
    double A, B, s_lo, s_hi, data_special;
    bool one_variance;
  } regimes[] = {
      {"workload", 0.7, 0.3, 0.2, 2.0, 0.0, false},
      {"one variance", 0.7, 0.3, 1.3, 1.3, 0.0, true},
      {"special data", 0.7, 0.3, 0.2, 2.0, 0.08, false},
      {"large A", 1e290, 0.3, 0.2, 2.0, 0.0, false},
      {"huge A", 1e308, 0.3, 0.2, 2.0, 0.0, false},
      {"tiny s", 0.7, 0.3, 1e-300, 1e-299, 0.0, false},
      {"tiny s, tiny A", 1e-300, 1e-300, 1e-301, 1e-300, 0.0, true},
      {"huge B", 0.7, 1e305, 0.2, 2.0, 0.0, false},
      {"subnormal s", 0.7, 0.3, 4e-320, 5e-320, 0.0, false},
  };
  for (const Regime &r : regimes) {
    SCOPED_TRACE(r.name);
    Values v(seed + std::uint64_t(r.A * 7 + r.s_lo), r.data_special);
    for (std::int32_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 13, 16, 17, 24, 31, 33, 48, 64}) {
      const std::int32_t N = n <= 17 ? v.integer(1, 30) : v.integer(1, 3);
      LikeArgs a = testing_util::random_like(v, N, n, n <= 17 ? v.integer(1, 4) : 1, false);
      a.A = r.A;
      a.B = r.B;
      const double shared = v.uniform(r.s_lo, r.s_hi);
      for (double &s : a.rowvar) s = r.one_variance || v.chance(0.3) ? shared : v.uniform(r.s_lo, r.s_hi);
      SCOPED_TRACE(a.describe());
      ASSERT_TRUE(every_path_matches_reference(a, target()));
    }
  }
}

// Below 9 columns, rows of distinct variances are built a register's lanes at a time (the lanes
// plan): every lane must keep its own row's bits next to lanes whose rows leave the lanes (a
// start value not finite, P beyond the bound of the fast updates), next to NaN and infinite data,
// with the rows in index order (read in place) or not (gathered), and with row counts that leave
// every tail of 2, 4 and 8 lanes to the per-row path.
KORVAL_TARGET_TEST(LikeOn, RowsInLanesMatchReference) {
  const std::uint64_t seed = testing_util::seed(6);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Variances of one row in `odd_one_in` drawn from these (the rest uniform in 0.2..2.0):
  // s = 0 and s not finite leave P not finite from the start; s = 1e-160 gives |P| sqrt(A)
  // beyond the fast updates' bound when A = 1e290, which the other rows stay within.
  const double kOdd[] = {0.0, -0.0, kInf, -kInf, NAN, -0.7, 1e-160, 1e-303, 1e300, 4e-320};
  struct Regime {
    const char *name;
    double A, data_special;
    int odd_one_in;
    bool index_order;  // variances ascending with the row index (by bit pattern)
  } regimes[] = {
      {"distinct variances", 0.7, 0.0, 0, false},
      {"distinct variances in index order", 0.7, 0.0, 0, true},
      {"odd variances in some lanes", 0.7, 0.0, 4, false},
      {"odd variances, index order", 0.7, 0.0, 5, true},
      {"special data in some rows", 0.7, 0.05, 0, true},
      {"large A, tiny s in some lanes", 1e290, 0.0, 3, false},
      {"infinite A", kInf, 0.0, 0, true},
      {"A = 0", 0.0, 0.02, 6, false},
  };
  for (const Regime &r : regimes) {
    SCOPED_TRACE(r.name);
    Values v(seed + std::uint64_t(r.odd_one_in), r.data_special);
    for (std::int32_t n = 3; n <= 8; ++n) {
      for (std::int32_t N : {2, 4, 5, 8, 11, 16, 23, 31}) {
        LikeArgs a = testing_util::random_like(v, N, n, v.integer(1, 4), false);
        a.A = r.A;
        a.B = v.chance(0.2) ? -v.uniform(0.0, 0.5) / (n + 1) : v.uniform(0.0, 1.5);
        for (double &s : a.rowvar)
          s = r.odd_one_in > 0 && v.integer(0, r.odd_one_in - 1) == 0
                  ? kOdd[v.integer(0, int(sizeof kOdd / sizeof kOdd[0]) - 1)]
                  : v.uniform(0.2, 2.0);
        // (The kernel visits rows by the bit pattern of their variance, then by index.)
        if (r.index_order)
          std::sort(a.rowvar.begin(), a.rowvar.end(), [](double x, double y) {
            std::uint64_t bx, by;
            std::memcpy(&bx, &x, sizeof bx);
            std::memcpy(&by, &y, sizeof by);
            return bx < by;
          });
        SCOPED_TRACE(a.describe());
        ASSERT_TRUE(every_path_matches_reference(a, target()));
      }
    }
  }
  // A lane whose P overflows in an update: with B = 0, s near 1e-150 and A = 1e10, the first
  // group's W at its own column is A/s^2 = inf, and its diagonal entry becomes -inf while the
  // bound stays below kSafeBound before the update. The literal update of a later group, and
  // the literal empty groups after it, turn that into NaN (inf * 0 in U); a lane that carried
  // on would give Q = -inf and an infinite density. Half the rows keep ordinary variances.
  LikeArgs a;
  const std::int32_t N = 19, n = 3;
  a.dims[0] = N;
  a.dims[1] = n;
  a.M = 3;
  a.A = 1e10;
  a.B = 0.0;
  for (std::int32_t i = 0; i < N; ++i)
    a.rowvar.push_back(i % 2 ? 1e-150 * (1.0 + i / 32.0) : 0.5 + i / 32.0);
  for (std::int32_t k = 0; k < n; ++k)
    for (std::int32_t i = 0; i < N; ++i) a.data.push_back(0.25 + 0.5 * k - i / 64.0);
  // Grouping 0: {1, 0, 0} of G = 2 (an empty group after); 1: {1, 2, 0}; 2: {1, 1, 3} of G = 3.
  a.labels = {1, 1, 1, 0, 2, 1, 0, 0, 3};
  a.ngroups = {2, 2, 3};
  SCOPED_TRACE("an overflowing lane: " + a.describe());
  EXPECT_TRUE(every_path_matches_reference(a, target()));
}

// Many columns and many groupings: P is built in classes of rows (and columns) of equal values,
// in the row table or in the class form (for groupings of many groups, so that at 48 columns
// (24 with two lanes) the default plan changes between the groupings of one call, and in
// every size here through the plans the tests force), each of which must give way to the
// unclassed forms wherever the
// classes run out of room, a group update leaves the fast path (an infinite A, or values past
// the bound) or a gap of empty groups meets an infinite A.
// Groupings of single columns fill the classes; one group of all columns but one leaves the
// last group alone with the last row not yet grouped; one group of every column leaves no room
// for its classes.
KORVAL_TARGET_TEST(LikeOn, ManyColumnsAndGroupingsMatchReference) {
  const std::uint64_t seed = testing_util::seed(5);
  SCOPED_TRACE("seed " + std::to_string(seed));
  struct Regime {
    const char *name;
    double A;
    std::int32_t N, M;
  } regimes[] = {{"workload", 0.7, 4, 30}, {"infinite A", kInf, 2, 6}, {"large A", 1e290, 2, 6}};
  for (const Regime &r : regimes) {
    SCOPED_TRACE(r.name);
    Values v(seed + std::uint64_t(r.N), 0.0);
    for (std::int32_t n : {10, 14, 16, 24, 29, 32, 48}) {
      LikeArgs a = testing_util::random_like(v, r.N, n, r.M, false);
      a.A = r.A;
      for (double &s : a.rowvar) s = v.uniform(0.2, 2.0);
      // Groupings as in use: G uniform in 1..n/2+1, every label in 1..G, and some with gaps.
      for (std::int32_t m = 0; m < r.M; ++m) {
        const std::int32_t G = v.integer(1, n / 2 + 1);
        a.ngroups[std::size_t(m)] = G + (m % 3 == 0 ? 2 : 0);
        for (std::int32_t k = 0; k < n; ++k)
          a.labels[std::size_t(m + k * r.M)] = v.integer(1, G) + (m % 3 == 0 ? 1 : 0);
      }
      // Single columns, labelled in a random order; all columns but a random one in group 1.
      a.ngroups[1] = n;
      for (std::int32_t k = 0; k < n; ++k) a.labels[std::size_t(1 + k * r.M)] = k + 1;
      for (std::int32_t k = n - 1; k > 0; --k)
        std::swap(a.labels[std::size_t(1 + k * r.M)],
                  a.labels[std::size_t(1 + v.integer(0, k) * r.M)]);
      a.ngroups[2] = 2;
      const std::int32_t alone = v.integer(0, n - 1);
      for (std::int32_t k = 0; k < n; ++k) a.labels[std::size_t(2 + k * r.M)] = k == alone ? 2 : 1;
      a.ngroups[4] = 1;
      for (std::int32_t k = 0; k < n; ++k) a.labels[std::size_t(4 + k * r.M)] = 1;
      SCOPED_TRACE(a.describe());
      ASSERT_TRUE(every_path_matches_reference(a, target()));
    }
  }
}

// From 128 columns, where n is a multiple of 64, the row table's columns are one register short
// of n apart, so that they do not fall into few cache sets: groupings of random sizes built in
// the table on every target and through every plan.
KORVAL_TARGET_TEST(LikeOn, WideRowTablesMatchReference) {
  const std::uint64_t seed = testing_util::seed(12);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Values v(seed, 0.0);
  const std::int32_t n = 128, M = 2, sizes[M] = {32, 2};  // G of each grouping
  LikeArgs a = testing_util::random_like(v, 2, n, M, false);
  for (double &s : a.rowvar) s = v.uniform(0.2, 2.0);
  for (std::int32_t m = 0; m < M; ++m) {
    a.ngroups[std::size_t(m)] = sizes[m];
    for (std::int32_t k = 0; k < n; ++k) a.labels[std::size_t(m + k * M)] = v.integer(1, sizes[m]);
  }
  SCOPED_TRACE(a.describe());
  EXPECT_TRUE(every_path_matches_reference(a, target()));
}

// Groupings that give their groups the same sizes in label order share one build of P and D,
// each reading it through its own map of the columns: here every grouping of a call is one of
// a few size patterns with its columns shuffled (empty groups, labels outside 1..G, the same
// pattern with another G among them), in windows of groupings fuller and emptier than one,
// under the regimes where a shortcut could differ from the literal order (special data,
// infinite and huge A, tiny variances, one variance for many rows).
KORVAL_TARGET_TEST(LikeOn, GroupingsSharingTheirSizesMatchReference) {
  const std::uint64_t seed = testing_util::seed(6);
  SCOPED_TRACE("seed " + std::to_string(seed));
  struct Regime {
    const char *name;
    double A, B, s_lo, s_hi, data_special;
    bool one_variance;
  } regimes[] = {
      {"workload", 0.7, 0.3, 0.2, 2.0, 0.0, false},
      {"one variance", 0.7, 0.3, 1.3, 1.3, 0.0, true},
      {"special data", 0.7, 0.3, 0.2, 2.0, 0.1, false},
      {"infinite A", kInf, 0.3, 0.2, 2.0, 0.0, false},
      {"huge A", 1e308, 0.3, 0.2, 2.0, 0.0, false},
      {"tiny s", 0.7, 0.3, 1e-300, 1e-299, 0.0, false},
  };
  for (const Regime &r : regimes) {
    SCOPED_TRACE(r.name);
    Values v(seed + std::uint64_t(r.s_lo * 1e3) + std::uint64_t(r.data_special * 100), r.data_special);
    for (std::int32_t n : {1, 2, 3, 4, 5, 8, 9, 12, 16, 17, 24, 33}) {
      const std::int32_t M = v.integer(2, 40);
      const std::int32_t N = n <= 17 ? v.integer(1, 12) : v.integer(1, 3);
      LikeArgs a = testing_util::random_like(v, N, n, M, false);
      a.A = r.A;
      a.B = r.B;
      const double shared = v.uniform(r.s_lo, r.s_hi);
      for (double &s : a.rowvar) s = r.one_variance || v.chance(0.3) ? shared : v.uniform(r.s_lo, r.s_hi);
      // A few patterns of labels; each grouping one of them with its columns shuffled.
      const std::int32_t patterns = v.integer(1, 3);
      std::vector<std::vector<std::int32_t>> pattern(static_cast<std::size_t>(patterns));
      std::vector<std::int32_t> pattern_G(static_cast<std::size_t>(patterns));
      for (std::int32_t p = 0; p < patterns; ++p) {
        const std::int32_t G = v.integer(1, n + 1);
        pattern_G[std::size_t(p)] = G;
        for (std::int32_t k = 0; k < n; ++k)
          pattern[std::size_t(p)].push_back(v.chance(0.1) ? v.integer(-1, G + 1) : v.integer(1, G));
      }
      for (std::int32_t m = 0; m < M; ++m) {
        const std::int32_t p = v.integer(0, patterns - 1);
        std::vector<std::int32_t> lab = pattern[std::size_t(p)];
        for (std::int32_t k = n - 1; k > 0; --k) std::swap(lab[std::size_t(k)], lab[std::size_t(v.integer(0, k))]);
        for (std::int32_t k = 0; k < n; ++k) a.labels[std::size_t(m + k * M)] = lab[std::size_t(k)];
        a.ngroups[std::size_t(m)] = pattern_G[std::size_t(p)] + (v.chance(0.1) ? 1 : 0);
      }
      SCOPED_TRACE(a.describe());
      ASSERT_TRUE(every_path_matches_reference(a, target()));
    }
  }
}

// Calls large enough that the rows are taken in several blocks through every grouping: runs of
// one variance that cross the blocks' ends, distinct variances between them, and groupings that
// share their sizes; and tables large enough to be written by streaming stores (4 MiB and up),
// with blocks whose rows keep their positions (streamed) and blocks where rows of one variance
// recur apart (written in place).
KORVAL_TARGET_TEST(LikeOn, LargeCallsMatchReferenceAcrossRowBlocks) {
  const std::uint64_t seed = testing_util::seed(7);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Values v(seed, 0.01);
  struct Size {
    std::int32_t n, N, M, G;  // G > 0: every grouping has labels 1..G in turn
  };
  for (const Size z : {Size{4, 14000, 3, 0}, Size{12, 6000, 3, 0}, Size{4, 30000, 20, 0},
                       Size{12, 22000, 24, 2}}) {
    const std::int32_t n = z.n, N = z.N, M = z.M;
    LikeArgs a = testing_util::random_like(v, N, n, M, false);
    a.A = 0.7;
    a.B = 0.3;
    if (z.G > 0) {
      for (std::int32_t m = 0; m < M; ++m) {
        a.ngroups[std::size_t(m)] = z.G;
        for (std::int32_t k = 0; k < n; ++k)
          a.labels[std::size_t(m + k * M)] = (k + m) % z.G + 1;
      }
    }
    const double shared = v.uniform(0.2, 2.0), recurring = v.uniform(0.2, 2.0);
    for (std::int32_t i = 0; i < N; ++i)
      a.rowvar[std::size_t(i)] = (i / 1500) % 2 == 1 ? shared
                                 : i < 7000 && i % 97 == 0 ? recurring
                                                           : v.uniform(0.2, 2.0);
    for (std::int32_t k = 0; k < n; ++k)  // grouping 2 is grouping 0 with its columns reversed
      a.labels[std::size_t(2 + k * M)] = a.labels[std::size_t((n - 1 - k) * M)];
    a.ngroups[2] = a.ngroups[0];
    SCOPED_TRACE(a.describe());
    ASSERT_TRUE(every_path_matches_reference(a, target()));
  }
}

// The runs of rows that share P and D (runs.h), found block by block as the kernel does: each
// block's rows at the block's own positions, every run of one bit pattern in ascending rows, the
// runs by first row; and every pattern found again wherever it recurs in its block, so that no
// more runs are made than the block has patterns (here at most two a block, which the table's
// buckets always hold).
TEST(LikeRuns, EachBlockInRunsOfItsEqualVariances) {
  const auto from_bits = [](std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
  };
  const double nan_a = from_bits(0x7FF8000000000001ull), nan_b = from_bits(0xFFF8000000000002ull);
  struct Case {
    const char *name;
    std::int32_t N, block;
    std::function<double(std::int32_t)> rowvar;
    std::int32_t runs;  // expected
  };
  const Case cases[] = {
      {"distinct", 1000, 64, [](std::int32_t i) { return 1.0 + i * 0x1p-20; }, 1000},
      {"one value", 1000, 64, [](std::int32_t) { return 1.5; }, 16},
      {"+0 and -0 in turns of 3", 1000, 64, [](std::int32_t i) { return (i / 3) % 2 ? -0.0 : 0.0; }, 32},
      {"two NaN payloads", 999, 100,
       [&](std::int32_t i) { return (i * 7919 % 13) < 6 ? nan_a : nan_b; }, 20},
      {"one value apart from row 500", 1000, 1000, [](std::int32_t i) { return i == 500 ? 2.0 : 1.0; }, 2},
      {"blocks of 3 rows", 10, 3, [](std::int32_t i) { return i % 2 ? 1.0 : 2.0; }, 7},
      {"blocks of 1 row", 5, 1, [](std::int32_t) { return 1.0; }, 5},
      {"block longer than the call", 7, 64, [](std::int32_t i) { return i % 3 ? 1.0 : 2.0; }, 2},
  };
  using testing_util::bits;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> rowvar(static_cast<std::size_t>(c.N));
    for (std::int32_t i = 0; i < c.N; ++i) rowvar[std::size_t(i)] = c.rowvar(i);
    std::vector<std::int32_t> order(std::size_t(c.N), -1), tmp(2 * std::size_t(c.N), -7);
    korval::index_t runs = 0;
    for (std::int32_t r0 = 0; r0 < c.N; r0 += c.block)
      runs += korval::group_runs(rowvar.data() + r0, std::min(c.block, c.N - r0), r0,
                                 order.data() + r0, tmp.data());
    EXPECT_EQ(runs, c.runs);
    // Cut each block's positions where the pattern changes or the rows stop ascending: every
    // piece must be a whole run, the pieces' first rows ascending.
    korval::index_t pieces = 0;
    for (std::int32_t r0 = 0; r0 < c.N; r0 += c.block) {
      const std::int32_t r1 = std::min(c.N, r0 + c.block);
      std::vector<std::int32_t> rows(order.begin() + r0, order.begin() + r1);
      std::sort(rows.begin(), rows.end());
      for (std::int32_t e = r0; e < r1; ++e) ASSERT_EQ(rows[std::size_t(e - r0)], e) << "block at " << r0;
      std::int32_t last_first = -1;
      for (std::int32_t e = r0; e < r1; ++e) {
        const std::int32_t i = order[std::size_t(e)];
        if (e > r0 && bits(rowvar[std::size_t(i)]) == bits(rowvar[std::size_t(order[std::size_t(e - 1)])]) &&
            i > order[std::size_t(e - 1)])
          continue;
        ++pieces;
        EXPECT_GT(i, last_first) << "runs out of the order of their first rows at position " << e;
        last_first = i;
      }
    }
    EXPECT_EQ(pieces, runs);
  }
}

TEST(Like, WritesExactlyItsTable) {
  Values v(testing_util::seed(2), 0.05);
  const LikeArgs a = testing_util::random_like(v, 7, 5, 3);
  const LikeArgs before = a;
  GuardedTable out(a.cells());
  a.run(like, out.data());
  EXPECT_TRUE(out.guards_intact());
  EXPECT_TRUE(same_table(out.data(), reference_table(a).data(), a.cells()));
  EXPECT_TRUE(same_table(a.data.data(), before.data.data(), a.data.size()));
  EXPECT_TRUE(same_table(a.rowvar.data(), before.rowvar.data(), a.rowvar.size()));
  EXPECT_EQ(a.labels, before.labels);
  EXPECT_EQ(a.ngroups, before.ngroups);
}

TEST(Like, EmptyTablesWriteNothing) {
  Values v(testing_util::seed(3), 0.0);
  LikeArgs a = testing_util::random_like(v, 3, 4, 2);
  const std::pair<std::int32_t, std::int32_t> sizes[] = {{0, 2}, {-5, 2}, {3, 0}, {3, -1}, {0, 0}};
  for (auto [N, M] : sizes) {
    LikeArgs b = a;
    b.dims[0] = N;
    b.M = M;
    GuardedTable out(0);
    b.run(like, out.data());
    EXPECT_TRUE(out.guards_intact()) << "N=" << N << " M=" << M;
  }
}

TEST(Like, NegativeColumnCountGivesNaN) {
  for (std::int32_t n : {-1, -2, -65536, std::numeric_limits<std::int32_t>::min()}) {
    LikeArgs a;
    a.dims[0] = 3;
    a.dims[1] = n;
    a.M = 2;
    a.A = 0.7;
    a.B = 0.3;
    a.rowvar = {1.0, 1.0, 1.0};
    a.ngroups = {1, 1};
    a.data = {0.0};   // must not be read
    a.labels = {1};   // must not be read
    GuardedTable out(a.cells());
    a.run(like, out.data());
    EXPECT_TRUE(out.guards_intact());
    for (std::size_t e = 0; e < a.cells(); ++e) EXPECT_TRUE(std::isnan(out.data()[e])) << "n=" << n;
  }
}

TEST(Like, UnobtainableScratchGivesNaN) {
  // 8 * (3 n^2 + n) bytes is about 1.1e20 for n near 2^31: no system gives that.
  LikeArgs a;
  a.dims[0] = 2;
  a.dims[1] = std::numeric_limits<std::int32_t>::max();
  a.M = 1;
  a.A = 0.7;
  a.B = 0.3;
  a.rowvar = {1.0, 1.0};
  a.ngroups = {1};
  a.labels = {1};
  // One buffer: guards, the two cells, guards, then data's one element. (A table after data
  // would lie inside data's declared N x n extent, which the debug builds assert against.)
  std::vector<double> buf = {-1.0, -1.0, 5.0, 5.0, -1.0, -1.0, 0.0};
  like(buf.data() + 6, a.dims, a.rowvar.data(), &a.A, &a.B, a.labels.data(), &a.M,
       a.ngroups.data(), buf.data() + 2);
  EXPECT_TRUE(buf[0] == -1.0 && buf[1] == -1.0 && buf[4] == -1.0 && buf[5] == -1.0);
  EXPECT_TRUE(std::isnan(buf[2]) && std::isnan(buf[3]));
}

}  // namespace
