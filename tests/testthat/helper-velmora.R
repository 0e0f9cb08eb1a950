# The registered routines, called as the package's R code calls them.
routine <- function(name) get(paste0("_Velmora_cpp_", name), envir = asNamespace("Velmora"))
prangles <- function(X, Y) .Call(routine("prangles"), X, Y)
pairdist <- function(X, Y, name) .Call(routine("pairdist"), X, Y, name)
pdist <- function(data, name) .Call(routine("pdist"), data, name)
pdist2 <- function(data1, data2, name) .Call(routine("pdist2"), data1, data2, name)

# An error from the library: its message and its four classes, exactly.
expect_cpp_error <- function(expr, message, class) {
  err <- NULL
  console_of(err <- tryCatch({
    force(expr)
    NULL
  }, error = function(e) e))
  expect_s3_class(err, "C++Error")
  if (is.null(err)) return(invisible(NULL))
  expect_identical(conditionMessage(err), message)
  expect_identical(class(err), c(class, "C++Error", "error", "condition"))
  invisible(err)
}

# What the library wrote to R's error console while evaluating expr.
console_of <- function(expr) {
  out <- character()
  con <- textConnection("out", "w", local = TRUE)
  sink(con, type = "message")
  on.exit({
    sink(type = "message")
    close(con)
  })
  try(force(expr), silent = TRUE)
  sink(type = "message")
  on.exit(close(con))
  out
}

# An error of the package: its message exactly, its classes, and the
# user's call.
expect_velmora_error <- function(expr, message, class = "velmora_error", call = substitute(expr)) {
  err <- expect_error(expr, class = class)
  expect_identical(conditionMessage(err), message)
  expect_s3_class(err, c("velmora_error", "error"))
  expect_identical(conditionCall(err), call)
  invisible(err)
}

unit <- function(n, j) {
  e <- matrix(0, n, length(j))
  e[cbind(j, seq_along(j))] <- 1
  e
}

size_msg <- "Mat::init(): requested size is too large"
bounds_msg <- "Mat::operator(): index out of bounds"
# The eight names of the original routines, and the nine of the others.
metric_names <- c("asimov", "binetcauchy", "chordal", "fubinistudy", "martin",
                  "procrustes", "projection", "spectral")
all_metric_names <- c("asimov", "binetcauchy", "chordal", "fubinistudy", "geodesic", "martin",
                      "procrustes", "projection", "spectral")

# x rounded to single precision and widened again.
single_round <- function(x) readBin(writeBin(as.vector(x), raw(), size = 4), "double", size = 4, n = length(x))

# Under valgrind or the sanitizers: no other processes, no huge requests.
skip_under_memcheck <- function() {
  skip_if(identical(Sys.getenv("VELMORA_MEMCHECK"), "true"), "not under a memory checker")
}

# Records what the package's function `fun` is called for: at each call,
# `entry` (an expression in its frame) is appended to `what` of the
# environment returned. The caller untraces `fun`.
trace_calls <- function(fun, entry) {
  sent <- new.env()
  sent$what <- character()
  suppressMessages(trace(fun, where = asNamespace("Velmora"), print = FALSE, tracer = bquote(
    assign("what", c(get("what", envir = .(sent)), .(entry)), envir = .(sent)))))
  sent
}

# Each call (evaluated where the test defines them) must fail with a
# velmora_error of `class` (one, or one per call) whose call is itself.
# Prints each call and its message, for a snapshot to hold the wording.
errors_of <- function(calls, class = "velmora_error", env = parent.frame()) {
  class <- rep_len(class, length(calls))
  for (i in seq_along(calls)) {
    err <- expect_error(eval(calls[[i]], env), class = class[[i]])
    expect_s3_class(err, "velmora_error")
    expect_identical(conditionCall(err), calls[[i]])
    cat(deparse1(calls[[i]]), "\n  ", conditionMessage(err), "\n", sep = "")
  }
}

# errors_of() with `threads` 1 and 3 in the calls' frame: the same failures
# and wording at both, printed once.
errors_at_threads <- function(calls, class = "velmora_error", env = parent.frame()) {
  out <- lapply(c(1L, 3L), function(threads) {
    frame <- new.env(parent = env)
    frame$threads <- threads
    capture.output(errors_of(calls, class, frame))
  })
  expect_identical(out[[2]], out[[1]])
  cat(out[[1]], sep = "\n")
}
