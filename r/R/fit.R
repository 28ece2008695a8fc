# fit(): maximum-likelihood and REML variance components for every grouping, and
# rank_groupings() to choose among them. The library's routine `fit` checks nothing, so every
# argument is checked here first; NA or NaN in 'x' is a missing cell (the library's
# convention), anything else that could not be a datum is an error naming its place.
#
# Groupings are independent, so the C glue (src/fit.cpp) fits them in blocks, one library call
# per block of about 10 ms, on worker threads while R's thread answers an interrupt (Ctrl-C);
# each grouping is computed alone by the library, so the result has the bits of one thread.

.fit_columns <- 13L  # KORVAL_FIT_COLUMNS: estimates before the p fixed effects

.fit_fail <- function(call, ...) {
  stop(structure(class = c("korval_error", "error", "condition"),
                 list(message = paste0(...), call = call)))
}

.fit_type <- function(v) if (is.null(v)) "NULL" else paste0("of type ", typeof(v))

.fit_shape <- function(v) {
  d <- dim(v)
  if (is.null(d)) paste0("a vector of length ", length(v)) else paste(d, collapse = " x ")
}

.fit_data <- function(x, call) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (!(is.numeric(x) || is.logical(x))) {
    .fit_fail(call, "'x' must be a numeric matrix (one row per block or subject, one column ",
              "per measurement; NA for a missing cell) or a numeric vector; it is ",
              .fit_type(x))
  }
  d <- dim(x)
  if (is.null(d)) {
    x <- matrix(x, nrow = 1L)
  } else if (length(d) != 2L) {
    .fit_fail(call, "'x' must be a matrix (N x n); it is an array of ", .fit_shape(x))
  }
  if (ncol(x) == 0L) {
    .fit_fail(call, "'x' must have at least one column; it is ", .fit_shape(x))
  }
  if (as.double(nrow(x)) * ncol(x) > .Machine$integer.max) {
    .fit_fail(call, "'x' has ", format(as.double(nrow(x)) * ncol(x)), " elements (",
              .fit_shape(x), "); the library takes at most .Machine$integer.max")
  }
  storage.mode(x) <- "double"
  if (!any(!is.na(x))) {
    .fit_fail(call, "'x' has no observed cell: all ", length(x), " cells are NA (missing)")
  }
  bad <- which(is.infinite(x))
  if (length(bad)) {
    i <- bad[1L]
    .fit_fail(call, "'x' must be finite or NA (a missing cell); row ",
              (i - 1L) %% nrow(x) + 1L, ", column ", (i - 1L) %/% nrow(x) + 1L, " is ",
              format(x[i]))
  }
  x
}

.fit_labels <- function(labels, n, call) {
  if (is.data.frame(labels)) labels <- as.matrix(labels)
  if (is.logical(labels) && length(labels) && all(is.na(labels))) {
    labels <- array(as.integer(labels), dim(labels), dimnames(labels))
  }
  if (!is.numeric(labels)) {
    .fit_fail(call, "'labels' must be an integer matrix (one grouping per row, one label per ",
              "column of 'x') or a vector (one grouping); it is ", .fit_type(labels))
  }
  d <- dim(labels)
  if (is.null(d)) {
    if (length(labels) != n) {
      .fit_fail(call, "'labels' as a vector is one grouping and needs one label per column ",
                "of 'x' (n = ", n, "); it has length ", length(labels))
    }
    labels <- matrix(labels, nrow = 1L)
  } else if (length(d) != 2L || d[2L] != n) {
    .fit_fail(call, "'labels' must be an M x n matrix with n = ", n,
              " columns, one per column of 'x'; it is ", .fit_shape(labels))
  }
  if (nrow(labels) == 0L) {
    .fit_fail(call, "'labels' must hold at least one grouping; it is ", .fit_shape(labels))
  }
  .fit_whole(labels, "labels", "grouping", call)
}

# Whole numbers within R's (symmetric) integer range, no NA; the place of a bad one is given
# as its grouping and column.
.fit_whole <- function(v, name, what, call) {
  where <- function(i) {
    if (is.matrix(v)) {
      paste0(what, " ", (i - 1L) %% nrow(v) + 1L, ", column ", (i - 1L) %/% nrow(v) + 1L)
    } else {
      paste0(what, " ", i)
    }
  }
  bad <- which(is.na(v))
  if (length(bad)) {
    .fit_fail(call, "'", name, "' must not contain NA; ", where(bad[1L]), " is ",
              format(v[bad[1L]]))
  }
  if (!is.integer(v)) {
    bad <- which(is.infinite(v) | v != trunc(v))
    if (length(bad)) {
      .fit_fail(call, "'", name, "' must be whole numbers; ", where(bad[1L]), " is ",
                format(v[bad[1L]], digits = 17))
    }
    bad <- which(abs(v) > .Machine$integer.max)
    if (length(bad)) {
      .fit_fail(call, "'", name, "' must lie within -", .Machine$integer.max, " .. ",
                .Machine$integer.max, "; ", where(bad[1L]), " is ",
                format(v[bad[1L]], digits = 17))
    }
  }
  out <- as.integer(v)
  dim(out) <- dim(v)
  dimnames(out) <- dimnames(v)
  out
}

.fit_ngroups <- function(ngroups, labels, call) {
  M <- nrow(labels)
  if (is.null(ngroups)) {
    g <- labels[, 1L]
    for (k in seq_len(ncol(labels) - 1L) + 1L) g <- pmax(g, labels[, k])
    return(pmax(g, 0L))
  }
  if (!(is.numeric(ngroups) || is.logical(ngroups))) {
    .fit_fail(call, "'ngroups' must be integers (one count, or one per grouping); it is ",
              .fit_type(ngroups))
  }
  g <- .fit_whole(as.vector(ngroups), "ngroups", "grouping", call)
  if (length(g) == 1L) g <- rep(g, M)
  if (length(g) != M) {
    .fit_fail(call, "'ngroups' must be a single count or one per grouping (row of 'labels', ",
              "M = ", M, "); it has length ", length(g))
  }
  bad <- which(g < 0L)
  if (length(bad)) {
    .fit_fail(call, "'ngroups' must be at least 0; grouping ", bad[1L], " has ", g[bad[1L]])
  }
  g
}

.fit_design <- function(design, x, call) {
  n <- ncol(x)
  if (is.null(design)) {
    return(matrix(1, n, 1L, dimnames = list(NULL, "(Intercept)")))
  }
  if (is.data.frame(design)) design <- as.matrix(design)
  if (!(is.numeric(design) || is.logical(design))) {
    .fit_fail(call, "'design' must be a numeric n x p matrix (one row per column of 'x'; ",
              "model.matrix() makes one from factors); it is ", .fit_type(design))
  }
  if (is.null(dim(design))) design <- matrix(design, ncol = 1L)
  if (length(dim(design)) != 2L || nrow(design) != n) {
    .fit_fail(call, "'design' must be an n x p matrix with n = ", n, " rows, one per column ",
              "of 'x'; it is ", .fit_shape(design))
  }
  storage.mode(design) <- "double"
  p <- ncol(design)
  bad <- which(!is.finite(design))
  if (length(bad)) {
    i <- bad[1L]
    .fit_fail(call, "'design' must be finite; row ", (i - 1L) %% n + 1L, ", column ",
              (i - 1L) %/% n + 1L, " is ", format(design[i]))
  }
  if (p > 0L) {
    seen <- colSums(!is.na(x)) > 0L  # the columns of 'x' observed in some row
    r <- qr(design[seen, , drop = FALSE])$rank
    if (r < p) {
      .fit_fail(call, "'design' has rank ", r, " over the observed cells of 'x' (the ",
                sum(seen), " columns with a value in some row), less than its p = ", p,
                " columns: the fixed effects are not identifiable; drop or merge columns")
    }
  }
  if (is.null(colnames(design))) colnames(design) <- if (p) paste0("beta", seq_len(p))
  design
}

.fit_threads <- function(threads, call) {
  name <- "'threads'"
  if (is.null(threads)) {
    threads <- getOption("korval.threads")
    if (is.null(threads)) return(.Call(C_korval_cores))
    name <- "getOption(\"korval.threads\") (the default of 'threads')"
  }
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) || threads < 1 ||
      threads != trunc(threads)) {
    .fit_fail(call, name, " must be a positive whole number (or NULL for every core the ",
              "process may run on); it is ", if (is.numeric(threads) && length(threads) == 1L)
                format(threads, digits = 17) else paste(.fit_shape(threads), .fit_type(threads)))
  }
  as.integer(min(threads, 1024))
}

fit <- function(x, labels, design = NULL, REML = FALSE, threads = NULL, ngroups = NULL) {
  call <- sys.call()
  if (!is.logical(REML) || length(REML) != 1L || is.na(REML)) {
    .fit_fail(call, "'REML' must be TRUE or FALSE; it is ", .fit_shape(REML), " ",
              .fit_type(REML))
  }
  x <- .fit_data(x, call)
  labels <- .fit_labels(labels, ncol(x), call)
  g <- .fit_ngroups(ngroups, labels, call)
  design <- .fit_design(design, x, call)
  threads <- .fit_threads(threads, call)
  M <- nrow(labels)
  p <- ncol(design)
  if (as.double(M) * (.fit_columns + p) > .Machine$integer.max) {
    .fit_fail(call, "the result would have ", format(as.double(M) * (.fit_columns + p)),
              " elements; the library takes at most .Machine$integer.max")
  }
  est <- .Call(C_korval_fit_table, unname(x), unname(design), unname(labels), g, REML,
               threads)
  if (is.character(est)) {
    if (est == "scratch") {
      bytes <- 8 * (p + 5) * as.double(sum(!is.na(x))) + 80 * as.double(nrow(x))
      .fit_fail(call, "fit needs about ", .bytes(bytes), " of scratch for N = ", nrow(x),
                " rows with ", sum(!is.na(x)), " observed cells and p = ", p, " fixed effects ",
                "(about 8 (p + 5) bytes per observed cell plus 80 per row), and the system ",
                "will not give it")
    }
    .fit_fail(call, "the system will not give korval ",
              if (est == "threads") "a thread" else "memory for its blocks of groupings")
  }

  beta <- est[, .fit_columns + seq_len(p), drop = FALSE]
  names_fixed <- c("grouping", "logLik", "AIC", "BIC", "rowvar", "groupvar", "commonvar")
  names_rest <- c("se.rowvar", "se.groupvar", "se.commonvar", "npar", "nobs", "converged",
                  "iterations")
  beta_names <- make.unique(c(names_fixed, names_rest, colnames(design)))[
    length(names_fixed) + length(names_rest) + seq_len(p)]
  grouping <- if (is.null(rownames(labels))) seq_len(M) else rownames(labels)
  out <- data.frame(grouping = grouping, logLik = est[, 1L], AIC = est[, 9L],
                    BIC = est[, 10L], rowvar = est[, 2L], groupvar = est[, 3L],
                    commonvar = est[, 4L], stringsAsFactors = FALSE)
  for (j in seq_len(p)) out[[beta_names[j]]] <- beta[, j]
  out$se.rowvar <- est[, 5L]
  out$se.groupvar <- est[, 6L]
  out$se.commonvar <- est[, 7L]
  out$npar <- as.integer(est[, 8L])
  out$nobs <- as.integer(est[, 13L])
  out$converged <- est[, 11L] == 1
  out$iterations <- as.integer(est[, 12L])
  attr(out, "REML") <- REML
  attr(out, "fixed") <- beta_names
  out
}

# The groupings of a fit() result from best to worst by AIC or BIC, with each one's distance
# from the best. Groupings that did not converge or whose criterion is NaN are not ranked:
# they come last, with rank NA (an unbounded likelihood would otherwise look best).
rank_groupings <- function(f, by = c("AIC", "BIC")) {
  call <- sys.call()
  if (!is.data.frame(f) || !all(c("grouping", "logLik", "AIC", "BIC", "converged") %in%
                                names(f))) {
    .fit_fail(call, "'f' must be a result of korval::fit(); it is ", .fit_type(f))
  }
  if (!is.character(by) || length(by) < 1L || !(by[1L] %in% c("AIC", "BIC"))) {
    .fit_fail(call, "'by' must be \"AIC\" or \"BIC\"; it is ", format(by))
  }
  by <- by[1L]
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
