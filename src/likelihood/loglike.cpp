// loglike: the N x M table of structured-covariance normal log densities, in closed form.
//
// Method: the covariance s*I + A*sum_j g_j g_j^T + B*J of a (row, grouping) pair is a block
// diagonal matrix of compound-symmetric blocks (the groups are disjoint) plus one rank-one
// term, so its quadratic form and log-determinant follow from per-group counts, means and the
// pooled within-group sum of squares of the row (the formulas are in loglike-inl.h). Each call
// first splits every grouping into parts (non-empty groups in ascending label order, then the
// ungrouped columns) and lists the part types (size, grouped or not) that occur; the per-target
// kernel then works across blocks of rows. Pairs outside the kernels' bounds (extreme scales,
// non-finite values, indefinite or nearly indefinite covariances, shifted values whose rounding
// could matter) are evaluated by loglike_careful, in __float128, which also applies the rules
// on special values:
//   NaN when s, A or B is not finite, s <= 0, s + k*A <= 0 for a non-empty group of k columns,
//   1 + B*w <= 0 (w = 1^T C^-1 1), or the row holds a NaN; otherwise -inf when the row holds an
//   infinity; otherwise the finite log density (rounded to -inf only if it passes -DBL_MAX).
// Special cases: N <= 0 or M <= 0 writes nothing; n < 0, or scratch that cannot be obtained,
// writes NaN to every element.
// Cost: O(M n) to split the groupings (O(M n log n) when labels run past 4n + 64), then
// O(n + P_m) per pair; scratch about 24 M n + 1300 n + N bytes per call, nothing per pair.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/offsets.h"
#include "common/scratch.h"
#include "internal.h"
#include "korval.h"
#include "likelihood/loglike_kernel.h"

namespace korval {
namespace baseline {
void loglike_kernel(const LoglikeCall &c, double *work, long double *sums);
}
namespace avx2 {
void loglike_kernel(const LoglikeCall &c, double *work, long double *sums);
}

namespace {

constexpr double kSqrtTwoPi = 2.5066282731988805;

// Offsets, in doubles, of the pieces of one scratch block; any overflow makes the whole
// layout invalid.
class Layout {
 public:
  // Reserves room for `count` elements of `bytes` bytes each; returns its offset in doubles.
  std::size_t take(std::size_t count, std::size_t bytes) {
    std::size_t total = 0, doubles = 0;
    if (__builtin_mul_overflow(count, bytes, &total) ||
        __builtin_add_overflow(total, std::size_t{15}, &total))
      ok_ = false;
    doubles = (total / 16) * 2;  // whole 16-byte units, so that every piece stays aligned
    const std::size_t at = size_;
    if (__builtin_add_overflow(size_, doubles, &size_)) ok_ = false;
    return at;
  }
  bool ok() const { return ok_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
  bool ok_ = true;
};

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
  const index_t p0 = c.part_begin[m], P = c.part_begin[m + 1] - p0;
  const std::int32_t *po = c.part_of + m * n, *pt = c.part_type + p0;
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

  // Every part is taken relative to its own first value: its mean is ref + dev, and the
  // deviations inside it, (x - ref) - dev, keep their digits whatever the part's distance from
  // the other parts (a part of values near 1e59, or one near -3.8 beside values of 1e-55).
  L *ref = reinterpret_cast<L *>(sums), *dev = ref + (n + 1);
  for (index_t p = 0; p < P; ++p) dev[p] = 0;
  for (index_t k = n - 1; k >= 0; --k) ref[po[k]] = c.data[i + k * N];
  for (index_t k = 0; k < n; ++k) dev[po[k]] += static_cast<L>(c.data[i + k * N]) - ref[po[k]];
  for (index_t p = 0; p < P; ++p) dev[p] /= static_cast<L>(c.type_k[pt[p]]);
  L within = 0;
  for (index_t k = 0; k < n; ++k) {
    const L d = (static_cast<L>(c.data[i + k * N]) - ref[po[k]]) - dev[po[k]];
    within += d * d;
  }
  // mu and the spread of the part means about it relative to the mean of the heaviest part,
  // so that weights many orders of magnitude apart do not multiply the rounding of mu.
  index_t heavy = 0;
  for (index_t p = 1; p < P; ++p)
    if (weight(p) > weight(heavy)) heavy = p;
  const auto from_heavy = [&](index_t p) { return (ref[p] - ref[heavy]) + (dev[p] - dev[heavy]); };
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
  const L mc = ref[heavy] + (dev[heavy] + delta);
  const L Q = within / ls + between + w * (mc * mc) / den;
  const L result = L(-0.5) * (Q + static_cast<L>(logdet)) -
                   static_cast<L>(static_cast<E>(n) * std::log(static_cast<E>(kSqrtTwoPi)));
  return static_cast<double>(result);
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
  const std::size_t un = static_cast<std::size_t>(n), uM = static_cast<std::size_t>(M),
                    uN = static_cast<std::size_t>(N), types_max = 2 * (un + 1);
  std::size_t Mn = 0, work_doubles = 0;
  Layout lay;
  if (__builtin_mul_overflow(uM, un, &Mn) ||
      !loglike_work_doubles(n, static_cast<index_t>(types_max), &work_doubles)) {
    fill_nan(dens, cells);
    return;
  }
  const std::size_t at_work = lay.take(work_doubles, sizeof(double));
  const std::size_t at_sums = lay.take(2 * (un + 1), sizeof(long double));
  const std::size_t at_invk = lay.take(Mn, sizeof(double));
  const std::size_t at_keys = lay.take(un + 1, sizeof(std::uint64_t));
  const std::size_t at_begin = lay.take(uM + 1, sizeof(std::int32_t));
  const std::size_t at_of = lay.take(Mn, sizeof(std::int32_t));
  const std::size_t at_slot = lay.take(Mn, sizeof(std::int32_t));
  const std::size_t at_copies = lay.take(uM, sizeof(std::int32_t));
  const std::size_t at_first = lay.take(uM, sizeof(std::int32_t));
  const std::size_t at_col = lay.take(Mn, sizeof(std::int32_t));
  const std::size_t at_rank = lay.take(4 * (un + 1), sizeof(std::int32_t));
  const std::size_t at_ptype = lay.take(Mn, sizeof(std::int32_t));
  const std::size_t at_tk = lay.take(types_max, sizeof(std::int32_t));
  const std::size_t at_tg = lay.take(types_max, sizeof(std::int32_t));
  const std::size_t at_tindex = lay.take(types_max, sizeof(std::int32_t));
  const std::size_t at_fast = lay.take(uN, 1);
  const std::size_t map_size = 4 * un + 65;
  const std::size_t at_map = lay.take(map_size, sizeof(std::int32_t));
  const std::size_t at_count = lay.take(map_size, sizeof(std::int32_t));
  Scratch scratch;
  if (!lay.ok() || !scratch.allocate(lay.size())) {
    fill_nan(dens, cells);
    return;
  }
  double *base = scratch.get();
  double *work = base + at_work;
  long double *sums = reinterpret_cast<long double *>(base + at_sums);
  double *part_invk = base + at_invk;
  std::uint64_t *keys = reinterpret_cast<std::uint64_t *>(base + at_keys);
  std::int32_t *part_begin = reinterpret_cast<std::int32_t *>(base + at_begin);
  std::int32_t *part_of = reinterpret_cast<std::int32_t *>(base + at_of);
  std::int32_t *sum_slot = reinterpret_cast<std::int32_t *>(base + at_slot);
  std::int32_t *copies = reinterpret_cast<std::int32_t *>(base + at_copies);
  std::int32_t *first_steps = reinterpret_cast<std::int32_t *>(base + at_first);
  std::int32_t *sum_col = reinterpret_cast<std::int32_t *>(base + at_col);
  std::int32_t *rank = reinterpret_cast<std::int32_t *>(base + at_rank);
  std::int32_t *rank_count = rank + (un + 1), *part_count = rank_count + (un + 1);
  std::int32_t *part_type = reinterpret_cast<std::int32_t *>(base + at_ptype);
  std::int32_t *type_k = reinterpret_cast<std::int32_t *>(base + at_tk);
  std::int32_t *type_grouped = reinterpret_cast<std::int32_t *>(base + at_tg);
  std::int32_t *type_index = reinterpret_cast<std::int32_t *>(base + at_tindex);
  unsigned char *row_fast = reinterpret_cast<unsigned char *>(base + at_fast);
  std::int32_t *label_map = reinterpret_cast<std::int32_t *>(base + at_map);
  std::int32_t *label_count = reinterpret_cast<std::int32_t *>(base + at_count);

  // Parts of every grouping: its groups in ascending label order, then the ungrouped columns;
  // each part's type is looked up by (size, grouped). Labels up to 4n + 64 are mapped to parts
  // through a table, larger ones by sorting (label, column) keys.
  const double A = groupvar[0], B = commonvar[0];
  for (std::size_t t = 0; t < types_max; ++t) type_index[t] = -1;
  for (std::size_t j = 0; j < map_size; ++j) label_count[j] = 0;
  std::int32_t *sizes = reinterpret_cast<std::int32_t *>(keys);  // n part sizes, after the sort
  std::int32_t types = 0, parts = 0, max_group = 0;
  for (index_t m = 0; m < M; ++m) {
    const std::int32_t G = ngroups[m];
    std::int32_t *po = part_of + m * n;
    part_begin[m] = parts;
    std::int32_t local = -1;
    index_t grouped_columns = 0;
    const bool mapped = static_cast<std::size_t>(std::max(G, 0)) < map_size;
    if (mapped) {
      // Without branches on the labels: count the columns of every label (slot 0 for the
      // ungrouped), number the non-empty labels in ascending order, then look the columns up.
      const auto slot = [&](index_t k) {
        const std::int32_t label = labels[m + k * M];
        return label >= 1 && label <= G ? label : 0;
      };
      // The count so far is also the column's rank within its part.
      for (index_t k = 0; k < n; ++k) rank[k] = label_count[slot(k)]++;
      std::int32_t next = 0;
      for (std::int32_t j = 1; j <= G; ++j) {
        label_map[j] = next;
        sizes[next] = label_count[j];
        next += label_count[j] != 0;
      }
      local = next - 1;
      grouped_columns = n - label_count[0];
      label_map[0] = next;  // the ungrouped part, numbered below
      for (index_t k = 0; k < n; ++k) po[k] = label_map[slot(k)];
      for (index_t k = 0; k < n; ++k) label_count[slot(k)] = 0;
      label_count[0] = 0;
    } else {
      std::size_t q = 0;
      for (index_t k = 0; k < n; ++k) {
        const std::int32_t label = labels[m + k * M];
        if (label >= 1 && label <= G)
          keys[q++] = (static_cast<std::uint64_t>(label) << 32) | static_cast<std::uint64_t>(k);
      }
      std::sort(keys, keys + q);
      std::uint64_t previous = 0;
      for (std::size_t e = 0; e < q; ++e) {
        const std::uint64_t label = keys[e] >> 32;
        if (e == 0 || label != previous) ++local;
        previous = label;
        po[keys[e] & 0xFFFFFFFFu] = local;
      }
      // The keys are consumed: their storage now holds the sizes.
      for (std::int32_t p = 0; p <= local; ++p) sizes[p] = 0;
      for (index_t k = 0; k < n; ++k) {
        const std::int32_t label = labels[m + k * M];
        if (label >= 1 && label <= G) ++sizes[po[k]];
      }
      grouped_columns = static_cast<index_t>(q);
    }
    std::int32_t largest = 0;
    const auto close_part = [&](std::int32_t k, bool grouped) {
      const std::size_t slot = 2 * static_cast<std::size_t>(k) + (grouped ? 1 : 0);
      if (type_index[slot] < 0) {
        type_index[slot] = types;
        type_k[types] = k;
        type_grouped[types] = grouped ? 1 : 0;
        ++types;
      }
      part_type[parts] = type_index[slot];
      part_invk[parts] = 1.0 / static_cast<double>(k);
      ++parts;
      largest = std::max(largest, k);
      if (grouped) max_group = std::max(max_group, k);
    };
    for (std::int32_t p = 0; p <= local; ++p) close_part(sizes[p], true);
    const std::int32_t ungrouped = static_cast<std::int32_t>(n - grouped_columns);
    if (ungrouped > 0) {
      ++local;
      sizes[local] = ungrouped;
      if (!mapped)
        for (index_t k = 0; k < n; ++k) {
          const std::int32_t label = labels[m + k * M];
          if (!(label >= 1 && label <= G)) po[k] = local;
        }
      close_part(ungrouped, false);
    }
    const std::int32_t P = local + 1, r = largest >= 8 ? 4 : largest >= 4 ? 2 : 1;
    copies[m] = r;
    if (!mapped) {
      for (std::int32_t p = 0; p < P; ++p) part_count[p] = 0;
      for (index_t k = 0; k < n; ++k) rank[k] = part_count[po[k]]++;
    }
    // The summing order: by rank within the part, and within a rank by part in order of
    // decreasing size, so that the parts holding a column of rank e are the first above[e] of
    // that order and a column's step is start[rank] + (its part's place in the order). Found
    // by counting, without a per-column counter.
    std::int32_t *hist = rank_count + 2 * (n + 1), *above = rank_count, *place = part_count;
    for (std::int32_t e = 0; e <= largest; ++e) hist[e] = 0;
    for (std::int32_t p = 0; p < P; ++p) ++hist[sizes[p]];
    for (std::int32_t size = largest, running = 0; size >= 1; --size) {
      const std::int32_t here = hist[size];
      hist[size] = running;  // the first place of the parts of this size
      running += here;
      above[size - 1] = running;
    }
    for (std::int32_t p = 0; p < P; ++p) place[p] = hist[sizes[p]]++;
    first_steps[m] = 0;
    for (std::int32_t e = 0; e < std::min(r, largest); ++e) first_steps[m] += above[e];
    for (std::int32_t e = 0, start = 0; e < largest; ++e) {
      const std::int32_t count = above[e];
      above[e] = start;
      start += count;
    }
    for (index_t k = 0; k < n; ++k) {
      const std::int32_t rk = rank[k], pk = po[k], e = above[rk] + place[pk];
      sum_col[m * n + e] = static_cast<std::int32_t>(k);
      sum_slot[m * n + e] = (rk & (r - 1)) * P + pk;  // r is 1, 2 or 4
    }
  }
  part_begin[M] = parts;

  const LoglikeCall call{data,       N,        n,          M,         rowvar,       A,
                         B,          dens,     part_begin, part_of,   part_type,    part_invk,
                         copies,     first_steps, sum_col, sum_slot, types,      type_k,   type_grouped, row_fast, std::log(kSqrtTwoPi)};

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

  if (target == Target::kAvx2)
    avx2::loglike_kernel(call, work, sums);
  else
    baseline::loglike_kernel(call, work, sums);
}

}  // namespace korval

extern "C" KORVAL_API void loglike(const double *data, const int32_t *dims, const double *rowvar,
                                   const double *groupvar, const double *commonvar,
                                   const int32_t *labels, const int32_t *ngroupings,
                                   const int32_t *ngroups, double *dens) noexcept {
  korval::loglike_on(korval::best_target(), data, dims, rowvar, groupvar, commonvar, labels,
                     ngroupings, ngroups, dens);
}
