# Runs the test suite against the installed package and ends with a
# "N passed, N failed, N skipped" line; exits non-zero on any failure.
library(testthat)
# Tests that compile a driver or run long are skipped only on CRAN.
Sys.setenv(NOT_CRAN = "true")
# The live progress display redraws in place; in a log (no terminal) each
# redraw would be a line of its own, so a log gets one line per file instead.
reporter <- if (isatty(stdout())) {
  ProgressReporter$new(show_praise = FALSE)
} else {
  SummaryReporter$new(show_praise = FALSE, max_reports = Inf)
}
res <- as.data.frame(test_dir("tests/testthat", package = "Velmora",
                              load_package = "installed", stop_on_failure = FALSE,
                              reporter = reporter))
failed <- sum(res$failed) + sum(res$error)
skipped <- sum(res$skipped)
passed <- sum(res$nb) - sum(res$failed) - skipped
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1L else 0L)
