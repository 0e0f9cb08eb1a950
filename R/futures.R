# Internal: blocks as futures under the plan the user chose with
# future::plan(); the package never sets a plan. A future has no lasting
# worker to keep the bases in, so each carries only those its rows need.

is_future <- function(workers) identical(workers, "future")

need_future <- function() {
  if (!requireNamespace("future", quietly = TRUE)) {
    velmora_error("`workers = \"future\"` needs the future package, which is not installed: ",
                  "install.packages(\"future\"), then choose where futures run with ",
                  "future::plan()", class = "velmora_future_error")
  }
}

# Futures the plan runs at once (a backend may offer any number).
future_workers <- function() {
  n <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
  if (length(n) != 1L || is.na(n) || n < 1) return(1L)
  as.integer(min(n, 1024))
}

# Whether the plan runs its futures on this machine, so that they share its
# cores: the local backends, and clusters of this host's processes.
future_local <- function(plan = future::plan("next")) {
  local <- c("sequential", "uniprocess", "multicore", "multisession", "callr",
             "mirai_multisession")
  if (inherits(plan, local)) return(TRUE)
  if (!inherits(plan, "cluster")) return(FALSE)
  nodes <- formals(plan)$workers
  here <- c("localhost", "127.0.0.1", Sys.info()[["nodename"]])
  if (is.numeric(nodes)) return(TRUE)
  if (is.character(nodes)) return(all(nodes %in% here))
  if (inherits(nodes, "cluster")) {
    return(all(vapply(nodes, function(node) isTRUE(node$host %in% here), NA)))
  }
  FALSE
}

# Rows first..last as the job of one future: the kind's part of the job
# that holds only the bases those rows need, its rows renumbered from 1,
# every pair with its arguments in the same order.
future_job <- function(job, first, last) {
  list(job = job$kind$part(job, first, last), rows = last - first + 1L)
}

future_launch <- function(job, first, last) {
  part <- future_job(job, first, last)
  # the globals are given, so none is looked for in the expression
  future::future(quote(run_block(job, 1L, rows)), substitute = FALSE,
                 globals = list(run_block = run_block, job = part$job, rows = part$rows),
                 packages = "Velmora", seed = NULL, lazy = FALSE)
}

# Block k's value, checked as a worker's reply is checked.
future_collect <- function(f, k, first, last, expect) {
  value <- tryCatch(future::value(f), error = function(e) e)
  what <- paste0("the future computing block ", k, " (rows ", first, " to ", last, ")")
  if (inherits(value, "error")) {
    velmora_error(what, " failed: ", conditionMessage(value), class = "velmora_worker_error")
  }
  if (!(is.double(value) && length(value) == expect)) {
    velmora_error(what, " returned ", length(value), " values, not ", expect,
                  class = "velmora_worker_error")
  }
  value
}

# Up to as many futures in flight as the plan has workers; whichever is
# done is collected and the next block started. On an interrupt or error
# the futures still running are cancelled (interrupted where the backend
# can) and their values never read.
run_futures <- function(job, blocks, store) {
  count <- nrow(blocks)
  slots <- min(future_workers(), count)
  running <- list()
  block_of <- integer()
  on.exit(if (length(running)) cancel_futures(running), add = TRUE)
  started <- 0L
  finished <- 0L
  while (finished < count) {
    while (length(running) < slots && started < count) {
      started <- started + 1L
      running[[length(running) + 1L]] <- future_launch(job, blocks$first[[started]],
                                                       blocks$last[[started]])
      block_of[[length(block_of) + 1L]] <- started
    }
    ready <- which(vapply(running, future::resolved, NA))
    if (!length(ready)) {
      # polled; an interrupt is taken here
      Sys.sleep(0.005)
      next
    }
    for (i in ready) {
      k <- block_of[[i]]
      store(k, future_collect(running[[i]], k, blocks$first[[k]], blocks$last[[k]],
                              blocks$values[[k]]))
      finished <- finished + 1L
    }
    running <- running[-ready]
    block_of <- block_of[-ready]
  }
  invisible()
}

cancel_futures <- function(futures) {
  cancel <- get0("cancel", envir = asNamespace("future"), mode = "function", inherits = FALSE)
  if (!is.null(cancel)) try(suppressWarnings(cancel(futures)), silent = TRUE)
  invisible()
}
