# Internal: the one blocked job. A job is a kind of pairs, its bases, metric
# and precision, and what else its kind needs. Its rows are cut into blocks,
# each one call of the kind's compiled entry, so that every entry is
# computed exactly as in one call (same pair, same order of arguments);
# between blocks the caller sees progress and can interrupt, and blocks can
# go to worker processes or futures.

# ---- kinds -----------------------------------------------------------------

# A kind says, for a job of its own:
#   result(sizes, args)        the result holder, made from the sizes alone
#                              before any basis is looked at (`args` name the
#                              sets for the error of a result too large):
#                              an environment whose `out` the compiled entry
#                              writes this process's blocks into, and whose
#                              take() hands the finished result over
#   row_pairs(job)             the pairs of each row, which blocks split
#   reads(job)                 the bases every block reads and packs anew,
#                              besides those of its own rows
#   values(job, first, last)   the length of the vector that each block
#                              first..last returns on its own (vectorised)
#   run(job, first, last, into) the block: into the result holder `into`,
#                              or, with none, as a vector of its own
#   place(job, into, first, last, value)
#                              such a vector, from a worker or a future,
#                              into the holder
#   part(job, first, last)     the block as rows 1..n of a smaller job that
#                              holds only the bases it needs (for a future)
# The kinds of distances also say where(job, first, last): where the values
# of rows first..last go in their result (as positions of a vector). A new
# kind is one more list of these, a compiled entry of its own, and a caller
# that makes its job.

# Where row i (1-based) of the within-set matrix of N bases starts in "dist"
# order, 0-based: the pairs of rows 1..i-1 (row i pairs with i+1..N). Each
# term is a whole number below 2^53 for every N whose "dist" R can hold, so
# the offset is exact; at i = N it is the length of the whole "dist".
dist_offset <- function(N, i) (i - 1) * N - (i - 1) * i / 2

# A block's values, from a worker or a future, copied into a vector result
# in place: those of rows of a "dist" or of the paired form are one run
# from `at`, those of rows of a matrix one run of `rows` per column, `ld`
# apart.
place_run <- function(at, rows = NULL, ld = 0) {
  function(job, into, first, last, value) {
    n <- if (is.null(rows)) length(value) else rows(job, first, last)
    .Call(`_Velmora_cpp_place`, into$out, value, at(job, first), n, ld(job))
  }
}

within_kind <- list(
  result = function(sizes, args) {
    vector_result(dist_offset(sizes[[1L]], sizes[[1L]]), NULL, sizes, args)
  },
  row_pairs = function(job) {
    N <- length(job$bases1)
    if (N < 2L) numeric() else as.numeric(N - seq_len(N - 1L))
  },
  reads = function(job) length(job$bases1),
  values = function(job, first, last) {
    N <- length(job$bases1)
    dist_offset(N, last + 1) - dist_offset(N, first)
  },
  where = function(job, first, last) {
    dist_offset(length(job$bases1), first) + seq_len(job$kind$values(job, first, last))
  },
  run = function(job, first, last, into = NULL) {
    .Call(`_Velmora_cpp_within`, into$out, job$bases1, first, last, job$metric, job$accurate,
          job$threads)
  },
  place = place_run(function(job, first) dist_offset(length(job$bases1), first),
                    ld = function(job) 0),
  # rows first..last pair only with the bases from `first` on
  part = function(job, first, last) {
    job$bases1 <- job$bases1[first:length(job$bases1)]
    job
  }
)

between_kind <- list(
  result = function(sizes, args) {
    vector_result(as.numeric(sizes[[1L]]) * sizes[[2L]], c(sizes[[1L]], sizes[[2L]]), sizes, args)
  },
  row_pairs = function(job) {
    if (length(job$bases2) == 0L) numeric() else rep(as.numeric(length(job$bases2)), length(job$bases1))
  },
  reads = function(job) length(job$bases2),
  values = function(job, first, last) (last - first + 1) * as.numeric(length(job$bases2)),
  # rows first..last of the M x N matrix, column after column
  where = function(job, first, last) {
    M <- length(job$bases1)
    rep(first:last, length(job$bases2)) +
      rep(M * (seq_along(job$bases2) - 1), each = last - first + 1L)
  },
  run = function(job, first, last, into = NULL) {
    .Call(`_Velmora_cpp_between`, into$out, job$bases1, job$bases2, first, last, job$metric,
          job$accurate, job$threads)
  },
  place = place_run(function(job, first) first - 1, function(job, first, last) last - first + 1,
                    function(job) length(job$bases1)),
  part = function(job, first, last) {
    job$bases1 <- job$bases1[first:last]
    job
  }
)

# Element i of one set with element i of the other.
paired_kind <- list(
  result = function(sizes, args) vector_result(as.numeric(sizes[[1L]]), NULL, sizes, args),
  row_pairs = function(job) rep(1, length(job$bases1)),
  # each pair reads its own two bases only
  reads = function(job) 0,
  values = function(job, first, last) as.numeric(last - first + 1),
  where = function(job, first, last) first:last,
  run = function(job, first, last, into = NULL) {
    .Call(`_Velmora_cpp_paired`, into$out, job$bases1, job$bases2, first, last, job$metric,
          job$accurate, job$threads)
  },
  place = place_run(function(job, first) first - 1, ld = function(job) 0),
  part = function(job, first, last) {
    job$bases1 <- job$bases1[first:last]
    job$bases2 <- job$bases2[first:last]
    job
  }
)

# The k nearest of each element of one set among the others (bases2 NULL:
# the rows are those of the within-set matrix), or of each query (bases1)
# in the set bases2 (the rows are those of the between-sets matrix). The
# job holds k and `origin`, the searched set's first index less one. A
# block's lists are those of the elements its rows reach: within a set,
# every element from its first row on; with queries, its own.
knn_kind <- list(
  result = function(sizes, args) knn_result(sizes[[1L]], sizes[[2L]]),
  row_pairs = function(job) {
    if (is.null(job$bases2)) within_kind$row_pairs(job) else between_kind$row_pairs(job)
  },
  reads = function(job) {
    if (is.null(job$bases2)) within_kind$reads(job) else between_kind$reads(job)
  },
  values = function(job, first, last) {
    knn_length(job$k, if (is.null(job$bases2)) length(job$bases1) - first + 1 else last - first + 1)
  },
  run = function(job, first, last, into = NULL) {
    .Call(`_Velmora_cpp_knn`, into$out, job$bases1, job$bases2, first, last, job$metric,
          job$accurate, job$threads, job$k, job$origin)
  },
  # merged into the running lists of all the elements, from the block's first
  place = function(job, into, first, last, value) {
    .Call(`_Velmora_cpp_knn_merge`, into$out, value, first, job$k)
  },
  # within a set, the bases from `first` on, their indices put back by the
  # origin; with queries, the block's own and all of the set
  part = function(job, first, last) {
    if (!is.null(job$bases2)) return(between_kind$part(job, first, last))
    job <- within_kind$part(job, first, last)
    job$origin <- job$origin + first - 1
    job
  }
)

# ---- the result ------------------------------------------------------------

# The result of a job of `kind` on sets of `sizes` elements (for the search,
# the rows and k), allocated before anything else and never copied.
job_result <- function(kind, sizes, args) kind$result(sizes, args)

# The result of the distance kinds, `n` values with dims `dim`: the compiled
# code writes the blocks of this process straight into `out`, and copies
# there a block from a worker where it goes, and take() hands the result over with
# no binding of it left here. A result that cannot be allocated is an error
# that names the bytes it needs; `args` name the sets.
vector_result <- function(n, dim, sizes, args) {
  # the value leaves tryCatch() as TRUE: a second reference to the result
  # would make the first change to it copy the whole
  allocated <- tryCatch({
    # left unset: the blocks write every value
    out <- .Call(`_Velmora_cpp_allocate`, as.numeric(n))
    TRUE
  }, error = function(e) FALSE)
  if (!allocated) size_error(args, sizes, 8 * n)
  dim(out) <- dim
  take <- function() {
    value <- out
    out <<- NULL
    value
  }
  environment()
}

size_error <- function(args, sizes, bytes) {
  big <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)
  held <- if (length(args) == 1L) {
    paste0("`", args, "` holds ", big(sizes), " subspaces")
  } else {
    paste0("`", args[[1L]], "` and `", args[[2L]], "` hold ", big(sizes[[1L]]), " and ",
           big(sizes[[2L]]), " subspaces")
  }
  velmora_error(held, ": their distances need ", big(bytes), " bytes, more than can be ",
                "allocated", class = "velmora_size_error")
}

# ---- jobs ------------------------------------------------------------------

# A job of `kind` on checked bases under the checked options `opt`, with
# the further `fields` of its kind. `threads`, per block, is set by the plan
# (NA: each worker's own default).
new_job <- function(kind, opt, bases1, bases2 = NULL, fields = list()) {
  c(list(kind = kind, bases1 = bases1, bases2 = bases2, metric = opt$metric,
         accurate = opt$accurate, threads = NA_integer_), fields)
}

# Runs block first..last of a job, or of the job kept under a key in this
# worker's store, as a vector of its own.
run_block <- function(job, first, last) {
  if (is.character(job)) job <- get(job, envir = worker_store, inherits = FALSE)
  # NA: a worker of the user's cluster, which may be another machine, uses
  # its own default
  if (is.na(job$threads)) job$threads <- default_threads()
  job$kind$run(job, first, last)
}

# Seconds per pair on one core, a rough model fitted to the benchmark: the
# product, and the small decomposition (with the correctly rounded
# arccosines of the metrics that take the angles themselves), which the
# metrics with a shortcut skip wherever random bases keep ||X'Y||_F^2 small.
shortcut_metrics <- c("chordal", "binetcauchy", "fubinistudy", "martin")
pair_seconds <- function(n, p1, p2, metric = "geodesic") {
  small <- min(p1, p2)
  large <- max(p1, p2)
  product <- 2e-8 + 7e-11 * n * p1 * p2
  if (metric %in% shortcut_metrics && n > 0 && p1 * p2 / n <= 0.75) {
    return(product + 1e-9 * small^2 * large)
  }
  product + 5e-9 * small^2 * large + 8e-8 * small
}

job_pair_seconds <- function(job) {
  # checked bases share their row count, so their lengths give the columns
  cols <- function(bases) if (length(bases)) mean(lengths(bases)) / nrow(bases[[1L]]) else 0
  other <- if (is.null(job$bases2)) job$bases1 else job$bases2
  n <- if (length(job$bases1)) nrow(job$bases1[[1L]]) else 0
  pair_seconds(n, cols(job$bases1), cols(other), job$metric)
}

# Seconds that starting and stopping the workers costs, roughly: a fork
# each, a socket cluster's processes one after another, a round of
# requests on a user's cluster with the bases sent to each of its workers
# (at about 100 MB/s), futures launched with their bases.
start_seconds <- function(job, workers, count) {
  bytes <- 8 * (sum(as.numeric(lengths(job$bases1))) + sum(as.numeric(lengths(job$bases2))))
  if (inherits(workers, "cluster")) return(0.02 + count * bytes / 1e8)
  if (is_future(workers)) {
    # forked futures inherit the bases; others carry them
    shipped <- !inherits(future::plan("next"), c("multicore", "sequential"))
    return(0.1 + count * (0.05 + shipped * bytes / 1e8))
  }
  if (can_fork()) 0.02 + 0.03 * count else 0.5 * count
}

# The pairs per block that options(velmora.block_pairs) forces, or NULL.
forced_block_pairs <- function() {
  forced <- getOption("velmora.block_pairs")
  if (is.null(forced)) return(NULL)
  if (!is.numeric(forced) || length(forced) != 1L || is.na(forced) || !(forced >= 1)) {
    velmora_error("option `velmora.block_pairs` must be a number of at least 1 (the pairs ",
                  "per block; Inf for one block), not ",
                  paste(deparse(forced, nlines = 1L), collapse = ""),
                  class = "velmora_option_error")
  }
  as.numeric(forced)
}

# The one plan of a job's parallelism:
#   where    "here" (blocks in this process), "pool" (worker processes or a
#            cluster) or "futures";
#   workers  for a pool, the number of processes to start or the nodes of
#            the cluster to use;
#   threads  the threads of each process (NA: each worker's own default);
#   blocks   rows first..last, their pairs and the values each returns on
#            its own, one row per block;
#   why      for a job that runs here though workers were asked for, why.
# A job whose estimated time on this process's threads is below what
# starting the workers (or futures) would cost runs here; otherwise the
# worker count is the user's, except that no more workers are used than
# there are blocks. With options(velmora.block_pairs) the blocks, and the
# workers asked for, are the user's. In this process a block is about a
# quarter of a second of its threads, more where it reads many bases
# besides its rows'; on workers, whose replies are waited for between
# interrupts, up to four times that, and small enough that each worker has
# four blocks or more, so that none waits long for the last; a future,
# which carries its bases with it, takes up to four blocks' work, about
# two futures per worker.
plan_job <- function(job, threads, workers) {
  row_pairs <- job$kind$row_pairs(job)
  total <- sum(row_pairs)
  target <- forced_block_pairs()
  futures <- is_future(workers)
  count <- n_workers(workers)
  parallel <- futures || inherits(workers, "cluster") || count > 1L
  why <- NULL
  pair <- job_pair_seconds(job)
  if (parallel && is.null(target) && total > 0) {
    alone <- total * pair / threads
    cost <- start_seconds(job, workers, count)
    if (alone < cost) {
      why <- sprintf("its %s pairs take about %s on %d thread%s here, less than starting %s would",
                     format(total, big.mark = ",", scientific = FALSE), seconds_text(alone),
                     threads, if (threads == 1L) "" else "s", workers_text(workers, count))
      parallel <- futures <- FALSE
      workers <- 1L
      count <- 1L
    }
  }
  # on this machine the processes share its threads; a user's cluster, or
  # futures elsewhere, may be other machines
  here <- !inherits(workers, "cluster") && (!futures || future_local())
  per_process <- if (here) max(1L, as.integer(threads %/% count)) else NA_integer_
  if (is.null(target)) {
    pair <- pair / (if (is.na(per_process)) 1L else per_process)
    # reading and packing a basis takes about a microsecond: past 25000 of
    # them, blocks grow (up to four times) so that this stays a few per
    # cent of each
    grow <- min(4, max(1, job$kind$reads(job) / 25000))
    target <- max(1, floor(0.25 * grow / pair))
    if (futures) {
      target <- max(target, min(4 * target, ceiling(total / (2 * count))))
    } else if (parallel) {
      target <- max(1, min(4 * target, ceiling(total / (4 * count))))
    }
  }
  blocks <- if (parallel && !futures && is.null(forced_block_pairs())) {
    plan_tapered(row_pairs, target, count)
  } else {
    plan_blocks(row_pairs, target)
  }
  blocks <- block_table(blocks$first, blocks$last, blocks$pairs,
                        job$kind$values(job, blocks$first, blocks$last))
  where <- if (futures) "futures" else if (parallel) "pool" else "here"
  if (where == "pool") {
    used <- max(1L, min(count, nrow(blocks)))
    workers <- if (inherits(workers, "cluster")) {
      structure(unclass(workers)[seq_len(used)], class = class(workers))
    } else {
      as.integer(used)
    }
  }
  list(where = where, workers = workers, threads = per_process, blocks = blocks, why = why)
}

seconds_text <- function(s) if (s < 0.01) "<0.01 s" else sprintf("%.2g s", s)

workers_text <- function(workers, count) {
  if (inherits(workers, "cluster")) {
    return(sprintf("%d worker%s of the cluster passed as `workers`", count,
                   if (count == 1L) "" else "s"))
  }
  if (is_future(workers)) return(sprintf("futures on %d worker%s", count, if (count == 1L) "" else "s"))
  sprintf("%d worker processes", count)
}

# The plan, as options(velmora.verbose = TRUE) reports it.
plan_text <- function(plan) {
  b <- nrow(plan$blocks)
  blocks <- sprintf("%d block%s", b, if (b == 1L) "" else "s")
  threads <- function(t) {
    if (is.na(t)) "each with its own default threads" else sprintf("%d thread%s", t, if (t == 1L) "" else "s")
  }
  how <- switch(plan$where,
    here = paste0("in this process on ", threads(plan$threads)),
    pool = paste0("on ", workers_text(plan$workers, n_workers(plan$workers)), ", ",
                  if (is.na(plan$threads)) threads(NA) else paste(threads(plan$threads), "each")),
    futures = paste0("as futures, up to ", future_workers(), " at a time, ",
                     if (is.na(plan$threads)) threads(NA) else paste(threads(plan$threads), "each")))
  paste0("plan: ", how, ", ", blocks, if (!is.null(plan$why)) paste0(" (", plan$why, ")"))
}

plan_message <- function(plan) {
  message(structure(class = c("velmora_plan_message", "message", "condition"),
                    list(message = paste0(plan_text(plan), "\n"), call = user_call())))
}

# Row blocks (first, last) of about `target` pairs each, at least one row
# each; pairs[i] is the number of pairs of row i. A list of the three.
plan_blocks <- function(pairs, target) {
  if (sum(pairs) == 0) return(list(first = integer(), last = integer(), pairs = numeric()))
  done <- cumsum(pairs)
  id <- ceiling(done / target)
  lasts <- which(c(diff(id) != 0, TRUE))
  firsts <- c(1L, lasts[-length(lasts)] + 1L)
  before <- c(0, done)
  list(first = firsts, last = lasts, pairs = before[lasts + 1L] - before[firsts])
}

# The same for `count` workers, with the last `count` blocks' worth of pairs
# in blocks of half the size, so that the workers end close together and
# the last reply is small.
plan_tapered <- function(pairs, target, count) {
  done <- cumsum(pairs)
  tail <- count * target
  if (!length(pairs) || done[[length(done)]] <= 2 * tail) return(plan_blocks(pairs, target))
  head <- which(done >= done[[length(done)]] - tail)[[1L]]
  a <- plan_blocks(pairs[seq_len(head)], target)
  b <- plan_blocks(pairs[-seq_len(head)], max(1, ceiling(target / 2)))
  list(first = c(a$first, b$first + head), last = c(a$last, b$last + head),
       pairs = c(a$pairs, b$pairs))
}

# The blocks as a data frame, one row each, made directly: data.frame()
# would cost a tenth of a millisecond on every call.
block_table <- function(first, last, pairs, values) {
  structure(list(first = first, last = last, pairs = pairs, values = values),
            class = "data.frame", row.names = c(NA_integer_, -length(first)))
}

# Runs every block of the plan into the result: in this process, on the
# workers or as futures, each block's values placed as they come. Interrupts
# are taken between blocks; workers are handed a block each as they become
# free. `opt` holds the threads, workers and progress asked for. Returns the
# result.
run_job <- function(job, result, opt) {
  plan <- plan_job(job, opt$threads, opt$workers)
  if (verbose()) plan_message(plan)
  job$threads <- plan$threads
  blocks <- plan$blocks
  count <- nrow(blocks)
  if (count == 0L) return(result$take())
  # one block is one step, and shows no bar
  bar <- progress_bar(sum(blocks$pairs), opt$progress && count > 1L)
  # ends the bar's line if the call stops early (after finish() it is a no-op)
  on.exit(bar$abandon(), add = TRUE)
  bar$start()
  store <- function(k, value) {
    job$kind$place(job, result, blocks$first[[k]], blocks$last[[k]], value)
    bar$add(blocks$pairs[[k]])
  }
  if (plan$where == "futures") {
    # a future may take several blocks' rows at once
    run_futures(job, blocks, function(first, last, pairs, value) {
      job$kind$place(job, result, first, last, value)
      bar$add(pairs)
    })
  } else if (plan$where == "here") {
    for (k in seq_len(count)) {
      job$kind$run(job, blocks$first[[k]], blocks$last[[k]], result)
      bar$add(blocks$pairs[[k]])
      # an interrupt is taken here
      Sys.sleep(0)
    }
  } else {
    run_pool(job, blocks, plan$workers, store, bar)
  }
  bar$finish()
  result$take()
}
