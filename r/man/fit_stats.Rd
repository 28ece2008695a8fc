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
cores <- if (.Platform$OS.type == "unix") 2L else 1L
parts <- parallel::mclapply(blocks, function(rows) fit_stats(x[rows, ]), mc.cores = cores)
total <- Reduce(add_stats, parts)
total
f <- fit_from_stats(total, labels)
all.equal(f, fit(x, labels), tolerance = 1e-10)

# A file too large for memory: blocks of rows read from an open connection, a few at a time,
# their statistics formed on workers by form() and added in the file's order.
fit_file <- function(path, labels, form, rows = 1000L, width = 2L) {
  con <- file(path, "r")
  on.exit(close(con))
  invisible(readLines(con, 1L))  # the header
  next_block <- function() {  # the next rows as a matrix; NULL at the end of the file
    lines <- readLines(con, rows)
    if (length(lines)) as.matrix(read.csv(text = lines, header = FALSE, colClasses = "numeric"))
  }
  total <- NULL
  repeat {
    blocks <- Filter(Negate(is.null), lapply(seq_len(width), function(k) next_block()))
    if (!length(blocks)) break
    for (part in form(blocks)) total <- if (is.null(total)) part else add_stats(total, part)
  }
  fit_from_stats(total, labels)
}
path <- tempfile(fileext = ".csv")
x[sample(length(x), 600)] <- NA
write.csv(x, path, row.names = FALSE)
whole <- fit(as.matrix(read.csv(path)), labels)  # here the file fits in memory
# parallel: forked worker processes.
f <- fit_file(path, labels, function(blocks) parallel::mclapply(blocks, fit_stats,
                                                                 mc.cores = cores))
all.equal(f, whole, tolerance = 1e-10)
# future: a future per block, on whatever plan() says (here two R sessions).
if (requireNamespace("future", quietly = TRUE)) {
  old <- future::plan(future::multisession, workers = 2L)
  in_futures <- function(blocks) {
    lapply(lapply(blocks, function(b) future::future(korval::fit_stats(b))), future::value)
  }
  f <- fit_file(path, labels, in_futures)
  future::plan(old)
  print(all.equal(f, whole, tolerance = 1e-10))
}
unlink(path)
}
