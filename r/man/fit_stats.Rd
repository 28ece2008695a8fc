\name{fit_stats}
\alias{fit_stats}
\alias{add_stats}
\alias{fit_from_stats}
\alias{print.korval_stats}
\title{fit over rows in blocks: sufficient statistics, their sum, the fit}
\description{
  \code{fit} depends on the data only through, per pattern of observed cells, the number of
  rows and the sums and cross-products of the observed cells. \code{fit_stats} forms them for
  a block of rows, \code{add_stats} adds the statistics of two blocks, and
  \code{fit_from_stats} fits every grouping from them, with \code{fit}'s result. Blocks can be
  formed anywhere (\code{parallel}, \code{future}, other machines) and added in any order, so
  \code{fit} runs over a file larger than memory, block by block.
}
\usage{
fit_stats(x)
add_stats(a, b)
fit_from_stats(stats, labels, design = NULL, REML = FALSE, ngroups = NULL)
}
\arguments{
  \item{x}{a block of rows, as \code{fit}'s \code{x} (\code{NA} a missing cell).}
  \item{a, b, stats}{statistics from \code{fit_stats} or \code{add_stats} (a numeric vector
    of class \code{korval_stats}, the library's layout in \code{korval.h}; it saves and
    travels as such).}
  \item{labels, design, REML, ngroups}{as for \code{\link{fit}}; \code{design} is checked
    against the columns observed in some row of the statistics.}
}
\details{
  The statistics of a block are taken about its column means in double-double sums, so that
  data far from 0 lose nothing; \code{add_stats} reconciles the two blocks' origins exactly.
  Adding is deterministic and commutative to the bit, associative to about \eqn{10^{-31}}
  relative: the fit of a sum of blocks agrees with \code{fit} on all their rows within about
  \eqn{10^{-12}} relative in the log-likelihood. A set holds a few numbers per pair of cells
  and pattern, so it is small whatever the rows, unless nearly every row has its own pattern.
  Counts are doubles: the rows of a sum have no \code{.Machine$integer.max} cap.
}
\value{
  \code{fit_stats} and \code{add_stats}: statistics (class \code{korval_stats}).
  \code{fit_from_stats}: a data frame as \code{\link{fit}}'s.
}
\examples{
set.seed(1)
x <- matrix(rnorm(6000 * 6), 6000, 6) + rnorm(6000)
labels <- rbind(c(1, 1, 2, 2, 3, 3), c(1, 2, 1, 2, 1, 2))
# Blocks of rows on two worker processes (parallel::mclapply), added, fitted.
blocks <- split(seq_len(nrow(x)), rep(1:6, each = 1000))
parts <- parallel::mclapply(blocks, function(rows) fit_stats(x[rows, ]),
                            mc.cores = if (.Platform$OS.type == "unix") 2L else 1L)
total <- Reduce(add_stats, parts)
total
f <- fit_from_stats(total, labels)
all.equal(f, fit(x, labels), tolerance = 1e-10)
}
