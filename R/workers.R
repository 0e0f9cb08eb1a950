# Internal: worker processes and clusters that compute blocks. Every message
# to a worker carries a tag that its reply must echo, so a reply is never
# taken for another; on every exit the workers are brought back in step (a
# user's cluster) or stopped and reaped (the package's own processes).

# Bases sent to the workers once per call, kept under a key until the end.
worker_store <- new.env(parent = emptyenv())

# Unique per call without touching the caller's random number stream.
job_counter <- new.env(parent = emptyenv())
job_counter$n <- 0
next_job_key <- function() {
  job_counter$n <- job_counter$n + 1
  sprintf("velmora_%d_%.0f_%s", Sys.getpid(), job_counter$n,
          format(Sys.time(), "%Y%m%d%H%M%OS6"))
}

worker_load <- function(key, job) {
  assign(key, job, envir = worker_store)
  TRUE
}

worker_drop <- function(key) {
  if (exists(key, envir = worker_store, inherits = FALSE)) rm(list = key, envir = worker_store)
  TRUE
}

# Sent before anything else: its environment is the base one, so that it
# arrives even where Velmora cannot be loaded and says so.
worker_hello <- function(paths) {
  if (!is.null(paths)) .libPaths(paths)
  list(pid = Sys.getpid(), loaded = requireNamespace("Velmora", quietly = TRUE))
}
environment(worker_hello) <- baseenv()

# Seconds a package-started worker gets to exit before it is killed.
grace_seconds <- 0.5
# Seconds a user's cluster gets to answer what it owes, after an interrupt
# and otherwise.
answer_seconds <- c(interrupt = 1, error = 10, normal = 10)

n_workers <- function(workers) {
  if (inherits(workers, "cluster")) return(length(workers))
  if (is_future(workers)) return(future_workers())
  workers
}

# The blocks on worker processes or a user's cluster; store(k, value)
# places the result of block k.
run_pool <- function(job, blocks, workers, store) {
  count <- nrow(blocks)
  pool <- pool_new(workers)
  on.exit(pool_finish(pool), add = TRUE)
  tryCatch({
    pool_start(pool, workers, count, job)
    pool_prepare(pool, job)
    sent <- 0L
    send_next <- function(i) {
      if (sent < count) {
        sent <<- sent + 1L
        pool_send_block(pool, i, sent, blocks$first[[sent]], blocks$last[[sent]],
                        blocks$values[[sent]])
      }
    }
    for (i in pool_idle(pool)) send_next(i)
    received <- 0L
    while (!is.null(r <- pool_receive(pool))) {
      received <- received + 1L
      send_next(r$node)
      store(r$block, r$value)
      r <- NULL
    }
    # never a result with blocks missing
    stopifnot(received == count)
  }, error = function(e) {
    # the workers are stopped, or back in step, before the error is seen
    pool$exit <- "error"
    pool_finish(pool)
    stop(e)
  })
  pool$exit <- "normal"
  pool_finish(pool)
}

# R holds a fixed number of connections (128 unless raised at start-up).
connection_limit <- function() {
  arg <- grep("^--max-connections=[0-9]+$", commandArgs(), value = TRUE)
  if (length(arg)) as.integer(sub(".*=", "", arg[[1L]])) else 128L
}

# Each worker holds one connection, and starting them takes one more.
check_connections <- function(count) {
  limit <- connection_limit()
  free <- limit - nrow(showConnections(all = TRUE)) - 1L
  if (count > free) {
    velmora_error("`workers` asks for ", count, " worker processes, but this session can ",
                  "open only ", max(0L, free), " more connections (R holds ", limit,
                  " in all, one per worker); use fewer workers",
                  class = "velmora_workers_error")
  }
}

parallel_internal <- function(name) get(name, envir = asNamespace("parallel"))

# Started one by one, so that an interrupt while starting leaves every
# started process in the pool, to be stopped. Forked processes find the job
# in the store, put there before the fork: it is never sent to them.
start_workers <- function(pool, count, job) {
  if (.Platform$OS.type == "windows") {
    pool$cl <- parallel::makePSOCKcluster(count)
    pool$paths <- .libPaths()
    return(invisible())
  }
  pool$forked <- TRUE
  worker_load(pool$key, job)
  for (i in seq_len(count)) {
    node <- parallel::makeForkCluster(1L)
    pool$cl <- structure(c(unclass(pool$cl), unclass(node)), class = c("SOCKcluster", "cluster"))
  }
  invisible()
}

# An empty pool, made before any process starts so that whatever exit
# follows finds every process started.
pool_new <- function(workers) {
  pool <- new.env(parent = emptyenv())
  pool$own <- !inherits(workers, "cluster")
  pool$key <- next_job_key()
  pool$paths <- NULL
  pool$pids <- integer()
  pool$exit <- "interrupt"
  pool$closed <- FALSE
  pool$forked <- FALSE
  pool$cl <- structure(list(), class = c("SOCKcluster", "cluster"))
  pool_reset(pool)
  pool
}

pool_reset <- function(pool) {
  n <- length(pool$cl)
  pool$tags <- character(n)
  pool$block <- rep(NA_integer_, n)
  pool$expect <- rep(NA_real_, n)
  pool$lost <- logical(n)
  pool$sockets <- all(vapply(pool$cl, function(node) inherits(node$con, "sockconn"), NA))
}

# The workers for `count` blocks: at most one per block.
pool_start <- function(pool, workers, count, job) {
  count <- min(n_workers(workers), count)
  if (pool$own) {
    check_connections(count)
    start_workers(pool, count, job)
  } else {
    pool$cl <- workers[seq_len(count)]
  }
  pool_reset(pool)
  invisible()
}

# Says hello to every worker, then sends it the job, once per worker and
# call (forked workers have it already).
pool_prepare <- function(pool, job) {
  n <- pool_size(pool)
  pool$pids <- rep(NA_integer_, n)
  for (i in seq_len(n)) pool_send(pool, i, worker_hello, list(pool$paths), "hello")
  while (!is.null(r <- pool_receive(pool))) {
    pool$pids[[r$node]] <- as.integer(r$value$pid)
    if (!isTRUE(r$value$loaded)) {
      worker_failed(pool, r$node, "cannot load Velmora (is it installed where that worker looks?)")
    }
  }
  if (pool$forked) return(invisible())
  for (i in seq_len(n)) pool_send(pool, i, worker_load, list(pool$key, job), "load")
  while (!is.null(pool_receive(pool))) NULL
  invisible()
}

pool_size <- function(pool) length(pool$cl)
pool_idle <- function(pool) which(!nzchar(pool$tags))

worker_name <- function(pool, i) {
  pid <- if (length(pool$pids) >= i && !is.na(pool$pids[[i]])) paste0(" (process ", pool$pids[[i]], ")")
  paste0("worker ", i, " of ", pool_size(pool), pid)
}

# `lost`: the worker cannot be trusted to be in step any more.
worker_failed <- function(pool, i, why, lost = FALSE) {
  stop(structure(class = c("velmora_worker_error", "velmora_error", "error", "condition"),
                 list(message = paste0(worker_name(pool, i), " ", why), call = user_call(),
                      worker = i, lost = lost)))
}

# Sends fun(args) to worker i under a tag its reply must echo. On a socket,
# the message is made whole first and written in one go (the bytes are those
# parallel's own sendCall() writes).
pool_send <- function(pool, i, fun, args, what, block = NA_integer_, expect = NA_real_) {
  tag <- paste(pool$key, what, sep = ":")
  node <- pool$cl[[i]]
  # until the message is whole: a write cut short leaves the worker out of step
  pool$lost[[i]] <- TRUE
  sent <- tryCatch({
    if (pool$sockets && inherits(node, c("SOCKnode", "SOCK0node"))) {
      msg <- list(type = "EXEC", data = list(fun = fun, args = args, return = TRUE, tag = tag),
                  tag = NULL)
      bytes <- serialize(msg, NULL, xdr = !inherits(node, "SOCK0node"))
      held_interrupts(writeBin(bytes, node$con))
    } else {
      held_interrupts(parallel_internal("sendCall")(node, fun, args, tag = tag))
    }
    TRUE
  }, error = function(e) e)
  if (!isTRUE(sent)) {
    worker_failed(pool, i, paste0(gone, "a message to it could not be sent (",
                                  conditionMessage(sent), ")"), lost = TRUE)
  }
  pool$lost[[i]] <- FALSE
  pool$tags[[i]] <- tag
  pool$block[[i]] <- block
  pool$expect[[i]] <- expect
  invisible()
}

# The same leading words whether a dead worker is found by a write or a read.
gone <- "stopped answering (it may have been stopped or killed): "

# A blocking socket read or write waits in select(), and R takes an
# interrupt there even while interrupts are suspended: the message would be
# cut in two. An interrupt that arrives meanwhile is held, and raised again
# once the message is whole; one that comes after a second of waiting still
# cuts it (a frozen worker), and the caller counts the worker as lost.
held_interrupts <- function(expr) {
  first <- NULL
  value <- withCallingHandlers(suspendInterrupts(expr), interrupt = function(c) {
    now <- proc.time()[["elapsed"]]
    if (is.null(first)) first <<- now
    resume <- findRestart("resume")
    if (!is.null(resume) && now - first < answer_seconds[["interrupt"]]) invokeRestart(resume)
  })
  if (!is.null(first)) {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    # taken here, not at some later point
    Sys.sleep(0)
  }
  value
}

# Block k (rows first..last), whose result holds `expect` distances.
pool_send_block <- function(pool, i, k, first, last, expect) {
  pool_send(pool, i, run_block, list(pool$key, first, last), paste("block", k), k, expect)
}

# The next reply of a worker that owes one, as list(node, block, value),
# checked to be the reply it owes (and, for a block, of the block's length);
# NULL when none is owed or none came within `timeout` seconds. Replies left
# over from an earlier call that was cut short are discarded.
pool_receive <- function(pool, timeout = NULL) {
  deadline <- if (!is.null(timeout)) proc.time()[["elapsed"]] + timeout
  repeat {
    owing <- which(nzchar(pool$tags))
    if (length(owing) == 0L) return(NULL)
    if (pool$sockets) {
      got <- receive_socket(pool, owing, deadline)
      if (is.null(got)) return(NULL)
      i <- got$node
      msg <- got$value
    } else {
      # other kinds of node offer no wait with a time limit
      got <- tryCatch(parallel_internal("recvOneData")(pool$cl[owing]), error = function(e) e)
      if (inherits(got, "error")) {
        pool$tags[owing] <- ""
        pool$lost[owing] <- TRUE
        velmora_error("a worker of `workers` failed: ", conditionMessage(got),
                      class = "velmora_worker_error")
      }
      i <- owing[[got$node]]
      msg <- got$value
    }
    tag <- if (is.list(msg)) msg$tag
    stale <- is.character(tag) && length(tag) == 1L && !is.na(tag) &&
      startsWith(tag, "velmora_") && !startsWith(tag, paste0(pool$key, ":"))
    if (stale) next
    if (!is.list(msg) || !identical(msg$type, "VALUE") || !identical(tag, pool$tags[[i]])) {
      worker_failed(pool, i, "answered out of step with this call", lost = TRUE)
    }
    pool$tags[[i]] <- ""
    if (!isTRUE(msg$success)) {
      worker_failed(pool, i, paste0("failed: ", paste(as.character(msg$value), collapse = " ")))
    }
    value <- msg$value
    k <- pool$block[[i]]
    if (!is.na(k) && !(is.double(value) && length(value) == pool$expect[[i]])) {
      worker_failed(pool, i, paste0("returned ", length(value), " values for block ", k,
                                    ", which has ", pool$expect[[i]]))
    }
    return(list(node = i, block = k, value = value))
  }
}

# socketTimeout() came with R 4.1.0; before it, replies are read with
# parallel's recvData(), which an interrupt in a pause of the worker can cut.
can_poll <- exists("socketTimeout", baseenv())

# Bytes read from a worker's connection that do not yet make a whole
# message, kept across calls: a reply cut off by a frozen worker is
# completed, and discarded as stale, by a later call.
inbox <- new.env(parent = emptyenv())

inbox_of <- function(con) {
  key <- as.character(as.integer(con))
  box <- inbox[[key]]
  if (is.null(box) || !identical(box$id, attr(con, "conn_id"))) {
    box <- new.env(parent = emptyenv())
    box$id <- attr(con, "conn_id")
    box$chunks <- list()
    box$n <- 0
    # the byte count at the last try that found no whole message
    box$tried <- 0
    assign(key, box, envir = inbox)
  }
  box
}

# Reads whatever the connection holds, never waiting: with a zero timeout a
# read returns what is there. The count read; 0 means the worker has gone.
inbox_fill <- function(con, box) {
  old <- socketTimeout(con, 0L)
  on.exit(socketTimeout(con, old))
  got <- 0
  # readBin() allocates all it may read: modest chunks keep each read small
  chunk <- 65536L
  repeat {
    b <- readBin(con, "raw", chunk)
    if (length(b)) {
      box$chunks[[length(box$chunks) + 1L]] <- b
      box$n <- box$n + length(b)
      got <- got + length(b)
    }
    if (length(b) < chunk) return(got)
  }
}

# The first whole message in the box, as list(value); list(bad = why) when
# the bytes cannot be one; NULL when it is not all there yet.
inbox_take <- function(box) {
  if (box$n == 0) return(NULL)
  bytes <- if (length(box$chunks) == 1L) box$chunks[[1L]] else do.call(c, box$chunks)
  box$chunks <- list(bytes)
  rc <- rawConnection(bytes, "rb")
  on.exit(close(rc))
  value <- tryCatch(unserialize(rc), error = function(e) e)
  used <- seek(rc)
  if (inherits(value, "error")) {
    # a message cut short reads up to the end of what is there
    if (used >= length(bytes)) {
      box$tried <- box$n
      return(NULL)
    }
    return(list(bad = conditionMessage(value)))
  }
  rest <- if (used < length(bytes)) bytes[(used + 1):length(bytes)] else raw(0)
  box$chunks <- if (length(rest)) list(rest) else list()
  box$n <- length(rest)
  box$tried <- 0
  list(value = value)
}

# Trying to read a message costs its length, so a try waits till the bytes
# have doubled since the last one (or reach a block's known size), or till
# the worker has paused; each message is then read in time linear in it.
worth_trying <- function(box, expect, paused) {
  if (box$n <= box$tried) return(FALSE)
  paused || box$n >= 2 * box$tried || (!is.na(expect) && box$n >= 8 * expect)
}

# The next whole message of one of the workers `owing`, as list(node, value),
# or NULL if none came before the deadline.
receive_socket <- function(pool, owing, deadline) {
  if (!can_poll) return(receive_blocking(pool, owing, deadline))
  boxes <- lapply(pool$cl[owing], function(node) inbox_of(node$con))
  paused <- FALSE
  repeat {
    for (j in seq_along(owing)) {
      box <- boxes[[j]]
      if (!worth_trying(box, pool$expect[[owing[[j]]]], paused)) next
      got <- suspendInterrupts(inbox_take(box))
      if (is.null(got)) next
      i <- owing[[j]]
      if (!is.null(got$bad)) {
        worker_failed(pool, i, paste0("sent a message that cannot be read (", got$bad, ")"),
                      lost = TRUE)
      }
      return(list(node = i, value = got$value))
    }
    untried <- any(vapply(boxes, function(box) box$n > box$tried, NA))
    left <- if (!is.null(deadline)) max(0, deadline - proc.time()[["elapsed"]])
    # with part of a message read, a short wait tells whether the worker paused
    wait <- if (untried) min(0.01, left) else left
    cons <- lapply(pool$cl[owing], function(node) node$con)
    ready <- socketSelect(cons, timeout = wait)
    paused <- untried && !any(ready)
    if (!any(ready)) {
      if (paused) next
      if (!is.null(deadline) && proc.time()[["elapsed"]] >= deadline) return(NULL)
      # a signal ends the wait early: this lets a pending interrupt be taken
      Sys.sleep(0.001)
      next
    }
    for (j in which(ready)) {
      got <- held_interrupts(inbox_fill(cons[[j]], boxes[[j]]))
      # a closed connection stays ready with nothing to read
      if (got == 0 && any(socketSelect(cons[j], timeout = 0))) {
        got <- held_interrupts(inbox_fill(cons[[j]], boxes[[j]]))
      }
      if (got == 0) {
        worker_failed(pool, owing[[j]], paste0(gone, "its connection was closed"), lost = TRUE)
      }
    }
  }
}

receive_blocking <- function(pool, owing, deadline) {
  repeat {
    left <- if (!is.null(deadline)) max(0, deadline - proc.time()[["elapsed"]])
    cons <- lapply(pool$cl[owing], function(node) node$con)
    ready <- socketSelect(cons, timeout = left)
    if (!any(ready)) {
      if (!is.null(deadline) && proc.time()[["elapsed"]] >= deadline) return(NULL)
      Sys.sleep(0.001)
      next
    }
    i <- owing[[which(ready)[[1L]]]]
    msg <- tryCatch(held_interrupts(parallel_internal("recvData")(pool$cl[[i]])),
                    error = function(e) e)
    if (inherits(msg, "error")) worker_failed(pool, i, paste0(gone, conditionMessage(msg)), lost = TRUE)
    return(list(node = i, value = msg))
  }
}

# Boxes holding nothing are dropped; the others wait for a later call.
inbox_tidy <- function(pool, all = FALSE) {
  if (!pool$sockets) return(invisible())
  for (node in pool$cl) {
    key <- as.character(as.integer(node$con))
    box <- inbox[[key]]
    if (!is.null(box) && (all || box$n == 0)) rm(list = key, envir = inbox)
  }
}

# Ends the use of the workers: on an error or interrupt, after the loop has
# stopped; on a normal end, before the result is returned. Workers of a
# user's cluster that could not be brought back in step are reported.
pool_finish <- function(pool) {
  if (pool$closed) return(invisible())
  pool$closed <- TRUE
  # the package's own processes end here, and with them what they sent
  on.exit(inbox_tidy(pool, all = pool$own))
  if (pool$own) return(stop_own_workers(pool))
  lost <- settle_cluster(pool)
  if (!length(lost)) return(invisible())
  when <- if (isTRUE(pool$cut)) "before a second interrupt" else
    paste0("within ", answer_seconds[[pool$exit]], " s")
  msg <- paste0(paste(lost, collapse = ", "), " of the cluster passed as `workers` did not ",
                "answer ", when, " and may still send replies that other uses of the ",
                "cluster would take for their own: restart the cluster ",
                "(parallel::stopCluster(), then makeCluster())")
  if (identical(pool$exit, "normal")) velmora_error(msg, class = "velmora_worker_error")
  warning(structure(class = c("velmora_worker_warning", "warning", "condition"),
                    list(message = msg, call = user_call())))
}

# A user's cluster gets a bounded time to answer what it owes and then to
# drop the job, each worker as soon as it is free; the names of those that
# did not.
settle_cluster <- function(pool) {
  deadline <- proc.time()[["elapsed"]] + answer_seconds[[pool$exit]]
  dropped <- logical(pool_size(pool))
  drop <- function(i) {
    if (!pool$lost[[i]] && !dropped[[i]]) {
      dropped[[i]] <<- TRUE
      tryCatch(pool_send(pool, i, worker_drop, list(pool$key), "drop"),
               velmora_worker_error = function(e) pool$lost[[i]] <- TRUE)
    }
  }
  # a second interrupt ends the waiting, not the clean-up
  tryCatch({
    for (i in which(!nzchar(pool$tags))) drop(i)
    while (any(nzchar(pool$tags))) {
      left <- deadline - proc.time()[["elapsed"]]
      if (pool$sockets && left <= 0) break
      r <- tryCatch(pool_receive(pool, timeout = if (pool$sockets) left),
                    velmora_worker_error = function(e) e)
      # none within the time left, or a signal cut the wait short
      if (is.null(r)) next
      i <- if (inherits(r, "velmora_worker_error")) r$worker else r$node
      if (is.null(i)) next
      if (inherits(r, "velmora_worker_error")) {
        pool$tags[[i]] <- ""
        if (isTRUE(r$lost)) pool$lost[[i]] <- TRUE
      }
      drop(i)
    }
  }, interrupt = function(e) pool$cut <- TRUE)
  lost <- pool$lost | nzchar(pool$tags) | !dropped
  vapply(which(lost), function(i) worker_name(pool, i), "")
}

# The package's own processes: told to stop and disconnected, then, if still
# there after the grace period, killed; they are reaped before this returns.
stop_own_workers <- function(pool) {
  # bounded, and not to be cut short: nothing may be left running
  suspendInterrupts({
    worker_drop(pool$key)
    stop_processes(pool)
  })
}

stop_processes <- function(pool) {
  held <- FALSE
  for (node in pool$cl) {
    # an interrupt taken inside the write must not leave the rest running
    tryCatch(parallel_internal("postNode")(node, "DONE"), error = function(e) NULL,
             interrupt = function(e) held <<- TRUE)
    try(close(node$con), silent = TRUE)
  }
  pids <- pool$pids[!is.na(pool$pids)]
  alive <- function() pids[vapply(pids, function(p) isTRUE(tools::pskill(p, 0L)), NA)]
  wait_for <- function(seconds) {
    end <- proc.time()[["elapsed"]] + seconds
    while (length(alive()) && proc.time()[["elapsed"]] < end) Sys.sleep(0.01)
  }
  wait_for(grace_seconds)
  left <- alive()
  if (length(left)) {
    tools::pskill(left, tools::SIGKILL)
    # the parallel package reaps its children as they end
    wait_for(2)
  }
  # taken once the processes are gone
  if (held) tools::pskill(Sys.getpid(), tools::SIGINT)
  invisible()
}
