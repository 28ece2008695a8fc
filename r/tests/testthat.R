# The package's tests (testthat): tests/testthat/test-*.R, with helper-korval.R first.
library(testthat)
library(korval)

test_check("korval")
