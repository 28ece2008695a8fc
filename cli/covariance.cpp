/*
 * Words the reason why a covariance is refused, and compares doubtful densities from like with the
 * exponential of loglike's result. Reasons condenses each grouping's labels into part sizes once,
 * so that why() can replay the positive-definiteness conditions for a row variance without going
 * through the columns again. verify_densities gathers the doubtful rows, calls loglike at most
 * once on all of them, and throws at the first pair that fails, using density_agrees for flagged
 * pairs. Labels are row-major for Reasons, while the arrays of a LikeCall are column-major.
 */
#include "covariance.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "korval.h"
#include "table.h"

namespace korval_cli {
namespace {

// Seventeen significant digits tell any two doubles apart, at the price of forms such as
// 0.10000000000000001 for 0.1.
std::string show(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// The shortest form that reads back to the same double, as the table writes it.
std::string show_real(double x) {
  // to_chars may write a NaN with its sign, as "-nan"; this gives one spelling.
  if (std::isnan(x)) return "nan";
  char buf[40];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
}

}  // namespace

Reasons::Reasons(const std::vector<std::int32_t> &labels, const std::vector<std::int32_t> &ngroups,
                 std::int64_t n, double A, double B)
    : A_(A), B_(B) {
  const std::int64_t M = std::int64_t(ngroups.size());
  parts_.resize(std::size_t(M));
  for (std::int64_t m = 0; m < M; ++m) {
    const std::int32_t G = ngroups[std::size_t(m)];
    std::map<std::int32_t, std::size_t> at;  // label (0 for the ungrouped) -> part
    std::vector<Part> &parts = parts_[std::size_t(m)];
    for (std::int64_t k = 0; k < n; ++k) {
      std::int32_t l = labels[std::size_t(m * n + k)];
      // Labels outside 1..G all count as ungrouped and share one part. With G = 3, the labels 2 0
      // 2 5 give a part of 2 columns for group 2 and an ungrouped part of 2.
      if (l < 1 || l > G) l = 0;
      const auto found = at.find(l);
      if (found == at.end()) {
        at[l] = parts.size();
        parts.push_back({1, l != 0, l});
      } else {
        ++parts[found->second].k;
      }
    }
  }
}

// Meant for a pair already refused: the last return is reached by elimination and does not test
// `den` itself.
std::string Reasons::why(double s, std::int64_t m, std::int64_t *grouping) const {
  *grouping = -1;
  if (!std::isfinite(A_)) return "groupvar " + show(A_) + " is not finite";
  if (!std::isfinite(B_)) return "commonvar " + show(B_) + " is not finite";
  if (!std::isfinite(s)) return "rowvar " + show(s) + " is not finite";
  if (!(s > 0)) return "rowvar " + show(s) + " is not positive";
  *grouping = m;
  typedef __float128 L;
  const L ls = s, la = A_;
  L lw = 0;
  for (const Part &p : parts_[std::size_t(m)]) {
    const L k = static_cast<L>(p.k);
    // s + k*A is the eigenvalue of a group's block along the vector of ones. With s = 1, A = -0.5
    // and k = 2 it is 0, so the block is singular.
    if (p.grouped && !(ls + k * la > 0))
      return "group " + std::to_string(p.label) + " has " + std::to_string(p.k) +
             " columns and rowvar + " + std::to_string(p.k) +
             " * groupvar = " + show(double(ls + k * la)) + " is not positive (rowvar " + show(s) +
             ", groupvar " + show(A_) + ")";
    // Adds this part's share of 1' C^-1 1, where C is the covariance without the common term: k/(s
    // + k*A) for a group, k/s for ungrouped columns.
    lw += k / (p.grouped ? ls + k * la : ls);
  }
  // Once C is positive definite, adding B*J keeps it so exactly when this is positive. With s = A
  // = 1, one group of two and one ungrouped column, lw = 2/3 + 1 = 5/3, and B = -1 gives -2/3.
  const L den = 1 + static_cast<L>(B_) * lw;
  return "commonvar " + show(B_) + " makes the covariance indefinite: 1 + commonvar * " +
         show(double(lw)) + " = " + show(double(den)) +
         " is not positive (1' C^-1 1 = " + show(double(lw)) + " for rowvar " + show(s) +
         ", groupvar " + show(A_) + ")";
}

// A NaN on either side fails every test below, so it is never accepted.
bool density_agrees(double d, double L) {
  const double e = std::exp(L);
  if (d == 0 && e == 0) return true;
  if (d == HUGE_VAL && e == HUGE_VAL) return true;
  // Comparing logarithms bounds the relative error of d, with a margin that grows with |L| because
  // exp magnifies the rounding of L: at L = -100 it is 1.01e-7.
  if (std::isfinite(d) && std::isfinite(e) && d > 0 && e > 0 &&
      std::fabs(std::log(d) - L) <= 1e-9 * (1 + std::fabs(L)))
    return true;
  // Subnormal numbers have fewer significant bits, so a relative test would be too strict there;
  // an absolute margin replaces it.
  return e < DBL_MIN && std::fabs(d - e) <= 1e-9 * DBL_MIN;
}

void verify_densities(const LikeCall &c, const std::int32_t *status, std::int64_t ld,
                      DensityFn loglike, const std::string &library, std::int64_t first_row,
                      const std::string &tail) {
  // `status` has its own leading dimension ld, while dens and x step by c.count.
  const auto flagged = [&](std::int64_t i, std::int64_t m) {
    const std::int32_t st = status[i + m * ld];
    return st == KORVAL_CHECK_INACCURATE || st == KORVAL_CHECK_RANGE;
  };
  // The finite rows with a flagged pair or a NaN density.
  std::vector<std::int64_t> rows;
  bool any_flagged = false;
  for (std::int64_t i = 0; i < c.count; ++i) {
    bool wanted = false;
    for (std::int64_t m = 0; m < c.M; ++m) {
      const bool f = flagged(i, m);
      any_flagged |= f;
      wanted |= f || std::isnan(c.dens[i + m * c.count]);
    }
    if (!wanted) continue;
    // Rows holding a NaN or an infinity are left out altogether, even when a pair of theirs is
    // flagged.
    bool finite = true;
    for (std::int64_t k = 0; k < c.n && finite; ++k) finite = std::isfinite(c.x[i + k * c.count]);
    if (finite) rows.push_back(i);
  }
  if (rows.empty()) return;
  if (!loglike && any_flagged)
    throw UserError(
        "korval like: the check of like's densities needs the routine 'loglike', "
        "which " +
        library + " does not export" + tail);
  // loglike on just those rows.
  const std::int64_t r = std::int64_t(rows.size());
  // The NaN fill stands when loglike is null, which gets this far only if no pair was flagged. The
  // comparison of L further down is then false and the general cause is reported.
  std::vector<double> logd(std::size_t(r * c.M), NAN);
  if (loglike) {
    // The chosen rows are packed into a matrix with leading dimension r, so row j here is row
    // rows[j] of the call, and logd is indexed by j as well.
    std::vector<double> x(static_cast<std::size_t>(r * c.n)), v(static_cast<std::size_t>(r));
    for (std::int64_t j = 0; j < r; ++j) {
      const std::int64_t i = rows[std::size_t(j)];
      v[std::size_t(j)] = c.rowvar[i];
      for (std::int64_t k = 0; k < c.n; ++k) x[std::size_t(j + k * r)] = c.x[i + k * c.count];
    }
    const std::int32_t dims[2] = {std::int32_t(r), std::int32_t(c.n)}, M = std::int32_t(c.M);
    loglike(x.data(), dims, v.data(), &c.A, &c.B, c.labels, &M, c.ngroups, logd.data());
  }
  for (std::int64_t j = 0; j < r; ++j) {
    const std::int64_t i = rows[std::size_t(j)];
    for (std::int64_t m = 0; m < c.M; ++m) {
      const double d = c.dens[i + m * c.count], L = logd[std::size_t(j + m * r)];
      const std::string pair = "korval like: row " + std::to_string(first_row + i + 1) +
                               ", grouping " + std::to_string(m + 1) + ": ";
      if (flagged(i, m)) {
        // A flagged pair either passes here or throws, so the code after this branch sees only
        // unflagged ones.
        if (density_agrees(d, L)) continue;
        const std::string cause =
            status[i + m * ld] == KORVAL_CHECK_INACCURATE
                ? "like's order of operations meets a nearly singular intermediate (s + n*B, "
                  "or c = 1 + A*t for a group)"
                : "like's determinant leaves the range of a double";
        throw UserError(pair + "like gives " + show_real(d) + " but exp(loglike) = " +
                        show_real(std::exp(L)) + " (loglike " + show_real(L) + "): " + cause +
                        ", so its density is off by more than 1e-9 relative; --log (loglike) "
                        "gives it exactly" +
                        tail);
      }
      if (!std::isnan(d)) continue;
      // A NaN where check found nothing to fear: loglike tells the cause, a density far below
      // the smallest double, or a singular intermediate matrix.
      std::string cause =
          "its order of operations meets a singular intermediate matrix there (such as "
          "s + n*B = 0)";
      // The bound is about -744.4: L = -800 blames underflow, while L = -700 keeps the
      // singular-matrix cause.
      if (L < std::log(std::numeric_limits<double>::denorm_min()))
        cause = "its density is exp(" + show_real(L) +
                "), below the smallest double, and like's order of operations overflows on the "
                "way to it for rowvar " +
                show_real(c.rowvar[i]) + " (it forms rowvar^n and terms in 1/rowvar)";
      throw UserError(pair +
                      "like gives NaN although the row is finite and its covariance positive "
                      "definite: " +
                      cause + "; --log computes its log density" + tail);
    }
  }
}

}  // namespace korval_cli
