// fit's minimiser: which variance ratios a grouping's observed cells can tell apart, and the
// projected Newton minimum of the profiled criterion (criterion.cpp) over them.
//
// Method: free_ratios reads the identifiability flags of prepare (problem.cpp): with three or
// more of the four set, both ratios are fitted; else b alone (A = 0) when a flag of the cells
// (bit 0 or 1) and one of the pairs (bit 2 or 3) are set; else a alone (B = 0) when two of
// bits 0, 1, 2 are; else neither. minimise starts from the best point of the grid
// {0.01, 0.1, 1, 10} in each free ratio (the point 0 tried first), then takes Newton steps on
// the analytic gradient and Hessian: a ratio at 0 whose gradient points outwards is held there,
// a Hessian that is not positive definite (smallest eigenvalue at most 1e-10 of the largest)
// is shifted by |lmin| + 1e-6 |lmax| + 1e-12, a step is capped so that no ratio grows past
// 10x + 1, and halved (at most 60 times) until the point is below f + 1e-15 (1 + |f|) and
// meets the Armijo condition (1e-4).
// Special cases: it stops as converged when the Newton decrement g^T H^-1 g is at most
// 1e-13 (1 + |f|); when no step decreases the criterion, converged if the decrement is at most
// 1e-7 (1 + |f|); after kMaxIterations (200) not converged. No finite start, a decrement that
// is not finite, or a ratio past kRatioLimit (1e10: s -> 0, the criterion unbounded) is a
// failure (ok false).
// Cost: 1 + up to 16 evaluations for the start, then one per trial step; O(1) besides.
#include <algorithm>
#include <cmath>

#include "fit/criterion.h"
#include "fit/minimise.h"

namespace korval {
namespace fit_detail {

void free_ratios(unsigned flags, bool &a_free, bool &b_free) {
  const int distinct = ((flags & 1u) != 0) + ((flags & 2u) != 0) + ((flags & 4u) != 0) +
                       ((flags & 8u) != 0);
  if (distinct >= 3) {
    a_free = b_free = true;
  } else if ((flags & 3u) && (flags & 12u)) {  // A = 0: s+B and B
    a_free = false, b_free = true;
  } else if (((flags & 1u) != 0) + ((flags & 2u) != 0) + ((flags & 4u) != 0) >= 2) {
    a_free = true, b_free = false;  // B = 0: s+A, s, A
  } else {
    a_free = b_free = false;
  }
}

Outcome minimise(const Problem &pr, bool a_free, bool b_free) {
  Outcome out;
  const auto eval = [&](double a, double b) {
    return profiled(pr, a_free ? variable<2>(a, 0) : constant<2>(a),
                    b_free ? variable<2>(b, 1) : constant<2>(b), nullptr, nullptr);
  };
  // The start: the best point of a grid.
  static const double grid[] = {0.01, 0.1, 1.0, 10.0};
  double a = 0.0, b = 0.0;
  Dual<2> f = eval(0.0, 0.0);
  for (double ga : grid) {
    if (!a_free && ga != grid[0]) continue;
    for (double gb : grid) {
      if (!b_free && gb != grid[0]) continue;
      const double ta = a_free ? ga : 0.0, tb = b_free ? gb : 0.0;
      const Dual<2> t = eval(ta, tb);
      if (t.v < f.v || (std::isnan(f.v) && !std::isnan(t.v))) f = t, a = ta, b = tb;
    }
  }
  if (!std::isfinite(f.v)) return out;
  const bool fr[2] = {a_free, b_free};
  for (int it = 1; it <= kMaxIterations; ++it) {
    out.iterations = it;
    double x[2] = {a, b};
    // The free set: free ratios not held at 0 by an outward gradient.
    bool act[2];
    for (int k = 0; k < 2; ++k) act[k] = fr[k] && !(x[k] <= 0.0 && f.g[k] >= 0.0);
    double g[2] = {act[0] ? f.g[0] : 0.0, act[1] ? f.g[1] : 0.0};
    double H[2][2] = {{act[0] ? f.h[0][0] : 1.0, act[0] && act[1] ? f.h[0][1] : 0.0},
                      {act[0] && act[1] ? f.h[1][0] : 0.0, act[1] ? f.h[1][1] : 1.0}};
    // Shift H to positive definite where it is not.
    const double tr = H[0][0] + H[1][1], det = H[0][0] * H[1][1] - H[0][1] * H[1][0];
    const double disc = std::sqrt(std::max(0.0, 0.25 * tr * tr - det));
    const double lmin = 0.5 * tr - disc, lmax = 0.5 * tr + disc;
    if (!(lmin > 1e-10 * std::fabs(lmax))) {
      const double shift = std::fabs(lmin) + 1e-6 * std::fabs(lmax) + 1e-12;
      H[0][0] += shift;
      H[1][1] += shift;
    }
    const double dt = H[0][0] * H[1][1] - H[0][1] * H[1][0];
    double step[2] = {-(H[1][1] * g[0] - H[0][1] * g[1]) / dt,
                      -(H[0][0] * g[1] - H[1][0] * g[0]) / dt};
    for (int k = 0; k < 2; ++k)
      if (!act[k]) step[k] = 0.0;
    const double decrement = -(g[0] * step[0] + g[1] * step[1]);
    if (!std::isfinite(decrement)) return out;
    const double scale = 1.0 + std::fabs(f.v);
    if (decrement <= 1e-13 * scale) {
      out.converged = true;
      break;
    }
    double t = 1.0;
    for (int k = 0; k < 2; ++k)
      if (step[k] > 0.0) t = std::min(t, (9.0 * x[k] + 1.0) / step[k]);
    bool moved = false;
    for (int half = 0; half < 60; ++half, t *= 0.5) {
      double y[2];
      for (int k = 0; k < 2; ++k) y[k] = std::max(0.0, x[k] + t * step[k]);
      if (y[0] == x[0] && y[1] == x[1]) break;
      const Dual<2> fy = eval(y[0], y[1]);
      const double lin = g[0] * (y[0] - x[0]) + g[1] * (y[1] - x[1]);
      if (fy.v <= f.v + 1e-4 * std::min(lin, 0.0) && fy.v < f.v + 1e-15 * scale) {
        a = y[0], b = y[1], f = fy;
        moved = true;
        break;
      }
    }
    if (a > kRatioLimit || b > kRatioLimit) return out;
    if (!moved) {
      out.converged = decrement <= 1e-7 * scale;
      break;
    }
  }
  out.a = a, out.b = b, out.f = f.v, out.ok = true;
  return out;
}

}  // namespace fit_detail
}  // namespace korval
