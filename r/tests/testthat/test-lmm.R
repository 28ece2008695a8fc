# lmm() and lmm_compare() on long data against lme4's lmer: the oats split plot, a trial
# whose treatment is assigned per subject and subjects of distinct ages (covariates that vary
# by unit), REML and ML.

long_data <- function(name) {
  file <- system.file("extdata", paste0(name, "-long.csv"), package = "korval")
  d <- read.csv(file, stringsAsFactors = TRUE)
  if (name == "oats") d$nitro <- factor(d$nitro)
  d
}
cases <- list(
  oats = list(formula = Y ~ nitro + Variety + (1 | Block/Variety), unit = "Block",
              key = "Variety:Block", base = Y ~ nitro + Variety + (1 | Block),
              candidates = list("Variety", ~ nitro, "Variety:nitro"), best = "Variety"),
  treatment = list(formula = y ~ treat + time + arm + (1 | subject/arm), unit = "subject",
                   key = "arm:subject", base = y ~ treat + time + arm + (1 | subject),
                   candidates = list("arm", "time"), best = "arm"),
  # a subject's age, one value per subject (300 distinct): a design per unit (fit_design)
  age = list(formula = y ~ age + time + arm + (1 | subject/arm), unit = "subject",
             key = "arm:subject", base = y ~ age + time + arm + (1 | subject),
             candidates = list("arm", "time"), best = "arm"))
near <- function(got, want, tol) {
  # Entries of a vector are held to the vector's scale.
  all(abs(unname(unlist(got)) - unname(unlist(want))) <= tol * max(abs(unlist(want))))
}

test_that("lmm agrees with lme4 on every quantity, REML and ML", {
  skip_if_not_installed("lme4")
  ctrl <- lme4::lmerControl(optimizer = "bobyqa",
                            optCtrl = list(rhoend = 1e-12, maxfun = 1e5))
  for (name in names(cases)) for (reml in c(TRUE, FALSE)) {
    cs <- cases[[name]]
    d <- long_data(name)
    m <- lmm(cs$formula, d, REML = reml)
    l <- lme4::lmer(cs$formula, d, REML = reml, control = ctrl)
    what <- paste(name, if (reml) "REML" else "ML")
    expect_gte(as.numeric(logLik(m)), as.numeric(logLik(l)) - 1e-8, label = what)
    expect_equal(attr(logLik(m), "df"), attr(logLik(l), "df"))
    expect_equal(nobs(m), nobs(l))
    expect_true(near(fixef(m), lme4::fixef(l), 1e-6), label = what)
    vl <- as.data.frame(lme4::VarCorr(l))
    vm <- VarCorr(m)
    expect_true(near(vm$vcov[match(vl$grp, vm$grp)], vl$vcov, 1e-6), label = what)
    expect_true(near(vcov(m), as.matrix(vcov(l)), 1e-4), label = what)
    for (k in c(cs$unit, cs$key)) {
      rl <- lme4::ranef(l)[[k]]
      rm <- ranef(m)[[k]]
      expect_true(near(rm[rownames(rl), 1], rl[, 1], 1e-6), label = paste(what, k))
    }
    expect_true(near(fitted(m), fitted(l), 1e-6), label = what)
    expect_true(near(residuals(m), residuals(l), 1e-6), label = what)
    expect_equal(sigma(m), sigma(l), tolerance = 1e-6)
    expect_equal(AIC(m), AIC(l), tolerance = 1e-8)
  }
})

test_that("anova refits REML fits by ML and gives lme4's likelihood-ratio test", {
  skip_if_not_installed("lme4")
  for (name in names(cases)) {
    cs <- cases[[name]]
    d <- long_data(name)
    a <- anova(lmm(cs$base, d), lmm(cs$formula, d))
    b <- suppressMessages(anova(lme4::lmer(cs$base, d), lme4::lmer(cs$formula, d)))
    expect_equal(a$Chisq[2], b$Chisq[2], tolerance = 1e-6)
    expect_equal(a[["Pr(>Chisq)"]][2], b[["Pr(>Chisq)"]][2], tolerance = 1e-5)
  }
})

test_that("lmm_compare ranks the candidates and each fit is lmm's", {
  for (name in names(cases)) {
    cs <- cases[[name]]
    d <- long_data(name)
    cmp <- lmm_compare(cs$base, d, cs$candidates)
    expect_identical(cmp$table$grouping[1], cs$best)
    expect_equal(sum(cmp$table$weight), 1)
    alone <- lmm(cs$formula, d, REML = FALSE)
    expect_equal(as.numeric(logLik(cmp$fits[[cs$best]])), as.numeric(logLik(alone)))
    chi <- cmp$table$Chisq[cmp$table$grouping == cs$best]
    expect_equal(chi, anova(lmm(cs$base, d, REML = FALSE), alone)$Chisq[2])
  }
})

test_that("predict, coef, confint, update, summary and plot work as in lme4", {
  d <- long_data("treatment")
  m <- lmm(y ~ treat + time + arm + (1 | subject/arm), d)
  ok <- !is.na(d$y)
  expect_equal(unname(predict(m, d[ok, ])), unname(fitted(m)))
  fixed <- predict(m, d[ok, ], re.form = NA)
  expect_equal(unname(fixed), unname(drop(model.matrix(~ treat + time + arm, d[ok, ]) %*%
                                          fixef(m))))
  new <- data.frame(subject = "zz", treat = "drug", arm = "left", time = 2)
  expect_error(predict(m, new), "unit 'zz' was not in the data fitted")
  expect_equal(unname(predict(m, new, allow.new.levels = TRUE)),
               unname(fixef(m)[1] + 2 * fixef(m)["time"]))
  expect_equal(nrow(coef(m)$subject), 24L)
  ci <- confint(m)
  expect_true(all(ci[, 1] <= ci[, 2]))
  expect_equal(as.numeric(logLik(update(m, REML = FALSE))),
               as.numeric(logLik(lmm(y ~ treat + time + arm + (1 | subject/arm), d,
                                     REML = FALSE))))
  out <- capture.output(print(summary(m)))
  for (part in c("REML criterion", "Scaled residuals", "Random effects", "arm:subject",
                 "Fixed effects", "Correlation of Fixed Effects")) {
    expect_true(any(grepl(part, out, fixed = TRUE)), label = part)
  }
  pdf(NULL)
  expect_silent(plot(m))
  dev.off()
})

test_that("formulas outside the family are errors naming the term", {
  d <- long_data("treatment")
  for (case in list(
    list(y ~ time + (time | subject), "(time | subject) is outside the family"),
    list(y ~ time + (1 | subject) + (1 | arm), "crossed intercepts"),
    list(y ~ time, "no random intercept"),
    list(y ~ time + (1 | subject) + (1 | arm:time), "does not nest in the unit 'subject'"),
    list(y ~ time + (1 | patient), "no column 'patient'"))) {
    expect_error(lmm(case[[1]], d), case[[2]], fixed = TRUE)
  }
})

test_that("the wide form does not depend on the order of the rows; replicates are cells", {
  skip_if_not_installed("lme4")
  # Two observations of each arm and time per subject (replicates), rows shuffled, the unit
  # as text, a missing response: the same fit as lmer's, and as the rows in order.
  d <- long_data("treatment")
  d2 <- rbind(d, transform(d, y = y + seq_along(y) %% 5 - 2))
  set.seed(7)
  d2 <- d2[sample(nrow(d2)), ]
  m <- lmm(y ~ treat + time + arm + (1 | subject/arm), d2)
  l <- lme4::lmer(y ~ treat + time + arm + (1 | subject/arm), d2)
  expect_equal(as.numeric(logLik(m)), as.numeric(logLik(l)), tolerance = 1e-8)
  expect_true(near(fixef(m), lme4::fixef(l), 1e-6))
  expect_equal(ncol(m$wide$Y), 2L * 2L * 3L * 2L)  # arm x time x treatment x replicate
  expect_true(near(fitted(m), fitted(l)[names(fitted(m))], 1e-6))
  o <- lmm(y ~ treat + time + arm + (1 | subject/arm), d2[order(as.integer(rownames(d2))), ])
  expect_equal(as.numeric(logLik(o)), as.numeric(logLik(m)), tolerance = 1e-12)
  # Cells beyond the wide form's limit are an error with their number.
  big <- data.frame(y = seq_len(5000), x = seq_len(5000), u = rep(1:2, 2500))
  expect_error(lmm(y ~ x + (1 | u), big), "fall into 5000 cells", fixed = TRUE)
})

test_that("a fit's parts formed on first use read as fields, by $ and [[", {
  d <- long_data("oats")
  m <- lmm(Y ~ nitro + Variety + (1 | Block/Variety), d)
  expect_identical(m$vcov, vcov(m))
  expect_identical(unname(m[["residuals"]]), unname(residuals(m)))
  expect_identical(m$coef, fixef(m))  # a list's partial match
  expect_identical(names(m$ranef), c("Variety:Block", "Block"))
  expect_null(m$nothing)
  m$fitted <- 0
  expect_identical(m$fitted, 0)
  cmp <- lmm_compare(Y ~ nitro + Variety + (1 | Block), d, list("Variety", ~ nitro))
  f <- cmp$fits[["nitro"]]
  expect_identical(deparse(formula(f)), "Y ~ nitro + Variety + (1 | Block) + (1 | Block:nitro)")
  expect_identical(f$call$formula, formula(f))
  expect_equal(as.numeric(logLik(eval(f$call, list(d = d)))), as.numeric(logLik(f)))
})

test_that("the wide form's codes are those of match and unique, in both of its tables", {
  # The cell of an observation: its combination of codes and its replicate within the unit,
  # numbered by first appearance. Few codes take a direct table, many a hash table.
  reference <- function(unit, cols) {
    k <- do.call(paste, c(cols, sep = ","))
    k <- match(k, unique(k))
    rep <- stats::ave(seq_along(unit), unit, k, FUN = seq_along)
    cell <- match(paste(k, rep), unique(paste(k, rep)))
    list(unit = match(unit, unique(unit)), cell = cell, first = match(seq_len(max(cell)), cell))
  }
  set.seed(11)
  for (codes in list(c(3, 4), c(1500, 30))) {
    N <- 3000L
    unit <- sample(40, N, TRUE)
    cols <- lapply(codes, function(m) sample(m, N, TRUE))
    y <- rnorm(N)
    w <- .Call(korval:::C_korval_lmm_wide, unit, cols, y, 1e9)
    r <- reference(unit, cols)
    expect_identical(w[c("unit", "cell", "first")], r, label = paste(codes, collapse = " x "))
    expect_identical(w$Y[cbind(w$unit, w$cell)], y)
    expect_identical(sum(!is.na(w$Y)), N)
  }
})

test_that("a covariate per unit gives the same fit as cells of its values or a design per unit", {
  # The age data fit in 2,400 cells (each subject's age its own); with at most 1,000 cells the
  # age leaves the cells and each subject carries its own design (the library's fit_design).
  d <- long_data("age")
  f <- y ~ age + time + arm + (1 | subject/arm)
  cells <- korval:::.lmm_wide(f, d, call = NULL)
  own <- korval:::.lmm_wide(f, d, call = NULL, max_cells = 1000)
  expect_null(cells$XR)
  expect_equal(dim(own$XR), c(300L, 8L, 4L))
  expect_identical(own$by_unit, "age")
  for (REML in c(TRUE, FALSE)) {
    a <- korval:::.lmm_fit(cells, matrix(cells$labels, 1L), REML, 1L, NULL)
    b <- korval:::.lmm_fit(own, matrix(own$labels, 1L), REML, 1L, NULL)
    expect_equal(b$logLik, a$logLik, tolerance = 1e-12)
    for (k in c("rowvar", "groupvar", "commonvar", attr(a, "fixed"))) {
      expect_equal(b[[k]], a[[k]], tolerance = 1e-8)
    }
  }
  m <- korval:::.lmm_object(own, own$labels, own$group_levels,
                            korval:::.lmm_fit(own, matrix(own$labels, 1L), FALSE, 1L, NULL),
                            1L, FALSE, quote(lmm()), f, own$group)
  expect_error(confint(m), "vary by unit \\(age\\).*method = \"Wald\"")
  expect_equal(dim(confint(m, method = "Wald")), c(7L, 2L))
})
