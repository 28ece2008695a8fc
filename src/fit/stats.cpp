// fit's sufficient statistics: a set formed from a block of rows, and the sum of two sets.
//
// Method: the rows of a block are numbered by their pattern of observed cells (the pattern's
// bits hashed into an open-addressing table, the patterns then put in ascending order of their
// words), and, per pattern, the cells of its rows less the origin are summed, and their
// products, in double over runs of 64 rows (eight running sums per value, the same fixed order
// on every machine) whose totals are added to an unevaluated sum of two doubles. The origin is
// the caller's, or the mean of each column's first 256 observed cells (0 for a column with
// none). Adding two sets merges their records in pattern order; a column's origin in the sum is
// that of the set with more observed cells in it (the smaller value on a tie), and a record
// whose origin moves by delta is shifted exactly in algebra (t + r delta, S + t delta^T +
// delta t^T + r delta delta^T) in double-double arithmetic.
// Special cases: rows with no observed cell count in the rows but form no record; a set that
// is not one (see valid_set) or sets of different column counts give length 0 and a sum that
// is not written; the statistics of non-finite cells are not finite.
// Accuracy: a value is its exact sum to about 64 * 2^-53 of the sum of its terms' magnitudes
// over a run of rows, far below the rounding of the cells themselves once the origin is near
// the data; adding is commutative to the bit (the same origins: each value is one double-double
// addition of exact two-sums), not associative (rounding at about 2^-104). Cost: O(N n) for
// the patterns plus O(N c^2 / 2) products for a block of N rows with c observed cells each;
// adding O(length), and O(c^2) double-double operations per record whose origin moves.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/cpu.h"
#include "common/scratch.h"
#include "fit/stats.h"
#include "korval.h"

namespace korval {
namespace stats_detail {
namespace {

// A block's rows numbered by pattern.
struct Block {
  const double *data;
  index_t N, n, w;
  std::uint32_t *mask;   // N x w, the bits of each row
  std::int32_t *pid;     // N: the row's pattern, -1 with no observed cell
  std::int32_t *first;   // a row of each pattern
  std::int32_t *table;   // tsize slots
  index_t tsize, npat;
};

std::uint64_t hash_words(const std::uint32_t *m, index_t w) {
  std::uint64_t h = 14695981039346656037ull;
  for (index_t q = 0; q < w; ++q) h = (h ^ m[q]) * 1099511628211ull;
  return h ^ (h >> 29);
}

void number_patterns(Block &b) {
  const index_t N = b.N, n = b.n, w = b.w;
  for (index_t s = 0; s < b.tsize; ++s) b.table[s] = -1;
  b.npat = 0;
  // The bits of every row, column by column (the data's own order).
  for (index_t e = 0; e < N * w; ++e) b.mask[e] = 0;
  for (index_t k = 0; k < n; ++k) {
    const double *col = b.data + k * N;
    const std::uint32_t bit = 1u << (k % 32);
    std::uint32_t *m = b.mask + k / 32;
    for (index_t i = 0; i < N; ++i) m[i * w] |= col[i] == col[i] ? bit : 0u;
  }
  for (index_t i = 0; i < N; ++i) {
    const std::uint32_t *m = b.mask + i * w;
    std::uint32_t any = 0;
    for (index_t q = 0; q < w; ++q) any |= m[q];
    if (any == 0) {
      b.pid[i] = -1;
      continue;
    }
    // A row of the previous row's pattern needs no look-up.
    if (i > 0 && b.pid[i - 1] >= 0 &&
        (w == 1 ? b.mask[i - 1] == m[0]
                : std::memcmp(b.mask + (i - 1) * w, m, static_cast<std::size_t>(w) * 4) == 0)) {
      b.pid[i] = b.pid[i - 1];
      continue;
    }
    index_t s = static_cast<index_t>(hash_words(m, w) & static_cast<std::uint64_t>(b.tsize - 1));
    for (;;) {
      const std::int32_t id = b.table[s];
      if (id < 0) {
        b.table[s] = static_cast<std::int32_t>(b.npat);
        b.first[b.npat] = static_cast<std::int32_t>(i);
        b.pid[i] = static_cast<std::int32_t>(b.npat++);
        break;
      }
      if (std::memcmp(b.mask + b.first[id] * w, m, static_cast<std::size_t>(w) * 4) == 0) {
        b.pid[i] = id;
        break;
      }
      s = (s + 1) & (b.tsize - 1);
    }
  }
}

index_t popcount_words(const std::uint32_t *m, index_t w) {
  index_t c = 0;
  for (index_t q = 0; q < w; ++q) c += __builtin_popcount(m[q]);
  return c;
}

// Scratch for numbering a block's patterns, laid out in `carve`.
struct BlockLayout {
  std::size_t mask, pid, first, table;
  index_t tsize;
};

BlockLayout lay_block(ScratchLayout &carve, index_t N, index_t w) {
  BlockLayout l;
  l.tsize = 16;
  while (l.tsize < 2 * N) l.tsize *= 2;
  const std::size_t NN = static_cast<std::size_t>(N);
  std::size_t mw = 0;
  if (__builtin_mul_overflow(NN, static_cast<std::size_t>(w), &mw)) mw = SIZE_MAX / 8;
  l.mask = carve.take(mw, 4);
  l.pid = carve.take(NN, 4);
  l.first = carve.take(NN, 4);
  l.table = carve.take(static_cast<std::size_t>(l.tsize), 4);
  return l;
}

void bind_block(Block &b, const BlockLayout &l, double *w0, const double *data, index_t N,
                index_t n) {
  b.data = data;
  b.N = N, b.n = n, b.w = words(n);
  b.mask = reinterpret_cast<std::uint32_t *>(w0 + l.mask);
  b.pid = reinterpret_cast<std::int32_t *>(w0 + l.pid);
  b.first = reinterpret_cast<std::int32_t *>(w0 + l.first);
  b.table = reinterpret_cast<std::int32_t *>(w0 + l.table);
  b.tsize = l.tsize;
}

// One run of 64 rows of a pattern (buf: c columns of 64 values, zeros past the run): the sums
// of each column and of each pair's products, added to the record's pairs t and s. Each sum in
// eight lanes, combined in one fixed order: the same bits whatever the vector width, so the
// same body is compiled for each target and the widest the processor has is taken.
#define KORVAL_FIT_RUN_BODY                                                                \
  for (index_t a2 = 0; a2 < c; ++a2) {                                                     \
    const double *y2 = buf + a2 * 64;                                                      \
    double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};                                              \
    for (int r = 0; r < 64; r += 8)                                                        \
      for (int l = 0; l < 8; ++l) acc[l] += y2[r + l];                                     \
    accumulate(t + 2 * a2, lanes(acc));                                                    \
    for (index_t a1 = 0; a1 <= a2; ++a1) {                                                 \
      const double *y1 = buf + a1 * 64;                                                    \
      double pr[8] = {0, 0, 0, 0, 0, 0, 0, 0};                                             \
      for (int r = 0; r < 64; r += 8)                                                      \
        for (int l = 0; l < 8; ++l) pr[l] += y1[r + l] * y2[r + l];                        \
      accumulate(s + 2 * packed(a1, a2), lanes(pr));                                       \
    }                                                                                      \
  }

inline double lanes(const double *acc) {
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}
inline void accumulate(double *pair, double v) {
  const DD s = two_sum(pair[0], v);
  pair[0] = s.hi;
  pair[1] += s.lo;
}

// The run's cells less the origin into buf (rows r .. r + run - 1 of the pattern's order),
// zeros past the run.
#define KORVAL_FIT_GATHER_BODY                                                             \
  const index_t i0 = order[r];                                                             \
  const bool contiguous = order[r + run - 1] - i0 == run - 1;                              \
  for (index_t a = 0; a < c; ++a) {                                                        \
    const double *col = data + cols[a] * N;                                                \
    const double oa = o[cols[a]];                                                          \
    double *y = buf + a * 64;                                                              \
    if (contiguous)                                                                        \
      for (index_t u = 0; u < run; ++u) y[u] = col[i0 + u] - oa;                           \
    else                                                                                   \
      for (index_t u = 0; u < run; ++u) y[u] = col[order[r + u]] - oa;                     \
    for (index_t u = run; u < 64; ++u) y[u] = 0.0;                                         \
  }

#define KORVAL_FIT_RUN_ARGS                                                                \
  const double *data, index_t N, const index_t *cols, const double *o,                     \
      const std::int32_t *order, index_t r, index_t run, double *buf, index_t c, double *t, \
      double *s
// One kernel per target of KORVAL_TARGETS (common/cpu.h), each compiled for its instructions
// (no FMA: -ffp-contract=off holds in every function), indexed by Target.
#define KORVAL_FIT_RUN_(args, e, name, lanes, ...)                        \
  __VA_OPT__(__attribute__((target(__VA_ARGS__))))                         \
  void run_##name(KORVAL_FIT_RUN_ARGS) { KORVAL_FIT_GATHER_BODY KORVAL_FIT_RUN_BODY }
KORVAL_TARGETS(KORVAL_FIT_RUN_, ())
#undef KORVAL_FIT_RUN_
#undef KORVAL_FIT_RUN_BODY
#undef KORVAL_FIT_GATHER_BODY

using RunFn = void (*)(KORVAL_FIT_RUN_ARGS);
#undef KORVAL_FIT_RUN_ARGS
#define KORVAL_FIT_ENTRY_(args, e, name, ...) run_##name,
constexpr RunFn kRuns[] = {KORVAL_TARGETS(KORVAL_FIT_ENTRY_, ())};
#undef KORVAL_FIT_ENTRY_
static_assert(sizeof(kRuns) / sizeof(kRuns[0]) == kTargetCount, "a kernel per target");
RunFn run_for(Target tg) { return kRuns[static_cast<int>(tg)]; }

}  // namespace

void sort_rows(const double *data, index_t N, index_t n, Sorted &s) {
  const index_t w = words(n);
  for (index_t e = 0; e < N * w; ++e) s.mask[e] = 0;
  for (index_t k = 0; k < n; ++k) {
    const double *col = data + k * N;
    const std::uint32_t bit = 1u << (k % 32);
    for (index_t i = 0; i < N; ++i) s.mask[i * w + k / 32] |= col[i] == col[i] ? bit : 0u;
  }
  s.nonempty = 0;
  for (index_t i = 0; i < N; ++i) {
    std::uint32_t any = 0;
    for (index_t v = 0; v < w; ++v) any |= s.mask[i * w + v];
    if (any != 0) s.order[s.nonempty++] = static_cast<std::int32_t>(i);
  }
  std::sort(s.order, s.order + s.nonempty, [&](std::int32_t x, std::int32_t y) {
    const std::uint32_t *mx = s.mask + x * w, *my = s.mask + y * w;
    for (index_t v = 0; v < w; ++v)
      if (mx[v] != my[v]) return mx[v] < my[v];
    return x < y;
  });
}

namespace {

// Observed cells of each column over a set's records.
void column_cells(const double *set, index_t n, double *cnt) {
  for (index_t k = 0; k < n; ++k) cnt[k] = 0.0;
  const index_t P = static_cast<index_t>(set[kPatternsAt]);
  const double *at = set + header_length(n);
  for (index_t r = 0; r < P; ++r) {
    const Record rec = record(at, n);
    for (index_t k = 0; k < n; ++k)
      if (rec.observed(k)) cnt[k] += static_cast<double>(rec.rows);
    at += static_cast<index_t>(at[kRecLength]);
  }
}

// One record of a set, its origin moved by delta (n pairs): the shifted t and S.
DD shifted_t(const Record &rec, index_t a, const DD *dcell) {
  const DD t = {rec.t()[2 * a], rec.t()[2 * a + 1]};
  if (dcell[a].hi == 0.0 && dcell[a].lo == 0.0) return t;
  return dd_add(t, dd_mul({static_cast<double>(rec.rows), 0.0}, dcell[a]));
}
DD shifted_s(const Record &rec, index_t a, index_t b, const DD *dcell) {
  const index_t e = packed(a, b);
  const DD s = {rec.s()[2 * e], rec.s()[2 * e + 1]};
  const bool za = dcell[a].hi == 0.0 && dcell[a].lo == 0.0;
  const bool zb = dcell[b].hi == 0.0 && dcell[b].lo == 0.0;
  if (za && zb) return s;
  const DD ta = {rec.t()[2 * a], rec.t()[2 * a + 1]}, tb = {rec.t()[2 * b], rec.t()[2 * b + 1]};
  DD v = s;
  if (!zb) v = dd_add(v, dd_mul(ta, dcell[b]));
  if (!za) v = dd_add(v, dd_mul(dcell[a], tb));
  if (!za && !zb)
    v = dd_add(v, dd_mul(dd_mul({static_cast<double>(rec.rows), 0.0}, dcell[a]), dcell[b]));
  return v;
}

}  // namespace

// The length of a block's set.
index_t block_length(const Block &b) {
  index_t len = header_length(b.n);
  for (index_t id = 0; id < b.npat; ++id)
    len += record_length(b.n, popcount_words(b.mask + b.first[id] * b.w, b.w));
  return len;
}

}  // namespace stats_detail
}  // namespace korval

using namespace korval;
using namespace korval::stats_detail;

extern "C" KORVAL_API void fit_stats_length(const double *data, const std::int32_t *dims,
                                            double *length) KORVAL_NOEXCEPT {
  const index_t N = std::max<index_t>(dims[0], 0), n = dims[1];
  length[0] = 0.0;
  if (n <= 0) return;
  ScratchLayout carve;
  const BlockLayout l = lay_block(carve, N, words(n));
  Scratch scratch;
  if (!carve.ok() || !scratch.allocate(carve.size())) {
    length[0] = std::nan("");
    return;
  }
  Block b;
  bind_block(b, l, scratch.get(), data, N, n);
  number_patterns(b);
  length[0] = static_cast<double>(block_length(b));
}

double *korval::stats_detail::form_set(const double *data, index_t N, index_t n,
                                       const double *origin, double *stats, Scratch *own,
                                       int target) {
  const index_t w = words(n);
  ScratchLayout carve;
  const BlockLayout l = lay_block(carve, N, w);
  const std::size_t o_order = carve.take(static_cast<std::size_t>(N), 4);
  const std::size_t o_start = carve.take(static_cast<std::size_t>(N) + 1, 8);
  const std::size_t o_sorted = carve.take(static_cast<std::size_t>(N), 4);
  const std::size_t o_buf = carve.take(static_cast<std::size_t>(n) * 64, 8);
  const std::size_t o_cols = carve.take(static_cast<std::size_t>(n), 8);
  Scratch scratch;
  if (!carve.ok() || !scratch.allocate(carve.size())) {
    if (stats != nullptr) stats[kTagAt] = std::nan("");  // not a set
    return nullptr;
  }
  double *const w0 = scratch.get();
  Block b;
  bind_block(b, l, w0, data, N, n);
  number_patterns(b);
  if (stats == nullptr) {
    if (!own->allocate(static_cast<std::size_t>(block_length(b)))) return nullptr;
    stats = own->get();
  }
  std::int32_t *const order = reinterpret_cast<std::int32_t *>(w0 + o_order);
  index_t *const start = reinterpret_cast<index_t *>(w0 + o_start);
  std::int32_t *const sorted = reinterpret_cast<std::int32_t *>(w0 + o_sorted);
  double *const buf = w0 + o_buf;
  index_t *const cols = reinterpret_cast<index_t *>(w0 + o_cols);
  const index_t P = b.npat;
  // The rows of each pattern, in row order (a counting sort).
  for (index_t id = 0; id <= P; ++id) start[id] = 0;
  for (index_t i = 0; i < N; ++i)
    if (b.pid[i] >= 0) ++start[b.pid[i] + 1];
  for (index_t id = 0; id < P; ++id) start[id + 1] += start[id];
  for (index_t i = 0; i < N; ++i)
    if (b.pid[i] >= 0) order[start[b.pid[i]]++] = static_cast<std::int32_t>(i);
  for (index_t id = P; id > 0; --id) start[id] = start[id - 1];
  start[0] = 0;
  // Patterns in ascending order of their words.
  for (index_t id = 0; id < P; ++id) sorted[id] = static_cast<std::int32_t>(id);
  std::sort(sorted, sorted + P, [&](std::int32_t x, std::int32_t y) {
    const std::uint32_t *mx = b.mask + b.first[x] * w, *my = b.mask + b.first[y] * w;
    for (index_t q = 0; q < w; ++q)
      if (mx[q] != my[q]) return mx[q] < my[q];
    return false;
  });
  // The header and the origin.
  stats[kTagAt] = kTag;
  stats[kLengthAt] = static_cast<double>(block_length(b));
  stats[kColumnsAt] = static_cast<double>(n);
  stats[kRowsAt] = static_cast<double>(N);
  stats[kPatternsAt] = static_cast<double>(P);
  stats[6] = 0.0, stats[7] = 0.0;
  double *const o = stats + kHeader;
  // The origin: the mean of each column's first 256 observed cells (all when fewer; 0 with
  // none). Any origin near the data serves: the sums about it are exact in algebra, and runs
  // of cells within a few spreads of it keep their double sums as accurate as the cells.
  for (index_t k = 0; k < n; ++k) {
    if (origin != nullptr) {
      o[k] = origin[k];
      continue;
    }
    const double *col = data + k * N;
    double sx = 0.0;
    index_t cnt = 0;
    for (index_t i = 0; i < N && cnt < 256; ++i)
      if (!std::isnan(col[i])) sx += col[i], ++cnt;
    o[k] = cnt > 0 && std::isfinite(sx) ? sx / static_cast<double>(cnt) : 0.0;
  }
  index_t nobs = 0;
  // The records.
  const RunFn run_rows = run_for(target < 0 ? best_target() : static_cast<Target>(target));
  double *at = stats + header_length(n);
  for (index_t e = 0; e < P; ++e) {
    const index_t id = sorted[e];
    const std::uint32_t *m = b.mask + b.first[id] * w;
    index_t c = 0;
    for (index_t k = 0; k < n; ++k)
      if ((m[k / 32] >> (k % 32)) & 1u) cols[c++] = k;
    const index_t len = record_length(n, c);
    const index_t r0 = start[id], r1 = start[id + 1];
    at[kRecLength] = static_cast<double>(len);
    at[kRecRows] = static_cast<double>(r1 - r0);
    at[kRecCells] = static_cast<double>(c);
    for (index_t q = 0; q < w; ++q) at[kRecWords + q] = static_cast<double>(m[q]);
    double *const t = at + kRecWords + w, *const s = t + 2 * c;
    for (index_t v = 0; v < 2 * c + c * (c + 1); ++v) t[v] = 0.0;
    for (index_t r = r0; r < r1; r += 64)
      run_rows(data, N, cols, o, order, r, std::min<index_t>(64, r1 - r), buf, c, t, s);
    nobs += (r1 - r0) * c;
    for (index_t v = 0; v < c + c * (c + 1) / 2; ++v) {
      const DD x = normalise({t[2 * v], t[2 * v + 1]});
      t[2 * v] = x.hi, t[2 * v + 1] = x.lo;
    }
    at += len;
  }
  stats[kCellsAt] = static_cast<double>(nobs);
  return stats;
}

extern "C" KORVAL_API void fit_stats(const double *data, const std::int32_t *dims,
                                     const double *origin, double *stats) KORVAL_NOEXCEPT {
  const index_t N = std::max<index_t>(dims[0], 0), n = dims[1];
  if (n <= 0) return;
  form_set(data, N, n, origin, stats, nullptr);
}

extern "C" KORVAL_API void fit_stats_add_length(const double *a, const double *b,
                                                double *length) KORVAL_NOEXCEPT {
  length[0] = 0.0;
  if (!valid_set(a) || !valid_set(b) || a[kColumnsAt] != b[kColumnsAt]) return;
  const index_t n = static_cast<index_t>(a[kColumnsAt]), w = words(n);
  const index_t Pa = static_cast<index_t>(a[kPatternsAt]), Pb = static_cast<index_t>(b[kPatternsAt]);
  const index_t len = sum_length(a + header_length(n), Pa, b + header_length(n), Pb, w,
                                 header_length(n));
  length[0] = static_cast<double>(len);
}

extern "C" KORVAL_API void fit_stats_add(const double *a, const double *b,
                                         double *sum) KORVAL_NOEXCEPT {
  double len_d = 0.0;
  fit_stats_add_length(a, b, &len_d);
  if (!(len_d > 0.0)) return;
  const index_t n = static_cast<index_t>(a[kColumnsAt]), w = words(n);
  const index_t len = static_cast<index_t>(len_d);
  const auto overlaps = [&](const double *x) {
    const index_t lx = static_cast<index_t>(x[kLengthAt]);
    return sum < x + lx && x < sum + len;
  };
  ScratchLayout carve;
  const bool in_place = overlaps(a) || overlaps(b);
  const std::size_t o_out = carve.take(in_place ? static_cast<std::size_t>(len) : 0, 8);
  const std::size_t o_ca = carve.take(static_cast<std::size_t>(n), 8);
  const std::size_t o_cb = carve.take(static_cast<std::size_t>(n), 8);
  const std::size_t o_da = carve.take(2 * static_cast<std::size_t>(n), 8);
  const std::size_t o_db = carve.take(2 * static_cast<std::size_t>(n), 8);
  const std::size_t o_ea = carve.take(2 * static_cast<std::size_t>(n), 8);
  const std::size_t o_eb = carve.take(2 * static_cast<std::size_t>(n), 8);
  Scratch scratch;
  if (!carve.ok() || !scratch.allocate(carve.size())) {
    if (!in_place) sum[kTagAt] = std::nan("");
    return;
  }
  double *const w0 = scratch.get();
  double *const out = in_place ? w0 + o_out : sum;
  double *const ca = w0 + o_ca, *const cb = w0 + o_cb;
  DD *const da = reinterpret_cast<DD *>(w0 + o_da), *const db = reinterpret_cast<DD *>(w0 + o_db);
  DD *const ea = reinterpret_cast<DD *>(w0 + o_ea), *const eb = reinterpret_cast<DD *>(w0 + o_eb);
  column_cells(a, n, ca);
  column_cells(b, n, cb);
  // The origin of the sum, column by column, and each set's move to it.
  const double *const oa = a + kHeader, *const ob = b + kHeader;
  double *const o = out + kHeader;
  for (index_t k = 0; k < n; ++k) {
    o[k] = ca[k] > cb[k] ? oa[k] : cb[k] > ca[k] ? ob[k] : std::min(oa[k], ob[k]);
    da[k] = oa[k] == o[k] ? DD{0.0, 0.0} : two_sum(oa[k], -o[k]);
    db[k] = ob[k] == o[k] ? DD{0.0, 0.0} : two_sum(ob[k], -o[k]);
  }
  out[kTagAt] = kTag;
  out[kLengthAt] = static_cast<double>(len);
  out[kColumnsAt] = static_cast<double>(n);
  out[kRowsAt] = a[kRowsAt] + b[kRowsAt];
  out[kCellsAt] = a[kCellsAt] + b[kCellsAt];
  out[6] = 0.0, out[7] = 0.0;
  const index_t Pa = static_cast<index_t>(a[kPatternsAt]), Pb = static_cast<index_t>(b[kPatternsAt]);
  const double *ra = a + header_length(n), *rb = b + header_length(n);
  double *at = out + header_length(n);
  index_t ia = 0, ib = 0, P = 0;
  while (ia < Pa || ib < Pb) {
    const int cmp = ia == Pa ? 1 : ib == Pb ? -1 : compare_masks(ra + kRecWords, rb + kRecWords, w);
    const Record xa = record(ia < Pa ? ra : rb, n), xb = record(ib < Pb ? rb : ra, n);
    const Record &x = cmp <= 0 ? xa : xb;
    const index_t c = x.cells, rl = record_length(n, c);
    for (index_t v = 0; v < kRecWords + w; ++v) at[v] = x.at[v];
    // The move of each of the record's cells.
    index_t a_ = 0;
    for (index_t k = 0; k < n; ++k) {
      if (!x.observed(k)) continue;
      ea[a_] = da[k], eb[a_] = db[k];
      ++a_;
    }
    double *const t = at + kRecWords + w, *const s = t + 2 * c;
    const auto put = [](double *pair, DD v) { pair[0] = v.hi, pair[1] = v.lo; };
    if (cmp == 0) {
      at[kRecRows] = static_cast<double>(xa.rows + xb.rows);
      for (index_t u = 0; u < c; ++u) put(t + 2 * u, dd_add(shifted_t(xa, u, ea), shifted_t(xb, u, eb)));
      for (index_t u2 = 0; u2 < c; ++u2)
        for (index_t u1 = 0; u1 <= u2; ++u1)
          put(s + 2 * packed(u1, u2), dd_add(shifted_s(xa, u1, u2, ea), shifted_s(xb, u1, u2, eb)));
    } else {
      const DD *e = cmp < 0 ? ea : eb;
      for (index_t u = 0; u < c; ++u) put(t + 2 * u, shifted_t(x, u, e));
      for (index_t u2 = 0; u2 < c; ++u2)
        for (index_t u1 = 0; u1 <= u2; ++u1) put(s + 2 * packed(u1, u2), shifted_s(x, u1, u2, e));
    }
    if (cmp <= 0) ra += static_cast<index_t>(ra[kRecLength]), ++ia;
    if (cmp >= 0) rb += static_cast<index_t>(rb[kRecLength]), ++ib;
    at += rl;
    ++P;
  }
  out[kPatternsAt] = static_cast<double>(P);
  if (in_place) std::memcpy(sum, out, static_cast<std::size_t>(len) * sizeof(double));
}
