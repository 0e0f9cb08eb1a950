# Internal: the checks of the arguments that are not bases, each giving the
# checked value or a classed error that names the argument.

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    velmora_error("`", arg, "` must be TRUE or FALSE")
  }
  x
}

precision_choices <- c("double", "single")

# "double" or "single", by exact name or unique prefix: TRUE for double, the
# `double` argument of the compiled entries.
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

# The compiled code's limits, list(max_threads, knn_slot_doubles), read
# from it at load (.onLoad) so that R's checks and sizes are its own.
core_limits <- NULL

# A thread count given by the user (`what` says where: the argument, or the
# option).
check_thread_count <- function(threads, what = "`threads`") {
  ok <- is.numeric(threads) && length(threads) == 1L && !is.na(threads) &&
    threads >= 1 && threads <= core_limits$max_threads && threads == round(threads)
  if (!ok) {
    velmora_error(what, " must be a whole number from 1 to ", core_limits$max_threads,
                  ", or NULL for the default",
                  class = "velmora_threads_error")
  }
  as.integer(threads)
}
