# The R face of the library. The compiled routines check nothing, so everything a user can get
# wrong is caught here, in R's terms, before a pointer is handed over; the numbers themselves
# (NaN, Inf, negative variances) are passed on as given and come back as IEEE results.

.int_max <- .Machine$integer.max

# Errors carry the class "korval_error" and the user's call, so they read like the function's
# own and can be caught apart from others.
.fail <- function(call, ...) {
  stop(structure(class = c("korval_error", "error", "condition"),
                 list(message = paste0(...), call = call)))
}

.what <- function(v) {
  if (is.null(v)) "NULL" else paste0("of type ", typeof(v))
}

.shape <- function(v) {
  d <- dim(v)
  if (is.null(d)) paste0("a vector of length ", length(v)) else paste(d, collapse = " x ")
}

# One observation per row; a plain vector is a single observation.
.as_rows <- function(x, call) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (!(is.numeric(x) || is.logical(x))) {
    .fail(call, "'x' must be a numeric matrix (one observation per row) or a numeric ",
          "vector (one observation); it is ", .what(x))
  }
  d <- dim(x)
  if (is.null(d)) {
    x <- matrix(x, nrow = 1L)
  } else if (length(d) != 2L) {
    .fail(call, "'x' must be a matrix (N x n, one observation per row); it is an array of ",
          .shape(x))
  }
  if (as.double(nrow(x)) * ncol(x) > .int_max) {
    .fail(call, "'x' has ", format(as.double(nrow(x)) * ncol(x)), " elements (",
          .shape(x), "); the library takes at most .Machine$integer.max = ", .int_max)
  }
  storage.mode(x) <- "double"
  x
}

.as_scalar <- function(v, name, call) {
  if (!(is.numeric(v) || is.logical(v)) || length(v) != 1L) {
    .fail(call, "'", name, "' must be a single number; it is ",
          if (is.numeric(v)) .shape(v) else .what(v))
  }
  as.double(v)
}

.as_rowvar <- function(rowvar, N, call) {
  if (!(is.numeric(rowvar) || is.logical(rowvar))) {
    .fail(call, "'rowvar' must be numeric (one value, or one per row of 'x'); it is ",
          .what(rowvar))
  }
  if (length(rowvar) == 1L) return(rep(as.double(rowvar), N))
  if (length(rowvar) != N) {
    .fail(call, "'rowvar' must be a single value or have one value per row of 'x' (N = ", N,
          "); it has length ", length(rowvar))
  }
  as.double(rowvar)
}

# Whole numbers that fit the library's 32-bit integers, with no NA. R's NA_integer_ is the
# one int32 value it cannot hold, so the range is symmetric.
.as_int32 <- function(v, name, call) {
  if (is.logical(v) && length(v) && all(is.na(v))) v <- as.integer(v)  # a bare NA
  if (!is.numeric(v)) {
    .fail(call, "'", name, "' must be integers; it is ", .what(v))
  }
  bad <- which(is.na(v))
  if (length(bad)) {
    .fail(call, "'", name, "' must not contain NA; element ", .position(v, bad[1L]), " is ",
          format(v[bad[1L]]))
  }
  if (!is.integer(v)) {
    bad <- which(v != trunc(v) | is.infinite(v))
    if (length(bad)) {
      .fail(call, "'", name, "' must be whole numbers; element ", .position(v, bad[1L]),
            " is ", format(v[bad[1L]], digits = 17))
    }
    bad <- which(abs(v) > .int_max)
    if (length(bad)) {
      .fail(call, "'", name, "' must lie within -", .int_max, " .. ", .int_max,
            " (.Machine$integer.max); element ", .position(v, bad[1L]), " is ",
            format(v[bad[1L]], digits = 17))
    }
  }
  out <- as.integer(v)
  dim(out) <- dim(v)
  dimnames(out) <- dimnames(v)
  out
}

.position <- function(v, i) {
  d <- dim(v)
  if (length(d) == 2L) {
    sprintf("[%d, %d]", (i - 1L) %% d[1L] + 1L, (i - 1L) %/% d[1L] + 1L)
  } else {
    sprintf("[%d]", i)
  }
}

# M x n: one grouping per row, one label per column of 'x'; a vector is one grouping.
.as_labels <- function(labels, n, call) {
  if (is.data.frame(labels)) labels <- as.matrix(labels)
  if (!is.numeric(labels)) {
    .fail(call, "'labels' must be an integer matrix (one grouping per row, one label per ",
          "column of 'x'); it is ", .what(labels))
  }
  d <- dim(labels)
  if (is.null(d)) {
    if (length(labels) != n) {
      .fail(call, "'labels' as a vector is one grouping and needs one label per column of ",
            "'x' (n = ", n, "); it has length ", length(labels))
    }
    labels <- matrix(labels, nrow = 1L)
  } else if (length(d) != 2L || d[2L] != n) {
    .fail(call, "'labels' must be an M x n matrix with n = ", n,
          " columns, one per column of 'x'; it is ", .shape(labels))
  }
  .as_int32(labels, "labels", call)
}

.default_ngroups <- function(labels) {
  M <- nrow(labels)
  n <- ncol(labels)
  if (n == 0L) return(integer(M))
  g <- labels[, 1L]
  for (k in seq_len(n - 1L) + 1L) g <- pmax(g, labels[, k])
  as.integer(g)
}

.as_ngroups <- function(ngroups, M, call) {
  g <- .as_int32(ngroups, "ngroups", call)
  if (length(g) == 1L) return(rep(as.vector(g), M))
  if (length(g) != M) {
    .fail(call, "'ngroups' must be a single count or have one per grouping (row of ",
          "'labels', M = ", M, "); it has length ", length(g))
  }
  as.vector(g)
}

.check_table <- function(N, cols, what, call) {
  if (as.double(N) * cols > .int_max) {
    .fail(call, "the result would have ", format(as.double(N) * cols), " elements (", N,
          " rows x ", cols, " ", what, "); the library takes at most ",
          ".Machine$integer.max = ", .int_max)
  }
}

.have_routine <- function(name) is.loaded(name, PACKAGE = "korval")

# Densities of the rows of x under each grouping's structured covariance.
like <- function(x, rowvar, groupvar, commonvar, labels, ngroups, log = FALSE) {
  call <- sys.call()
  if (!is.logical(log) || length(log) != 1L || is.na(log)) {
    .fail(call, "'log' must be TRUE or FALSE; it is ", .shape(log), " ", .what(log))
  }
  x <- .as_rows(x, call)
  N <- nrow(x)
  n <- ncol(x)
  rowvar <- .as_rowvar(rowvar, N, call)
  groupvar <- .as_scalar(groupvar, "groupvar", call)
  commonvar <- .as_scalar(commonvar, "commonvar", call)
  labels <- .as_labels(labels, n, call)
  M <- nrow(labels)
  ngroups <- if (missing(ngroups)) .default_ngroups(labels) else .as_ngroups(ngroups, M, call)
  .check_table(N, M, "groupings", call)

  routine <- if (log) "loglike" else "like"
  if (!.have_routine(routine)) {
    .fail(call, "log = TRUE needs the library routine 'loglike', which this build of korval ",
          "does not have; reinstall korval from a source tree that provides it")
  }
  dens <- .C(routine, x, c(N, n), rowvar, groupvar, commonvar, labels, M, ngroups,
             dens = double(as.double(N) * M), NAOK = TRUE, PACKAGE = "korval")$dens
  dim(dens) <- c(N, M)
  dimnames(dens) <- list(rownames(x), rownames(labels))
  dens
}

# Quadratic forms x_i' M_k x_i of the rows of x in each matrix of a stack.
product <- function(x, mats) {
  call <- sys.call()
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
  forms <- .C("product", x, c(N, d, K), as.double(mats),
              forms = double(as.double(N) * K), NAOK = TRUE, PACKAGE = "korval")$forms
  dim(forms) <- c(N, K)
  dimnames(forms) <- list(rownames(x), if (length(dim(mats)) == 3L) dimnames(mats)[[3L]])
  forms
}
