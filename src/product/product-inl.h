// Batched quadratic forms for one target (see product.cpp for the operation order).
//
// Method: vectorised across rows i, whose values are contiguous in each column of `data`: one
// lane holds one row's sums, so every sum is still accumulated in the literal order (c
// ascending for a, r ascending for the form); the blocks are those of forms-inl.h. Tiles of rows
// are the outer loop, matrices the middle one and the tile's blocks of rows the inner one, so
// a tile stays in cache across the K matrices and a matrix across the blocks of a tile.
// Special cases: none of its own (product.cpp has handled N <= 0, K <= 0 and d < 0); rows past
// the last whole block take the one-register and then the scalar form, with the same sums.
// Cost: N*K*d^2 multiplies and adds, at kLanes per instruction; the tile's copy of the rows
// (d values a row) in 64 KiB of stack. Each product and its add are two instructions (an FMA
// would round once, not twice), so where two multipliers and two adders issue per cycle the
// kernel's peak equals that of a GEMM of FMAs of the same width; at d >= 64 it runs near it.
#ifndef KORVAL_PRODUCT_PRODUCT_INL_H_
#define KORVAL_PRODUCT_PRODUCT_INL_H_

#include "common/assertions.h"
#include "common/offsets.h"
#include "common/target.h"

#include "common/forms-inl.h"
#include "common/simd-inl.h"

KORVAL_BEGIN_TARGET
namespace korval {
namespace KORVAL_NS {
namespace {

template <class V, int NV>
inline index_t form_all(const double *data, index_t N, index_t i, index_t step, const double *mats,
                        index_t d, index_t K, double *forms) {
  for (; i + step <= N; i += step)
    for (index_t k = 0; k < K; ++k)
      form_block<V, NV>(data + i, N, mats + k * d * d, d, forms + i + k * N);
  return i;
}

// Up to this many columns, rows are first copied to contiguous panels, one panel of NV*width
// rows per register block: a row's d values lie N doubles apart in `data`, a page or more each
// for large N, and a block is read d/kFormRows times per matrix. The panels of one tile take
// kTileDoubles (64 KiB, on the stack) and each matrix runs over every block of the tile before
// the next matrix starts, so a matrix is read from L2 once per tile rather than once per block
// (K matrices of d = 128 are 128 KiB each and together fill the L2). A tile has at most
// kTileRows rows: for small d, where a matrix is a few cache lines, a longer tile only moves
// the panels out of L1 (AVX-512 was about 10% slower at d = 2 and 4 with 64 KiB tiles).
constexpr index_t kPanelColumns = 128;
constexpr index_t kTileDoubles = 8192;
constexpr index_t kTileRows = 512;

template <int NV>
inline index_t form_all_packed(const double *data, index_t N, index_t i, const double *mats,
                               index_t d, index_t K, double *forms) {
  constexpr index_t R = NV * kLanes;
  static_assert(R * kPanelColumns <= kTileDoubles && R <= kTileRows, "a block fits a tile");
  KORVAL_ASSERT(d <= kPanelColumns);
  alignas(64) double panels[kTileDoubles];
  index_t per_tile = d > 0 ? kTileDoubles / (R * d) : 1;
  if (per_tile > kTileRows / R) per_tile = kTileRows / R;
  while (i + R <= N) {
    const index_t blocks = per_tile < (N - i) / R ? per_tile : (N - i) / R;
    for (index_t b = 0; b < blocks; ++b)
      for (index_t c = 0; c < d; ++c)
        for (index_t l = 0; l < R; ++l) panels[b * R * d + c * R + l] = data[i + b * R + l + c * N];
    for (index_t k = 0; k < K; ++k)
      for (index_t b = 0; b < blocks; ++b)
        form_block<Vec, NV>(panels + b * R * d, R, mats + k * d * d, d, forms + i + b * R + k * N);
    i += blocks * R;
  }
  return i;
}

}  // namespace

// N > 0, K > 0, d >= 0.
void product_kernel(const double *data, index_t N, index_t d, index_t K, const double *mats,
                    double *forms) {
  KORVAL_ASSERT(N > 0 && K > 0 && d >= 0);
  index_t i = d <= kPanelColumns ? form_all_packed<4>(data, N, 0, mats, d, K, forms)
                                 : form_all<Vec, 4>(data, N, 0, 4 * kLanes, mats, d, K, forms);
  i = form_all<Vec, 1>(data, N, i, kLanes, mats, d, K, forms);
  form_all<double, 1>(data, N, i, 1, mats, d, K, forms);
}

}  // namespace KORVAL_NS
}  // namespace korval
KORVAL_END_TARGET

#endif  // KORVAL_PRODUCT_PRODUCT_INL_H_
