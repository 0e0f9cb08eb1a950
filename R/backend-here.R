# Internal: blocks in this process, on its threads, each written straight
# into the result; an interrupt is taken between blocks. The plan chooses
# it for every job that no workers were asked for, or that is too small to
# pay for them.

here_backend <- list(
  where = "here",
  # chosen by the plan, never by `workers`
  takes = function(workers) FALSE,
  check = function(workers) workers,
  count = function(workers) 1L,
  parallel = function(workers, count) FALSE,
  start_seconds = function(job, workers, count) 0,
  local = function(workers) TRUE,
  target = function(target, total, count) target,
  tapered = FALSE,
  used = function(workers, count, blocks) workers,
  text = function(workers, count) "this process",
  how = function(plan) paste0("in this process on ", threads_text(plan$threads)),
  run = function(job, blocks, workers, result, place, bar) {
    count <- nrow(blocks)
    # The plan's blocks are a model's or the first rows' guess, and a
    # search's first rows cost the most: runs of them are timed as they go
    # and grow (at most fourfold a step) toward the quarter second a block
    # is meant to take. Each run costs a set-up that grows with the set, so
    # too short a run costs more than its pairs. The user's forced blocks
    # stay as they are.
    grow <- is.null(forced_block_pairs())
    # that set-up reads every basis a block reaches: past a quarter of a
    # million of them, runs are longer (up to four times)
    aim <- block_seconds * min(4, max(1, job$kind$reads(job) / 250000))
    k <- 1L
    take <- 1L
    while (k <= count) {
      last <- min(count, k + take - 1L)
      start <- proc.time()[["elapsed"]]
      job$kind$run(job, blocks$first[[k]], blocks$last[[last]], result)
      seconds <- proc.time()[["elapsed"]] - start
      bar$add(sum(blocks$pairs[k:last]))
      if (grow) {
        each <- max(seconds, 1e-3) / (last - k + 1L)
        take <- max(1L, min(4L * take, as.integer(min(count, floor(aim / each)))))
      }
      k <- last + 1L
      # an interrupt is taken here
      Sys.sleep(0)
    }
    invisible()
  }
)

# The time a block of this process is meant to take: short enough for the
# bar and an interrupt to follow, long enough that its set-up is small.
block_seconds <- 0.25
