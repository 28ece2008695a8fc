\name{like}
\alias{like}
\title{Structured-covariance normal densities}
\description{
  For every row \eqn{x_i} of \code{x} and every grouping \eqn{m} of its columns, the
  zero-mean multivariate normal density of \eqn{x_i} under the covariance
  \deqn{\Sigma_{im} = s_i I + B J + A \sum_{j=1}^{G_m} g_j g_j^T,}{Sigma = s_i I + B J + A sum_j g_j g_j',}
  where \eqn{J} is the matrix of ones and \eqn{g_j} the 0/1 indicator of the columns that
  grouping \eqn{m} labels \eqn{j}.
}
\usage{
like(x, rowvar, groupvar, commonvar, labels, ngroups, log = FALSE, check = TRUE,
     threads = NULL)
}
\arguments{
  \item{x}{numeric matrix, one observation per row (N x n, at least one column); a vector is
    one observation, a data frame is taken through \code{as.matrix}.}
  \item{rowvar}{the row variances \eqn{s_i}: one value for all rows, or N values.}
  \item{groupvar}{\eqn{A}, the variance of each group component (one number).}
  \item{commonvar}{\eqn{B}, the variance of the component common to all columns (one number).}
  \item{labels}{integer matrix M x n, one grouping per row, giving each column of \code{x} a
    group label \eqn{1, \dots, G_m}; a vector is one grouping. A label outside
    \eqn{1..G_m} puts the column in no group. No NA; whole numbers within
    \code{.Machine$integer.max}. A data frame is taken through \code{as.matrix}; a factor
    is refused. When both \code{labels} and \code{x} have column names, the columns of
    \code{labels} are matched to those of \code{x} by name (in any order), and names that do
    not match are an error; names that are all whole numbers count as positions.}
  \item{ngroups}{\eqn{G_m \ge 0}{G_m >= 0} for each grouping (one value for all, or M values);
    by default each grouping's largest label (0 where no label is positive).}
  \item{log}{if \code{TRUE}, natural logarithms of the densities, computed by the library's
    \code{loglike} routine (an error if this build lacks it).}
  \item{check}{if \code{TRUE} (the default), refuse a call in which some row and grouping
    have no positive-definite covariance, or (for \code{log = FALSE}) a density that
    \code{like}'s operation order gives off by more than \eqn{10^{-9}}{1e-9} relative (see
    Details); \code{FALSE} passes the variances to the library unchanged.}
  \item{threads}{the number of threads to compute on; \code{NULL} (the default) uses
    \code{getOption("korval.threads")} when that option is set, else every core the process
    may run on. Every thread count gives the same bits.}
}
\details{
  The density is \eqn{\exp(-Q/2) / (\sqrt{D} \cdot 2.5066282731988805^n)}{exp(-Q/2) / (sqrt(D) * 2.5066282731988805^n)}
  with \eqn{Q} the quadratic form and \eqn{D} the determinant. The constant is
  \eqn{\sqrt{2 \times 3.14159265}}{sqrt(2 * 3.14159265)}, so each density exceeds the textbook
  normal density by the factor \eqn{(2.5066282746310002 / 2.5066282731988805)^n}, about
  \eqn{1 + 5.7 \cdot 10^{-10}}{1 + 5.7e-10} per column. Results are those of the compiled
  library to the last bit.

  With \code{check = TRUE} the library's routine \code{check} gives every row \eqn{i} and
  grouping \eqn{m} a status (the same rule in every host), and a call stops with an error
  naming the argument, the row, the grouping, the value and the reason unless every pair has
  a positive-definite covariance: \eqn{s_i}, \eqn{A} and \eqn{B} finite, \eqn{s_i > 0},
  \eqn{s_i + k A > 0} for every non-empty group of \eqn{k} columns, and
  \eqn{1 + B w > 0}{1 + B w > 0} with \eqn{w = \sum_j k_j / (s_i + k_j A) + u / s_i}{w = sum_j
  k_j / (s_i + k_j A) + u / s_i} (\eqn{u} ungrouped columns), decided exactly as the
  library's \code{loglike} decides it (it gives NaN for exactly these pairs). For
  \code{log = FALSE} it also refuses a negative \eqn{A} when some grouping has a group:
  \code{like} scales each group by \eqn{\sqrt{A}}{sqrt(A)} and would give NaN.

  Where \code{like}'s operation order meets a nearly singular intermediate (such as
  \eqn{s + nB} close to 0, although the covariance is well conditioned), where the covariance
  is ill-conditioned (\eqn{A/s} of \eqn{10^{11}}{1e11}), or where its determinant leaves the
  range of a double, \code{check} flags the pair, and for \code{log = FALSE} each flagged
  density of a row of finite values is compared with \eqn{\exp}{exp} of the library's
  \code{loglike} for that row: one off by more than \eqn{10^{-9}}{1e-9} relative is an error
  naming the row, the grouping, both values and the cause (\code{log = TRUE} gives the log
  density accurately). A NaN that \code{like} gives for a row of finite values is an error
  too. NaN and Inf in \code{x} are not errors: they give NaN or zero densities.
  \code{check = FALSE} passes everything to the library and returns its values to the last
  bit.

  The scratch that \code{like} needs, \eqn{8 (3n^2 + n)}{8 (3n^2 + n)} bytes per thread plus 12
  per row, is obtained before the call on as many threads as memory allows; when it cannot be
  had even for one thread the call stops with an error that says it is out of memory and gives
  the size (\code{log = TRUE} needs no such scratch).

  The rows (and, where a row is costly, the groupings) are split into blocks computed at once
  on \code{threads} threads, each block sized by the measured time of the last to take about
  10 ms. The call can be interrupted (Ctrl-C): it stops within a fraction of a second, also
  where the values take \code{loglike}'s slower careful path, and returns nothing.
}
\value{
  An N x M numeric matrix: element \code{[i, m]} is the density of row \code{i} under grouping
  \code{m}. Row names are those of \code{x}, column names those of the rows of \code{labels}.
}
\seealso{\code{\link{product}}}
\examples{
x <- matrix(c(1, 0.5, -1, 0.2), nrow = 2, dimnames = list(c("a", "b"), NULL))
labels <- rbind(together = c(1, 1), apart = c(1, 2))
like(x, rowvar = 1, groupvar = 1, commonvar = 0.5, labels = labels)
}
