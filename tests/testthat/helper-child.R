# A child R session for the tests that need a process of their own: signals,
# killed or frozen workers, a low memory limit. `code` is lines of R run
# once Velmora is loaded; they report with done(...), whose arguments come
# back here as a list (NULL, and a failed expectation, if the child never
# got there). In the child:
#   me                 its process id
#   later(s, command)  runs a shell command s seconds later, in the background
#   children()         the processes forked from it (pgrep lists zombies too)
# `memory` limits the child's virtual memory, in kilobytes (ulimit -v). With
# `group`, the child leads a process group of its own, which it and the
# processes it starts can be sent signals as a group. With `lib_loc`, the
# child loads Velmora from that library, which neither it nor the processes
# it starts have on their library paths (`libs`, by default the others of
# this session).
run_child <- function(code, timeout = 90, memory = NULL, group = FALSE, lib_loc = NULL,
                      libs = setdiff(.libPaths(), lib_loc)) {
  dir <- tempfile("velmora-child")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "child.R")
  out <- file.path(dir, "out.rds")
  err <- file.path(dir, "err")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(libs), collapse = "")),
    sprintf("suppressMessages(library(Velmora, lib.loc = %s))", deparse(lib_loc)),
    sprintf("done <- function(...) saveRDS(list(...), %s)", deparse(out)),
    "me <- Sys.getpid()",
    "later <- function(seconds, command) {",
    "  system(sprintf('(sleep %.2f; %s) >/dev/null 2>&1 &', seconds, command))",
    "}",
    "children <- function() as.vector(suppressWarnings(system(sprintf('pgrep -P %d -x R', me), intern = TRUE)))",
    code), script)
  rscript <- paste(shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  if (group) rscript <- paste("setsid -w", rscript)
  if (!is.null(memory)) rscript <- sprintf("ulimit -v %d && exec %s", as.integer(memory), rscript)
  env <- paste0("R_LIBS=", shQuote(paste(libs, collapse = .Platform$path.sep)))
  system2("sh", c("-c", shQuote(rscript)), stdout = FALSE, stderr = err, timeout = timeout,
          env = env)
  expect_true(file.exists(out), info = paste(readLines(err), collapse = "\n"))
  if (file.exists(out)) readRDS(out)
}

# Child sessions need a Unix shell and are no place for a memory checker.
skip_child <- function() {
  skip_on_cran()
  skip_on_os("windows")
  skip_under_memcheck()
}
