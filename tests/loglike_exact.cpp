// Extended-precision log densities: every operation in __float128 (113-bit significand,
// 15-bit exponent), so neither the conditioning of the covariance (A/s or B/s up to 1e8 and
// beyond) nor the range of the inputs (any finite doubles) costs the double result anything.
#include "loglike_exact.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

extern "C" {
__float128 logq(__float128);
__float128 log1pq(__float128);
__float128 sqrtq(__float128);
}

namespace {

typedef __float128 F;

constexpr double kSqrtTwoPi = 2.5066282731988805;

struct Pair {
  const double *x;
  std::int64_t x_stride;
  std::int32_t n;
  double s, A, B;
  const std::int32_t *labels;
  std::int64_t label_stride;
  std::int32_t G;

  double at(std::int32_t k) const { return x[std::int64_t(k) * x_stride]; }
  // Group of column k, or 0 for none.
  std::int32_t group(std::int32_t k) const {
    const std::int32_t j = labels[std::int64_t(k) * label_stride];
    return j >= 1 && j <= G ? j : 0;
  }
};

// The compact part index of every column (groups in ascending label order, then the
// ungrouped columns), and the size of every part; grouped[p] says whether part p is a group.
struct Parts {
  std::vector<std::int32_t> of, size;
  std::vector<bool> grouped;
};

Parts split(const Pair &c) {
  Parts parts;
  std::vector<std::int32_t> labels;
  for (std::int32_t k = 0; k < c.n; ++k)
    if (c.group(k)) labels.push_back(c.group(k));
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  parts.size.assign(labels.size(), 0);
  parts.grouped.assign(labels.size(), true);
  const std::int32_t ungrouped = std::int32_t(labels.size());
  parts.of.resize(std::size_t(c.n));
  bool any_ungrouped = false;
  for (std::int32_t k = 0; k < c.n; ++k) {
    const std::int32_t j = c.group(k);
    if (j) {
      const auto p = std::int32_t(std::lower_bound(labels.begin(), labels.end(), j) - labels.begin());
      parts.of[std::size_t(k)] = p;
      ++parts.size[std::size_t(p)];
    } else {
      parts.of[std::size_t(k)] = ungrouped;
      any_ungrouped = true;
    }
  }
  if (any_ungrouped) {
    parts.size.push_back(0);
    parts.grouped.push_back(false);
    for (std::int32_t k = 0; k < c.n; ++k)
      if (!c.group(k)) ++parts.size.back();
  }
  return parts;
}

// The rules on special values, decided in exact terms: NaN, -inf, or "go on" (returns false
// and leaves *out alone).
bool special(const Pair &c, const Parts &parts, double *out) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (c.n < 0 || !std::isfinite(c.s) || !std::isfinite(c.A) || !std::isfinite(c.B) || !(c.s > 0)) {
    *out = nan;
    return true;
  }
  // k*A is exact in 113 bits (k < 2^31, A has 53), and a rounded sum keeps its sign.
  F w = 0;
  for (std::size_t p = 0; p < parts.size.size(); ++p) {
    const F k = parts.size[p];
    const F sigma = parts.grouped[p] ? F(c.s) + k * F(c.A) : F(c.s);
    if (!(sigma > 0)) {
      *out = nan;
      return true;
    }
    w += k / sigma;
  }
  if (!(1 + F(c.B) * w > 0)) {
    *out = nan;
    return true;
  }
  bool infinite = false;
  for (std::int32_t k = 0; k < c.n; ++k) {
    if (std::isnan(c.at(k))) {
      *out = nan;
      return true;
    }
    infinite |= std::isinf(c.at(k));
  }
  if (infinite) {
    *out = -std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

double finish(const Pair &c, F Q, F logdet) {
  return double(F(-0.5) * (Q + logdet) - F(c.n) * logq(F(kSqrtTwoPi)));
}

double dense(const Pair &c) {
  const Parts parts = split(c);
  double out = 0;
  if (special(c, parts, &out)) return out;
  const std::size_t n = std::size_t(c.n);
  // Lower Cholesky factor of the covariance, in place, column by column.
  std::vector<F> L(n * n);
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t q = 0; q < n; ++q) {
      const std::int32_t gp = c.group(std::int32_t(p)), gq = c.group(std::int32_t(q));
      L[p * n + q] = (p == q ? F(c.s) : F(0)) + F(c.B) + (gp && gp == gq ? F(c.A) : F(0));
    }
  F logdet = 0;
  for (std::size_t j = 0; j < n; ++j) {
    F d = L[j * n + j];
    for (std::size_t r = 0; r < j; ++r) d -= L[j * n + r] * L[j * n + r];
    if (!(d > 0)) return std::numeric_limits<double>::quiet_NaN();
    const F root = sqrtq(d);
    L[j * n + j] = root;
    logdet += 2 * logq(root);
    for (std::size_t i = j + 1; i < n; ++i) {
      F v = L[i * n + j];
      for (std::size_t r = 0; r < j; ++r) v -= L[i * n + r] * L[j * n + r];
      L[i * n + j] = v / root;
    }
  }
  // Q = |L^-1 x|^2.
  std::vector<F> y(n);
  F Q = 0;
  for (std::size_t i = 0; i < n; ++i) {
    F v = c.at(std::int32_t(i));
    for (std::size_t r = 0; r < i; ++r) v -= L[i * n + r] * y[r];
    y[i] = v / L[i * n + i];
    Q += y[i] * y[i];
  }
  return finish(c, Q, logdet);
}

double closed(const Pair &c) {
  const Parts parts = split(c);
  double out = 0;
  if (special(c, parts, &out)) return out;
  if (c.n == 0) return 0.0;
  const std::size_t P = parts.size.size();
  const F s = c.s;
  std::vector<F> beta(P), mean(P, F(0));
  F w = 0, logdet = F(c.n) * logq(s);
  for (std::size_t p = 0; p < P; ++p) {
    const F k = parts.size[p];
    beta[p] = k / (parts.grouped[p] ? s + k * F(c.A) : s);
    w += beta[p];
    if (parts.grouped[p]) logdet += log1pq(k * F(c.A) / s);
  }
  logdet += log1pq(F(c.B) * w);
  for (std::int32_t k = 0; k < c.n; ++k) mean[std::size_t(parts.of[std::size_t(k)])] += c.at(k);
  for (std::size_t p = 0; p < P; ++p) mean[p] /= F(parts.size[p]);
  F within = 0;
  for (std::int32_t k = 0; k < c.n; ++k) {
    const F d = F(c.at(k)) - mean[std::size_t(parts.of[std::size_t(k)])];
    within += d * d;
  }
  // The weighted mean mu of the part means, and the spread of the means about it, are taken
  // relative to the mean of the heaviest part: when the weights differ by many orders of
  // magnitude, mu nearly equals that mean, and its rounding error would otherwise be
  // multiplied by the largest weight.
  std::size_t heavy = 0;
  for (std::size_t p = 1; p < P; ++p)
    if (beta[p] > beta[heavy]) heavy = p;
  F z = 0;
  for (std::size_t p = 0; p < P; ++p) z += beta[p] * (mean[p] - mean[heavy]);
  const F delta = z / w, mu = mean[heavy] + delta;
  F between = 0;
  for (std::size_t p = 0; p < P; ++p) {
    const F d = (mean[p] - mean[heavy]) - delta;
    between += beta[p] * d * d;
  }
  const F Q = within / s + between + w * mu * mu / (1 + F(c.B) * w);
  return finish(c, Q, logdet);
}

}  // namespace

double loglike_exact(const double *x, std::int64_t x_stride, std::int32_t n, double s, double A,
                     double B, const std::int32_t *labels, std::int64_t label_stride,
                     std::int32_t G) {
  if (n < 0) return std::numeric_limits<double>::quiet_NaN();
  const Pair c{x, x_stride, n, s, A, B, labels, label_stride, G};
  return closed(c);
}

double loglike_exact_dense(const double *x, std::int64_t x_stride, std::int32_t n, double s,
                           double A, double B, const std::int32_t *labels,
                           std::int64_t label_stride, std::int32_t G) {
  if (n < 0) return std::numeric_limits<double>::quiet_NaN();
  return dense(Pair{x, x_stride, n, s, A, B, labels, label_stride, G});
}

double loglike_exact_closed(const double *x, std::int64_t x_stride, std::int32_t n, double s,
                            double A, double B, const std::int32_t *labels,
                            std::int64_t label_stride, std::int32_t G) {
  if (n < 0) return std::numeric_limits<double>::quiet_NaN();
  return closed(Pair{x, x_stride, n, s, A, B, labels, label_stride, G});
}

bool loglike_close(double got, double exact) {
  if (std::isnan(exact) || std::isnan(got)) return std::isnan(exact) && std::isnan(got);
  if (std::isinf(exact) || std::isinf(got)) return got == exact;
  return std::fabs(got - exact) <= 1e-12 * std::max(1.0, std::fabs(exact));
}
