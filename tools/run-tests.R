# Runs the test suite against the installed package and ends with a
# "N passed, N failed, N skipped" line; exits non-zero on any failure.
library(testthat)
# Tests that compile a driver or run long are skipped only on CRAN.
Sys.setenv(NOT_CRAN = "true")
res <- as.data.frame(test_dir("tests/testthat", package = "Velmora",
                              load_package = "installed", stop_on_failure = FALSE,
                              reporter = ProgressReporter$new(show_praise = FALSE)))
failed <- sum(res$failed) + sum(res$error)
skipped <- sum(res$skipped)
passed <- sum(res$nb) - sum(res$failed) - skipped
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1L else 0L)
