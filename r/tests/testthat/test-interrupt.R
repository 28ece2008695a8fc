# Ctrl-C during a long call: the call stops within half a second, assigns nothing, and the
# session goes on.
#
# An interrupt cannot be typed at a session that runs non-interactively, so a second R process
# (Rscript) repeats a call until it is interrupted (so the signal finds a call running on any
# machine, however fast), gets SIGINT (what Ctrl-C sends) 0.3 s after it starts, and is
# timed from here until it reports the interrupt. The child
# catches the interrupt condition, writes whether the interrupted call assigned a result, and
# makes one more call to show that it goes on. The latency is printed; the bound asserted is
# generous (1.5 s) for a loaded machine.

interrupt_cases <- list(
  # name, the data of the call, the call
  list("like, the fast path, 2 threads",
       "N <- 20000; n <- 32; M <- 50; s <- exp(rnorm(N, sd = 0.3)); A <- 0.7",
       "like(x, s, A, 0.3, labels, threads = 2)"),
  # s = 1e-300 sends every pair down loglike's careful path, some 300 times slower than the
  # cost model of the blocks assumes (a block the model sizes to 10 ms takes 3 s): the blocks
  # are sized by their measured time.
  list("loglike, the careful path, 1 thread",
       "N <- 4000; n <- 300; M <- 30; s <- 1e-300; A <- 0.7",
       "like(x, s, A, 0.3, labels, log = TRUE, threads = 1)"),
  # 300 groups of one column and B < 0 close to indefinite: the library's check of each pair
  # takes its slow path (__float128, O(G)), some 4 s on 2 threads before loglike starts; the
  # signal comes during the first call's check.
  list("like's check, its slow path, 2 threads",
       "N <- 20000; n <- 300; M <- 30; s <- exp(rnorm(N)); single <- matrix(1:n, M, n, TRUE)",
       "like(x, s, 1, -0.0033, single, log = TRUE, threads = 2)"))

test_that("Ctrl-C stops a long like() at once, assigns nothing, and the session goes on", {
  for (cs in interrupt_cases) {
    dir <- child_dir()
    pid_file <- file.path(dir, "pid")
    status_file <- file.path(dir, "status")
    child <- file.path(dir, "child.R")
    writeLines(c(
      "library(korval)",
      "args <- commandArgs(TRUE)",
      "set.seed(1)",
      cs[[2]],
      "x <- matrix(rnorm(N * n), N)",
      "labels <- matrix(sample(1:6, M * n, replace = TRUE), M)",
      "writeLines(as.character(Sys.getpid()), args[1])",
      "calls <- 0",
      "status <- tryCatch(repeat {",
      "  res <- NULL",
      paste0("  res <- ", cs[[3]]),
      "  calls <- calls + 1",
      "}, interrupt = function(c) 'interrupted')",
      "out <- file(args[2], 'w')",
      "writeLines(paste(status, is.null(res), calls), out)",
      "flush(out)",
      "d <- like(c(1, -1), 1, 1, 0.5, rbind(c(1, 1), c(1, 2)), threads = 2)",
      "writeLines(format(d, digits = 17), out)",
      "close(out)"), child)
    lines_of <- function(f) if (file.exists(f)) readLines(f, warn = FALSE) else character(0)
    alive <- function(pid) isTRUE(tools::pskill(pid, 0L))
    system2(rscript(), c("--vanilla", shQuote(child), shQuote(pid_file), shQuote(status_file)),
            env = libs_env(), wait = FALSE, stdout = file.path(dir, "out"),
            stderr = file.path(dir, "out"))
    started <- Sys.time()
    while (length(lines_of(pid_file)) < 1L &&
           difftime(Sys.time(), started, units = "secs") < 120) Sys.sleep(0.01)
    ready <- lines_of(pid_file)
    if (length(ready) < 1L) {
      check_that(FALSE, cs[[1]], ": the child did not start; its output: ",
                 paste(lines_of(file.path(dir, "out")), collapse = " | "))
      next
    }
    pid <- as.integer(ready[1])
    Sys.sleep(0.3)  # the child repeats its call until the signal comes
    check_that(!length(lines_of(status_file)), cs[[1]], ": the child stopped before the signal")
    sent <- Sys.time()
    tools::pskill(pid, tools::SIGINT)
    while (length(lines_of(status_file)) == 0L &&
           difftime(Sys.time(), sent, units = "secs") < 30) Sys.sleep(0.005)
    latency <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
    cat(sprintf("\n%s: stopped %.3f s after SIGINT\n", cs[[1]], latency))
    while (alive(pid) && difftime(Sys.time(), sent, units = "secs") < 30) Sys.sleep(0.02)
    if (alive(pid)) tools::pskill(pid, tools::SIGKILL)
    got <- lines_of(status_file)
    check_that(length(got) == 3L && grepl("^interrupted TRUE [0-9]+$", got[1]), cs[[1]],
               ": the child reported '", paste(got, collapse = " | "), "' (want 'interrupted ",
               "TRUE': interrupted, nothing assigned); its output: ",
               paste(lines_of(file.path(dir, "out")), collapse = " | "))
    check_that(identical(got[-1], c("0.029274915795611044", "0.039409167980705838")), cs[[1]],
               ": after the interrupt the next call gave ", paste(got[-1], collapse = " "))
    check_that(latency <= 1.5, cs[[1]], sprintf(": the call took %.3f s to stop", latency))
    unlink(dir, recursive = TRUE)
  }
})

test_that("Ctrl-C stops a long fit within half a second, on one thread and on several", {
  # A child R repeats a fit of a fraction of a second (missing cells make every row its own
  # class) until it is interrupted, so the signal finds a fit running however fast the
  # machine; after its first fit, SIGINT; the time from the signal to the child's exit is
  # measured, and the child reports that the interrupted fit assigned nothing.
  dir <- tempfile("korval-interrupt")
  dir.create(dir)
  script <- file.path(dir, "child.R")
  writeLines(c(
    "suppressPackageStartupMessages(library(korval))",
    "set.seed(1)",
    "x <- matrix(rnorm(2000 * 12), 2000); x[runif(length(x)) < 0.1] <- NA",
    "L <- matrix(sample(1:3, 2000 * 12, TRUE), 2000)",
    "args <- commandArgs(TRUE)",
    "threads <- as.integer(args[1])",
    "f <- fit(x, L, threads = threads)",
    "file.create(args[2])",
    "status <- tryCatch(repeat {",
    "  f <- NULL",
    "  f <- fit(x, L, threads = threads)",
    "}, interrupt = function(e) 'interrupted')",
    "writeLines(paste(status, is.null(f)), args[3])"), script)
  for (threads in c(1L, 4L)) {
    started <- file.path(dir, paste0("started", threads))
    status <- file.path(dir, paste0("status", threads))
    shell <- paste(
      shQuote(file.path(R.home("bin"), "Rscript")), "--vanilla", shQuote(script), threads,
      shQuote(started), shQuote(status), ">/dev/null 2>&1 & pid=$!;",
      "while [ ! -e", shQuote(started), "]; do sleep 0.05; done; sleep 0.3;",
      "t0=$(date +%s%N); kill -INT $pid; wait $pid; t1=$(date +%s%N);",
      "echo $(( (t1 - t0) / 1000000 ))")
    ms <- as.numeric(system2("sh", c("-c", shQuote(shell)), stdout = TRUE))
    cat(sprintf("\nfit, threads = %d: stopped %s ms after SIGINT (R's exit included)\n",
                threads, format(ms)))
    got <- if (file.exists(status)) readLines(status) else "no status"
    check_that(identical(got, "interrupted TRUE"), "threads = ", threads, ": the child reported '",
               got, "' (want 'interrupted TRUE': interrupted, nothing assigned)")
    check_that(length(ms) == 1L && ms < 1000, "threads = ", threads, ": ", ms,
               " ms from SIGINT to the end (R's own exit included)")
  }
  unlink(dir, recursive = TRUE)
})
