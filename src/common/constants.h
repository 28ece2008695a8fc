// Constants shared by the routines.
#ifndef KORVAL_COMMON_CONSTANTS_H_
#define KORVAL_COMMON_CONSTANTS_H_

namespace korval {

// The normalising constant of like and loglike: the square root of 2 x 3.14159265 (pi rounded
// to eight decimals), raised to the power n as a whole. It is not sqrt(2*pi) =
// 2.5066282746310002, so every density is larger than the textbook one by about
// 1 + 5.7e-10 per column; fit reports log-likelihoods with the textbook log(2*pi)/2 instead.
constexpr double kSqrtTwoPi = 2.5066282731988805;

}  // namespace korval

#endif  // KORVAL_COMMON_CONSTANTS_H_
