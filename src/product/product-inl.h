// Batched quadratic forms for one target (see product.cpp for the operation order).
//
// Method: vectorised across rows i, whose values are contiguous in each column of `data`: one
// lane holds one row's sums, so every sum is still accumulated in the literal order (c
// ascending for a, r ascending for the form); the blocks are those of forms-inl.h. Rows are the
// outer loop and matrices the inner one, so a block of rows stays in cache across the K
// matrices.
// Special cases: none of its own (product.cpp has handled N <= 0, K <= 0 and d < 0); rows past
// the last whole block take the one-register and then the scalar form, with the same sums.
// Cost: N*K*d^2 multiplies and adds, at kLanes per instruction.
// (No include guard: each target includes it once, see simd-inl.h.)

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

// Up to this many columns, a block of rows is first copied to a small contiguous panel: its d
// columns lie N doubles apart in `data`, a page or more each for large N, and the block is read
// d/4 times per matrix.
constexpr index_t kPanelColumns = 128;

template <int NV>
inline index_t form_all_packed(const double *data, index_t N, index_t i, const double *mats,
                               index_t d, index_t K, double *forms) {
  constexpr index_t R = NV * kLanes;
  KORVAL_ASSERT(d <= kPanelColumns);  // the block's columns fit the panel on the stack
  double panel[R * kPanelColumns];
  for (; i + R <= N; i += R) {
    for (index_t c = 0; c < d; ++c)
      for (index_t l = 0; l < R; ++l) panel[l + c * R] = data[i + l + c * N];
    for (index_t k = 0; k < K; ++k) form_block<Vec, NV>(panel, R, mats + k * d * d, d, forms + i + k * N);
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
