# How soon a long call takes an interrupt: SIGINT is sent into the call of a
# child R at a few delays, and the time from the signal to the interrupt's
# handler is printed, for the means of 160,000 subspaces (both methods, one
# thread and four) and for a kNN search. Run with
#   Rscript bench/interrupt.R
rscript <- file.path(R.home("bin"), "Rscript")
libs <- paste(.libPaths(), collapse = .Platform$path.sep)

child <- function(setup, call, delay) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressMessages(library(Velmora))",
    setup,
    "signalled <- NA",
    sprintf("system(sprintf('(sleep %.2f; kill -INT %%d) >/dev/null 2>&1 &', Sys.getpid()))", delay),
    "t0 <- Sys.time()",
    "out <- tryCatch({",
    sprintf("  %s", call),
    "  'finished'",
    "}, interrupt = function(e) 'interrupted')",
    "taken <- as.numeric(Sys.time() - t0, units = 'secs')",
    sprintf("cat(out, sprintf('%%.3f', taken - %.2f), '\\n')", delay)
  ), script)
  res <- system2(rscript, script, stdout = TRUE, stderr = FALSE, env = paste0("R_LIBS=", libs))
  strsplit(trimws(tail(res, 1)), " ")[[1]]
}

setup <- c(
  "set.seed(1)",
  "X0 <- qr.Q(qr(matrix(rnorm(150), 50)))",
  "data <- lapply(1:160000, function(i) qr.Q(qr(X0 + 0.3 * matrix(rnorm(150), 50))))",
  "invisible(subspace_mean(data[1:100]))"
)
calls <- c(
  karcher_1 = "subspace_mean(data, tol = 0, maxit = 1e6, threads = 1)",
  karcher_4 = "subspace_mean(data, tol = 0, maxit = 1e6, threads = 4)",
  # one call long enough: the set ten times over (shared, no more memory)
  chordal = "subspace_mean(rep(data, 10), 'chordal', orthonormalize = FALSE, threads = 4)"
)
cat("Seconds from SIGINT to the interrupt's handler, 160,000 bases of 50 x 3\n")
for (name in names(calls)) {
  for (delay in c(1.5, 3.7, 6.1)) {
    r <- child(setup, calls[[name]], delay)
    cat(sprintf("%-10s signal after %.1f s of the call: %s, %s s later\n", name, delay, r[1], r[2]))
  }
}
