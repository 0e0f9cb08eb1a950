# Internal: worker processes that compute blocks. The package's own
# processes are a cluster it makes for one call (forked where the system can
# fork, so that they inherit the job) and stops and reaps on every exit; a
# user's cluster is used as it is and left running. Both are driven through
# parallel's exported functions only (cluster.R).

# Jobs that workers were given, each under its call's key until it ends.
worker_store <- new.env(parent = emptyenv())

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

n_workers <- function(workers) {
  if (inherits(workers, "cluster")) return(length(workers))
  if (is_future(workers)) return(future_workers())
  workers
}

# The blocks on `workers`: a cluster, or the number of processes to start.
# store(k, value) places the result of block k; the bar shows the waits.
run_pool <- function(job, blocks, workers, store, bar = NULL) {
  if (inherits(workers, "cluster")) {
    pool <- pool_new(workers, own = FALSE)
    pool$bar <- bar
    return(cluster_run(pool, job, blocks, store))
  }
  pool <- pool_new(own = TRUE)
  pool$bar <- bar
  # whatever the exit, every process started is stopped
  on.exit(stop_workers(pool), add = TRUE)
  start_workers(pool, workers, job)
  cluster_run(pool, job, blocks, store)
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

can_fork <- function() .Platform$OS.type != "windows"

# The folder of a call's blocks coming back from its processes: in memory
# where the system has a tmpfs for it, else in the session's temporary
# folder. Removed as the call ends.
block_folder <- function() {
  shm <- "/dev/shm"
  tmp <- if (dir.exists(shm) && file.access(shm, 2L) == 0L) shm else tempdir()
  tempfile(sprintf("velmora-%d-", Sys.getpid()), tmpdir = tmp)
}

# Started one at a time and said hello to at once, so that an interrupt
# while starting leaves every started process, with its process id, in the
# pool. Forked processes find the job in the store, put there before the
# fork: it is never sent to them.
start_workers <- function(pool, count, job) {
  check_connections(count)
  pool$cons <- getAllConnections()
  if (!can_fork()) {
    pool_add(pool, parallel::makePSOCKcluster(count))
    pool$paths <- .libPaths()
    pool_bound(pool)
    pool_hello(pool)
    return(invisible())
  }
  pool$forked <- TRUE
  pool$dir <- block_folder()
  dir.create(pool$dir)
  assign(pool$key, job, envir = worker_store)
  for (i in seq_len(count)) {
    pool_add(pool, parallel::makeForkCluster(1L))
    pool_bound(pool, i)
    pool_hello(pool, i)
  }
  invisible()
}

# Seconds a worker of our own gets to exit before it is killed.
grace_seconds <- 0.5

# Told to stop, then, if still there after the grace period, killed; they
# are reaped, and their connections closed, before this returns. Bounded,
# and not to be cut short: nothing may be left running.
stop_workers <- function(pool) {
  held <- FALSE
  suspendInterrupts({
    if (exists(pool$key, envir = worker_store, inherits = FALSE)) {
      rm(list = pool$key, envir = worker_store)
    }
    for (i in seq_along(pool$cl)) {
      # an interrupt taken inside a write must not leave the rest running
      tryCatch(parallel::stopCluster(pool$cl[i]), error = function(e) NULL,
               interrupt = function(e) held <<- TRUE)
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
    if (!is.null(pool$dir)) unlink(pool$dir, recursive = TRUE)
    # those of a dead worker, whose stop failed before closing it
    for (con in setdiff(getAllConnections(), pool$cons)) try(close(getConnection(con)), silent = TRUE)
  })
  # taken once the processes are gone
  if (held) tools::pskill(Sys.getpid(), tools::SIGINT)
  invisible()
}
