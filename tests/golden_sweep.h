// A fixed sweep of inputs for like and product, and a hash of the results, so that any build
// of the library can be held to one checked-in number: a change in a single bit of a single
// result changes the hash.
//
// The sweep is self-contained and deterministic: its own splitmix64 generator and its own
// mapping from 64-bit words to doubles (exact dyadic arithmetic), no standard distributions
// (whose output differs between standard libraries). It covers every size to past the vector
// widths: n and d from 0 to 17 and a few up to 40, N from 1 to 19 (every row-tail length of
// 2- and 4-lane vectors and of their 3-register blocks) and some rows past that, with zeros of
// both signs, infinities, NaN, huge, tiny and subnormal values, labels 0, negative and above
// G_m, empty groups and groupings without groups.
//
// Beside it, one sweep per strategy of like's kernel (dense, row classes, row table, class form
// for groupings of many groups, the one-group update, the literal fallback, rows in lanes),
// each of inputs
// that steer the default plan into that strategy, with a hash of its own: a mismatch names the
// strategy.
//
// The hash is FNV-1a 64 over the bytes of every result in sweep order, each NaN first replaced
// by one quiet NaN pattern (a NaN's sign and payload are not part of a result).
//
// Header-only C++17 with no dependency, shared by the golden test and the korval_golden tool.
#ifndef KORVAL_TESTS_GOLDEN_SWEEP_H_
#define KORVAL_TESTS_GOLDEN_SWEEP_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace golden {

using LikeFn = void (*)(const double *, const std::int32_t *, const double *, const double *,
                        const double *, const std::int32_t *, const std::int32_t *,
                        const std::int32_t *, double *);
using ProductFn = void (*)(const double *, const std::int32_t *, const double *, double *);

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // An integer in [lo, hi]; the slight modulo bias is irrelevant here, only determinism counts.
  int integer(int lo, int hi) { return lo + int(next() % std::uint64_t(hi - lo + 1)); }
  // A double in [lo, hi): 53 random bits scaled exactly, then one rounded multiply-add.
  double uniform(double lo, double hi) {
    const double u = double(next() >> 11) * 0x1p-53;
    return lo + u * (hi - lo);
  }

 private:
  std::uint64_t state_;
};

inline double special(SplitMix64 &rng) {
  static constexpr double kSpecial[] = {0.0,
                                        -0.0,
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::quiet_NaN(),
                                        1e300,
                                        -1e300,
                                        1e-300,
                                        -1e-300,
                                        std::numeric_limits<double>::denorm_min(),
                                        -4.9e-320,
                                        2.2250738585072014e-308,
                                        1.0,
                                        -1.0};
  return kSpecial[rng.integer(0, int(sizeof kSpecial / sizeof kSpecial[0]) - 1)];
}

// Mostly uniform in [lo, hi); one in `one_in` draws a special value.
inline double value(SplitMix64 &rng, double lo, double hi, int one_in) {
  if (rng.integer(0, one_in - 1) == 0) return special(rng);
  return rng.uniform(lo, hi);
}

// A variance: usually ordinary and positive, sometimes 0, negative or special.
inline double variance(SplitMix64 &rng) {
  switch (rng.integer(0, 15)) {
    case 0:
      return 0.0;
    case 1:
      return -rng.uniform(0.1, 2.0);
    case 2:
      return special(rng);
    case 3:
      return rng.uniform(1e-3, 1e3);
    default:
      return rng.uniform(0.1, 1.5);
  }
}

struct LikeCase {
  std::int32_t dims[2] = {0, 0};
  std::int32_t M = 0;
  double A = 0, B = 0;
  std::vector<double> data, rowvar;
  std::vector<std::int32_t> labels, ngroups;
  std::size_t cells() const { return std::size_t(dims[0]) * std::size_t(M); }
  template <class Fn>
  void run(Fn fn, double *out) const {
    fn(data.data(), dims, rowvar.data(), &A, &B, labels.data(), &M, ngroups.data(), out);
  }
};

struct ProductCase {
  std::int32_t dims[3] = {0, 0, 0};
  std::vector<double> data, mats;
  std::size_t cells() const { return std::size_t(dims[0]) * std::size_t(dims[2]); }
  template <class Fn>
  void run(Fn fn, double *out) const {
    fn(data.data(), dims, mats.data(), out);
  }
};

inline LikeCase make_like(SplitMix64 &rng, std::int32_t N, std::int32_t n, std::int32_t M) {
  LikeCase c;
  c.dims[0] = N;
  c.dims[1] = n;
  c.M = M;
  c.A = rng.integer(0, 3) == 0 ? variance(rng) : rng.uniform(0.1, 1.5);
  c.B = rng.integer(0, 3) == 0 ? variance(rng) : rng.uniform(0.1, 1.5);
  c.data.resize(std::size_t(N) * std::size_t(n));
  // About one special value in every four rows, whatever n, so that most results stay finite.
  for (double &x : c.data) x = value(rng, -2.0, 2.0, 4 * n + 8);
  c.rowvar.resize(std::size_t(N));
  for (double &s : c.rowvar) s = rng.integer(0, 9) == 0 ? variance(rng) : rng.uniform(0.2, 2.0);
  c.ngroups.resize(std::size_t(M));
  c.labels.resize(std::size_t(M) * std::size_t(n));
  for (std::int32_t m = 0; m < M; ++m) {
    const int G = rng.integer(-1, n / 3 + 2 < 6 ? n / 3 + 2 : 6);
    c.ngroups[std::size_t(m)] = G;
    for (std::int32_t k = 0; k < n; ++k)
      c.labels[std::size_t(m) + std::size_t(k) * std::size_t(M)] =
          rng.integer(-1, (G > 0 ? G : 1) + 1);
  }
  return c;
}

inline ProductCase make_product(SplitMix64 &rng, std::int32_t N, std::int32_t d, std::int32_t K) {
  ProductCase c;
  c.dims[0] = N;
  c.dims[1] = d;
  c.dims[2] = K;
  c.data.resize(std::size_t(N) * std::size_t(d));
  // About one special value in every eight rows and in every fourth matrix, whatever d.
  for (double &x : c.data) x = value(rng, -1.0, 1.0, 8 * d + 8);
  c.mats.resize(std::size_t(K) * std::size_t(d) * std::size_t(d));
  for (double &x : c.mats) x = value(rng, -1.0, 1.0, 4 * d * d + 8);
  return c;
}

// Every like case of the sweep, in order: n = 0..17 with N = 1..19, then n = 23, 32, 40 with
// N = 1..5 and N = 37; M from 1 to 3.
template <class Visit>
void for_each_like_case(Visit visit) {
  SplitMix64 rng(0x4B4F5256414C4C31ull);
  for (std::int32_t n = 0; n <= 17; ++n)
    for (std::int32_t N = 1; N <= 19; ++N) visit(make_like(rng, N, n, 1 + (N + n) % 3));
  for (std::int32_t n : {23, 32, 40}) {
    for (std::int32_t N = 1; N <= 5; ++N) visit(make_like(rng, N, n, 1 + (N + n) % 2));
    visit(make_like(rng, 37, n, 1));
  }
}

// Every product case, in order: d = 0..17 with N = 1..19 and N = 37, 40, then d = 24, 33, 40
// with N = 1..19; K from 1 to 3.
template <class Visit>
void for_each_product_case(Visit visit) {
  SplitMix64 rng(0x4B4F52564150524Full);
  for (std::int32_t d = 0; d <= 17; ++d) {
    for (std::int32_t N = 1; N <= 19; ++N) visit(make_product(rng, N, d, 1 + (N + d) % 3));
    for (std::int32_t N : {37, 40}) visit(make_product(rng, N, d, 2));
  }
  for (std::int32_t d : {24, 33, 40})
    for (std::int32_t N = 1; N <= 19; ++N) visit(make_product(rng, N, d, 1 + N % 2));
}

// ---- One sweep per strategy of like ----
//
// Each sweep steers the default plan of the exported like (which a host can only call as it is)
// into one strategy of the kernel, so that every build is held to each strategy's bits: mostly
// ordinary parameters, so that the groups take that strategy's fast update, with the groupings
// it must handle (random groups, single columns, all columns but one, partial groupings, empty
// groups before and after). The reference costs about 3n^3 per group of every pair, so the
// sweeps at large n keep to few pairs and groups (a few seconds at -O0, under a minute in
// valgrind). A sweep's hash is checked in as tests/golden/like_<file>.txt.

enum class LikeSweep {
  kDense,
  kRowClasses,
  kRowTable,
  kClassForm,
  kOneGroup,
  kLiteral,
  kShared,
  kLanes
};
struct LikeSweepInfo {
  LikeSweep sweep;
  const char *strategy;  // the kernel's strategy that the sweep reaches
  const char *file;      // under tests/golden/, without ".txt"
};
constexpr LikeSweepInfo kLikeSweeps[] = {
    {LikeSweep::kDense, "dense", "like_dense"},
    {LikeSweep::kRowClasses, "row classes", "like_row_classes"},
    {LikeSweep::kRowTable, "row table", "like_row_table"},
    {LikeSweep::kClassForm, "class form", "like_class_form"},
    {LikeSweep::kOneGroup, "one-group update", "like_one_group"},
    {LikeSweep::kLiteral, "literal fallback", "like_literal"},
    {LikeSweep::kShared, "shared build", "like_shared"},
    {LikeSweep::kLanes, "rows in lanes", "like_lanes"},
};

enum class GroupingKind { kRandom, kSingletons, kAllButOne, kPartial, kWhole, kSparse, kFine };

// Grouping m of c as `kind`: kRandom G in 1..gmax with labels in 1..G, a few 0 or above G;
// kSingletons every column its own group, labels shuffled; kAllButOne one column alone in
// group 2; kPartial about half the columns in G <= gmax groups, the rest in none; kWhole every
// column in group G (1 to 3, so the groups before it are empty), one time in four with an empty
// group after it; kSparse G <= gmax groups of one to three columns, the rest in none; kFine
// groups of one or two columns in a random order of the columns, one label in eight skipped
// (an empty group), one column in sixteen in none.
inline void set_grouping(SplitMix64 &rng, LikeCase &c, std::int32_t m, GroupingKind kind,
                         int gmax) {
  const std::int32_t n = c.dims[1], M = c.M;
  const auto label = [&](std::int32_t k) -> std::int32_t & {
    return c.labels[std::size_t(m) + std::size_t(k) * std::size_t(M)];
  };
  int G = 1;
  switch (kind) {
    case GroupingKind::kRandom:
      G = rng.integer(1, gmax);
      for (std::int32_t k = 0; k < n; ++k)
        label(k) = rng.integer(0, 15) == 0 ? rng.integer(-1, G + 1) : rng.integer(1, G);
      break;
    case GroupingKind::kSingletons:
      G = n;
      for (std::int32_t k = 0; k < n; ++k) label(k) = k + 1;
      for (std::int32_t k = n - 1; k > 0; --k) std::swap(label(k), label(rng.integer(0, k)));
      break;
    case GroupingKind::kAllButOne: {
      G = 2;
      const int alone = n > 0 ? rng.integer(0, n - 1) : 0;
      for (std::int32_t k = 0; k < n; ++k) label(k) = k == alone ? 2 : 1;
      break;
    }
    case GroupingKind::kPartial:
      G = rng.integer(1, gmax);
      for (std::int32_t k = 0; k < n; ++k) label(k) = rng.integer(0, 1) ? rng.integer(1, G) : 0;
      break;
    case GroupingKind::kSparse:
      G = rng.integer(1, gmax);
      for (std::int32_t k = 0; k < n; ++k) label(k) = 0;
      for (int j = 1; j <= G; ++j)
        for (int e = rng.integer(1, 3); e > 0 && n > 0; --e) label(rng.integer(0, n - 1)) = j;
      break;
    case GroupingKind::kFine: {
      std::vector<std::int32_t> order(std::size_t(n > 0 ? n : 0));
      for (std::int32_t k = 0; k < n; ++k) order[std::size_t(k)] = k;
      for (std::int32_t k = n - 1; k > 0; --k)
        std::swap(order[std::size_t(k)], order[std::size_t(rng.integer(0, k))]);
      G = 0;
      for (std::int32_t e = 0; e < n;) {
        if (rng.integer(0, 15) == 0) {
          label(order[std::size_t(e++)]) = 0;
          continue;
        }
        G += rng.integer(0, 7) == 0 ? 2 : 1;
        label(order[std::size_t(e++)]) = G;
        if (e < n && rng.integer(0, 1) == 0) label(order[std::size_t(e++)]) = G;
      }
      break;
    }
    case GroupingKind::kWhole: {
      const int j = rng.integer(1, 3);
      for (std::int32_t k = 0; k < n; ++k) label(k) = j;
      G = j + (rng.integer(0, 3) == 0 ? 1 : 0);
      break;
    }
  }
  c.ngroups[std::size_t(m)] = G;
}

// A case of ordinary parameters (A, B, s in the ranges of use, rows sharing variances, about
// one special data value in eight rows), its groupings of the kinds kinds[(m + first) % count].
inline LikeCase ordinary_like(SplitMix64 &rng, std::int32_t N, std::int32_t n, std::int32_t M,
                              const GroupingKind *kinds, int count, int first, int gmax) {
  LikeCase c;
  c.dims[0] = N;
  c.dims[1] = n;
  c.M = M;
  c.A = rng.uniform(0.1, 1.5);
  c.B = rng.integer(0, 5) == 0 ? -rng.uniform(0.0, 0.5) / (n + 1) : rng.uniform(0.0, 1.5);
  c.data.resize(std::size_t(N) * std::size_t(n));
  for (double &x : c.data) x = value(rng, -2.0, 2.0, 8 * n + 8);
  c.rowvar.resize(std::size_t(N));
  for (std::int32_t i = 0; i < N; ++i)
    c.rowvar[std::size_t(i)] = i > 0 && rng.integer(0, 2) == 0
                                   ? c.rowvar[std::size_t(rng.integer(0, i - 1))]
                                   : rng.uniform(0.2, 2.0);
  c.ngroups.resize(std::size_t(M));
  c.labels.resize(std::size_t(M) * std::size_t(n));
  for (std::int32_t m = 0; m < M; ++m) set_grouping(rng, c, m, kinds[(m + first) % count], gmax);
  return c;
}

// Groupings 2..M-1 of c made copies of groupings 0 and 1 in turn, each with its columns
// shuffled: groupings that give their groups the same sizes, and so share their build.
inline void share_sizes(SplitMix64 &rng, LikeCase &c) {
  const std::int32_t n = c.dims[1], M = c.M;
  for (std::int32_t m = 2; m < M; ++m) {
    const std::int32_t from = m % 2;
    std::vector<std::int32_t> lab(static_cast<std::size_t>(n));
    for (std::int32_t k = 0; k < n; ++k) lab[std::size_t(k)] = c.labels[std::size_t(from + k * M)];
    for (std::int32_t k = n - 1; k > 0; --k) std::swap(lab[std::size_t(k)], lab[std::size_t(rng.integer(0, k))]);
    for (std::int32_t k = 0; k < n; ++k) c.labels[std::size_t(m + k * M)] = lab[std::size_t(k)];
    c.ngroups[std::size_t(m)] = c.ngroups[std::size_t(from)];
  }
}

// The cases of one strategy's sweep, in order.
template <class Visit>
void for_each_like_case(LikeSweep sweep, Visit visit) {
  using K = GroupingKind;
  static constexpr K kAll[] = {K::kRandom, K::kSingletons, K::kAllButOne, K::kPartial, K::kWhole};
  static constexpr K kFew[] = {K::kRandom, K::kPartial, K::kAllButOne, K::kRandom};
  SplitMix64 rng(0x4B4F525653573031ull + std::uint64_t(sweep));
  switch (sweep) {
    case LikeSweep::kDense:  // n = 3..8: one correction per row (rows sharing a variance)
      for (std::int32_t n = 3; n <= 8; ++n)
        for (std::int32_t N = 1; N <= 12; ++N)
          visit(ordinary_like(rng, N, n, 1 + (N + n) % 4, kAll, 5, N, n));
      break;
    case LikeSweep::kRowClasses:  // 12 and 16 columns on AVX2 (the row table on SSE2)
      for (std::int32_t n : {12, 16})
        for (std::int32_t N = 1; N <= 10; ++N)
          visit(ordinary_like(rng, N, n, 1 + N % 4, kAll, 5, N, n / 2 + 1));
      break;
    case LikeSweep::kRowTable: {  // from 9 columns, but for 12 and 16, in groupings of few groups
      // (below 12 from 24 columns, where two lanes would take the class form for more)
      for (std::int32_t n : {9, 10, 11, 13, 14, 15, 17, 20, 23, 24, 29, 33, 40, 47, 64, 100}) {
        const bool small = n <= 40;
        for (std::int32_t N : {1, 2, 3, 5, 9}) {
          if (!small && N > 3) break;
          visit(ordinary_like(rng, N, n, small ? 1 + N % 4 : 2, small && n < 24 ? kAll : kFew,
                              small && n < 24 ? 5 : 4, N, small ? std::min(n / 2 + 1, 11) : 4));
        }
      }
      // beyond 100 columns; small groups, whose sums are short
      static constexpr K kLarge[] = {K::kSparse, K::kRandom, K::kSparse, K::kPartial,
                                     K::kSparse, K::kAllButOne};
      int first = 0;
      for (std::int32_t n : {101, 102, 103, 104, 107, 113, 128, 101})
        for (std::int32_t N : {1, 2}) visit(ordinary_like(rng, N, n, 2, kLarge, 6, first++, 4));
      break;
    }
    case LikeSweep::kClassForm: {  // from 48 columns, in groupings of at least 24 groups
      static constexpr K kMany[] = {K::kFine, K::kSingletons, K::kFine};
      int first = 0;
      for (std::int32_t n : {48, 52, 53, 57, 64, 71, 80, 49})
        for (std::int32_t N : {1, 2}) visit(ordinary_like(rng, N, n, 2, kMany, 3, first++, 4));
      break;
    }
    case LikeSweep::kOneGroup:  // a first group of every column, in the row table or class form
      for (std::int32_t n : {9, 10, 11, 13, 17, 24, 33, 101})
        for (std::int32_t N = 1; N <= (n > 40 ? 2 : 4); ++N) {
          static constexpr K kWholeFirst[] = {K::kWhole, K::kWhole, K::kRandom};
          visit(ordinary_like(rng, N, n, N % 2 + 1 + (n <= 40 ? 1 : 0), kWholeFirst, 3, 0, 3));
        }
      break;
    case LikeSweep::kShared: {  // groupings of equal sizes in every strategy's range
      int first = 0;
      for (std::int32_t n : {1, 3, 4, 6, 8, 12, 16, 24, 40, 101})
        for (std::int32_t N : {1, 2, 5}) {
          if (n > 40 && N > 2) break;
          LikeCase c = ordinary_like(rng, N, n, n > 40 ? 3 : 4 + N % 3, kAll, 5, first++,
                                     n > 40 ? 4 : n / 2 + 1);
          share_sizes(rng, c);
          if (N == 5 && n <= 16) c.A = std::numeric_limits<double>::infinity();
          visit(c);
        }
      break;
    }
    case LikeSweep::kLiteral:  // n < 3, and groups whose values leave the fast updates
      for (std::int32_t n = 0; n <= 2; ++n)
        for (std::int32_t N = 1; N <= 12; ++N)
          visit(ordinary_like(rng, N, n, 1 + (N + n) % 3, kAll, 5, N, n + 1));
      for (std::int32_t n : {1, 2, 3, 5, 8, 9, 13, 16, 24})
        for (int regime = 0; regime < 6; ++regime) {
          LikeCase c = ordinary_like(rng, 1 + (regime + n) % 5, n, 2, kAll, 5, regime, n / 2 + 1);
          switch (regime) {
            case 0: c.A = std::numeric_limits<double>::infinity(); break;
            case 1: c.A = -rng.uniform(0.1, 1.0); break;
            case 2: c.A = std::numeric_limits<double>::quiet_NaN(); break;
            case 3:  // P beyond the bound of the fast updates
              for (double &s : c.rowvar) s = rng.uniform(1e-305, 1e-302);
              break;
            case 4:  // empty groups, A infinite
              c.A = std::numeric_limits<double>::infinity();
              for (std::int32_t &G : c.ngroups) G += 2;
              break;
            default: {  // s zero or not finite: P not finite from the start
              static constexpr double kBad[] = {0.0, -0.0, std::numeric_limits<double>::infinity(),
                                                std::numeric_limits<double>::quiet_NaN(), 1e-310};
              for (double &s : c.rowvar) s = kBad[rng.integer(0, 4)];
              break;
            }
          }
          visit(c);
        }
      break;
    case LikeSweep::kLanes: {  // n = 3..8, rows of distinct variances, some leaving the lanes
      // One row in six takes a variance that leaves its lane: P not finite from the start, or
      // beyond the bound of the fast updates.
      static constexpr double kOdd[] = {0.0, std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(), -0.7, 1e-303};
      for (std::int32_t n = 3; n <= 8; ++n)
        for (std::int32_t N : {9, 11, 12, 16, 19, 27}) {
          LikeCase c = ordinary_like(rng, N, n, 1 + (N + n) % 4, kAll, 5, N, n);
          for (double &s : c.rowvar)
            s = rng.integer(0, 5) == 0 ? kOdd[rng.integer(0, 4)] : rng.uniform(0.2, 2.0);
          // Every third case with the rows in the order of their variances, read in place.
          if (N % 3 == 0)
            for (std::size_t i = 1; i < c.rowvar.size(); ++i)
              for (std::size_t e = i; e > 0 && std::fabs(c.rowvar[e]) < std::fabs(c.rowvar[e - 1]); --e)
                std::swap(c.rowvar[e], c.rowvar[e - 1]);
          visit(c);
        }
      break;
    }
  }
}

// Runs `fn` over the like sweep and calls visit(c, i, m, got, want) for every cell, with want
// = exact(x_i, N, n, s_i, A, B, labels of grouping m, M, G_m), x_i read with stride N.
template <class Fn, class Exact, class Visit>
void for_each_like_value(Fn fn, Exact exact, Visit visit) {
  for_each_like_case([&](const LikeCase &c) {
    std::vector<double> out(c.cells(), 12345.678);
    c.run(fn, out.data());
    const std::int32_t N = c.dims[0], n = c.dims[1];
    for (std::int32_t m = 0; m < c.M; ++m)
      for (std::int32_t i = 0; i < N; ++i) {
        const double got = out[std::size_t(i) + std::size_t(m) * std::size_t(N)];
        const double want = exact(c.data.data() + i, N, n, c.rowvar[std::size_t(i)], c.A, c.B,
                                  c.labels.data() + m, c.M, c.ngroups[std::size_t(m)]);
        visit(c, i, m, got, want);
      }
  });
}

class Fnv1a64 {
 public:
  void add(double x) {
    if (std::isnan(x)) x = std::numeric_limits<double>::quiet_NaN();
    unsigned char b[sizeof x];
    std::memcpy(b, &x, sizeof x);
    for (unsigned char c : b) h_ = (h_ ^ c) * 0x100000001B3ull;
    ++count_;
  }
  std::uint64_t value() const { return h_; }
  std::size_t count() const { return count_; }

 private:
  std::uint64_t h_ = 0xCBF29CE484222325ull;
  std::size_t count_ = 0;
};

// Runs `fn` (anything callable with the routine's arguments) over the sweep; every output cell
// starts out as an ordinary number, so a cell left unwritten changes the hash.
template <class Fn>
Fnv1a64 hash_like(Fn fn) {
  Fnv1a64 h;
  for_each_like_case([&](const LikeCase &c) {
    std::vector<double> out(c.cells(), 12345.678);
    c.run(fn, out.data());
    for (double x : out) h.add(x);
  });
  return h;
}

template <class Fn>
Fnv1a64 hash_like(LikeSweep sweep, Fn fn) {
  Fnv1a64 h;
  for_each_like_case(sweep, [&](const LikeCase &c) {
    std::vector<double> out(c.cells(), 12345.678);
    c.run(fn, out.data());
    for (double x : out) h.add(x);
  });
  return h;
}

template <class Fn>
Fnv1a64 hash_product(Fn fn) {
  Fnv1a64 h;
  for_each_product_case([&](const ProductCase &c) {
    std::vector<double> out(c.cells(), 12345.678);
    c.run(fn, out.data());
    for (double x : out) h.add(x);
  });
  return h;
}

inline std::string hex(std::uint64_t h) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// The checked-in hash of one routine: the first line of `path` that is not a comment holds
// the hash in hexadecimal. Empty when the file cannot be read.
inline std::string read_hash(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "r");
  if (!f) return "";
  char line[256];
  std::string hash;
  while (std::fgets(line, sizeof line, f)) {
    if (line[0] == '#' || line[0] == '\n') continue;
    for (const char *p = line; *p && *p != '\n' && *p != ' ' && *p != '\r'; ++p) hash += *p;
    break;
  }
  std::fclose(f);
  return hash;
}

}  // namespace golden

#endif  // KORVAL_TESTS_GOLDEN_SWEEP_H_
