\name{korval-package}
\alias{korval-package}
\alias{korval}
\docType{package}
\title{Exact structured-covariance normal densities and quadratic forms}
\description{
  The package compiles the KORVAL library from its own sources, with the flags that keep its
  results exact (no fused multiply-add, no fast-math) and CMake's Release optimisation, and
  calls its routines on every core, interruptibly. \code{\link{like}} gives normal densities
  under structured covariances, \code{\link{product}} batched quadratic forms. The routines check nothing; these functions
  check every argument, and the variances, and stop with a message that names it.
}
