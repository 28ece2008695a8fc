# The R face of the library. The compiled routines check nothing, so everything a user can get
# wrong is caught here, in R's terms, before a pointer is handed over: shapes, types, labels,
# sizes, names, and (unless check = FALSE) variances that give some row and grouping no
# positive-definite covariance. NaN and Inf in the data are passed on and come back as IEEE
# results. These validators serve like(), product() and fit() alike.

.int_max <- .Machine$integer.max

# Errors carry the class "korval_error" and the user's call, so they read like the function's
# own and can be caught apart from others.
.fail <- function(call, ...) {
  stop(structure(class = c("korval_error", "error", "condition"),
                 list(message = paste0(...), call = call)))
}

.what <- function(v) {
  if (is.null(v)) return("NULL")
  if (is.factor(v)) {
    return(paste0("a factor (convert its labels with as.numeric(as.character(f)), its level ",
                  "numbers with as.integer(f))"))
  }
  if (is.data.frame(v)) return("a data frame")
  paste0("of type ", typeof(v))
}

.shape <- function(v) {
  d <- dim(v)
  if (is.null(d)) paste0("a vector of length ", length(v)) else paste(d, collapse = " x ")
}

# A data frame as a matrix, once every column is numeric (or logical): a factor or text column
# is refused by name, as.matrix would turn the whole table into text.
.as_matrix <- function(v, name, want, call) {
  if (!is.data.frame(v)) return(v)
  for (k in seq_along(v)) {
    col <- v[[k]]
    if (!(is.numeric(col) || is.logical(col)) || is.factor(col)) {
      label <- if (is.null(names(v)) || !nzchar(names(v)[k])) k else paste0("'", names(v)[k], "'")
      .fail(call, "'", name, "' must be ", want, "; its column ", label, " is ", .what(col))
    }
  }
  as.matrix(v)
}

# One observation per row; a plain vector is a single observation.
.as_rows <- function(x, call, want = "a numeric matrix (one observation per row)") {
  x <- .as_matrix(x, "x", want, call)
  if (!(is.numeric(x) || is.logical(x)) || is.factor(x)) {
    .fail(call, "'x' must be ", want, " or a numeric vector (one observation); it is ", .what(x))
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
  if (!is.double(x)) storage.mode(x) <- "double"  # (a double x is not copied)
  x
}

.need_columns <- function(x, call) {
  if (ncol(x) == 0L) {
    .fail(call, "'x' must have at least one column; it has none (", .shape(x), ")")
  }
}

.as_scalar <- function(v, name, call) {
  if (!(is.numeric(v) || is.logical(v)) || is.factor(v) || length(v) != 1L) {
    .fail(call, "'", name, "' must be a single number; it is ",
          if (is.numeric(v) && !is.factor(v)) .shape(v) else .what(v))
  }
  as.double(v)
}

.as_rowvar <- function(rowvar, N, call) {
  if (!(is.numeric(rowvar) || is.logical(rowvar)) || is.factor(rowvar)) {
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

# Where element i of v is: "grouping 2, column 3" in a matrix, "grouping 2" in a vector.
.place <- function(v, i, what) {
  d <- dim(v)
  if (length(d) == 2L) {
    paste0(what, " ", (i - 1L) %% d[1L] + 1L, ", column ", (i - 1L) %/% d[1L] + 1L)
  } else {
    paste0(what, " ", i)
  }
}

# Whole numbers that fit the library's 32-bit integers, with no NA. R's NA_integer_ is the
# one int32 value it cannot hold, so the range is symmetric.
.as_int32 <- function(v, name, call, what = "grouping") {
  if (is.logical(v) && length(v) && all(is.na(v))) v[] <- NA_integer_  # a bare NA
  if (!is.numeric(v) || is.factor(v)) {
    .fail(call, "'", name, "' must be integers; it is ", .what(v))
  }
  bad <- which(is.na(v))
  if (length(bad)) {
    .fail(call, "'", name, "' must not contain NA; ", .place(v, bad[1L], what), " is ",
          format(v[bad[1L]]))
  }
  if (!is.integer(v)) {
    bad <- which(v != trunc(v) | is.infinite(v))
    if (length(bad)) {
      .fail(call, "'", name, "' must be whole numbers; ", .place(v, bad[1L], what), " is ",
            format(v[bad[1L]], digits = 17))
    }
    bad <- which(abs(v) > .int_max)
    if (length(bad)) {
      .fail(call, "'", name, "' must lie within -", .int_max, " .. ", .int_max,
            " (.Machine$integer.max); ", .place(v, bad[1L], what), " is ",
            format(v[bad[1L]], digits = 17))
    }
  }
  out <- as.integer(v)
  dim(out) <- dim(v)
  dimnames(out) <- dimnames(v)
  out
}

# M x n: one grouping per row, one label per column of 'x'; a vector is one grouping.
.as_labels <- function(labels, n, call) {
  want <- "an integer matrix (one grouping per row, one label per column of 'x')"
  labels <- .as_matrix(labels, "labels", want, call)
  if (is.logical(labels) && length(labels) && all(is.na(labels))) labels[] <- NA_integer_
  if (!is.numeric(labels) || is.factor(labels)) {
    .fail(call, "'labels' must be ", want, " or a vector (one grouping); it is ", .what(labels))
  }
  d <- dim(labels)
  if (is.null(d)) {
    if (length(labels) != n) {
      .fail(call, "'labels' as a vector is one grouping and needs one label per column of ",
            "'x' (n = ", n, "); it has length ", length(labels))
    }
    labels <- matrix(labels, nrow = 1L, dimnames = list(NULL, names(labels)))
  } else if (length(d) != 2L || d[2L] != n) {
    .fail(call, "'labels' must be an M x n matrix with n = ", n,
          " columns, one per column of 'x'; it is ", .shape(labels))
  }
  .as_int32(labels, "labels", call)
}

# NULL: each grouping's largest label (0 when every label is <= 0).
.as_ngroups <- function(ngroups, labels, call) {
  M <- nrow(labels)
  if (is.null(ngroups)) {
    if (ncol(labels) == 0L) return(integer(M))
    g <- labels[, 1L]
    for (k in seq_len(ncol(labels) - 1L) + 1L) g <- pmax(g, labels[, k])
    return(as.integer(pmax(g, 0L)))
  }
  g <- as.vector(.as_int32(ngroups, "ngroups", call))
  if (length(g) == 1L) g <- rep(g, M)
  if (length(g) != M) {
    .fail(call, "'ngroups' must be a single count or one per grouping (row of 'labels', M = ",
          M, "); it has length ", length(g))
  }
  bad <- which(g < 0L)
  if (length(bad)) {
    .fail(call, "'ngroups' must be >= 0 (the number of groups of each grouping); grouping ",
          bad[1L], " is ", g[bad[1L]])
  }
  g
}

# Names that are all whole numbers are a data frame's row numbers (model.matrix keeps them),
# not names.
.named <- function(v) !is.null(v) && !all(grepl("^[0-9]+$", v))

.list_names <- function(v) {
  shown <- paste(utils::head(v, 6L), collapse = ", ")
  if (length(v) > 6L) paste0(shown, ", ... (", length(v), " in all)") else shown
}

# The order that puts `names` (of `what`) in the order of the columns of 'x', or NULL to take
# them by position: when both carry names they are matched by name, and a mismatch is an
# error naming both.
.match_columns <- function(names, columns, what, call) {
  if (!.named(names) || !.named(columns)) return(NULL)
  if (identical(names, columns)) return(NULL)
  if (!anyDuplicated(columns) && !anyDuplicated(names) && setequal(names, columns)) {
    return(match(columns, names))
  }
  .fail(call, what, " are named (", .list_names(names), ") but not as the columns of 'x' (",
        .list_names(columns), "): they are matched by name, so give them the names of ",
        "the columns of 'x' (each once), or unname() one of the two to match by position")
}

.check_table <- function(N, cols, what, call) {
  if (as.double(N) * cols > .int_max) {
    .fail(call, "the result would have ", format(as.double(N) * cols), " elements (", N,
          " rows x ", cols, " ", what, "); the library takes at most ",
          ".Machine$integer.max = ", .int_max)
  }
}

.have_routine <- function(name) is.loaded(name, PACKAGE = "korval")

.as_flag <- function(v, name, call) {
  if (!is.logical(v) || length(v) != 1L || is.na(v)) {
    .fail(call, "'", name, "' must be TRUE or FALSE; it is ", .shape(v), " ", .what(v))
  }
  v
}

# NULL: getOption("korval.threads") when set, else every core the process may run on.
.as_threads <- function(threads, call) {
  name <- "'threads'"
  if (is.null(threads)) {
    threads <- getOption("korval.threads")
    if (is.null(threads)) return(.Call(C_korval_cores))
    name <- "getOption(\"korval.threads\") (the default of 'threads')"
  }
  if (!is.numeric(threads) || is.factor(threads) || length(threads) != 1L || is.na(threads) ||
      threads != trunc(threads) || threads < 1 || threads > .int_max) {
    .fail(call, name, " must be a whole number >= 1, or NULL for every core the process ",
          "may run on; it is ", if (is.numeric(threads) && length(threads) == 1L)
            format(threads, digits = 17) else paste(.shape(threads), .what(threads)))
  }
  as.integer(threads)
}
