// Heap scratch for one call of a routine.
//
// The size is computed with overflow checks; a size that cannot be represented, or memory the
// system will not give, yields a null block, on which the caller marks its table invalid. The
// block is freed by its destructor on every path out of the call.
#ifndef KORVAL_COMMON_SCRATCH_H_
#define KORVAL_COMMON_SCRATCH_H_

#include <cstddef>
#include <cstdlib>

namespace korval {

class Scratch {
 public:
  Scratch() = default;
  ~Scratch() { std::free(block_); }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;

  // Room for `doubles` doubles (0 allowed), 64-byte aligned; false when it cannot be had.
  bool allocate(std::size_t doubles) {
    std::free(block_);
    block_ = nullptr;
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(doubles, sizeof(double), &bytes)) return false;
    if (__builtin_add_overflow(bytes, std::size_t{63}, &bytes)) return false;
    bytes &= ~std::size_t{63};
    if (bytes == 0) bytes = 64;
    void *p = nullptr;
    if (posix_memalign(&p, 64, bytes) == 0) block_ = static_cast<double *>(p);
    return block_ != nullptr;
  }

  double *get() const { return block_; }

 private:
  double *block_ = nullptr;
};

// Offsets of the pieces of one scratch block, in doubles, each piece a whole number of
// kUnit-byte units so that every piece stays aligned; any overflow invalidates the layout.
template <std::size_t kUnit>
class ScratchLayoutOf {
  static_assert(kUnit % sizeof(double) == 0, "whole doubles per unit");

 public:
  // Room for `count` elements of `bytes` bytes each; returns its offset in doubles.
  std::size_t take(std::size_t count, std::size_t bytes) {
    std::size_t total = 0;
    if (__builtin_mul_overflow(count, bytes, &total) ||
        __builtin_add_overflow(total, kUnit - 1, &total))
      ok_ = false;
    const std::size_t at = size_;
    if (__builtin_add_overflow(size_, (total / kUnit) * (kUnit / sizeof(double)), &size_))
      ok_ = false;
    return at;
  }
  bool ok() const { return ok_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
  bool ok_ = true;
};

// Pieces in whole 64-byte lines.
using ScratchLayout = ScratchLayoutOf<64>;

}  // namespace korval

#endif  // KORVAL_COMMON_SCRATCH_H_
