// The covariance and accuracy rule of `korval like`. The library's `check` decides, per
// (row, grouping), whether the covariance is positive definite and whether like's density can
// be trusted; this file words its refusals and holds the densities it flags to loglike's.
#ifndef KORVAL_CLI_COVARIANCE_H_
#define KORVAL_CLI_COVARIANCE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace korval_cli {

// like and loglike.
using DensityFn = void (*)(const double *, const std::int32_t *, const double *, const double *,
                           const double *, const std::int32_t *, const std::int32_t *,
                           const std::int32_t *, double *);
// check.
using CheckFn = void (*)(const std::int32_t *, const double *, const double *, const double *,
                         const std::int32_t *, const std::int32_t *, const std::int32_t *,
                         std::int32_t *);

// The wording of a refusal that check decided (status 1). The reason named is the first that
// holds: rowvar <= 0 or not finite, groupvar or commonvar not finite (every grouping alike);
// s + k*A <= 0 for a non-empty group of k columns; else the common term makes the covariance
// indefinite. The sums shown are taken in __float128, as loglike takes them, so that the sign
// printed is the true one; the decision itself is check's.
class Reasons {
 public:
  // labels: M x n, row-major (grouping m's label of column k at m*n + k).
  Reasons(const std::vector<std::int32_t> &labels, const std::vector<std::int32_t> &ngroups,
          std::int64_t n, double A, double B);

  // Why grouping m has no density for row variance s; *grouping is m, or -1 when every
  // grouping fails alike.
  std::string why(double s, std::int64_t m, std::int64_t *grouping) const;

 private:
  struct Part {
    std::int64_t k;
    bool grouped;
    std::int32_t label;
  };
  std::vector<std::vector<Part>> parts_;  // per grouping, in the order of their first columns
  double A_, B_;
};

// Whether like's density d of a pair that check flags 2 or 3 is accepted, given loglike's L
// for it: e = exp(L), and d == e == 0, or d == e == inf, or both finite and positive with
// |log(d) - L| <= 1e-9 (1 + |L|), or e below DBL_MIN with |d - e| <= 1e-9 DBL_MIN.
bool density_agrees(double d, double L);

// One call of like: `count` rows of data (x, column-major count x n), their variances, the
// rest of its arguments, and the densities it wrote (count x M, column-major).
struct LikeCall {
  const double *x;
  std::int64_t count, n, M;
  const double *rowvar;
  double A, B;
  const std::int32_t *labels;  // M x n, column-major, as the library takes them
  const std::int32_t *ngroups;
  const double *dens;
};

// Holds the densities of a like call to the rule. For each finite row with a pair flagged 2
// or 3 (status[i + m*ld]) or a NaN density, loglike is called on those rows; a flagged pair
// whose density it does not accept, or a NaN of a pair flagged 0, throws a UserError naming
// the row (first_row + i + 1), the grouping, both values and the cause. `loglike` may be
// null (a library without it), then `library` is named as lacking it where it is needed.
// `tail` ends every message.
void verify_densities(const LikeCall &call, const std::int32_t *status, std::int64_t ld,
                      DensityFn loglike, const std::string &library, std::int64_t first_row,
                      const std::string &tail);

}  // namespace korval_cli

#endif  // KORVAL_CLI_COVARIANCE_H_
