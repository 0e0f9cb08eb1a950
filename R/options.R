# Internal: the checks of every option and argument that is not a basis:
# metric and precision names, flags, thread and worker counts.

# The compiled metric table (list(name, triangle, formula, formula_text,
# original), one element per column) and its names in the order users see
# them: asked for once, when the package loads.
metric_info <- NULL
metric_table <- NULL

.onLoad <- function(libname, pkgname) {
  ns <- environment(sys.function())
  info <- .Call(`_Velmora_cpp_metric_table`)
  assign("metric_info", info, envir = ns)
  assign("metric_table", info$name, envir = ns)
}

quoted_list <- function(x) paste0("\"", x, "\"", collapse = ", ")

# Exact name or unique prefix, as match.arg() matches.
match_metric <- function(metric) {
  if (!is.character(metric) || length(metric) != 1L || is.na(metric)) {
    velmora_error("`metric` must be a single string, one of ", quoted_list(metric_table),
                  class = "velmora_metric_error")
  }
  i <- pmatch(metric, metric_table)
  if (!is.na(i)) return(metric_table[[i]])
  begins <- metric_table[startsWith(metric_table, metric)]
  if (nzchar(metric) && length(begins) > 1L) {
    velmora_error("`metric` is \"", metric, "\", which is ambiguous: it could be ",
                  paste0("\"", begins, "\"", collapse = " or "), class = "velmora_metric_error")
  }
  # a near miss (a typo, a wrong case, a stray space) names the likely one
  miss <- utils::adist(metric, metric_table, ignore.case = TRUE)[1L, ]
  hint <- if (min(miss) <= max(1L, nchar(metric) %/% 3L)) {
    paste0("; did you mean \"", metric_table[[which.min(miss)]], "\"?")
  }
  velmora_error("`metric` is \"", metric, "\", which is not one of ",
                quoted_list(metric_table), " (or a unique prefix of one)", hint,
                class = "velmora_metric_error")
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    velmora_error("`", arg, "` must be TRUE or FALSE")
  }
  x
}

precision_choices <- c("double", "single")

# "double" or "single", by exact name or unique prefix; TRUE for double.
match_precision <- function(precision) {
  if (identical(precision, precision_choices)) return(TRUE)
  i <- if (is.character(precision) && length(precision) == 1L && !is.na(precision)) {
    pmatch(precision, precision_choices)
  } else NA
  if (is.na(i)) {
    velmora_error("`precision` must be \"double\" or \"single\"",
                  if (is.character(precision) && length(precision) == 1L)
                    paste0(", not \"", precision, "\""),
                  class = "velmora_precision_error")
  }
  i == 1L
}

# The default thread count: the velmora.threads option, else half the cores
# this process may use (its affinity and cgroup quota), within
# OMP_THREAD_LIMIT and at most 2 while R CMD check limits cores.
default_threads <- function() {
  opt <- getOption("velmora.threads")
  if (!is.null(opt)) return(check_threads(opt, "options(velmora.threads)"))
  n <- max(1L, .Call(`_Velmora_cpp_cores`) %/% 2L)
  limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (!is.na(limit) && limit >= 1L) n <- min(n, limit)
  check_limit <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_", ""))
  if (nzchar(check_limit) && check_limit != "false") n <- min(n, 2L)
  as.integer(n)
}

check_threads <- function(threads, what = "`threads`") {
  if (is.null(threads)) return(default_threads())
  ok <- is.numeric(threads) && length(threads) == 1L && !is.na(threads) &&
    threads >= 1 && threads <= 1024 && threads == round(threads)
  if (!ok) {
    velmora_error(what, " must be a whole number from 1 to 1024, or NULL for the default",
                  class = "velmora_threads_error")
  }
  as.integer(threads)
}

check_workers <- function(workers) {
  if (inherits(workers, "cluster")) {
    if (!length(workers)) {
      velmora_error("`workers` is a cluster with no workers; make one with ",
                    "parallel::makeCluster()", class = "velmora_workers_error")
    }
    return(workers)
  }
  if (is_future(workers)) {
    need_future()
    return(workers)
  }
  ok <- is.numeric(workers) && length(workers) == 1L && !is.na(workers) &&
    workers >= 1 && workers == round(workers) && workers <= 1024
  if (!ok) {
    velmora_error("`workers` must be a whole number from 1 to 1024, or a cluster made with ",
                  "parallel::makeCluster(), or \"future\" for futures under future::plan()")
  }
  as.integer(workers)
}

# Seconds a worker process or a future may go without any reply while it
# holds a block, before the call ends with an error naming it (a frozen or
# lost worker): options(velmora.worker_timeout), Inf to wait for ever.
worker_timeout_default <- 300

worker_timeout <- function() {
  opt <- getOption("velmora.worker_timeout")
  if (is.null(opt)) return(worker_timeout_default)
  if (!is.numeric(opt) || length(opt) != 1L || is.na(opt) || !(opt > 0)) {
    velmora_error("option `velmora.worker_timeout` must be a number of seconds above 0 ",
                  "(Inf to wait for ever), not ", paste(deparse(opt, nlines = 1L), collapse = ""),
                  class = "velmora_option_error")
  }
  as.numeric(opt)
}

# Whether the plan of each call is reported: options(velmora.verbose = TRUE).
verbose <- function() isTRUE(getOption("velmora.verbose"))
