// The runs of like: rows whose variances are bitwise equal share P and D, so the rows of each
// block of consecutive rows (the kernel's blocks, like_kernel.h) are put in runs of equal
// variance, each run in ascending row order and the runs in the order of their first rows.
// Every block's rows thus stay within the block's own positions, rows with distinct variances
// stay in index order, and the data and the table are read and written in memory order
// whatever the variances.
//
// Method: per block, one pass over its rows in index order looks each variance's bit pattern up
// in a hash table of buckets of two slots, each slot the run of a pattern, and links the row
// behind that run's last one in a circular list (next[last] = first); a row whose pattern is in
// neither slot of its bucket starts a run, takes the first slot and moves the first slot's run
// to the second (which ends the run that was there: a later row of its pattern starts a new
// one). A second pass, in index order, writes every run whose first row it meets, following its
// list. A lookup is one bucket, never a probe sequence, so rows of distinct variances take the
// same branches row after row, and the table, sized for the block and emptied for each, stays
// in the cache. A pattern that loses its slot costs sharing (its later rows' P is built again)
// and never a bit: every pair is computed alone, and which rows share a build changes nothing in
// any of them. Rows of one pattern in different blocks are in different runs for the same reason.
// Special cases: N <= 0 writes nothing. Every NaN pattern is a pattern like any other.
// Cost: O(N), whatever N and the variances: a block's table (at most 4 bytes per row of the
// block) and links (4 bytes per row) stay in the cache; scratch 8N bytes beside the N int32 of
// the order (the table and the links), free again on return.
#ifndef KORVAL_LIKE_RUNS_H_
#define KORVAL_LIKE_RUNS_H_

#include <cstdint>
#include <cstring>

#include "common/assertions.h"
#include "common/offsets.h"

namespace korval {

// order[0..N): the rows base .. base + N - 1 of one block (rowvar[0..N) their variances) in runs
// of bitwise-equal rowvar, runs by first row, rows ascending. tmp: 2N int32 of scratch (the
// block's hash table and links). Returns the number of runs.
inline index_t group_runs(const double *rowvar, index_t N, std::int32_t base, std::int32_t *order,
                          std::int32_t *tmp) {
  const auto bits = [rowvar](index_t i) {
    std::uint64_t b;
    std::memcpy(&b, &rowvar[i], sizeof b);
    return b;
  };
  // The table: a power of two of buckets of two slots of 8 bytes, at most N/2 slots (the first
  // 4N bytes of tmp; below 4 rows, one bucket here), each 0 or the last row of a run plus 1 in
  // its low half and a tag of its pattern (the hash's low 32 bits) in its high half, so that a
  // probe reads rowvar only when the tags agree.
  int shift = 64;  // buckets = 2^(64 - shift)
  std::uint64_t buckets = 1;
  while (buckets * 8 <= static_cast<std::uint64_t>(N)) {
    buckets *= 2;
    --shift;
  }
  std::uint64_t few[2];
  std::uint64_t *table = N >= 4 ? reinterpret_cast<std::uint64_t *>(tmp) : few;
  std::int32_t *next = tmp + N;
  constexpr std::int32_t kFirst = INT32_MIN;  // marks the first row of a run in next[]
  constexpr std::int32_t kRow = INT32_MAX;
  std::memset(table, 0, static_cast<std::size_t>(2 * buckets) * sizeof(std::uint64_t));
  const auto hash = [](std::uint64_t b) { return b * 0x9E3779B97F4A7C15ull; };
  const auto bucket = [shift](std::uint64_t h) { return shift == 64 ? 0 : h >> shift; };
  // Whether slot entry e holds the run of pattern b, whose tag is tag.
  const auto holds = [&bits](std::uint64_t e, std::uint64_t tag, std::uint64_t b) {
    return (e & ~std::uint64_t{0xffffffffu}) == tag && (e & 0xffffffffu) != 0 &&
           bits(static_cast<index_t>(e & 0xffffffffu) - 1) == b;
  };
  for (index_t i = 0; i < N; ++i) {
    const std::uint64_t b = bits(i), hb = hash(b);
    const std::uint64_t tag = hb << 32, entry = tag | static_cast<std::uint64_t>(i + 1);
    std::uint64_t *const slots = table + 2 * bucket(hb);
    const std::uint64_t e0 = slots[0], e1 = slots[1];
    int way = -1;
    if (holds(e0, tag, b)) {
      way = 0;
    } else if (holds(e1, tag, b)) {
      way = 1;
    }
    if (way < 0) {  // a pattern not in the table: it takes the first slot, which moves on
      next[i] = kFirst | static_cast<std::int32_t>(i);
      slots[1] = e0;
      slots[0] = entry;
      continue;
    }
    const auto last = static_cast<std::int32_t>((slots[way] & 0xffffffffu) - 1);
    const std::int32_t first = next[last] & kRow;
    next[last] = (next[last] & kFirst) | static_cast<std::int32_t>(i);
    next[i] = first;
    slots[way] = entry;
  }
  index_t e = 0, runs = 0;
  for (index_t i = 0; i < N; ++i) {
    if ((next[i] & kFirst) == 0) continue;
    ++runs;
    std::int32_t r = static_cast<std::int32_t>(i);
    do {
      order[e++] = base + r;
      r = next[r] & kRow;
    } while (r != static_cast<std::int32_t>(i));
  }
  KORVAL_ASSERT(e == N);
  return runs;
}

}  // namespace korval

#endif  // KORVAL_LIKE_RUNS_H_
