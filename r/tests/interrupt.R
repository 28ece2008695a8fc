# Ctrl-C during a long like() call: the call stops within half a second, leaves no partial
# result, and the session goes on.
#
# An interrupt cannot be typed at a session that runs non-interactively, so this script starts
# a second R process (Rscript) that repeats a like() call of a fraction of a second until it is
# interrupted (so the signal finds a call running on any machine, however fast), sends it
# SIGINT (what Ctrl-C sends) a second after its first call, and times, from here, how long the
# child takes to report the interrupt. The child catches the interrupt condition, writes
# whether the interrupted call assigned a result, and makes one more call to show that it goes
# on. The latency is printed; the bound asserted is generous (1.5 s) for a loaded machine.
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
  "N <- 20000; n <- 32; M <- 50  # a second or less a call",
  "x <- matrix(rnorm(N * n), N)",
  "s <- exp(rnorm(N, sd = 0.3))",
  "labels <- matrix(sample(1:6, M * n, replace = TRUE), M)",
  "one <- system.time(like(x, s, 0.7, 0.3, labels, threads = 2))[['elapsed']]",
  "writeLines(c(as.character(Sys.getpid()), format(one)), args[1])",
  "calls <- 0",
  "status <- tryCatch(repeat {",
  "  res <- NULL",
  "  res <- like(x, s, 0.7, 0.3, labels, threads = 2)",
  "  calls <- calls + 1",
  "}, interrupt = function(c) 'interrupted')",
  "out <- file(args[2], 'w')",
  "writeLines(paste(status, is.null(res), calls), out)",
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
while (length(lines_of(pid_file)) < 2L) {
  if (difftime(Sys.time(), started, units = "secs") > 60) fail("the child did not start")
  Sys.sleep(0.01)
}
ready <- lines_of(pid_file)
pid <- as.integer(ready[1])
Sys.sleep(1)  # the child repeats its call until the signal comes
if (length(lines_of(status_file))) fail("the child stopped before the interrupt")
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
cat(sprintf("interrupt: the call stopped %.3f s after SIGINT (one call takes %s s)\n", latency,
            ready[2]))
while (alive(pid) && difftime(Sys.time(), sent, units = "secs") < 30) Sys.sleep(0.02)
if (alive(pid)) {
  tools::pskill(pid, tools::SIGKILL)
  fail("the child did not finish after the interrupt")
}
got <- lines_of(status_file)
if (!grepl("^interrupted TRUE [0-9]+$", got[1])) {
  fail("the child reported '", got[1], "' (want 'interrupted TRUE': interrupted, nothing ",
       "assigned); its output: ", paste(lines_of(file.path(dir, "out")), collapse = " | "))
}
want <- c("0.029274915795611044", "0.039409167980705838")
if (!identical(got[-1], want)) fail("after the interrupt the next call gave ", paste(got[-1], collapse = " "))
if (latency > 1.5) fail(sprintf("the call took %.3f s to stop (asserted: 1.5 s)", latency))
unlink(dir, recursive = TRUE)
cat("R-tests: interrupt passed\n")
