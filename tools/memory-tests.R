# The test suite as check-memory runs it under valgrind or the sanitizers:
# everything but the tests that start other processes or that ask the
# machine for more memory than it has (both meaningless under a checker).
library(testthat)
Sys.setenv(NOT_CRAN = "true", VELMORA_MEMCHECK = "true")
res <- as.data.frame(test_dir("tests/testthat", package = "Velmora", load_package = "installed",
                              stop_on_failure = FALSE, filter = if (length(commandArgs(TRUE))) commandArgs(TRUE)[1],
                              reporter = SummaryReporter$new(show_praise = FALSE)))
failed <- sum(res$failed) + sum(res$error)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", sum(res$nb) - sum(res$failed) - sum(res$skipped),
            failed, sum(res$skipped)))
quit(status = if (failed > 0) 1L else 0L)
