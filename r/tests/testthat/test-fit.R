# fit(): on the mixed-model data sets that ship with R (split-plot and nested, balanced and
# unbalanced, with boundary estimates) its maximised log-likelihood is at least lme4's and its
# interior estimates are lme4's to 1e-5 relative, for ML and REML; its table is the library's
# bits on any number of threads; missing cells, the ranking of groupings, memory, names and
# every argument check. Needs lme4 (Debian: r-cran-lme4, which brings MASS and nlme).

# ---------------------------------------------------------------------------------------------
# Agreement with lme4.
#
# A data set in long form becomes one row of x per level of `row` and one column per level of
# `cell`; the design is the fixed-effects formula evaluated on one line per cell, and the
# grouping gives each cell its group. lme4 fits the same model: a random intercept per row
# (commonvar), one per (row, group) (groupvar) and the residual (rowvar).

have_lme4 <- suppressWarnings(requireNamespace("lme4", quietly = TRUE))

agreement_case <- function(name, data, response, row, cell, group, fixed, drop = integer()) {
  if (length(drop)) data <- data[-drop, , drop = FALSE]
  data <- droplevels(data)
  cells <- data[!duplicated(data[[cell]]), , drop = FALSE]
  cells <- cells[order(cells[[cell]]), , drop = FALSE]
  x <- tapply(data[[response]], list(data[[row]], data[[cell]]), identity)
  stopifnot(identical(colnames(x), as.character(cells[[cell]])))
  storage.mode(x) <- "double"
  random <- paste("(1 |", row, ")")
  if (is.null(group)) {
    labels <- integer(ncol(x))  # no group: s and B alone
  } else {
    labels <- as.integer(factor(cells[[group]]))
    data$.group <- interaction(data[[row]], data[[group]], drop = TRUE)
    random <- paste(random, "+ (1 | .group)")
  }
  list(name = name, x = x, labels = labels, design = model.matrix(fixed, cells), data = data,
       row = row, formula = update(fixed, as.formula(paste(response, "~ . +", random))))
}

agreement_cases <- function() {
  oats <- MASS::oats
  oats$cell <- interaction(oats$V, oats$N, lex.order = TRUE)
  Oats <- as.data.frame(nlme::Oats)
  Oats$Block <- factor(Oats$Block, ordered = FALSE)
  Oats$cell <- interaction(Oats$Variety, Oats$nitro, lex.order = TRUE)
  pastes <- lme4::Pastes
  pastes$cell <- interaction(pastes$cask, rep(1:2, 30), lex.order = TRUE)
  cake <- lme4::cake
  cake$temperature <- factor(cake$temperature, ordered = FALSE)
  cake$cell <- interaction(cake$recipe, cake$temperature, lex.order = TRUE)
  dye <- lme4::Dyestuff2
  dye$cell <- factor(rep(1:5, 6))
  list(
    agreement_case("oats split-plot", oats, "Y", "B", "cell", "V", ~ N + V),
    agreement_case("oats unbalanced", oats, "Y", "B", "cell", "V", ~ N + V,
                   drop = c(3, 14, 20, 33, 47, 58, 71)),
    agreement_case("oats by nitrogen (A = 0)", oats, "Y", "B", "cell", "N", ~ N + V),
    agreement_case("Oats nitro numeric", Oats, "yield", "Block", "cell", "Variety",
                   ~ nitro + Variety, drop = c(5, 30, 31)),
    agreement_case("Pastes nested", pastes, "strength", "batch", "cell", "cask", ~ 1),
    agreement_case("Pastes unbalanced", pastes, "strength", "batch", "cell", "cask", ~ 1,
                   drop = c(2, 9, 16, 17, 40, 55)),
    agreement_case("cake split-plot", cake, "angle", "replicate", "cell", "recipe",
                   ~ recipe + temperature),
    agreement_case("Dyestuff2 (B = 0)", dye, "Yield", "Batch", "cell", NULL, ~ 1))
}

# One fit by each; lme4 with a tight tolerance so that its optimum is the optimum.
compare <- function(cs, REML) {
  control <- lme4::lmerControl(optimizer = "bobyqa", check.conv.singular = "ignore",
                               optCtrl = list(rhoend = 1e-12, maxfun = 1e5))
  m <- lme4::lmer(cs$formula, cs$data, REML = REML, control = control)
  vc <- as.data.frame(lme4::VarCorr(m))
  vcomp <- function(grp) if (any(vc$grp == grp)) vc$vcov[vc$grp == grp] else 0
  k <- fit(cs$x, cs$labels, cs$design, REML = REML)
  list(lme4 = c(logLik = as.numeric(logLik(m)), rowvar = stats::sigma(m)^2,
                groupvar = vcomp(".group"), commonvar = vcomp(cs$row), lme4::fixef(m)),
       korval = c(logLik = k$logLik, rowvar = k$rowvar, groupvar = k$groupvar,
                  commonvar = k$commonvar,
                  setNames(unlist(k[1L, attr(k, "fixed")]), attr(k, "fixed"))),
       converged = k$converged, npar = k$npar, nobs = k$nobs,
       lme4_npar = attr(logLik(m), "df"),
       lme4_nobs = nobs(m))
}

agreement <- NULL
if (have_lme4) {
  cases <- agreement_cases()
  for (cs in cases) {
    for (REML in c(FALSE, TRUE)) {
      r <- compare(cs, REML)
      crit <- if (REML) "REML" else "ML"
      test_that(paste0(cs$name, ", ", crit, ": loglik at least lme4's, estimates lme4's"), {
        check_that(r$converged, "korval did not converge")
        check_that(r$npar == r$lme4_npar && r$nobs == r$lme4_nobs, "npar/nobs ", r$npar, "/",
                   r$nobs, ", lme4 ", r$lme4_npar, "/", r$lme4_nobs)
        l <- r$lme4
        k <- r$korval
        check_that(identical(names(k), names(l)), "estimates named ",
                   paste(names(k), collapse = " "), ", lme4's ", paste(names(l), collapse = " "))
        check_that(k[["logLik"]] >= l[["logLik"]] - 1e-8, "logLik ",
                   format(k[["logLik"]], digits = 15), " below lme4's ",
                   format(l[["logLik"]], digits = 15))
        # A variance component lme4 puts on the boundary (below 1e-6 of the residual
        # variance) must be there for korval too; every other estimate within 1e-5 relative.
        scale <- l[["rowvar"]]
        boundary <- names(l) %in% c("groupvar", "commonvar") & l < 1e-6 * scale
        for (j in which(boundary)) {
          check_that(k[[j]] <= 1e-6 * scale, names(l)[j], " is ", k[[j]], ", lme4's ", l[[j]])
        }
        rel <- abs(k - l) / pmax(abs(l), 1e-8 * scale)
        rel[boundary | names(l) == "logLik"] <- 0
        check_that(all(rel <= 1e-5), "estimate ", names(l)[which.max(rel)], ": ",
                   format(k[[which.max(rel)]], digits = 15), ", lme4 ",
                   format(l[[which.max(rel)]], digits = 15), " (", format(max(rel), digits = 3),
                   " relative)")
      })
      rel <- abs(r$korval - r$lme4) / pmax(abs(r$lme4), 1e-8 * r$lme4[["rowvar"]])
      agreement <- rbind(agreement, data.frame(
        data = cs$name, criterion = crit, lme4 = r$lme4[["logLik"]],
        korval = r$korval[["logLik"]], difference = r$korval[["logLik"]] - r$lme4[["logLik"]],
        max.rel.est = max(rel[-1L]), stringsAsFactors = FALSE))
    }
  }
} else {
  test_that("agreement with lme4", stop("lme4 is needed (Debian: r-cran-lme4)"))
}

set.seed(20261225)
sim <- function(N, G, k, A = 0.7, B = 0.4, missing = 0) {
  n <- G * k
  x <- 2 + matrix(rnorm(N * n), N) + rnorm(N, sd = sqrt(B)) +
    matrix(rnorm(N * G, sd = sqrt(A)), N)[, rep(seq_len(G), each = k)]
  x[runif(N * n) < missing] <- NA
  x
}

table_of <- function(f) {
  as.matrix(cbind(f$logLik, f$rowvar, f$groupvar, f$commonvar, f$se.rowvar, f$se.groupvar,
                  f$se.commonvar, f$npar, f$AIC, f$BIC, f$converged, f$iterations, f$nobs,
                  f[, attr(f, "fixed"), drop = FALSE]))
}

test_that("fit gives the library's table on one thread and on many", {
  if (!have_ref_fit) skip("KORVAL_REFERENCE_LIBRARY is not set (or has no fit)")
  # Large enough for worker threads and many blocks, on one thread and on several.
  x <- sim(500, 3, 4, missing = 0.05)
  x[7, ] <- NA
  labels <- rbind(rep(1:3, each = 4), matrix(sample(0:4, 2000 * 12, TRUE), 2000), 0L)
  design <- cbind(1, seq(-1, 1, length.out = 12))
  for (REML in c(FALSE, TRUE)) {
    M <- nrow(labels)
    g <- pmax(apply(labels, 1, max), 0L)
    want <- .C("fit", x, c(500L, 12L, 2L), design, labels, M, as.integer(g), as.integer(REML),
               est = double(M * 15), NAOK = TRUE, PACKAGE = ref_name)$est
    for (threads in c(1L, 2L, 5L)) {
      got <- table_of(fit(x, labels, design, REML = REML, threads = threads))
      check_that(same_bits(got, want), "REML = ", REML, ", threads = ", threads, ": not the bits")
    }
  }
})

test_that("result: columns, names, defaults, missing cells", {
  x <- sim(20, 2, 3)
  labels <- rbind(split = rep(1:2, each = 3), alternate = rep(1:2, 3), none = 0)
  f <- fit(x, labels, cbind(mu = 1, slope = 1:6))
  check_that(identical(names(f), c("grouping", "logLik", "AIC", "BIC", "rowvar", "groupvar",
                               "commonvar", "mu", "slope", "se.rowvar", "se.groupvar",
                               "se.commonvar", "npar", "nobs", "converged", "iterations")),
         paste(names(f), collapse = " "))
  check_that(identical(f$grouping, rownames(labels)), "grouping names")
  # No group: A is not a parameter.
  check_that(all(f$nobs == 120L) && identical(f$npar, c(5L, 5L, 4L)) && is.logical(f$converged),
             "nobs ", paste(f$nobs, collapse = " "), ", npar ", paste(f$npar, collapse = " "))
  check_that(f$groupvar[3] == 0, "no group: groupvar ", f$groupvar[3])
  one <- fit(x, labels[1, ])
  check_that(nrow(one) == 1L && "(Intercept)" %in% names(one) && one$npar == 4L, "default design")
  zero <- fit(x, labels, matrix(0, 6, 0), REML = TRUE)
  check_that(isTRUE(attr(zero, "REML")) && identical(zero$npar, c(3L, 3L, 2L)), "p = 0")
  holes <- x
  holes[c(3, 25, 60)] <- NA
  h <- fit(holes, labels)
  check_that(all(h$nobs == 117L) && all(h$converged), "missing cells: nobs ", h$nobs[1])
  check_that(all(h$logLik != fit(x, labels)$logLik), "missing cells ignored")
})

test_that("the bundled example", {
  examples <- file.path("..", "..", "..", "examples")
  if (!file.exists(file.path(examples, "data.csv"))) skip("not run from the source tree")
  x <- as.matrix(read.csv(file.path(examples, "data.csv")))
  labels <- as.matrix(read.csv(file.path(examples, "labels.csv")))
  f <- fit(x, labels, REML = TRUE)
  check_that(nrow(f) == 5L && all(f$converged) && all(f$nobs == 60L), "example fits")
  check_that(setequal(rank_groupings(f, "BIC")$rank, 1:5), "example ranks")
})

# Names on both sides are matched by name; names that are all whole numbers (a data frame's row
# numbers, which model.matrix keeps) are positions.
test_that("design rows and label columns are matched to the columns of x by name", {
  x <- sim(30, 2, 2)
  x[, 2] <- x[, 2] + 4
  colnames(x) <- paste0("T", 1:4)
  design <- cbind("(Intercept)" = 1, TypeT2 = c(0, 1, 0, 0))
  labels <- rbind(c(1, 1, 2, 2), c(1, 2, 1, 2))
  want <- fit(x, labels, design)
  shuffled <- c(2, 1, 4, 3)
  named <- function(m, names) {
    rownames(m) <- names
    m
  }
  same <- list(
    list("design rows named as x's columns", labels, named(design, colnames(x))),
    list("design rows in another order", labels, named(design[shuffled, ], colnames(x)[shuffled])),
    list("label columns in another order",
         `colnames<-`(labels[, shuffled], colnames(x)[shuffled]), design),
    list("design rows that are row numbers", labels, named(design, c("1", "5", "9", "13"))))
  for (cs in same) {
    got <- fit(x, cs[[2]], cs[[3]])
    check_that(identical(got$TypeT2, want$TypeT2) && identical(got$logLik, want$logLik),
               cs[[1]], ": TypeT2 ", paste(got$TypeT2, collapse = " "), ", want ",
               paste(want$TypeT2, collapse = " "))
  }
  check_that(all(want$TypeT2 > 3), "the shifted column's effect: ", want$TypeT2[1])
  refused <- list(
    list(quote(fit(x, labels, named(design, c("T2", "T1", "T5", "T3")))),
         paste0("the rows of 'design' are named \\(T2, T1, T5, T3\\) but not as the columns ",
                "of 'x' \\(T1, T2, T3, T4\\)")),
    list(quote(fit(x, `colnames<-`(labels, c("a", "b", "c", "d")), design)),
         "the columns of 'labels' are named \\(a, b, c, d\\) but not as the columns of 'x'"),
    list(quote(fit(x, labels, named(design, c("T1", "T1", "T3", "T4")))),
         "the rows of 'design' are named \\(T1, T1, T3, T4\\)"))
  for (cs in refused) {
    e <- error_of(eval(cs[[1]]))
    check_that(inherits(e, "korval_error") && grepl(cs[[2]], conditionMessage(e)),
               deparse(cs[[1]]), ": message '", conditionMessage(e), "'")
  }
})

test_that("rank_groupings orders by AIC or BIC with differences from the best", {
  x <- sim(40, 3, 4, A = 2)
  labels <- rbind(truth = rep(1:3, each = 4), mixed = rep(1:3, 4), none = 0)
  f <- fit(x, labels)
  r <- rank_groupings(f)
  check_that(identical(r$grouping[1], "truth") && r$rank[1] == 1L && r$delta.AIC[1] == 0,
             "best grouping")
  check_that(all(diff(r$AIC) >= 0) && all(r$delta.AIC == r$AIC - min(f$AIC)), "order, deltas")
  b <- rank_groupings(f, by = "BIC")
  check_that(all(c("BIC", "delta.BIC") %in% names(b)) && all(diff(b$BIC) >= 0), "by BIC")
  f$AIC[2] <- NaN
  r <- rank_groupings(f)
  check_that(identical(r$grouping[3], "mixed") && is.na(r$rank[3]), "a NaN criterion comes last")
  f$AIC[2] <- -1e6
  f$converged[2] <- FALSE
  r <- rank_groupings(f)
  check_that(identical(r$grouping[3], "mixed") && is.na(r$rank[3]) && r$delta.AIC[1] == 0,
             "a grouping that did not converge is not ranked")
  check_that(grepl("'by' must be", conditionMessage(error_of(rank_groupings(f, "AICc")))), "by")
  check_that(identical(rank_groupings(f, "aic"), rank_groupings(f, "AIC")) &&
               identical(rank_groupings(f, "Bic"), rank_groupings(f, "BIC")), "by in any case")
})

test_that("scratch the system will not give is an error with its size, never a table of NaN", {
  # A child R under a 3 GB address-space limit: 2000 rows of 1000 columns, row i missing
  # column i (mod 1000), have 1000 patterns of 999 observed cells, whose sufficient statistics
  # take about 8 GB.
  dir <- tempfile("korval-scratch")
  dir.create(dir)
  script <- file.path(dir, "child.R")
  writeLines(c(
    "suppressPackageStartupMessages(library(korval))",
    "set.seed(1)",
    "x <- matrix(rnorm(2000 * 1000), 2000)",
    "x[cbind(1:2000, rep(1:1000, 2))] <- NA",
    "r <- tryCatch(fit(x, rep(1:2, 500), threads = 2),",
    "              error = function(e) conditionMessage(e))",
    "cat(if (is.character(r)) r else 'a result', '\\n')"), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  shell <- paste("ulimit -v 3000000; R_LIBS=", shQuote(libs), " ",
                 shQuote(file.path(R.home("bin"), "Rscript")), " --vanilla ", shQuote(script),
                 " 2>&1", sep = "")
  got <- paste(system2("sh", c("-c", shQuote(shell)), stdout = TRUE), collapse = " ")
  unlink(dir, recursive = TRUE)
  check_that(grepl(paste0("fit needs about 8.01 GB \\(8008272064 bytes\\) for the sufficient ",
                          "statistics of the N = 2000 rows with 1998000 observed cells"), got),
             "the child said: ", got)
})

# ---------------------------------------------------------------------------------------------
# Every check: the message names the argument, the place and the value.

X <- matrix(c(1, 2, 3, 4, 2, 1, 0, 5, 3, 3, 1, 2), 3)
L <- rbind(c(1, 1, 2, 2), c(1, 2, 1, 2))
checks <- list(
  list(quote(fit("a", L)), "'x' must be a numeric matrix"),
  list(quote(fit(array(0, c(2, 2, 2)), L)), "'x' must be a matrix \\(N x n.*it is an array of 2 x 2 x 2"),
  list(quote(fit(matrix(0, 3, 0), matrix(0L, 1, 0))), "'x' must have at least one column"),
  list(quote(fit(replace(X, 5, Inf), L)), "'x' must be finite or NA \\(a missing cell\\); row 2, column 2 is Inf"),
  list(quote(fit(matrix(NA, 2, 4), L)), "'x' has no observed cell: all 8 cells are NA"),
  list(quote(fit(X, c(1, 2))), "'labels' as a vector is one grouping and needs one label per column of 'x' \\(n = 4\\); it has length 2"),
  list(quote(fit(X, matrix(1, 2, 3))), "'labels' must be an M x n matrix with n = 4"),
  list(quote(fit(X, matrix(1, 0, 4))), "'labels' must hold at least one grouping"),
  list(quote(fit(X, rbind(L, c(1, 2, NA, 1)))), "'labels' must not contain NA; grouping 3, column 3"),
  list(quote(fit(X, rbind(L, c(1, 2.5, 1, 1)))), "'labels' must be whole numbers; grouping 3, column 2 is 2.5"),
  list(quote(fit(X, rbind(L, c(1, 3e9, 1, 1)))), "'labels' must lie within .*grouping 3, column 2 is 3e\\+09"),
  list(quote(fit(X, "1")), "'labels' must be an integer matrix"),
  list(quote(fit(X, L, ngroups = c(2, -1))), "'ngroups' must be >= 0 .*grouping 2 is -1"),
  list(quote(fit(X, L, ngroups = 1:3)), "'ngroups' must be a single count or one per grouping"),
  list(quote(fit(X, L, design = matrix(1, 3, 1))), "'design' must be an n x p matrix with n = 4 rows"),
  list(quote(fit(X, L, design = cbind(1, c(1, NaN, 1, 1)))), "'design' must be finite; row 2, column 2 is NaN"),
  list(quote(fit(X, L, design = cbind(rep(1, 4), 2))), "'design' has rank 1 over the observed cells of 'x' \\(the 4 columns"),
  list(quote(fit(replace(X, c(10, 11, 12), NA), L, design = cbind(1, c(0, 0, 0, 1)))),
       "'design' has rank 1 over the observed cells of 'x' \\(the 3 columns"),
  list(quote(fit(X, L, design = "a")), "'design' must be a numeric n x p matrix"),
  list(quote(fit(X, L, design = data.frame(a = 1, b = factor(1:4)))),
       "'design' must be a numeric n x p matrix.*its column 'b' is a factor"),
  list(quote(fit(X, factor(c(1, 1, 2, 2)))), "'labels' must be an integer matrix.*it is a factor"),
  list(quote(fit(data.frame(a = 1:3, b = factor(1:3), c = 1, d = 2), L)),
       "'x' must be a numeric matrix.*its column 'b' is a factor"),
  list(quote(fit(X, L, REML = NA)), "'REML' must be TRUE or FALSE"),
  list(quote(fit(X, L, threads = 0)), "'threads' must be a whole number >= 1"),
  list(quote(fit(X, L, threads = 1.5)), "'threads' must be a whole number >= 1"),
  list(quote(with_threads_option(fit(X, L), 0)),
       "getOption\\(\"korval.threads\"\\) \\(the default of 'threads'\\) must be a whole number >= 1.*it is 0"),
  list(quote(with_threads_option(fit(X, L), c(2, 3))),
       "getOption\\(\"korval.threads\"\\).*it is a vector of length 2 of type double"))

test_that("every argument check stops with a message naming the argument, place and value", {
  for (cs in checks) {
    e <- error_of(eval(cs[[1L]]))
    check_that(inherits(e, "korval_error"), deparse(cs[[1L]]), ": not a korval_error")
    check_that(grepl(cs[[2L]], conditionMessage(e)), deparse(cs[[1L]]), ": message '",
               conditionMessage(e), "'")
  }
})

# ---------------------------------------------------------------------------------------------

if (!is.null(agreement)) {
  cat("\nAgreement with lme4: maximised log-likelihood (REML: restricted), and the largest",
      "relative difference\nof the interior estimates (s, A, B, beta)\n")
  cat(sprintf("%-26s %-5s %20s %20s %10s %9s\n", "data set", "crit.", "lme4", "korval",
              "difference", "estimates"))
  with(agreement, cat(sprintf("%-26s %-5s %20.12f %20.12f %10.1e %9.1e\n", data, criterion,
                              lme4, korval, difference, max.rel.est), sep = ""))
  cat("\n")
}

# ---------------------------------------------------------------------------------------------
# fit over blocks: statistics formed on worker processes (parallel, future), added in any
# order, equal to one call, also over the blocks of a file; the checks of the statistics.

test_that("fit_stats over blocks on worker processes gives fit on all the rows", {
  set.seed(11)
  x <- matrix(rnorm(3000 * 8), 3000, 8) + rnorm(3000) + 1e8  # far from 0
  x[sample(length(x), 2000)] <- NA
  labels <- rbind(rep(1:4, each = 2), rep(1:2, 4))
  design <- cbind(1, rep(0:1, 4))
  for (REML in c(FALSE, TRUE)) {
    want <- fit(x, labels, design, REML = REML)
    blocks <- split(seq_len(nrow(x)), cut(seq_len(nrow(x)), c(0, 1, 64, 700, 3000)))
    cores <- if (.Platform$OS.type == "unix") 2L else 1L
    parts <- parallel::mclapply(blocks, function(r) fit_stats(x[r, , drop = FALSE]),
                                mc.cores = cores)
    forward <- Reduce(add_stats, parts)
    backward <- Reduce(function(a, b) add_stats(b, a), rev(parts))
    expect_equal(forward[4L], 3000)
    for (total in list(forward, backward)) {
      got <- fit_from_stats(total, labels, design, REML = REML)
      expect_equal(got$logLik, want$logLik, tolerance = 1e-12)
      for (col in c("rowvar", "groupvar", "commonvar", "beta1", "beta2")) {
        expect_equal(got[[col]], want[[col]], tolerance = 1e-9)
      }
      expect_identical(got$nobs, want$nobs)
      expect_true(all(got$converged))
    }
  }
})

# A CSV file read in blocks of `rows` rows from an open connection, `width` blocks at a time,
# their statistics formed by form(blocks) on workers and added in the file's order.
fit_file <- function(path, labels, form, rows, width = 2L) {
  con <- file(path, "r")
  on.exit(close(con))
  invisible(readLines(con, 1L))
  next_block <- function() {
    lines <- readLines(con, rows)
    if (length(lines)) as.matrix(read.csv(text = lines, header = FALSE, colClasses = "numeric"))
  }
  total <- NULL
  repeat {
    blocks <- Filter(Negate(is.null), lapply(seq_len(width), function(k) next_block()))
    if (!length(blocks)) break
    for (part in form(blocks)) total <- if (is.null(total)) part else add_stats(total, part)
  }
  list(stats = total, fit = fit_from_stats(total, labels))
}

file_case <- function() {
  set.seed(12)
  x <- matrix(rnorm(1500 * 6), 1500, 6) + rnorm(1500) + 1e6
  x[sample(length(x), 900)] <- NA
  x[1500, ] <- NA  # the last line: a row with no observed cell
  path <- tempfile(fileext = ".csv")
  write.csv(x, path, row.names = FALSE)
  list(path = path, labels = rbind(rep(1:3, each = 2), rep(1:2, 3)),
       want = fit(as.matrix(read.csv(path)), rbind(rep(1:3, each = 2), rep(1:2, 3))))
}

expect_file_fits <- function(case, form) {
  for (rows in c(97L, 512L, 1500L, 4000L)) {  # uneven last block, one block, larger than the file
    got <- fit_file(case$path, case$labels, form, rows)
    expect_equal(got$stats[4L], 1500)
    expect_equal(got$fit$logLik, case$want$logLik, tolerance = 1e-12)
    for (col in c("rowvar", "groupvar", "commonvar", "beta1")) {
      expect_equal(got$fit[[col]], case$want[[col]], tolerance = 1e-9)
    }
    expect_identical(got$fit$nobs, case$want$nobs)
  }
}

test_that("fit over blocks of a file on parallel's workers is fit on the whole file", {
  case <- file_case()
  on.exit(unlink(case$path))
  cores <- if (.Platform$OS.type == "unix") 2L else 1L
  expect_file_fits(case, function(blocks) parallel::mclapply(blocks, fit_stats, mc.cores = cores))
})

test_that("fit over blocks of a file in futures is fit on the whole file", {
  skip_if_not_installed("future")
  case <- file_case()
  old <- future::plan(future::multisession, workers = 2L)
  on.exit({
    future::plan(old)
    unlink(case$path)
  })
  expect_file_fits(case, function(blocks) {
    lapply(lapply(blocks, function(b) future::future(korval::fit_stats(b))), future::value)
  })
})

test_that("the statistics' checks name the argument", {
  s <- fit_stats(matrix(1:6, 2, 3))
  t <- fit_stats(matrix(1:8, 2, 4))
  expect_error(add_stats(s, t), "'a' and 'b' must have the same columns; 'a' has 3, 'b' has 4")
  expect_error(add_stats(s, 1:3), "'b' must be statistics from korval::fit_stats")
  expect_error(fit_from_stats(s, c(1, 1, 2, 2)), "labels")
  expect_error(fit_stats(matrix(c(1, Inf), 1, 2)), "row 1, column 2 is Inf")
})
