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
// combination of per-part sums of the data row and of F's columns, and the data enter only
// through, per class of rows with the same observed cells, the rows, the cells' sums and their
// cross-products: the sufficient statistics (stats.cpp), formed once per call (or per block of
// rows and added, fit_stats_add) and shared by every grouping. Per class and grouping the part
// sums and part-by-part products are taken from them, so that an evaluation costs
// O(P^2 + P p^2) per class whatever its number of rows.
// beta is profiled out by generalised least squares (Cholesky of F^T W^-1 F), s in closed form
// (ML: s = r/nobs; REML: s = r/(nobs - p), r the GLS residual form in W), and the profiled
// criterion -2 log L(a, b) (REML: plus log|F^T W^-1 F|, the restricted likelihood of the
// standard mixed-model fitters) is minimised over a >= 0, b >= 0 by a projected Newton method:
// value, gradient and Hessian analytic (forward-mode second derivatives, dual.h), a variable at
// 0 whose gradient points outwards is held there, a Hessian that is not positive definite is
// shifted, steps are capped at 10x + 1 per variable and halved until the criterion decreases.
// The start is the best point of a small grid. It stops when the Newton decrement g^T H^-1 g
// is below 1e-13 * (1 + |criterion|) (converged), when no step decreases the criterion (then
// converged if the decrement is below 1e-7 * (1 + |criterion|)), or after 200 iterations; a
// converged search is then confirmed on the estimates as reported: no neighbour (s, A or B
// moved by 0.1%) lower by 5e-8 of 1 + |-2 log L|, and the Newton decrement of -2 log L in
// (s, A, B), boundaries included, at most 1e-7 of it (every size taken on the data divided by
// their scale, so the same in any units and at any origin). The
// data are centred first by the ordinary least-squares fit (which changes no estimate but beta,
// by exactly the OLS coefficients that are added back), its fitted values held to twice a
// double's precision, so that r suffers no cancellation however far the data lie from 0.
// The standard errors are from the observed information: the analytic Hessian of -log L (REML:
// of the restricted log-likelihood) in (s, A, B) with beta profiled out, at the estimates,
// inverted over the parameters that are free and not at 0.
// Special cases (the documented outcome of each; converged 0 marks every failure):
//   M <= 0 or p < 0: nothing written. N <= 0 or n = 0 (M > 0): as every cell missing (estimates
//   NaN, npar p + 1, converged 0, iterations 0, nobs 0). n < 0, or scratch that cannot be had: every element NaN.
//   A row with no observed cell is skipped. nobs <= p, a design of rank below p on the
//   observed cells, a residual form r at most 1e-12 of the centred sum of squares or 2^-104 of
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
// The statistics are double-double sums (of runs of 64 rows in double) about the block's column
// means, centred on the OLS fit in double-double; the sums over all cells (of x^2, F x, F F^T)
// are taken from them in long double, the part sums of each grouping in double-double rounded
// once; the reported
// loglik is the criterion at the reported estimates (the tests hold it to a dense long-double
// evaluation within 1e-10 relative); the optimum is found to a decrement of 1e-13 relative.
// The fit of k x + F g is that of x (variances times k^2, beta times k plus g, loglik less
// dof log|k|) to rounding, whatever k and F g against the data's spread: the centring's
// fitted values are held to 2^-106 of the data's level and every size is taken on the data
// divided by their scale (the tests hold a shift of 1.5e15 spreads to 1e-9, the fuzzer exact
// shifts and power-of-two scalings of every input).
// Cost: O(N n) to classify the rows and O(N c^2 / 2) for the statistics (c cells a row), then
// per grouping O(c^2 + c p) per class for its sums and O(P^2 + P p^2 + p^3) per class and
// evaluation, independent of N; scratch about 44 N bytes plus three times the set's length.
// This file: the entry points fit and fit_stats_fit, their scratch and the table of each
// grouping; the statistics are formed and added in stats.cpp, centred and split per grouping
// in problem.cpp, the criterion is in criterion.cpp, the minimiser in minimise.cpp.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/assertions.h"
#include "common/offsets.h"
#include "common/overlap.h"
#include "common/scratch.h"
#include "fit/criterion.h"
#include "fit/dual.h"
#include "fit/minimise.h"
#include "fit/problem.h"
#include "fit/stats.h"
#include "korval.h"

namespace korval {
namespace fit_detail {
namespace {

}  // namespace

void fit_grouping(Problem &pr, const std::int32_t *labels, index_t M, index_t m,
                  std::int32_t G, double *est) {
  const index_t p = pr.p;
  const auto put = [&](int c, double v) { est[m + static_cast<index_t>(c) * M] = v; };
  for (index_t c = 0; c < kBeta + p; ++c) est[m + c * M] = kNaN;
  put(kConverged, 0.0);
  put(kIterations, 0.0);
  put(kNobs, static_cast<double>(pr.nobs));
  const unsigned flags =
      pr.rowq != nullptr ? prepare_rows(pr, labels, M, m, G) : prepare(pr, labels, M, m, G);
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
  // -2 log L in (s, A, B) at the estimates, with its gradient and Hessian, on the data divided
  // by the scale: its size 1 + |-2 log L| there measures every tolerance below, the same
  // whatever the data's units and origin (in the data's own units -2 log L gains
  // 2 dof log(scale), which would loosen them where the scale is far from 1).
  const Dual<3> h = full(pr, s, A, B);
  const double size = 1.0 + std::fabs(h.v), x0[3] = {s, A, B};
  // A fit reported as converged has no better neighbour: -2 log L at each of s, A, B moved by
  // 1e-3 of itself (a component at 0 stays there) is not lower by more than 5e-8 of its size.
  // Where one is, the search stopped short of the maximum, and the fit says so.
  bool converged = o.converged;
  for (int c = 0; c < 3 && converged; ++c)
    for (int side = 0; side < 2; ++side) {
      if (c > 0 && x0[c] == 0.0) continue;
      double x[3] = {s, A, B};
      x[c] = x0[c] * (side == 0 ? 1.001 : 0.999);
      if (full(pr, x[0], x[1], x[2]).v < h.v - 5e-8 * size) converged = false;
    }
  put(kConverged, converged ? 1.0 : 0.0);
  for (index_t c = 0; c < p; ++c) est[m + (kBeta + c) * M] = pr.beta0[c] + beta[c] * pr.scale;
  // Standard errors: the Hessian of -log L = f/2 over the free parameters not at 0.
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
  // The Newton decrement of -2 log L in (s, A, B) at the estimates, g^T H^-1 g over the
  // components fitted and not at 0 (H^-1 = inv / 2), plus, for a fitted component at 0 whose
  // gradient points inwards, the decrease g_c^2 / H_cc a step into the interior offers.
  double dec = 0.0;
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) dec += 0.5 * h.g[idx[i]] * inv[i][j] * h.g[idx[j]];
  const bool at0[3] = {false, a_free && A == 0.0, b_free && B == 0.0};
  for (int c = 1; c < 3; ++c)
    if (at0[c] && h.g[c] < 0.0) dec += h.h[c][c] > 0.0 ? h.g[c] * h.g[c] / h.h[c][c] : kInf;
  // Converged claims the maximum: the search's own test was on the profiled criterion in the
  // ratios, this one is on the estimates as reported, and holds them to the search's looser
  // bound (1e-7 of the size; a search that converged in full leaves about 1e-13).
  if (!(dec <= 1e-7 * size)) put(kConverged, 0.0);
  // No proper maximum where the information is not positive definite (the supremum at s -> 0
  // with a finite limit, where the ratios grow while the criterion flattens).
  if (!pd) put(kConverged, 0.0);
}

// Writes the table of a call with no observed cell (N <= 0 or n = 0, or a set of no records).
void no_cells(double *estimates, index_t M, index_t p) {
  fill_nan(estimates, static_cast<std::size_t>(M) * static_cast<std::size_t>(kBeta + p));
  for (index_t m = 0; m < M; ++m) {
    estimates[m + kNpar * M] = static_cast<double>(p + 1);
    estimates[m + kConverged * M] = 0.0;
    estimates[m + kIterations * M] = 0.0;
    estimates[m + kNobs * M] = 0.0;
  }
}

bool lay_out(const double *set, index_t n, index_t p, const double *design, bool reml,
             Scratch &scratch, Problem &pr) {
  const index_t P = static_cast<index_t>(set[stats_detail::kPatternsAt]);
  index_t sum_c = 0, sum_s = 0, sum_c2 = 0;
  const double *at = set + stats_detail::header_length(n);
  for (index_t ci = 0; ci < P; ++ci) {
    const index_t c = static_cast<index_t>(at[stats_detail::kRecCells]);
    sum_c += c, sum_s += c * (c + 1) / 2, sum_c2 += c * c;
    at += static_cast<index_t>(at[stats_detail::kRecLength]);
  }
  ScratchLayout lay;
  const std::size_t o_classes = lay.take(static_cast<std::size_t>(P), sizeof(RowClass));
  const std::size_t o_cols = lay.take(static_cast<std::size_t>(sum_c), 8);
  const std::size_t o_tc = lay.take(static_cast<std::size_t>(sum_c), sizeof(stats_detail::DD));
  const std::size_t o_sc = lay.take(static_cast<std::size_t>(sum_s), sizeof(stats_detail::DD));
  const std::size_t o_mu = lay.take(2 * static_cast<std::size_t>(n), 8);
  const std::size_t o_cnt = lay.take(static_cast<std::size_t>(n), 8);
  const std::size_t o_csum = lay.take(static_cast<std::size_t>(n), sizeof(long double));
  const std::size_t o_shift = lay.take(static_cast<std::size_t>(n), sizeof(stats_detail::DD));
  const std::size_t o_sff = lay.take(static_cast<std::size_t>(p * p + p + 1), sizeof(long double));
  const std::size_t np1 = static_cast<std::size_t>(n + 1);
  const std::size_t o_rowy = lay.take(np1 + static_cast<std::size_t>(p), 8);
  const std::size_t o_rdd = lay.take(np1 * np1 + np1, sizeof(stats_detail::DD));
  const std::size_t o_gid = lay.take(static_cast<std::size_t>(n), 4);
  const std::size_t o_keys = lay.take(static_cast<std::size_t>(n), 8);
  const std::size_t o_pof = lay.take(np1, 4);
  const std::size_t o_pcnt = lay.take(np1, 4);
  const std::size_t obs = static_cast<std::size_t>(sum_c);
  const std::size_t o_pk = lay.take(obs, 8);
  const std::size_t o_sy = lay.take(obs, 8);
  const std::size_t o_sy2 = lay.take(obs, 8);
  std::size_t yf_count = 0;
  if (__builtin_mul_overflow(obs, static_cast<std::size_t>(p), &yf_count)) return false;
  const std::size_t o_yf = lay.take(yf_count, 8);
  const std::size_t o_rb = lay.take(static_cast<std::size_t>(sum_c2), 8);
  const std::size_t o_w2 = lay.take(eval_size(p), sizeof(Dual<2>));
  const std::size_t o_w3 = lay.take(eval_size(p), sizeof(Dual<3>));
  const std::size_t o_b0 = lay.take(static_cast<std::size_t>(p), 8);
  if (!lay.ok() || !scratch.allocate(lay.size())) return false;
  double *const w = scratch.get();
  pr.set = set;
  pr.design = design;
  pr.n = n, pr.p = p;
  pr.reml = reml;
  pr.design_ok = true;
  pr.classes = reinterpret_cast<RowClass *>(w + o_classes);
  pr.cols = reinterpret_cast<index_t *>(w + o_cols);
  pr.tc = reinterpret_cast<stats_detail::DD *>(w + o_tc);
  pr.sc = reinterpret_cast<stats_detail::DD *>(w + o_sc);
  pr.mu = w + o_mu;
  pr.mu_lo = pr.mu + n;
  pr.colcnt = w + o_cnt;
  pr.colsum = reinterpret_cast<long double *>(w + o_csum);
  pr.shift = reinterpret_cast<stats_detail::DD *>(w + o_shift);
  pr.sff = reinterpret_cast<long double *>(w + o_sff);
  pr.sfx = pr.sff + p * p;
  pr.row_y = w + o_rowy;
  pr.rdd = reinterpret_cast<stats_detail::DD *>(w + o_rdd);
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
  read_classes(pr);
  return true;
}

namespace {

// Every grouping fitted from a set: the scratch laid out, the set centred, each grouping split.
void fit_set(const double *set, index_t n, index_t p, const double *design,
             const std::int32_t *labels, index_t M, const std::int32_t *ngroups, bool reml,
             double *estimates) {
  const std::size_t cells = static_cast<std::size_t>(M) * static_cast<std::size_t>(kBeta + p);
  Scratch scratch;
  Problem pr;
  if (!lay_out(set, n, p, design, reml, scratch, pr)) {
    fill_nan(estimates, cells);
    return;
  }
  if (pr.nobs == 0) {
    no_cells(estimates, M, p);
    return;
  }
  centre(pr);
  for (index_t m = 0; m < M; ++m) fit_grouping(pr, labels, M, m, ngroups[m], estimates);
}

}  // namespace
}  // namespace fit_detail
}  // namespace korval

extern "C" KORVAL_API void fit_stats_fit(const double *stats, const std::int32_t *dims,
                                         const double *design, const std::int32_t *labels,
                                         const std::int32_t *ngroupings,
                                         const std::int32_t *ngroups, const std::int32_t *reml,
                                         double *estimates) KORVAL_NOEXCEPT {
  using namespace korval;
  using namespace korval::fit_detail;
  const index_t n = dims[0], p = dims[1], M = *ngroupings;
  if (M <= 0 || p < 0) return;
  const std::size_t cells = static_cast<std::size_t>(M) * static_cast<std::size_t>(kBeta + p);
  if (!stats_detail::valid_set(stats) || stats[stats_detail::kColumnsAt] != static_cast<double>(n)) {
    fill_nan(estimates, cells);
    return;
  }
  fit_set(stats, n, p, design, labels, M, ngroups, reml[0] != 0, estimates);
}

extern "C" KORVAL_API void fit(const double *data, const std::int32_t *dims,
                               const double *design, const std::int32_t *labels,
                               const std::int32_t *ngroupings, const std::int32_t *ngroups,
                               const std::int32_t *reml, double *estimates) KORVAL_NOEXCEPT {
  KORVAL_ASSERT(korval::fit_args_disjoint(data, dims, design, labels, ngroupings, ngroups, reml,
                                          estimates, KORVAL_FIT_COLUMNS));
  using namespace korval;
  using namespace korval::fit_detail;
  const index_t N = dims[0], n = dims[1], p = dims[2], M = *ngroupings;
  if (M <= 0 || p < 0) return;
  const std::size_t cells = static_cast<std::size_t>(M) * static_cast<std::size_t>(kBeta + p);
  if (n < 0) {
    fill_nan(estimates, cells);
    return;
  }
  if (N <= 0 || n == 0) {  // no cell: as a table whose every cell is missing
    no_cells(estimates, M, p);
    return;
  }
  // The statistics of all rows, about an origin near them, then every grouping from them.
  Scratch own;
  const double *const set = stats_detail::form_set(data, N, n, nullptr, nullptr, &own);
  if (set == nullptr) {
    fill_nan(estimates, cells);
    return;
  }
  fit_set(set, n, p, design, labels, M, ngroups, reml[0] != 0, estimates);
}
