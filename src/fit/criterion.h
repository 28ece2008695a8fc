// What fit's criterion (criterion.cpp) offers its minimiser and entry point: the profiled
// -2 log-likelihood in the ratios (a, b) and -2 log L in (s, A, B), with exact derivatives.
//
// Method, Special cases, Accuracy and Cost: see criterion.cpp; every evaluation reads the
// classes and part sums that prepare (problem.cpp) left in the Problem, and returns NaN where
// the criterion is not defined.
#ifndef KORVAL_FIT_CRITERION_H_
#define KORVAL_FIT_CRITERION_H_

#include <cstddef>

#include "common/offsets.h"
#include "fit/dual.h"
#include "fit/problem.h"

namespace korval {
namespace fit_detail {

// The Dual numbers one evaluation works on (the scratch work2, work3 of Problem hold that many).
std::size_t eval_size(index_t p);

// The degrees of freedom s is profiled with: nobs, or nobs - p under REML.
double dof(const Problem &pr);

// The profiled criterion -2 log L(a, b) (s and beta profiled out), with its derivatives.
// beta (values only, p) receives the GLS coefficients and rss the residual form r when given.
Dual<2> profiled(const Problem &pr, const Dual<2> &a, const Dual<2> &b, double *beta,
                 double *rss);

// -2 log L in (s, A, B) with beta profiled out, for the observed information.
Dual<3> full(const Problem &pr, double s, double A, double B);

}  // namespace fit_detail
}  // namespace korval

#endif  // KORVAL_FIT_CRITERION_H_
