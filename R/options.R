# Internal: the package's options (velmora.threads, velmora.block_pairs,
# velmora.worker_timeout, velmora.verbose, velmora.bounds), each read and
# checked where it is used, and the metric names.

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
  assign("core_limits", .Call(`_Velmora_cpp_limits`), envir = ns)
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

# The default thread count: the velmora.threads option, else half the cores
# this process may use (its affinity and cgroup quota), within
# OMP_THREAD_LIMIT and at most 2 while R CMD check limits cores.
default_threads <- function() {
  opt <- getOption("velmora.threads")
  if (!is.null(opt)) return(check_thread_count(opt, "options(velmora.threads)"))
  n <- max(1L, .Call(`_Velmora_cpp_cores`) %/% 2L)
  # read together, and converted only where set: a small query pays for
  # this on every call
  env <- Sys.getenv(c("OMP_THREAD_LIMIT", "_R_CHECK_LIMIT_CORES_"), "", names = FALSE)
  if (nzchar(env[[1L]])) {
    limit <- suppressWarnings(as.integer(env[[1L]]))
    if (!is.na(limit) && limit >= 1L) n <- min(n, limit)
  }
  if (nzchar(env[[2L]]) && tolower(env[[2L]]) != "false") n <- min(n, 2L)
  as.integer(n)
}

# The threads asked for, or the default for NULL.
resolve_threads <- function(threads) {
  if (is.null(threads)) default_threads() else check_thread_count(threads)
}

# The pairs per block that options(velmora.block_pairs) forces, or NULL.
forced_block_pairs <- function() {
  forced <- getOption("velmora.block_pairs")
  if (is.null(forced)) return(NULL)
  if (!is.numeric(forced) || length(forced) != 1L || is.na(forced) || !(forced >= 1)) {
    velmora_error("option `velmora.block_pairs` must be a number of at least 1 (the pairs ",
                  "per block; Inf for one block), not ",
                  paste(deparse(forced, nlines = 1L), collapse = ""),
                  class = "velmora_option_error")
  }
  as.numeric(forced)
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

# Whether searches drop pairs by their bound before the angles:
# options(velmora.bounds), TRUE unless set.
search_bounds <- function() {
  opt <- getOption("velmora.bounds")
  if (is.null(opt)) return(TRUE)
  if (!is.logical(opt) || length(opt) != 1L || is.na(opt)) {
    velmora_error("option `velmora.bounds` must be TRUE or FALSE, not ",
                  paste(deparse(opt, nlines = 1L), collapse = ""),
                  class = "velmora_option_error")
  }
  opt
}

# Whether the plan of each call is reported: options(velmora.verbose = TRUE).
verbose <- function() isTRUE(getOption("velmora.verbose"))
