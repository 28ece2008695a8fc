# Host-level timings of korval::fit (run by scripts/run-fit-bench.sh, korval and lme4 installed):
#  1. one grouping of a 2000-row, 12-column, 3-group split-plot: lme4::lmer against korval::fit
#     (one thread), the same ML model;
#  2. 1000 candidate groupings of 200 rows x 16 columns by korval::fit on every core.
# Each figure is the median of several runs, wall-clock.
suppressPackageStartupMessages({library(korval); library(lme4)})
set.seed(20261225)

split_plot <- function(N, G, k) {
  n <- G * k
  2 + matrix(rnorm(N * n), N) + rnorm(N, sd = 0.7) +
    matrix(rnorm(N * G, sd = 0.9), N)[, rep(seq_len(G), each = k)]
}
median_time <- function(times, expr) {
  e <- substitute(expr)
  f <- parent.frame()
  median(vapply(seq_len(times), function(i) system.time(eval(e, f))[["elapsed"]], 0))
}

x <- split_plot(2000, 3, 4)
labels <- rep(1:3, each = 4)
long <- data.frame(y = as.vector(x), row = factor(rep(seq_len(2000), 12)),
                   group = factor(rep(labels, each = 2000)))
long$plot <- interaction(long$row, long$group)
t_lme4 <- median_time(5, m <- lmer(y ~ 1 + (1 | row) + (1 | plot), long, REML = FALSE))
reps <- 200
t_korval <- median_time(5, for (r in seq_len(reps)) f <- fit(x, labels, threads = 1)) / reps
stopifnot(abs(f$logLik - as.numeric(logLik(m))) < 1e-6 * abs(f$logLik))

x16 <- split_plot(200, 4, 4)
candidates <- matrix(sample(1:4, 1000 * 16, TRUE), 1000)
cores <- parallel::detectCores()
invisible(fit(x16, candidates))  # warm up
t_all <- median_time(7, g <- fit(x16, candidates))
t_one <- median_time(3, g1 <- fit(x16, candidates, threads = 1))
stopifnot(identical(g, g1), all(g$converged))

cat(sprintf("one grouping, 2000 x 12, 3 groups (ML): lme4::lmer %.4f s, korval::fit %.6f s (one thread): %.0fx faster\n",
            t_lme4, t_korval, t_lme4 / t_korval))
cat(sprintf(paste0("1000 candidate groupings, 200 x 16: korval::fit %.4f s with every core ",
                   "offered (%d), %.4f s with threads = 1\n"),
            t_all, cores, t_one))
