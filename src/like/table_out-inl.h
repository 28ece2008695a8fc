// The writes of like's densities into the table, for one target: in place, or, in a large call,
// through a stage in the cache and out with streaming stores.
//
// Method. The driver computes the densities of one grouping, and of the groupings that share
// its build (slots 1, 2, ... beside the grouping's slot 0), over the positions of a block of
// rows; each density is put at its position and slot. In place, it is written to its cell at
// once. A large call (a table of at least kStreamBytes) writes through the cache whatever part
// of its table is not there yet, a line at a time, reading each line from memory before it
// writes it (the read for ownership), which doubles the traffic of a table that is written
// and not read. So there, in a block whose order is the identity (runs.h: distinct or equal
// variances keep every row at its own position), the densities of a chunk of kChunk positions
// go to a stage (kShareWindow slots of kChunk doubles), and once the driver has passed the
// chunk, every slot's part goes to the table: the whole lines of 64 bytes by streaming stores,
// which write a line without reading it, and the parts of lines at the ends by plain stores.
// The stage is two such halves: while the driver fills one with the next chunk, the other goes
// out a few lines at each step of the driver (each call of reach), so that the streaming
// stores drain to memory between the computations rather than in one burst that stalls them.
// The driver cuts its runs and its blocks of lanes at the chunks' ends (the chunks start at
// the table's lines, except a block's first), so that every density of a chunk is put while
// the chunk is the stage's; and the stores are fenced before the call returns. Only where a
// value goes is changed, never a value.
// Special cases: a table whose address is not a multiple of 8, and blocks of fewer than
// kStreamRows rows (a call of few rows, or of many columns), are written in place.
// Cost: per density one store to the stage and one copy; the table is written once and not
// read. The stage is 2 * kShareWindow * kChunk doubles (16 KiB) on the stack.
#ifndef KORVAL_LIKE_TABLE_OUT_INL_H_
#define KORVAL_LIKE_TABLE_OUT_INL_H_

#include <cstdint>

#include "common/assertions.h"
#include "common/offsets.h"
#include "common/target.h"
#include "like/like_kernel.h"

#include "common/simd-inl.h"

KORVAL_BEGIN_TARGET
namespace korval {
namespace KORVAL_NS {
namespace {

// Tables of at least this many bytes are written by streaming stores.
constexpr std::uint64_t kStreamBytes = std::uint64_t{4} << 20;

class TableOut {
 public:
  static constexpr index_t kChunk = 32;  // positions: a multiple of 8, so whole lines
  // Blocks of fewer rows are written in place: the first chunk of a block is cut at a line
  // of the table, and the rows left there by the blocks of lanes are built one by one.
  static constexpr index_t kStreamRows = 1024;

  explicit TableOut(const LikeCall &call) : c_(call) {
    const auto address = reinterpret_cast<std::uintptr_t>(call.dens);
    const std::uint64_t bytes = static_cast<std::uint64_t>(call.N) *
                                static_cast<std::uint64_t>(call.M) * sizeof(double);
    large_ = bytes >= kStreamBytes && address % sizeof(double) == 0;
    phase_ = static_cast<index_t>(address / sizeof(double) % kChunk);
  }

  ~TableOut() {
    if (streamed_) stream_fence();
  }

  // The block of rows r0 .. r0 + len - 1 (positions 0 .. len - 1) begins: whether it streams.
  void block(index_t r0, index_t len) {
    stream_ = false;
    r0_ = r0;
    len_ = len;
    if (!large_ || len < kStreamRows) return;
    for (index_t e = 0; e < len; ++e)
      if (c_.order[e] != r0 + e) return;
    stream_ = true;
    streamed_ = true;
  }

  // A pass over the block for grouping m (slot 0) and members[0..nmembers) (slots 1, ...).
  void pass(index_t m, const index_t *members, index_t nmembers) {
    nslots_ = 1 + nmembers;
    cols_[0] = m;
    for (index_t b = 0; b < nmembers; ++b) cols_[1 + b] = members[b];
    c0_ = c1_ = 0;
    out_len_ = 0;
  }

  // The end of the positions that may be put before the driver calls reach again: the end of
  // the chunk of position e, once reach(e) is called, or of the block when nothing streams.
  // Meanwhile the chunk before goes out a few lines.
  index_t reach(index_t e) {
    if (!stream_) return len_;
    if (e < c1_) {
      drain(nslots_);
      return c1_;
    }
    next_chunk();
    c0_ = e;
    // The next row after e's at which a chunk of the table's first column starts (a line).
    const index_t end = e + kChunk - (r0_ + e + phase_) % kChunk;
    c1_ = end < len_ ? end : len_;
    return c1_;
  }

  // The pass is over: the stage's chunks go out.
  void end_pass() {
    if (stream_) {
      next_chunk();
      drain(kAll);
    }
    c0_ = c1_ = 0;
  }

  // The densities v[0..count) of positions e .. e + count - 1 in slot `slot`.
  void put_all(index_t e, index_t count, index_t slot, const double *v) {
    if (stream_) {
      KORVAL_ASSERT(e >= c0_ && e + count <= c1_ && slot < nslots_);
      double *const to = in_ + slot * kChunk + (e - c0_);
      for (index_t l = 0; l < count; ++l) to[l] = v[l];
    } else {
      double *const to_column = column(slot);
      const std::int32_t *const rows = c_.order + e;
      if (rows[count - 1] - rows[0] == count - 1) {  // consecutive (a run's rows ascend)
        double *const to = to_column + rows[0];
        for (index_t l = 0; l < count; ++l) to[l] = v[l];
        return;
      }
      // One store at a time: a vector scatter here is slower than its stores.
      for (index_t l = 0; l < count; ++l) {
        index_t r = rows[l];
        __asm__("" : "+r"(r));
        to_column[r] = v[l];
      }
    }
  }

  // Where the densities of positions e, e + 1, ... in slot `slot` go while the stage takes
  // them (position e + l at [l], up to the end of the chunk), else null: then to column(slot),
  // at their rows.
  double *staged(index_t e, index_t slot) {
    if (!stream_) return nullptr;
    KORVAL_ASSERT(e >= c0_ && e < c1_ && slot < nslots_);
    return in_ + slot * kChunk + (e - c0_);
  }
  double *column(index_t slot) const { return c_.dens + at(0, cols_[slot], c_.N); }

  void put(index_t e, index_t slot, double v) {
    if (stream_) {
      KORVAL_ASSERT(e >= c0_ && e < c1_ && slot < nslots_);
      in_[slot * kChunk + (e - c0_)] = v;
    } else {
      column(slot)[c_.order[e]] = v;
    }
  }

 private:
  static constexpr index_t kLine = 64 / sizeof(double);
  static constexpr index_t kAll = INT64_MAX;

  // The chunk in the half being filled goes out next (after what is left of the one before),
  // and the other half takes the densities that follow.
  void next_chunk() {
    drain(kAll);
    out_ = in_;
    out_c0_ = c0_;
    out_len_ = c1_ - c0_;
    out_slot_ = out_at_ = 0;
    in_ = in_ == stage_ ? stage_ + kShareWindow * kChunk : stage_;
  }

  // Up to `lines` whole lines of the chunk going out, each slot's part of a line at its ends
  // with them.
  void drain(index_t lines) {
    using O = Ops<Vec>;
    while (out_slot_ < nslots_ && out_len_ > 0) {
      double *const out = c_.dens + at(r0_ + out_c0_, cols_[out_slot_], c_.N);
      const double *const in = out_ + out_slot_ * kChunk;
      index_t j = out_at_;
      if (j == 0) {  // the slot's part before its first whole line
        const index_t head = static_cast<index_t>(
            (kLine - reinterpret_cast<std::uintptr_t>(out) / sizeof(double) % kLine) % kLine);
        for (; j < head && j < out_len_; ++j) out[j] = in[j];
      }
      for (; j + kLine <= out_len_ && lines > 0; j += kLine, --lines)
        for (index_t l = 0; l < kLine; l += kLanes) O::stream(out + j + l, O::load(in + j + l));
      if (j + kLine <= out_len_) {  // lines of this slot are left for the next step
        out_at_ = j;
        return;
      }
      for (; j < out_len_; ++j) out[j] = in[j];  // the part after its last whole line
      ++out_slot_;
      out_at_ = 0;
    }
  }

  const LikeCall &c_;
  bool large_ = false, stream_ = false, streamed_ = false;
  index_t phase_ = 0, r0_ = 0, len_ = 0, c0_ = 0, c1_ = 0, nslots_ = 0;
  // The chunk going out: its first position and length, the slot and the place in it reached.
  index_t out_c0_ = 0, out_len_ = 0, out_slot_ = 0, out_at_ = 0;
  index_t cols_[kShareWindow];
  alignas(64) double stage_[2 * kShareWindow * kChunk];
  double *in_ = stage_, *out_ = stage_;
};

}  // namespace
}  // namespace KORVAL_NS
}  // namespace korval
KORVAL_END_TARGET

#endif  // KORVAL_LIKE_TABLE_OUT_INL_H_
