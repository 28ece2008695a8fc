// product: forms[i + k*N] = x_i^T M_k x_i.
//
// Method: for k (outer) and i (inner), sum over r ascending of
//   (sum over c ascending of x_i[c] * M_k(r, c)) * x_i[r],
// every sum from 0.0. M_k is used as given (no symmetrisation).
// Special cases: nothing is checked; N <= 0 or K <= 0 writes nothing; d = 0 writes +0.0;
// d < 0 writes NaN to every element. Cost: N*K*d^2 multiply-adds, no scratch.
//
// product_literal below is that order written plainly; the per-target kernels
// (product-inl.h) vectorise it across rows and give the same bits.
#include <cstdint>

#include "common/assertions.h"
#include "common/cpu.h"
#include "common/dispatch.h"
#include "common/exactness.h"
#include "common/offsets.h"
#include "common/overlap.h"
#include "korval.h"
#include "product/product.h"

namespace korval {

// The kernel of one target (product-inl.h).
using ProductKernel = void(const double *data, index_t N, index_t d, index_t K,
                           const double *mats, double *forms);
KORVAL_KERNEL_TABLE(ProductKernel, product_kernel);

namespace {

// False when the call has nothing to compute: an empty table (nothing written) or d < 0 (the
// table marked invalid with NaN).
bool prepare(const std::int32_t *dims, double *forms) {
  const std::size_t cells = table_size(dims[0], dims[2]);
  if (cells == 0) return false;
  if (dims[1] < 0) {
    fill_nan(forms, cells);
    return false;
  }
  return true;
}

}  // namespace

void product_literal(const double *data, const std::int32_t *dims, const double *mats,
                     double *forms) {
  if (!prepare(dims, forms)) return;
  const index_t N = dims[0], d = dims[1], K = dims[2];
  for (index_t k = 0; k < K; ++k) {
    const double *Mk = mats + k * d * d;
    for (index_t i = 0; i < N; ++i) {
      double sum = 0.0;
      for (index_t r = 0; r < d; ++r) {
        double a = 0.0;
        for (index_t c = 0; c < d; ++c) a += data[at(i, c, N)] * Mk[at(r, c, d)];
        a *= data[at(i, r, N)];
        sum += a;
      }
      forms[at(i, k, N)] = sum;
    }
  }
}

void product_on(Target target, const double *data, const std::int32_t *dims, const double *mats,
                double *forms) {
  if (!prepare(dims, forms)) return;
  const index_t N = dims[0], d = dims[1], K = dims[2];
  kernel_of(product_kernel_table, target)(data, N, d, K, mats, forms);
}

}  // namespace korval

extern "C" KORVAL_API void product(const double *data, const int32_t *dims, const double *mats,
                                   double *forms) noexcept {
  KORVAL_ASSERT(korval::product_args_disjoint(data, dims, mats, forms));
  korval::product_on(korval::best_target(), data, dims, mats, forms);
}
