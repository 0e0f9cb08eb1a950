# Internal: blocks on a cluster, for the backends of the package's own
# processes and of a user's cluster. A socket cluster (the package's own
# processes, or a user's makeCluster()) is driven through each node's
# connection, writing and reading exactly what parallel::clusterCall()
# writes and reads: one request, then its one reply. A reply is read only
# once the connection shows it has begun, and then whole with interrupts
# (and the signal itself) held, so that an interrupt lands between replies and never cuts one in
# half. The replies still owed when a call ends early are counted per
# connection and read and dropped, within a bound, as the call exits or at
# the start of the next call on that cluster, so that the cluster is back in
# step for every later use. Other clusters go through clusterCall() and
# clusterApplyLB(). Each request carries a tag of this call, which its
# reply echoes. The functions that run on the workers are worker_*(); a
# reply is worker_reply()'s list.

restart_advice <- "restart the cluster (parallel::stopCluster(), then makeCluster())"
own_advice <- "the worker processes were stopped"
# The same leading words whatever shows that a worker died.
gone <- "stopped answering (it may have been stopped or killed): "
# Seconds an interrupted call waits, as it exits, for the replies its
# workers still owe; those later still are read by the next call.
drain_seconds <- 3
# Slices of the wait for a reply, between which interrupts are taken and
# the progress bar moves.
wait_slice <- 0.1

# Unique per call without touching the caller's random number stream.
job_counter <- new.env(parent = emptyenv())
job_counter$n <- 0
# A worker drops the jobs of this session's earlier calls, which a call cut
# short could not drop itself.
session_prefix <- function() sprintf("velmora_%d_", Sys.getpid())
next_job_key <- function() {
  job_counter$n <- job_counter$n + 1
  sprintf("%s%.0f_%s", session_prefix(), job_counter$n, format(Sys.time(), "%Y%m%d%H%M%OS6"))
}

# The pairs per block on `count` workers, from `target`, those of about a
# quarter of a second here: up to four times that, since replies are waited
# for between interrupts, and small enough that each worker has four
# blocks or more, so that none waits long for the last.
pool_target <- function(target, total, count) max(1, min(4 * target, ceiling(total / (4 * count))))

# Sent before anything else: its environment is the base one, so that it
# arrives even where Velmora cannot be loaded and says so.
worker_hello <- function(tag, paths) {
  if (!is.null(paths)) .libPaths(paths)
  list(tag = tag, pid = Sys.getpid(), loaded = requireNamespace("Velmora", quietly = TRUE))
}
environment(worker_hello) <- baseenv()

# An error on a worker becomes part of its reply, so that every reply can
# be checked.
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

# A large block of the package's own processes comes back through a file
# of the call's folder (`dir`, values_folder()); the reply names it and the
# values' count. Each worker writes two files in turn, over what they held:
# the one it writes next was read before it was handed its present block.
file_min_values <- 2^16
worker_block <- function(block, key, dir = NULL) {
  worker_reply(paste0(key, ":block ", block$k), {
    value <- run_block(key, block$first, block$last)
    if (!is.null(dir) && length(value) >= file_min_values) {
      worker_store$.turn <- if (identical(worker_store$.turn, 1L)) 0L else 1L
      value <- values_reply(value, file.path(dir, paste0(Sys.getpid(), "-", worker_store$.turn)))
    }
    value
  })
}

worker_drop <- function(tag, key) {
  worker_reply(tag, {
    if (exists(key, envir = worker_store, inherits = FALSE)) rm(list = key, envir = worker_store)
    TRUE
  })
}

now <- function() proc.time()[["elapsed"]]

# expr with interrupts held: R's own (suspendInterrupts()) and, as R waits
# for a socket with its handler live all the same, the signal itself, let
# through before R's hold ends so that it is taken just after.
held <- function(expr) suspendInterrupts(held_signal(expr))
held_signal <- function(expr) {
  .Call(`_Velmora_cpp_hold_sigint`, TRUE)
  on.exit(.Call(`_Velmora_cpp_hold_sigint`, FALSE))
  expr
}

# ---- replies owed, per connection ------------------------------------------

# One entry per socket connection that owes replies or was cut: `count`
# replies owed, `since` when the last request went out, `probe` the tag of
# the probe sent to bring it back in step, `broken` why it can no longer
# be read (NULL while it can). Keyed by the connection's
# identity, which a new connection with a reused number does not share.
owed_state <- new.env(parent = emptyenv())
owed_state$entries <- list()

same_connection <- function(a, b) identical(attr(a, "conn_id"), attr(b, "conn_id"))

live_connection <- function(con) {
  tryCatch(same_connection(getConnection(as.integer(con)), con), error = function(e) FALSE)
}

owed_entry <- function(con) {
  for (e in owed_state$entries) if (same_connection(e$con, con)) return(e)
  list(con = con, count = 0L, since = now(), broken = NULL, probe = NULL)
}

owed_set <- function(entry) {
  keep <- Filter(function(e) !same_connection(e$con, entry$con) && live_connection(e$con),
                 owed_state$entries)
  if (entry$count > 0L || !is.null(entry$broken)) keep <- c(keep, list(entry))
  owed_state$entries <- keep
  invisible()
}

owe <- function(con, by) {
  e <- owed_entry(con)
  e$count <- max(0L, e$count + as.integer(by))
  if (by > 0) e$since <- now()
  owed_set(e)
}

# ---- the pool ----------------------------------------------------------------

# The state of one call on a cluster. `busy`: requests were sent through
# parallel's own functions whose replies have not all been read.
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
  pool$timeouts <- list()
  pool$bar <- NULL
  pool$dir <- NULL
  pool$silent <- integer()
  if (!is.null(cl)) pool_add(pool, cl)
  pool
}

pool_add <- function(pool, cl) {
  pool$cl <- if (is.null(pool$cl)) cl else {
    structure(c(unclass(pool$cl), unclass(cl)), class = class(cl))
  }
  pool$pids <- c(pool$pids, rep(NA_integer_, length(cl)))
  pool$socket <- socket_cluster(pool$cl)
}

# Whether every node is reached through a socket connection, which can be
# waited on and read directly.
socket_cluster <- function(cl) {
  all(vapply(cl, function(node) {
    inherits(node, c("SOCKnode", "SOCK0node")) && inherits(node$con, "sockconn")
  }, NA))
}

pool_tag <- function(pool, what) paste0(pool$key, ":", what)

worker_name <- function(pool, i, whose = !pool$own) {
  cluster <- if (whose) " of the cluster passed as `workers`"
  if (is.na(i)) return(paste0("a worker", cluster))
  pid <- if (!is.na(pool$pids[[i]])) paste0(" (process ", pool$pids[[i]], ")")
  paste0("worker ", i, " of ", length(pool$cl), pid, cluster)
}

# A worker that is lost (dead, frozen, cut) leaves a user's cluster to be
# restarted; the package's own workers are stopped as the call ends.
worker_failed <- function(pool, i, why, lost = TRUE) {
  pool$failed <- TRUE
  advice <- if (lost) paste0("; ", if (pool$own) own_advice else restart_advice)
  velmora_error(worker_name(pool, i), " ", why, advice, class = "velmora_worker_error")
}

# A node whose connection failed inside a read or a write can never be
# read in step again.
node_broken <- function(pool, i, why) {
  e <- owed_entry(pool$cl[[i]]$con)
  e$broken <- why
  owed_set(e)
  worker_failed(pool, i, paste0(gone, why))
}

node_pid <- function(r) {
  if (is.list(r) && is.numeric(r$pid) && length(r$pid) == 1L) as.integer(r$pid) else NA_integer_
}
node_of <- function(pool, r) match(node_pid(r), pool$pids)

# ---- one node: send, wait, receive -----------------------------------------

# What clusterCall() writes for fun(args), written whole with interrupts
# held, and counted as owed before the write can return.
node_send <- function(pool, i, fun, args) {
  node <- pool$cl[[i]]
  msg <- list(type = "EXEC", data = list(fun = fun, args = args, return = TRUE, tag = NULL),
              tag = NULL)
  why <- held(tryCatch({
    owe(node$con, 1L)
    serialize(msg, node$con, xdr = !inherits(node, "SOCK0node"))
    NULL
  }, error = function(e) conditionMessage(e)))
  if (!is.null(why)) node_broken(pool, i, why)
  invisible()
}

# One whole reply of node i, read with interrupts held: the worker's value
# (or a worker_reply() list).
node_receive <- function(pool, i) {
  con <- pool$cl[[i]]$con
  got <- held(tryCatch({
    msg <- unserialize(con)
    owe(con, -1L)
    list(msg = msg)
  }, error = function(e) list(why = conditionMessage(e))))
  if (!is.null(got$why)) node_broken(pool, i, got$why)
  msg <- got$msg
  if (!is.list(msg) || !identical(msg$type, "VALUE")) {
    node_broken(pool, i, "it sent something that is not a reply")
  }
  if (!isTRUE(msg$success)) {
    worker_failed(pool, i, paste0("failed: ", paste(msg$value, collapse = " ")), lost = FALSE)
  }
  msg$value
}

# The first of nodes `nodes` whose reply has begun, waited for in short
# slices between which interrupts are taken and the bar shows the wait. A
# node silent for worker_timeout() seconds since its request ends the
# call, named.
node_wait <- function(pool, nodes, what = function(i) "computing its block") {
  limit <- worker_timeout()
  cons <- lapply(nodes, function(i) pool$cl[[i]]$con)
  repeat {
    ready <- socketSelect(cons, FALSE, wait_slice)
    if (any(ready)) return(nodes[which(ready)[[1L]]])
    t <- now()
    for (i in nodes) {
      silent <- t - owed_entry(pool$cl[[i]]$con)$since
      if (silent > limit) {
        pool$silent <- c(pool$silent, i)
        worker_failed(pool, i, paste0("sent nothing for ", format(limit), " s while ", what(i),
                                      " (it may be frozen, stopped or lost)"))
      }
    }
    if (!is.null(pool$bar)) pool$bar$wait()
  }
}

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

# fun(tag, ...) on workers `nodes`, and their replies, in node order.
pool_round <- function(pool, nodes, fun, args) {
  if (!pool$socket) {
    pool$busy <- TRUE
    replies <- tryCatch(do.call(parallel::clusterCall, c(list(pool$cl[nodes], fun), args)),
                        error = function(e) worker_failed(pool, NA, paste0(gone, conditionMessage(e))))
    pool$busy <- FALSE
    return(replies)
  }
  for (i in nodes) node_send(pool, i, fun, args)
  replies <- vector("list", length(nodes))
  left <- nodes
  while (length(left)) {
    i <- node_wait(pool, left, function(i) "answering the call's first request")
    replies[[match(i, nodes)]] <- node_receive(pool, i)
    left <- setdiff(left, i)
  }
  replies
}

# ---- owed replies read back ------------------------------------------------

# Answered at once by a worker that is waiting for requests: its reply
# comes after every reply that the worker still owes, and shows that none
# is owed beyond it (a worker that an interrupt reached too sends none for
# the request it was computing). Its environment is the base one, as for
# the hello.
worker_probe <- function(tag) list(tag = tag, pid = Sys.getpid())
environment(worker_probe) <- baseenv()

# The replies that nodes of the cluster owe to calls cut short, read and
# dropped: each owing node is sent a probe, and its replies are read up to
# the probe's (those of nodes `skip`, just found silent, are left to the
# next call). At the start of a call a node is waited for until it has
# been silent for worker_timeout(); as a call exits, for `seconds` at most
# in all (the next call reads what is left). A node that cannot be read,
# or does not answer in time at the start of a call, ends that call with
# the advice to restart the cluster. Returns the nodes still owing.
pool_drain <- function(pool, seconds = NULL, skip = integer()) {
  if (!pool$socket) return(integer())
  nodes <- seq_along(pool$cl)
  con_of <- function(i) pool$cl[[i]]$con
  for (i in nodes) {
    e <- owed_entry(con_of(i))
    if (!is.null(e$broken) && is.null(seconds)) {
      worker_failed(pool, i, paste0("cannot be read in step since an earlier call (", e$broken, ")"))
    }
  }
  owing <- function() {
    nodes[vapply(nodes, function(i) {
      e <- owed_entry(con_of(i))
      is.null(e$broken) && e$count > 0L
    }, NA)]
  }
  for (i in owing()) {
    if (is.null(owed_entry(con_of(i))$probe)) {
      tag <- pool_tag(pool, paste("probe", i))
      node_send(pool, i, worker_probe, list(tag))
      e <- owed_entry(con_of(i))
      e$probe <- tag
      owed_set(e)
    }
  }
  end <- if (!is.null(seconds)) now() + seconds
  while (length(left <- setdiff(owing(), skip))) {
    if (!is.null(end)) {
      ready <- socketSelect(lapply(left, con_of), FALSE, max(0, min(wait_slice, end - now())))
      if (!any(ready)) {
        if (now() >= end) return(owing())
        next
      }
      i <- left[which(ready)[[1L]]]
    } else {
      i <- node_wait(pool, left, function(i) "owing a reply to an earlier call that was cut short")
    }
    con <- con_of(i)
    got <- held(tryCatch({
      msg <- unserialize(con)
      e <- owed_entry(con)
      # the probe's reply: nothing more is owed
      probe <- is.list(msg) && is.list(msg$value) && identical(msg$value$tag, e$probe)
      e$count <- if (probe) 0L else max(0L, e$count - 1L)
      if (probe) e$probe <- NULL
      owed_set(e)
      NULL
    }, error = function(e) conditionMessage(e)))
    if (!is.null(got)) {
      e <- owed_entry(con)
      e$broken <- got
      owed_set(e)
      if (is.null(seconds)) node_broken(pool, i, got)
    }
  }
  owing()
}

# As a call on a user's cluster ends: its owed replies read within
# drain_seconds; a warning names the workers that are still silent.
pool_leave <- function(pool) {
  if (!pool$socket) {
    if (pool$busy && !pool$failed) {
      velmora_warning("the call was interrupted while the cluster passed as `workers` was ",
                      "computing: its workers may still send replies that other uses of the ",
                      "cluster would take for their own; ", restart_advice,
                      class = "velmora_worker_warning")
    }
    return(invisible())
  }
  left <- pool_drain(pool, drain_seconds, pool$silent)
  if (length(left) && !pool$failed) {
    who <- paste(vapply(left, function(i) worker_name(pool, i, FALSE), ""), collapse = " and ")
    velmora_warning(who, if (length(left) > 1L) " owe replies" else " owes a reply",
                    " of this call and did not send ", if (length(left) > 1L) "them" else "it",
                    " within ", drain_seconds, " s (", if (length(left) > 1L) "they" else "it",
                    " may be frozen or lost): the next call of this package on the cluster ",
                    "reads and drops it; other uses of the cluster would take it for their own, ",
                    "so if a worker stays silent, ", restart_advice,
                    class = "velmora_worker_warning")
  }
  invisible()
}

# Each node's connection bounded by worker_timeout() for the call, so that
# a reply cut off in the middle, or a write to a frozen worker, ends in
# time; the old bounds are put back as the call ends.
pool_bound <- function(pool, nodes = seq_along(pool$cl)) {
  if (!pool$socket) return(invisible())
  limit <- worker_timeout()
  if (!is.finite(limit)) return(invisible())
  for (i in nodes) {
    con <- pool$cl[[i]]$con
    pool$timeouts[[i]] <- socketTimeout(con, limit)
  }
  invisible()
}

pool_unbound <- function(pool) {
  for (i in seq_along(pool$timeouts)) {
    con <- pool$cl[[i]]$con
    if (live_connection(con)) try(socketTimeout(con, pool$timeouts[[i]]), silent = TRUE)
  }
  pool$timeouts <- list()
  invisible()
}

# ---- the call's requests -----------------------------------------------------

# Says hello to workers `nodes`: their process ids, and whether they can
# load Velmora.
pool_hello <- function(pool, nodes = seq_along(pool$cl)) {
  tag <- pool_tag(pool, "hello")
  replies <- pool_round(pool, nodes, worker_hello, list(tag, pool$paths))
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
  replies <- pool_round(pool, seq_along(pool$cl), fun, list(tag, ...))
  for (i in seq_along(replies)) pool_value(pool, replies[[i]], tag, i)
}

# Block k's value, checked by the job's kind. A kind that knows the length
# up front has its file read only when the reply says that length.
block_value <- function(pool, job, r, k, blocks, i = node_of(pool, r)) {
  value <- pool_value(pool, r, pool_tag(pool, paste("block", k)), i)
  expect <- blocks$values[[k]]
  if (is_values_file(value, pool$dir, expect)) {
    value <- tryCatch(values_read(value), error = function(e) NULL)
  }
  if (!job$kind$accepts(job, blocks$first[[k]], blocks$last[[k]], value)) {
    worker_failed(pool, i, paste0("returned ", length(value), " values for block ", k,
                                  if (is.na(expect)) ", which its kind does not take" else
                                    paste0(", which has ", expect)), lost = FALSE)
  }
  value
}

# Every block, one at a time per worker: each worker is handed the next
# block as soon as its reply is read, before that reply is checked and
# stored.
pool_blocks <- function(pool, job, blocks, store) {
  if (!pool$socket) return(pool_blocks_rounds(pool, job, blocks, store))
  count <- nrow(blocks)
  holding <- integer(length(pool$cl))
  given <- 0L
  give <- function(i) {
    if (given >= count) return(invisible())
    given <<- given + 1L
    k <- given
    node_send(pool, i, worker_block, list(list(k = k, first = blocks$first[[k]],
                                               last = blocks$last[[k]]), pool$key, pool$dir))
    holding[[i]] <<- k
  }
  for (i in seq_along(pool$cl)) give(i)
  done <- 0L
  while (done < count) {
    busy <- which(holding > 0L)
    i <- node_wait(pool, busy, function(i) paste("computing block", holding[[i]]))
    r <- node_receive(pool, i)
    k <- holding[[i]]
    holding[[i]] <- 0L
    # the worker goes on while its block is read, checked and stored
    give(i)
    value <- block_value(pool, job, r, k, blocks, i)
    r <- NULL
    store(k, value)
    value <- NULL
    done <- done + 1L
  }
}

# Clusters that are not of sockets: rounds of two blocks per worker through
# clusterApplyLB(), results stored round by round.
pool_blocks_rounds <- function(pool, job, blocks, store) {
  count <- nrow(blocks)
  size <- 2L * length(pool$cl)
  for (start in seq(1L, count, by = size)) {
    ks <- start:min(count, start + size - 1L)
    tasks <- lapply(ks, function(k) list(k = k, first = blocks$first[[k]], last = blocks$last[[k]]))
    pool$busy <- TRUE
    replies <- tryCatch(parallel::clusterApplyLB(pool$cl, tasks, worker_block, pool$key),
                        error = function(e) worker_failed(pool, NA, paste0(gone, conditionMessage(e))))
    pool$busy <- FALSE
    for (j in seq_along(ks)) store(ks[[j]], block_value(pool, job, replies[[j]], ks[[j]], blocks))
    replies <- NULL
  }
}

# The whole call on the pool's cluster: a user's cluster is first brought
# back in step (the replies it owes to calls cut short read and dropped),
# said hello to, given the job and, at the end, asked to drop it; the
# package's own processes are said hello to as they start and stopped by
# the caller. place(first, last, pairs, value) places each block's values.
cluster_run <- function(pool, job, blocks, place) {
  store <- function(k, value) {
    place(blocks$first[[k]], blocks$last[[k]], blocks$pairs[[k]], value)
  }
  if (!pool$own) {
    on.exit({
      pool_leave(pool)
      pool_unbound(pool)
    }, add = TRUE)
    pool_bound(pool)
    pool_drain(pool)
    pool_hello(pool)
  }
  if (!pool$forked) pool_each(pool, worker_load, "load", pool$key, job, session_prefix())
  pool_blocks(pool, job, blocks, store)
  if (!pool$own) pool_each(pool, worker_drop, "drop", pool$key)
  invisible()
}
