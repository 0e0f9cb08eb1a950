# Internal: the one blocked job. A job is a kind of pairs, its bases, metric
# and precision, and what else its kind needs. Its rows are cut into blocks,
# each one call of the kind's compiled entry, so that every entry is
# computed exactly as in one call (same pair, same order of arguments);
# between blocks the caller sees progress and can interrupt, and a backend
# (backends.R) runs the blocks here, on workers or as futures.

# ---- kinds -----------------------------------------------------------------

# A kind, in a file of its own, says for a job of its own:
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
#                              first..last returns on its own (vectorised);
#                              NA where it is known only once the block ran
#   run(job, first, last, into) the block: into the result holder `into`,
#                              or, with none, as a vector of its own
#   accepts(job, first, last, value)
#                              whether such a vector, from a worker or a
#                              future, is one the block can have returned
#   place(job, into, first, last, value)
#                              such a vector, once accepted, into the holder
#   part(job, first, last)     the block as rows 1..n of a smaller job that
#                              holds only the bases it needs (for a future)
# The kinds of distances also say where(job, first, last): where the values
# of rows first..last go in their result (as positions of a vector). A new
# kind is one more file with its list, a row of job_kinds(), a compiled
# entry of its own, and a caller that makes its job.

# A function, so that the kinds are looked up when used, whatever the order
# the files are collated in.
job_kinds <- function() {
  list(within = within_kind, between = between_kind, paired = paired_kind,
       knn_within = knn_within_kind, knn_query = knn_query_kind, radius = radius_kind)
}

# A kind by its name in the table, or a kind itself.
job_kind <- function(kind) if (is.character(kind)) job_kinds()[[kind]] else kind

# The result of a job of `kind` on sets of `sizes` elements (for the search,
# the rows and k), allocated before anything else and never copied.
job_result <- function(kind, sizes, args) job_kind(kind)$result(sizes, args)

# ---- jobs ------------------------------------------------------------------

# A job of `kind` on checked bases under the checked options `opt`, with
# the further `fields` of its kind. `double` is the precision (TRUE for
# double, FALSE for single); `threads`, per block, is set by the plan (NA:
# each worker's own default).
new_job <- function(kind, opt, bases1, bases2 = NULL, fields = list()) {
  c(list(kind = job_kind(kind), bases1 = bases1, bases2 = bases2, metric = opt$metric,
         double = opt$double, threads = NA_integer_), fields)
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
  # checked bases share their row count, so their lengths give the columns;
  # a thousand of them are enough for the model, and keep a query against
  # a large set from paying for all
  cols <- function(bases) {
    if (!length(bases)) return(0)
    at <- unique(round(seq(1, length(bases), length.out = min(1000L, length(bases)))))
    mean(lengths(bases[at])) / nrow(bases[[1L]])
  }
  other <- if (is.null(job$bases2)) job$bases1 else job$bases2
  n <- if (length(job$bases1)) nrow(job$bases1[[1L]]) else 0
  # a search that drops pairs by their bound (`bounded`) computes few
  # pairs' angles: its pairs cost what a shortcut's do
  metric <- if (isTRUE(job$bounded)) "chordal" else job$metric
  pair_seconds(n, cols(job$bases1), cols(other), metric)
}

# The one plan of a job's parallelism:
#   backend  the row of backends() that runs its blocks, and `where`, its
#            name ("here", "pool" or "futures");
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
# besides its rows'; elsewhere, the backend's target() sizes them.
#
# With `timed` (time_first_rows()), its rows were run already and its
# measured seconds a pair replace the model; the plan's blocks are those of
# the rows after them.
plan_job <- function(job, threads, workers, timed = NULL) {
  row_pairs <- job$kind$row_pairs(job)
  done <- if (is.null(timed)) 0L else timed$last
  if (done > 0L) row_pairs <- row_pairs[-seq_len(done)]
  total <- sum(row_pairs)
  forced <- forced_block_pairs()
  target <- forced
  backend <- backend_of(workers)
  count <- backend$count(workers)
  parallel <- backend$parallel(workers, count)
  why <- NULL
  pair <- if (is.null(timed)) job_pair_seconds(job) else timed$pair
  if (parallel && is.null(target) && total > 0) {
    alone <- total * pair / threads
    cost <- backend$start_seconds(job, workers, count)
    if (alone < cost) {
      why <- sprintf("its %s pairs take about %s on %d thread%s here, less than starting %s would",
                     format(total, big.mark = ",", scientific = FALSE), seconds_text(alone),
                     threads, if (threads == 1L) "" else "s", backend$text(workers, count))
      parallel <- FALSE
      workers <- 1L
      count <- 1L
    }
  }
  if (!parallel) backend <- here_backend
  # on this machine the processes share its threads; a user's cluster, or
  # futures elsewhere, may be other machines
  per_process <- if (backend$local(workers)) max(1L, as.integer(threads %/% count)) else NA_integer_
  if (is.null(target)) {
    pair <- pair / (if (is.na(per_process)) 1L else per_process)
    # unprepared, a block reads and packs its bases anew, about a
    # microsecond each: past 25000 of them, blocks grow (up to four times)
    # so that this stays a few per cent of each; a measured cost has it
    grow <- if (is.null(timed)) min(4, max(1, job$kind$reads(job) / 25000)) else 1
    target <- backend$target(max(1, floor(0.25 * grow / pair)), total, count)
  }
  blocks <- if (backend$tapered && is.null(forced)) {
    plan_tapered(row_pairs, target, count)
  } else {
    plan_blocks(row_pairs, target)
  }
  blocks$first <- blocks$first + done
  blocks$last <- blocks$last + done
  blocks <- block_table(blocks$first, blocks$last, blocks$pairs,
                        job$kind$values(job, blocks$first, blocks$last))
  workers <- backend$used(workers, count, nrow(blocks))
  list(where = backend$where, backend = backend, workers = workers, threads = per_process,
       blocks = blocks, why = why, timed = timed)
}

# ---- the measured cost -----------------------------------------------------

# A job is timed on its first rows only where that is worth it: not with
# forced blocks, and only if the model (which errs high) plans more than
# one block on `threads` threads. The timed rows are at least
# `timed_pairs` pairs a thread and 64 rows a thread (so that the tasks are
# as wide as a plan's), at most a quarter of the job, run here on all the
# threads and written into the result as any block is: the same pairs
# through the same entry, so the bits are those of any other plan.
timed_pairs <- 20000

worth_timing <- function(job, threads) {
  if (!is.null(forced_block_pairs())) return(FALSE)
  total <- sum(job$kind$row_pairs(job))
  total >= 4 * timed_pairs * threads && total * job_pair_seconds(job) / threads > 0.25
}

# Runs the job's first rows into the result and returns list(last, pairs,
# pair): the rows run, their pairs, and the seconds a pair on one core
# (the time on `threads` threads, times the threads); NULL where no rows
# short enough exist.
time_first_rows <- function(job, result, threads) {
  done <- cumsum(job$kind$row_pairs(job))
  total <- done[[length(done)]]
  last <- max(which(done >= timed_pairs * threads)[[1L]], min(length(done), 64L * threads))
  if (done[[last]] > total / 4) last <- max(0L, which(done <= total / 4))
  if (last < 2L * threads) return(NULL)
  job$threads <- threads
  # in two blocks, the second timed: the first warms what a job fills as
  # it goes (a search's lists start empty, and every pair enters them)
  half <- min(last - 1L, which(done >= done[[last]] / 2)[[1L]])
  job$kind$run(job, 1L, half, result)
  start <- proc.time()[["elapsed"]]
  job$kind$run(job, half + 1L, last, result)
  seconds <- proc.time()[["elapsed"]] - start
  pairs <- done[[last]] - done[[half]]
  list(last = last, pairs = done[[last]], pair = max(seconds, 1e-4) * threads / pairs)
}

# The job with the set its blocks read besides their rows' own (the second
# where it has one) prepared once for the call: checked and packed in this
# process, so that no block converts or packs it again, and forked workers
# share it.
# A set prepared here for the call alone (not an index's) is named in
# job$prepared, for run_job() to free as the call ends.
prepare_job <- function(job, threads) {
  if (job$kind$reads(job) == 0 || !is.null(job$prepared)) return(job)
  which <- if (is.null(job$bases2)) "bases1" else "bases2"
  before <- attr(job[[which]], "velmora_prepared", exact = TRUE)
  job[[which]] <- prepared_bases(job[[which]], threads)
  if (is.null(before)) job$prepared <- attr(job[[which]], "velmora_prepared", exact = TRUE)
  job
}

seconds_text <- function(s) if (s < 0.01) "<0.01 s" else sprintf("%.2g s", s)

# The plan, as options(velmora.verbose = TRUE) reports it.
plan_text <- function(plan) {
  b <- nrow(plan$blocks)
  blocks <- sprintf("%d block%s", b, if (b == 1L) "" else "s")
  timed <- if (!is.null(plan$timed)) {
    sprintf(" after the first %s pairs, timed at %.3g ns a pair and core",
            format(plan$timed$pairs, big.mark = ",", scientific = FALSE), 1e9 * plan$timed$pair)
  }
  paste0("plan: ", plan$backend$how(plan), ", ", blocks, timed,
         if (!is.null(plan$why)) paste0(" (", plan$why, ")"))
}

plan_message <- function(plan) {
  message(structure(class = c("velmora_plan_message", "message", "condition"),
                    list(message = paste0(plan_text(plan), "\n"), call = user_call())))
}

# Whether the plan is certain to be one block of all the rows in this
# process, with no timing: no workers, no plan to report, and the pairs
# within the forced block or, at the model's cost of the widest bases the
# sets may hold, within the quarter of a second of one block here. Such a
# job (a query against an index, a small set) skips the plan, the backend
# and the bar, whose fixed cost would be more than its pairs; its one
# block is the plan's, so the bits are too.
one_block_here <- function(job, row_pairs, opt) {
  if (!identical(opt$workers, 1L) || verbose()) return(FALSE)
  total <- sum(row_pairs)
  if (total == 0) return(TRUE)
  # a plan's blocks start at the first row with pairs
  if (row_pairs[[1L]] == 0) return(FALSE)
  forced <- forced_block_pairs()
  if (!is.null(forced)) return(total <= forced)
  # the columns exact for a few bases; else as many as the rows
  bases <- job$bases1
  other <- if (is.null(job$bases2)) bases else job$bases2
  n <- dim(bases[[1L]])[[1L]]
  p1 <- if (length(bases) <= 1000L) max(lengths(bases)) / n else n
  p2 <- if (length(other) <= 1000L) max(lengths(other)) / n else n
  metric <- if (identical(job$bounded, TRUE)) "chordal" else job$metric
  total * pair_seconds(n, p1, p2, metric) <= 0.25 * opt$threads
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

# Runs every block of the plan into the result, on the plan's backend, each
# block's values placed as they come. `opt` holds the threads, workers and
# progress asked for. Returns the result.
run_job <- function(job, result, opt) {
  row_pairs <- job$kind$row_pairs(job)
  if (one_block_here(job, row_pairs, opt)) {
    job$threads <- opt$threads
    if (length(row_pairs)) job$kind$run(job, 1L, length(row_pairs), result)
    return(result$take())
  }
  # the call's own prepared set, freed as it ends, after its workers
  on.exit(.Call(`_Velmora_cpp_prepared_release`, job$prepared), add = TRUE)
  timed <- NULL
  if (worth_timing(job, opt$threads)) {
    job <- prepare_job(job, opt$threads)
    timed <- time_first_rows(job, result, opt$threads)
  }
  plan <- plan_job(job, opt$threads, opt$workers, timed)
  if (nrow(plan$blocks) > 1L || plan$where != "here") job <- prepare_job(job, opt$threads)
  if (verbose()) plan_message(plan)
  job$threads <- plan$threads
  blocks <- plan$blocks
  count <- nrow(blocks)
  if (count == 0L) return(result$take())
  before <- if (is.null(timed)) 0 else timed$pairs
  # one block is one step, and shows no bar
  bar <- progress_bar(before + sum(blocks$pairs), opt$progress && count + (before > 0) > 1L)
  # ends the bar's line if the call stops early (after finish() it is a no-op)
  on.exit(bar$abandon(), add = TRUE)
  bar$start()
  if (before > 0) bar$add(before)
  place <- function(first, last, pairs, value) {
    job$kind$place(job, result, first, last, value)
    bar$add(pairs)
  }
  plan$backend$run(job, blocks, plan$workers, result, place, bar)
  bar$finish()
  result$take()
}
