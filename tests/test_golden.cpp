// The golden sweep (golden_sweep.h): the literal reference, every target the CPU runs and the
// exported routines all hash to the checked-in value, so a change that alters one bit of one
// result fails here; so do the sweeps of like's strategies, each of which must reach its
// strategy through the default plan of each grouping. loglike, which is bounded rather than
// bit-defined, is held to its extended-precision value over the same sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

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

TEST(GoldenReference, GivesTheCheckedInHashes) {
  EXPECT_EQ(golden::hex(golden::hash_like(ref::like).value()), checked_in("like"));
  EXPECT_EQ(golden::hex(golden::hash_product(ref::product).value()), checked_in("product"));
}

KORVAL_TARGET_TEST(Golden, TargetGivesTheCheckedInHashes) {
  const std::string like_hash = checked_in("like"), product_hash = checked_in("product");
  {
    const korval::Target t = target();
    const auto like_t = [t](auto... args) { korval::like_on(t, args...); };
    const auto product_t = [t](auto... args) { korval::product_on(t, args...); };
    EXPECT_EQ(golden::hex(golden::hash_like(like_t).value()), like_hash);
    EXPECT_EQ(golden::hex(golden::hash_product(product_t).value()), product_hash);
  }
  EXPECT_EQ(golden::hex(golden::hash_like(like).value()), like_hash) << "exported like";
  EXPECT_EQ(golden::hex(golden::hash_product(product).value()), product_hash) << "exported product";
}

// Each strategy's sweep, by the reference, every target and the exported like.
KORVAL_TARGET_TEST(Golden, EveryStrategySweepGivesItsCheckedInHash) {
  for (const golden::LikeSweepInfo &s : golden::kLikeSweeps) {
    SCOPED_TRACE(std::string("sweep of the ") + s.strategy);
    const std::string want = checked_in(s.file);
    EXPECT_EQ(golden::hex(golden::hash_like(s.sweep, ref::like).value()), want) << "reference";
    {
      const korval::Target t = target();
      const auto like_t = [t](auto... args) { korval::like_on(t, args...); };
      EXPECT_EQ(golden::hex(golden::hash_like(s.sweep, like_t).value()), want);
    }
    EXPECT_EQ(golden::hex(golden::hash_like(s.sweep, like).value()), want) << "exported like";
  }
}

// Whether rows of n columns are the few whole registers that keep the row classes, in the
// kernel like runs on target t.
bool whole_registers(korval::Target t, std::int32_t n) {
  const int lanes = korval::target_lanes(korval::like_kernel_target(t, n));
  return n % lanes == 0 && n / lanes <= korval::kDenseRowRegisters;
}

// The sweeps reach their strategies through the default plan of each grouping: the plan's
// strategy where it is the plan's (the row classes where rows are a few whole registers: at 12
// and 16 columns on AVX2 and AVX-512, where SSE2 takes the row table, and at 24 on AVX-512;
// the lanes with rows of at least 8 distinct variances, a block of 8 lanes), a first group of
// every column in the row table or the class form, values that leave the fast updates for the
// literal fallback.
KORVAL_TARGET_TEST(Golden, EveryStrategySweepReachesItsStrategy) {
  using korval::Strategy;
  for (const golden::LikeSweepInfo &s : golden::kLikeSweeps) {
    SCOPED_TRACE(std::string("sweep of the ") + s.strategy);
    {
      const korval::Target t = target();
      golden::for_each_like_case(s.sweep, [&](const golden::LikeCase &c) {
        const std::int32_t n = c.dims[1];
        bool whole = false;  // a grouping whose first non-empty group holds every column
        for (std::int32_t m = 0; m < c.M; ++m) {
          bool all = n > 0;
          for (std::int32_t k = 0; k < n; ++k)
            all = all && c.labels[std::size_t(m + k * c.M)] == c.labels[std::size_t(m)] &&
                  c.labels[std::size_t(m)] >= 1 &&
                  c.labels[std::size_t(m)] <= c.ngroups[std::size_t(m)];
          whole = whole || all;
        }
        const bool finite_start = std::isfinite(c.A) && c.A >= 0.0;
        for (std::int32_t m = 0; m < c.M; ++m) {
          const testing_util::GroupCount count = testing_util::nonempty_groups(
              c.labels.data(), c.M, m, n, c.ngroups[std::size_t(m)]);
          const Strategy got = korval::like_default_plan(t, n, count.groups, count.even).strategy;
          SCOPED_TRACE("n = " + std::to_string(n) + ", grouping " + std::to_string(m) + " of " +
                       std::to_string(count.groups) + (count.even ? " even" : "") + " groups");
          switch (s.sweep) {
            // (The dense updates take the runs of rows that share a variance, and the rows past
            // the last block of lanes, under the lanes plan.)
            case golden::LikeSweep::kDense: EXPECT_EQ(got, Strategy::kLanes); break;
            case golden::LikeSweep::kLanes: {
              EXPECT_EQ(got, Strategy::kLanes);
              std::vector<std::uint64_t> bits(c.rowvar.size());
              std::memcpy(bits.data(), c.rowvar.data(), bits.size() * sizeof(double));
              std::sort(bits.begin(), bits.end());
              const std::size_t distinct =
                  std::size_t(std::unique(bits.begin(), bits.end()) - bits.begin());
              EXPECT_GE(distinct, 8u);  // a block of 8 lanes at least
              break;
            }
            case golden::LikeSweep::kRowClasses:
            case golden::LikeSweep::kRowTable:
              EXPECT_EQ(got, whole_registers(t, n) ? Strategy::kRowClasses : Strategy::kRowTable);
              break;
            case golden::LikeSweep::kClassForm: EXPECT_EQ(got, Strategy::kClassForm); break;
            case golden::LikeSweep::kOneGroup:
              // (At 24 columns AVX-512 keeps the row classes, whose dense update takes the group.)
              EXPECT_TRUE(got == Strategy::kRowTable || got == Strategy::kClassForm ||
                          (got == Strategy::kRowClasses && whole_registers(t, n)));
              EXPECT_TRUE(whole);
              break;
            case golden::LikeSweep::kShared:  // some grouping is a shuffle of an earlier one
              EXPECT_GE(c.M, 3);
              break;
            case golden::LikeSweep::kLiteral: {
              bool beyond = true;  // every row's P not finite, or beyond the fast updates' bound
              for (double v : c.rowvar) beyond = beyond && !(v >= 1e-301 && std::isfinite(v));
              EXPECT_TRUE(got == Strategy::kLiteral || !finite_start || beyond);
              break;
            }
          }
        }
      });
    }
  }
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

KORVAL_TARGET_TEST(Golden, LoglikeWithinTheExactBoundOverTheSweep) {
  {
    const korval::Target t = target();
    expect_loglike_close([t](auto... args) { korval::loglike_on(t, args...); });
  }
  expect_loglike_close(loglike);
}

}  // namespace
