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
