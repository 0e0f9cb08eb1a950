# Internal: blocks on a cluster the user made (`workers = cl`), used as it
# is and left running; driven as the package's own processes are (pool.R).

cluster_backend <- list(
  where = "pool",
  takes = function(workers) inherits(workers, "cluster"),
  check = function(workers) {
    if (!length(workers)) {
      velmora_error("`workers` is a cluster with no workers; make one with ",
                    "parallel::makeCluster()", class = "velmora_workers_error")
    }
    workers
  },
  count = function(workers) length(workers),
  parallel = function(workers, count) TRUE,
  # a round of requests, with the bases sent to each worker at about 100 MB/s
  start_seconds = function(job, workers, count) 0.02 + count * job_bytes(job) / 1e8,
  # its workers may be other machines
  local = function(workers) FALSE,
  target = function(target, total, count) pool_target(target, total, count),
  tapered = TRUE,
  used = function(workers, count, blocks) {
    structure(unclass(workers)[seq_len(max(1L, min(count, blocks)))], class = class(workers))
  },
  text = function(workers, count) {
    sprintf("%d worker%s of the cluster passed as `workers`", count, if (count == 1L) "" else "s")
  },
  how = function(plan) {
    paste0("on ", cluster_backend$text(plan$workers, length(plan$workers)), ", ",
           threads_text(plan$threads, each = TRUE))
  },
  run = function(job, blocks, workers, result, place, bar) {
    pool <- pool_new(workers, own = FALSE)
    pool$bar <- bar
    cluster_run(pool, job, blocks, place)
  }
)
