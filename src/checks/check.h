// The pieces of check that the tests hold to the exact densities (see check.cpp).
#ifndef KORVAL_CHECKS_CHECK_H_
#define KORVAL_CHECKS_CHECK_H_

#include <cstdint>

namespace korval {

// The relative accuracy that check's status 0 promises: like's density is within
// kCheckTolerance * (1 + Q) of the exact one, Q = x^T Sigma^-1 x.
constexpr double kCheckTolerance = 0x1p-30;  // about 9.3e-10

// The bound u * E of check.cpp for row variance s, A >= 0, B, n columns and the sizes of the
// non-empty groups in label order (sizes[0 .. count - 1]); like's relative error is at most
// this times 1 + Q. +inf or NaN where it cannot be bounded.
double check_error_bound(double s, double A, double B, std::int32_t n, const std::int32_t *sizes,
                         std::int32_t count);

}  // namespace korval

#endif  // KORVAL_CHECKS_CHECK_H_
