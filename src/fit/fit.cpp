// fit: maximum-likelihood or REML estimates of the variance components s, A, B and the fixed
// effects beta, for every grouping of the columns.
//
// Method: rows are independent, x_i ~ N(F beta, V_i) on the row's observed cells O_i, with
// V_i = s*(C_i + b*J), C_i = I + a*sum_j g_j g_j^T, a = A/s, b = B/s. The groups are disjoint,
// so with d_j = 1/(1 + a*k_j) for a group of k_j observed cells (d = 1 for the ungrouped ones),
//   u^T C^-1 v = u^T v - sum_j a*d_j U_j V_j,   1^T C^-1 v = sum_parts d_j V_j,
//   w = 1^T C^-1 1 = sum_parts k_j d_j,         W^-1 = C^-1 - b C^-1 1 1^T C^-1 / (1 + b*w),
//   log|W| = sum_groups log(1 + a*k_j) + log(1 + b*w),
// U_j, V_j the sums of u and v over part j. So every quadratic form of the criterion is a
// combination of per-part sums of the data row and of F's columns. Rows with the same observed
// cells form one class; per class and grouping the sums are taken once (for a class of many
// rows also the part-by-part products of the row sums, so that an evaluation costs
// O(P^2 + P p^2) per class whatever its number of rows; otherwise O(P) per row).
// beta is profiled out by generalised least squares (Cholesky of F^T W^-1 F), s in closed form
// (ML: s = r/nobs; REML: s = r/(nobs - p), r the GLS residual form in W), and the profiled
// criterion -2 log L(a, b) (REML: plus log|F^T W^-1 F|, the restricted likelihood of the
// standard mixed-model fitters) is minimised over a >= 0, b >= 0 by a projected Newton method:
// value, gradient and Hessian analytic (forward-mode second derivatives, dual.h), a variable at
// 0 whose gradient points outwards is held there, a Hessian that is not positive definite is
// shifted, steps are capped at 10x + 1 per variable and halved until the criterion decreases.
// The start is the best point of a small grid. It stops when the Newton decrement g^T H^-1 g
// is below 1e-13 * (1 + |criterion|) (converged), when no step decreases the criterion (then
// converged if the decrement is below 1e-7 * (1 + |criterion|)), or after 200 iterations. The
// data are centred first by the ordinary least-squares fit (which changes no estimate but beta,
// by exactly the OLS coefficients that are added back), so that r suffers no cancellation.
// The standard errors are from the observed information: the analytic Hessian of -log L (REML:
// of the restricted log-likelihood) in (s, A, B) with beta profiled out, at the estimates,
// inverted over the parameters that are free and not at 0.
// Special cases (the documented outcome of each; converged 0 marks every failure):
//   M <= 0 or p < 0: nothing written. N <= 0 or n = 0 (M > 0): as every cell missing (estimates
//   NaN, npar p + 1, converged 0, iterations 0, nobs 0). n < 0, or scratch that cannot be had: every element NaN.
//   A row with no observed cell is skipped. nobs <= p, a design of rank below p on the
//   observed cells, a residual form r at most 1e-12 of the centred sum of squares or 1e-26 of
//   the raw one (the mean fits the data exactly, up to rounding), or a criterion
//   that is unbounded (a or b past 1e10: s -> 0, no residual within the parts), or variances
//   outside the range of a double (data at the edges of the subnormals or of overflow):
//   estimates NaN, converged 0, with nobs, npar and iterations filled in.
//   Components the observed cells cannot tell apart (s from A when every observed cell is a
//   group of its own; A from B when every row's cells are one group; B from s with one cell per
//   row, ...): the model that drops them (A = 0 first, else B = 0, else both) is fitted, it has
//   the same maximum; the dropped ones are reported 0 with se NaN, and npar counts only the
//   components fitted (p + 1 + free ratios). A grouping with no observed group reports A = 0.
//   A component at the boundary 0: its se is NaN. An observed information (over the
//   components fitted and not at 0) that is not positive definite: no proper maximum (for
//   instance the supremum at s -> 0 with a finite limit): the point reached, converged 0.
// Accuracy: the closed forms subtract terms that grow with the ratios, so the relative accuracy
// of the criterion is about 1e-16 (1 + n (a + b)) (1e-13 at ratios of 100 over 10 columns).
// The sums over all cells (of x^2, F x, F F^T) are taken in long double, the part
// sums of each grouping in double over the centred data; the reported
// loglik is the criterion at the reported estimates (the tests hold it to a dense long-double
// evaluation within 1e-10 relative); the optimum is found to a decrement of 1e-13 relative.
// Cost: O(N n) to classify the rows, O(nobs (1 + p)) per grouping for the sums, then
// O(P^2 + P p^2 + p^3) per class and evaluation; scratch about 8 (p + 5) nobs + 80 N bytes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/offsets.h"
#include "common/scratch.h"
#include "fit/dual.h"
#include "korval.h"

namespace korval {
namespace {

using fit_detail::Dual;
using fit_detail::add_scaled;
using fit_detail::constant;
using fit_detail::variable;

constexpr double kLog2Pi = 1.8378770664093454836;  // log(2 pi)
constexpr int kMaxIterations = 200;
constexpr double kRatioLimit = 1e10;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum Column : int {
  kLoglik = 0, kRowvar, kGroupvar, kCommonvar, kSeRowvar, kSeGroupvar, kSeCommonvar, kNpar,
  kAic, kBic, kConverged, kIterations, kNobs, kBeta
};

// Offsets of the pieces of the one scratch block, in doubles; any overflow invalidates it.
class Layout {
 public:
  std::size_t take(std::size_t count, std::size_t bytes) {
    std::size_t total = 0;
    if (__builtin_mul_overflow(count, bytes, &total) ||
        __builtin_add_overflow(total, std::size_t{63}, &total))
      ok_ = false;
    const std::size_t at = size_;
    if (__builtin_add_overflow(size_, (total / 64) * 8, &size_)) ok_ = false;
    return at;
  }
  bool ok() const { return ok_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
  bool ok_ = true;
};

// Rows with the same observed cells.
struct RowClass {
  index_t begin, count;  // in the row order
  index_t cells;         // observed cells of one row
  index_t rep;           // a row of the class
  // Per grouping:
  std::int32_t parts;    // non-empty parts (observed groups, then the ungrouped cells if any)
  std::int32_t ungrouped;  // 1 when the last part is the ungrouped cells
  bool aggregated;       // part-by-part products summed over rows (else row sums per row)
  index_t off_part;      // into part_k, sum_y, sum_y2 (parts), yf (parts * p)
  index_t off_r;         // into rbuf: parts^2 products, or count * parts row sums
};

struct Problem {
  // The call.
  const double *data;
  const double *design;
  index_t N, n, p;
  bool reml;
  // Per call.
  bool design_ok;             // F has rank p on the observed cells
  double *mu;                 // n: the OLS fitted value of each column
  double *beta0;              // p: the OLS coefficients
  double scale, inv_scale;    // a power of two near the centred data's root mean square
  long double *sff, *sfx;     // p x p, p: sum of F_k F_k^T, F_k x_k over observed cells
  long double sxx;            // sum of centred x^2
  double exact_floor;         // a residual form at most this is an exact fit (see profiled)
  index_t nobs;
  RowClass *classes;
  index_t nclasses;
  std::int32_t *order;        // N: rows, classes contiguous
  // Per grouping.
  double *part_k, *sum_y, *sum_y2, *yf, *rbuf;
  double *row_y;              // n + 1: one row's part sums
  std::int32_t *gid;          // n: compact group number of each column, -1 ungrouped
  std::uint64_t *keys;        // n
  std::int32_t *part_of;      // n + 1: part number of each compact group within a class
  std::int32_t *part_cnt;     // n + 1
  void *work2, *work3;        // Dual arrays for the evaluations
};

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

std::size_t eval_size(index_t p) {
  const index_t q = p + 1;
  return static_cast<std::size_t>(q * q + p + p * p + p);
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

// The profiled criterion -2 log L(a, b) (s and beta profiled out), with its derivatives.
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

// Splits grouping m over the classes: parts, their sums; returns the identifiability flags
// (bit 0: a grouped cell, 1: an ungrouped cell, 2: a group of >= 2 cells, 3: two cells of a row
// in different parts or both ungrouped).
unsigned prepare(Problem &pr, const std::int32_t *labels, index_t M, index_t m, std::int32_t G) {
  const index_t n = pr.n, p = pr.p;
  // Compact group numbers: labels 1..G numbered in ascending order.
  index_t nk = 0;
  for (index_t k = 0; k < n; ++k) {
    const std::int32_t lab = labels[m + k * M];
    pr.gid[k] = -1;
    if (lab >= 1 && lab <= G)
      pr.keys[nk++] = (static_cast<std::uint64_t>(lab) << 32) | static_cast<std::uint64_t>(k);
  }
  std::sort(pr.keys, pr.keys + nk);
  std::int32_t ng = -1;
  for (index_t e = 0; e < nk; ++e) {
    if (e == 0 || (pr.keys[e] >> 32) != (pr.keys[e - 1] >> 32)) ++ng;
    pr.gid[pr.keys[e] & 0xFFFFFFFFu] = ng;
  }
  ++ng;
  for (index_t g = 0; g <= ng; ++g) pr.part_of[g] = -1, pr.part_cnt[g] = 0;
  unsigned flags = 0;
  index_t off_part = 0, off_r = 0;
  for (index_t ci = 0; ci < pr.nclasses; ++ci) {
    RowClass &rc = pr.classes[ci];
    const double *rep = pr.data + rc.rep;
    // Parts of this class: groups in the order of their first observed column, then ungrouped.
    std::int32_t P = 0;
    index_t ungrouped = 0;
    for (index_t k = 0; k < n; ++k) {
      if (std::isnan(rep[k * pr.N])) continue;
      const std::int32_t g = pr.gid[k];
      if (g < 0) {
        ++ungrouped;
        continue;
      }
      if (pr.part_of[g] < 0) pr.part_of[g] = P++;
      ++pr.part_cnt[g];
    }
    const std::int32_t G_c = P;
    if (ungrouped > 0) pr.part_of[ng] = P++;
    rc.parts = P;
    rc.ungrouped = ungrouped > 0;
    rc.off_part = off_part;
    double *pk = pr.part_k + off_part;
    for (index_t k = 0; k < n; ++k) {
      if (std::isnan(rep[k * pr.N])) continue;
      const std::int32_t g = pr.gid[k];
      if (g >= 0 && pr.part_cnt[g] > 0) {
        pk[pr.part_of[g]] = pr.part_cnt[g];
        pr.part_cnt[g] = 0;
      }
    }
    if (ungrouped > 0) pk[P - 1] = static_cast<double>(ungrouped);
    if (G_c > 0) flags |= 1u;
    if (ungrouped > 0) flags |= 2u;
    for (std::int32_t j = 0; j < G_c; ++j)
      if (pk[j] >= 2.0) flags |= 4u;
    if (P >= 2 || ungrouped >= 2) flags |= 8u;
    // The parts' sums of F's columns.
    double *yf = pr.yf + off_part * p;
    for (index_t e = 0; e < static_cast<index_t>(P) * p; ++e) yf[e] = 0.0;
    for (index_t k = 0; k < n; ++k) {
      if (std::isnan(rep[k * pr.N])) continue;
      const std::int32_t g = pr.gid[k];
      const std::int32_t j = pr.part_of[g < 0 ? ng : g];
      for (index_t c = 0; c < p; ++c) yf[j * p + c] += pr.design[k + c * n];
    }
    // The rows' part sums.
    rc.aggregated = P <= rc.count && P <= 256;
    rc.off_r = off_r;
    double *rb = pr.rbuf + off_r;
    double *sy = pr.sum_y + off_part, *sy2 = pr.sum_y2 + off_part;
    for (std::int32_t j = 0; j < P; ++j) sy[j] = 0.0, sy2[j] = 0.0;
    if (rc.aggregated)
      for (index_t e = 0; e < static_cast<index_t>(P) * P; ++e) rb[e] = 0.0;
    for (index_t r = 0; r < rc.count; ++r) {
      const index_t i = pr.order[rc.begin + r];
      double *y = rc.aggregated ? pr.row_y : rb + r * P;
      for (std::int32_t j = 0; j < P; ++j) y[j] = 0.0;
      for (index_t k = 0; k < n; ++k) {
        const double x = pr.data[i + k * pr.N];
        if (std::isnan(x)) continue;
        const std::int32_t g = pr.gid[k];
        y[pr.part_of[g < 0 ? ng : g]] += (x - pr.mu[k]) * pr.inv_scale;
      }
      for (std::int32_t j = 0; j < P; ++j) {
        sy[j] += y[j];
        sy2[j] += y[j] * y[j];
      }
      if (rc.aggregated)
        for (std::int32_t l = 0; l < P; ++l)
          for (std::int32_t j = 0; j < P; ++j) rb[j + l * P] += y[j] * y[l];
    }
    off_r += rc.aggregated ? static_cast<index_t>(P) * P : rc.count * P;
    off_part += P;
    // Reset the part numbers for the next class.
    for (index_t k = 0; k < n; ++k) {
      const std::int32_t g = pr.gid[k];
      pr.part_of[g < 0 ? ng : g] = -1;
    }
  }
  return flags;
}

// Rank tests on the revealed combinations (s+A+B, s+B, A+B, B): which ratios are fitted.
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

struct Outcome {
  double a = 0.0, b = 0.0, f = kNaN;
  int iterations = 0;
  bool converged = false, ok = false;
};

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

void fit_grouping(Problem &pr, const std::int32_t *labels, index_t M, index_t m,
                  std::int32_t G, double *est) {
  const index_t p = pr.p;
  const auto put = [&](int c, double v) { est[m + static_cast<index_t>(c) * M] = v; };
  for (index_t c = 0; c < kBeta + p; ++c) est[m + c * M] = kNaN;
  put(kConverged, 0.0);
  put(kIterations, 0.0);
  put(kNobs, static_cast<double>(pr.nobs));
  const unsigned flags = prepare(pr, labels, M, m, G);
  bool a_free = false, b_free = false;
  free_ratios(flags, a_free, b_free);
  const double npar = static_cast<double>(p + 1 + a_free + b_free);
  put(kNpar, npar);
  if (!pr.design_ok || pr.nobs <= p || pr.nobs == 0) return;
  const Outcome o = minimise(pr, a_free, b_free);
  put(kIterations, o.iterations);
  if (!o.ok) return;
  double rss = 0.0;
  double *const beta = pr.row_y;  // n + 1 + p doubles
  const Dual<2> f = profiled(pr, constant<2>(o.a), constant<2>(o.b), beta, &rss);
  if (!std::isfinite(f.v)) return;
  // The fit ran on the data divided by pr.scale: variances scale by its square, the density
  // by its power dof (the dimension of the data, or of the error contrasts under REML).
  const double s = rss / dof(pr), A = o.a * s, B = o.b * s, sc = pr.scale;
  const double loglik = -0.5 * f.v - dof(pr) * std::log(sc);
  const double s_out = s * sc * sc, A_out = A * sc * sc, B_out = B * sc * sc;
  // Variances past the range of a double (data at the edges of the subnormals or of overflow).
  if (!(s_out > 0.0) || !std::isfinite(s_out) || !std::isfinite(A_out) || !std::isfinite(B_out) ||
      !std::isfinite(loglik))
    return;
  put(kLoglik, loglik);
  put(kRowvar, s_out);
  put(kGroupvar, A_out);
  put(kCommonvar, B_out);
  put(kAic, -2.0 * loglik + 2.0 * npar);
  put(kBic, -2.0 * loglik + npar * std::log(static_cast<double>(pr.nobs)));
  put(kConverged, o.converged ? 1.0 : 0.0);
  for (index_t c = 0; c < p; ++c) est[m + (kBeta + c) * M] = pr.beta0[c] + beta[c] * pr.scale;
  // Standard errors: the Hessian of -log L = f/2 over the free parameters not at 0.
  const Dual<3> h = full(pr, s, A, B);
  int idx[3], k = 0;
  idx[k++] = 0;
  if (a_free && A > 0.0) idx[k++] = 1;
  if (b_free && B > 0.0) idx[k++] = 2;
  double I[3][3];
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) I[i][j] = 0.5 * h.h[idx[i]][idx[j]];
  // Invert the k x k information by Gauss-Jordan; not positive definite: NaN.
  double inv[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  bool pd = std::isfinite(h.v);
  for (int c = 0; c < k && pd; ++c) {
    const double piv = I[c][c];
    if (!(piv > 0.0)) {
      pd = false;
      break;
    }
    for (int j = 0; j < k; ++j) I[c][j] /= piv, inv[c][j] /= piv;
    for (int r = 0; r < k; ++r) {
      if (r == c) continue;
      const double f2 = I[r][c];
      for (int j = 0; j < k; ++j) I[r][j] -= f2 * I[c][j], inv[r][j] -= f2 * inv[c][j];
    }
  }
  for (int i = 0; i < k; ++i) {
    const double v = pd && inv[i][i] > 0.0 ? std::sqrt(inv[i][i]) : kNaN;
    put(kSeRowvar + idx[i], v * sc * sc);
  }
  // No proper maximum where the information is not positive definite (the supremum at s -> 0
  // with a finite limit, where the ratios grow while the criterion flattens).
  if (!pd) put(kConverged, 0.0);
}

}  // namespace
}  // namespace korval

extern "C" KORVAL_API void fit(const double *data, const std::int32_t *dims,
                               const double *design, const std::int32_t *labels,
                               const std::int32_t *ngroupings, const std::int32_t *ngroups,
                               const std::int32_t *reml, double *estimates) KORVAL_NOEXCEPT {
  using namespace korval;
  const index_t N = dims[0], n = dims[1], p = dims[2], M = *ngroupings;
  if (M <= 0 || p < 0) return;
  const std::size_t cells = static_cast<std::size_t>(M) * static_cast<std::size_t>(kBeta + p);
  if (n < 0) {
    fill_nan(estimates, cells);
    return;
  }
  if (N <= 0 || n == 0) {  // no cell: as a table whose every cell is missing
    fill_nan(estimates, cells);
    for (index_t m = 0; m < M; ++m) {
      estimates[m + kNpar * M] = static_cast<double>(p + 1);
      estimates[m + kConverged * M] = 0.0;
      estimates[m + kIterations * M] = 0.0;
      estimates[m + kNobs * M] = 0.0;
    }
    return;
  }
  // Observed cells.
  index_t nobs = 0;
  for (index_t k = 0; k < n; ++k)
    for (index_t i = 0; i < N; ++i) nobs += !std::isnan(data[i + k * N]);
  Layout lay;
  const std::size_t o_order = lay.take(static_cast<std::size_t>(N), 4);
  const std::size_t o_hash = lay.take(static_cast<std::size_t>(N), 8);
  const std::size_t o_classes = lay.take(static_cast<std::size_t>(N), sizeof(RowClass));
  const std::size_t o_mu = lay.take(static_cast<std::size_t>(n), 8);
  const std::size_t o_sff = lay.take(static_cast<std::size_t>(p * p + p + 1), sizeof(long double));
  const std::size_t np1 = static_cast<std::size_t>(n + 1);
  const std::size_t o_rowy = lay.take(np1 + static_cast<std::size_t>(p), 8);
  const std::size_t o_gid = lay.take(static_cast<std::size_t>(n), 4);
  const std::size_t o_keys = lay.take(static_cast<std::size_t>(n), 8);
  const std::size_t o_pof = lay.take(np1, 4);
  const std::size_t o_pcnt = lay.take(np1, 4);
  const std::size_t obs = static_cast<std::size_t>(nobs);
  const std::size_t o_pk = lay.take(obs, 8);
  const std::size_t o_sy = lay.take(obs, 8);
  const std::size_t o_sy2 = lay.take(obs, 8);
  std::size_t yf_count = 0;
  if (__builtin_mul_overflow(obs, static_cast<std::size_t>(p), &yf_count)) {
    fill_nan(estimates, cells);
    return;
  }
  const std::size_t o_yf = lay.take(yf_count, 8);
  const std::size_t o_rb = lay.take(obs, 8);
  const std::size_t o_w2 = lay.take(eval_size(p), sizeof(Dual<2>));
  const std::size_t o_w3 = lay.take(eval_size(p), sizeof(Dual<3>));
  const std::size_t o_b0 = lay.take(static_cast<std::size_t>(p), 8);
  Scratch scratch;
  if (!lay.ok() || !scratch.allocate(lay.size())) {
    fill_nan(estimates, cells);
    return;
  }
  double *const w = scratch.get();
  Problem pr;
  pr.data = data;
  pr.design = design;
  pr.N = N, pr.n = n, pr.p = p;
  pr.reml = reml[0] != 0;
  pr.nobs = nobs;
  pr.design_ok = true;
  pr.order = reinterpret_cast<std::int32_t *>(w + o_order);
  std::uint64_t *const hash = reinterpret_cast<std::uint64_t *>(w + o_hash);
  pr.classes = reinterpret_cast<RowClass *>(w + o_classes);
  pr.mu = w + o_mu;
  pr.sff = reinterpret_cast<long double *>(w + o_sff);
  pr.sfx = pr.sff + p * p;
  pr.row_y = w + o_rowy;
  pr.gid = reinterpret_cast<std::int32_t *>(w + o_gid);
  pr.keys = reinterpret_cast<std::uint64_t *>(w + o_keys);
  pr.part_of = reinterpret_cast<std::int32_t *>(w + o_pof);
  pr.part_cnt = reinterpret_cast<std::int32_t *>(w + o_pcnt);
  pr.part_k = w + o_pk;
  pr.sum_y = w + o_sy;
  pr.sum_y2 = w + o_sy2;
  pr.yf = w + o_yf;
  pr.rbuf = w + o_rb;
  pr.work2 = w + o_w2;
  pr.work3 = w + o_w3;
  pr.beta0 = w + o_b0;

  // The ordinary least-squares fit over the observed cells: sum F_k F_k^T and F_k x_k.
  for (index_t e = 0; e < p * p + p; ++e) pr.sff[e] = 0.0L;
  if (p > 0) {
    for (index_t k = 0; k < n; ++k) {
      index_t cnt = 0;
      long double sx = 0.0L;
      for (index_t i = 0; i < N; ++i) {
        const double x = data[i + k * N];
        if (std::isnan(x)) continue;
        ++cnt;
        sx += x;
      }
      for (index_t c2 = 0; c2 < p; ++c2) {
        const long double f2 = design[k + c2 * n];
        pr.sfx[c2] += f2 * sx;
        for (index_t c1 = 0; c1 < p; ++c1)
          pr.sff[c1 + c2 * p] += static_cast<long double>(cnt) * design[k + c1 * n] * f2;
      }
    }
    // Cholesky in place (lower triangle), then the solve; a rank below p fails every grouping.
    long double *L = pr.sff;
    bool ok = true;
    for (index_t j = 0; j < p && ok; ++j) {
      long double d = L[j + j * p];
      const long double d0 = d;
      for (index_t k = 0; k < j; ++k) d -= L[j + k * p] * L[j + k * p];
      if (!(d > 1e-13L * d0) || !std::isfinite(static_cast<double>(d))) {
        ok = false;
        break;
      }
      L[j + j * p] = std::sqrt(d);
      for (index_t i = j + 1; i < p; ++i) {
        long double s = L[i + j * p];
        for (index_t k = 0; k < j; ++k) s -= L[i + k * p] * L[j + k * p];
        L[i + j * p] = s / L[j + j * p];
      }
    }
    pr.design_ok = ok;
    long double *y = pr.sfx;
    for (index_t i = 0; i < p; ++i) {
      for (index_t k = 0; k < i; ++k) y[i] -= L[i + k * p] * y[k];
      y[i] /= L[i + i * p];
    }
    for (index_t i = p - 1; i >= 0; --i) {
      for (index_t k = i + 1; k < p; ++k) y[i] -= L[k + i * p] * y[k];
      y[i] /= L[i + i * p];
    }
    for (index_t c = 0; c < p; ++c) pr.beta0[c] = ok ? static_cast<double>(y[c]) : 0.0;
  }
  for (index_t k = 0; k < n; ++k) {
    double mu = 0.0;
    for (index_t c = 0; c < p; ++c) mu += design[k + c * n] * pr.beta0[c];
    pr.mu[k] = mu;
  }
  // The sums that do not depend on the grouping, over the centred observed cells.
  for (index_t e = 0; e < p * p + p; ++e) pr.sff[e] = 0.0L;
  pr.sxx = 0.0L;
  long double raw = 0.0L;  // sum of x^2 before centring
  for (index_t k = 0; k < n; ++k) {
    index_t cnt = 0;
    long double sx = 0.0L, sxx = 0.0L;
    for (index_t i = 0; i < N; ++i) {
      const double x = data[i + k * N];
      if (std::isnan(x)) continue;
      const double r = x - pr.mu[k];
      ++cnt;
      sx += r;
      sxx += static_cast<long double>(r) * r;
      raw += static_cast<long double>(x) * x;
    }
    pr.sxx += sxx;
    for (index_t c2 = 0; c2 < p; ++c2) {
      const long double f2 = design[k + c2 * n];
      pr.sfx[c2] += f2 * sx;
      for (index_t c1 = 0; c1 < p; ++c1)
        pr.sff[c1 + c2 * p] += static_cast<long double>(cnt) * design[k + c1 * n] * f2;
    }
  }
  // The data's scale, a power of two near their root mean square: the fit runs on the centred
  // data divided by it (exactly), so that no square, inverse or second derivative over- or
  // underflows however large or small the data are.
  pr.scale = 1.0, pr.inv_scale = 1.0;
  if (nobs > 0) {
    const double rms = static_cast<double>(std::sqrt(pr.sxx / static_cast<long double>(nobs)));
    if (rms > 0.0 && std::isfinite(rms)) {
      int e = 0;
      std::frexp(rms, &e);
      e = std::max(-1000, std::min(1000, e));
      pr.scale = std::ldexp(1.0, e);
      pr.inv_scale = std::ldexp(1.0, -e);
    }
  }
  pr.sxx *= static_cast<long double>(pr.inv_scale) * pr.inv_scale;
  // Centring leaves residuals of the order of the rounding of the cells, eps |x| each: a residual
  // form within 1e-26 of the data's sum of squares (1e5 eps^2) is one of those, an exact fit.
  pr.exact_floor = static_cast<double>(1e-26L * raw * pr.inv_scale * pr.inv_scale);
  for (index_t c = 0; c < p; ++c) pr.sfx[c] *= pr.inv_scale;
  // Rows by their pattern of observed cells; rows with none are left out.
  index_t rows = 0;
  for (index_t i = 0; i < N; ++i) {
    std::uint64_t hv = 14695981039346656037ull;
    bool any = false;
    for (index_t k = 0; k < n; ++k) {
      const bool o = !std::isnan(data[i + k * N]);
      any = any || o;
      hv = (hv ^ (o ? 0x9Eu : 0x31u)) * 1099511628211ull;
    }
    hash[i] = hv;
    if (any) pr.order[rows++] = static_cast<std::int32_t>(i);
  }
  std::sort(pr.order, pr.order + rows, [&](std::int32_t x, std::int32_t y) {
    return hash[x] != hash[y] ? hash[x] < hash[y] : x < y;
  });
  pr.nclasses = 0;
  for (index_t r = 0; r < rows; ++r) {
    const index_t i = pr.order[r];
    bool same = pr.nclasses > 0;
    if (same) {
      const index_t rep = pr.classes[pr.nclasses - 1].rep;
      same = hash[rep] == hash[i];
      for (index_t k = 0; k < n && same; ++k)
        same = std::isnan(data[rep + k * N]) == std::isnan(data[i + k * N]);
    }
    if (same) {
      ++pr.classes[pr.nclasses - 1].count;
      continue;
    }
    RowClass &rc = pr.classes[pr.nclasses++];
    rc.begin = r;
    rc.count = 1;
    rc.rep = i;
    rc.cells = 0;
    for (index_t k = 0; k < n; ++k) rc.cells += !std::isnan(data[i + k * N]);
  }
  for (index_t m = 0; m < M; ++m) fit_grouping(pr, labels, M, m, ngroups[m], estimates);
}
