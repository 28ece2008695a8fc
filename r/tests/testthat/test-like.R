# like() and product(): the library's bits (against the CMake build), agreement with mvtnorm,
# shapes and names, every argument check, the covariance rules, and every thread count.

set.seed(seed)
like_cases <- c(
  lapply(1:300, function(t) like_case(sample(0:6, 1), sample(1:9, 1), sample(0:4, 1), 0.08)),
  # Sizes that reach past any blocking of rows or columns, without special values.
  list(like_case(37, 23, 3, 0), like_case(64, 8, 2, 0), like_case(5, 41, 2, 0),
       like_case(130, 3, 4, 0.02)))

# ---------------------------------------------------------------------------------------------

test_that("like gives the library's bits, rows x groupings", {
  need_ref()
  for (t in seq_along(like_cases)) {
    cs <- like_cases[[t]]
    expect_bits(unname(run_like(cs)), ref_of_case(cs, "like"), paste0("case ", t))
  }
})

test_that("like(log = TRUE) gives the bits of the library's loglike", {
  need_ref()
  if (!ref_has("loglike") && !pkg_has("loglike")) {
    skip("neither the package nor the CMake build has 'loglike' yet")
  }
  check_that(ref_has("loglike") == pkg_has("loglike"),
             "the package and the CMake build disagree on whether 'loglike' exists")
  for (t in seq_along(like_cases)) {
    cs <- like_cases[[t]]
    expect_bits(unname(run_like(cs, log = TRUE)), ref_of_case(cs, "loglike"),
                paste0("log case ", t))
  }
})

test_that("like(log = TRUE) without the library routine stops and says why", {
  if (pkg_has("loglike")) skip("this build has 'loglike'")
  e <- error_of(like(c(1, 2), 1, 1, 1, c(1, 1), log = TRUE))
  check_that(grepl("log = TRUE needs the library routine 'loglike'", conditionMessage(e)),
             conditionMessage(e))
})

test_that("product gives the library's bits, rows x matrices", {
  need_ref()
  shapes <- c(lapply(1:200, function(t) c(sample(0:9, 1), sample(0:7, 1), sample(0:4, 1))),
              list(c(301, 17, 3), c(40, 33, 2), c(7, 64, 1)))
  for (t in seq_along(shapes)) {
    N <- shapes[[t]][1]
    d <- shapes[[t]][2]
    K <- shapes[[t]][3]
    special <- if (t > 200) 0 else 0.06
    x <- matrix(values(N * d, special), N, d)
    mats <- array(values(d * d * K, special), c(d, d, K))
    want <- ref_product(x, N, d, K, mats)
    dim(want) <- c(N, K)
    expect_bits(unname(product(x, mats)), want, paste0("case ", t, " (", N, "x", d, "x", K, ")"))
  }
})

test_that("documented values, to the last bit", {
  expect_bits(like(0, 1, 0, 0, 1, 0), matrix(0.39894228062936166), "one column, x = 0")
  expect_bits(like(c(1, -1), 1, 1, 0.5, rbind(c(1, 1), c(1, 2))),
              matrix(c(0.029274915795611044, 0.03940916798070584), 1), "two groupings")
  expect_bits(product(c(1, 2), matrix(c(1, 10, 100, 1000), 2)), matrix(4221), "product")
  # No columns: every form is +0 (like refuses a call without columns, see the checks).
  empty <- matrix(numeric(0), 3, 0)
  expect_bits(product(empty, array(0, c(0, 0, 2))), matrix(0, 3, 2), "d = 0")
})

test_that("results are shaped and named as the inputs", {
  x <- matrix(rnorm(12), 4, 3, dimnames = list(paste0("obs", 1:4), c("a", "b", "c")))
  labels <- rbind(first = c(1, 1, 2), second = c(1, 2, 3))
  d <- like(x, 1.5, 0.5, 0.25, labels)
  check_that(identical(dimnames(d), list(rownames(x), c("first", "second"))),
             "like keeps row names of x and grouping names")
  mats <- array(rnorm(18), c(3, 3, 2), dimnames = list(NULL, NULL, c("M1", "M2")))
  p <- product(x, mats)
  check_that(identical(dimnames(p), list(rownames(x), c("M1", "M2"))),
             "product keeps row names of x and matrix names")
  # A vector is one observation; a plain matrix is a stack of one; empty tables keep shape.
  expect_bits(like(x[2, ], 1.5, 0.5, 0.25, labels), unname(d[2, , drop = FALSE]), "vector x")
  expect_bits(product(x, mats[, , 2]), unname(p[, 2, drop = FALSE]), "one matrix")
  check_that(identical(dim(like(x[0, ], 1, 1, 1, labels)), c(0L, 2L)), "no rows")
  check_that(identical(dim(like(x, 1, 1, 1, labels[0, ])), c(4L, 0L)), "no groupings")
  check_that(identical(dim(product(x, mats[, , 0])), c(4L, 0L)), "no matrices")
})

test_that("equivalent spellings of the arguments give the same bits", {
  xi <- matrix(sample(-5:5, 20, replace = TRUE), 5, 4)
  labels <- rbind(c(1, 2, 2, 1), c(3, 1, 1, 2))
  base <- like(xi + 0, rep(2, 5), 0.5, 0.3, labels, c(2, 3))
  expect_bits(like(xi, 2, 0.5, 0.3, labels, c(2, 3)), base, "integer x, scalar rowvar")
  expect_bits(like(as.data.frame(xi), 2, 0.5, 0.3, as.data.frame(labels)), base,
              "data frames, default ngroups")
  expect_bits(like(xi, 2L, 0.5, 0.3, matrix(as.integer(labels), 2), 2:3), base, "integers")
  expect_bits(like(xi, 2, 0.5, 0.3, labels, 3), like(xi, 2, 0.5, 0.3, labels, c(3, 3)),
              "ngroups recycled")
})

# mvtnorm's density of row x under the covariance that like() builds, and the factor between
# the library's constant 2.5066282731988805^n and sqrt(2 pi)^n.
sigma_of <- function(n, s, A, B, grouping) {
  S <- diag(s, n) + B
  for (j in unique(grouping)) {
    g <- as.numeric(grouping == j)
    S <- S + A * tcrossprod(g)
  }
  S
}
ratio <- 2.5066282746310002 / 2.5066282731988805

test_that("densities agree with mvtnorm::dmvnorm once the constant is accounted for", {
  if (!requireNamespace("mvtnorm", quietly = TRUE)) skip("mvtnorm is not installed")
  for (n in c(1, 2, 5, 13, 27, 40)) {
    N <- 6
    x <- matrix(rnorm(N * n), N, n)
    s <- exp(rnorm(N, sd = 0.3))
    labels <- rbind(sample(1:3, n, replace = TRUE), sample(1:n, n, replace = TRUE))
    got <- like(x, s, 0.7, 0.3, labels)
    logged <- if (pkg_has("loglike")) like(x, s, 0.7, 0.3, labels, log = TRUE)
    for (m in 1:2) for (i in 1:N) {
      S <- sigma_of(n, s[i], 0.7, 0.3, labels[m, ])
      textbook <- mvtnorm::dmvnorm(x[i, ], sigma = S)
      err <- abs(got[i, m] / (textbook * ratio^n) - 1)
      check_that(err < 1e-11, "n = ", n, ", row ", i, ", grouping ", m, ": relative difference ",
                 format(err), " from dmvnorm times ratio^n")
      # The constant is the library's own: it moves the density by (ratio^n - 1) exactly.
      moved <- got[i, m] / textbook - 1
      check_that(abs(moved - (ratio^n - 1)) < 1e-11, "n = ", n, ": the density differs from ",
                 "dmvnorm by ", format(moved), ", not by the constant's ", format(ratio^n - 1))
      if (!is.null(logged)) {
        want <- mvtnorm::dmvnorm(x[i, ], sigma = S, log = TRUE) + n * log(ratio)
        check_that(abs(logged[i, m] - want) <= 1e-11 * max(1, abs(want)), "log density, n = ", n,
                   ": ", format(logged[i, m], digits = 17), " instead of ", format(want, digits = 17))
      }
    }
  }
})

test_that("quadratic forms agree with the R expression x' M x", {
  x <- matrix(rnorm(30), 6, 5)
  mats <- array(rnorm(75), c(5, 5, 3))
  p <- product(x, mats)
  for (k in 1:3) {
    want <- rowSums((x %*% t(mats[, , k])) * x)
    check_that(isTRUE(all.equal(p[, k], want, tolerance = 1e-13)), "matrix ", k)
  }
})

# ---------------------------------------------------------------------------------------------
# Every check, with the words its message must contain.

x <- matrix(rnorm(6), 2, 3)
lab <- c(1, 1, 2)
big <- seq_len(2^31)  # a compact sequence: never materialised by the checks
dim(big) <- c(2^16, 2^15)
bigmats <- seq_len(2^31)
dim(bigmats) <- c(2L, 2L, 2^29)

checks <- list(
  list(quote(like("a", 1, 1, 1, 1)), "'x' must be a numeric matrix.*type character"),
  list(quote(like(array(0, c(2, 2, 2)), 1, 1, 1, c(1, 1))), "'x' must be a matrix.*2 x 2 x 2"),
  list(quote(like(big, 1, 1, 1, rep(1, 2^15))), "'x' has 2147483648 elements \\(65536 x 32768\\)"),
  list(quote(like(x, c(1, 2, 3), 1, 1, lab)), "'rowvar' .* one value per row .*N = 2.*length 3"),
  list(quote(like(x, "1", 1, 1, lab)), "'rowvar' must be numeric.*type character"),
  list(quote(like(x, 1, c(1, 2), 1, lab)), "'groupvar' must be a single number.*length 2"),
  list(quote(like(x, 1, 1, NULL, lab)), "'commonvar' must be a single number.*NULL"),
  list(quote(like(x, 1, 1, "1", lab)), "'commonvar' must be a single number.*type character"),
  list(quote(like(x, 1, 1, 1, c(1, 2))), "'labels' as a vector .*n = 3.*length 2"),
  list(quote(like(x, 1, 1, 1, matrix(1, 2, 2))), "'labels' must be an M x n matrix with n = 3.*2 x 2"),
  list(quote(like(x, 1, 1, 1, array(1, c(1, 3, 1)))), "'labels' must be an M x n matrix.*1 x 3 x 1"),
  list(quote(like(x, 1, 1, 1, rbind(lab, c(1, NA, 2)))), "'labels' must not contain NA; grouping 2, column 2"),
  list(quote(like(x, 1, 1, 1, c(1, NaN, 1))), "'labels' must not contain NA; grouping 1, column 2 is NaN"),
  list(quote(like(x, 1, 1, 1, c(1, 1.5, 2))), "'labels' must be whole numbers; grouping 1, column 2 is 1.5"),
  list(quote(like(x, 1, 1, 1, c(1, 1, Inf))), "'labels' must be whole numbers; grouping 1, column 3 is Inf"),
  list(quote(like(x, 1, 1, 1, c(1, 3e9, 1))), "'labels' must lie within -2147483647 .. 2147483647.*3e\\+09"),
  list(quote(like(x, 1, 1, 1, c("1", "1", "2"))), "'labels' must be an integer matrix.*type character"),
  list(quote(like(x, 1, 1, 1, c(TRUE, TRUE, FALSE))), "'labels' must be an integer matrix.*type logical"),
  list(quote(like(x, 1, 1, 1, factor(c(1, 1, 2)))), "'labels' must be an integer matrix.*it is a factor"),
  list(quote(like(data.frame(a = 1:2, b = factor(1:2), c = 1), 1, 1, 1, lab)),
       "'x' must be a numeric matrix.*its column 'b' is a factor"),
  list(quote(like(x, factor(1), 1, 1, lab)), "'rowvar' must be numeric.*it is a factor"),
  list(quote(like(`colnames<-`(x, c("a", "b", "c")), 1, 1, 1,
                  `colnames<-`(matrix(lab, 1), c("p", "q", "r")))),
       "the columns of 'labels' are named \\(p, q, r\\) but not as the columns of 'x'"),
  list(quote(like(x, 1, 1, 1, lab, NA)), "'ngroups' must not contain NA"),
  list(quote(like(x, 1, 1, 1, lab, 2.5)), "'ngroups' must be whole numbers.*2.5"),
  list(quote(like(x, 1, 1, 1, lab, -3e9)), "'ngroups' must lie within"),
  list(quote(like(x, 1, 1, 1, lab, c(1, 2))), "'ngroups' .* one per grouping .*M = 1.*length 2"),
  list(quote(like(x, 1, 1, 1, lab, "2")), "'ngroups' must be integers.*type character"),
  list(quote(like(x, 1, 1, 1, lab, log = NA)), "'log' must be TRUE or FALSE"),
  list(quote(like(x, 1, 1, 1, lab, log = "yes")), "'log' must be TRUE or FALSE"),
  list(quote(like(x, 1, 1, 1, lab, log = c(TRUE, FALSE))), "'log' must be TRUE or FALSE"),
  list(quote(like(x, 1, 1, 1, lab, check = NA)), "'check' must be TRUE or FALSE"),
  list(quote(like(x, 1, 1, 1, lab, check = "no")), "'check' must be TRUE or FALSE"),
  list(quote(like(x, 1, 1, 1, lab, -1)), "'ngroups' must be >= 0 .*grouping 1 is -1"),
  list(quote(like(x, 1, 1, 1, rbind(lab, lab), c(2, -1))), "'ngroups' must be >= 0 .*grouping 2 is -1"),
  list(quote(like(matrix(0, 2, 0), 1, 1, 1, matrix(1L, 1, 0))), "'x' must have at least one column.*2 x 0"),
  list(quote(like(numeric(0), 1, 1, 1, integer(0))), "'x' must have at least one column.*1 x 0"),
  list(quote(like(x, 1, 1, 1, lab, threads = 0)), "'threads' must be a whole number >= 1.*it is 0"),
  list(quote(like(x, 1, 1, 1, lab, threads = 2.5)), "'threads' must be a whole number >= 1.*2.5"),
  list(quote(like(x, 1, 1, 1, lab, threads = NA)), "'threads' must be a whole number >= 1"),
  list(quote(like(x, 1, 1, 1, lab, threads = "all")), "'threads' must be a whole number >= 1.*character"),
  list(quote(product(x, diag(3), threads = c(1, 2))), "'threads' must be a whole number >= 1.*length 2"),
  # The scratch of like: 8 (3n^2 + n) bytes and 12 per row, here about 26 TB.
  list(quote(like(matrix(0, 1, 2^20), 1, 1, 0, rep(1L, 2^20))),
       "out of memory: like needs 26.4 TB \\(26388287455244 bytes\\) of memory for its scratch for n = 1048576 columns.*log = TRUE"),
  list(quote(like(matrix(0, 50000, 1), 1, 1, 1, matrix(1L, 50000, 1))),
       "the result would have 2.5e\\+09 elements \\(50000 rows x 50000 groupings\\)"),
  list(quote(product(list(1, 2), diag(2))), "'x' must be a numeric matrix.*type list"),
  list(quote(product(x, "m")), "'mats' must be a numeric d x d x K array.*type character"),
  list(quote(product(x, array(0, c(2, 2, 1)))), "'mats' must be a d x d x K array.*d = 3.*2 x 2 x 1"),
  list(quote(product(x, array(0, c(3, 2, 1)))), "'mats' must be a d x d x K array.*3 x 2 x 1"),
  list(quote(product(x, 1:9)), "'mats' must be a d x d x K array.*a vector of length 9"),
  list(quote(product(c(1, 2), bigmats)), "'mats' has 2147483648 elements \\(2 x 2 x 536870912\\)"),
  list(quote(product(matrix(0, 50000, 1), array(1, c(1, 1, 50000)))),
       "the result would have 2.5e\\+09 elements \\(50000 rows x 50000 matrices\\)"))

test_that("label columns are matched to the columns of x by name", {
  x <- matrix(rnorm(12), 4, 3, dimnames = list(NULL, c("a", "b", "c")))
  labels <- rbind(c(1, 1, 2), c(1, 2, 2))
  want <- like(x, 1.5, 0.5, 0.25, labels)
  moved <- labels[, c(3, 1, 2)]
  colnames(moved) <- c("c", "a", "b")
  expect_bits(like(x, 1.5, 0.5, 0.25, moved), want, "label columns in another order")
  expect_bits(like(x, 1.5, 0.5, 0.25, unname(labels)), want, "labels without names")
})

test_that("like and product take their default threads from options(korval.threads)", {
  x <- matrix(rnorm(3000 * 8), 3000)
  labels <- rbind(rep(1:2, 4), rep(1:4, 2))
  want <- like(x, 1.5, 0.5, 0.25, labels, threads = 1)
  expect_bits(with_threads_option(like(x, 1.5, 0.5, 0.25, labels), 3), want, "option 3")
  for (f in list(quote(like(x, 1.5, 0.5, 0.25, labels)), quote(product(x, diag(8))))) {
    e <- error_of(with_threads_option(eval(f), 0))
    check_that(inherits(e, "korval_error") && grepl(paste0(
      "getOption\\(\"korval.threads\"\\) \\(the default of 'threads'\\) must be a whole ",
      "number >= 1.*it is 0"), conditionMessage(e)), deparse(f), ": ", conditionMessage(e))
  }
})

test_that("every argument check stops with a message naming the argument", {
  for (ch in checks) {
    e <- error_of(eval(ch[[1]]))
    where <- deparse(ch[[1]], width.cutoff = 500L)
    check_that(inherits(e, "korval_error"), where, ": not a korval_error: ", conditionMessage(e))
    check_that(grepl(ch[[2]], conditionMessage(e)), where, ": message '", conditionMessage(e),
               "' does not match '", ch[[2]], "'")
    check_that(identical(conditionCall(e)[[1]], ch[[1]][[1]]), where, ": the error's call is ",
               deparse(conditionCall(e)))
  }
})

# ---------------------------------------------------------------------------------------------
# Variances that give some (row, grouping) no positive-definite covariance are refused by
# default, with the argument, the row, the grouping, the value and the reason; check = FALSE
# passes them to the library unchanged.

x2 <- rbind(c(1, -1), c(0.5, 2), c(0, 1))
lab2 <- rbind(c(1, 1), c(1, 2), c(0, 0))  # one group of 2; two of 1; no group
covariance_cases <- list(
  # call arguments: rowvar, groupvar, commonvar; the message
  list("row variance zero", 0, 1, 0, "'rowvar' of row 1 is 0: a row variance must be finite and > 0"),
  list("row variance negative in row 2", c(1, -1, 1), 1, 0, "'rowvar' of row 2 is -1: .*> 0"),
  list("row variance -0", -0, 1, 0, "'rowvar' of row 1 is 0: .*3 rows in all"),
  list("row variance NaN", c(1, 1, NaN), 1, 0, "'rowvar' of row 3 is NaN: .*finite"),
  list("row variance NA", c(NA, 1, 1), 1, 0, "'rowvar' of row 1 is NA"),
  list("row variance Inf", Inf, 1, 0, "'rowvar' of row 1 is Inf"),
  list("group variance NaN", 1, NaN, 0, "'groupvar' is NaN: the group variance must be finite"),
  list("group variance -Inf", 1, -Inf, 0, "'groupvar' is -Inf: .*finite"),
  list("common variance Inf", 1, 1, Inf, "'commonvar' is Inf: the common variance must be finite"),
  list("common variance NA", 1, 1, NA, "'commonvar' is NA: .*finite"),
  # s + 2A <= 0 for the group of 2 (grouping 1) while groups of 1 (s + A) stay positive.
  list("group of 2, s + 2A < 0", 1, -0.6, 0,
       "'groupvar' is -0.6: for row 1 under grouping 1 \\(rowvar 1\\), group 1 has 2 columns and rowvar \\+ 2 \\* groupvar = -0.1999.* <= 0.*3 \\(row, grouping\\) pairs"),
  list("s + 2A = 0 exactly", 1, -0.5, 0, "'groupvar' is -0.5: .*rowvar \\+ 2 \\* groupvar = 0 <= 0"),
  list("only the smallest row variance fails", c(2, 0.5, 3), -0.3, 0,
       "'groupvar' is -0.3: for row 2 under grouping 1 \\(rowvar 0.5\\).*= -0.0999.* <= 0, .*\\(check = FALSE passes it"),
  list("s + kA fails for groups of 1 (row 1, grouping 2)", 1, -1, 0,
       "'groupvar' is -1: for row 1 under grouping 1 .*6 \\(row, grouping\\) pairs"),
  # 1 + B w <= 0: w = 2/3 (one group of 2), 1 (two of 1), 2 (ungrouped), with s = A = 1.
  list("common term: ungrouped columns", 1, 1, -0.5,
       "'commonvar' is -0.5: for row 1 under grouping 3 \\(rowvar 1\\) the common term makes the covariance indefinite: 1 \\+ commonvar \\* w = 0 <= 0 with w = 2 .*-1/w = -0.5"),
  list("common term: groups of one", 1, 1, -1.2, "'commonvar' is -1.2: for row 1 under grouping 2 .*w = 1 "),
  list("common term in row 3 only", c(1, 1, 0.25), 1, -0.3,
       "'commonvar' is -0.3: for row 3 under grouping 3 \\(rowvar 0.25\\).*w = 8 .*-1/w = -0.125 \\(check = FALSE passes it"))

test_that("variances without a positive-definite covariance are refused, naming what and where", {
  for (cs in covariance_cases) {
    e <- error_of(like(x2, cs[[2]], cs[[3]], cs[[4]], lab2))
    check_that(inherits(e, "korval_error") && grepl(cs[[5]], conditionMessage(e)), cs[[1]],
               ": message '", conditionMessage(e), "' does not match '", cs[[5]], "'")
    check_that(identical(conditionCall(e)[[1]], quote(like)), cs[[1]], ": the error's call")
    e <- error_of(like(x2, cs[[2]], cs[[3]], cs[[4]], lab2, log = TRUE))
    check_that(grepl(cs[[5]], conditionMessage(e)), cs[[1]], ", log = TRUE: ", conditionMessage(e))
    # check = FALSE: the library's own values, NaN where the covariance has no density.
    if (have_ref) {
      for (r in c("like", "loglike")) {
        want <- ref_like(r, x2, 3, 2, rep_len(cs[[2]], 3), cs[[3]], cs[[4]], lab2, 3, c(1, 2, 0))
        expect_bits(unname(like(x2, cs[[2]], cs[[3]], cs[[4]], lab2, log = r == "loglike",
                                check = FALSE)), matrix(want, 3), paste(cs[[1]], r, "check = FALSE"))
      }
    }
  }
  # Positive-definite although A < 0 or B < 0: accepted.
  ok <- list(list(1, -0.49, 0), list(1, 1, -0.49), list(c(1, 2, 3), -0.3, -0.1), list(1, -0.4, 5))
  for (cs in ok) {
    d <- like(x2, cs[[1]], cs[[2]], cs[[3]], lab2, log = TRUE)
    check_that(all(is.finite(d)), "refused or not a log density: ", deparse(cs))
    if (cs[[2]] >= 0) {
      d <- like(x2, cs[[1]], cs[[2]], cs[[3]], lab2)
      check_that(all(is.finite(d) & d > 0), "refused or not a density: ", deparse(cs))
    } else {
      # like's sqrt(A) gives NaN under a grouping with a group; without groups it is computed.
      e <- error_of(like(x2, cs[[1]], cs[[2]], cs[[3]], lab2))
      check_that(grepl("'groupvar' is .*sqrt\\(groupvar\\).*grouping 1 has one.*log = TRUE",
                   conditionMessage(e)), conditionMessage(e))
      d <- like(x2, cs[[1]], cs[[2]], cs[[3]], lab2[3, ])
      check_that(all(is.finite(d) & d > 0), "no groups, A < 0: ", deparse(cs))
    }
  }
})

test_that("a NaN from like for finite rows under a positive-definite covariance is an error", {
  # s + n B = 0: like's first step, the inverse of s I + B J, is singular; with the group the
  # covariance I + 0.5 J is positive definite.
  x <- rbind(c(1, 2), c(0.5, NaN), c(-1, 1))
  e <- error_of(like(x, 1, 1, -0.5, c(1, 1)))
  check_that(grepl(paste0("like gave NaN for row 1 under grouping 1 \\(rowvar 1, groupvar 1, ",
                      "commonvar -0.5\\).*singular.*log = TRUE.*\\(2 such pairs in all\\)"),
               conditionMessage(e)), conditionMessage(e))
  d <- like(x, 1, 1, -0.5, c(1, 1), check = FALSE)
  check_that(all(is.nan(d)), "check = FALSE: the library's NaN")
  d <- like(x, 1, 1, -0.5, c(1, 1), log = TRUE)
  check_that(all(is.finite(d[-2])) && is.nan(d[2]), "log = TRUE computes them (NaN for the NaN row)")
  # A NaN in the data is the data's: no error.
  check_that(is.nan(like(x[2, ], 1, 1, 0.5, c(1, 1))), "a row with NaN gives NaN")
})

# ---------------------------------------------------------------------------------------------
# Pairs that the library's check flags as inaccurate for like (status 2) or out of a double's
# range (3) are held to exp(loglike): a density off by more than 1e-9 relative is an error
# naming the row, the grouping, both values and the cause. check = FALSE gives the library's
# bits; log = TRUE its log densities.

x54 <- matrix(c(-0.962, -0.293, 0.259, -1.152, 0.196, 0.030, 0.085, 1.117, -1.219, 1.267,
                -0.745, -1.131, -0.716, 0.253, 0.152, -0.308, -0.953, -0.648, 1.224, 0.200), 5)
x36 <- matrix(sqrt(1e-9) * sin(1:108), 3)  # rows of size sqrt(s): log densities near 320
accuracy_cases <- list(
  # name, x, rowvar, groupvar, commonvar, labels, the library's status, the message (NA: the
  # call is accepted)
  list("s + n B nearly 0, a well-conditioned covariance", x54, 1, 1, -0.249999999999999,
       c(1, 1, 2, 2), 2, paste0(
         "^like's density for row 1 under grouping 1 \\(rowvar 1, groupvar 1, commonvar ",
         "-0.249999999999999\\) is .*nearly singular intermediate .*off by more than 1e-9 ",
         "relative; log = TRUE .*\\(5 such pairs in all\\); check = FALSE")),
  list("A/s = 4.5e11, n = 2, rows across the group", rbind(c(1, -1), c(0.5, -0.5)), 1, 4.5e11,
       0, c(1, 1), 2, NA),
  list("A/s = 4.5e11, n = 2, a row along the group", rbind(c(1, -1), c(6e5, 6e5)), 1, 4.5e11,
       0, c(1, 1), 2, "^like's density for row 2 under grouping 1 .*ill-conditioned"),
  list("the determinant below the range of a double", x36, 1e-9, 5e-10, 0, rep(1:4, 9), 3,
       paste0("^like's density for row 1 under grouping 1 \\(rowvar 1e-09, .* is Inf, but ",
              "exp\\(loglike\\) is [0-9.]+e\\+[0-9]+ .*leaves the range of a double")),
  list("a flagged row holding Inf is not compared", rbind(c(Inf, x36[1, -1])), 1e-9, 5e-10, 0,
       rep(1:4, 9), 3, NA))

# The numbers after `before` in a message.
number_after <- function(msg, before) {
  as.numeric(sub(paste0("^.*?", before, "(-?[0-9][0-9.e+-]*|Inf).*$"), "\\1", msg, perl = TRUE))
}

test_that("like's densities where check flags them are held to exp(loglike)", {
  for (cs in accuracy_cases) {
    x <- cs[[2]]
    N <- nrow(x)
    n <- ncol(x)
    call <- function(...) like(x, cs[[3]], cs[[4]], cs[[5]], cs[[6]], ...)
    if (have_ref) {
      st <- ref_check(N, n, rep_len(cs[[3]], N), cs[[4]], cs[[5]], cs[[6]], 1, max(cs[[6]]))
      check_that(all(st == cs[[7]]), cs[[1]], ": the library's status is ", deparse(c(st)))
      want <- ref_like("like", x, N, n, rep_len(cs[[3]], N), cs[[4]], cs[[5]], cs[[6]], 1,
                       max(cs[[6]]))
      logs <- ref_like("loglike", x, N, n, rep_len(cs[[3]], N), cs[[4]], cs[[5]], cs[[6]], 1,
                       max(cs[[6]]))
      expect_bits(unname(call(check = FALSE)), matrix(want), paste(cs[[1]], "check = FALSE"))
      expect_bits(unname(call(log = TRUE)), matrix(logs), paste(cs[[1]], "log = TRUE"))
    }
    if (is.na(cs[[8]])) {
      got <- call()
      if (have_ref) expect_bits(unname(got), matrix(want), cs[[1]])
      next
    }
    e <- error_of(call())
    msg <- conditionMessage(e)
    check_that(inherits(e, "korval_error") && grepl(cs[[8]], msg), cs[[1]], ": message '", msg,
               "' does not match '", cs[[8]], "'")
    check_that(identical(conditionCall(e)[[1]], quote(like)), cs[[1]], ": the error's call")
    if (have_ref) {  # both values, as the library gives them
      i <- number_after(msg, "for row ")
      check_that(identical(number_after(msg, "\\) is "), want[i]) &&
                   identical(number_after(msg, "exp\\(loglike\\) is "), exp(logs[i])) &&
                   identical(number_after(msg, "\\(loglike "), logs[i]),
                 cs[[1]], ": the values in '", msg, "' are not like's ", want[i], " and loglike's ",
                 logs[i])
    }
  }
})

# On variances at the boundaries of the library's rule (s + kA = 0, 1 + Bw = 0 and s + nB = 0,
# a few roundings either side, and A/s up to 1e11), R refuses a call exactly when the library's
# check gives some pair status 1 (and, without log, 4), and otherwise only for a flagged pair
# (2, 3) whose density fails its comparison with exp(loglike).
test_that("R refuses exactly what the library's check refuses", {
  need_ref()
  eps <- .Machine$double.eps
  labels <- rbind(c(1, 1, 2, 2, 0), c(1, 2, 3, 3, 3), c(0, 0, 0, 0, 0), c(1, 1, 1, 1, 1))
  G <- c(2, 3, 0, 1)
  x <- matrix(c(0.3, -1.2, 0.8, 0.1, -0.5, 1.1, 0.4, -0.9, 0.2, 0.6, 0.7, -0.3, 1, 0, -1), 3)
  s <- c(1, 0.5, 3)
  grid <- list()
  for (j in -3:3) {
    for (i in 1:3) for (k in c(1, 2, 3, 5)) for (B in c(0, 0.3, -0.1)) {
      grid[[length(grid) + 1L]] <- c(-s[i] / k * (1 + j * eps), B)
    }
    for (A in c(0, 0.5, -0.15, 1e11)) for (i in 1:3) for (m in 1:4) {
      grouped <- labels[m, ] >= 1 & labels[m, ] <= G[m]
      kk <- tabulate(labels[m, grouped])
      kk <- kk[kk > 0]
      w <- sum(!grouped) / s[i] + sum(kk / (s[i] + kk * A))
      grid[[length(grid) + 1L]] <- c(A, -1 / w * (1 + j * eps))
    }
    for (A in c(0, 1)) for (i in 1:3) for (f in c(1, 1e3)) {
      grid[[length(grid) + 1L]] <- c(A, -s[i] / 5 * (1 + j * f * eps))
    }
  }
  seen <- c(indefinite = 0, negative = 0, inaccurate = 0, accepted_flagged = 0)
  for (v in grid) {
    A <- v[1]
    B <- v[2]
    what <- paste0("A = ", format(A, digits = 17), ", B = ", format(B, digits = 17))
    st <- ref_check(3, 5, s, A, B, labels, 4, G)
    e_log <- tryCatch({
      like(x, s, A, B, labels, G, log = TRUE)
      NULL
    }, korval_error = function(e) conditionMessage(e))
    e <- tryCatch({
      like(x, s, A, B, labels, G)
      NULL
    }, korval_error = function(e) conditionMessage(e))
    check_that(is.null(e_log) == !any(st == 1L), what, ": log = TRUE ",
               if (is.null(e_log)) "accepted" else "refused", ", statuses ", deparse(c(st)))
    if (any(st == 1L)) {
      seen["indefinite"] <- seen["indefinite"] + 1
      check_that(identical(e, e_log), what, ": log = FALSE refused otherwise: ", e)
    } else if (any(st == 4L)) {
      seen["negative"] <- seen["negative"] + 1
      check_that(grepl("sqrt\\(groupvar\\)", e), what, ": not refused for A < 0: ", e)
    } else if (!is.null(e)) {
      seen["inaccurate"] <- seen["inaccurate"] + 1
      check_that(any(st == 2L | st == 3L) && grepl("^like's density for row|^like gave NaN", e),
                 what, ": refused without a flagged pair (", deparse(c(st)), "): ", e)
    } else if (any(st == 2L | st == 3L)) {
      seen["accepted_flagged"] <- seen["accepted_flagged"] + 1
    }
  }
  check_that(all(seen > 0), "the grid misses a kind of case: ", deparse(seen))
})

test_that("the check in blocks of rows on threads gives the statuses of one library call", {
  need_ref()
  N <- 30000
  s <- exp(rnorm(N, sd = 2))
  s[sample(N, 30)] <- c(-1, 0, NaN, Inf, 1e-300, 1e300)
  s[2:40] <- s[1]  # runs of one variance
  labels <- rbind(rep(1:5, 4), 1:20, rep(0L, 20), c(rep(1L, 19), 0L))
  G <- c(5L, 20L, 0L, 1L)
  for (v in list(c(0.7, 0.3), c(1e11, 0), c(1, -0.01), c(-0.1, 0.5), c(0.2, -0.04))) {
    want <- ref_check(N, 20, s, v[1], v[2], labels, 4, G)
    for (threads in c(1L, 3L)) {
      got <- .Call(korval:::C_korval_check, s, v[1], v[2], labels, G, threads)
      check_that(identical(as.vector(got), as.vector(want)), "A = ", v[1], ", B = ", v[2],
                 ", threads = ", threads, ": ", sum(got != want), " statuses differ")
      check_that(identical(attr(got, "counts"), tabulate(want + 1L, 5L)), "counts")
    }
  }
})

# The refusal follows loglike's condition exactly: on random variances, with some right at the
# boundaries s + kA = 0 and 1 + Bw = 0 (a few roundings either side), a call is refused exactly
# when loglike gives NaN for some pair of NaN-free rows, and the error names the first such pair.
test_that("a call is refused exactly where loglike has no density, and names its first pair", {
  eps <- .Machine$double.eps
  refused <- 0L
  for (t in 1:400) {
    N <- sample(1:5, 1)
    n <- sample(1:7, 1)
    M <- sample(1:3, 1)
    x <- matrix(rnorm(N * n), N, n)
    labels <- matrix(sample(0:3, M * n, replace = TRUE), M, n)
    G <- apply(labels, 1, max)
    s <- exp(rnorm(N))
    A <- rnorm(1)
    B <- rnorm(1)
    if (t %% 4 == 1) {  # s + kA within a few roundings of 0 in some row
      i <- sample(N, 1)
      k <- sample(1:n, 1)
      A <- -s[i] / k * (1 + sample(-3:3, 1) * eps)
    }
    if (t %% 4 == 2) {  # 1 + Bw within a few roundings of 0 for some pair
      A <- abs(A)
      i <- sample(N, 1)
      m <- sample(M, 1)
      lab <- labels[m, ]
      grouped <- lab >= 1 & lab <= G[m]
      k <- tabulate(lab[grouped])
      k <- k[k > 0]
      w <- sum(!grouped) / s[i] + sum(k / (s[i] + k * A))
      B <- -1 / w * (1 + sample(-4:4, 1) * eps)
    }
    nan <- is.nan(like(x, s, A, B, labels, log = TRUE, check = FALSE))
    e <- tryCatch({
      like(x, s, A, B, labels, log = TRUE)
      NULL
    }, korval_error = function(e) e)
    check_that(is.null(e) == !any(nan), "case ", t, ": ", if (is.null(e)) "accepted" else "refused",
               " while loglike gives ", sum(nan), " NaN (s = ", deparse(s), ", A = ", A, ", B = ", B, ")")
    if (!is.null(e)) {
      refused <- refused + 1L
      first <- which(t(nan), arr.ind = TRUE)  # row-major: the first row, then grouping
      first <- first[order(first[, 2], first[, 1])[1], ]
      if (!grepl("'rowvar'|is not finite|must be finite", conditionMessage(e))) {
        where <- paste0("row ", first[[2]], " under grouping ", first[[1]], " ")
        check_that(grepl(where, conditionMessage(e), fixed = TRUE), "case ", t, ": expected '",
                   where, "' in: ", conditionMessage(e))
      }
    }
  }
  check_that(refused > 50 && refused < 350, "only ", refused, " of 400 cases refused")
})

# ---------------------------------------------------------------------------------------------
# Threads: the rows (and for costly rows the groupings or matrices) are split into blocks
# computed at once; every thread count gives the bits of one library call.

test_that("every thread count gives the bits of one call", {
  need_ref()
  cases <- list(
    # many blocks of rows: distinct variances, n = 16
    list(N = 4000, n = 16, M = 12, rowvar = "distinct", special = 0),
    # blocks of groupings too: one variance, n = 150 (each grouping's precision matrix costly)
    list(N = 300, n = 150, M = 7, rowvar = "one", special = 0),
    # special values in the rows, an odd row count
    list(N = 2999, n = 9, M = 5, rowvar = "distinct", special = 0.01))
  for (cs in cases) {
    x <- matrix(values(cs$N * cs$n, cs$special), cs$N, cs$n)
    s <- if (cs$rowvar == "one") 1.3 else exp(rnorm(cs$N, sd = 0.5))
    labels <- matrix(sample(0:5, cs$M * cs$n, replace = TRUE), cs$M, cs$n)
    for (r in c("like", "loglike")) {
      want <- matrix(ref_like(r, x, cs$N, cs$n, rep_len(s, cs$N), 0.7, 0.3, labels, cs$M,
                              apply(labels, 1, max)), cs$N)
      for (threads in list(1, 2, 3, 8, NULL)) {
        got <- like(x, s, 0.7, 0.3, labels, log = r == "loglike", threads = threads)
        expect_bits(unname(got), want, paste0(r, ", N = ", cs$N, ", n = ", cs$n, ", threads = ",
                                              if (is.null(threads)) "all" else threads))
      }
    }
  }
  for (shape in list(c(20000, 12, 3), c(500, 90, 40))) {
    N <- shape[1]
    d <- shape[2]
    K <- shape[3]
    x <- matrix(values(N * d, 0.001), N, d)
    mats <- array(rnorm(d * d * K), c(d, d, K))
    want <- matrix(ref_product(x, N, d, K, mats), N)
    for (threads in list(1, 4, NULL)) {
      expect_bits(unname(product(x, mats, threads = threads)), want,
                  paste0("product ", N, "x", d, "x", K, ", threads = ", threads))
    }
  }
})

# A child R whose address space is limited (prlimit, util-linux) to a little more than its own
# size and two scratch blocks of like: 8 threads cannot each have theirs, so the call runs on as
# many as can, with the bits of one thread, never a table of NaN blamed on the operation order.
test_that("like with many threads and memory for few runs on as many as memory allows", {
  if (!nzchar(Sys.which("prlimit"))) skip("prlimit (util-linux) is not installed")
  dir <- child_dir()
  script <- file.path(dir, "child.R")
  writeLines(c(
    "suppressPackageStartupMessages(library(korval))",
    "set.seed(1)",
    "n <- 1500",
    "x <- matrix(rnorm(2 * n, sd = 0.05), 2)",
    "labels <- rep(1:3, length.out = n)",
    "want <- like(x, 1, 0.5, 0.1, labels, threads = 1)",
    "status <- readLines('/proc/self/status')",
    "vm <- 1024 * as.numeric(gsub('[^0-9]', '', grep('^VmSize', status, value = TRUE)))",
    "scratch <- 8 * (3 * n^2 + n)",
    "system(sprintf('prlimit --pid %d --as=%.0f', Sys.getpid(), vm + 2 * scratch))",
    "r <- tryCatch(like(x, 1, 0.5, 0.1, labels, threads = 8), error = conditionMessage)",
    "cat(if (identical(r, want)) 'the bits of one thread' else r, '\\n')"), script)
  got <- system2(rscript(), c("--vanilla", shQuote(script)), env = libs_env(), stdout = TRUE,
                 stderr = TRUE)
  unlink(dir, recursive = TRUE)
  check_that(identical(trimws(got), "the bits of one thread"), "the child said: ",
             paste(got, collapse = " | "))
})
