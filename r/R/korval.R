# like() and product(): the densities and quadratic forms of the rows of a table, with the
# checks of checks.R first and, for like(), the covariance of every (row, grouping).

# The shortest decimal form that reads back as the same double.
.num <- function(v) {
  if (!is.finite(v)) return(format(v))
  for (d in 15:16) {
    f <- format(v, digits = d)
    if (identical(as.numeric(f), v)) return(f)
  }
  format(v, digits = 17)
}

# The structure of grouping m that its covariance depends on: the sizes of its non-empty
# groups (in label order, with their labels) and the number of its ungrouped columns.
.grouping_parts <- function(labels, G, m) {
  lab <- labels[m, ]
  grouped <- lab >= 1L & lab <= G
  r <- rle(sort(lab[grouped]))
  list(k = r$lengths, label = r$values, u = sum(!grouped))
}

# The library's status of every (row, grouping) pair (korval.h, check), in blocks of rows on
# `threads` threads: an N x M integer matrix with attribute "counts", the number of pairs of
# status 0, 1, 2, 3 and 4.
.status <- function(s, A, B, labels, G, threads, call) {
  out <- .Call(C_korval_check, s, A, B, labels, G, threads)
  if (is.character(out)) {
    .fail(call, "the system will not give korval ",
          if (out == "threads") "a thread" else "memory", " for the check of the variances")
  }
  out
}

# s + k A rounded once from its exact value (k A split exactly, as in Dekker's product), so
# that its sign is the exact one, which the library tests.
.s_plus_kA <- function(s, k, A) {
  p <- k * A
  if (!is.finite(p) || abs(A) > 1e290) return(s + p)
  split <- function(v) {
    c <- 134217729 * v
    h <- c - (c - v)
    c(h, v - h)
  }
  a <- split(k)
  b <- split(A)
  (s + p) + (((a[1L] * b[1L] - p) + a[1L] * b[2L] + a[2L] * b[1L]) + a[2L] * b[2L])
}

# Refuses the call for the pairs of status 1 (no positive-definite covariance, or s, A or B
# not finite: where loglike gives NaN for a finite row), in R's words: the first reason that
# applies of 'groupvar' or 'commonvar' not finite, a row variance not finite or <= 0, a group
# of k columns with s + k A <= 0, else the common term.
.refuse_indefinite <- function(status, s, A, B, labels, G, call) {
  if (!is.finite(A)) {
    .fail(call, "'groupvar' is ", .num(A), ": the group variance must be finite")
  }
  if (!is.finite(B)) {
    .fail(call, "'commonvar' is ", .num(B), ": the common variance must be finite")
  }
  N <- length(s)
  pairs <- which(status == 1L) - 1L
  rows <- pairs %% N + 1L
  bad <- sort(unique(rows[!(is.finite(s[rows]) & s[rows] > 0)]))
  if (length(bad)) {
    .fail(call, "'rowvar' of row ", bad[1L], " is ", .num(s[bad[1L]]), ": a row variance must ",
          "be finite and > 0, or the covariance of that row is not positive definite",
          .others(length(bad), "rows"))
  }
  i <- min(rows)
  m <- min(pairs[rows == i] %/% N) + 1L
  p <- .grouping_parts(labels, G[m], m)
  where <- paste0("row ", i, " under grouping ", m, " (rowvar ", .num(s[i]), ")")
  others <- .others(length(pairs), "(row, grouping) pairs")
  if (A < 0 && length(p$k)) {
    k <- max(p$k)
    v <- .s_plus_kA(s[i], k, A)
    if (v <= 0 || B >= 0) {
      j <- p$label[which.max(p$k)]
      .fail(call, "'groupvar' is ", .num(A), ": for ", where, ", group ", j, " has ", k,
            " columns and rowvar + ", k, " * groupvar = ", .num(v), " <= 0, so the ",
            "covariance is not positive definite", others)
    }
  }
  w <- p$u / s[i] + sum(p$k / (s[i] + p$k * A))
  .fail(call, "'commonvar' is ", .num(B), ": for ", where, " the common term makes the ",
        "covariance indefinite: 1 + commonvar * w = ", .num(1 + B * w), " <= 0 with w = ",
        .num(w), " (the sum of the entries of C^-1, C the covariance without the common ",
        "term), so commonvar must exceed -1/w = ", .num(-1 / w),
        others)
}

# like's densities of the pairs that check flags (status 2: its operation order meets a
# nearly singular intermediate, or the covariance is ill-conditioned; 3: its determinant
# leaves the range of a double) are held to exp(loglike) for their finite rows, by one loglike
# call on those rows and groupings. A density is accepted when it and exp(L) are both 0 or
# both infinite, when |log(d) - L| <= 1e-9 (1 + |L|), or when exp(L) is below the normal range
# and d is within 1e-9 * DBL_MIN of it.
.check_accuracy <- function(dens, status, x, s, A, B, labels, G, threads, call) {
  N <- nrow(x)
  pairs <- which(status == 2L | status == 3L)
  i <- (pairs - 1L) %% N + 1L
  rows <- sort(unique(i))
  rows <- rows[rowSums(!is.finite(x[rows, , drop = FALSE])) == 0]
  keep <- i %in% rows
  pairs <- pairs[keep]
  if (!length(pairs)) return(invisible())
  i <- i[keep]
  m <- (pairs - 1L) %/% N + 1L
  ms <- sort(unique(m))
  L <- .table(1L, x[rows, , drop = FALSE], s[rows], A, B, labels[ms, , drop = FALSE], G[ms],
              NULL, length(ms), threads, call)
  l <- L[cbind(match(i, rows), match(m, ms))]
  d <- dens[pairs]
  e <- exp(l)
  tiny <- .Machine$double.xmin
  ok <- (d == 0 & e == 0) | (d == Inf & e == Inf) |
    (is.finite(d) & d > 0 & is.finite(e) & e > 0 & abs(log(d) - l) <= 1e-9 * (1 + abs(l))) |
    (e < tiny & abs(d - e) <= 1e-9 * tiny)
  wrong <- which(is.na(ok) | !ok)
  if (!length(wrong)) return(invisible())
  f <- wrong[order(i[wrong], m[wrong])[1L]]
  cause <- if (status[pairs[f]] == 2L) {
    paste0("like's order of operations meets a nearly singular intermediate (rowvar + n * ",
           "commonvar, or c = 1 + groupvar * t for a group) or the covariance is ",
           "ill-conditioned")
  } else {
    "like's determinant (a plain product) or its normalising factor leaves the range of a double"
  }
  .fail(call, "like's density for row ", i[f], " under grouping ", m[f], " (rowvar ",
        .num(s[i[f]]), ", groupvar ", .num(A), ", commonvar ", .num(B), ") is ", .num(d[f]),
        ", but exp(loglike) is ", .num(e[f]), " (loglike ", .num(l[f]), "): ", cause,
        ", so its density is off by more than 1e-9 relative; log = TRUE gives its logarithm ",
        "accurately", if (length(wrong) > 1L) paste0(" (", length(wrong), " such pairs in all)"),
        "; check = FALSE returns like's values")
}

# After a checked call: a NaN for a row of finite values is a failure, not a density. like's
# operation order passes through the inverse of s I + B J and one update per group in turn,
# which can meet a singular matrix on the way (s + n B = 0, say) where the covariance itself is
# positive definite; loglike's closed form does not.
.check_result <- function(dens, x, s, A, B, log, call) {
  if (!anyNA(dens)) return(invisible())  # no scan of the table where nothing is NaN
  nan <- which(is.nan(dens))
  if (!length(nan)) return(invisible())
  N <- nrow(x)
  finite_row <- rowSums(!is.finite(x)) == 0
  bad <- nan[finite_row[(nan - 1L) %% N + 1L]]
  if (!length(bad)) return(invisible())
  i <- (bad - 1L) %% N + 1L
  m <- (bad - 1L) %/% N + 1L
  first <- order(i, m)[1L]
  .fail(call, if (log) "loglike" else "like", " gave NaN for row ", i[first],
        " under grouping ", m[first], " (rowvar ", .num(s[i[first]]), ", groupvar ", .num(A),
        ", commonvar ", .num(B), "), a row of finite values whose covariance is positive ",
        "definite: ", if (log) "please report this" else paste0(
          "like's operation order (the inverse of rowvar*I + commonvar*J, then one update per ",
          "group) meets a singular matrix on the way; log = TRUE computes this log density"),
        if (length(bad) > 1L) paste0(" (", length(bad), " such pairs in all)"),
        "; check = FALSE returns the NaN")
}

.others <- function(count, what) {
  if (count > 1L) paste0(" (", count, " ", what, " in all; check = FALSE passes them to the ",
                         "library)") else " (check = FALSE passes it to the library)"
}

# The library routine `kind` (0 like, 1 loglike, 2 product) on rows x, in blocks on `threads`
# threads; the C glue returns a string for what it could not obtain. Scratch that cannot be had
# for every thread is tried again on half as many, down to one, before it is an error.
.table <- function(kind, x, rowvar, A, B, labels, ngroups, mats, cols, threads, call) {
  distinct <- if (kind == 0L) length(unique(rowvar)) else 1
  repeat {
    out <- .Call(C_korval_table, kind, x, rowvar, A, B, labels, ngroups, mats, cols, threads,
                 as.double(distinct))
    if (!identical(out, "scratch") || threads == 1L) break
    threads <- max(1L, threads %/% 2L)
  }
  if (is.character(out)) {
    n <- ncol(x)
    if (out == "scratch" && kind == 0L) {
      bytes <- 8 * (3 * as.double(n)^2 + n) + 12 * nrow(x)
      .fail(call, "out of memory: like needs ", .bytes(bytes), " of memory for its scratch ",
            "for n = ", n, " columns (8 * (3n^2 + n) bytes, plus 12 per row), and the system ",
            "will not give it even to one thread; log = TRUE gives log densities, which need ",
            "no n x n scratch")
    }
    if (out == "scratch") {
      .fail(call, "out of memory: loglike needs about ", .bytes(64 * as.double(n) * cols +
            1024 * (n + 1) + nrow(x) + 65536), " of memory for its scratch for n = ", n,
            " columns and ", cols, " groupings, and the system will not give it even to one ",
            "thread")
    }
    .fail(call, "the system will not give korval ",
          if (out == "threads") "a thread" else "memory for its blocks of rows")
  }
  out
}

.bytes <- function(b) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB", "EB")
  e <- min(max(0, floor(log(b, 1000))), length(units) - 1)
  paste0(format(b / 1000^e, digits = 3), " ", units[e + 1], " (", format(b, digits = 17), " bytes)")
}

# Densities of the rows of x under each grouping's structured covariance.
like <- function(x, rowvar, groupvar, commonvar, labels, ngroups, log = FALSE, check = TRUE,
                 threads = NULL) {
  call <- sys.call()
  .as_flag(log, "log", call)
  .as_flag(check, "check", call)
  threads <- .as_threads(threads, call)
  x <- .as_rows(x, call)
  .need_columns(x, call)
  N <- nrow(x)
  n <- ncol(x)
  rowvar <- .as_rowvar(rowvar, N, call)
  groupvar <- .as_scalar(groupvar, "groupvar", call)
  commonvar <- .as_scalar(commonvar, "commonvar", call)
  labels <- .as_labels(labels, n, call)
  order <- .match_columns(colnames(labels), colnames(x), "the columns of 'labels'", call)
  if (!is.null(order)) labels <- labels[, order, drop = FALSE]
  M <- nrow(labels)
  ngroups <- .as_ngroups(if (missing(ngroups)) NULL else ngroups, labels, call)
  .check_table(N, M, "groupings", call)
  status <- NULL
  if (check && N > 0L && M > 0L) {
    status <- .status(rowvar, groupvar, commonvar, labels, ngroups, threads, call)
    counts <- attr(status, "counts")
    if (counts[2L] > 0L) .refuse_indefinite(status, rowvar, groupvar, commonvar, labels,
                                            ngroups, call)
    # like's operation order scales each group by sqrt(A): NaN for A < 0, although the
    # covariance may be positive definite.
    if (!log && counts[5L] > 0L) {
      .fail(call, "'groupvar' is ", .num(groupvar), ": like scales each group by ",
            "sqrt(groupvar), so a negative group variance gives NaN densities under every ",
            "grouping with a group (grouping ", (which(status == 4L)[1L] - 1L) %/% N + 1L,
            " has one), although the covariance is positive definite; log = TRUE computes ",
            "these log densities (check = FALSE passes it to the library)")
    }
  }

  if (log && !.have_routine("loglike")) {
    .fail(call, "log = TRUE needs the library routine 'loglike', which this build of korval ",
          "does not have; reinstall korval from a source tree that provides it")
  }
  dens <- .table(if (log) 1L else 0L, x, rowvar, groupvar, commonvar, labels, ngroups, NULL,
                 M, threads, call)
  if (!is.null(status)) {
    .check_result(dens, x, rowvar, groupvar, commonvar, log, call)
    if (!log && counts[3L] + counts[4L] > 0L) {
      .check_accuracy(dens, status, x, rowvar, groupvar, commonvar, labels, ngroups, threads,
                      call)
    }
  }
  dimnames(dens) <- list(rownames(x), rownames(labels))
  dens
}

# Quadratic forms x_i' M_k x_i of the rows of x in each matrix of a stack.
product <- function(x, mats, threads = NULL) {
  call <- sys.call()
  threads <- .as_threads(threads, call)
  x <- .as_rows(x, call)
  N <- nrow(x)
  d <- ncol(x)
  if (!(is.numeric(mats) || is.logical(mats))) {
    .fail(call, "'mats' must be a numeric d x d x K array; it is ", .what(mats))
  }
  dm <- dim(mats)
  if (length(dm) == 2L) dm <- c(dm, 1L)
  if (length(dm) != 3L || dm[1L] != d || dm[2L] != d) {
    .fail(call, "'mats' must be a d x d x K array (or one d x d matrix) with d = ", d,
          ", the number of columns of 'x'; it is ", .shape(mats))
  }
  K <- dm[3L]
  if (as.double(d) * d * K > .int_max) {
    .fail(call, "'mats' has ", format(as.double(d) * d * K), " elements (", .shape(mats),
          "); the library takes at most .Machine$integer.max = ", .int_max)
  }
  .check_table(N, K, "matrices", call)
  if (!is.double(mats)) storage.mode(mats) <- "double"
  forms <- .table(2L, x, NULL, NULL, NULL, NULL, NULL, mats, K, threads, call)
  dimnames(forms) <- list(rownames(x), if (length(dim(mats)) == 3L) dimnames(mats)[[3L]])
  forms
}
