# Internal: blocks on worker processes of the package's own (`workers = k`),
# a cluster made for one call (forked where the system can fork, so that
# they inherit the job) and stopped and reaped on every exit; driven as a
# user's cluster is (pool.R).

processes_backend <- list(
  where = "pool",
  # any other `workers`: its check says what `workers` may be
  takes = function(workers) TRUE,
  check = function(workers) {
    ok <- is.numeric(workers) && length(workers) == 1L && !is.na(workers) &&
      workers >= 1 && workers == round(workers) && workers <= core_limits$max_threads
    if (!ok) {
      velmora_error("`workers` must be a whole number from 1 to ", core_limits$max_threads,
                    ", or a cluster made with ",
                    "parallel::makeCluster(), or \"future\" for futures under future::plan()")
    }
    as.integer(workers)
  },
  count = function(workers) workers,
  parallel = function(workers, count) count > 1L,
  # a fork each, or a socket cluster's processes one after another
  start_seconds = function(job, workers, count) if (can_fork()) 0.02 + 0.03 * count else 0.5 * count,
  local = function(workers) TRUE,
  target = function(target, total, count) pool_target(target, total, count),
  tapered = TRUE,
  used = function(workers, count, blocks) as.integer(max(1L, min(count, blocks))),
  text = function(workers, count) sprintf("%d worker processes", count),
  how = function(plan) {
    paste0("on ", processes_backend$text(plan$workers, plan$workers), ", ",
           threads_text(plan$threads, each = TRUE))
  },
  run = function(job, blocks, workers, result, place, bar) run_processes(job, blocks, workers, place, bar)
)

# The blocks on `workers` processes started for the call; place(first,
# last, pairs, value) places each block's values; the bar shows the waits.
run_processes <- function(job, blocks, workers, place, bar = NULL) {
  pool <- pool_new(own = TRUE)
  pool$bar <- bar
  # whatever the exit, every process started is stopped
  on.exit(stop_workers(pool), add = TRUE)
  start_workers(pool, workers, job)
  cluster_run(pool, job, blocks, place)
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
  # large blocks come back through files in memory, where there is a tmpfs
  pool$dir <- values_folder(sprintf("velmora-%d-", Sys.getpid()), memory = TRUE)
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
