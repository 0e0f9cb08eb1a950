# Internal: blocks as futures under the plan the user chose with
# future::plan(); the package never sets a plan. A future has no lasting
# worker to keep the bases in, so each carries only those its rows need,
# serialized here into one raw vector: the backend neither walks the bases
# to size them nor looks into them.

is_future <- function(workers) identical(workers, "future")

futures_backend <- list(
  where = "futures",
  takes = is_future,
  check = function(workers) {
    need_future()
    workers
  },
  count = function(workers) future_workers(),
  parallel = function(workers, count) TRUE,
  # futures launched with their bases; forked ones inherit them
  start_seconds = function(job, workers, count) {
    shipped <- !inherits(future::plan("next"), c("multicore", "sequential"))
    0.1 + count * (0.05 + shipped * job_bytes(job) / 1e8)
  },
  local = function(workers) future_local(),
  # a future, which carries its bases with it, takes up to four blocks'
  # work, about two futures per worker
  target = function(target, total, count) max(target, min(4 * target, ceiling(total / (2 * count)))),
  tapered = FALSE,
  used = function(workers, count, blocks) workers,
  text = function(workers, count) sprintf("futures on %d worker%s", count, if (count == 1L) "" else "s"),
  how = function(plan) {
    paste0("as futures, up to ", future_workers(), " at a time, ",
           threads_text(plan$threads, each = TRUE))
  },
  # a future may take several blocks' rows at once
  run = function(job, blocks, workers, result, place, bar) run_futures(job, blocks, place)
)

# The oldest future whose interrupts and cancellation the package was
# tried on (cancel() came in 1.49.0); DESCRIPTION states the same (a test
# holds the two together).
future_minimum <- "1.80.0"

# `have`, evaluated once the package is known to be there, is the
# installed version.
need_future <- function(have = utils::packageVersion("future")) {
  if (!requireNamespace("future", quietly = TRUE)) {
    velmora_error("`workers = \"future\"` needs the future package, which is not installed: ",
                  "install.packages(\"future\"), then choose where futures run with ",
                  "future::plan()", class = "velmora_future_error")
  }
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
  as.integer(min(n, core_limits$max_threads))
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

# Rows first..last as the one global of a future: the kind's part of the
# job that holds only the bases those rows need, its rows renumbered from
# 1, every pair with its arguments in the same order. With `file`, the
# future writes its values there (a plan of this machine): R reads a file
# several times faster than a socket, and a large result travels back.
future_payload <- function(job, first, last, file = NULL) {
  serialize(list(job = job$kind$part(job, first, last), rows = last - first + 1L, file = file),
            NULL, xdr = FALSE)
}

# What a future evaluates, on its worker: the values, or where it wrote
# them and how many (the values themselves where the file cannot be
# written).
run_payload <- function(payload) {
  part <- unserialize(payload)
  value <- run_block(part$job, 1L, part$rows)
  if (is.null(part$file)) value else values_reply(value, part$file)
}

# The globals are given, so none is looked for in the expression. A block
# prints nothing, signals no condition but its error (which the backend
# relays in any case) and changes no setting of its worker: minifuture()
# captures neither output nor conditions, nor puts the worker's settings
# back.
future_launch <- function(payload) {
  future::minifuture(quote(run_payload(payload)), substitute = FALSE,
                     globals = list(run_payload = run_payload, payload = payload),
                     packages = "Velmora", seed = NULL, lazy = FALSE)
}

plan_advice <- "set the plan again with future::plan(), which starts its workers anew"
# Where the workers cannot load Velmora.
load_advice <- paste0("install Velmora where the futures' workers look, or put its library on ",
                      "R_LIBS before the plan is set, so that the workers start with it on ",
                      "their library path")
# Seconds a suspect plan gets to be done with the futures it was left and
# to answer a trivial future.
probe_future_seconds <- 15

# A plan that a call left with futures outstanding (an interrupt, an error)
# is checked before its next use; a new plan() is a new backend.
plan_state <- new.env(parent = emptyenv())
plan_state$suspect <- NULL
plan_state$left <- list()

current_plan <- function() {
  tryCatch(future::plan("backend"), error = function(e) future::plan("next"))
}

# Whether the workers of the plan can load Velmora, by a future that
# loads nothing: FALSE only when they answered that they cannot.
future_loads <- function() {
  probe <- tryCatch(future_probe(quote(requireNamespace("Velmora", quietly = TRUE)),
                                 probe_future_seconds, "a future of the plan"),
                    error = function(e) NULL)
  !identical(probe$value, FALSE)
}

# What the backend raises (it failed, or lost a worker) becomes a classed
# error that says what to do; an error of the block's own evaluation is
# relayed with its message. `load`: where the backend failed, ask whether
# the workers can load Velmora, and say so if they cannot.
future_failed <- function(e, what, load = FALSE) {
  if (!inherits(e, "FutureError")) {
    velmora_error(what, " failed: ", conditionMessage(e), class = "velmora_worker_error")
  }
  if (load && !future_loads()) {
    velmora_error(what, " ", cannot_load, ": ", load_advice, class = "velmora_worker_error")
  }
  velmora_error(what, " failed in the futures' backend (", conditionMessage(e), "): ",
                plan_advice, class = "velmora_worker_error")
}

# The backend's warnings about futures of this package that it tidies up
# (cancelled, failed) are its own chatter: the package has said what
# happened. Interrupts are held, so that a Ctrl-C lands between the
# backend's steps and never leaves a request or a reply half sent.
future_do <- function(expr, what, load = FALSE) {
  tryCatch(suspendInterrupts(withCallingHandlers(expr, warning = function(w) {
    invokeRestart("muffleWarning")
  })), error = function(e) future_failed(e, what, load))
}

is_resolved <- function(f, what) future_do(future::resolved(f), what, load = TRUE)

# A future of `expr`, which needs nothing, given `seconds` to answer:
# list(answered, value). Its errors are the backend's, relayed.
future_probe <- function(expr, seconds, what) {
  f <- future_do(future::future(expr, substitute = FALSE, globals = FALSE, packages = NULL,
                                seed = NULL, lazy = FALSE), what)
  end <- proc.time()[["elapsed"]] + seconds
  while (!future_do(future::resolved(f), what)) {
    if (proc.time()[["elapsed"]] > end) {
      cancel_futures(list(f))
      return(list(answered = FALSE))
    }
    Sys.sleep(0.01)
  }
  list(answered = TRUE, value = future_do(future::value(f), what))
}

# A suspect plan must, within a short time, be done with the futures it
# was left and answer a trivial future. Those futures were cancelled, and
# where the backend could interrupt them their workers were stopped and
# their connections closed, so that asking whether they are resolved
# reads nothing from a reply that may have been cut short; the backend
# starts such workers anew.
check_plan <- function() {
  if (is.null(plan_state$suspect) || !identical(plan_state$suspect, current_plan())) {
    plan_state$suspect <- NULL
    plan_state$left <- list()
    return(invisible())
  }
  what <- "the futures' plan, whose futures an earlier call cut short,"
  end <- proc.time()[["elapsed"]] + probe_future_seconds
  # an error here is the backend's news of a future it cancelled: done
  done <- function(f) {
    tryCatch(future_do(future::resolved(f), what), velmora_worker_error = function(e) TRUE)
  }
  left <- plan_state$left
  while (length(left)) {
    left <- left[!vapply(left, done, NA)]
    if (!length(left) || proc.time()[["elapsed"]] > end) break
    Sys.sleep(0.01)
  }
  if (length(left)) {
    velmora_error(what, " was not done with ", length(left), " of them within ",
                  probe_future_seconds, " s (its workers may be frozen, or still computing ",
                  "for a backend that cannot interrupt them): ", plan_advice,
                  class = "velmora_worker_error")
  }
  probe <- tryCatch(
    future_probe(quote(TRUE), max(1, end - proc.time()[["elapsed"]]),
                 "a trivial future of the plan"),
    velmora_worker_error = function(e) {
      velmora_error(what, " failed a trivial future: ", conditionMessage(e),
                    class = "velmora_worker_error")
    })
  if (!probe$answered) {
    velmora_error(what, " did not answer a trivial future within ", probe_future_seconds,
                  " s (its workers may be frozen, or busy with other futures): ", plan_advice,
                  class = "velmora_worker_error")
  }
  plan_state$suspect <- NULL
  plan_state$left <- list()
  invisible()
}

# The value of a future of rows first..last, checked by the job's kind.
future_collect <- function(f, job, first, last, what, dir) {
  value <- future_do(future::value(f), what, load = TRUE)
  if (is_values_file(value, dir)) {
    value <- tryCatch(values_read(value, remove = TRUE), error = function(e) {
      velmora_error(what, " wrote its values to ", value$file, ", which cannot be read: ",
                    conditionMessage(e), class = "velmora_worker_error")
    })
  }
  if (!job$kind$accepts(job, first, last, value)) {
    expect <- job$kind$values(job, first, last)
    velmora_error(what, " returned ", length(value), " values",
                  if (is.na(expect)) ", which its kind does not take" else paste0(", not ", expect),
                  class = "velmora_worker_error")
  }
  value
}

future_what <- function(k, first, last) {
  paste0("the future computing block ", k, " (rows ", first, " to ", last, ")")
}

# The futures named in the error of a call that gave up on them.
futures_named <- function(flight) {
  shown <- utils::head(flight, 3L)
  named <- vapply(shown, function(x) sub("^the future computing ", "", x$what), "")
  more <- if (length(flight) > length(shown)) paste0(" and ", length(flight) - length(shown), " more")
  paste0(if (length(flight) == 1L) "the future computing " else "the futures computing ",
         paste(named, collapse = ", "), more)
}

# Seconds of work a future is given once the call has seen how long its
# pairs take: far longer than the backend's own round trip per future.
future_seconds <- 1

# Up to as many futures in flight as the plan has workers. The first take
# a block each; then each takes as many of the next blocks as fill about
# `future_seconds` at the pace seen so far, yet no more than half of the
# pairs left per worker, so that the last ones end close together. Whichever
# is done is collected, the next started on the worker it freed, and only
# then its values placed, with place(first, last, pairs, value); the next
# future's global is made while the call waits. When no future has
# answered for worker_timeout() seconds, the call gives up on those in
# flight. On any exit before the end the futures still running are
# cancelled and their values never read, and the plan is suspect until it
# answers again.
run_futures <- function(job, blocks, place) {
  check_plan()
  timeout <- worker_timeout()
  count <- nrow(blocks)
  slots <- min(future_workers(), count)
  left_pairs <- rev(cumsum(rev(blocks$pairs)))
  flight <- list()
  futures <- 0L
  done <- 0L
  on.exit(if (done < count) {
    running <- lapply(flight, `[[`, "future")
    plan_state$suspect <- current_plan()
    plan_state$left <- running
    cancel_futures(running)
  }, add = TRUE)
  # on this machine (not this process) the values come back through files
  files <- if (future_local() && !inherits(future::plan("next"), c("sequential", "uniprocess"))) {
    values_folder("velmora-futures-")
  }
  if (!is.null(files)) on.exit(unlink(files, recursive = TRUE), add = TRUE)
  started <- 0L
  pace <- NA_real_
  queued <- NULL
  # the blocks of the next future: started + 1 to the returned one
  next_last <- function() {
    k <- started + 1L
    if (is.na(pace)) return(k)
    share <- max(blocks$pairs[[k]], min(future_seconds / pace, left_pairs[[k]] / (2 * slots)))
    max(k, min(count, k - 1L + sum(cumsum(blocks$pairs[k:count]) <= share)))
  }
  prepare <- function() {
    if (is.null(queued) && started < count) {
      last <- next_last()
      file <- if (!is.null(files)) file.path(files, paste0(started + 1L, ".bin"))
      queued <<- list(last = last, payload = future_payload(job, blocks$first[[started + 1L]],
                                                            blocks$last[[last]], file))
    }
  }
  launch <- function() {
    while (length(flight) < slots && started < count) {
      prepare()
      k <- started + 1L
      x <- list(first = blocks$first[[k]], last = blocks$last[[queued$last]],
                pairs = sum(blocks$pairs[k:queued$last]))
      x$what <- future_what(futures + 1L, x$first, x$last)
      x$future <- future_do(future_launch(queued$payload), x$what, load = TRUE)
      x$blocks <- queued$last - k + 1L
      x$since <- proc.time()[["elapsed"]]
      flight[[length(flight) + 1L]] <<- x
      futures <<- futures + 1L
      started <<- queued$last
      queued <<- NULL
    }
  }
  answered <- proc.time()[["elapsed"]]
  while (done < count) {
    launch()
    ready <- which(vapply(flight, function(x) is_resolved(x$future, x$what), NA))
    now <- proc.time()[["elapsed"]]
    if (!length(ready)) {
      if (now - answered > timeout) {
        velmora_error(futures_named(flight), " did not answer within ", timeout,
                      " s, nor did any other future of the call (a worker may be frozen or ",
                      "lost, or the plan's queue slow): if its futures may rightly take longer, ",
                      "set options(velmora.worker_timeout) higher (Inf waits for ever); else ",
                      plan_advice, class = "velmora_worker_error")
      }
      prepare()
      # an interrupt is taken here
      Sys.sleep(0.005)
      next
    }
    answered <- now
    got <- flight[ready]
    flight <- flight[-ready]
    values <- lapply(got, function(x) future_collect(x$future, job, x$first, x$last, x$what,
                                                      files))
    # seconds per pair, of the slowest future just answered
    pace <- max(vapply(got, function(x) (now - x$since) / max(1, x$pairs), 0))
    queued <- NULL
    launch()
    for (i in seq_along(got)) {
      place(got[[i]]$first, got[[i]]$last, got[[i]]$pairs, values[[i]])
      values[i] <- list(NULL)
      done <- done + got[[i]]$blocks
    }
  }
  invisible()
}

# The futures are cancelled and, where the backend can, their evaluation
# interrupted (a worker of this machine is stopped and started anew).
cancel_futures <- function(futures) {
  if (length(futures)) {
    try(suspendInterrupts(suppressWarnings(future::cancel(futures))), silent = TRUE)
  }
  invisible()
}
