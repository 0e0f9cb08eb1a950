# A child R session for the tests that need a process of their own: signals,
# killed or frozen workers, a low memory limit. `code` is lines of R run
# once Velmora is loaded; they report with done(...), whose arguments come
# back here as a list (NULL, and a failed expectation, if the child never
# got there). In the child:
#   me                 its process id
#   later(s, command)  runs a shell command s seconds later, in the background
#   children()         the processes forked from it (pgrep lists zombies too)
# `memory` limits the child's virtual memory, in kilobytes (ulimit -v).
run_child <- function(code, timeout = 90, memory = NULL) {
  dir <- tempfile("velmora-child")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "child.R")
  out <- file.path(dir, "out.rds")
  err <- file.path(dir, "err")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressMessages(library(Velmora))",
    sprintf("done <- function(...) saveRDS(list(...), %s)", deparse(out)),
    "me <- Sys.getpid()",
    "later <- function(seconds, command) {",
    "  system(sprintf('(sleep %.2f; %s) >/dev/null 2>&1 &', seconds, command))",
    "}",
    "children <- function() as.vector(suppressWarnings(system(sprintf('pgrep -P %d -x R', me), intern = TRUE)))",
    code), script)
  rscript <- paste(shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  if (!is.null(memory)) rscript <- sprintf("ulimit -v %d && exec %s", as.integer(memory), rscript)
  system2("sh", c("-c", shQuote(rscript)), stdout = FALSE, stderr = err, timeout = timeout)
  expect_true(file.exists(out), info = paste(readLines(err), collapse = "\n"))
  if (file.exists(out)) readRDS(out)
}

# Child sessions need a Unix shell and are no place for a memory checker.
skip_child <- function() {
  skip_on_cran()
  skip_on_os("windows")
  skip_under_memcheck()
}
