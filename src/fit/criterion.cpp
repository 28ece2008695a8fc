// fit's criterion: the profiled -2 log-likelihood in the variance ratios (a, b) = (A/s, B/s),
// and -2 log L in (s, A, B) for the observed information, each with its exact gradient and
// Hessian.
//
// Method: with C = I + a sum_j g_j g_j^T on a row's observed cells, d_j = 1/(1 + a k_j) for a
// group of k_j cells (d = 1 for the ungrouped ones) and w = sum_parts k_j d_j,
//   u^T C^-1 v = u^T v - sum_j a d_j U_j V_j,   1^T C^-1 v = sum_parts d_j V_j,
//   W^-1 = C^-1 - b C^-1 1 1^T C^-1 / (1 + b w),
//   log|W| = sum_groups log(1 + a k_j) + log(1 + b w),
// U_j, V_j the part sums of u and v. accumulate forms Q = [F x]^T W^-1 [F x] summed over the
// rows, and sum log|W|, from the classes' part sums (problem.cpp); gls profiles beta out
// (Cholesky of Q_ff, r = Q_xx - Q_xf Q_ff^-1 Q_fx, log|Q_ff|). profiled gives
// m log(r/m) + sum log|W| + m (log 2 pi + 1) (REML: + log|Q_ff|), m = nobs (REML: nobs - p),
// s profiled as r/m; full gives m log s + sum log|W| + r/s + m log 2 pi (REML: + log|Q_ff|).
// Every operation is on forward-mode second-order numbers (dual.h), so value, gradient and
// Hessian are analytic.
// Special cases: NaN when Q_ff is not positive definite (a pivot at most 1e-13 of its diagonal,
// or not finite), and, for profiled, when r is at most 1e-12 of the centred sum of squares or
// at most exact_floor (the mean fits the data exactly, up to rounding). Parts past the 64th of
// a class recompute their d_j rather than keep it.
// Accuracy: the closed forms subtract terms that grow with the ratios: about
// 1e-16 (1 + n (a + b)) relative. Cost: O(P^2 + P p^2) per aggregated class of P parts
// (O(P) per row otherwise), plus O(p^3), per evaluation; scratch eval_size(p) numbers.
#include <cmath>
#include <cstddef>

#include "fit/criterion.h"

namespace korval {
namespace fit_detail {
namespace {

// The GLS part of one evaluation: Q = [F x]^T W^-1 [F x] summed over rows, as Duals.
template <int K>
struct Eval {
  Dual<K> *q;   // (p + 1)^2, column-major, index p is x
  Dual<K> *cf;  // p
  Dual<K> *l;   // p x p Cholesky factor
  Dual<K> *z;   // p
};

template <int K>
Eval<K> eval_arrays(void *work, index_t p) {
  Dual<K> *base = static_cast<Dual<K> *>(work);
  const index_t q = p + 1;
  Eval<K> e;
  e.q = base;
  e.cf = base + q * q;
  e.l = e.cf + p;
  e.z = e.l + p * p;
  return e;
}

}  // namespace

std::size_t eval_size(index_t p) {
  const index_t q = p + 1;
  return static_cast<std::size_t>(q * q + p + p * p + p);
}

namespace {

// One class of a design that differs by row (Problem::rowq): with R_jl the sums over its rows
// of Z_j Z_l^T, Z_j the part sums of z = (X row, x), Q -= sum_groups e_j R_jj +
// h sum_{j,l} d_j d_l R_jl, and log|W| as for a shared design.
template <int K>
void row_class(const Problem &pr, const RowClass &rc, const Dual<K> &a, const Dual<K> &b,
               const Eval<K> &e, Dual<K> &logdet) {
  const index_t q = pr.p + 1, qq = q * q, P = rc.parts, G = P - rc.ungrouped;
  const double *pk = pr.part_k + rc.off_part;
  const double *R = pr.rowq + rc.off_r * qq;
  Dual<K> w = constant<K>(rc.ungrouped ? pk[P - 1] : 0.0);
  Dual<K> ld = constant<K>(0.0);
  Dual<K> dbuf[64];
  const auto dpart = [&](index_t j) -> Dual<K> {
    if (j >= G) return constant<K>(1.0);
    if (j < 64) return dbuf[j];
    return fit_detail::inv(pk[j] * a + 1.0);
  };
  for (index_t j = 0; j < G; ++j) {
    const Dual<K> t = pk[j] * a + 1.0;
    const Dual<K> d = fit_detail::inv(t);
    const Dual<K> ej = (1.0 / pk[j]) * ((-1.0) * d + 1.0);
    ld = ld + fit_detail::log(t);
    add_scaled(w, pk[j], d);
    if (j < 64) dbuf[j] = d;
    const double *Rjj = R + (j + j * P) * qq;
    for (index_t v = 0; v < q; ++v)
      for (index_t u = 0; u <= v; ++u) add_scaled(e.q[u + v * q], -Rjj[u + v * q], ej);
  }
  const Dual<K> h = b / (b * w + 1.0);
  ld = ld + fit_detail::log(b * w + 1.0);
  add_scaled(logdet, static_cast<double>(rc.count), ld);
  for (index_t v = 0; v < q; ++v)
    for (index_t u = 0; u <= v; ++u) {
      Dual<K> cc = constant<K>(0.0);
      for (index_t j = 0; j < P; ++j) {
        Dual<K> s = constant<K>(0.0);
        for (index_t l = 0; l < P; ++l) add_scaled(s, R[(j + l * P) * qq + u + v * q], dpart(l));
        cc = cc + dpart(j) * s;
      }
      e.q[u + v * q] = e.q[u + v * q] - h * cc;
    }
}

// Sums Q(a, b) and log|W| over the classes.
template <int K>
void accumulate(const Problem &pr, const Dual<K> &a, const Dual<K> &b, const Eval<K> &e,
                Dual<K> &logdet) {
  const index_t p = pr.p, q = p + 1;
  for (index_t c2 = 0; c2 < q; ++c2)
    for (index_t c1 = 0; c1 < q; ++c1) {
      long double s = c1 < p ? (c2 < p ? pr.sff[c1 + c2 * p] : pr.sfx[c1])
                             : (c2 < p ? pr.sfx[c2] : pr.sxx);
      e.q[c1 + c2 * q] = constant<K>(static_cast<double>(s));
    }
  logdet = constant<K>(0.0);
  Dual<K> dbuf[64];
  for (index_t ci = 0; ci < pr.nclasses; ++ci) {
    const RowClass &rc = pr.classes[ci];
    if (pr.rowq != nullptr) {
      row_class(pr, rc, a, b, e, logdet);
      continue;
    }
    const index_t P = rc.parts, G = P - rc.ungrouped;
    const double nc = static_cast<double>(rc.count);
    const double *pk = pr.part_k + rc.off_part;
    const double *sy = pr.sum_y + rc.off_part;
    const double *sy2 = pr.sum_y2 + rc.off_part;
    const double *yf = pr.yf + rc.off_part * p;
    const double *rb = pr.rbuf + rc.off_r;
    // d_j and e_j = a d_j = (1 - d_j) / k_j, the ungrouped part d = 1, e = 0.
    Dual<K> w = constant<K>(rc.ungrouped ? pk[P - 1] : 0.0);
    Dual<K> ld = constant<K>(0.0);
    Dual<K> cx = constant<K>(rc.ungrouped ? sy[P - 1] : 0.0);  // sum_j d_j sum_y_j
    for (index_t c = 0; c < p; ++c)
      e.cf[c] = constant<K>(rc.ungrouped ? yf[(P - 1) * p + c] : 0.0);
    Dual<K> tx = constant<K>(0.0);  // sum_j e_j sum_y2_j
    for (index_t j = 0; j < G; ++j) {
      const Dual<K> t = pk[j] * a + 1.0;
      const Dual<K> d = fit_detail::inv(t);
      const Dual<K> ej = (1.0 / pk[j]) * ((-1.0) * d + 1.0);
      ld = ld + fit_detail::log(t);
      add_scaled(w, pk[j], d);
      add_scaled(cx, sy[j], d);
      add_scaled(tx, sy2[j], ej);
      const double *f = yf + j * p;
      for (index_t c = 0; c < p; ++c) add_scaled(e.cf[c], f[c], d);
      for (index_t c2 = 0; c2 < p; ++c2) {
        for (index_t c1 = 0; c1 <= c2; ++c1)
          add_scaled(e.q[c1 + c2 * q], -(nc * (f[c1] * f[c2])), ej);
        add_scaled(e.q[c2 + p * q], -(f[c2] * sy[j]), ej);
      }
      if (j < 64) dbuf[j] = d;
    }
    const Dual<K> h = b / (b * w + 1.0);
    ld = ld + fit_detail::log(b * w + 1.0);
    add_scaled(logdet, nc, ld);
    // sum over the rows of (1^T C^-1 x_i)^2.
    Dual<K> cc = constant<K>(0.0);
    const auto dpart = [&](index_t j) -> Dual<K> {
      if (j >= G) return constant<K>(1.0);
      if (j < 64) return dbuf[j];
      return fit_detail::inv(pk[j] * a + 1.0);
    };
    if (rc.aggregated) {
      for (index_t j = 0; j < P; ++j) {
        Dual<K> u = constant<K>(0.0);
        for (index_t l = 0; l < P; ++l) {
          if (l == j) continue;
          add_scaled(u, rb[j + l * P], dpart(l));
        }
        const Dual<K> dj = dpart(j);
        u = u + rb[j + j * P] * dj;
        cc = cc + dj * u;
      }
    } else {
      for (index_t i = 0; i < rc.count; ++i) {
        const double *yi = rb + i * P;
        Dual<K> ci = constant<K>(0.0);
        for (index_t j = 0; j < P; ++j) add_scaled(ci, yi[j], dpart(j));
        cc = cc + ci * ci;
      }
    }
    Dual<K> &qxx = e.q[p + p * q];
    qxx = qxx - (tx + h * cc);
    for (index_t c2 = 0; c2 < p; ++c2) {
      const Dual<K> hc = h * e.cf[c2];
      for (index_t c1 = 0; c1 <= c2; ++c1)
        e.q[c1 + c2 * q] = e.q[c1 + c2 * q] - nc * (hc * e.cf[c1]);
      e.q[c2 + p * q] = e.q[c2 + p * q] - hc * cx;
    }
  }
}

// GLS on Q: r = Qxx - Qxf Qff^-1 Qfx and log|Qff|; false when Qff is not positive definite.
// beta (values only) receives Qff^-1 Qfx when given.
template <int K>
bool gls(const Problem &pr, const Eval<K> &e, Dual<K> &r, Dual<K> &logdet_ff, double *beta) {
  const index_t p = pr.p, q = p + 1;
  logdet_ff = constant<K>(0.0);
  for (index_t j = 0; j < p; ++j) {
    Dual<K> djj = e.q[j + j * q];
    for (index_t k = 0; k < j; ++k) djj = djj - e.l[j + k * p] * e.l[j + k * p];
    if (!(djj.v > 1e-13 * e.q[j + j * q].v) || !std::isfinite(djj.v)) return false;
    const Dual<K> ljj = fit_detail::sqrt(djj);
    e.l[j + j * p] = ljj;
    const Dual<K> rinv = fit_detail::inv(ljj);
    logdet_ff = logdet_ff + fit_detail::log(djj);
    for (index_t i = j + 1; i < p; ++i) {
      Dual<K> s = e.q[j + i * q];  // upper triangle holds Q
      for (index_t k = 0; k < j; ++k) s = s - e.l[i + k * p] * e.l[j + k * p];
      e.l[i + j * p] = s * rinv;
    }
  }
  r = e.q[p + p * q];
  for (index_t i = 0; i < p; ++i) {
    Dual<K> s = e.q[i + p * q];
    for (index_t k = 0; k < i; ++k) s = s - e.l[i + k * p] * e.z[k];
    e.z[i] = s / e.l[i + i * p];
    r = r - e.z[i] * e.z[i];
  }
  if (beta) {
    for (index_t i = p - 1; i >= 0; --i) {
      double s = e.z[i].v;
      for (index_t k = i + 1; k < p; ++k) s -= e.l[k + i * p].v * beta[k];
      beta[i] = s / e.l[i + i * p].v;
    }
  }
  return true;
}

}  // namespace

double dof(const Problem &pr) {
  return static_cast<double>(pr.reml ? pr.nobs - pr.p : pr.nobs);
}

Dual<2> profiled(const Problem &pr, const Dual<2> &a, const Dual<2> &b, double *beta,
                 double *rss) {
  const Eval<2> e = eval_arrays<2>(pr.work2, pr.p);
  Dual<2> logdet, r, ldff;
  accumulate(pr, a, b, e, logdet);
  // A residual form at the level of the sums' rounding, or of the cells' (exact_floor): the
  // mean fits the data exactly.
  if (!gls(pr, e, r, ldff, beta) || !(r.v > 1e-12 * static_cast<double>(pr.sxx)) ||
      !(r.v > pr.exact_floor)) {
    Dual<2> bad = constant<2>(kNaN);
    return bad;
  }
  if (rss) *rss = r.v;
  const double m = dof(pr);
  Dual<2> f = m * fit_detail::log((1.0 / m) * r) + logdet;
  f = f + m * (kLog2Pi + 1.0);
  if (pr.reml) f = f + ldff;
  return f;
}

// -2 log L in (s, A, B) with beta profiled out, for the observed information.
Dual<3> full(const Problem &pr, double s, double A, double B) {
  const Eval<3> e = eval_arrays<3>(pr.work3, pr.p);
  const Dual<3> sv = variable<3>(s, 0);
  const Dual<3> is = fit_detail::inv(sv);
  const Dual<3> a = variable<3>(A, 1) * is, b = variable<3>(B, 2) * is;
  Dual<3> logdet, r, ldff;
  accumulate(pr, a, b, e, logdet);
  if (!gls(pr, e, r, ldff, nullptr)) return constant<3>(kNaN);
  const double m = dof(pr);
  Dual<3> f = m * fit_detail::log(sv) + logdet + r * is;
  f = f + m * kLog2Pi;
  if (pr.reml) f = f + ldff;
  return f;
}

}  // namespace fit_detail
}  // namespace korval
