# fit_stats(), add_stats(), fit_from_stats(): fit() over rows in blocks. The sufficient
# statistics of a block of rows (per pattern of observed cells: the rows and the sums and
# cross-products of the cells, about the block's column means, in double-double) are formed by
# the library's fit_stats, added by fit_stats_add and fitted by fit_stats_fit: one numeric
# vector of class korval_stats (the library's layout, korval.h), so that blocks can be formed
# anywhere (parallel, future, another machine) and added in any order.

.stats_tag <- 1263686483  # KORVAL_STATS_TAG

fit_stats <- function(x) {
  call <- sys.call()
  x <- .as_rows(x, call, paste0("a numeric matrix (one row per block or subject, one column ",
                                "per measurement; NA for a missing cell)"))
  .need_columns(x, call)
  scan <- .Call(C_korval_fit_scan, x)  # one pass in C (fit.cpp)
  if (scan[1L] > 0) {
    i <- as.integer(scan[1L])
    .fail(call, "'x' must be finite or NA (a missing cell); row ", (i - 1L) %% nrow(x) + 1L,
          ", column ", (i - 1L) %/% nrow(x) + 1L, " is ", format(x[i]))
  }
  x <- unname(x)  # (.as_rows made it double)
  dims <- c(nrow(x), ncol(x))
  len <- .C(C_fit_stats_length, x, dims, length = double(1), NAOK = TRUE)$length
  if (!is.finite(len)) .fail(call, "out of memory: no scratch for the statistics of ", dims[1L], " rows")
  origin <- colMeans(x, na.rm = TRUE)
  origin[!is.finite(origin)] <- 0
  set <- .C(C_fit_stats, x, dims, as.double(origin), stats = double(len), NAOK = TRUE)$stats
  if (!identical(set[1L], .stats_tag)) .fail(call, "out of memory: no scratch for the statistics of ", dims[1L], " rows")
  structure(set, class = "korval_stats")
}

.as_stats <- function(s, name, call) {
  if (!inherits(s, "korval_stats") || !is.double(s) || length(s) < 8L ||
      !identical(s[1L], .stats_tag) || length(s) != s[2L]) {
    .fail(call, "'", name, "' must be statistics from korval::fit_stats() or add_stats(); it is ",
          .what(s))
  }
  unclass(s)
}

add_stats <- function(a, b) {
  call <- sys.call()
  a <- .as_stats(a, "a", call)
  b <- .as_stats(b, "b", call)
  if (a[3L] != b[3L]) {
    .fail(call, "'a' and 'b' must have the same columns; 'a' has ", a[3L], ", 'b' has ", b[3L])
  }
  len <- .C(C_fit_stats_add_length, a, b, length = double(1))$length
  sum <- .C(C_fit_stats_add, a, b, sum = double(len))$sum
  if (!identical(sum[1L], .stats_tag)) .fail(call, "out of memory: no scratch for the sum")
  structure(sum, class = "korval_stats")
}

# The columns observed in some row, from the records' patterns.
.stats_seen <- function(s) {
  n <- s[3L]
  w <- (n + 31) %/% 32
  seen <- logical(32 * w)
  at <- 9 + n
  for (r in seq_len(s[6L])) {
    seen <- seen | (rep(s[at + 2 + seq_len(w)], each = 32L) %/% 2^(0:31)) %% 2 == 1
    at <- at + s[at]
  }
  seen[seq_len(n)]
}

fit_from_stats <- function(stats, labels, design = NULL, REML = FALSE, ngroups = NULL) {
  call <- sys.call()
  .as_flag(REML, "REML", call)
  s <- .as_stats(stats, "stats", call)
  n <- as.integer(s[3L])
  seen <- .stats_seen(s)
  if (!any(seen)) .fail(call, "'stats' has no observed cell")
  # A row standing for the data: observed where some row is (for the design's rank check).
  x <- matrix(ifelse(seen, 0, NA_real_), 1L, n)
  labels <- .as_labels(labels, n, call)
  if (nrow(labels) == 0L) {
    .fail(call, "'labels' must hold at least one grouping; it is ", .shape(labels))
  }
  g <- .as_ngroups(ngroups, labels, call)
  design <- .fit_design(design, x, call)
  M <- nrow(labels)
  p <- ncol(design)
  est <- .C(C_fit_stats_fit, s, c(n, p), if (p) unname(design) else 0, unname(labels), M,
            as.integer(g), as.integer(REML), est = double(M * (.fit_columns + p)))$est
  est <- matrix(est, M, .fit_columns + p)
  if (anyNA(est[, 13L])) .fail(call, "out of memory: no scratch for the fit")
  .fit_result(est, labels, design, REML)
}

print.korval_stats <- function(x, ...) {
  cat("korval statistics: ", format(x[4L], scientific = FALSE), " rows of ", x[3L],
      " columns, ", x[6L], " patterns of observed cells, ", format(x[5L], scientific = FALSE),
      " cells\n", sep = "")
  invisible(x)
}
