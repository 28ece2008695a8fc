# Profile-likelihood confidence intervals of an lmm() fit, as lme4's
# confint(m, method = "profile"): the library's fit_stats_confint on the statistics of the wide
# table the fit holds. As lme4, the model is fitted by maximum likelihood (a REML fit's
# intervals are its ML refit's) and each end is where the signed root deviance
# zeta = sign(x - xhat) sqrt(D(x) - D(xhat)) of the parameter's profile meets
# -/+ qnorm((1 + level) / 2), on lme4's scale: .sig01 (the unit:group SD, when the model has
# one), .sig02 (the unit SD), .sigma, then the fixed effects. A standard deviation whose
# profile does not reach the cut-off before 0 has lower end 0, as in lme4. lme4 reads its ends
# off a spline through a grid of profile points; these are the roots themselves (the two agree
# to about 1e-4 of the value).

.lmm_profile_level <- function(level, call) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    .fail(call, "'level' must be one number strictly between 0 and 1; it is ",
          if (is.numeric(level) && length(level) == 1L) format(level) else
            paste(.shape(level), .what(level)))
  }
  as.double(level)
}

# The library's intervals for sqrt(s), sqrt(A), sqrt(B), beta: a (3 + p) x 2 matrix. Each end
# is one library call on a worker thread (every core unless getOption("korval.threads") says
# otherwise; the bits of one call) while R's thread answers Ctrl-C (r/src/profile.cpp).
.lmm_profile_ends <- function(object, level, call) {
  w <- object$wide
  if (!is.null(w$XR)) {
    .fail(call, "profile intervals need a fixed-effects design shared by the units, and ",
          "this fit has covariates that vary by unit (", paste(w$by_unit, collapse = ", "),
          ") with more values than the wide form's 4096 cells hold: use method = \"Wald\"")
  }
  Y <- unname(w$Y)
  storage.mode(Y) <- "double"
  Fm <- unname(w$F)
  storage.mode(Fm) <- "double"
  threads <- .as_threads(NULL, call)
  out <- .Call(C_korval_confint_table, Y, Fm, as.integer(object$labels), level, threads)
  if (is.character(out)) {
    .fail(call, "out of ", if (out == "threads") "threads" else "memory",
          ": the profile intervals of ", nrow(Y), " units x ", ncol(Y), " cells cannot have ",
          if (out == "scratch") "the statistics' scratch" else "their workers")
  }
  matrix(out, ncol = 2L, byrow = TRUE)
}

.lmm_confint_profile <- function(object, parm, level, call) {
  level <- .lmm_profile_level(level, call)
  ends <- .lmm_profile_ends(object, level, call)
  b <- object$coefficients
  grouped <- length(object$labels) && max(object$labels) > 0L
  # lme4's order: the unit:group SD (when the model has the term), the unit SD, the residual
  # SD, the fixed effects.
  rows <- c(if (grouped) 2L, 3L, 1L, 3L + seq_along(b))
  out <- ends[rows, , drop = FALSE]
  nsig <- if (grouped) 2L else 1L
  rownames(out) <- c(sprintf(".sig%02d", seq_len(nsig)), ".sigma", names(b))
  colnames(out) <- paste(format(100 * c((1 - level) / 2, 1 - (1 - level) / 2), trim = TRUE),
                         "%")
  bad <- which(is.nan(out) | is.na(out), arr.ind = TRUE)
  if (nrow(bad)) {
    out[is.nan(out)] <- NA_real_
    what <- unique(rownames(out)[bad[, 1L]])
    warning(structure(class = c("korval_warning", "warning", "condition"), list(
      message = paste0("the profile of ", paste0("'", what, "'", collapse = ", "),
                       " does not reach the cut-off on every side (or its fit fails): NA"),
      call = call)))
  }
  if (!missing(parm)) {
    if (is.character(parm)) {
      # lme4's groups of rows.
      parm <- unlist(lapply(parm, function(q) {
        if (identical(q, "theta_")) return(rownames(out)[seq_len(nsig + 1L)])
        if (identical(q, "beta_")) return(names(b))
        q
      }))
      unknown <- setdiff(parm, rownames(out))
      if (length(unknown)) {
        .fail(call, "'parm' must name rows of the intervals (", paste(rownames(out), collapse = ", "),
              ", or \"theta_\", \"beta_\"); '", unknown[1L], "' is none")
      }
    } else if (!is.numeric(parm) || anyNA(parm) || any(parm < 1 | parm > nrow(out) | parm != round(parm))) {
      .fail(call, "'parm' must be row names or row numbers 1..", nrow(out))
    }
    out <- out[parm, , drop = FALSE]
  }
  out
}
