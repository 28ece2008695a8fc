// fit's minimiser over the variance ratios, and which ratios a grouping lets it fit
// (minimise.cpp).
//
// Method, Special cases, Accuracy and Cost: see minimise.cpp.
#ifndef KORVAL_FIT_MINIMISE_H_
#define KORVAL_FIT_MINIMISE_H_

#include "fit/problem.h"

namespace korval {
namespace fit_detail {

// Where minimise ended: the ratios, the criterion there, the Newton iterations taken; ok false
// on a failure (no finite start, a step that is not finite, a ratio past kRatioLimit).
struct Outcome {
  double a = 0.0, b = 0.0, f = kNaN;
  int iterations = 0;
  bool converged = false, ok = false;
};

// Rank tests on the revealed combinations (s+A+B, s+B, A+B, B): which ratios are fitted.
void free_ratios(unsigned flags, bool &a_free, bool &b_free);

// The projected Newton minimum of the profiled criterion over the free ratios (a held at 0
// unless a_free, b unless b_free).
Outcome minimise(const Problem &pr, bool a_free, bool b_free);

}  // namespace fit_detail
}  // namespace korval

#endif  // KORVAL_FIT_MINIMISE_H_
