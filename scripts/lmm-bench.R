# Host-level timings of korval's R functions against lme4::lmer, the same data and the same
# model, in one R session (run by scripts/run-lmm-bench.sh, korval and lme4 installed):
#  1. fit() of one grouping of a split plot, 2,000 and 20,000 rows x 12 columns (3 groups of
#     4), against lmer on the long form, (1 | row) + (1 | row:group), maximum likelihood;
#  2. lmm(y ~ cond + (1 | unit/group), long data of 2,000 units x 12 cells), REML, against
#     lmer on the same formula and data;
#  3. lmm_compare() of 100 candidate groupings of the cells on the same data, against one lmer
#     per candidate and one for the model without a grouping (maximum likelihood).
# Each figure is the best (minimum) of several interleaved repeats, one thread; the machine
# may be shared, and the minimum is the figure least disturbed by others. Set
# KORVAL_BENCH_REPEATS (default 5) for more or fewer.
suppressPackageStartupMessages({library(korval); library(lme4)})
set.seed(20270103)
repeats <- as.integer(Sys.getenv("KORVAL_BENCH_REPEATS", "5"))
options(korval.threads = 1L)

split_plot <- function(N, G, k) {
  n <- G * k
  2 + matrix(rnorm(N * n), N) + rnorm(N, sd = 0.7) +
    matrix(rnorm(N * G, sd = 0.9), N)[, rep(seq_len(G), each = k)]
}
# Seconds per evaluation of expr, evaluated reps times in a loop.
time_of <- function(expr, reps, env) {
  system.time(for (r in seq_len(reps)) eval(expr, env))[["elapsed"]] / reps
}
# Each case: korval's call and lmer's, and how many evaluations make one timing.
cases <- list()
add <- function(name, korval, lmer, reps_korval, reps_lmer = 1L, env = parent.frame()) {
  cases[[name]] <<- list(korval = korval, lmer = lmer, reps = c(reps_korval, reps_lmer),
                         env = env)
}

labels <- rep(1:3, each = 4)
cond <- rep(1:4, 3)
long_of <- function(x) {
  N <- nrow(x)
  d <- data.frame(y = as.vector(x), unit = factor(rep(seq_len(N), 12)),
                  group = factor(rep(labels, each = N)), cond = factor(rep(cond, each = N)))
  d$plot <- interaction(d$unit, d$group)
  d
}
x2k <- split_plot(2000, 3, 4)
x20k <- split_plot(20000, 3, 4)
long2k <- long_of(x2k)
long20k <- long_of(x20k)
add("fit, 2,000 x 12", quote(fit(x2k, labels)),
    quote(lmer(y ~ 1 + (1 | unit) + (1 | plot), long2k, REML = FALSE)), 200L)
add("fit, 20,000 x 12", quote(fit(x20k, labels)),
    quote(lmer(y ~ 1 + (1 | unit) + (1 | plot), long20k, REML = FALSE)), 40L)
add("lmm, 2,000 units x 12 cells", quote(lmm(y ~ cond + (1 | unit/group), long2k)),
    quote(lmer(y ~ cond + (1 | unit/group), long2k)), 20L)

# 100 candidate groupings: each a column of the data that splits the 12 cells into 2 to 4
# groups at random (the same split in every unit).
ncand <- 100L
cand <- paste0("g", seq_len(ncand))
for (k in seq_len(ncand)) {
  split <- sample(seq_len(sample(2:4, 1L)), 12L, TRUE)
  long2k[[cand[k]]] <- factor(rep(split, each = 2000L))
}
# Most candidates have no variance of their own: lmer says so (a singular fit, sometimes a
# convergence warning) every time; those notes are kept out of the table.
lmer_all <- function() suppressWarnings(suppressMessages({
  lmer(y ~ cond + (1 | unit), long2k, REML = FALSE)
  for (v in cand) {
    long2k$.cell <- interaction(long2k$unit, long2k[[v]])
    lmer(y ~ cond + (1 | unit) + (1 | .cell), long2k, REML = FALSE)
  }
}))
add("lmm_compare, 100 groupings", quote(lmm_compare(y ~ cond + (1 | unit), long2k, cand)),
    quote(lmer_all()), 5L)

# Both sides checked once: the same log-likelihoods.
f <- fit(x2k, labels)
l <- lmer(y ~ 1 + (1 | unit) + (1 | plot), long2k, REML = FALSE)
stopifnot(abs(f$logLik - as.numeric(logLik(l))) < 1e-6 * abs(f$logLik))
m <- lmm(y ~ cond + (1 | unit/group), long2k)
l <- lmer(y ~ cond + (1 | unit/group), long2k)
stopifnot(abs(as.numeric(logLik(m)) - as.numeric(logLik(l))) < 1e-6 * abs(logLik(m)))
cmp <- lmm_compare(y ~ cond + (1 | unit), long2k, cand)
long2k$.cell <- interaction(long2k$unit, long2k[[cand[1L]]])
l <- suppressMessages(lmer(y ~ cond + (1 | unit) + (1 | .cell), long2k, REML = FALSE))
stopifnot(as.numeric(logLik(cmp$fits[[cand[1L]]])) >= as.numeric(logLik(l)) - 1e-6)

best <- matrix(Inf, length(cases), 2L, dimnames = list(names(cases), c("korval", "lmer")))
for (r in seq_len(repeats)) {
  for (k in names(cases)) {
    cs <- cases[[k]]
    for (side in 1:2) {
      t <- time_of(cs[[c("korval", "lmer")[side]]], cs$reps[side], cs$env)
      best[k, side] <- min(best[k, side], t)
    }
  }
}
show <- function(t) if (t < 1e-3) sprintf("%.1f us", t * 1e6) else
  if (t < 1) sprintf("%.2f ms", t * 1e3) else sprintf("%.2f s", t)
cat(sprintf("%-30s %12s %12s %8s\n", "call (one thread)", "korval", "lme4::lmer", "ratio"))
for (k in rownames(best)) {
  cat(sprintf("%-30s %12s %12s %7.0fx\n", k, show(best[k, 1L]), show(best[k, 2L]),
              best[k, 2L] / best[k, 1L]))
}
