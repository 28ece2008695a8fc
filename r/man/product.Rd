\name{product}
\alias{product}
\title{Quadratic forms of rows in a stack of matrices}
\description{
  The quadratic form \eqn{x_i^T M_k x_i}{x_i' M_k x_i} of every row \eqn{x_i} of \code{x} in
  every matrix \eqn{M_k} of \code{mats}, each matrix used as given (not symmetrised).
}
\usage{
product(x, mats, threads = NULL)
}
\arguments{
  \item{x}{numeric matrix, one observation per row (N x d); a vector is one observation.}
  \item{mats}{numeric d x d x K array, \code{mats[, , k]} being \eqn{M_k}; a d x d matrix is a
    stack of one.}
  \item{threads}{the number of threads to compute on; \code{NULL} (the default) uses
    \code{getOption("korval.threads")} when that option is set, else every core the process
    may run on. Every thread count gives the same bits; the call can be interrupted.}
}
\value{
  An N x K numeric matrix; row names are those of \code{x}, column names the third dimnames
  of \code{mats}. Results are those of the compiled library to the last bit.
}
\seealso{\code{\link{like}}}
\examples{
x <- rbind(c(1, 2), c(0, 1))
mats <- array(c(1, 10, 100, 1000, diag(2)), dim = c(2, 2, 2))
product(x, mats)   # first row, first matrix: 1 + 200 + 20 + 4000 = 4221
}
