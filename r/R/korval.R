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

# The test 1 + B w > 0 in doubles for the row variances s under a grouping's parts, with
# w = sum_j k_j / (s + k_j A) + u / s: 0 where it holds, 3 where it fails, NA where the
# rounding of w could decide it (those pairs go to the exact test). Needs s > 0 and every
# s + k A > 0.
.common_term <- function(s, A, B, p) {
  w <- if (p$u > 0) p$u / s else 0
  amp <- 0  # how far the roundings of s + k A are amplified: |k A| / (s + k A)
  sizes <- tabulate(p$k)
  for (k in which(sizes > 0L)) {
    d <- s + k * A
    w <- w + sizes[k] * (k / d)
    amp <- pmax(amp, abs(k * A) / d)
  }
  den <- 1 + B * w
  bound <- 8 * .Machine$double.eps * (abs(B) * w * (amp + length(sizes) + 8) + 1)
  out <- rep(NA_integer_, length(s))
  out[den > bound] <- 0L
  out[den < -bound] <- 3L
  out
}

# s + k A > 0 for the largest group of k columns (A < 0): 0 where it holds, 2 where not, NA
# where k |A| rounds to s exactly (the exact test decides).
.group_term <- function(s, A, k) {
  p <- k * -A
  out <- rep(NA_integer_, length(s))
  out[p < s] <- 0L
  out[p > s] <- 2L
  out
}

# Refuses the call unless every (row, grouping) pair has a positive-definite covariance, by
# the condition the library's loglike applies (it gives NaN for exactly these pairs): s, A and
# B finite, s > 0, s + k A > 0 for every non-empty group of k columns, and
# 1 + B sum_j k_j / (s + k_j A) + B u / s > 0 (u ungrouped columns). The covariance's
# eigenvalues are s (where there is such a direction) and s + k_j A; the rank-one B J keeps it
# positive definite exactly when the last holds. Pairs within a few roundings of singular are
# decided in __float128 as loglike decides them.
.check_covariance <- function(s, A, B, labels, G, call) {
  if (!is.finite(A)) {
    .fail(call, "'groupvar' is ", .num(A), ": the group variance must be finite")
  }
  if (!is.finite(B)) {
    .fail(call, "'commonvar' is ", .num(B), ": the common variance must be finite")
  }
  bad <- which(!(is.finite(s) & s > 0))
  if (length(bad)) {
    .fail(call, "'rowvar' of row ", bad[1L], " is ", .num(s[bad[1L]]), ": a row variance must ",
          "be finite and > 0, or the covariance of that row is not positive definite",
          .others(length(bad), "rows"))
  }
  if (A >= 0 && B >= 0) return(invisible())
  M <- nrow(labels)
  smin <- min(s)
  found <- NULL  # per failing pair: row, grouping, code
  for (m in seq_len(M)) {
    p <- .grouping_parts(labels, G[m], m)
    kmax <- if (length(p$k)) max(p$k) else 0L
    # The smallest s is the hardest for both terms (each falls as s grows); rows are tested
    # one by one only where it fails or comes close.
    code <- 0L
    if (A < 0 && kmax > 0L) code <- .group_term(smin, A, kmax)
    if (identical(code, 0L) && B < 0) code <- .common_term(smin, A, B, p)
    if (identical(code, 0L)) next
    codes <- if (A < 0 && kmax > 0L) .group_term(s, A, kmax) else integer(length(s))
    rest <- which(codes %in% 0L)
    if (B < 0 && length(rest)) codes[rest] <- .common_term(s[rest], A, B, p)
    open <- which(is.na(codes))
    if (length(open)) {
      codes[open] <- .Call(C_korval_covariance, s, A, B, labels, G, as.integer(open),
                           rep(as.integer(m), length(open)))
    }
    rows <- which(codes != 0L)
    if (length(rows)) found <- rbind(found, cbind(rows, m, codes[rows]))
  }
  if (is.null(found)) return(invisible())
  first <- found[order(found[, 1L], found[, 2L])[1L], ]
  i <- first[[1L]]
  m <- first[[2L]]
  p <- .grouping_parts(labels, G[m], m)
  where <- paste0("row ", i, " under grouping ", m, " (rowvar ", .num(s[i]), ")")
  others <- .others(nrow(found), "(row, grouping) pairs")
  if (first[[3L]] == 2L) {
    k <- max(p$k)
    j <- p$label[which.max(p$k)]
    .fail(call, "'groupvar' is ", .num(A), ": for ", where, ", group ", j, " has ", k,
          " columns and rowvar + ", k, " * groupvar = ", .num(s[i] + k * A), " <= 0, so the ",
          "covariance is not positive definite", others)
  }
  w <- p$u / s[i] + sum(p$k / (s[i] + p$k * A))
  .fail(call, "'commonvar' is ", .num(B), ": for ", where, " the common term makes the ",
        "covariance indefinite: 1 + commonvar * w = ", .num(1 + B * w), " <= 0 with w = ",
        .num(w), " (the sum of the entries of C^-1, C the covariance without the common ",
        "term), so commonvar must exceed -1/w = ", .num(-1 / w),
        others)
}

# After a checked call: a NaN for a row of finite values is a failure, not a density. like's
# operation order passes through the inverse of s I + B J and one update per group in turn,
# which can meet a singular matrix on the way (s + n B = 0, say) where the covariance itself is
# positive definite; loglike's closed form does not.
.check_result <- function(dens, x, s, A, B, log, call) {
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
  if (check && N > 0L && M > 0L) {
    .check_covariance(rowvar, groupvar, commonvar, labels, ngroups, call)
    # like's operation order scales each group by sqrt(A): NaN for A < 0, although the
    # covariance may be positive definite.
    if (!log && groupvar < 0) {
      grouped <- which(rowSums(labels >= 1L & labels <= ngroups) > 0L)
      if (length(grouped)) {
        .fail(call, "'groupvar' is ", .num(groupvar), ": like scales each group by ",
              "sqrt(groupvar), so a negative group variance gives NaN densities under every ",
              "grouping with a group (grouping ", grouped[1L], " has one), although the ",
              "covariance is positive definite; log = TRUE computes these log densities ",
              "(check = FALSE passes it to the library)")
      }
    }
  }

  if (log && !.have_routine("loglike")) {
    .fail(call, "log = TRUE needs the library routine 'loglike', which this build of korval ",
          "does not have; reinstall korval from a source tree that provides it")
  }
  dens <- .table(if (log) 1L else 0L, x, rowvar, groupvar, commonvar, labels, ngroups, NULL,
                 M, threads, call)
  if (check) .check_result(dens, x, rowvar, groupvar, commonvar, log, call)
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
