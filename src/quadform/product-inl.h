// Batched quadratic forms for one target (see product.cpp for the operation order).
//
// Method: vectorised across rows i, whose values are contiguous in each column of `data`: one
// lane holds one row's sums, so every sum is still accumulated in the literal order (c
// ascending for a, r ascending for the form). A block of NV registers of rows times RB matrix
// rows keeps NV*RB accumulators in registers, a GEMM without FMA. Rows are the outer loop and
// matrices the inner one, so a block of rows stays in cache across the K matrices.
// Cost: N*K*d^2 multiplies and adds, at kLanes per instruction.
// (No include guard: each target includes it once, see simd-inl.h.)

namespace korval {
namespace KORVAL_NS {
namespace {

// Adds sum over rr < RB of (sum_c x[c] * M(r + rr, c)) * x[r + rr] to the NV row sums.
template <class V, int NV, int RB>
inline void form_rows(const double *x, index_t N, const double *Mk, index_t d, index_t r,
                      V (&sum)[NV]) {
  using O = Ops<V>;
  V acc[RB][NV];
  for (int rr = 0; rr < RB; ++rr)
    for (int v = 0; v < NV; ++v) acc[rr][v] = O::set(0.0);
  for (index_t c = 0; c < d; ++c) {
    V xc[NV];
    for (int v = 0; v < NV; ++v) xc[v] = O::load(x + c * N + v * O::kWidth);
    const double *m = Mk + r + c * d;
    for (int rr = 0; rr < RB; ++rr) {
      const V mv = O::set(m[rr]);
      for (int v = 0; v < NV; ++v) acc[rr][v] = acc[rr][v] + xc[v] * mv;
    }
  }
  for (int rr = 0; rr < RB; ++rr)
    for (int v = 0; v < NV; ++v)
      sum[v] = sum[v] + acc[rr][v] * O::load(x + (r + rr) * N + v * O::kWidth);
}

// The forms of NV * width consecutive rows starting at x (= data + i) in matrix Mk.
template <class V, int NV>
inline void form_block(const double *x, index_t N, const double *Mk, index_t d, double *out) {
  using O = Ops<V>;
  constexpr int kRb = 4;
  V sum[NV];
  for (int v = 0; v < NV; ++v) sum[v] = O::set(0.0);
  index_t r = 0;
  for (; r + kRb <= d; r += kRb) form_rows<V, NV, kRb>(x, N, Mk, d, r, sum);
  switch (d - r) {
    case 3: form_rows<V, NV, 3>(x, N, Mk, d, r, sum); break;
    case 2: form_rows<V, NV, 2>(x, N, Mk, d, r, sum); break;
    case 1: form_rows<V, NV, 1>(x, N, Mk, d, r, sum); break;
    default: break;
  }
  for (int v = 0; v < NV; ++v) O::store(out + v * O::kWidth, sum[v]);
}

template <class V, int NV>
inline index_t form_all(const double *data, index_t N, index_t i, index_t step, const double *mats,
                        index_t d, index_t K, double *forms) {
  for (; i + step <= N; i += step)
    for (index_t k = 0; k < K; ++k)
      form_block<V, NV>(data + i, N, mats + k * d * d, d, forms + i + k * N);
  return i;
}

}  // namespace

// N > 0, K > 0, d >= 0.
void product_kernel(const double *data, index_t N, index_t d, index_t K, const double *mats,
                    double *forms) {
  index_t i = form_all<Vec, 3>(data, N, 0, 3 * kLanes, mats, d, K, forms);
  i = form_all<Vec, 1>(data, N, i, kLanes, mats, d, K, forms);
  form_all<double, 1>(data, N, i, 1, mats, d, K, forms);
}

}  // namespace KORVAL_NS
}  // namespace korval
