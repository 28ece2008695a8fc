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
  // Room for `doubles` doubles, 64-byte aligned; `doubles` may be 0.
  explicit Scratch(std::size_t doubles) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(doubles, sizeof(double), &bytes)) return;
    if (__builtin_add_overflow(bytes, std::size_t{63}, &bytes)) return;
    bytes &= ~std::size_t{63};
    if (bytes == 0) bytes = 64;
    void *p = nullptr;
    if (posix_memalign(&p, 64, bytes) == 0) block_ = static_cast<double *>(p);
  }
  ~Scratch() { std::free(block_); }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;

  double *get() const { return block_; }
  explicit operator bool() const { return block_ != nullptr; }

 private:
  double *block_ = nullptr;
};

// a*b + c with overflow detection; false when the result does not fit in size_t.
inline bool checked_muladd(std::size_t a, std::size_t b, std::size_t c, std::size_t *out) {
  std::size_t m = 0;
  return !__builtin_mul_overflow(a, b, &m) && !__builtin_add_overflow(m, c, out);
}

}  // namespace korval

#endif  // KORVAL_COMMON_SCRATCH_H_
