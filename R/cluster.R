# Internal: blocks on a cluster, through parallel's exported functions only.
# Each request carries a tag of this call, which its reply echoes: a reply
# owed to an earlier call that was interrupted is never taken for one of
# this call, and a cluster found out of step ends the call with an error
# that says to restart it. The functions that run on the workers are
# worker_*(); a reply is worker_reply()'s list.

restart_advice <- "restart the cluster (parallel::stopCluster(), then makeCluster())"
cannot_load <- "cannot load Velmora (is it installed where that worker looks?)"
# The same leading words whatever shows that a worker died.
gone <- "stopped answering (it may have been stopped or killed): "
# Seconds a user's cluster gets to show that it is in step after an interrupt.
probe_seconds <- 1

# Sent before anything else: its environment is the base one, so that it
# arrives even where Velmora cannot be loaded and says so.
worker_hello <- function(tag, paths) {
  if (!is.null(paths)) .libPaths(paths)
  list(tag = tag, pid = Sys.getpid(), loaded = requireNamespace("Velmora", quietly = TRUE))
}
environment(worker_hello) <- baseenv()

# An error on a worker becomes part of its reply, so that a round of
# requests always completes and every reply can be checked.
worker_reply <- function(tag, expr) {
  c(list(tag = tag, pid = Sys.getpid()),
    tryCatch(list(ok = TRUE, value = expr),
             error = function(e) list(ok = FALSE, value = conditionMessage(e))))
}

worker_load <- function(tag, key, job, prefix) {
  worker_reply(tag, {
    old <- ls(worker_store)
    rm(list = old[startsWith(old, prefix)], envir = worker_store)
    assign(key, job, envir = worker_store)
    TRUE
  })
}

worker_block <- function(block, key) {
  worker_reply(paste0(key, ":block ", block$k), run_block(key, block$first, block$last))
}

worker_drop <- function(tag, key) {
  worker_reply(tag, {
    if (exists(key, envir = worker_store, inherits = FALSE)) rm(list = key, envir = worker_store)
    TRUE
  })
}

# The state of one call on a cluster. `busy`: requests were sent whose
# replies have not all been read.
pool_new <- function(cl = NULL, own) {
  pool <- new.env(parent = emptyenv())
  pool$own <- own
  pool$key <- next_job_key()
  pool$forked <- FALSE
  pool$paths <- NULL
  pool$busy <- FALSE
  pool$failed <- FALSE
  pool$cl <- NULL
  pool$pids <- integer()
  if (!is.null(cl)) pool_add(pool, cl)
  pool
}

pool_add <- function(pool, cl) {
  pool$cl <- if (is.null(pool$cl)) cl else {
    structure(c(unclass(pool$cl), unclass(cl)), class = class(cl))
  }
  pool$pids <- c(pool$pids, rep(NA_integer_, length(cl)))
}

pool_tag <- function(pool, what) paste0(pool$key, ":", what)

worker_name <- function(pool, i, whose = !pool$own) {
  cluster <- if (whose) " of the cluster passed as `workers`"
  if (is.na(i)) return(paste0("a worker", cluster))
  pid <- if (!is.na(pool$pids[[i]])) paste0(" (process ", pool$pids[[i]], ")")
  paste0("worker ", i, " of ", length(pool$cl), pid, cluster)
}

# A user's cluster that a failure may have left out of step must be
# restarted; the package's own workers end with the call.
worker_failed <- function(pool, i, why, lost = TRUE) {
  pool$failed <- TRUE
  advice <- if (lost && !pool$own) paste0("; ", restart_advice)
  velmora_error(worker_name(pool, i), " ", why, advice, class = "velmora_worker_error")
}

# fun(...) on the cluster's workers, with the replies they owe, if the
# connection to one fails, named after the dead worker where one is found.
pool_call <- function(pool, fun, ...) {
  pool$busy <- TRUE
  value <- tryCatch(fun(...), error = function(e) {
    worker_failed(pool, dead_worker(pool), paste0(gone, conditionMessage(e)))
  })
  pool$busy <- FALSE
  value
}

# The first worker that a probe finds dead; NA if none is.
dead_worker <- function(pool) {
  dead <- which(probe_workers(pool) == "dead")
  if (length(dead)) dead[[1L]] else NA_integer_
}

node_pid <- function(r) {
  if (is.list(r) && is.numeric(r$pid) && length(r$pid) == 1L) as.integer(r$pid) else NA_integer_
}
node_of <- function(pool, r) match(node_pid(r), pool$pids)

# The value of reply r to the request tagged `tag`, or the error it reports.
pool_value <- function(pool, r, tag, i = node_of(pool, r)) {
  if (!is.list(r) || !identical(r$tag, tag)) {
    ours <- is.list(r) && is.character(r$tag) && length(r$tag) == 1L && startsWith(r$tag, "velmora_")
    worker_failed(pool, i, paste0("answered out of step with this call",
                                  if (ours) " (with a reply owed to an earlier call that was cut short)"))
  }
  if (!isTRUE(r$ok)) worker_failed(pool, i, paste0("failed: ", r$value), lost = FALSE)
  r$value
}

# Says hello to workers `nodes`: their process ids, and whether they can
# load Velmora.
pool_hello <- function(pool, nodes = seq_along(pool$cl)) {
  tag <- pool_tag(pool, "hello")
  replies <- pool_call(pool, parallel::clusterCall, pool$cl[nodes], worker_hello, tag, pool$paths)
  for (j in seq_along(nodes)) {
    r <- replies[[j]]
    i <- nodes[[j]]
    # a reply of ours, even one owed to an earlier call, names its process
    if (!is.na(pid <- node_pid(r))) pool$pids[[i]] <- pid
    if (!is.list(r) || !identical(r$tag, tag)) pool_value(pool, r, tag, i)
    if (!isTRUE(r$loaded)) worker_failed(pool, i, cannot_load, lost = FALSE)
  }
}

# Calls fun(tag, ...) on every worker and checks the replies.
pool_each <- function(pool, fun, what, ...) {
  tag <- pool_tag(pool, what)
  replies <- pool_call(pool, parallel::clusterCall, pool$cl, fun, tag, ...)
  for (i in seq_along(replies)) pool_value(pool, replies[[i]], tag, i)
}

# Every block, in rounds of two per worker, each worker taking the next
# block of its round when it is free; results are stored round by round.
pool_blocks <- function(pool, blocks, store) {
  count <- nrow(blocks)
  size <- 2L * length(pool$cl)
  for (start in seq(1L, count, by = size)) {
    ks <- start:min(count, start + size - 1L)
    tasks <- lapply(ks, function(k) list(k = k, first = blocks$first[[k]], last = blocks$last[[k]]))
    replies <- pool_call(pool, parallel::clusterApplyLB, pool$cl, tasks, worker_block, pool$key)
    for (j in seq_along(ks)) {
      k <- ks[[j]]
      value <- pool_value(pool, replies[[j]], pool_tag(pool, paste("block", k)))
      if (!(is.double(value) && length(value) == blocks$values[[k]])) {
        worker_failed(pool, node_of(pool, replies[[j]]),
                      paste0("returned ", length(value), " values for block ", k, ", which has ",
                             blocks$values[[k]]), lost = FALSE)
      }
      store(k, value)
    }
    replies <- NULL
  }
}

# The whole call on the pool's cluster: a user's cluster is said hello to,
# given the job and, at the end, asked to drop it; the package's own
# processes are said hello to as they start and stopped by the caller.
cluster_run <- function(pool, job, blocks, store) {
  if (!pool$own) on.exit(pool_leave(pool), add = TRUE)
  if (!pool$own) pool_hello(pool)
  if (!pool$forked) pool_each(pool, worker_load, "load", pool$key, job, session_prefix())
  pool_blocks(pool, blocks, store)
  if (!pool$own) pool_each(pool, worker_drop, "drop", pool$key)
  invisible()
}

# After an interrupt with replies owed, a user's cluster may be out of
# step; each worker is asked, within probe_seconds, whether it is, and a
# warning names those that are. An error has said so already.
pool_leave <- function(pool) {
  if (!pool$busy || pool$failed) return(invisible())
  state <- probe_workers(pool)
  if (!is.null(state) && all(state == "ready")) return(invisible())
  msg <- if (is.null(state)) {
    paste0("the call was interrupted while the cluster passed as `workers` was computing: ",
           "its workers may still send replies that other uses of the cluster would take for ",
           "their own (the next call of this package on it checks); ", restart_advice)
  } else {
    why <- list(owed = c("owes a reply of this call", "owe replies of this call"),
                silent = paste("did not answer within", probe_seconds, "s"),
                dead = c("cannot be read (it may have been killed, or a reply of it cut short)",
                         "cannot be read (they may have been killed, or replies of them cut short)"))
    parts <- vapply(intersect(names(why), state), function(s) {
      nodes <- which(state == s)
      paste(paste(vapply(nodes, function(i) worker_name(pool, i, FALSE), ""), collapse = " and "),
            why[[s]][[min(length(nodes), length(why[[s]]))]])
    }, "")
    paste0("the call was interrupted, and the cluster passed as `workers` is out of step: ",
           paste(parts, collapse = "; "), ". Other uses of the cluster would take such ",
           "replies for their own: ", restart_advice)
  }
  warning(structure(class = c("velmora_worker_warning", "warning", "condition"),
                    list(message = msg, call = user_call())))
}

# Answers a little late: a connection reads ahead, and the copy that asks
# must have read a reply owed before this one without reading this one too.
probe_delay <- 0.25
worker_probe <- function(tag) {
  Sys.sleep(probe_delay)
  worker_reply(tag, TRUE)
}

# Run in a forked copy of this process: the first reply the worker sends
# after the probe, read where a read that never ends can be killed.
probe_one <- function(cl, tag) {
  r <- tryCatch(parallel::clusterCall(cl, worker_probe, tag)[[1L]], error = function(e) NULL)
  if (is.null(r)) "dead" else if (is.list(r) && identical(r$tag, tag)) "ready" else "owed"
}

# Each worker's state ("ready", "owed", "dead" or "silent") after a probe
# from a forked copy of this process per worker, ended within
# probe_seconds; NULL where no read can be bounded so (no fork, or nodes
# that are not socket connections). A second interrupt waits till the end.
probe_workers <- function(pool) {
  if (!can_fork() || !inherits(pool$cl, "SOCKcluster")) return(NULL)
  tag <- pool_tag(pool, "probe")
  n <- length(pool$cl)
  state <- rep("silent", n)
  suspendInterrupts({
    jobs <- lapply(seq_len(n), function(i) {
      parallel::mcparallel(probe_one(pool$cl[i], tag), name = as.character(i),
                           mc.set.seed = FALSE, silent = TRUE)
    })
    pending <- seq_len(n)
    deadline <- proc.time()[["elapsed"]] + probe_seconds
    while (length(pending) && (left <- deadline - proc.time()[["elapsed"]]) > 0) {
      got <- suppressWarnings(parallel::mccollect(jobs[pending], wait = FALSE,
                                                  timeout = min(left, 0.05)))
      for (name in names(got)) {
        i <- as.integer(name)
        if (is.character(got[[name]])) state[[i]] <- got[[name]]
        pending <- setdiff(pending, i)
      }
    }
    for (i in pending) tools::pskill(jobs[[i]]$pid, tools::SIGKILL)
    if (length(pending)) suppressWarnings(parallel::mccollect(jobs[pending]))
  })
  state
}
