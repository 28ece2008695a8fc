// Numbers carrying their gradient and Hessian in K variables (forward-mode second derivatives),
// so that one evaluation of a criterion written over them gives its value, analytic gradient
// and analytic Hessian. Every operation is the chain rule of one elementary function; nothing
// is approximated. Used by fit only.
#ifndef KORVAL_FIT_DUAL_H_
#define KORVAL_FIT_DUAL_H_

#include <cmath>

namespace korval {
namespace fit_detail {

template <int K>
struct Dual {
  double v;
  double g[K];
  double h[K][K];
};

template <int K>
inline Dual<K> constant(double x) {
  Dual<K> r;
  r.v = x;
  for (int i = 0; i < K; ++i) {
    r.g[i] = 0.0;
    for (int j = 0; j < K; ++j) r.h[i][j] = 0.0;
  }
  return r;
}

// The variable number i, at x.
template <int K>
inline Dual<K> variable(double x, int i) {
  Dual<K> r = constant<K>(x);
  r.g[i] = 1.0;
  return r;
}

template <int K>
inline Dual<K> operator+(const Dual<K> &x, const Dual<K> &y) {
  Dual<K> r;
  r.v = x.v + y.v;
  for (int i = 0; i < K; ++i) {
    r.g[i] = x.g[i] + y.g[i];
    for (int j = 0; j < K; ++j) r.h[i][j] = x.h[i][j] + y.h[i][j];
  }
  return r;
}

template <int K>
inline Dual<K> operator-(const Dual<K> &x, const Dual<K> &y) {
  Dual<K> r;
  r.v = x.v - y.v;
  for (int i = 0; i < K; ++i) {
    r.g[i] = x.g[i] - y.g[i];
    for (int j = 0; j < K; ++j) r.h[i][j] = x.h[i][j] - y.h[i][j];
  }
  return r;
}

template <int K>
inline Dual<K> operator+(const Dual<K> &x, double c) {
  Dual<K> r = x;
  r.v = x.v + c;
  return r;
}

template <int K>
inline Dual<K> operator*(double c, const Dual<K> &x) {
  Dual<K> r;
  r.v = c * x.v;
  for (int i = 0; i < K; ++i) {
    r.g[i] = c * x.g[i];
    for (int j = 0; j < K; ++j) r.h[i][j] = c * x.h[i][j];
  }
  return r;
}

// acc += c * x
template <int K>
inline void add_scaled(Dual<K> &acc, double c, const Dual<K> &x) {
  acc.v += c * x.v;
  for (int i = 0; i < K; ++i) {
    acc.g[i] += c * x.g[i];
    for (int j = 0; j < K; ++j) acc.h[i][j] += c * x.h[i][j];
  }
}

template <int K>
inline Dual<K> operator*(const Dual<K> &x, const Dual<K> &y) {
  Dual<K> r;
  r.v = x.v * y.v;
  for (int i = 0; i < K; ++i) {
    r.g[i] = x.g[i] * y.v + x.v * y.g[i];
    for (int j = 0; j < K; ++j)
      r.h[i][j] = x.h[i][j] * y.v + x.v * y.h[i][j] + (x.g[i] * y.g[j] + x.g[j] * y.g[i]);
  }
  return r;
}

// f(x) from f(x.v), f'(x.v) and f''(x.v).
template <int K>
inline Dual<K> apply(const Dual<K> &x, double f, double f1, double f2) {
  Dual<K> r;
  r.v = f;
  for (int i = 0; i < K; ++i) {
    r.g[i] = f1 * x.g[i];
    for (int j = 0; j < K; ++j) r.h[i][j] = f1 * x.h[i][j] + f2 * (x.g[i] * x.g[j]);
  }
  return r;
}

template <int K>
inline Dual<K> inv(const Dual<K> &x) {
  const double r = 1.0 / x.v;
  return apply(x, r, -(r * r), 2.0 * (r * r * r));
}

template <int K>
inline Dual<K> operator/(const Dual<K> &x, const Dual<K> &y) {
  return x * inv(y);
}

template <int K>
inline Dual<K> log(const Dual<K> &x) {
  const double r = 1.0 / x.v;
  return apply(x, std::log(x.v), r, -(r * r));
}

template <int K>
inline Dual<K> sqrt(const Dual<K> &x) {
  const double s = std::sqrt(x.v);
  return apply(x, s, 0.5 / s, -0.25 / (s * x.v));
}

}  // namespace fit_detail
}  // namespace korval

#endif  // KORVAL_FIT_DUAL_H_
