# fit(): maximum-likelihood and REML variance components for every grouping, and
# rank_groupings() to choose among them. The library's routine `fit` checks nothing, so every
# argument is checked here first; NA or NaN in 'x' is a missing cell (the library's
# convention), anything else that could not be a datum is an error naming its place.
#
# The C glue (src/fit.cpp) forms the sufficient statistics of all the rows once (the library's
# fit_stats) and fits the groupings from them in blocks, one call of fit_stats_fit per block
# sized by its measured time to about 10 ms, on worker threads while R's thread answers an
# interrupt (Ctrl-C); each grouping is computed alone by the library, so the result has the
# bits of the library's fit on one thread. The argument checks are those of like() (checks.R).

.fit_columns <- 13L  # KORVAL_FIT_COLUMNS: estimates before the p fixed effects

# The data: like()'s rows (checks.R), finite or NA (a missing cell), at least one observed;
# with them the columns observed in some row.
.fit_data <- function(x, call) {
  x <- .as_rows(x, call, paste0("a numeric matrix (one row per block or subject, one column ",
                                "per measurement; NA for a missing cell)"))
  .need_columns(x, call)
  # One pass in C: the first infinite cell, the observed cells, the columns observed.
  scan <- .Call(C_korval_fit_scan, x)
  if (scan[2L] == 0) {
    .fail(call, "'x' has no observed cell: all ", length(x), " cells are NA (missing)")
  }
  if (scan[1L] > 0) {
    i <- as.integer(scan[1L])
    .fail(call, "'x' must be finite or NA (a missing cell); row ", (i - 1L) %% nrow(x) + 1L,
          ", column ", (i - 1L) %/% nrow(x) + 1L, " is ", format(x[i]))
  }
  list(x = x, seen = scan[-(1:2)] > 0)
}

# 'seen': the columns of 'x' observed in some row (for the rank check).
.fit_design <- function(design, x, call, seen = colSums(!is.na(x)) > 0L) {
  n <- ncol(x)
  if (is.null(design)) {
    return(matrix(1, n, 1L, dimnames = list(NULL, "(Intercept)")))
  }
  want <- paste0("a numeric n x p matrix (one row per column of 'x'; model.matrix() makes one ",
                 "from factors)")
  design <- .as_matrix(design, "design", want, call)
  if (!(is.numeric(design) || is.logical(design)) || is.factor(design)) {
    .fail(call, "'design' must be ", want, "; it is ", .what(design))
  }
  if (is.null(dim(design))) design <- matrix(design, ncol = 1L)
  if (length(dim(design)) != 2L || nrow(design) != n) {
    .fail(call, "'design' must be an n x p matrix with n = ", n, " rows, one per column ",
              "of 'x'; it is ", .shape(design))
  }
  order <- .match_columns(rownames(design), colnames(x), "the rows of 'design'", call)
  if (!is.null(order)) design <- design[order, , drop = FALSE]
  storage.mode(design) <- "double"
  p <- ncol(design)
  bad <- which(!is.finite(design))
  if (length(bad)) {
    i <- bad[1L]
    .fail(call, "'design' must be finite; row ", (i - 1L) %% n + 1L, ", column ",
              (i - 1L) %/% n + 1L, " is ", format(design[i]))
  }
  if (p > 0L) {
    r <- qr(design[seen, , drop = FALSE])$rank
    if (r < p) {
      .fail(call, "'design' has rank ", r, " over the observed cells of 'x' (the ",
                sum(seen), " columns with a value in some row), less than its p = ", p,
                " columns: the fixed effects are not identifiable; drop or merge columns")
    }
  }
  if (is.null(colnames(design))) colnames(design) <- if (p) paste0("beta", seq_len(p))
  design
}

fit <- function(x, labels, design = NULL, REML = FALSE, threads = NULL, ngroups = NULL) {
  call <- sys.call()
  .as_flag(REML, "REML", call)
  data <- .fit_data(x, call)
  x <- data$x
  labels <- .as_labels(labels, ncol(x), call)
  if (nrow(labels) == 0L) {
    .fail(call, "'labels' must hold at least one grouping; it is ", .shape(labels))
  }
  order <- .match_columns(colnames(labels), colnames(x), "the columns of 'labels'", call)
  if (!is.null(order)) labels <- labels[, order, drop = FALSE]
  g <- .as_ngroups(ngroups, labels, call)
  design <- .fit_design(design, x, call, data$seen)
  threads <- .as_threads(threads, call)
  .fit_checked(x, labels, g, design, REML, threads, call)
}

# fit() once its arguments are checked: x an N x n double matrix (finite or NA, some cell
# observed), labels M x n integers (M >= 1), g M counts, design a checked n x p matrix.
.fit_checked <- function(x, labels, g, design, REML, threads, call) {
  M <- nrow(labels)
  p <- ncol(design)
  if (as.double(M) * (.fit_columns + p) > .Machine$integer.max) {
    .fail(call, "the result would have ", format(as.double(M) * (.fit_columns + p)),
              " elements; the library takes at most .Machine$integer.max")
  }
  # Scratch that cannot be had for every thread is tried again on half as many, down to one.
  repeat {
    est <- .Call(C_korval_fit_table, unname(x), unname(design), unname(labels), g, REML,
                 threads)
    if (!identical(est, "scratch") || threads == 1L) break
    threads <- max(1L, threads %/% 2L)
  }
  if (is.character(est)) {
    if (est == "scratch") {
      b <- attr(est, "bytes")
      N <- nrow(x)
      cells <- sum(!is.na(x))
      if (is.na(b[1L])) {
        need <- (4 * ((ncol(x) + 31) %/% 32) + 40) * as.double(N)
        .fail(call, "out of memory: fit needs about ", .bytes(need), " of scratch to find ",
              "the patterns of observed cells of N = ", N, " rows (about 4 (w + 10) bytes ",
              "per row, w = (n + 31) / 32), and the system will not give it")
      }
      what <- paste0(.bytes(b[1L]), " for the sufficient statistics of the N = ", N,
                     " rows with ", cells, " observed cells")
      if (is.na(b[2L])) {
        .fail(call, "out of memory: fit needs about ", what, ", and the system will not ",
              "give it")
      }
      .fail(call, "out of memory: fit needs about ", .bytes(b[1L] + b[2L]), ": ", what,
            " and ", .bytes(b[2L]), " of scratch per thread to fit them with p = ", p,
            " fixed effects, and the system will not give the scratch even to one thread")
    }
    .fail(call, "the system will not give korval ",
              if (est == "threads") "a thread" else "memory for its blocks of groupings")
  }

  .fit_result(est, labels, design, REML)
}

# fit()'s data frame from the library's M x (13 + p) table (built as a list: data.frame()
# costs more than the fit of a grouping).
.fit_result <- function(est, labels, design, REML) {
  M <- nrow(labels)
  p <- ncol(design)
  names_fixed <- c("grouping", "logLik", "AIC", "BIC", "rowvar", "groupvar", "commonvar")
  names_rest <- c("se.rowvar", "se.groupvar", "se.commonvar", "npar", "nobs", "converged",
                  "iterations")
  beta_names <- make.unique(c(names_fixed, names_rest, colnames(design)))[
    length(names_fixed) + length(names_rest) + seq_len(p)]
  grouping <- if (is.null(rownames(labels))) seq_len(M) else rownames(labels)
  e <- function(k) est[, k]
  out <- c(list(grouping = grouping, logLik = e(1L), AIC = e(9L), BIC = e(10L),
                rowvar = e(2L), groupvar = e(3L), commonvar = e(4L)),
           lapply(.fit_columns + seq_len(p), e),
           list(se.rowvar = e(5L), se.groupvar = e(6L), se.commonvar = e(7L),
                npar = as.integer(e(8L)), nobs = as.integer(e(13L)),
                converged = e(11L) == 1, iterations = as.integer(e(12L))))
  names(out) <- c(names_fixed, beta_names, names_rest)
  structure(out, row.names = .set_row_names(M), class = "data.frame", REML = REML,
            fixed = beta_names)
}

# The groupings of a fit() result from best to worst by AIC or BIC, with each one's distance
# from the best. Groupings that did not converge or whose criterion is NaN are not ranked:
# they come last, with rank NA (an unbounded likelihood would otherwise look best).
rank_groupings <- function(f, by = c("AIC", "BIC")) {
  call <- sys.call()
  if (!is.data.frame(f) || !all(c("grouping", "logLik", "AIC", "BIC", "converged") %in%
                                names(f))) {
    .fail(call, "'f' must be a result of korval::fit(); it is ", .what(f))
  }
  if (!is.character(by) || length(by) < 1L || is.na(by[1L]) ||
      !(toupper(by[1L]) %in% c("AIC", "BIC"))) {
    .fail(call, "'by' must be \"AIC\" or \"BIC\" (in any case); it is ", format(by))
  }
  by <- toupper(by[1L])
  v <- f[[by]]
  ok <- is.finite(v) & f$converged %in% TRUE
  order_ <- order(!ok, v, seq_along(v))
  delta <- v - if (any(ok)) min(v[ok]) else NA_real_
  out <- data.frame(rank = NA_integer_, grouping = f$grouping, criterion = v, delta = delta,
                    logLik = f$logLik, npar = f$npar, converged = f$converged,
                    stringsAsFactors = FALSE)[order_, , drop = FALSE]
  out$rank[seq_len(sum(ok))] <- seq_len(sum(ok))
  names(out)[3:4] <- c(by, paste0("delta.", by))
  rownames(out) <- NULL
  attr(out, "REML") <- attr(f, "REML")
  out
}
