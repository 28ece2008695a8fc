# Host-level timings of the R package (not part of the package's tarball):
#   1. the same like() call on one thread from the package and through KORVAL.so built by
#      CMake (loaded with dyn.load, called by .C), with the same bits;
#   2. wall time of like() on 1, 2, 4, 8 and all cores.
# Usage, from the repository root after `cmake -S . -B build && cmake --build build` and
# installing the package (R CMD INSTALL r):
#   Rscript r/tools/timing.R build/KORVAL.so
# Each figure is the least of three runs; other work on the machine shows in them.
suppressPackageStartupMessages(library(korval))
so <- commandArgs(TRUE)[1]
if (is.na(so) || !file.exists(so)) stop("usage: Rscript r/tools/timing.R path/to/KORVAL.so")
ref <- file.path(tempdir(), paste0("korvalcmake", .Platform$dynlib.ext))
stopifnot(file.copy(so, ref, overwrite = TRUE))
dyn.load(ref)

set.seed(7)
N <- 200000; n <- 16; M <- 50
x <- matrix(rnorm(N * n), N)
s <- exp(rnorm(N, sd = 0.3))  # distinct row variances
labels <- matrix(sample(1:5, M * n, replace = TRUE), M)
G <- apply(labels, 1, max)
cat(sprintf("like, N = %d rows, n = %d columns, M = %d groupings, distinct rowvar\n", N, n, M))

one_call <- function(routine, package) {
  .C(routine, x, as.integer(c(N, n)), s, 0.7, 0.3, labels, as.integer(M), as.integer(G),
     dens = double(N * M), NAOK = TRUE, PACKAGE = package)$dens
}
best <- function(f) {
  t <- numeric(3)
  for (r in 1:3) t[r] <- system.time(v <- f())[["elapsed"]]
  list(time = min(t), value = v)
}
cm <- best(function() one_call("like", "korvalcmake"))
pk <- best(function() one_call("like", "korval"))
bl <- best(function() like(x, s, 0.7, 0.3, labels, threads = 1))
cat(sprintf("  CMake KORVAL.so, one .C call:          %6.2f s\n", cm$time))
cat(sprintf("  package's korval.so, one .C call:      %6.2f s  (%.3f x CMake; same bits: %s)\n",
            pk$time, pk$time / cm$time, identical(pk$value, cm$value)))
cat(sprintf("  like(threads = 1), in blocks of rows:  %6.2f s  (%.3f x CMake; same bits: %s)\n",
            bl$time, bl$time / cm$time, identical(as.vector(unname(bl$value)), cm$value)))

cat("like() wall time by thread count:\n")
for (threads in list(1, 2, 4, 8, NULL)) {
  b <- best(function() like(x, s, 0.7, 0.3, labels, threads = threads))
  cat(sprintf("  threads %-8s %6.2f s  same bits as one call: %s\n",
              if (is.null(threads)) paste0("all (", .Call(korval:::C_korval_cores), ")") else threads,
              b$time, identical(as.vector(unname(b$value)), cm$value)))
}
