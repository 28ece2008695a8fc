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

# 3. What check = TRUE (the default) costs over check = FALSE: the library's check, the R code
#    around it and, for flagged pairs only, loglike. Calls interleaved, the median of 15.
cat("like(): check = TRUE over check = FALSE (median of 15 interleaved pairs of calls):\n")
for (threads in list(1, NULL)) for (shape in list(c(20000, 10), c(200, 10))) {
  for (n in c(4, 16, 64)) {
    N <- shape[1]; M <- shape[2]
    x <- matrix(rnorm(N * n), N)
    s <- exp(rnorm(N, sd = 0.3))
    labels <- matrix(sample(1:5, M * n, replace = TRUE), M)
    t <- matrix(0, 15, 2)
    for (r in 1:15) for (k in 1:2) {
      t[r, k] <- system.time(for (rep in seq_len(max(1, 8e6 %/% (N * M * n))))
        like(x, s, 0.7, 0.3, labels, check = k == 1, threads = threads))[["elapsed"]]
    }
    on <- median(t[, 1]); off <- median(t[, 2])
    cat(sprintf("  threads %-4s N = %5d, M = %2d, n = %2d: %.4f s vs %.4f s, +%.1f%%\n",
                if (is.null(threads)) "all" else threads, N, M, n, on, off, 100 * (on / off - 1)))
  }
}
