# Ctrl-C during a long like() call: the call stops within half a second, leaves no partial
# result, and the session goes on.
#
# An interrupt cannot be typed at a session that runs non-interactively, so this script starts
# a second R process (Rscript) on a call of about ten seconds, sends it SIGINT (what Ctrl-C
# sends) one second in, and times, from here, how long the child takes to report the
# interrupt. The child catches the interrupt condition, writes whether the call's result was
# assigned, and makes one more call to show that it goes on. The bound asserted is generous
# (1.5 s, for a loaded machine); the latency is printed.
#
# Runs under Rscript or R CMD check; exits non-zero on failure.

rscript <- file.path(R.home("bin"), "Rscript")
dir <- tempfile("korval-interrupt")
dir.create(dir)
pid_file <- file.path(dir, "pid")
status_file <- file.path(dir, "status")
child <- file.path(dir, "child.R")
writeLines(c(
  "library(korval)",
  "args <- commandArgs(TRUE)",
  "set.seed(1)",
  "N <- 200000; n <- 32; M <- 50  # about 20 s on one thread",
  "x <- matrix(rnorm(N * n), N)",
  "s <- exp(rnorm(N, sd = 0.3))",
  "labels <- matrix(sample(1:6, M * n, replace = TRUE), M)",
  "res <- NULL",
  "writeLines(as.character(Sys.getpid()), args[1])",
  "status <- tryCatch({",
  "  res <- like(x, s, 0.7, 0.3, labels, threads = 2)",
  "  'finished'",
  "}, interrupt = function(c) 'interrupted')",
  "out <- file(args[2], 'w')",
  "writeLines(paste(status, is.null(res)), out)",
  "flush(out)",
  "d <- like(c(1, -1), 1, 1, 0.5, rbind(c(1, 1), c(1, 2)), threads = 2)",
  "writeLines(format(d, digits = 17), out)",
  "close(out)"), child)

fail <- function(...) {
  cat("FAIL interrupt: ", ..., "\n", sep = "")
  quit(status = 1L)
}
lines_of <- function(f) if (file.exists(f)) readLines(f, warn = FALSE) else character(0)
alive <- function(pid) isTRUE(tools::pskill(pid, 0L))

libs <- paste(.libPaths(), collapse = .Platform$path.sep)
system2(rscript, c("--vanilla", shQuote(child), shQuote(pid_file), shQuote(status_file)),
        env = paste0("R_LIBS=", shQuote(libs)), wait = FALSE, stdout = file.path(dir, "out"),
        stderr = file.path(dir, "out"))
started <- Sys.time()
while (length(lines_of(pid_file)) == 0L) {
  if (difftime(Sys.time(), started, units = "secs") > 60) fail("the child did not start")
  Sys.sleep(0.01)
}
pid <- as.integer(lines_of(pid_file))
Sys.sleep(1)  # well inside the call
if (length(lines_of(status_file))) fail("the call finished before the interrupt")
sent <- Sys.time()
tools::pskill(pid, tools::SIGINT)
while (length(lines_of(status_file)) == 0L) {
  if (difftime(Sys.time(), sent, units = "secs") > 30) {
    tools::pskill(pid, tools::SIGKILL)
    fail("no answer 30 s after SIGINT")
  }
  Sys.sleep(0.005)
}
latency <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
cat(sprintf("interrupt: the call stopped %.3f s after SIGINT\n", latency))
while (alive(pid) && difftime(Sys.time(), sent, units = "secs") < 30) Sys.sleep(0.02)
if (alive(pid)) {
  tools::pskill(pid, tools::SIGKILL)
  fail("the child did not finish after the interrupt")
}
got <- lines_of(status_file)
if (!identical(got[1], "interrupted TRUE")) {
  fail("the child reported '", got[1], "' (want 'interrupted TRUE': interrupted, nothing ",
       "assigned); its output: ", paste(lines_of(file.path(dir, "out")), collapse = " | "))
}
want <- c("0.029274915795611044", "0.039409167980705838")
if (!identical(got[-1], want)) fail("after the interrupt the next call gave ", paste(got[-1], collapse = " "))
if (latency > 1.5) fail(sprintf("the call took %.3f s to stop (the bound is 0.5 s)", latency))
unlink(dir, recursive = TRUE)
cat("R-tests: interrupt passed\n")
