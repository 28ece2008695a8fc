/*
 * KORVAL: exact structured-covariance normal densities and batched quadratic forms.
 *
 * Every argument is the address of caller-owned data; matrices are dense, column-major
 * IEEE binary64; sizes, counts and labels are int32. Nothing is returned: each routine
 * writes exactly the elements of its output table. The routines check nothing (invalid
 * numbers flow through IEEE arithmetic into the results; check() tells a host which pairs
 * like and loglike can evaluate), keep no state, create no threads and are reentrant.
 * An output table must not overlap any input of the call: the results are then undefined
 * (the builds with debug assertions, KORVAL_DEBUG_ASSERTS, stop the process instead).
 */
#ifndef KORVAL_H_
#define KORVAL_H_

#include <stdint.h>

/* The version of the library and of its hosts (the R and Python packages, the korval command):
 * defined here once; CMake, the packages and the tests read it from this header. */
#define KORVAL_VERSION_MAJOR 0
#define KORVAL_VERSION_MINOR 3
#define KORVAL_VERSION_PATCH 0
#define KORVAL_VERSION "0.3.0"

#if defined(KORVAL_BUILDING_LIBRARY)
#define KORVAL_API __attribute__((visibility("default")))
#else
#define KORVAL_API
#endif

#ifdef __cplusplus
#define KORVAL_NOEXCEPT noexcept
extern "C" {
#else
#define KORVAL_NOEXCEPT
#endif

/*
 * like: dens[i + m*N] = normal density, mean 0, of row i of data (N x n) under
 *   s_i*I + B*J + A*sum_j g_j g_j^T, the groups g_j being grouping m's columns labelled j,
 *   1 <= j <= ngroups[m]; the normalising constant is 2.5066282731988805^n.
 *
 *   data       N x n, column-major          rowvar     N values s_i
 *   dims       {N, n}                       groupvar   A
 *   commonvar  B                            labels     M x n, column-major, 1-based
 *   ngroupings M                            ngroups    M values G_m
 *   dens       N x M, column-major, written
 */
KORVAL_API void like(const double *data, const int32_t *dims, const double *rowvar,
                     const double *groupvar, const double *commonvar, const int32_t *labels,
                     const int32_t *ngroupings, const int32_t *ngroups,
                     double *dens) KORVAL_NOEXCEPT;

/*
 * loglike: dens[i + m*N] = natural logarithm of the density that like writes for the same
 *   arguments (the same covariance, groups and normalising constant 2.5066282731988805^n),
 *   evaluated in closed form in O(n + G_m) per pair, without underflow or overflow. Within
 *   about 1e-12 relative of the exact value rather than bit-identical to like. NaN where the
 *   covariance is not positive definite, where s_i, A or B is not finite, and for a row holding
 *   a NaN; -inf for a row holding an infinity (and no NaN) under a positive-definite covariance.
 *   Arguments as for like.
 */
KORVAL_API void loglike(const double *data, const int32_t *dims, const double *rowvar,
                        const double *groupvar, const double *commonvar, const int32_t *labels,
                        const int32_t *ngroupings, const int32_t *ngroups,
                        double *dens) KORVAL_NOEXCEPT;

/*
 * product: forms[i + k*N] = x_i^T M_k x_i for row x_i of data (N x d) and matrix M_k.
 *
 *   data   N x d, column-major              dims   {N, d, K}
 *   mats   K matrices d x d, column-major, one after another
 *   forms  N x K, column-major, written
 */
KORVAL_API void product(const double *data, const int32_t *dims, const double *mats,
                        double *forms) KORVAL_NOEXCEPT;

/*
 * fit: per grouping m, the maximum-likelihood (reml[0] == 0) or REML estimates of the linear
 *   mixed model in which rows x_i of data are independent,
 *   x_i ~ N(F beta, s*I + B*J + A*sum_j g_j g_j^T), restricted to the row's observed (non-NaN)
 *   cells, A >= 0, B >= 0, s > 0; beta by generalised least squares. Log-likelihoods carry the
 *   textbook constant log(2*pi)/2 per observed cell (REML: per cell beyond p, as lme4 reports
 *   it), not like's 2.5066282731988805^n. Failures (docs/routines.md) give NaN estimates and
 *   converged 0; standard errors are NaN for a component at 0.
 *
 *   data       N x n, column-major, NaN = missing cell
 *   dims       {N, n, p}                    design     n x p, column-major (unread if p = 0)
 *   labels     M x n, column-major, 1-based ngroupings M
 *   ngroups    M values G_m                 reml       1 value, nonzero for REML
 *   estimates  M x (KORVAL_FIT_COLUMNS + p), column-major, written: element (m, c) at
 *              estimates[m + c*M], columns
 *     0 loglik  1 rowvar s  2 groupvar A  3 commonvar B  4 se(s)  5 se(A)  6 se(B)  7 npar
 *     8 AIC  9 BIC  10 converged (1 or 0)  11 iterations  12 nobs  13.. beta (p values)
 */
#define KORVAL_FIT_COLUMNS 13
KORVAL_API void fit(const double *data, const int32_t *dims, const double *design,
                    const int32_t *labels, const int32_t *ngroupings, const int32_t *ngroups,
                    const int32_t *reml, double *estimates) KORVAL_NOEXCEPT;

/*
 * Sufficient statistics for fit, so that it runs over any number of rows, block by block:
 *   fit_stats forms the set of a block of rows, fit_stats_add adds two sets (blocks of any
 *   origin, in any order or tree), fit_stats_fit fits every grouping from a set; fit is
 *   fit_stats of all its rows then fit_stats_fit. A set is one caller-owned array of doubles
 *   whose length (in doubles; an integer, exact below 2^53) fit_stats_length and
 *   fit_stats_add_length give. Counts are doubles too: the rows of a set have no 2^31 cap.
 *   A set holds, per pattern of observed cells, the rows r, the sums t of x_k - o_k over the
 *   observed columns k and the sums S of their products (x_k - o_k)(x_l - o_l), each value an
 *   unevaluated sum hi + lo of two doubles (double-double; the sums of a block in double over
 *   runs of 64 rows, then in double-double). The origin o is the caller's or the mean of each
 *   column's first 256 observed cells; it keeps the sums exact however far the data lie from 0.
 *     [0] KORVAL_STATS_TAG  [1] length  [2] n  [3] rows (also those with no observed cell)
 *     [4] observed cells  [5] patterns P  [6], [7] 0  [8 .. 8+n) the origin o
 *     then P records, patterns ascending (by word 0, then word 1, ...), each:
 *       [0] its length 3 + w + 2c + c(c+1)  [1] rows r  [2] observed cells c
 *       [3 .. 3+w) the pattern, w = (n + 31) / 32 words: word q holds columns 32q.. as the bits
 *         of an integer below 2^32, bit k % 32 set when column k is observed
 *       then c pairs (hi, lo): t, the observed columns ascending
 *       then c(c+1)/2 pairs: S, upper triangle packed by columns, (a, b), a <= b, at a + b(b+1)/2
 *   Rows with no observed cell count in [3] and form no record. The routines read a set as
 *   these routines wrote it; [0] and [1] are checked, the records are not.
 *
 * fit_stats_length: length[0] = the length of the set of data (dims {N, n}, N x n column-major,
 *   NaN = missing cell); 0 when n <= 0; NaN when the scratch cannot be had.
 * fit_stats: writes that set to stats (length[0] doubles), about origin (n values) or, when
 *   origin is NULL, about the mean of each column's first 256 observed cells (all of them when
 *   fewer; 0 where none).
 *   n <= 0: nothing written; scratch that cannot be had: stats[0] NaN (not a set).
 * fit_stats_add_length: length[0] = the length of the sum of sets a and b; 0 when either is not
 *   a set or their n differ.
 * fit_stats_add: writes the sum of a and b to sum (which may be a or b itself, holding at least
 *   the sum's length: the routine then works in scratch of that length). Patterns matched; each column's origin is that of the set
 *   with more observed cells in it (the smaller value on a tie), the other set's sums moved to
 *   it exactly in algebra and in double-double arithmetic. Deterministic: the same sets give the
 *   same bits, and add(a, b) has the bits of add(b, a); adding is associative only up to
 *   rounding (about 2^-104 relative of each sum), so a sum over blocks depends on their order
 *   and tree by that much. Not written when the length is 0; scratch that cannot be had: sum[0]
 *   NaN (unless sum is a or b, then unchanged).
 * fit_stats_fit: fit's estimates (same table) from a set, with dims {n, p}: n the set's columns,
 *   design n x p; the other arguments as for fit. Not a set, or n not the set's: every element
 *   NaN. The result depends on the data only through the set: fit on the rows of the blocks
 *   agrees with fit_stats_fit on the sum of their sets to rounding (within 1e-12 relative in
 *   the log-likelihood on the test suite's tables; the same bits where the set is the same).
 */
#define KORVAL_STATS_TAG 1263686483.0
KORVAL_API void fit_stats_length(const double *data, const int32_t *dims,
                                 double *length) KORVAL_NOEXCEPT;
KORVAL_API void fit_stats(const double *data, const int32_t *dims, const double *origin,
                          double *stats) KORVAL_NOEXCEPT;
KORVAL_API void fit_stats_add_length(const double *a, const double *b,
                                     double *length) KORVAL_NOEXCEPT;
KORVAL_API void fit_stats_add(const double *a, const double *b, double *sum) KORVAL_NOEXCEPT;
KORVAL_API void fit_stats_fit(const double *stats, const int32_t *dims, const double *design,
                              const int32_t *labels, const int32_t *ngroupings,
                              const int32_t *ngroups, const int32_t *reml,
                              double *estimates) KORVAL_NOEXCEPT;

/*
 * Profile likelihood, from a set (fit_stats) with dims {n, p, ...} and design, labels,
 *   ngroupings, ngroups as for fit_stats_fit.
 *
 * fit_stats_profile: per grouping m and value v_k, the maximum of fit's log-likelihood (ML, or
 *   with reml[0] != 0 the REML criterion) with one parameter held at v_k and every other one
 *   (the variance components and beta) maximised: which[0] = 0 s, 1 A, 2 B (variances, in
 *   the data's units squared), 3 + j the fixed effect beta_j (0 <= j < p; ML only). dims
 *   {n, p, K}, values K doubles; profile (M K) x (KORVAL_FIT_COLUMNS + p), column-major, row
 *   m + k*M in fit's columns: loglik there, s, A, B and beta at the maximum (the held one at
 *   v_k), npar the parameters maximised over (fit's npar - 1), converged and iterations of
 *   the search, nobs; se, AIC and BIC NaN.
 *   Method: a held variance: projected Newton on -2 log L (beta by GLS) in (log s, A, B) over
 *   the two others, analytic derivatives, started from fit's estimates and then from the
 *   previous value's maximum (values in order make warm starts); a held beta_j: fit's own
 *   search on the set with the offset F_j v_k (its origin moved by it) and design without
 *   column j. Special cases: v_k not finite, s <= 0, A or B < 0, a component the grouping
 *   does not fit (fit's identifiability rules), a fixed effect under REML, or a grouping whose
 *   fit fails: that row NaN with converged 0 (iterations 0, nobs filled in). M <= 0, p < 0 or
 *   K <= 0: nothing written; not a set, n not the set's, which out of range, or scratch that
 *   cannot be had: every element NaN. At v_k the estimate, loglik is fit's to about 1e-12
 *   relative. Cost: per value O(P^2 + P p^2 + p^3) per class and Newton step (about 5 from a
 *   warm start; a held beta_j also re-centres the set, O(its length (1 + p))), independent of
 *   the rows; scratch about three times the set's length (plus a copy of it for beta_j).
 *
 * fit_stats_confint: per grouping, lme4's profile-likelihood confidence intervals at level[0]
 *   (0 < level < 1) for sqrt(s), sqrt(A), sqrt(B), beta_1..beta_p: the model fitted by maximum
 *   likelihood (the profile of a REML fit is that of its ML refit, as in lme4), and each end
 *   the root of the signed root deviance zeta(x) = sign(x - xhat) sqrt(2 (l(xhat) - l_x)) at
 *   -z and +z, z = qnorm((1 + level) / 2), l_x the profile (fit_stats_profile) at x. The
 *   ends are numbered e = 2c (lower) and 2c + 1 (upper) for parameter c; dims {n, p, first,
 *   count} asks for ends first .. first + count - 1 (all: {n, p, 0, 2(3 + p)}), each computed
 *   alone (the same bits whichever ends a call asks for, so that hosts spread them over
 *   threads); intervals M x count, column-major: end e of grouping m at
 *   intervals[m + (e - first)*M].
 *   Method: a bracket stepped out from the estimate (first step a probe's quadratic guess,
 *   then doubled), closed by the Illinois variant of regula falsi to 1e-10 of the parameter's
 *   scale. Special cases: a standard deviation whose zeta stays above -z down to 0 has lower
 *   end 0 (as lme4); no crossing within 60 doublings of the step, a held maximum that fails, a
 *   component the grouping does not fit, or a fit that fails: NaN; level outside (0, 1): every
 *   end NaN; M <= 0, p < 0 or count <= 0: nothing written; not a set, n not the set's, first
 *   < 0, first + count > 2(3 + p), or scratch that cannot be had: every element NaN.
 *   Cost: per grouping a fit, then per end about 10 to 30 profile points (the probe, the
 *   bracket, the root), each as in fit_stats_profile; scratch as fit_stats_profile's, plus a
 *   copy of the set per fixed effect among the ends.
 */
KORVAL_API void fit_stats_profile(const double *stats, const int32_t *dims, const double *design,
                                  const int32_t *labels, const int32_t *ngroupings,
                                  const int32_t *ngroups, const int32_t *reml,
                                  const int32_t *which, const double *values,
                                  double *profile) KORVAL_NOEXCEPT;
KORVAL_API void fit_stats_confint(const double *stats, const int32_t *dims, const double *design,
                                  const int32_t *labels, const int32_t *ngroupings,
                                  const int32_t *ngroups, const double *level,
                                  double *intervals) KORVAL_NOEXCEPT;

/*
 * A design that differs by row: fit_design is fit with row r of data given its own n x p design
 *   X_r (a unit's covariates repeated over its cells, a cell's own covariates, or any per-row
 *   design), x_r ~ N(X_r beta, s*I + B*J + A*sum_j g_j g_j^T) on its observed cells; the
 *   statistics routines are fit_stats' for it. Same table, estimates and special cases as fit.
 *   Method: per pattern of observed cells the rows, the sums t_k of z_k - o_k and the blocks
 *   S_kl of (z_k - o_k)(z_l - o_l)^T over the rows, z_k = (X_r[k, :], x_r[k]) in R^(p+1),
 *   about an origin o (n x (p+1): each column's design and data), summed as fit_stats sums
 *   (in double over runs of 64 rows, then in double-double); every grouping's criterion is a
 *   sum over the patterns of the parts' blocks sum_r Z_j Z_l^T (Z_j the sum of z over part j),
 *   so a fit costs per pattern, not per row.
 *   Special cases: as fit (N <= 0 or n = 0: every cell missing; n < 0 or scratch that cannot
 *   be had: NaN); the design of a missing cell is not read. With every X_r = F the estimates
 *   are fit's to rounding. Cost: O(N c^2 (p+1)^2 / 2) products and an O(N log N) sort to
 *   form a set of N rows of c observed cells; per grouping and evaluation
 *   O(P^2 (p+1)^2 + p^3) per pattern of P parts, independent of N.
 *
 *   data     N x n, column-major, NaN = missing cell      dims {N, n, p}
 *   design   N x n x p: element (r, k, c) at design[r + k*N + c*N*n] (p tables like data)
 *   labels, ngroupings, ngroups, reml, estimates as for fit
 *
 * A design set: [0] KORVAL_STATS_DESIGN_TAG  [1] length  [2] n  [3] rows  [4] observed cells
 *   [5] patterns P  [6] p  [7] 0  [8 .. 8+n(p+1)) the origin, n x (p+1) column-major (columns
 *   0..p-1 the design's, p the data's), then P records, patterns ascending as in a set:
 *     [0] its length 3 + w + 2cq + c(c+1)q^2 (q = p+1)  [1] rows  [2] observed cells c
 *     [3 .. 3+w) the pattern (as in a set)
 *     then cq pairs (hi, lo): t, element u of cell a at a*q + u (cells ascending)
 *     then c(c+1)/2 blocks of q^2 pairs: S_ab, a <= b at a + b(b+1)/2, element (u, v) at u + v*q
 * fit_stats_design_length: length[0] = the length of the design set of data (dims {N, n, p});
 *   0 when n <= 0 or p < 0; NaN when the scratch cannot be had. The design is not needed.
 * fit_stats_design: writes that set (dims {N, n, p}, design N x n x p) about origin (n x (p+1),
 *   column-major) or, when origin is NULL, about the mean of each column's first 256 observed
 *   cells (design and data over the same rows; 0 where none). n <= 0 or p < 0: nothing
 *   written; scratch that cannot be had: stats[0] NaN.
 * fit_stats_design_add_length, fit_stats_design_add: as fit_stats_add_length and fit_stats_add
 *   for design sets of the same n and p (0 / not written otherwise); a column's origin is that
 *   of the set with more observed cells in it (on a tie the smaller vector, component by
 *   component); add(a, b) has the bits of add(b, a).
 * fit_stats_design_fit: fit_design's estimates from a design set, dims {n, p} the set's (any
 *   other, or not a design set: every element NaN); labels .. estimates as for fit.
 */
#define KORVAL_STATS_DESIGN_TAG 1263686500.0
KORVAL_API void fit_design(const double *data, const int32_t *dims, const double *design,
                           const int32_t *labels, const int32_t *ngroupings,
                           const int32_t *ngroups, const int32_t *reml,
                           double *estimates) KORVAL_NOEXCEPT;
KORVAL_API void fit_stats_design_length(const double *data, const int32_t *dims,
                                        double *length) KORVAL_NOEXCEPT;
KORVAL_API void fit_stats_design(const double *data, const int32_t *dims, const double *design,
                                 const double *origin, double *stats) KORVAL_NOEXCEPT;
KORVAL_API void fit_stats_design_add_length(const double *a, const double *b,
                                            double *length) KORVAL_NOEXCEPT;
KORVAL_API void fit_stats_design_add(const double *a, const double *b,
                                     double *sum) KORVAL_NOEXCEPT;
KORVAL_API void fit_stats_design_fit(const double *stats, const int32_t *dims,
                                     const int32_t *labels, const int32_t *ngroupings,
                                     const int32_t *ngroups, const int32_t *reml,
                                     double *estimates) KORVAL_NOEXCEPT;

/*
 * fit_effects: after a fit, the fixed effects' information and the conditional modes and
 *   variances of the random effects, for one grouping and given variances {s, A, B} and beta:
 *   row r's observed cells x_r ~ N(X_r beta + b_r 1 + sum_j a_rj g_j, s I), b_r ~ N(0, B),
 *   a_rj ~ N(0, A), so that V_r = s I + B J + A sum_j g_j g_j^T (fit's model);
 *   information = sum_r X_r^T V_r^-1 X_r (p x p, symmetric; its inverse the covariance of
 *   the GLS beta), e_r = x_r - X_r beta, and
 *     unit[r] = B 1^T V_r^-1 e_r            unit[r + N] = B - B^2 1^T V_r^-1 1
 *     group[r + j N] = A g_j^T V_r^-1 e_r   group[r + j N + N G] = A - A^2 g_j^T V_r^-1 g_j
 *   for group j + 1 (0 <= j < G), the conditional means and variances given beta.
 *   Method: rows sorted by pattern of observed cells, V_r^-1 in closed form (Sherman-Morrison
 *   per group and for B: with d_j = 1/(s + A k_j) for a part of k_j cells, 1/s for the
 *   ungrouped cells, w = sum_j k_j d_j, h = 1/(1 + B w): unit variance B h, group variance
 *   A d_j (s + A B h k_j^2 d_j), mode b = B h sum_j d_j e_j, a_j = A d_j (e_j - k_j b), e_j the
 *   residual's part sums); the information from the parts' design means, centred, so that it
 *   is a sum of non-negative terms; sums over rows in long double.
 *   Special cases: labels outside 1..G ungrouped; a group the row observes no cell of: mode 0,
 *   variance NaN; a row with no observed cell: unit mode 0 and variance NaN, its groups so, and
 *   no information; N <= 0: no rows (information 0); G <= 0: group not written; p = 0:
 *   design and beta not read; p < 0: nothing written; n < 0 or scratch that cannot be had:
 *   every element NaN. Within about 1e-14 relative of a dense binary128 evaluation (modes of
 *   the table's largest, variances each, the information of sqrt(I_uu I_vv)) on the test
 *   suite's tables (variance ratios to 3e4): no term grows with A/s or B/s.
 *   Cost: an O(N log N) sort, then O(c + G) per pattern of c observed cells (plus O(c p^2) for
 *   a shared design's information) and O(c p + G) per row (O(c p^2) with a per-row design);
 *   scratch O(N + n p + G + p^2).
 *
 *   data        N x n, column-major, NaN = missing cell
 *   dims        {N, n, p, per_row}: per_row 0 a shared design n x p, column-major; otherwise
 *               a design per row, N x n x p, element (r, k, c) at design[r + k*N + c*N*n]
 *   labels      n values, 1-based (one grouping)     ngroups    G
 *   variances   {s, A, B}                             beta       p values
 *   information p x p, column-major, written         unit       N x 2: modes, variances
 *   group       N x G x 2: modes (N x G), then variances (N x G), written
 */
KORVAL_API void fit_effects(const double *data, const int32_t *dims, const double *design,
                            const int32_t *labels, const int32_t *ngroups,
                            const double *variances, const double *beta, double *information,
                            double *unit, double *group) KORVAL_NOEXCEPT;

/*
 * check: status[i + m*N] says whether like and loglike can evaluate pair (i, m), from the
 *   variances and the grouping alone (no data). Arguments as for like, without data and dens.
 *     0 (KORVAL_CHECK_FINE)  the covariance is positive definite and like's density is within
 *       9.3e-10 * (1 + Q) relative of the exact one (Q = x^T Sigma^-1 x), for every finite row
 *       whose density is a normal double
 *     1 (KORVAL_CHECK_NOT_DEFINITE)  not positive definite, or s, A or B not finite: exactly
 *       the pairs where loglike writes NaN for a finite row
 *     2 (KORVAL_CHECK_INACCURATE)  positive definite, but like's operation order meets a
 *       nearly singular intermediate, or the covariance is ill-conditioned: like's density
 *       may be off beyond that bound (loglike's is not)
 *     3 (KORVAL_CHECK_RANGE)  positive definite, but like's determinant (a plain product) or
 *       its normalising factor leaves the normal range of a double
 *     4 (KORVAL_CHECK_NEGATIVE_GROUPVAR)  positive definite, but A < 0 with a non-empty group:
 *       like takes sqrt(A) and writes NaN
 *   n < 0 gives 1 everywhere.
 *
 *   dims {N, n}; rowvar N values s_i; groupvar A; commonvar B; labels M x n, column-major;
 *   ngroupings M; ngroups M values; status N x M int32, column-major, written
 */
#define KORVAL_CHECK_FINE 0
#define KORVAL_CHECK_NOT_DEFINITE 1
#define KORVAL_CHECK_INACCURATE 2
#define KORVAL_CHECK_RANGE 3
#define KORVAL_CHECK_NEGATIVE_GROUPVAR 4
KORVAL_API void check(const int32_t *dims, const double *rowvar, const double *groupvar,
                      const double *commonvar, const int32_t *labels, const int32_t *ngroupings,
                      const int32_t *ngroups, int32_t *status) KORVAL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KORVAL_H_ */
