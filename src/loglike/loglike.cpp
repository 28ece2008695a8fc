// loglike: the N x M table of structured-covariance normal log densities, in closed form.
//
// Method: the covariance s*I + A*sum_j g_j g_j^T + B*J of a (row, grouping) pair is a block
// diagonal matrix of compound-symmetric blocks (the groups are disjoint) plus one rank-one
// term, so its quadratic form and log-determinant follow from per-group counts, means and the
// pooled within-group sum of squares of the row (the formulas are in loglike-inl.h). Each call
// first splits every grouping into parts (its non-empty groups and its ungrouped columns, in
// the order of their first columns), in one pass over its columns, and lists the part types
// (size, grouped or not) that occur; the per-target kernel then works across blocks of rows.
// Where A >= 0 and B >= 0 (of ordinary scale) and 0 < n <= kRunsMaxColumns, the call takes
// the run layout instead (loglike_kernel.h): each grouping's columns listed part by part, its
// groups in runs of equal size, split by column bit masks (loglike_runs_on), and the run
// kernel, whose per-lane rounding bound sends the lanes it cannot clear to
// loglike_careful_runs.
// Pairs outside the kernels' bounds (extreme scales, non-finite values, indefinite or nearly
// indefinite covariances, shifted values whose rounding could matter) are evaluated by
// loglike_careful, in __float128, which also applies the rules on special values:
//   NaN when s, A or B is not finite, s <= 0, s + k*A <= 0 for a non-empty group of k columns,
//   1 + B*w <= 0 (w = 1^T C^-1 1), or the row holds a NaN; otherwise -inf when the row holds an
//   infinity; otherwise the finite log density (rounded to -inf only if it passes -DBL_MAX).
// Special cases: N <= 0 or M <= 0 writes nothing; n < 0, or scratch that cannot be obtained,
// writes NaN to every element.
// Cost: O(M n) to split the groupings (O(M n log n) when labels run past 4n + 64), then
// O(n + P_m) per pair; scratch about 16 M n + 1300 n + N bytes per call (the run layout:
// about 4 M n + 160 M + 1200 n + 52000 bytes), nothing per pair.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/assertions.h"
#include "common/constants.h"
#include "common/dispatch.h"
#include "common/exactness.h"
#include "common/offsets.h"
#include "common/overlap.h"
#include "common/scratch.h"
#include "korval.h"
#include "loglike/loglike.h"
#include "loglike/loglike_kernel.h"

namespace korval {

KORVAL_KERNEL_TABLE(LoglikeKernel, loglike_kernel);
KORVAL_KERNEL_TABLE(LoglikeRunKernel, loglike_runs_kernel);

namespace {

// Offsets of the pieces of one scratch block, in whole 16-byte units.
using Layout = ScratchLayoutOf<16>;

// Splits every grouping into parts and lays out its summing steps (see LoglikeGrouping), in
// one pass over its columns. Labels up to map_size - 1 index a table directly; larger ones are
// first numbered 1, 2, ... in ascending order by sorting (label, column) keys. A part's type is
// looked up by (size, grouped) in type_index. The tables indexed by label and type start
// zeroed (type_index at -1) and are left so for the next grouping.
struct Splitter {
  // The call.
  const std::int32_t *labels, *ngroups;
  index_t n, M;
  std::size_t map_size;
  // What it builds.
  LoglikeGrouping *grouping;
  std::int32_t *part_first;
  LoglikeStep *steps;
  std::int32_t *part_type;
  std::int32_t *type_index, *type_k, *type_grouped;
  double *type_invk;
  std::int32_t types = 0, parts = 0, max_group = 0;
  bool two_copies = false;
  // Its scratch: per label number its first column and count so far (see split); per column
  // its label number, and the sort keys, where labels are sorted (and then per part its
  // first column and label number).
  std::uint64_t *label_seen;
  std::int32_t *col_label;
  std::uint64_t *keys;

  // Kept out of line, so that its loops have the registers to themselves.
  __attribute__((noinline)) void split(index_t m);
};

void Splitter::split(index_t m) {
  // Local copies: the stores below could otherwise alias the members.
  const index_t n = this->n, M = this->M;
  std::uint64_t *const seen = label_seen;
  std::int32_t *const firsts = part_first + m * n;
  LoglikeStep *const st = steps + m * n;
  const std::int32_t G = ngroups[m];
  const bool mapped = static_cast<std::size_t>(std::max(G, 0)) < map_size;
  const std::uint32_t groups = static_cast<std::uint32_t>(std::max(G, 0));
  if (!mapped) {
    std::size_t q = 0;
    for (index_t k = 0; k < n; ++k) {
      const std::int32_t label = labels[m + k * M];
      col_label[k] = 0;
      if (label >= 1 && label <= G)
        keys[q++] = (static_cast<std::uint64_t>(label) << 32) | static_cast<std::uint64_t>(k);
    }
    std::sort(keys, keys + q);
    std::int32_t L = 0;
    for (std::size_t e = 0; e < q; ++e) {
      if (e == 0 || (keys[e] >> 32) != (keys[e - 1] >> 32)) ++L;
      col_label[keys[e] & 0xFFFFFFFFu] = L;
    }
  }
  // Without branches on the labels. seen[j] holds the first column of label number j (its
  // label when in 1..G, 0 for the ungrouped, or its rank among the sorted labels) in the high
  // half and its count of columns so far in the low, 0 until it is seen. A column whose label
  // is new starts a part (its column and label number written over part_label[P] when it is
  // not); any other is a step, the second of its part stored from the top of st, later ones
  // from the bottom (the step written at both ends, the ends moved by what it is).
  // (Every column before k is one of the P parts' first, one of the `bottom` later steps or
  // one of the k - P - bottom second ones, so the top end needs no counter of its own.)
  std::uint64_t *const part_label = keys;
  index_t P = 0, bottom = 0;
  LoglikeStep *last = st + (n - 1);  // st + n - 1 - k
  const auto column = [&](index_t k, std::uint64_t j) {
    std::uint64_t v = seen[j];
    const std::uint32_t count = static_cast<std::uint32_t>(v);
    const std::uint64_t col = static_cast<std::uint64_t>(k);
    v = (count == 0 ? col << 32 : v) + 1;
    seen[j] = v;
    part_label[P] = j << 32 | col;
    const std::uint64_t step = (v >> 32 << 32) | col;  // LoglikeStep{k, first column}
    std::memcpy(last-- + (P + bottom), &step, sizeof step);
    std::memcpy(st + bottom, &step, sizeof step);
    P += count == 0;
    bottom += count > 1;
  };
  if (mapped) {
    const std::int32_t *label = labels + m;
    const auto number = [&](std::uint32_t l) {  // 0 unless in 1..G
      return l & (0u - static_cast<std::uint32_t>(l - 1u < groups));
    };
    index_t k = 0;
    for (; k + 2 <= n; k += 2, label += 2 * M) {
      const std::uint32_t l0 = static_cast<std::uint32_t>(label[0]);
      const std::uint32_t l1 = static_cast<std::uint32_t>(label[M]);
      column(k, number(l0));
      column(k + 1, number(l1));
    }
    if (k < n) column(k, number(static_cast<std::uint32_t>(*label)));
  } else {
    for (index_t k = 0; k < n; ++k) column(k, static_cast<std::uint32_t>(col_label[k]));
  }
  LoglikeStep *top = st + (P + bottom - 1);
  // The parts' types, and the stored step of a part of one column; the table left zeroed.
  std::int32_t largest = 0, max_group = this->max_group, types = this->types;
  std::int32_t *const part_type = this->part_type + parts;
  for (index_t p = 0; p < P; ++p) {
    const std::uint64_t rec = part_label[p];
    const std::int32_t ref = static_cast<std::int32_t>(rec & 0xFFFFFFFFu);
    const std::uint32_t j = static_cast<std::uint32_t>(rec >> 32);
    const std::int32_t size = static_cast<std::int32_t>(static_cast<std::uint32_t>(seen[j]));
    seen[j] = 0;
    firsts[p] = ref;
    *top = LoglikeStep{ref, ref};
    top -= size == 1;
    const std::int32_t grouped = j != 0;
    const std::size_t slot = 2 * static_cast<std::size_t>(size) + static_cast<std::size_t>(grouped);
    KORVAL_ASSERT(size >= 1 && size <= n && slot < 2 * static_cast<std::size_t>(n + 1));
    if (type_index[slot] < 0) {
      type_index[slot] = types;
      type_k[types] = size;
      type_grouped[types] = grouped;
      type_invk[types] = 1.0 / static_cast<double>(size);
      ++types;
    }
    const std::int32_t t = type_index[slot];
    part_type[p] = t;
    largest = std::max(largest, size);
    max_group = std::max(max_group, size & -grouped);  // 0 for the ungrouped part
  }
  this->max_group = max_group;
  this->types = types;
  // Each column is a part's first, its second (stored) or a later (added) step.
  KORVAL_ASSERT(P >= (n > 0 ? 1 : 0) && P + bottom <= n);
  LoglikeGrouping &g = grouping[m];
  g.part0 = parts;
  g.parts = static_cast<std::int32_t>(P);
  const index_t added = bottom;
  g.added = static_cast<std::int32_t>(added);
  g.copies = 1;
  if (2 * (largest - 2) > added && n <= std::numeric_limits<std::int32_t>::max() / 2) {
    // One part holds most of the adds: every second of a part's goes to the second sum
    // (seen, indexed by the reference column and zeroed again, tells them apart; its slots,
    // up to 2n - 1, fit the steps' int32 where n does not pass 2^30).
    g.copies = 2;
    two_copies = true;
    for (index_t e = 0; e < added; ++e) {
      std::uint64_t &odd = seen[st[e].slot];
      odd ^= 1;
      st[e].slot += static_cast<std::int32_t>(odd ^ 1) * static_cast<std::int32_t>(n);
    }
    for (index_t p = 0; p < P; ++p) seen[firsts[p]] = 0;
  }
  parts += static_cast<std::int32_t>(P);
}


// The most runs a grouping of up to kRunsMaxColumns columns has: distinct group sizes whose
// sum is at most 64 (1 + 2 + ... + 10 = 55).
constexpr index_t kRunsMax = 11;

// Splits every grouping into the run layout (loglike_kernel.h): per label number the set of
// its columns as a bit mask (n <= 64), the parts' sizes and their runs, then each part's
// columns written at its place in the list, in ascending order. Labels up to map_size - 1
// index the mask table directly; larger ones are first numbered 1, 2, ... in ascending order
// by sorting (label, column) keys. The tables indexed by label number and by size start
// zeroed and are left so for the next grouping. split_fast is the same with the bit-count
// instructions of every CPU that runs the vector targets.
struct RunSplitter {
  // The call.
  const std::int32_t *labels, *ngroups;
  index_t n, M;
  std::size_t map_size;
  // What it builds.
  LoglikeRunGrouping *grouping;
  LoglikeRun *run;
  std::int32_t *cols;
  std::int32_t *size_index;  // per size, its index in size_k, or -1
  std::int32_t *size_k;
  std::int32_t sizes = 0, runs = 0, classes = 0;
  std::int32_t class_grouping[kRunsMaxClasses] = {};
  std::uint64_t class_hash[kRunsMaxClasses] = {};
  static constexpr std::size_t kClassSlots = 2 * kRunsMaxClasses + 1;
  std::int32_t class_slot[kClassSlots] = {};
  // Its scratch: per label number its columns (two tables of map_size), per size four counts
  // of parts (then places, see split), per column its label number where labels are sorted,
  // the parts' label numbers, the sort keys.
  std::uint64_t *mask;
  std::uint32_t *per_size;
  std::int32_t *col_label, *part_label;
  std::uint64_t *keys;

  template <bool kFast>
  inline __attribute__((always_inline)) void split_body(index_t m);
  __attribute__((noinline)) void split(index_t m);
  __attribute__((noinline, target("popcnt,bmi"))) void split_fast(index_t m);
};

template <bool kFast>
inline __attribute__((always_inline)) void RunSplitter::split_body(index_t m) {
  const index_t n = this->n, M = this->M;
  std::uint64_t *const cm = mask;
  std::uint32_t *const hist[4] = {per_size, per_size + (n + 1), per_size + 2 * (n + 1),
                                  per_size + 3 * (n + 1)};
  std::int32_t *const lab = col_label, *const plist = part_label;
  std::int32_t *const list = cols + m * n;
  const std::int32_t G = ngroups[m];
  const std::uint32_t groups = static_cast<std::uint32_t>(std::max(G, 0));
  const bool mapped = static_cast<std::size_t>(groups) < map_size;
  // (kFast: the same count, compiled to the instruction by split_fast's target.)
  const auto bits = [](std::uint64_t v) { return static_cast<std::uint32_t>(__builtin_popcountll(v)); };
  std::int32_t L = 0;  // the largest label number
  if (!mapped) {
    std::size_t q = 0;
    for (index_t k = 0; k < n; ++k) {
      const std::int32_t label = labels[m + k * M];
      lab[k] = 0;
      if (label >= 1 && label <= G)
        keys[q++] = (static_cast<std::uint64_t>(label) << 32) | static_cast<std::uint64_t>(k);
    }
    std::sort(keys, keys + q);
    for (std::size_t e = 0; e < q; ++e) {
      if (e == 0 || (keys[e] >> 32) != (keys[e - 1] >> 32)) ++L;
      lab[keys[e] & 0xFFFFFFFFu] = L;
    }
  } else {
    L = G;
  }
  // Each column into the mask of its label number j (0: ungrouped), even and odd columns into
  // two tables, so that columns of one label do not wait on each other's stores. The parts
  // are the label numbers seen: found by a scan of the masks where there are few label numbers
  // (at most 2n + 1), else listed as each is first seen (into the first table alone).
  std::uint64_t *const cm2 = cm + map_size;
  const bool scan = L <= 2 * n + 1;
  index_t P = 0;
  const auto column = [&](std::uint64_t *table, index_t k, std::uint32_t j) {
    const std::uint64_t v = table[j];
    table[j] = v | std::uint64_t{1} << k;
    if (!scan) {
      plist[P] = static_cast<std::int32_t>(j);
      P += (v == 0) & (j != 0);
    }
  };
  const auto number = [&](index_t k) {
    if (!mapped) return static_cast<std::uint32_t>(lab[k]);
    const std::uint32_t l = static_cast<std::uint32_t>(labels[m + k * M]);
    return l & (0u - static_cast<std::uint32_t>(l - 1u < groups));
  };
  if (scan) {
    index_t k = 0;
    for (; k + 2 <= n; k += 2) {
      column(cm, k, number(k));
      column(cm2, k + 1, number(k + 1));
    }
    if (k < n) column(cm, k, number(k));
  } else {
    for (index_t k = 0; k < n; ++k) column(cm, k, number(k));
  }
  const auto columns_of = [&](std::int32_t j) { return cm[j] | cm2[j]; };
  // Per size present a bit, and its parts counted in four tables by label number modulo 4,
  // so that parts of one size seldom wait on each other's counts (a label number without
  // columns counts at size 0, which is cleared).
  std::uint64_t present = 0;
  const auto part = [&](std::int32_t j, std::uint64_t v) {
    const std::uint32_t size = bits(v);
    plist[P] = j;
    std::uint32_t *const h = hist[j & 3];
    h[size] += 1;
    present |= (std::uint64_t{1} << ((size - 1) & 63)) & (0 - static_cast<std::uint64_t>(size != 0));
    P += size != 0;
  };
  if (scan) {
    for (std::int32_t j = 1; j <= L; ++j) part(j, columns_of(j));
  } else {
    const index_t listed = P;
    P = 0;
    for (index_t p = 0; p < listed; ++p) part(plist[p], cm[plist[p]]);
  }
  for (int t = 0; t < 4; ++t) hist[t][0] = 0;
  const std::uint32_t ungrouped = bits(columns_of(0));
  // The runs, by ascending size; a run holds its parts of table 0, then 1, 2, 3, and each
  // table's count is replaced by the place of its first part in the list.
  LoglikeRunGrouping &g = grouping[m];
  g.run0 = runs;
  g.ungrouped = static_cast<std::int32_t>(ungrouped);
  LoglikeRun *const r = run + runs;
  std::uint32_t place = 0, kmax = ungrouped;
  std::uint64_t hash = 0x9E3779B97F4A7C15ull ^ ungrouped;
  index_t D = 0;
  for (std::uint64_t left = present; left != 0; left &= left - 1, ++D) {
    const std::int32_t size = __builtin_ctzll(left) + 1;
    std::uint32_t parts = 0;
    for (int t = 0; t < 4; ++t) {
      const std::uint32_t here = hist[t][size];
      hist[t][size] = place + parts * static_cast<std::uint32_t>(size);
      parts += here;
    }
    place += parts * static_cast<std::uint32_t>(size);
    if (size_index[size] < 0) {
      size_index[size] = sizes;
      size_k[sizes++] = size;
    }
    r[D] = LoglikeRun{size, static_cast<std::int32_t>(parts), size_index[size]};
    kmax = std::max(kmax, static_cast<std::uint32_t>(size));
    hash = (hash ^ (static_cast<std::uint64_t>(size) << 32 | parts)) * 0x100000001B3ull;
    hash ^= hash >> 29;
  }
  KORVAL_ASSERT(D <= kRunsMax);
  g.runs = static_cast<std::int32_t>(D);
  runs += static_cast<std::int32_t>(D);
  KORVAL_ASSERT(place + ungrouped == static_cast<std::uint32_t>(n));
  // Each part's columns at its place in the list (the next of its size and table), then the
  // ungrouped ones; the masks zeroed.
  const auto emit = [&](std::uint64_t v, std::int32_t *to) {
    for (; v != 0; v &= v - 1) *to++ = __builtin_ctzll(v);
  };
  for (index_t p = 0; p < P; ++p) {
    const std::int32_t j = plist[p];
    const std::uint64_t v = columns_of(j);
    const std::uint32_t size = bits(v);
    std::uint32_t *const h = hist[j & 3];
    const std::uint32_t at = h[size];
    h[size] = at + size;
    emit(v, list + at);
    cm[j] = 0;
    cm2[j] = 0;
  }
  emit(columns_of(0), list + place);
  cm[0] = 0;
  cm2[0] = 0;
  for (std::uint64_t left = present; left != 0; left &= left - 1) {
    const index_t size = __builtin_ctzll(left) + 1;
    for (int t = 0; t < 4; ++t) hist[t][size] = 0;
  }
  // Its class: the first grouping with the same runs and ungrouped columns, looked up by the
  // hash of those in an open-addressed table of class numbers + 1 (0: empty).
  g.cls = -1;
  std::size_t slot = static_cast<std::size_t>(hash ^ (hash >> 32)) % kClassSlots;
  for (;; slot = (slot + 1) % kClassSlots) {
    const std::int32_t q = class_slot[slot] - 1;
    if (q < 0) break;
    if (class_hash[q] != hash) continue;
    const LoglikeRunGrouping &h = grouping[class_grouping[q]];
    bool same = h.runs == g.runs && h.ungrouped == g.ungrouped;
    for (index_t e = 0; same && e < D; ++e)
      same = run[h.run0 + e].k == r[e].k && run[h.run0 + e].parts == r[e].parts;
    if (same) {
      g.cls = q;
      break;
    }
  }
  if (g.cls < 0 && classes < kRunsMaxClasses) {
    class_hash[classes] = hash;
    class_grouping[classes] = static_cast<std::int32_t>(m);
    class_slot[slot] = classes + 1;
    g.cls = classes++;
  }
  // The rounding bound's coefficient (loglike-inl.h).
  const index_t parts_all = P + (ungrouped > 0), runs_all = D + (ungrouped > 0);
  const double chain = static_cast<double>(n + 4 * (static_cast<index_t>(kmax) + parts_all + runs_all) + 52);
  g.bound = 1.01 * chain * 0x1p-53;
}

void RunSplitter::split(index_t m) { split_body<false>(m); }
void RunSplitter::split_fast(index_t m) { split_body<true>(m); }
}  // namespace

double loglike_careful(const LoglikeCall &c, index_t i, index_t m, long double *sums) {
  // __float128 (113-bit significand, the exponent range of long double): k*A is exact, so the
  // signs of s + k*A and 1 + B*w are decided as exactly as rounding allows, and a covariance
  // within a rounding of indefinite keeps the relative accuracy of 1 + B*w. The logarithms are
  // taken in long double of arguments formed in __float128.
  typedef __float128 L;
  typedef long double E;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double s = c.rowvar[i], A = c.A, B = c.B;
  if (!std::isfinite(s) || !std::isfinite(A) || !std::isfinite(B) || !(s > 0)) return nan;
  const index_t n = c.n, N = c.N;
  const index_t p0 = c.grouping[m].part0, P = c.grouping[m].parts;
  const std::int32_t *pt = c.part_type + p0;
  const std::int32_t *firsts = c.part_first + m * n;
  const LoglikeStep *st = c.steps + m * n;
  const L ls = s, la = A;
  const auto weight = [&](index_t p) {
    const std::int32_t t = pt[p];
    const L k = static_cast<L>(c.type_k[t]);
    return k / (c.type_grouped[t] ? ls + k * la : ls);
  };
  L w = 0;
  for (index_t p = 0; p < P; ++p) {
    const std::int32_t t = pt[p];
    if (c.type_grouped[t] && !(ls + static_cast<L>(c.type_k[t]) * la > 0)) return nan;
    w += weight(p);
  }
  const L bw = static_cast<L>(B) * w, den = 1 + bw;
  if (!(den > 0)) return nan;
  bool infinite = false;
  for (index_t k = 0; k < n; ++k) {
    const double x = c.data[i + k * N];
    if (std::isnan(x)) return nan;
    infinite |= std::isinf(x);
  }
  if (infinite) return -std::numeric_limits<double>::infinity();
  if (n == 0) return 0.0;
  KORVAL_ASSERT(P >= 1 && c.grouping[m].added + P <= n);

  // Every part is taken relative to its own first value: its mean is ref + dev, and the
  // deviations inside it, (x - ref) - dev, keep their digits whatever the part's distance from
  // the other parts (a part of values near 1e59, or one near -3.8 beside values of 1e-55).
  // (Over the summing steps; the sums and deviations indexed by the reference column.)
  const LoglikeGrouping &g = c.grouping[m];
  L *sum = reinterpret_cast<L *>(sums), *dev_at = sum + (n + 1);
  const auto x_at = [&](index_t k) { return static_cast<L>(c.data[i + k * N]); };
  const auto ref_of = [&](index_t e) -> index_t {
    return st[e].slot < n ? st[e].slot : st[e].slot - n;
  };
  const auto step = [&](index_t q) { return q < g.added ? q : n - P + (q - g.added); };
  const index_t steps = g.added + P;
  for (index_t p = 0; p < P; ++p) sum[firsts[p]] = 0;
  for (index_t q = 0; q < steps; ++q) {
    const index_t e = step(q), r = ref_of(e);
    sum[r] += x_at(st[e].col) - x_at(r);
  }
  for (index_t p = 0; p < P; ++p)
    dev_at[firsts[p]] = sum[firsts[p]] / static_cast<L>(c.type_k[pt[p]]);
  const auto ref = [&](index_t p) { return x_at(firsts[p]); };
  const auto dev = [&](index_t p) { return dev_at[firsts[p]]; };
  L within = 0;
  for (index_t p = 0; p < P; ++p) within += dev(p) * dev(p);  // the references' own terms
  for (index_t q = 0; q < steps; ++q) {
    const index_t e = step(q), r = ref_of(e);
    const L d = (x_at(st[e].col) - x_at(r)) - dev_at[r];
    within += d * d;
  }
  // mu and the spread of the part means about it relative to the mean of the heaviest part,
  // so that weights many orders of magnitude apart do not multiply the rounding of mu.
  index_t heavy = 0;
  for (index_t p = 1; p < P; ++p)
    if (weight(p) > weight(heavy)) heavy = p;
  const auto from_heavy = [&](index_t p) { return (ref(p) - ref(heavy)) + (dev(p) - dev(heavy)); };
  // log(1 + u) from u, or from 1 + u itself where that is small (a long double cannot hold
  // 1 + u to the digits that log needs there).
  const auto log1p_of = [](L u) {
    return u > L(-0.5) ? std::log1p(static_cast<E>(u)) : std::log(static_cast<E>(1 + u));
  };
  E logdet = static_cast<E>(n) * std::log(static_cast<E>(s)) + log1p_of(bw);
  L z = 0;
  for (index_t p = 0; p < P; ++p) {
    const std::int32_t t = pt[p];
    z += weight(p) * from_heavy(p);
    if (c.type_grouped[t]) logdet += log1p_of(static_cast<L>(c.type_k[t]) * la / ls);
  }
  const L delta = z / w;
  L between = 0;
  for (index_t p = 0; p < P; ++p) {
    const L d = from_heavy(p) - delta;
    between += weight(p) * (d * d);
  }
  const L mc = ref(heavy) + (dev(heavy) + delta);
  const L Q = within / ls + between + w * (mc * mc) / den;
  const L result = L(-0.5) * (Q + static_cast<L>(logdet)) -
                   static_cast<L>(static_cast<E>(n) * std::log(static_cast<E>(kSqrtTwoPi)));
  return static_cast<double>(result);
}


double loglike_careful_runs(const LoglikeRunCall &c, index_t i, index_t m, long double *sums) {
  // As loglike_careful, over the parts of the run layout: __float128 sums, each part relative
  // to its own first value, mu relative to the mean of the heaviest part.
  typedef __float128 L;
  typedef long double E;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double s = c.rowvar[i], A = c.A, B = c.B;
  if (!std::isfinite(s) || !std::isfinite(A) || !std::isfinite(B) || !(s > 0)) return nan;
  const index_t n = c.n, N = c.N;
  const LoglikeRunGrouping &g = c.grouping[m];
  const LoglikeRun *r = c.run + g.run0;
  const std::int32_t *list = c.cols + m * n;
  const L ls = s, la = A;
  // f(p, first listed column, k, grouped) for every part p.
  const auto each_part = [&](auto f) {
    index_t p = 0, at = 0;
    for (index_t q = 0; q < g.runs; ++q)
      for (index_t e = 0; e < r[q].parts; ++e, at += r[q].k) f(p++, list + at, r[q].k, true);
    if (g.ungrouped > 0) f(p++, list + at, static_cast<index_t>(g.ungrouped), false);
    return p;
  };
  bool indefinite = false;
  L w = 0;
  each_part([&](index_t, const std::int32_t *, index_t k, bool grouped) {
    const L lk = static_cast<L>(k);
    if (grouped && !(ls + lk * la > 0)) indefinite = true;
    w += lk / (grouped ? ls + lk * la : ls);
  });
  if (indefinite) return nan;
  const L bw = static_cast<L>(B) * w, den = 1 + bw;
  if (!(den > 0)) return nan;
  bool infinite = false;
  for (index_t k = 0; k < n; ++k) {
    const double x = c.data[i + k * N];
    if (std::isnan(x)) return nan;
    infinite |= std::isinf(x);
  }
  if (infinite) return -std::numeric_limits<double>::infinity();
  if (n == 0) return 0.0;
  const auto x_at = [&](index_t k) { return static_cast<L>(c.data[i + k * N]); };
  // Per part: its reference value, mean deviation and weight.
  L *ref = reinterpret_cast<L *>(sums), *dev = ref + (n + 1), *weight = dev + (n + 1);
  L within = 0;
  const index_t P = each_part([&](index_t p, const std::int32_t *cols, index_t k, bool grouped) {
    const L lk = static_cast<L>(k), x0 = x_at(cols[0]);
    L sum = 0;
    for (index_t e = 1; e < k; ++e) sum += x_at(cols[e]) - x0;
    const L d = sum / lk;
    within += d * d;  // the reference's own term
    for (index_t e = 1; e < k; ++e) {
      const L t = (x_at(cols[e]) - x0) - d;
      within += t * t;
    }
    ref[p] = x0;
    dev[p] = d;
    weight[p] = lk / (grouped ? ls + lk * la : ls);
  });
  KORVAL_ASSERT(P >= 1 && P <= n);
  index_t heavy = 0;
  for (index_t p = 1; p < P; ++p)
    if (weight[p] > weight[heavy]) heavy = p;
  const auto from_heavy = [&](index_t p) { return (ref[p] - ref[heavy]) + (dev[p] - dev[heavy]); };
  const auto log1p_of = [](L u) {
    return u > L(-0.5) ? std::log1p(static_cast<E>(u)) : std::log(static_cast<E>(1 + u));
  };
  E logdet = static_cast<E>(n) * std::log(static_cast<E>(s)) + log1p_of(bw);
  each_part([&](index_t, const std::int32_t *, index_t k, bool grouped) {
    if (grouped) logdet += log1p_of(static_cast<L>(k) * la / ls);
  });
  L z = 0;
  for (index_t p = 0; p < P; ++p) z += weight[p] * from_heavy(p);
  const L delta = z / w;
  L between = 0;
  for (index_t p = 0; p < P; ++p) {
    const L d = from_heavy(p) - delta;
    between += weight[p] * (d * d);
  }
  const L mc = ref[heavy] + (dev[heavy] + delta);
  const L Q = within / ls + between + w * (mc * mc) / den;
  const L result = L(-0.5) * (Q + static_cast<L>(logdet)) -
                   static_cast<L>(static_cast<E>(n) * std::log(static_cast<E>(kSqrtTwoPi)));
  return static_cast<double>(result);
}

// loglike in the run layout (A >= 0, B >= 0 of ordinary scale, 0 < n <= kRunsMaxColumns);
// false where its scratch cannot be had.
static bool loglike_runs_on(Target target, const double *data, index_t N, index_t n, const double *rowvar,
                     double A, double B, const std::int32_t *labels, index_t M,
                     const std::int32_t *ngroups, double *dens) {
  const std::size_t un = static_cast<std::size_t>(n), uM = static_cast<std::size_t>(M);
  std::size_t Mn = 0, Mr = 0, work_doubles = 0;
  if (__builtin_mul_overflow(uM, un, &Mn) ||
      __builtin_mul_overflow(uM, static_cast<std::size_t>(kRunsMax), &Mr) ||
      !loglike_runs_work_doubles(n, n, kRunsMaxClasses, loglike_block_rows(target_lanes(target)),
                                 &work_doubles))
    return false;
  const std::size_t map_size = 4 * un + 65;
  Layout lay;
  const std::size_t at_work = lay.take(work_doubles, sizeof(double));
  const std::size_t at_sums = lay.take(3 * (un + 1), sizeof(long double));
  const std::size_t at_grouping = lay.take(uM, sizeof(LoglikeRunGrouping));
  const std::size_t at_runs = lay.take(Mr, sizeof(LoglikeRun));
  const std::size_t at_cols = lay.take(Mn, sizeof(std::int32_t));
  const std::size_t at_sizes = lay.take(2 * (un + 1), sizeof(std::int32_t));
  const std::size_t at_mask = lay.take(2 * map_size, sizeof(std::uint64_t));
  const std::size_t at_hist = lay.take(4 * (un + 1), sizeof(std::uint32_t));
  const std::size_t at_lists = lay.take(2 * (un + 1), sizeof(std::int32_t));
  const std::size_t at_keys = lay.take(un, sizeof(std::uint64_t));
  Scratch scratch;
  if (!lay.ok() || !scratch.allocate(lay.size())) return false;
  double *base = scratch.get();
  const auto ints = [&](std::size_t at) { return reinterpret_cast<std::int32_t *>(base + at); };
  const auto uints = [&](std::size_t at) { return reinterpret_cast<std::uint32_t *>(base + at); };
  RunSplitter split;
  split.labels = labels;
  split.ngroups = ngroups;
  split.n = n;
  split.M = M;
  split.map_size = map_size;
  split.grouping = reinterpret_cast<LoglikeRunGrouping *>(base + at_grouping);
  split.run = reinterpret_cast<LoglikeRun *>(base + at_runs);
  split.cols = ints(at_cols);
  split.size_index = ints(at_sizes);
  split.size_k = split.size_index + (un + 1);
  split.mask = reinterpret_cast<std::uint64_t *>(base + at_mask);
  split.per_size = uints(at_hist);
  split.col_label = ints(at_lists);
  split.part_label = split.col_label + (un + 1);
  split.keys = reinterpret_cast<std::uint64_t *>(base + at_keys);
  for (std::size_t k = 0; k <= un; ++k) split.size_index[k] = -1;
  // The mask table is indexed by label numbers, up to G_m (or n where the labels are sorted).
  std::size_t count_used = un + 1;
  for (index_t m = 0; m < M; ++m) {
    const std::size_t G = static_cast<std::size_t>(std::max(ngroups[m], 0));
    if (G < map_size) count_used = std::max(count_used, G + 1);
  }
  std::memset(split.mask, 0, count_used * sizeof(std::uint64_t));
  std::memset(split.mask + map_size, 0, count_used * sizeof(std::uint64_t));
  std::memset(split.per_size, 0, 4 * (un + 1) * sizeof(std::uint32_t));
  if (target == Target::kBaseline) {
    for (index_t m = 0; m < M; ++m) split.split(m);
  } else {
    for (index_t m = 0; m < M; ++m) split.split_fast(m);
  }
  const LoglikeRunCall call{data,        N,           n,
                            M,           rowvar,      A,
                            B,           dens,        split.grouping,
                            split.run,   split.cols,  split.sizes,
                            split.size_k, split.classes, split.class_grouping,
                            std::log(kSqrtTwoPi)};
  kernel_of(loglike_runs_kernel_table, target)(call, base + at_work,
                                                reinterpret_cast<long double *>(base + at_sums));
  return true;
}

void loglike_on(Target target, const double *data, const std::int32_t *dims, const double *rowvar,
                const double *groupvar, const double *commonvar, const std::int32_t *labels,
                const std::int32_t *ngroupings, const std::int32_t *ngroups, double *dens) {
  const index_t N = dims[0], n = dims[1], M = ngroupings[0];
  const std::size_t cells = table_size(dims[0], ngroupings[0]);
  if (cells == 0) return;
  if (n < 0) {
    fill_nan(dens, cells);
    return;
  }
  {
    // The run layout where A and B are of ordinary scale and not negative.
    const double A = groupvar[0], B = commonvar[0];
    if (n > 0 && n <= kRunsMaxColumns && std::isfinite(A) && std::isfinite(B) && A >= 0 &&
        B >= 0 && A <= kFastVarMax && B <= kFastVarMax) {
      if (!loglike_runs_on(target, data, N, n, rowvar, A, B, labels, M, ngroups, dens))
        fill_nan(dens, cells);
      return;
    }
  }
  const std::size_t un = static_cast<std::size_t>(n), uM = static_cast<std::size_t>(M),
                    uN = static_cast<std::size_t>(N), types_max = 2 * (un + 1);
  std::size_t Mn = 0, work_doubles = 0;
  Layout lay;
  if (__builtin_mul_overflow(uM, un, &Mn) ||
      !loglike_work_doubles(n, static_cast<index_t>(types_max),
                            loglike_block_rows(target_lanes(target)), &work_doubles)) {
    fill_nan(dens, cells);
    return;
  }
  const std::size_t map_size = 4 * un + 65;
  const std::size_t at_work = lay.take(work_doubles, sizeof(double));
  const std::size_t at_sums = lay.take(2 * (un + 1), sizeof(long double));
  const std::size_t at_steps = lay.take(Mn, sizeof(LoglikeStep));
  const std::size_t at_first = lay.take(Mn, sizeof(std::int32_t));
  const std::size_t at_ptype = lay.take(Mn, sizeof(std::int32_t));
  const std::size_t at_grouping = lay.take(uM, sizeof(LoglikeGrouping));
  const std::size_t at_tinvk = lay.take(types_max, sizeof(double));
  const std::size_t at_types = lay.take(3 * types_max, sizeof(std::int32_t));
  const std::size_t at_seen = lay.take(map_size, sizeof(std::uint64_t));
  const std::size_t at_keys = lay.take(un, sizeof(std::uint64_t));
  const std::size_t at_col = lay.take(un, sizeof(std::int32_t));
  const std::size_t at_fast = lay.take(uN, 1);
  Scratch scratch;
  if (!lay.ok() || !scratch.allocate(lay.size())) {
    fill_nan(dens, cells);
    return;
  }
  double *base = scratch.get();
  const auto ints = [&](std::size_t at) { return reinterpret_cast<std::int32_t *>(base + at); };
  const auto words = [&](std::size_t at) { return reinterpret_cast<std::uint64_t *>(base + at); };
  double *work = base + at_work;
  long double *sums = reinterpret_cast<long double *>(base + at_sums);
  unsigned char *row_fast = reinterpret_cast<unsigned char *>(base + at_fast);
  Splitter split;
  split.labels = labels;
  split.ngroups = ngroups;
  split.n = n;
  split.M = M;
  split.map_size = map_size;
  split.grouping = reinterpret_cast<LoglikeGrouping *>(base + at_grouping);
  split.part_first = ints(at_first);
  split.steps = reinterpret_cast<LoglikeStep *>(base + at_steps);
  split.part_type = ints(at_ptype);
  split.type_index = ints(at_types);
  split.type_k = split.type_index + types_max;
  split.type_grouped = split.type_k + types_max;
  split.type_invk = base + at_tinvk;
  split.label_seen = words(at_seen);
  split.col_label = ints(at_col);
  split.keys = words(at_keys);

  const double A = groupvar[0], B = commonvar[0];
  for (std::size_t t = 0; t < types_max; ++t) split.type_index[t] = -1;
  // label_seen is indexed by columns and by label numbers, up to G_m (or n where the labels
  // are sorted).
  std::size_t seen_used = un + 1;
  for (index_t m = 0; m < M; ++m) {
    const std::size_t G = static_cast<std::size_t>(std::max(ngroups[m], 0));
    if (G < map_size) seen_used = std::max(seen_used, G + 1);
  }
  for (std::size_t j = 0; j < seen_used; ++j) split.label_seen[j] = 0;
  for (index_t m = 0; m < M; ++m) split.split(m);
  const std::int32_t max_group = split.max_group;
  KORVAL_ASSERT(static_cast<std::size_t>(split.types) <= types_max &&
                static_cast<std::size_t>(split.parts) <= Mn);

  const LoglikeCall call{data,           N,
                         n,              M,
                         rowvar,         A,
                         B,              dens,
                         split.grouping, split.part_type,
                         split.part_first, split.steps,
                         split.two_copies, split.types,
                         split.type_k,   split.type_grouped,
                         split.type_invk, row_fast,
                         std::log(kSqrtTwoPi)};

  // Which rows the kernels may evaluate: ordinary scales and no group whose variance nearly
  // cancels s (the kernels themselves leave rows with values beyond kFastDataMax or NaN).
  const bool params_fast = n > 0 && std::isfinite(A) && std::isfinite(B) &&
                           std::fabs(A) <= kFastVarMax && std::fabs(B) <= kFastVarMax;
  if (!params_fast) {
    for (index_t m = 0; m < M; ++m)
      for (index_t i = 0; i < N; ++i) dens[at(i, m, N)] = loglike_careful(call, i, m, sums);
    return;
  }
  for (index_t i = 0; i < N; ++i) {
    const double s = rowvar[i];
    bool fast = s >= kFastVarMin && s <= kFastVarMax;
    // Part weights within 2^40 of each other (A > 0) or no group variance close to -s/k
    // (A < 0): the rounding of mu then stays far below the tolerance of the result.
    if (fast && A < 0) fast = s + static_cast<double>(max_group) * A >= 0x1p-30 * s;
    if (fast && A > 0) fast = static_cast<double>(max_group) * A <= 0x1p40 * s;
    row_fast[i] = fast ? 1 : 0;
  }

  kernel_of(loglike_kernel_table, target)(call, work, sums);
}

}  // namespace korval

extern "C" KORVAL_API void loglike(const double *data, const int32_t *dims, const double *rowvar,
                                   const double *groupvar, const double *commonvar,
                                   const int32_t *labels, const int32_t *ngroupings,
                                   const int32_t *ngroups, double *dens) noexcept {
  KORVAL_ASSERT(korval::density_args_disjoint(data, dims, rowvar, groupvar, commonvar, labels,
                                              ngroupings, ngroups, dens, sizeof *dens));
  korval::loglike_on(korval::best_target(), data, dims, rowvar, groupvar, commonvar, labels,
                     ngroupings, ngroups, dens);
}
