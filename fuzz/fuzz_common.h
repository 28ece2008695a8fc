// Decoding of a fuzzer's bytes into the arguments of a routine, and the checks every target
// applies to what the library wrote.
//
// The bytes are consumed front to back; once they run out every further read yields 0, so any
// input, even an empty one, decodes to a complete and well-formed call. Sizes stay small (a
// few dozen at most) so that one execution takes well under a millisecond and the fuzzer spends
// its time on shapes and values rather than on arithmetic.
#ifndef KORVAL_FUZZ_FUZZ_COMMON_H_
#define KORVAL_FUZZ_FUZZ_COMMON_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "bits.h"

namespace fuzz {

class Bytes {
 public:
  Bytes(const std::uint8_t *data, std::size_t size) : p_(data), end_(data + size) {}

  std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }

  // An integer in [lo, hi] (hi - lo < 256).
  int in(int lo, int hi) { return lo + int(byte() % unsigned(hi - lo + 1)); }

  // Any double: mostly small exact values (multiples of 1/16 in [-4, 4)), often one of the
  // values that stress IEEE arithmetic, sometimes a raw bit pattern (any NaN payload,
  // subnormal, huge or tiny value).
  double value() {
    static constexpr double kSpecial[] = {0.0,
                                          -0.0,
                                          1.0,
                                          -1.0,
                                          0.5,
                                          2.0,
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::quiet_NaN(),
                                          -std::numeric_limits<double>::quiet_NaN(),
                                          1e300,
                                          -1e300,
                                          1e-300,
                                          -1e-300,
                                          1e154,
                                          1e-160,
                                          std::numeric_limits<double>::denorm_min(),
                                          -std::numeric_limits<double>::denorm_min(),
                                          std::numeric_limits<double>::min(),
                                          std::numeric_limits<double>::max(),
                                          -std::numeric_limits<double>::max(),
                                          std::numeric_limits<double>::epsilon(),
                                          1.0 + std::numeric_limits<double>::epsilon(),
                                          1e16,
                                          3e-8,
                                          -1e-3};
    constexpr unsigned kSpecials = sizeof kSpecial / sizeof kSpecial[0];
    const std::uint8_t sel = byte();
    if (sel < 128) return (int(sel) - 64) / 16.0;
    if (sel < 224) return kSpecial[(sel - 128u) % kSpecials];
    std::uint64_t u = 0;
    for (int b = 0; b < 8; ++b) u |= std::uint64_t(byte()) << (8 * b);
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
  }

  // A variance: mostly a positive ordinary value, else anything value() gives.
  double variance() {
    const std::uint8_t sel = byte();
    if (sel < 160) return (1 + sel) / 32.0;
    return value();
  }

  // A label for a grouping with G groups: 0, negative, 1..G and above G all occur, and now and
  // then the extremes of int32.
  std::int32_t label(std::int32_t G) {
    const std::uint8_t b = byte();
    if (b == 255) return std::numeric_limits<std::int32_t>::max();
    if (b == 254) return std::numeric_limits<std::int32_t>::min();
    const int span = (G > 0 ? G : 1) + 5;  // -2 .. max(G, 1) + 2
    return std::int32_t(int(b % unsigned(span)) - 2);
  }

 private:
  const std::uint8_t *p_;
  const std::uint8_t *end_;
};

inline std::size_t table_cells(std::int32_t rows, std::int32_t cols) {
  return rows > 0 && cols > 0 ? std::size_t(rows) * std::size_t(cols) : 0;
}

using testing_util::bits;
using testing_util::same;

[[noreturn]] inline void fail(const char *what, std::size_t at, double got, double want) {
  std::fprintf(stderr, "MISMATCH: %s at element %zu: got %a (%.17g), want %a (%.17g)\n", what, at,
               got, got, want, want);
  std::abort();
}

[[noreturn]] inline void fail(const char *what) {
  std::fprintf(stderr, "MISMATCH: %s\n", what);
  std::abort();
}

// An output table surrounded by canaries; the cells start out as a value no routine produces
// by accident, so an element left unwritten shows as a difference.
class Guarded {
 public:
  static constexpr std::size_t kGuard = 8;
  explicit Guarded(std::size_t cells) : cells_(cells), store_(cells + 2 * kGuard, kCanary) {
    for (std::size_t e = 0; e < cells; ++e) store_[kGuard + e] = kUnwritten;
  }
  double *data() { return store_.data() + kGuard; }
  const double *data() const { return store_.data() + kGuard; }
  std::size_t cells() const { return cells_; }
  void check_guards(const char *what) const {
    for (std::size_t e = 0; e < kGuard; ++e)
      if (bits(store_[e]) != bits(kCanary) || bits(store_[kGuard + cells_ + e]) != bits(kCanary))
        fail(what);
  }

 private:
  static constexpr double kCanary = -7.0e77;
  static constexpr double kUnwritten = 12345.678;
  std::size_t cells_;
  std::vector<double> store_;
};

// A caller's array of exactly `size` elements on the heap, so that AddressSanitizer reports
// any access past it. An empty array is still a real (zero-length) allocation: a caller passes
// some address for an array of no elements, never a null pointer.
template <class T>
class Array {
 public:
  Array() : Array(0) {}
  explicit Array(std::size_t size) : size_(size), p_(new T[size]()) {}
  Array(const Array &o) : Array(o.size_) {
    if (size_) std::memcpy(p_, o.p_, size_ * sizeof(T));
  }
  Array &operator=(const Array &) = delete;
  ~Array() { delete[] p_; }
  void resize(std::size_t size) {
    delete[] p_;
    size_ = size;
    p_ = new T[size]();
  }
  T *data() { return p_; }
  const T *data() const { return p_; }
  std::size_t size() const { return size_; }
  T &operator[](std::size_t e) { return p_[e]; }
  const T &operator[](std::size_t e) const { return p_[e]; }
  T *begin() { return p_; }
  T *end() { return p_ + size_; }

 private:
  std::size_t size_;
  T *p_;
};

// Inputs must come back untouched: compares a copy taken before the calls, byte for byte.
template <class T>
void check_unchanged(const Array<T> &now, const Array<T> &before, const char *what) {
  if (now.size() != before.size() ||
      (now.size() && std::memcmp(now.data(), before.data(), now.size() * sizeof(T)) != 0))
    fail(what);
}

inline void check_all_nan(const double *out, std::size_t cells, const char *what) {
  for (std::size_t e = 0; e < cells; ++e)
    if (!std::isnan(out[e])) fail(what, e, out[e], std::numeric_limits<double>::quiet_NaN());
}

// A routine's table: canaries intact, and either NaN throughout (a negative size) or the
// reference's bits element by element.
inline void check_table(Guarded &got, const Guarded &want, std::size_t cells, bool negative_size,
                        const char *what) {
  got.check_guards(what);
  if (negative_size) {
    check_all_nan(got.data(), cells, what);
    return;
  }
  for (std::size_t e = 0; e < cells; ++e)
    if (!same(got.data()[e], want.data()[e])) fail(what, e, got.data()[e], want.data()[e]);
}

// The arguments of a call of like (or loglike, which takes the same nine).
struct LikeCall {
  std::int32_t dims[3] = {0, 0, 0};
  std::int32_t M = 0;
  double A = 0, B = 0;
  Array<double> data, rowvar;
  Array<std::int32_t> labels, ngroups;

  std::size_t cells() const { return table_cells(dims[0], M); }
};

// Sizes first (N from -2 to 20, n from -2 to 17, M from -2 to 5, G_m from -2 to 8), then the
// parameters, the row variances, the groupings and the data. A pair costs about 2 n^3 per group,
// so N is cut down until the whole call stays near 150000 multiply-adds. Every array has
// exactly the extent the interface gives it, so AddressSanitizer sees any read past it.
inline LikeCall decode_like(Bytes &in) {
  LikeCall c;
  c.dims[0] = in.in(-2, 20);
  c.dims[1] = in.in(-2, 17);
  c.dims[2] = in.in(-3, 3);  // an ignored third entry
  c.M = in.in(-2, 5);
  c.A = in.variance();
  c.B = in.variance();
  const std::size_t groupings = std::size_t(c.M > 0 ? c.M : 0);
  c.ngroups.resize(groupings);
  for (std::int32_t &G : c.ngroups) G = in.in(-2, 8);
  const std::size_t cols = std::size_t(c.dims[1] > 0 ? c.dims[1] : 0);
  std::size_t per_row = 0;
  for (std::int32_t G : c.ngroups)
    per_row += (cols + 1) * (cols + 1) * (2 * cols * std::size_t(G > 0 ? G : 0) + 1);
  while (c.dims[0] > 1 && std::size_t(c.dims[0]) * per_row > 150000) c.dims[0] /= 2;
  const std::size_t rows = std::size_t(c.dims[0] > 0 ? c.dims[0] : 0);
  c.rowvar.resize(rows);
  for (double &s : c.rowvar) s = in.variance();
  c.labels.resize(groupings * cols);
  for (std::size_t m = 0; m < groupings; ++m)
    for (std::size_t k = 0; k < cols; ++k) c.labels[m + k * groupings] = in.label(c.ngroups[m]);
  c.data.resize(rows * cols);
  for (double &x : c.data) x = in.value();
  return c;
}

// N from -2 to 40 (every tail of the row blocks of every vector width), d from -2 to 17, K from
// -2 to 5, then the data and the matrices.
struct ProductCall {
  std::int32_t dims[3] = {0, 0, 0};
  Array<double> data, mats;
  std::size_t cells() const { return table_cells(dims[0], dims[2]); }
};

inline ProductCall decode_product(Bytes &in) {
  ProductCall c;
  c.dims[0] = in.in(-2, 40);
  c.dims[1] = in.in(-2, 17);
  c.dims[2] = in.in(-2, 5);
  const std::size_t rows = std::size_t(c.dims[0] > 0 ? c.dims[0] : 0);
  const std::size_t cols = std::size_t(c.dims[1] > 0 ? c.dims[1] : 0);
  const std::size_t K = std::size_t(c.dims[2] > 0 ? c.dims[2] : 0);
  c.mats.resize(K * cols * cols);
  for (double &x : c.mats) x = in.value();
  c.data.resize(rows * cols);
  for (double &x : c.data) x = in.value();
  return c;
}

}  // namespace fuzz

#endif  // KORVAL_FUZZ_FUZZ_COMMON_H_
