\name{fit}
\alias{fit}
\alias{rank_groupings}
\title{Maximum-likelihood and REML variance components for every grouping}
\description{
  For each grouping \eqn{m} of the columns of \code{x}, fits the linear mixed model in which
  the rows \eqn{x_i} are independent and
  \deqn{x_i \sim N(F\beta,\; s I + B J + A \sum_{j=1}^{G_m} g_j g_j^T)}{x_i ~ N(F beta, s I + B J + A sum_j g_j g_j')}
  over their observed cells, \eqn{s > 0}, \eqn{A \ge 0}, \eqn{B \ge 0}: a random intercept
  per row (variance \eqn{B}), a random effect per row and group of columns (variance
  \eqn{A}) and a residual (variance \eqn{s}), as in a split-plot or nested design with one
  row per block. \code{rank_groupings} orders the groupings of a fit by AIC or BIC.
}
\usage{
fit(x, labels, design = NULL, REML = FALSE, threads = NULL, ngroups = NULL)
rank_groupings(f, by = c("AIC", "BIC"))
}
\arguments{
  \item{x}{numeric matrix N x n, one block (or subject) per row; \code{NA} or \code{NaN} is
    a missing cell, which its row leaves out; \code{Inf} is an error. A vector is one row.}
  \item{labels}{integer matrix M x n, one candidate grouping per row, or a vector (one
    grouping); labels outside \eqn{1..G_m} put a column in no group. No NA; a factor is
    refused.}
  \item{design}{the fixed-effects design \eqn{F}: a finite numeric n x p matrix, row
    \eqn{k} for column \eqn{k} of \code{x}; its column names name the estimates. By default
    one intercept column; \code{matrix(0, n, 0)} for a zero mean. It must have rank p over
    the columns observed in some row. When the rows of \code{design} (or the columns of
    \code{labels}) and the columns of \code{x} are both named, they are matched by name, in
    any order, and names that do not match are an error naming both; names that are all
    whole numbers (the row numbers \code{model.matrix} keeps from a data frame) count as
    positions.}
  \item{REML}{\code{TRUE} for REML (the restricted log-likelihood as lme4 reports it).}
  \item{threads}{the number of worker threads, a whole number at least 1 (at most 1024 are
    used). By default \code{getOption("korval.threads")} when that option is set (it must
    then be such a number), else every core the process may run on. The sufficient
    statistics of all the rows are formed once (the library's \code{fit_stats}); the
    groupings are split into blocks sized by their measured time to take about 10 ms, each
    fitted from those statistics by one call of the library's \code{fit_stats_fit} on one of
    the threads; the library fits every grouping of a call alone, so the result has the bits
    of its \code{fit} on one thread whatever \code{threads} is. Work of about 2 ms or less is done in one call on R's
    own thread.}
  \item{ngroups}{\eqn{G_m}, one count for all or one per grouping, each at least 0; by
    default each grouping's largest label (at least 0).}
  \item{f}{a result of \code{fit}.}
  \item{by}{\code{"AIC"} or \code{"BIC"}, in any case.}
}
\details{
  \eqn{\beta} is profiled out in closed form and the variance components found by a
  Newton-type method on the profiled criterion. Log-likelihoods carry the textbook constant
  \eqn{(2\pi)^{nobs/2}}{(2 pi)^(nobs/2)}, so they compare with \code{lme4} and \code{nlme};
  \code{\link{like}} uses \eqn{2.5066282731988805^n} instead, and summed over the rows its
  log density exceeds \code{fit}'s log-likelihood at the same estimates (zero mean) by
  \eqn{nobs \cdot 5.713 \cdot 10^{-10}}{nobs * 5.713e-10}. A grouping with no group fits
  \eqn{s} and \eqn{B} alone and reports \eqn{A = 0} (A is then not counted in \code{npar}).
  Boundary estimates (\eqn{A = 0} or \eqn{B = 0}) are reported as such.

  An interrupt (Ctrl-C) stops a call within a fraction of a second: the threads finish the
  blocks they are fitting and nothing is returned. The statistics take 8 bytes per double of
  their length (a record per pattern of observed cells, of about \eqn{c^2}{c^2} doubles for
  \eqn{c} observed cells: see \code{\link{fit_stats}}), held once; each call of
  \code{fit_stats_fit} takes scratch of about twice that per thread (a centred copy of the
  sums and the products of each grouping's parts), plus \eqn{8 (p + 7)}{8 (p + 7)} bytes per
  observed cell of each pattern and terms in \eqn{p^2}{p^2}. The scratch is obtained for
  every thread before the work starts (with fewer threads when it cannot be had for all), and
  when it cannot be had even for one thread, or the statistics cannot be had, the call is
  refused as out of memory, with the sizes.
}
\value{
  \code{fit}: a data frame with one row per grouping and the columns \code{grouping} (the
  row names of \code{labels}, else 1..M), \code{logLik}, \code{AIC}, \code{BIC},
  \code{rowvar} (\eqn{s}), \code{groupvar} (\eqn{A}), \code{commonvar} (\eqn{B}), one column
  per fixed effect, \code{se.rowvar}, \code{se.groupvar}, \code{se.commonvar} (from the
  observed information), \code{npar}, \code{nobs} (observed cells), \code{converged} and
  \code{iterations}; attributes \code{REML} and \code{fixed} (the names of the fixed-effect
  columns). Check \code{converged}: where it is \code{FALSE} the estimates are not a
  maximum (they may be NaN).

  \code{rank_groupings}: a data frame, best first, with columns \code{rank},
  \code{grouping}, the criterion, its difference from the best (\code{delta.AIC} or
  \code{delta.BIC}), \code{logLik}, \code{npar} and \code{converged}; a grouping that did
  not converge or whose criterion is NaN is not ranked: it comes last with rank NA.
}
\seealso{\code{\link{like}}; the worked example in \code{docs/fit.md} of the source tree.}
\examples{
# The oats split-plot: 6 blocks x (3 varieties x 4 nitrogen levels).
oats <- MASS::oats
oats$cell <- interaction(oats$V, oats$N, lex.order = TRUE)
x <- tapply(oats$Y, list(oats$B, oats$cell), identity)
plots <- expand.grid(N = levels(oats$N), V = levels(oats$V))[, c("V", "N")]
labels <- rbind(variety = as.integer(plots$V), nitrogen = as.integer(plots$N), none = 0)
f <- fit(x, labels, model.matrix(~ N + V, plots))
rank_groupings(f, by = "AIC")
}
