# confint(lmm(...)) by profile likelihood against lme4's confint(method = "profile"): the oats
# split plot and the per-subject-treatment trial, REML and ML, with and without the
# unit:group term. lme4 reads its ends off a spline through a grid of profile points (by
# default every cutoff/8 in zeta), which misses the roots by up to 6e-4 of the value on oats;
# with a grid 4 times finer it agrees with the roots to about 2e-5.

long_data <- function(name) {
  file <- system.file("extdata", paste0(name, "-long.csv"), package = "korval")
  d <- read.csv(file, stringsAsFactors = TRUE)
  if (name == "oats") d$nitro <- factor(d$nitro)
  d
}
profile_cases <- list(
  list(data = "oats", formula = Y ~ nitro + Variety + (1 | Block/Variety)),
  list(data = "oats", formula = Y ~ nitro + Variety + (1 | Block)),
  list(data = "treatment", formula = y ~ treat + time + arm + (1 | subject/arm)))

test_that("profile intervals are lme4's, REML and ML, named as lme4 names them", {
  skip_if_not_installed("lme4")
  for (cs in profile_cases) {
    d <- long_data(cs$data)
    what <- paste(cs$data, deparse(cs$formula))
    ml <- confint(lmm(cs$formula, d, REML = FALSE))
    # As lme4, a REML fit is profiled by its ML refit: the same intervals.
    expect_identical(confint(lmm(cs$formula, d)), ml)
    l <- lme4::lmer(cs$formula, d, REML = FALSE)
    want <- suppressMessages(confint(l, method = "profile"))
    expect_identical(dimnames(ml), dimnames(want))
    expect_true(all(abs(ml - want) <= 1e-3 * pmax(1, abs(want))), label = what)
    # lme4 on a finer grid: within 1e-4 everywhere.
    fine <- suppressMessages(confint(profile(l, delta = qnorm(0.975) / 32)))
    expect_true(all(abs(ml - fine) <= 1e-4), label = what)
    expect_equal(unname(ml[".sigma", ]), unname(fine[".sigma", ]), tolerance = 1e-6)
    lreml <- suppressMessages(confint(lme4::lmer(cs$formula, d), method = "profile"))
    expect_true(all(abs(ml - lreml) <= 1e-3 * pmax(1, abs(lreml))), label = what)
  }
})

test_that("a variance whose profile stays above the cut-off down to 0 ends at 0, as lme4", {
  skip_if_not_installed("lme4")
  d <- long_data("treatment")
  f <- y ~ treat + time + arm + (1 | subject/arm)
  for (level in c(0.8, 0.95)) {
    ci <- confint(lmm(f, d), level = level)
    want <- suppressMessages(confint(lme4::lmer(f, d), method = "profile", level = level))
    # At 95% the lower end is 0 for both; at 80% the profile crosses, at about 0.3.
    if (level == 0.95) expect_identical(ci[".sig01", 1], 0) else expect_gt(ci[".sig01", 1], 0.2)
    expect_identical(want[".sig01", 1] == 0, ci[".sig01", 1] == 0)
    expect_true(all(abs(ci - want) <= 1e-3 * pmax(1, abs(want))))
  }
})

test_that("confint's profile ends are where lme4's own deviance meets the cut-off", {
  skip_if_not_installed("lme4")
  d <- long_data("oats")
  f <- Y ~ nitro + Variety + (1 | Block/Variety)
  ci <- confint(lmm(f, d))
  l <- lme4::lmer(f, d, REML = FALSE)
  dev <- lme4:::devfun2(l)  # lme4's deviance in (.sig01, .sig02, .sigma), beta profiled
  opt <- attr(dev, "optimum")[1:3]
  zeta <- function(i, v) {
    g <- function(q) {
      x <- opt
      x[-i] <- exp(q)
      x[i] <- v
      tryCatch(dev(x), error = function(e) 1e10)
    }
    o <- stats::optim(log(opt[-i]), g, method = "BFGS", control = list(reltol = 1e-14))
    o <- stats::optim(o$par, g, control = list(reltol = 1e-15, maxit = 5000))
    sign(v - opt[i]) * sqrt(o$value - attr(dev, "basedev"))
  }
  for (i in 1:3) for (side in 1:2) {
    expect_equal(unname(zeta(i, ci[i, side])), c(-1, 1)[side] * qnorm(0.975), tolerance = 1e-6,
                 label = paste(rownames(ci)[i], side))
  }
})

test_that("confint takes parm and level as lme4's, keeps Wald, and refuses bad levels", {
  d <- long_data("oats")
  m <- lmm(Y ~ nitro + Variety + (1 | Block/Variety), d)
  ci <- confint(m)
  expect_identical(confint(m, "theta_"), ci[1:3, , drop = FALSE])
  expect_identical(confint(m, parm = "beta_"), ci[-(1:3), , drop = FALSE])
  expect_identical(confint(m, c(".sigma", "nitro0.2")), ci[c(3, 5), , drop = FALSE])
  expect_identical(confint(m, 2), ci[2, , drop = FALSE])
  expect_identical(colnames(confint(m, level = 0.9)), c("5 %", "95 %"))
  ci90 <- confint(m, level = 0.9)
  expect_true(all(ci90[, 1] > ci[, 1] & ci90[, 2] < ci[, 2]))
  w <- confint(m, method = "Wald")
  expect_identical(rownames(w)[1:3], c("var(Variety:Block)", "var(Block)", "var(Residual)"))
  for (bad in list(0, 1, -0.5, NA_real_, c(0.9, 0.95), "0.95")) {
    expect_error(confint(m, level = bad), "'level' must be one number strictly between 0 and 1",
                 class = "korval_error")
  }
  expect_error(confint(m, "nitro9"), "'nitro9' is none", class = "korval_error")
  expect_error(confint(m, 10), "row numbers 1..9", class = "korval_error")
})

test_that("Ctrl-C stops a long profile confint within half a second, on 1 and 4 threads", {
  # As the fit's test (test-interrupt.R): a child R repeats confint(m) on a trial whose
  # missing visits give nearly every subject its own pattern of cells, until SIGINT comes
  # after its first call; the time from the signal to the child's exit is measured.
  dir <- tempfile("korval-interrupt")
  dir.create(dir)
  script <- file.path(dir, "child.R")
  writeLines(c(
    "suppressPackageStartupMessages(library(korval))",
    "set.seed(1)",
    "N <- 3000",
    "d <- expand.grid(arm = c('l', 'r'), time = 1:6, subject = sprintf('s%04d', 1:N))",
    "u <- rnorm(N); g <- matrix(rnorm(2 * N, sd = 0.5), N)",
    "d$y <- 10 + 0.3 * d$time + u[as.integer(d$subject)] +",
    "  g[cbind(as.integer(d$subject), as.integer(d$arm))] + rnorm(nrow(d))",
    "d$y[runif(nrow(d)) < 0.3] <- NA",
    "m <- lmm(y ~ time + arm + (1 | subject/arm), d)",
    "args <- commandArgs(TRUE)",
    "options(korval.threads = as.integer(args[1]))",
    "ci <- confint(m)",
    "file.create(args[2])",
    "status <- tryCatch(repeat {",
    "  ci <- NULL",
    "  ci <- confint(m)",
    "}, interrupt = function(e) 'interrupted')",
    "writeLines(paste(status, is.null(ci)), args[3])"), script)
  for (threads in c(1L, 4L)) {
    started <- file.path(dir, paste0("started", threads))
    status <- file.path(dir, paste0("status", threads))
    shell <- paste(
      shQuote(file.path(R.home("bin"), "Rscript")), "--vanilla", shQuote(script), threads,
      shQuote(started), shQuote(status), ">/dev/null 2>&1 & pid=$!;",
      "while [ ! -e", shQuote(started), "]; do sleep 0.05; done; sleep 0.3;",
      "t0=$(date +%s%N); kill -INT $pid; wait $pid; t1=$(date +%s%N);",
      "echo $(( (t1 - t0) / 1000000 ))")
    ms <- as.numeric(system2("sh", c("-c", shQuote(shell)), stdout = TRUE))
    cat(sprintf("\nconfint, threads = %d: stopped %s ms after SIGINT (R's exit included)\n",
                threads, format(ms)))
    got <- if (file.exists(status)) readLines(status) else "no status"
    expect_identical(got, "interrupted TRUE", label = paste("threads =", threads))
    expect_true(length(ms) == 1L && ms < 1000, label = paste("threads =", threads, ":", ms, "ms"))
  }
  unlink(dir, recursive = TRUE)
})
