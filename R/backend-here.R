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
    for (k in seq_len(nrow(blocks))) {
      job$kind$run(job, blocks$first[[k]], blocks$last[[k]], result)
      bar$add(blocks$pairs[[k]])
      # an interrupt is taken here
      Sys.sleep(0)
    }
    invisible()
  }
)
