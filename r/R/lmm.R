# lmm(): lme4's formulas on long data, for the model family korval fits,
#   y ~ <fixed effects> + (1 | unit) + (1 | unit:group)   (or (1 | unit/group), or the unit
#   alone),
# and the methods an lme4 user calls on the result. The observations of a unit are one row of
# the wide form that fit() takes; its columns (the cells) are the distinct combinations of the
# group, the fixed-effects design row and the replicate within the unit. A covariate that
# varies by unit (a treatment per subject) gives each of its values cells of their own, which
# the units of the other values miss, so that the design stays shared; when that would give
# too many cells (a subject's age), it is left out of the cells and each unit carries its own
# design (the library's fit_design, pooled per missing-cell pattern).
# After the library's fit, the fixed effects' covariance and the conditional modes come from
# the library's fit_effects (closed form per missing-cell pattern), only when first read.

.lmm_family <- "y ~ fixed + (1 | unit) + (1 | unit:group)"

.lmm_fail <- function(call, ...) .fail(call, ...)

# The fixed formula, the unit and the group (or NULL) of a formula of the family.
.lmm_parse <- function(formula, call) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    .lmm_fail(call, "'formula' must be a two-sided formula of the family ", .lmm_family)
  }
  labs <- attr(terms(formula), "term.labels")
  bars <- grepl("|", labs, fixed = TRUE)
  unit <- NULL
  group <- NULL
  pairs <- list()
  for (t in labs[bars]) {
    e <- str2lang(t)
    if (!identical(e[[2L]], 1) && !identical(e[[2L]], 1L)) {
      .lmm_fail(call, "the term (", t, ") is outside the family ", .lmm_family,
                " (random intercepts of a unit and of its groups only)")
    }
    rhs <- e[[3L]]
    if (is.name(rhs)) {
      u <- as.character(rhs)
      if (!is.null(unit) && unit != u) {
        .lmm_fail(call, "(1 | ", unit, ") and (1 | ", u, ") are crossed intercepts, outside ",
                  "the family ", .lmm_family)
      }
      unit <- u
    } else if (is.call(rhs) && as.character(rhs[[1L]]) %in% c("/", ":") &&
               is.name(rhs[[2L]]) && is.name(rhs[[3L]])) {
      a <- as.character(rhs[[2L]])
      b <- as.character(rhs[[3L]])
      if (as.character(rhs[[1L]]) == "/") unit <- a
      pairs[[length(pairs) + 1L]] <- c(a, b)
    } else {
      .lmm_fail(call, "the term (", t, ") is outside the family ", .lmm_family)
    }
  }
  if (is.null(unit) && length(pairs)) unit <- pairs[[1L]][1L]
  if (is.null(unit)) {
    .lmm_fail(call, "'formula' has no random intercept (1 | unit); the family is ", .lmm_family)
  }
  for (p in pairs) {
    if (!(unit %in% p)) {
      .lmm_fail(call, "the term (1 | ", paste(p, collapse = ":"), ") does not nest in the ",
                "unit '", unit, "'; the family is ", .lmm_family)
    }
    g <- setdiff(p, unit)
    if (!length(g)) g <- unit
    if (!is.null(group) && group != g) {
      .lmm_fail(call, "two nested terms ('", group, "' and '", g, "'); the family is ",
                .lmm_family)
    }
    group <- g
  }
  fixed_labs <- labs[!bars]
  rhs <- if (length(fixed_labs)) paste(fixed_labs, collapse = " + ") else "1"
  if (attr(terms(formula), "intercept") == 0L) rhs <- paste("0 +", rhs)
  fixed <- as.formula(paste(deparse(formula[[2L]], width.cutoff = 500L), "~", rhs),
                      env = environment(formula))
  list(fixed = fixed, unit = unit, group = group)
}

# Whether every element of a double vector or matrix is finite (one pass in C, no copy).
.all_finite <- function(v) {
  scan <- .Call(C_korval_fit_scan, v)
  scan[1L] == 0 && scan[2L] == length(v)
}

# Long data in the wide form: Y (units x cells), the design F (cells x p), the codes.
.lmm_wide <- function(formula, data, factors = character(), call, max_cells = 4096) {
  if (!is.data.frame(data)) {
    .lmm_fail(call, "'data' must be a data frame of observations (long form); it is ",
              .what(data))
  }
  f <- .lmm_parse(formula, call)
  vars <- c(f$unit, f$group, factors)
  missing_vars <- setdiff(vars, names(data))
  if (length(missing_vars)) {
    .lmm_fail(call, "'data' has no column '", missing_vars[1L], "' (named in the formula or ",
              "the groupings); its columns are ", paste(names(data), collapse = ", "))
  }
  mf <- model.frame(f$fixed, data, na.action = na.pass)
  # The complete observations (complete.cases only when some column used has an NA).
  if (any(vapply(mf, anyNA, NA)) ||
      any(vapply(vars, function(v) anyNA(.subset2(data, v)), NA))) {
    keep <- stats::complete.cases(mf) & stats::complete.cases(data[, vars, drop = FALSE])
  } else {
    keep <- rep(TRUE, nrow(mf))
  }
  if (!any(keep)) {
    .lmm_fail(call, "'data' has no complete observation (response, fixed effects, unit and ",
              "groups all present)")
  }
  tt <- attr(mf, "terms")
  if (!all(keep)) {  # as lme4: the incomplete rows left out, their unused levels dropped
    mf <- mf[keep, , drop = FALSE]
    mf[] <- lapply(mf, function(v) if (is.factor(v)) droplevels(v) else v)
    attr(mf, "terms") <- tt
  }
  X <- model.matrix(attr(mf, "terms"), mf)
  y <- mf[[1L]]  # the response, without the row names model.response() gives it
  if (!is.numeric(y) || !.all_finite(as.double(y))) {
    .lmm_fail(call, "the response must be numeric and finite")
  }
  if (!.all_finite(X)) {
    i <- which(!is.finite(rowSums(X)))[1L]
    .lmm_fail(call, "the fixed effects must be finite; observation ", rownames(mf)[i],
              " has ", paste(colnames(X), "=", format(X[i, ]), collapse = ", "))
  }
  all_kept <- all(keep)
  d <- lapply(setNames(vars, vars), function(v) if (all_kept) data[[v]] else data[[v]][keep])
  # Positive integer codes, one per distinct value: a factor's own, else by first appearance.
  code <- function(v) if (is.factor(v)) v else match(v, unique(v))  # (C reads a factor's codes)
  uv <- d[[f$unit]]
  # The cell of an observation: the distinct combination of the codes of its design
  # variables, group and factors, and its replicate within the unit (src/wide.cpp). When that
  # gives more than max_cells cells, the variables constant within every unit but not across them
  # (a subject's age) are left out: each unit then carries its own design (XR, for the
  # library's fit_design).
  cells <- function(vars) {
    cols <- c(lapply(mf[-1L][vars], function(v) if (is.matrix(v)) NULL else code(v)),
              lapply(c(f$group, factors), function(v) code(d[[v]])))
    if (any(vapply(mf[-1L], is.matrix, NA))) {
      cols <- c(list(code(do.call(paste, c(as.data.frame(X), list(sep = "\r"))))), cols)
    }
    .Call(C_korval_lmm_wide, code(uv), cols[!vapply(cols, is.null, NA)], as.double(y), max_cells)
  }
  by_unit <- logical(length(mf) - 1L)
  wide <- cells(!by_unit)
  if (!is.list(wide)) {
    uc <- as.integer(code(uv))
    u1 <- match(uc, uc)  # the first observation of each observation's unit
    by_unit <- vapply(mf[-1L], function(v) {
      if (is.matrix(v)) return(FALSE)
      cv <- as.integer(code(v))
      all(cv == cv[u1]) && any(cv != cv[1L])
    }, NA)
    if (any(by_unit)) wide <- cells(!by_unit)
  }
  if (!is.list(wide)) {
    .lmm_fail(call, "the observations fall into ", format(wide, scientific = FALSE),
              " cells (distinct group, design row and replicate) across the units, above ",
              max_cells, ": a covariate that varies continuously within the units does not fit ",
              "the wide form")
  }
  first <- wide$first
  cell <- wide$cell
  n <- length(first)
  ulev <- if (is.factor(uv)) levels(uv)[wide$levels] else unique(uv)
  unit <- structure(wide$unit, levels = as.character(ulev), class = "factor")
  gval <- if (!is.null(f$group)) as.character(d[[f$group]][first])
  Y <- wide$Y
  out <- list(fixed = f$fixed, unit = f$unit, group = f$group, y = as.numeric(y), X = X,
              unit_f = unit, cell = cell, Y = Y, F = X[first, , drop = FALSE],
              rows = if (.row_names_info(data) >= 0L) rownames(data)[keep] else
                if (all_kept) seq_along(keep) else which(keep),
              terms = attr(mf, "terms"), xlevels = .getXlevels(terms(mf), mf),
              contrasts = attr(X, "contrasts"), first = first, d = d)
  if (any(by_unit)) {  # units x cells x p: each unit's own design, a missing cell's as the first
    XR <- array(rep(out$F, each = nlevels(unit)), c(nlevels(unit), n, ncol(X)))
    for (j in seq_len(ncol(X))) XR[cbind(as.integer(unit), cell, j)] <- X[, j]
    out$XR <- XR
    out$by_unit <- names(by_unit)[by_unit]
  }
  if (!is.null(gval)) {
    levels <- unique(gval)
    out$labels <- match(gval, levels)
    out$group_levels <- levels
  } else {
    out$labels <- integer(n)
    out$group_levels <- character()
  }
  out
}

# X'V^-1 X summed over the units, the conditional modes of the unit and unit:group effects and
# their conditional variances (NA for a group a unit observes no cell of): the library's
# fit_effects, over blocks of 2^20 units (the information added in their order).
.lmm_effects <- function(w, labels, s, A, B, beta) {
  Y <- w$Y
  N <- nrow(Y)
  n <- ncol(Y)
  p <- length(beta)
  G <- if (length(labels)) max(c(0L, labels)) else 0L
  lab <- as.integer(labels)
  XtVX <- matrix(0, p, p)
  b <- vb <- numeric(N)
  a <- va <- matrix(0, N, G)
  shared <- if (p) as.double(w$F) else 0
  block <- 2^20
  finite <- all(is.finite(c(s, A, B, beta)))  # NaN in the tables then: no scratch
  for (k in seq_len(ceiling(N / block))) {
    rows <- ((k - 1) * block + 1):min(N, k * block)
    design <- if (is.null(w$XR)) shared else if (p) as.double(w$XR[rows, , , drop = FALSE]) else 0
    r <- .C(C_fit_effects, as.double(Y[rows, , drop = FALSE]), as.integer(c(length(rows), n, p,
            !is.null(w$XR))), design, lab, as.integer(G), as.double(c(s, A, B)),
            if (p) as.double(beta) else 0, info = double(p * p), unit = double(2 * length(rows)),
            group = double(2 * length(rows) * G), NAOK = TRUE)
    if (finite && (anyNA(r$info) || anyNA(r$unit[seq_along(rows)]))) {
      stop("lmm: no memory for the random effects of units ", rows[1L], " to ",
           rows[length(rows)], call. = FALSE)
    }
    XtVX <- XtVX + matrix(r$info, p, p)
    b[rows] <- r$unit[seq_along(rows)]
    vb[rows] <- r$unit[length(rows) + seq_along(rows)]
    if (G) {
      g <- array(r$group, c(length(rows), G, 2L))
      a[rows, ] <- g[, , 1L]
      va[rows, ] <- g[, , 2L]
    }
  }
  va[is.nan(va)] <- NA_real_
  list(XtVX = XtVX, b = b, vb = vb, a = a, va = va)
}

# One korval_lmm from row m of a fit() table. What the fit gives is held at once; the fixed
# effects' covariance, the conditional modes and their variances, the fitted values and the
# residuals are formed on first use (see .lmm_lazy). 'make' (a function of the object's cache)
# stands for the formula and the call when they are formed on first use too (lmm_compare's).
.lmm_object <- function(w, labels, levels, est, m, REML, call, formula, group, make = NULL) {
  fixed <- attr(est, "fixed")
  beta <- vapply(fixed, function(k) est[[k]][m], 0)
  names(beta) <- colnames(w$X)
  grouped <- length(labels) && max(labels) > 0L
  cache <- new.env(parent = emptyenv())
  cache$s <- est$rowvar[m]
  cache$A <- est$groupvar[m]
  cache$B <- est$commonvar[m]
  if (is.null(make)) {
    cache$call <- call
    cache$formula <- formula
  } else {
    cache$make <- make
  }
  vc <- c(cache$B, cache$s)
  vnames <- c(w$unit, "Residual")
  se <- c(est$se.commonvar[m], est$se.rowvar[m])
  if (grouped) {
    vc <- c(cache$A, vc)
    vnames <- c(paste0(group, ":", w$unit), vnames)
    se <- c(est$se.groupvar[m], se)
  }
  structure(list(
    call = NULL, formula = NULL, REML = REML, coefficients = beta, vcov = NULL,
    varcomp = setNames(vc, vnames), varcomp.se = setNames(se, vnames), sigma = sqrt(cache$s),
    ranef = NULL, condVar = NULL, fitted = NULL, residuals = NULL, logLik = est$logLik[m],
    df = est$npar[m], nobs = est$nobs[m], converged = est$converged[m], wide = w,
    labels = labels, group_levels = levels, group = group, b = NULL, a = NULL,
    .cache = cache),
    class = "korval_lmm")
}

# The parts of a korval_lmm formed on first use, through $ and [[ (so every method and any
# code that reads them finds them): a fit in lmm_compare's list costs only what is read of it.
.lmm_lazy <- c("vcov", "ranef", "condVar", "fitted", "residuals", "b", "a", "formula", "call")

.lmm_get <- function(x, name) {
  cache <- .subset2(x, ".cache")
  if (!exists(name, envir = cache, inherits = FALSE)) {
    if (name %in% c("formula", "call")) cache$make(cache) else .lmm_fill(x, cache)
  }
  get(name, envir = cache, inherits = FALSE)
}

# (A part that was assigned, x$fitted <- v, is read as assigned.)
`$.korval_lmm` <- function(x, name) {
  k <- pmatch(name, names(x))  # a list's $: exact, else a unique partial match
  if (is.na(k)) return(NULL)
  v <- .subset2(x, k)
  if (is.null(v) && names(x)[k] %in% .lmm_lazy) .lmm_get(x, names(x)[k]) else v
}

`[[.korval_lmm` <- function(x, i, ...) {
  v <- .subset2(x, i, ...)
  if (is.null(v) && is.character(i) && length(i) == 1L && i %in% .lmm_lazy) .lmm_get(x, i) else v
}

# The effects of a fit from its variances and fixed effects, into its cache.
.lmm_fill <- function(x, cache) {
  w <- .subset2(x, "wide")
  labels <- .subset2(x, "labels")
  levels <- .subset2(x, "group_levels")
  group <- .subset2(x, "group")
  beta <- .subset2(x, "coefficients")
  grouped <- length(labels) && max(labels) > 0L
  e <- .lmm_effects(w, labels, cache$s, cache$A, cache$B, beta)
  V <- solve(e$XtVX)
  dimnames(V) <- list(names(beta), names(beta))
  units <- levels(w$unit_f)
  u <- as.integer(w$unit_f)
  ranef <- list()
  condvar <- list()
  ranef[[w$unit]] <- data.frame(`(Intercept)` = e$b, row.names = units, check.names = FALSE)
  condvar[[w$unit]] <- e$vb
  fitted <- drop(w$X %*% beta) + e$b[u]
  if (grouped) {
    key <- paste0(group, ":", w$unit)
    present <- which(!is.na(e$va), arr.ind = TRUE)
    present <- present[order(present[, 2L], present[, 1L]), , drop = FALSE]
    rn <- paste0(levels[present[, 2L]], ":", units[present[, 1L]])
    ranef[[key]] <- data.frame(`(Intercept)` = e$a[present], row.names = rn,
                               check.names = FALSE)
    condvar[[key]] <- e$va[present]
    ranef <- ranef[c(key, w$unit)]
    condvar <- condvar[c(key, w$unit)]
    fitted <- fitted + e$a[cbind(u, labels[w$cell])]
  }
  cache$vcov <- V
  cache$ranef <- ranef
  cache$condVar <- condvar
  cache$fitted <- fitted
  cache$residuals <- w$y - fitted
  cache$b <- e$b
  cache$a <- e$a
  invisible(cache)
}

# fit() on the wide form, which holds by construction what fit() checks of the data and the
# labels (the response finite or NA, every cell observed in some unit, whole labels >= 0):
# the design's rank and the threads are checked here. With a design per unit (w$XR), the
# library's fit_design statistics of the wide form, fitted on one thread.
.lmm_fit <- function(w, L, REML, threads, call) {
  storage.mode(L) <- "integer"
  if (!is.null(w$XR)) return(.lmm_fit_design(w, L, REML, call))
  design <- .fit_design(w$F, w$Y, call, rep(TRUE, ncol(w$Y)))
  .fit_checked(w$Y, L, .as_ngroups(NULL, L, call), design, REML, .as_threads(threads, call),
               call)
}

.lmm_fit_design <- function(w, L, REML, call) {
  dims <- dim(w$XR)
  if (qr(w$X)$rank < dims[3L]) {
    .lmm_fail(call, "the fixed effects (", paste(colnames(w$X), collapse = ", "), ") have rank ",
              qr(w$X)$rank, " over the observations, less than their ", dims[3L], " columns")
  }
  d3 <- as.integer(dims)
  len <- .C(C_fit_stats_design_length, w$Y, d3, len = double(1L), NAOK = TRUE)$len
  if (!is.finite(len)) .lmm_fail(call, "out of memory: no scratch for the statistics")
  # The origin, n x (p + 1): each cell's mean design and response over its observations.
  obs <- !is.na(w$Y)
  cnt <- colSums(obs)
  origin <- c(vapply(seq_len(d3[3L]), function(j) colSums(w$XR[, , j] * obs) / cnt,
                     numeric(d3[2L])), colSums(w$Y, na.rm = TRUE) / cnt)
  s <- .C(C_fit_stats_design, w$Y, d3, as.double(w$XR), as.double(origin), s = double(len),
          NAOK = TRUE)$s
  if (!identical(s[1L], 1263686500)) .lmm_fail(call, "out of memory: no scratch for the statistics")
  L <- matrix(as.integer(L), nrow(L))
  M <- nrow(L)
  p <- d3[3L]
  g <- as.integer(pmax(apply(L, 1L, max), 0L))
  est <- .C(C_fit_stats_design_fit, s, d3[2:3], L, M, g, as.integer(REML),
            est = double(M * (.fit_columns + p)))$est
  est <- matrix(est, M, .fit_columns + p)
  if (anyNA(est[, 13L])) .lmm_fail(call, "out of memory: no scratch for the fit")
  .fit_result(est, L, w$F, REML)
}

lmm <- function(formula, data, REML = TRUE, threads = NULL) {
  call <- match.call()
  if (!is.logical(REML) || length(REML) != 1L || is.na(REML)) {
    .lmm_fail(sys.call(), "'REML' must be TRUE or FALSE")
  }
  w <- .lmm_wide(formula, data, call = sys.call())
  est <- .lmm_fit(w, matrix(w$labels, nrow = 1L), REML, threads, sys.call())
  .lmm_object(w, w$labels, w$group_levels, est, 1L, REML, call, formula, w$group)
}

# Candidate groupings of the cells, fitted in one call and ranked by AIC.
lmm_compare <- function(formula, data, groupings, REML = FALSE, threads = NULL) {
  call <- match.call()
  g <- lapply(groupings, function(v) {
    if (inherits(v, "formula")) v <- deparse(v[[length(v)]])
    if (!is.character(v) || length(v) != 1L || !nzchar(v)) {
      .lmm_fail(sys.call(-1L), "'groupings' must name factors of 'data' (\"Variety\", ",
                "\"Variety:nitro\") or be one-sided formulas (~ Variety)")
    }
    v
  })
  names_g <- gsub("[[:space:]]", "", unlist(g))
  factors <- unique(unlist(strsplit(names_g, ":", fixed = TRUE)))
  w <- .lmm_wide(formula, data, factors, sys.call())
  if (!is.null(w$group)) {
    .lmm_fail(sys.call(), "the formula carries (1 | ", w$unit, ":", w$group, "); give (1 | ",
              w$unit, ") only and the candidates as 'groupings'")
  }
  cells <- lapply(w$d, `[`, w$first)
  labs <- list(integer(nrow(w$F)))
  levs <- list(character())
  for (v in names_g) {
    parts <- strsplit(v, ":", fixed = TRUE)[[1L]]
    k <- if (length(parts) == 1L) as.character(cells[[v]]) else
      do.call(paste, c(lapply(parts, function(f) as.character(cells[[f]])), list(sep = ":")))
    lv <- unique(k)
    labs[[length(labs) + 1L]] <- match(k, lv)
    levs[[length(levs) + 1L]] <- lv
  }
  L <- do.call(rbind, labs)
  rownames(L) <- c("(none)", names_g)
  est <- .lmm_fit(w, L, REML, threads, sys.call())
  base <- est$logLik[1L]
  chisq <- c(NA, pmax(0, 2 * (est$logLik[-1L] - base)))
  tab <- data.frame(grouping = rownames(L), logLik = est$logLik, npar = est$npar,
                    AIC = est$AIC, BIC = est$BIC, stringsAsFactors = FALSE)
  tab$delta.AIC <- tab$AIC - min(tab$AIC)
  tab$delta.BIC <- tab$BIC - min(tab$BIC)
  wt <- exp(-0.5 * tab$delta.AIC)
  tab$weight <- wt / sum(wt)
  tab$Chisq <- chisq
  tab$p.value <- c(NA, stats::pchisq(chisq[-1L], 1, lower.tail = FALSE))
  tab$converged <- est$converged
  data_arg <- call$data
  cols <- unclass(est)  # a list's [[ and $, not the data frame's, for 100s of fits
  fits <- lapply(seq_len(nrow(L)), function(m) {
    grp <- if (m == 1L) NULL else names_g[m - 1L]
    make <- function(cache) {  # the formula and the call of this fit, on first use
      f <- formula
      if (!is.null(grp)) f <- update(formula, as.formula(paste0(". ~ . + (1 | ", w$unit, ":",
                                                                sub(":", "_", grp), ")")))
      cache$formula <- f
      cache$call <- as.call(list(quote(lmm), formula = f, data = data_arg, REML = REML))
    }
    .lmm_object(w, L[m, ], levs[[m]], cols, m, REML, NULL, NULL, grp, make)
  })
  names(fits) <- rownames(L)
  o <- order(tab$AIC, seq_len(nrow(tab)))
  tab <- tab[o, , drop = FALSE]
  rownames(tab) <- NULL
  structure(list(table = tab, fits = fits, REML = REML), class = "korval_lmm_compare")
}

print.korval_lmm_compare <- function(x, digits = 5, ...) {
  cat("Candidate groupings of", if (x$REML) "REML" else "maximum-likelihood", "fits,",
      "best first by AIC:\n")
  print(x$table, digits = digits, row.names = FALSE, ...)
  invisible(x)
}

plot.korval_lmm_compare <- function(x, ...) {
  t <- x$table[rev(seq_len(nrow(x$table))), , drop = FALSE]
  op <- graphics::par(mar = c(4, max(6, max(nchar(t$grouping)) * 0.6), 1, 1))
  on.exit(graphics::par(op))
  graphics::barplot(t$delta.AIC, names.arg = t$grouping, horiz = TRUE, las = 1,
                    xlab = "AIC - best AIC", ...)
  invisible(x)
}

# Methods an lme4 user calls.

fixef <- function(object, ...) UseMethod("fixef")
ranef <- function(object, ...) UseMethod("ranef")
VarCorr <- function(x, sigma = 1, ...) UseMethod("VarCorr")

fixef.korval_lmm <- function(object, ...) object$coefficients
ranef.korval_lmm <- function(object, condVar = FALSE, ...) {
  r <- object$ranef
  if (condVar) for (k in names(r)) attr(r[[k]], "postVar") <- object$condVar[[k]]
  r
}
VarCorr.korval_lmm <- function(x, sigma = 1, ...) {
  v <- x$varcomp
  structure(data.frame(grp = names(v), var1 = "(Intercept)", var2 = NA_character_,
                       vcov = unname(v), sdcor = sqrt(pmax(unname(v), 0)),
                       stringsAsFactors = FALSE),
            class = c("korval_VarCorr", "data.frame"))
}
print.korval_VarCorr <- function(x, digits = 5, ...) {
  y <- data.frame(Groups = x$grp, Name = ifelse(x$grp == "Residual", "", "(Intercept)"),
                  Variance = x$vcov, Std.Dev. = x$sdcor, check.names = FALSE)
  print(y, digits = digits, row.names = FALSE)
  invisible(x)
}

coef.korval_lmm <- function(object, ...) {
  b <- object$coefficients
  r <- object$ranef[[object$wide$unit]]
  out <- matrix(b, nrow(r), length(b), byrow = TRUE, dimnames = list(rownames(r), names(b)))
  if ("(Intercept)" %in% names(b)) out[, "(Intercept)"] <- out[, "(Intercept)"] + r[[1L]]
  out <- list(as.data.frame(out, check.names = FALSE))
  names(out) <- object$wide$unit
  out
}
vcov.korval_lmm <- function(object, ...) object$vcov
sigma.korval_lmm <- function(object, ...) object$sigma
nobs.korval_lmm <- function(object, ...) object$nobs
# Per observation, named by the data's row names (as lme4 names them).
.lmm_named <- function(object, v) setNames(v, as.character(object$wide$rows))
fitted.korval_lmm <- function(object, ...) .lmm_named(object, object$fitted)
residuals.korval_lmm <- function(object, type = c("response", "pearson"), ...) {
  type <- match.arg(type)
  .lmm_named(object, if (type == "pearson") object$residuals / object$sigma else
    object$residuals)
}
logLik.korval_lmm <- function(object, REML = NULL, ...) {
  structure(object$logLik, df = object$df, nobs = object$nobs, class = "logLik")
}
deviance.korval_lmm <- function(object, ...) -2 * object$logLik
formula.korval_lmm <- function(x, ...) x$formula

predict.korval_lmm <- function(object, newdata = NULL, re.form = NULL,
                               allow.new.levels = FALSE, ...) {
  use_re <- is.null(re.form) || !(identical(re.form, NA) || identical(re.form, ~0))
  w <- object$wide
  if (is.null(newdata)) {
    if (use_re) return(fitted(object))
    return(.lmm_named(object, drop(w$X %*% object$coefficients)))
  }
  tt <- stats::delete.response(w$terms)
  mf <- model.frame(tt, newdata, xlev = w$xlevels, na.action = na.pass)
  X <- model.matrix(tt, mf, contrasts.arg = w$contrasts)
  out <- drop(X %*% object$coefficients)
  if (use_re) {
    i <- match(as.character(newdata[[w$unit]]), levels(w$unit_f))
    if (anyNA(i) && !allow.new.levels) {
      stop("newdata: unit '", as.character(newdata[[w$unit]])[which(is.na(i))[1L]],
           "' was not in the data fitted (allow.new.levels = TRUE gives it 0)", call. = FALSE)
    }
    out <- out + ifelse(is.na(i), 0, object$b[ifelse(is.na(i), 1L, i)])
    if (!is.null(object$group) && ncol(object$a)) {
      j <- match(as.character(newdata[[object$group]]), object$group_levels)
      if (anyNA(j[!is.na(i)]) && !allow.new.levels) {
        stop("newdata: group '", as.character(newdata[[object$group]])[which(is.na(j))[1L]],
             "' was not in the data fitted", call. = FALSE)
      }
      ok <- !is.na(i) & !is.na(j)
      out[ok] <- out[ok] + object$a[cbind(i[ok], j[ok])]
    }
  }
  setNames(out, rownames(newdata))
}

# Profile intervals (the default, as lme4's) in profile.R; Wald intervals here.
confint.korval_lmm <- function(object, parm, level = 0.95, method = c("profile", "Wald"), ...) {
  method <- match.arg(method)
  if (method == "profile") return(.lmm_confint_profile(object, parm, level, sys.call()))
  z <- stats::qnorm(1 - (1 - level) / 2)
  b <- object$coefficients
  se <- sqrt(diag(object$vcov))
  v <- object$varcomp
  vse <- object$varcomp.se
  out <- rbind(cbind(pmax(0, v - z * vse), v + z * vse), cbind(b - z * se, b + z * se))
  rownames(out) <- c(paste0("var(", names(v), ")"), names(b))
  colnames(out) <- paste(format(100 * c((1 - level) / 2, 1 - (1 - level) / 2), trim = TRUE),
                         "%")
  if (!missing(parm)) out <- out[parm, , drop = FALSE]
  out
}

anova.korval_lmm <- function(object, ...) {
  models <- c(list(object), list(...))
  if (length(models) == 1L) {
    b <- object$coefficients
    se <- sqrt(diag(object$vcov))
    return(data.frame(Estimate = b, Std.Error = se, t.value = b / se))
  }
  # As lme4: REML fits are refitted by maximum likelihood before the comparison.
  models <- lapply(models, function(m) if (m$REML) .lmm_refit(m, REML = FALSE) else m)
  ll <- vapply(models, function(m) m$logLik, 0)
  df <- vapply(models, function(m) m$df, 0)
  n <- vapply(models, function(m) m$nobs, 0)
  o <- order(df)
  ll <- ll[o]
  df <- df[o]
  n <- n[o]
  chisq <- c(NA, pmax(0, 2 * diff(ll)))
  ddf <- c(NA, diff(df))
  tab <- data.frame(npar = df, AIC = -2 * ll + 2 * df, BIC = -2 * ll + log(n) * df,
                    logLik = ll, deviance = -2 * ll, Chisq = chisq, Df = ddf,
                    `Pr(>Chisq)` = stats::pchisq(chisq, ddf, lower.tail = FALSE),
                    check.names = FALSE)
  rownames(tab) <- paste0("model", o)
  structure(tab, heading = "Likelihood-ratio tests (maximum-likelihood fits)\n",
            class = c("anova", "data.frame"))
}

# The same model fitted again by the other criterion, from the data it holds.
.lmm_refit <- function(object, REML) {
  w <- object$wide
  est <- .lmm_fit(w, matrix(object$labels, nrow = 1L), REML, NULL, sys.call())
  call <- object$call
  call$REML <- REML
  .lmm_object(w, object$labels, object$group_levels, est, 1L, REML, call, object$formula,
              object$group)
}

# update(m, REML = ...) refits from the data held; any other change re-evaluates the call.
update.korval_lmm <- function(object, formula., ..., evaluate = TRUE) {
  extra <- list(...)
  if (missing(formula.) && identical(names(extra), "REML") && evaluate) {
    return(.lmm_refit(object, isTRUE(extra$REML)))
  }
  call <- object$call
  if (!missing(formula.)) call$formula <- stats::update.formula(object$formula, formula.)
  for (k in names(extra)) call[[k]] <- extra[[k]]
  if (evaluate) eval(call, parent.frame()) else call
}

plot.korval_lmm <- function(x, ...) {
  graphics::plot(x$fitted, x$residuals, xlab = "fitted", ylab = "residual", ...)
  graphics::abline(h = 0, lty = 3)
  invisible(x)
}

# The lines print and summary share: the criterion's name and the formula; the random
# effects and the counts of observations and groups.
.lmm_head <- function(x) {
  cat("Linear mixed model fit by", if (x$REML) "REML" else "maximum likelihood", "(korval)\n")
  cat("Formula:", deparse(x$formula, width.cutoff = 500L), "\n")
}
.lmm_random <- function(x, digits) {
  cat("Random effects:\n")
  print(VarCorr(x), digits = digits)
  cat("Number of obs: ", x$nobs, ", groups: ",
      paste(names(x$ranef), vapply(x$ranef, nrow, 0L), sep = ", ", collapse = "; "), "\n",
      sep = "")
}

print.korval_lmm <- function(x, digits = 5, ...) {
  .lmm_head(x)
  if (x$REML) {
    cat("REML criterion at convergence:", format(-2 * x$logLik, digits = digits + 2), "\n")
  } else {
    cat(sprintf("     AIC      BIC   logLik deviance\n %8.4f %8.4f %8.4f %8.4f\n",
                -2 * x$logLik + 2 * x$df, -2 * x$logLik + log(x$nobs) * x$df, x$logLik,
                -2 * x$logLik))
  }
  .lmm_random(x, digits)
  cat("Fixed Effects:\n")
  print(x$coefficients, digits = digits)
  if (!isTRUE(x$converged)) cat("The fit did not converge.\n")
  invisible(x)
}

summary.korval_lmm <- function(object, ...) structure(object, class = c("summary.korval_lmm",
                                                                       "korval_lmm"))

print.summary.korval_lmm <- function(x, digits = 4, ...) {
  .lmm_head(x)
  cat("\n")
  if (x$REML) {
    cat("REML criterion at convergence:", format(-2 * x$logLik, digits = digits + 3), "\n\n")
  } else {
    print(c(AIC = -2 * x$logLik + 2 * x$df, BIC = -2 * x$logLik + log(x$nobs) * x$df,
            logLik = x$logLik, deviance = -2 * x$logLik), digits = digits + 3)
    cat("\n")
  }
  cat("Scaled residuals:\n")
  q <- stats::quantile(x$residuals / x$sigma, c(0, 0.25, 0.5, 0.75, 1))
  names(q) <- c("Min", "1Q", "Median", "3Q", "Max")
  print(q, digits = digits)
  cat("\n")
  .lmm_random(x, digits)
  cat("\n")
  cat("Fixed effects:\n")
  b <- x$coefficients
  se <- sqrt(diag(x$vcov))
  print(cbind(Estimate = b, `Std. Error` = se, `t value` = b / se), digits = digits)
  if (length(b) > 1L) {
    cat("\nCorrelation of Fixed Effects:\n")
    r <- round(stats::cov2cor(x$vcov), 3)
    r[upper.tri(r, diag = TRUE)] <- NA
    print(r[-1L, -ncol(r), drop = FALSE], digits = 3, na.print = "")
  }
  if (!isTRUE(x$converged)) cat("\nThe fit did not converge.\n")
  invisible(x)
}
