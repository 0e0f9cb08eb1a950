# Internal: large distance matrices in blocks of rows. Each block is one
# call of the registered routines, so every entry is computed exactly as the
# whole-matrix routine computes it (same pair, same order of arguments);
# between blocks the caller sees progress and can interrupt, and blocks can
# go to worker processes.

max_within <- 65535
max_entries <- 4294967295

# Pairs per block: about a quarter of a second of work, from a rough cost
# model of one product and one small decomposition per pair.
block_pairs <- function(n, p1, p2) {
  forced <- getOption("velmora.block_pairs")
  if (!is.null(forced)) return(max(1, as.numeric(forced)))
  seconds <- 1e-6 + 1.2e-9 * n * p1 * p2 + 5e-8 * max(p1, p2) * min(p1, p2)^2
  max(1, floor(0.25 / seconds))
}

# Row blocks (first, last) of about `target` pairs each, at least one row
# each; pairs[i] is the number of pairs of row i.
plan_blocks <- function(pairs, target) {
  done <- cumsum(pairs)
  id <- ceiling(done / target)
  lasts <- which(c(diff(id) != 0, TRUE))
  firsts <- c(1L, lasts[-length(lasts)] + 1L)
  before <- c(0, done)
  data.frame(first = firsts, last = lasts, pairs = before[lasts + 1L] - before[firsts])
}

# The distances of rows first..last of a within-set matrix to the bases after
# them, in "dist" order: row i, then columns i+1, ..., N.
within_block <- function(bases, first, last, metric) {
  N <- length(bases)
  rows <- bases[first:last]
  W <- .Call(`_Velmora_cpp_pdist`, rows, metric)
  if (last < N) W <- cbind(W, .Call(`_Velmora_cpp_pdist2`, rows, bases[(last + 1L):N], metric))
  Wt <- t(W)
  Wt[row(Wt) > col(Wt)]
}

between_block <- function(bases1, bases2, first, last, metric) {
  .Call(`_Velmora_cpp_pdist2`, bases1[first:last], bases2, metric)
}

# Bases sent to the workers once per call, kept under a key until the end.
worker_store <- new.env(parent = emptyenv())

# Unique per call without touching the caller's random number stream.
job_counter <- new.env(parent = emptyenv())
job_counter$n <- 0
next_job_key <- function() {
  job_counter$n <- job_counter$n + 1
  sprintf("job_%d_%.0f_%s", Sys.getpid(), job_counter$n,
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

run_block <- function(job, first, last) {
  if (is.character(job)) job <- get(job, envir = worker_store, inherits = FALSE)
  if (job$kind == "within") {
    within_block(job$bases1, first, last, job$metric)
  } else {
    between_block(job$bases1, job$bases2, first, last, job$metric)
  }
}

check_workers <- function(workers) {
  if (inherits(workers, "cluster")) return(workers)
  ok <- is.numeric(workers) && length(workers) == 1L && !is.na(workers) &&
    workers >= 1 && workers == round(workers) && workers <= 1024
  if (!ok) {
    velmora_error("`workers` must be a whole number from 1 to 1024, or a cluster made with ",
                  "parallel::makeCluster()")
  }
  as.integer(workers)
}

start_workers <- function(workers) {
  if (.Platform$OS.type == "windows") {
    cl <- parallel::makePSOCKcluster(workers)
    # new R sessions: let them find Velmora where this one does
    parallel::clusterCall(cl, .libPaths, .libPaths())
  } else {
    cl <- parallel::makeForkCluster(workers)
  }
  cl
}

prepare_workers <- function(cl) {
  ok <- parallel::clusterCall(cl, function() requireNamespace("Velmora", quietly = TRUE))
  if (!all(vapply(ok, isTRUE, logical(1)))) {
    velmora_error("Velmora cannot be loaded on every worker of `workers`")
  }
}

block_task <- function(block, key) run_block(key, block[[1L]], block[[2L]])

# Runs every block, serially or on the workers, placing each result in the
# whole result as it arrives. Interrupts are taken between blocks.
run_blocks <- function(job, blocks, progress, workers) {
  N <- length(job$bases1)
  if (job$kind == "within") {
    out <- numeric(N * (N - 1) / 2)
    # where row i starts in "dist" order
    offset <- (blocks$first - 1) * N - (blocks$first - 1) * blocks$first / 2
  } else {
    out <- matrix(0, N, length(job$bases2))
  }
  bar <- progress_bar(sum(blocks$pairs), progress)
  # ends the bar's line if the call stops early (after finish() it is a no-op)
  on.exit(bar$abandon(), add = TRUE)
  bar$start()
  serial <- n_workers(workers) == 1L && !inherits(workers, "cluster")
  if (serial) {
    rounds <- as.list(seq_len(nrow(blocks)))
  } else {
    if (inherits(workers, "cluster")) {
      cl <- workers
    } else {
      cl <- start_workers(workers)
      on.exit(parallel::stopCluster(cl), add = TRUE)
    }
    prepare_workers(cl)
    key <- next_job_key()
    parallel::clusterCall(cl, worker_load, key, job)
    on.exit(try(parallel::clusterCall(cl, worker_drop, key), silent = TRUE), add = TRUE,
            after = FALSE)
    rounds <- split(seq_len(nrow(blocks)), (seq_len(nrow(blocks)) - 1L) %/% length(cl))
  }
  for (round in rounds) {
    if (serial) {
      values <- list(run_block(job, blocks$first[[round]], blocks$last[[round]]))
    } else {
      tasks <- lapply(round, function(k) c(blocks$first[[k]], blocks$last[[k]]))
      values <- parallel::clusterApply(cl[seq_along(round)], tasks, block_task, key = key)
    }
    for (i in seq_along(round)) {
      k <- round[[i]]
      if (job$kind == "within") {
        out[offset[[k]] + seq_along(values[[i]])] <- values[[i]]
      } else {
        out[blocks$first[[k]]:blocks$last[[k]], ] <- values[[i]]
      }
      values[i] <- list(NULL)
    }
    bar$add(sum(blocks$pairs[round]))
    Sys.sleep(0)
  }
  bar$finish()
  out
}

# The lower triangle of the within-set matrix, in "dist" order.
within_distances <- function(bases, metric, progress, workers) {
  N <- length(bases)
  total <- N * (N - 1) / 2
  target <- block_pairs(nrow_of(bases), mean_cols(bases), mean_cols(bases))
  if (n_workers(workers) > 1L) target <- min(target, ceiling(total / (4 * n_workers(workers))))
  if (total <= target) {
    D <- .Call(`_Velmora_cpp_pdist`, bases, metric)
    return(D[lower.tri(D)])
  }
  blocks <- plan_blocks(as.numeric(N - seq_len(N - 1L)), target)
  run_blocks(list(kind = "within", bases1 = bases, metric = metric), blocks, progress, workers)
}

between_distances <- function(bases1, bases2, metric, progress, workers) {
  M <- length(bases1)
  N <- length(bases2)
  total <- as.numeric(M) * N
  target <- block_pairs(nrow_of(bases1), mean_cols(bases1), mean_cols(bases2))
  if (n_workers(workers) > 1L) target <- min(target, ceiling(total / (4 * n_workers(workers))))
  if (total <= target || M < 2L) {
    return(.Call(`_Velmora_cpp_pdist2`, bases1, bases2, metric))
  }
  blocks <- plan_blocks(rep(as.numeric(N), M), target)
  run_blocks(list(kind = "between", bases1 = bases1, bases2 = bases2, metric = metric),
             blocks, progress, workers)
}

nrow_of <- function(bases) if (length(bases)) nrow(bases[[1L]]) else 0
mean_cols <- function(bases) if (length(bases)) mean(vapply(bases, ncol, 0L)) else 0
n_workers <- function(workers) if (inherits(workers, "cluster")) length(workers) else workers
