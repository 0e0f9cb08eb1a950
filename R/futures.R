# Internal: blocks as futures under the plan the user chose with
# future::plan(); the package never sets a plan. A future has no lasting
# worker to keep the bases in, so each carries only those its rows need.

is_future <- function(workers) identical(workers, "future")

# The oldest future whose interrupts and cancellation the package relies
# on; DESCRIPTION states the same (a test holds the two together).
future_minimum <- "1.40.0"

need_future <- function() {
  if (!requireNamespace("future", quietly = TRUE)) {
    velmora_error("`workers = \"future\"` needs the future package, which is not installed: ",
                  "install.packages(\"future\"), then choose where futures run with ",
                  "future::plan()", class = "velmora_future_error")
  }
  have <- utils::packageVersion("future")
  if (have < future_minimum) {
    velmora_error("`workers = \"future\"` needs future ", future_minimum, " or later, but ",
                  "future ", have, " is installed: update it with install.packages(\"future\")",
                  class = "velmora_future_error")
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

plan_advice <- "set the plan again with future::plan()"
# Seconds a suspect plan gets to answer a trivial future.
probe_future_seconds <- 15
# On a plan of this machine, seconds without any future answering before
# the call gives up: at least this, and many times the longest future yet.
stall_seconds <- c(least = 60, times = 30)

# A plan that a call left with futures outstanding (an interrupt, an error)
# is probed before its next use; a new plan() is a new backend.
plan_state <- new.env(parent = emptyenv())
plan_state$suspect <- NULL
plan_state$left <- list()

current_plan <- function() {
  tryCatch(future::plan("backend"), error = function(e) future::plan("next"))
}

# What the backend raises (it failed, or lost a worker) becomes a classed
# error that says what to do; an error of the block's own evaluation is
# relayed with its message.
future_failed <- function(e, what) {
  if (!inherits(e, "FutureError")) {
    velmora_error(what, " failed: ", conditionMessage(e), class = "velmora_worker_error")
  }
  velmora_error(what, " failed in the futures' backend (", conditionMessage(e), "): ",
                plan_advice, class = "velmora_worker_error")
}

# The backend's warnings about futures of this package that it tidies up
# (cancelled, failed) are its own chatter: the package has said what
# happened.
future_do <- function(expr, what) {
  tryCatch(withCallingHandlers(expr, warning = function(w) invokeRestart("muffleWarning")),
           error = function(e) future_failed(e, what))
}

# Polled with interrupts held, so that a Ctrl-C lands between polls and
# never inside the backend's own reads.
is_resolved <- function(f, what) future_do(suspendInterrupts(future::resolved(f)), what)

# A future of `expr`, which needs nothing, given `seconds` to answer (the
# backend's own wait for a free worker included): list(answered, value).
future_probe <- function(expr, seconds, what) {
  old <- options(future.wait.timeout = max(1, seconds))
  on.exit(options(old))
  f <- future_do(future::future(expr, substitute = FALSE, globals = FALSE, packages = NULL,
                                seed = NULL, lazy = FALSE), what)
  end <- proc.time()[["elapsed"]] + seconds
  while (!is_resolved(f, what)) {
    if (proc.time()[["elapsed"]] > end) {
      cancel_futures(list(f))
      return(list(answered = FALSE))
    }
    Sys.sleep(0.01)
  }
  list(answered = TRUE, value = future_do(future::value(f), what))
}

# A suspect plan must, within a short time, be done with the futures it
# was left (the backend waits for them before it starts another, with no
# limit) and answer a trivial future.
check_plan <- function() {
  if (is.null(plan_state$suspect) || !identical(plan_state$suspect, current_plan())) {
    plan_state$suspect <- NULL
    plan_state$left <- list()
    return(invisible())
  }
  end <- proc.time()[["elapsed"]] + probe_future_seconds
  done <- function(f) tryCatch(suspendInterrupts(future::resolved(f)), error = function(e) TRUE)
  while (!all(vapply(plan_state$left, done, NA)) && proc.time()[["elapsed"]] < end) {
    Sys.sleep(0.01)
  }
  answered <- all(vapply(plan_state$left, done, NA))
  if (answered) {
    probe <- tryCatch(future_probe(quote(TRUE), end - proc.time()[["elapsed"]],
                                   "a trivial future of the plan"),
                      velmora_worker_error = function(e) list(answered = FALSE))
    answered <- probe$answered
  }
  if (!answered) {
    velmora_error("the futures' plan, whose futures an earlier call cut short, did not answer ",
                  "within ", probe_future_seconds, " s: ", plan_advice,
                  class = "velmora_worker_error")
  }
  plan_state$suspect <- NULL
  plan_state$left <- list()
  invisible()
}

# Block k's value, checked as a worker's reply is checked. When the
# backend failed, a future that loads nothing asks whether Velmora can be
# loaded where futures run, and the error says so if it cannot.
future_collect <- function(f, k, first, last, expect) {
  what <- paste0("the future computing block ", k, " (rows ", first, " to ", last, ")")
  value <- tryCatch(suppressWarnings(future::value(f)), error = function(e) {
    if (inherits(e, "FutureError")) {
      probe <- tryCatch(future_probe(quote(requireNamespace("Velmora", quietly = TRUE)),
                                     probe_future_seconds, what), error = function(e) NULL)
      if (identical(probe$value, FALSE)) {
        velmora_error(what, " ", cannot_load, class = "velmora_worker_error")
      }
    }
    future_failed(e, what)
  })
  if (!(is.double(value) && length(value) == expect)) {
    velmora_error(what, " returned ", length(value), " values, not ", expect,
                  class = "velmora_worker_error")
  }
  value
}

# Up to as many futures in flight as the plan has workers; whichever is
# done is collected and the next block started. A plan of this machine
# that leaves every future unanswered for far longer than they take is
# given up. On any other exit the futures still running are cancelled and
# their values never read, and the plan is suspect until it answers again.
run_futures <- function(job, blocks, store) {
  check_plan()
  count <- nrow(blocks)
  slots <- min(future_workers(), count)
  local <- future_local()
  running <- list()
  block_of <- integer()
  since <- numeric()
  finished <- 0L
  on.exit(if (finished < count) {
    plan_state$suspect <- current_plan()
    plan_state$left <- running
    cancel_futures(running)
  }, add = TRUE)
  started <- 0L
  answered <- proc.time()[["elapsed"]]
  longest <- 0
  while (finished < count) {
    while (length(running) < slots && started < count) {
      started <- started + 1L
      what <- paste0("the future computing block ", started)
      running[[length(running) + 1L]] <- future_do(
        future_launch(job, blocks$first[[started]], blocks$last[[started]]), what)
      block_of[[length(block_of) + 1L]] <- started
      since[[length(since) + 1L]] <- proc.time()[["elapsed"]]
    }
    ready <- which(vapply(seq_along(running), function(i) {
      is_resolved(running[[i]], paste0("the future computing block ", block_of[[i]]))
    }, NA))
    now <- proc.time()[["elapsed"]]
    if (!length(ready)) {
      limit <- max(stall_seconds[["least"]], stall_seconds[["times"]] * longest)
      if (local && now - answered > limit) {
        velmora_error("no future of the plan, which runs on this machine, answered within ",
                      round(limit), " s: ", plan_advice, class = "velmora_worker_error")
      }
      # an interrupt is taken here
      Sys.sleep(0.005)
      next
    }
    answered <- now
    longest <- max(longest, now - since[ready])
    for (i in ready) {
      k <- block_of[[i]]
      store(k, future_collect(running[[i]], k, blocks$first[[k]], blocks$last[[k]],
                              blocks$values[[k]]))
      finished <- finished + 1L
    }
    running <- running[-ready]
    block_of <- block_of[-ready]
    since <- since[-ready]
  }
  invisible()
}

# Where the installed future can cancel (from 1.40.0 on), the futures are
# cancelled and their evaluation interrupted where the backend allows it.
cancel_futures <- function(futures) {
  if (length(futures) && "cancel" %in% getNamespaceExports("future")) {
    cancel <- getExportedValue("future", "cancel")
    try(suppressWarnings(cancel(futures)), silent = TRUE)
  }
  invisible()
}
