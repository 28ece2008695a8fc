// The runs of like: rows whose variances are bitwise equal share P and D, so the rows are put in
// runs of equal variance, each run in ascending row order and the runs in the order of their
// first rows. Rows with distinct variances thus stay in index order, and the data and the
// table are read and written in memory order whatever the variances.
//
// Method: one pass over the rows in index order looks each variance's bit pattern up in an
// open-addressed hash table (linear probing) of the run it belongs to, and links the row
// behind that run's last one in a circular list (next[last] = first); a row whose pattern is
// new starts a run. A second pass, in index order, writes every run whose first row it meets,
// following its list. The table holds at most half as many runs as it has slots; once it is
// that full, a row with a pattern not yet in it starts a run of its own, which costs sharing
// (that row's P is built for it alone) and never a bit: every pair is computed alone, and
// which rows share a build changes nothing in any of them.
// Special cases: N <= 0 writes nothing. Every NaN pattern is a pattern like any other.
// Cost: O(N) expected, the table's slots fetched ahead of their rows; scratch 8N bytes beside
// the N int32 of the order (the table and the links), free again on return.
#ifndef KORVAL_LIKE_RUNS_H_
#define KORVAL_LIKE_RUNS_H_

#include <cstdint>
#include <cstring>

#include "common/assertions.h"
#include "common/offsets.h"

namespace korval {

// order[0..N): the rows in runs of bitwise-equal rowvar, runs by first row, rows ascending.
// tmp: 2N int32 of scratch (the hash table's N slots and N links). Returns the number of runs.
inline index_t group_runs(const double *rowvar, index_t N, std::int32_t *order,
                          std::int32_t *tmp) {
  if (N <= 0) return 0;
  const auto bits = [rowvar](index_t i) {
    std::uint64_t b;
    std::memcpy(&b, &rowvar[i], sizeof b);
    return b;
  };
  // The table: a power of two of slots of 8 bytes, at most N/2 (the first 4N bytes of tmp),
  // each 0 or the last row of a run plus 1 in its low half and a tag of its pattern (the hash's
  // low 32 bits) in its high half, so that a probe reads rowvar only when the tags agree.
  int shift = 64;  // slots = 2^(64 - shift)
  std::uint64_t slots = 1;
  while (slots * 4 <= static_cast<std::uint64_t>(N)) {
    slots *= 2;
    --shift;
  }
  const std::uint64_t mask = slots - 1, room = slots / 2;
  std::uint64_t *table = reinterpret_cast<std::uint64_t *>(tmp);
  std::int32_t *next = tmp + N;
  constexpr std::int32_t kFirst = INT32_MIN;  // marks the first row of a run in next[]
  constexpr std::int32_t kRow = INT32_MAX;
  std::memset(table, 0, static_cast<std::size_t>(slots) * sizeof(std::uint64_t));
  std::uint64_t runs_in_table = 0;
  const auto hash = [](std::uint64_t b) { return b * 0x9E3779B97F4A7C15ull; };
  const auto slot = [shift](std::uint64_t h) { return shift == 64 ? 0 : h >> shift; };
  constexpr index_t kAhead = 16;  // the slot of the row this far ahead is fetched meanwhile
  for (index_t i = 0; i < N; ++i) {
    if (i + kAhead < N) __builtin_prefetch(&table[slot(hash(bits(i + kAhead)))], 1);
    const std::uint64_t b = bits(i), hb = hash(b);
    const std::uint64_t tag = hb << 32;
    std::uint64_t h = slot(hb);
    for (;;) {
      const std::uint64_t entry = table[h];
      if (entry == 0) {  // a pattern not in the table
        if (runs_in_table < room) {
          table[h] = tag | static_cast<std::uint64_t>(i + 1);
          ++runs_in_table;
        }
        next[i] = kFirst | static_cast<std::int32_t>(i);
        break;
      }
      const auto last = static_cast<std::int32_t>((entry & 0xffffffffu) - 1);
      if ((entry & ~std::uint64_t{0xffffffffu}) == tag && bits(last) == b) {
        const std::int32_t first = next[last] & kRow;
        next[last] = (next[last] & kFirst) | static_cast<std::int32_t>(i);
        next[i] = first;
        table[h] = tag | static_cast<std::uint64_t>(i + 1);
        break;
      }
      h = (h + 1) & mask;
    }
  }
  index_t e = 0, runs = 0;
  for (index_t i = 0; i < N; ++i) {
    if ((next[i] & kFirst) == 0) continue;
    ++runs;
    std::int32_t r = static_cast<std::int32_t>(i);
    do {
      order[e++] = r;
      r = next[r] & kRow;
    } while (r != static_cast<std::int32_t>(i));
  }
  KORVAL_ASSERT(e == N);
  return runs;
}

}  // namespace korval

#endif  // KORVAL_LIKE_RUNS_H_
