# Helpers of the package's tests: the library built by CMake, loaded beside the package for the
# bitwise comparisons, bitwise equality, random inputs with the values that break careless
# code, and a child R process for what must happen in another process (signals, memory
# limits).
#
#   KORVAL_REFERENCE_LIBRARY  path of a CMake-built KORVAL.so (the bitwise comparisons skip
#                             without it)
#   KORVAL_SEED               seed of the random inputs (reported with a failure)

options(warn = 2)  # a warning anywhere is a fault

seed_text <- Sys.getenv("KORVAL_SEED", "20261222")
seed <- as.integer(as.numeric(seed_text) %% .Machine$integer.max)
if (is.na(seed)) stop("KORVAL_SEED must be a number, not '", seed_text, "'")

# A failed expectation whose message is made of the pieces in `...`.
check_that <- function(ok, ...) {
  testthat::expect(isTRUE(ok), paste0(paste0(...), " (KORVAL_SEED=", seed_text, ")"))
}

bits <- function(v) matrix(writeBin(as.double(v), raw(), endian = "little"), nrow = 8L)

# Bitwise equality (so 0 and -0 differ) and equal dimensions. A NaN matches any NaN: which
# payload comes out of an operation on two NaNs (R's NA is one) depends on the order in which
# the compiler placed the operands, and the library fixes no payload.
expect_bits <- function(got, want, what) {
  check_that(identical(dim(got), dim(want)), what, ": dimensions ", paste(dim(got), collapse = "x"),
             " instead of ", paste(dim(want), collapse = "x"))
  g <- as.double(got)
  w <- as.double(want)
  nan_g <- is.na(g)  # NA or NaN
  nan_w <- is.na(w)
  differs <- xor(nan_g, nan_w) | (!nan_g & colSums(bits(g) != bits(w)) > 0L)
  i <- which(differs)[1L]
  check_that(!any(differs), what, ": element ", i, " is ", format(g[i], digits = 17),
             ", the library gives ", format(w[i], digits = 17))
}

# The error an expression raises, or a failure if it raises none.
error_of <- function(expr) {
  e <- tryCatch({
    expr
    NULL
  }, error = function(e) e)
  check_that(!is.null(e), "no error was raised")
  e
}

# ---------------------------------------------------------------------------------------------
# The library built by CMake, loaded under a name of its own beside the package's copy.

ref_path <- Sys.getenv("KORVAL_REFERENCE_LIBRARY", "")
ref_name <- "korvalreference"
have_ref <- FALSE
if (nzchar(ref_path)) {
  if (!file.exists(ref_path)) stop("KORVAL_REFERENCE_LIBRARY names a missing file: ", ref_path)
  copy <- file.path(tempdir(), paste0(ref_name, .Platform$dynlib.ext))
  stopifnot(file.copy(ref_path, copy, overwrite = TRUE))
  dyn.load(copy)
  have_ref <- TRUE
}
need_ref <- function() {
  if (!have_ref) testthat::skip("KORVAL_REFERENCE_LIBRARY is not set")
}
have_ref_fit <- have_ref && is.loaded("fit", PACKAGE = ref_name)
ref_has <- function(routine) is.loaded(routine, PACKAGE = ref_name)
pkg_has <- function(routine) is.loaded(routine, PACKAGE = "korval")

# The raw calls, with arrays laid out here rather than by the package.
ref_like <- function(routine, data, N, n, rowvar, A, B, labels, M, ngroups) {
  .C(routine, as.double(data), as.integer(c(N, n)), as.double(rowvar), as.double(A),
     as.double(B), as.integer(labels), as.integer(M), as.integer(ngroups),
     dens = double(N * M), NAOK = TRUE, PACKAGE = ref_name)$dens
}
# The library's check: the status of each (row, grouping), N x M.
ref_check <- function(N, n, rowvar, A, B, labels, M, ngroups) {
  st <- .C("check", as.integer(c(N, n)), as.double(rowvar), as.double(A), as.double(B),
           as.integer(labels), as.integer(M), as.integer(ngroups), status = integer(N * M),
           NAOK = TRUE, PACKAGE = ref_name)$status
  matrix(st, N, M)
}
ref_product <- function(data, N, d, K, mats) {
  .C("product", as.double(data), as.integer(c(N, d, K)), as.double(mats),
     forms = double(N * K), NAOK = TRUE, PACKAGE = ref_name)$forms
}

same_bits <- function(a, b) {
  a <- as.double(a)
  b <- as.double(b)
  length(a) == length(b) &&
    all((is.na(a) & is.na(b)) | (!is.na(a) & !is.na(b) &
      colSums(matrix(writeBin(a, raw()), 8L) != matrix(writeBin(b, raw()), 8L)) == 0L))
}

# ---------------------------------------------------------------------------------------------
# Random inputs with the values that break careless code: signed zeros, infinities, NaN, NA,
# huge, tiny and subnormal numbers.

specials <- c(0, -0, Inf, -Inf, NaN, NA, 1e300, -1e300, 1e-300, 5e-324, 2.5, -1)
values <- function(k, special = 0.08, positive = FALSE) {
  v <- if (positive) exp(rnorm(k, sd = 0.7)) else rnorm(k)
  hit <- runif(k) < special
  v[hit] <- sample(specials, sum(hit), replace = TRUE)
  v
}

like_case <- function(N, n, M, special) {
  x <- matrix(values(N * n, special), N, n)
  G <- sample(0:4, 1)
  labels <- matrix(sample(-1:(G + 1), M * n, replace = TRUE), M, n)
  list(x = x,
       rowvar = if (runif(1) < 0.3) values(1, special, TRUE) else values(N, special, TRUE),
       A = if (runif(1) < 0.15) sample(specials, 1) else exp(rnorm(1)),
       B = if (runif(1) < 0.15) sample(specials, 1) else exp(rnorm(1)),
       labels = labels,
       ngroups = if (runif(1) < 0.4) NULL else sample(0:(G + 2), M, replace = TRUE))
}

# With check = FALSE, as the random variances include those that define no density.
run_like <- function(cs, log = FALSE, threads = NULL) {
  if (is.null(cs$ngroups)) {
    like(cs$x, cs$rowvar, cs$A, cs$B, cs$labels, log = log, check = FALSE, threads = threads)
  } else {
    like(cs$x, cs$rowvar, cs$A, cs$B, cs$labels, cs$ngroups, log = log, check = FALSE,
         threads = threads)
  }
}

ref_of_case <- function(cs, routine) {
  N <- nrow(cs$x)
  n <- ncol(cs$x)
  M <- nrow(cs$labels)
  ngroups <- cs$ngroups
  if (is.null(ngroups)) {
    ngroups <- apply(cs$labels, 1, max)
  }
  out <- ref_like(routine, cs$x, N, n, rep_len(cs$rowvar, N), cs$A, cs$B, cs$labels, M,
                  ngroups)
  dim(out) <- c(N, M)
  out
}

# ---------------------------------------------------------------------------------------------
# For a child R process: a fresh directory for its files, the Rscript to run, and the
# environment that gives it this session's library path.
child_dir <- function() {
  dir <- tempfile("korval-child")
  dir.create(dir)
  dir
}
rscript <- function() file.path(R.home("bin"), "Rscript")
libs_env <- function() {
  paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
}

# expr evaluated under options(korval.threads = value).
with_threads_option <- function(expr, value) {
  old <- options(korval.threads = value)
  on.exit(options(old))
  expr
}
