# Internal: large distance matrices in blocks of rows. Each block is one
# call of the registered routines, so every entry is computed exactly as the
# whole-matrix routine computes it (same pair, same order of arguments);
# between blocks the caller sees progress and can interrupt, and blocks can
# go to worker processes.

max_within <- 65535
max_entries <- 4294967295

# Seconds per pair on one core, a rough model fitted to the benchmark: the
# product at about 30 GFLOPS and the small decomposition.
pair_seconds <- function(n, p1, p2) {
  1e-7 + 7e-11 * n * p1 * p2 + 8e-8 * max(p1, p2) * min(p1, p2)
}

# Worker processes of our own cost their start (about 0.1 s each) and a
# copy of the bases: below about a second of work this process alone is
# faster (with its threads), and the result is the same either way. A forced block size keeps
# them (tests use it to reach the workers).
local_workers <- function(workers, total, n, p1, p2, threads) {
  if (!is.numeric(workers) || workers <= 1L || !is.null(getOption("velmora.block_pairs"))) {
    return(workers)
  }
  if (total * pair_seconds(n, p1, p2) / threads < 1) 1L else workers
}

# Pairs per block: about a quarter of a second of work, from a rough cost
# model of one product and one small decomposition per pair.
block_pairs <- function(n, p1, p2, threads = 1L, workers = 1L) {
  forced <- getOption("velmora.block_pairs")
  if (!is.null(forced)) {
    if (!is.numeric(forced) || length(forced) != 1L || is.na(forced) || !(forced >= 1)) {
      velmora_error("option `velmora.block_pairs` must be a number of at least 1 (the pairs ",
                    "per block; Inf for one block), not ",
                    paste(deparse(forced, nlines = 1L), collapse = ""),
                    class = "velmora_option_error")
    }
    return(as.numeric(forced))
  }
  seconds <- pair_seconds(n, p1, p2)
  # a block is all the threads' work of one process
  if (in_process(workers)) seconds <- seconds / threads
  max(1, floor(0.25 / seconds))
}

# Threads per block: all of them in this process; on worker processes of
# this machine a share each; on a user's cluster (perhaps other machines)
# each worker's own default (NA). Futures of a plan that runs on this
# machine take a share, others their worker's default.
block_threads <- function(threads, workers) {
  if (inherits(workers, "cluster")) return(NA_integer_)
  if (is_future(workers) && !future_local()) return(NA_integer_)
  max(1L, as.integer(threads %/% n_workers(workers)))
}

# Computed here, block after block, with no worker.
in_process <- function(workers) {
  !inherits(workers, "cluster") && !is_future(workers) && workers == 1L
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
within_block <- function(bases, first, last, metric, accurate, threads) {
  .Call(`_Velmora_cpp_pdist_rows`, bases, first, last, metric, accurate, threads)
}

between_block <- function(bases1, bases2, first, last, metric, accurate, threads) {
  .Call(`_Velmora_cpp_pdist2_rows`, bases1, bases2, first, last, metric, accurate, threads)
}

paired_block <- function(bases1, bases2, first, last, metric, accurate, threads) {
  .Call(`_Velmora_cpp_paired`, bases1, bases2, first, last, metric, accurate, threads)
}

run_block <- function(job, first, last) {
  if (is.character(job)) job <- get(job, envir = worker_store, inherits = FALSE)
  # NA: a worker of the user's cluster, which may be another machine, uses
  # its own default
  threads <- if (is.na(job$threads)) default_threads() else job$threads
  if (job$kind == "within") {
    within_block(job$bases1, first, last, job$metric, job$accurate, threads)
  } else if (job$kind == "paired") {
    paired_block(job$bases1, job$bases2, first, last, job$metric, job$accurate, threads)
  } else {
    between_block(job$bases1, job$bases2, first, last, job$metric, job$accurate, threads)
  }
}


# Runs every block, in this process, on the workers or as futures, placing
# each result in the one result vector as it comes. Interrupts are taken
# between blocks. Workers are handed a block each as they become free.
run_blocks <- function(job, blocks, progress, workers) {
  N <- length(job$bases1)
  within <- job$kind == "within"
  between <- job$kind == "between"
  out <- if (within) numeric(N * (N - 1) / 2) else if (between) matrix(0, N, length(job$bases2)) else numeric(N)
  # where row i starts in "dist" order (or, for pairs, where pair i goes)
  offset <- if (within) (blocks$first - 1) * N - (blocks$first - 1) * blocks$first / 2 else blocks$first - 1
  # Frees the result's binding here once it is returned: closures below keep
  # this frame alive, and a second binding would make the caller's first
  # attr<- copy the whole result.
  on.exit(out <- NULL, add = TRUE)
  bar <- progress_bar(sum(blocks$pairs), progress)
  # ends the bar's line if the call stops early (after finish() it is a no-op)
  on.exit(bar$abandon(), add = TRUE)
  bar$start()
  count <- nrow(blocks)
  # a block from a worker: its values into their place
  store <- function(k, value) {
    if (!between) {
      out[offset[[k]] + seq_along(value)] <<- value
    } else {
      out[blocks$first[[k]]:blocks$last[[k]], ] <<- value
    }
    bar$add(blocks$pairs[[k]])
  }
  if (is_future(workers)) {
    run_futures(job, blocks, store)
  } else if (in_process(workers)) {
    # written straight into the result: no block leaves a vector behind
    for (k in seq_len(count)) {
      if (within) {
        .Call(`_Velmora_cpp_pdist_rows_into`, out, offset[[k]], job$bases1, blocks$first[[k]],
              blocks$last[[k]], job$metric, job$accurate, job$threads)
      } else if (!between) {
        out[offset[[k]] + seq_len(blocks$pairs[[k]])] <- run_block(job, blocks$first[[k]],
                                                                   blocks$last[[k]])
      } else {
        .Call(`_Velmora_cpp_pdist2_rows_into`, out, job$bases1, job$bases2, blocks$first[[k]],
              blocks$last[[k]], job$metric, job$accurate, job$threads)
      }
      bar$add(blocks$pairs[[k]])
      Sys.sleep(0)
    }
  } else {
    # at most one worker per block
    used <- min(n_workers(workers), count)
    run_pool(job, blocks, if (inherits(workers, "cluster")) workers[seq_len(used)] else used, store)
  }
  bar$finish()
  out
}

# The lower triangle of the within-set matrix, in "dist" order.
within_distances <- function(bases, metric, accurate, threads, progress, workers) {
  N <- length(bases)
  total <- N * (N - 1) / 2
  workers <- local_workers(workers, total, nrow_of(bases), mean_cols(bases), mean_cols(bases),
                           threads)
  target <- worker_target(block_pairs(nrow_of(bases), mean_cols(bases), mean_cols(bases),
                                      threads, workers), total, workers)
  if (N < 2L) return(numeric())
  if (total <= target) return(within_block(bases, 1L, N - 1L, metric, accurate, threads))
  blocks <- plan_blocks(as.numeric(N - seq_len(N - 1L)), target)
  run_blocks(list(kind = "within", bases1 = bases, metric = metric, accurate = accurate,
                  threads = block_threads(threads, workers)),
             blocks, progress, workers)
}

between_distances <- function(bases1, bases2, metric, accurate, threads, progress, workers) {
  M <- length(bases1)
  N <- length(bases2)
  total <- as.numeric(M) * N
  workers <- local_workers(workers, total, nrow_of(bases1), mean_cols(bases1), mean_cols(bases2),
                           threads)
  target <- worker_target(block_pairs(nrow_of(bases1), mean_cols(bases1), mean_cols(bases2),
                                      threads, workers), total, workers)
  if (M == 0L) return(matrix(0, 0L, N))
  if (total <= target || M < 2L) {
    return(between_block(bases1, bases2, 1L, M, metric, accurate, threads))
  }
  blocks <- plan_blocks(rep(as.numeric(N), M), target)
  run_blocks(list(kind = "between", bases1 = bases1, bases2 = bases2, metric = metric,
                  accurate = accurate, threads = block_threads(threads, workers)),
             blocks, progress, workers)
}

# Pairs per block with workers: at least four blocks per worker, so that
# none waits long for the last; a future, which carries its bases with it,
# takes up to four blocks' work and two futures per worker are enough.
worker_target <- function(target, total, workers) {
  if (is_future(workers)) {
    return(max(target, min(4 * target, ceiling(total / (2 * n_workers(workers))))))
  }
  if (n_workers(workers) > 1L) target <- min(target, ceiling(total / (4 * n_workers(workers))))
  target
}

nrow_of <- function(bases) if (length(bases)) nrow(bases[[1L]]) else 0
mean_cols <- function(bases) if (length(bases)) mean(vapply(bases, ncol, 0L)) else 0

# Element i of one set with element i of the other.
paired_distances <- function(bases1, bases2, metric, accurate, threads, progress, workers) {
  N <- length(bases1)
  if (N == 0L) return(numeric())
  workers <- local_workers(workers, N, nrow_of(bases1), mean_cols(bases1), mean_cols(bases2),
                           threads)
  target <- block_pairs(nrow_of(bases1), mean_cols(bases1), mean_cols(bases2), threads, workers)
  if (n_workers(workers) > 1L) target <- min(target, ceiling(N / (4 * n_workers(workers))))
  if (N <= target) return(paired_block(bases1, bases2, 1L, N, metric, accurate, threads))
  blocks <- plan_blocks(rep(1, N), target)
  run_blocks(list(kind = "paired", bases1 = bases1, bases2 = bases2, metric = metric,
                  accurate = accurate, threads = block_threads(threads, workers)),
             blocks, progress, workers)
}
