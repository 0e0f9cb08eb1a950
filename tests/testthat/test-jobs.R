# The blocked job: its plan, its "dist" offsets and the entries of its kinds.
ns <- asNamespace("Velmora")

job_of <- function(kind, bases1, bases2 = NULL, fields = list()) {
  if (kind == "knn") kind <- if (is.null(bases2)) "knn_within" else "knn_query"
  ns$new_job(kind, list(metric = "chordal", double = TRUE), bases1, bases2, fields)
}
knn_fields <- list(k = 10L, origin = 0)

test_that("the plan honours the workers asked for, one per block at most", {
  set.seed(70)
  small <- lapply(1:400, function(i) qr.Q(qr(matrix(rnorm(6 * (1 + i %% 3)), 6))))
  # a quick job: here, on all the threads, and the plan says why
  p <- ns$plan_job(job_of("within", small), 4L, 4L)
  expect_identical(p[c("where", "workers", "threads")], list(where = "here", workers = 1L, threads = 4L))
  expect_match(p$why, "^its 79,800 pairs take about .* s on 4 threads here, less than starting 4 worker processes would$")
  # a forced block size keeps the workers asked for
  old <- options(velmora.block_pairs = 200)
  on.exit(options(old))
  p <- ns$plan_job(job_of("within", small), 4L, 4L)
  expect_identical(p$where, "pool")
  expect_identical(p$workers, 4L)
  expect_identical(p$threads, 1L)
  expect_null(p$why)
  expect_gte(nrow(p$blocks), 16L)
  # threads are shared among the processes of this machine
  expect_identical(ns$plan_job(job_of("within", small), 7L, 2L)$threads, 3L)
  expect_identical(ns$plan_job(job_of("within", small), 1L, 3L)$threads, 1L)
  # three bases are two blocks: two processes of the 200 asked for
  options(velmora.block_pairs = 2)
  p <- ns$plan_job(job_of("within", small[1:3]), 4L, 200L)
  expect_identical(p$workers, 2L)
  expect_identical(nrow(p$blocks), 2L)
  # a cluster's nodes, as many as there are blocks, each with its own default
  options(velmora.block_pairs = 200)
  cl <- structure(list(list(), list(), list()), class = c("SOCKcluster", "cluster"))
  p <- ns$plan_job(job_of("between", small[1:2], small), 4L, cl)
  expect_identical(p$where, "pool")
  expect_length(p$workers, 2L)
  expect_s3_class(p$workers, "cluster")
  expect_identical(p$threads, NA_integer_)
  # in this process: all the threads, and no job without pairs is cut
  p <- ns$plan_job(job_of("paired", small, small), 5L, 1L)
  expect_identical(p[c("where", "threads")], list(where = "here", threads = 5L))
  expect_identical(nrow(ns$plan_job(job_of("within", small[1]), 4L, 2L)$blocks), 0L)
  expect_identical(nrow(ns$plan_job(job_of("between", small, list()), 4L, 2L)$blocks), 0L)
})

test_that("a job pays for workers by its cost: large ones get them, tapered to a close", {
  Q <- qr.Q(qr(matrix(rnorm(30), 10)))
  # about 20 s of work on one thread, and a tenth of that
  big <- job_of("knn", rep(list(Q), 20000), fields = knn_fields)
  p <- ns$plan_job(big, 2L, 2L)
  expect_identical(p[c("where", "workers", "threads")], list(where = "pool", workers = 2L, threads = 1L))
  # four blocks or more per worker, the last two blocks' worth in halves
  b <- p$blocks
  expect_gte(nrow(b), 8L)
  expect_identical(b$first, c(1L, b$last[-nrow(b)] + 1L))
  expect_identical(sum(b$pairs), sum(big$kind$row_pairs(big)))
  expect_lt(max(b$pairs[nrow(b) - 0:1]), 0.6 * max(b$pairs))
  cl <- structure(list(list(), list()), class = c("SOCKcluster", "cluster"))
  expect_identical(ns$plan_job(big, 2L, cl)$where, "pool")
  small <- job_of("within", rep(list(Q), 200))
  for (w in list(2L, cl)) {
    p <- ns$plan_job(small, 2L, w)
    expect_identical(p$where, "here")
    expect_identical(p$threads, 2L)
    expect_type(p$why, "character")
  }
})

test_that("every kind gets the same blocks: four or more per process, two futures per worker", {
  skip_if_not_installed("future")
  skip_if_not(future::supportsMulticore(), "no forked futures here")
  # about 100000 pairs of 1000 x 10 bases, one matrix many times over
  Q <- qr.Q(qr(matrix(rnorm(10000), 1000)))
  jobs <- list(within = job_of("within", rep(list(Q), 448)),
               between = job_of("between", rep(list(Q), 100), rep(list(Q), 1000)),
               paired = job_of("paired", rep(list(Q), 1e5), rep(list(Q), 1e5)),
               knn = job_of("knn", rep(list(Q), 448), fields = knn_fields),
               knn_query = job_of("knn", rep(list(Q), 100), rep(list(Q), 1000), knn_fields))
  old <- future::plan(future::multicore, workers = 2)
  on.exit(future::plan(old))
  for (kind in names(jobs)) {
    job <- jobs[[kind]]
    total <- sum(job$kind$row_pairs(job))
    expect_gte(total, 1e5)
    futures <- ns$plan_job(job, 2L, "future")
    expect_identical(futures$where, "futures", info = kind)
    expect_identical(nrow(futures$blocks), 4L, info = kind)
    processes <- ns$plan_job(job, 2L, 2L)
    expect_identical(processes$workers, 2L, info = kind)
    expect_gte(nrow(processes$blocks), 8L)
    # every pair in exactly one block, rows in order
    for (b in list(futures$blocks, processes$blocks)) {
      expect_identical(sum(b$pairs), total)
      expect_identical(b$first, c(1L, b$last[-nrow(b)] + 1L))
    }
  }
  # a forced block size holds whatever the workers
  old_opt <- options(velmora.block_pairs = 5000)
  on.exit(options(old_opt), add = TRUE)
  for (w in list(1L, 2L, "future")) {
    expect_identical(nrow(ns$plan_job(jobs$paired, 2L, w)$blocks), 20L)
  }
})

test_that("blocks that read many bases besides their rows' own grow, up to four times", {
  Q <- qr.Q(qr(matrix(rnorm(100), 20)))
  first_block <- function(job) ns$plan_job(job, 1L, 1L)$blocks$pairs[[1L]]
  # a quarter of a second: rows of one pair that read no other basis
  base <- first_block(job_of("paired", rep(list(Q), 1e6), rep(list(Q), 1e6)))
  expect_lt(base, 1e6)
  # the job, the growth, the pairs of its longest row
  cases <- list(
    list(job_of("within", rep(list(Q), 2e4)), 1, 2e4),
    list(job_of("within", rep(list(Q), 1e5)), 4, 1e5),
    list(job_of("between", rep(list(Q), 100), rep(list(Q), 5e4)), 2, 5e4),
    list(job_of("knn", rep(list(Q), 1e5), fields = knn_fields), 4, 1e5),
    list(job_of("knn", rep(list(Q), 100), rep(list(Q), 5e4), knn_fields), 2, 5e4))
  for (cs in cases) {
    got <- first_block(cs[[1]])
    expect_lte(got, cs[[2]] * base)
    expect_gt(got, cs[[2]] * base - cs[[3]])
  }
})

test_that("\"dist\" offsets are exact past 2^31 and 2^32 entries, in R and in the compiled code", {
  for (N in c(2, 7, 65536, 65537, 1e5)) {
    # the pairs of the rows before, summed one row at a time (exactly: every
    # partial sum is a whole number below 2^53)
    want <- c(0, cumsum(N - seq_len(N - 1)))
    expect_identical(ns$dist_offset(N, seq_len(N)), want)
    expect_identical(.Call(getNativeSymbolInfo("driver_dist_offset", driver()),
                           rep(N, N), seq_len(N) - 1), want)
  }
  # the end of the "dist" of 1e5 is past 2^32, row 92684 past 2^31
  expect_gt(ns$dist_offset(1e5, 1e5), 2^32)
  expect_lt(ns$dist_offset(1e5, 23000), 2^31)
  # where a block goes: its own positions, from just past the rows before it
  job <- job_of("within", vector("list", 1e5))
  at <- ns$within_kind$where(job, 70000, 70001)
  expect_identical(at, ns$dist_offset(1e5, 70000) + seq_len(2 * 1e5 - 2 * 70000 - 1))
  expect_identical(at[[length(at)]], ns$dist_offset(1e5, 70002))
})

test_that("R's limits are the compiled code's: the most threads, the lists' size", {
  X <- list(unit(3, 1), unit(3, 2))
  expect_identical(ns$check_thread_count(1024), 1024L)
  # one more is refused on both sides, in the same words
  err_c <- expect_error(.Call(routine("within"), NULL, X, 1L, 1L, "chordal", TRUE, 1025L),
                        class = "std::invalid_argument")
  err_r <- expect_error(subspace_pdist(X, threads = 1025), class = "velmora_threads_error")
  expect_true(startsWith(conditionMessage(err_r), conditionMessage(err_c)))
  # lists sized by R are what the compiled code takes, and one double more is not
  for (k in 1:3) {
    expect_null(.Call(routine("knn_clear"), numeric(ns$knn_length(k, 4)), k))
    expect_error(.Call(routine("knn_clear"), numeric(ns$knn_length(k, 4) + 1), k),
                 class = "std::invalid_argument")
  }
})

test_that("a block entry writes into the whole result in place, or returns the block", {
  X <- list(diag(3)[, 1, drop = FALSE], diag(3)[, 2:3], diag(3)[, c(1, 3)])
  Y <- rev(X)
  d <- as.vector(subspace_pdist(X, "geodesic", orthonormalize = FALSE))
  D <- unname(subspace_pdist2(X, Y, "geodesic", orthonormalize = FALSE))
  p <- unname(subspace_dist(X, Y, "geodesic", orthonormalize = FALSE))
  # each target reaches .Call() with no other reference to it
  within <- numeric(3)
  between <- matrix(0, 3, 3)
  paired <- numeric(3)
  got <- list(
    .Call(routine("within"), within, X, 2L, 2L, "geodesic", TRUE, 1L),
    .Call(routine("between"), between, X, Y, 2L, 3L, "geodesic", TRUE, 1L),
    .Call(routine("paired"), paired, X, Y, 3L, 3L, "geodesic", TRUE, 1L))
  expect_identical(got, list(NULL, NULL, NULL))
  # rows 2..2 of the within-set "dist": only its one pair
  expect_identical(within, c(0, 0, d[[3]]))
  expect_identical(between, rbind(0, D[2:3, ]))
  expect_identical(paired, c(0, 0, p[[3]]))
  # with no target, the block alone
  expect_identical(.Call(routine("within"), NULL, X, 2L, 3L, "geodesic", TRUE, 1L), d[3])
  expect_identical(.Call(routine("between"), NULL, X, Y, 2L, 3L, "geodesic", TRUE, 3L),
                   as.vector(D[2:3, ]))
  expect_identical(.Call(routine("paired"), NULL, X, Y, 1L, 2L, "geodesic", TRUE, 1L), p[1:2])
})

test_that("a block entry refuses rows and targets that do not fit, and writes nothing", {
  X <- list(diag(3)[, 1, drop = FALSE], diag(3)[, 2, drop = FALSE], diag(3)[, 3, drop = FALSE])
  whole <- "`target` must be NULL or an unshared double vector of %d values, the whole result"
  short <- numeric(2)
  ints <- integer(3)
  shared <- numeric(3)
  also <- shared
  cases <- list(
    list(quote(.Call(routine("within"), NULL, X, 0L, 2L, "chordal", TRUE, 1L)),
         "`first` must be a row number from 1 to 3"),
    list(quote(.Call(routine("within"), NULL, X, 1L, 4L, "chordal", TRUE, 1L)),
         "`last` must be a row number from 1 to 3"),
    list(quote(.Call(routine("paired"), NULL, X, X, 1.5, 2L, "chordal", TRUE, 1L)),
         "`first` must be a row number from 1 to 3"),
    list(quote(.Call(routine("between"), NULL, X, X, 3L, 2L, "chordal", TRUE, 1L)),
         "`last` must not be less than `first`"),
    list(quote(.Call(routine("within"), short, X, 1L, 2L, "chordal", TRUE, 1L)),
         sprintf(whole, 3L)),
    list(quote(.Call(routine("within"), ints, X, 1L, 2L, "chordal", TRUE, 1L)),
         sprintf(whole, 3L)),
    list(quote(.Call(routine("within"), shared, X, 1L, 2L, "chordal", TRUE, 1L)),
         sprintf(whole, 3L)),
    list(quote(.Call(routine("between"), short, X, X[1], 1L, 3L, "chordal", TRUE, 1L)),
         sprintf(whole, 3L)),
    list(quote(.Call(routine("between"), shared, X, X[1:2], 1L, 3L, "chordal", TRUE, 1L)),
         sprintf(whole, 6L)),
    list(quote(.Call(routine("paired"), short, X, X, 1L, 3L, "chordal", TRUE, 1L)),
         sprintf(whole, 3L)),
    list(quote(.Call(routine("paired"), NULL, X, X[1:2], 1L, 2L, "chordal", TRUE, 1L)),
         "`data1` and `data2` must hold as many bases")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "std::invalid_argument")
    expect_identical(conditionMessage(err), case[[2]])
  }
  expect_identical(list(short, ints, shared, also), list(numeric(2), integer(3), numeric(3), numeric(3)))
})

# A kind whose blocks return as many values as they find: the rows whose
# paired distance is below `below`, as doubles (`origin`: the job's first
# row less one). Its result gathers them by
# block, whatever their count; its check takes only rows of the block.
found_kind <- function() {
  kind <- ns$paired_kind
  kind$result <- function(sizes, args) {
    into <- new.env()
    into$found <- list()
    into$take <- function() unname(unlist(into$found[order(as.numeric(names(into$found)))]))
    into
  }
  kind$values <- function(job, first, last) rep(NA_real_, length(first))
  kind$run <- function(job, first, last, into = NULL) {
    # a future carries this function without the test's helpers
    d <- asNamespace("Velmora")$paired_kind$run(job, first, last)
    value <- as.double(job$origin + first - 1 + which(d < job$below))
    if (is.null(into)) return(value)
    into$found[[as.character(first)]] <- value
    invisible()
  }
  kind$accepts <- function(job, first, last, value) {
    is.double(value) && all(value >= first & value <= last)
  }
  kind$place <- function(job, into, first, last, value) {
    into$found[[as.character(first)]] <- value
  }
  # a future's rows are renumbered from 1: the origin puts them back
  kind$part <- function(job, first, last) {
    job <- asNamespace("Velmora")$paired_kind$part(job, first, last)
    job$origin <- job$origin + first - 1
    job
  }
  kind
}

test_that("a kind whose blocks' lengths are known only once they ran runs on every backend", {
  skip_on_os("windows")
  skip_under_memcheck()
  set.seed(71)
  X <- lapply(1:300, function(i) qr.Q(qr(matrix(rnorm(12), 6))))
  Y <- lapply(1:300, function(i) qr.Q(qr(matrix(rnorm(12), 6))))
  d <- subspace_dist(X, Y, progress = FALSE)
  below <- stats::median(d)
  want <- as.double(which(d < below))
  kind <- found_kind()
  job <- ns$new_job(kind, list(metric = "chordal", double = TRUE), X, Y, list(below = below, origin = 0))
  old <- options(velmora.block_pairs = 37)
  on.exit(options(old))
  run <- function(workers) {
    opt <- list(threads = 1L, workers = workers, progress = FALSE)
    ns$run_job(job, ns$job_result(kind, 300L, "X"), opt)
  }
  expect_true(all(is.na(ns$plan_job(job, 1L, 2L)$blocks$values)))
  expect_identical(run(1L), want)
  expect_identical(run(2L), want)
  if (requireNamespace("future", quietly = TRUE) && future::supportsMulticore()) {
    old_plan <- future::plan(future::multicore, workers = 2)
    on.exit(future::plan(old_plan), add = TRUE)
    expect_identical(run("future"), want)
  }
  # a worker's reply that the kind does not take ends the call, named
  bad <- job
  bad$kind$run <- function(job, first, last, into = NULL) if (is.null(into)) -1 else invisible()
  opt <- list(threads = 1L, workers = 2L, progress = FALSE)
  err <- expect_error(ns$run_job(bad, ns$job_result(kind, 300L, "X"), opt),
                      class = "velmora_worker_error")
  expect_match(conditionMessage(err), "returned 1 values for block [0-9]+, which its kind does not take")
})

test_that("the R files are in layers: no loop, no use of a layer above", {
  script <- file.path(test_path(), "..", "..", "tools", "r-layers.R")
  code <- file.path(test_path(), "..", "..", "R")
  skip_if_not(file.exists(script) && dir.exists(code), "not in a checkout")
  out <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), shQuote(code)),
                 stdout = TRUE, stderr = TRUE)
  expect_null(attr(out, "status"))
  expect_match(out[[length(out)]], "^No loop, no use upward")
})

test_that("this process runs its blocks in timed runs that cover each row once, in order", {
  # a kind that records the rows of each run and takes a set time a row
  runs <- list()
  per_row <- 0
  kind <- list(reads = function(job) 0, run = function(job, first, last, into) {
    runs[[length(runs) + 1L]] <<- c(first, last)
    Sys.sleep(per_row * (last - first + 1))
  })
  blocks <- ns$block_table(seq(1L, 199L, 2L), seq(2L, 200L, 2L), rep(3, 100), rep(0, 100))
  added <- 0
  bar <- list(add = function(n) added <<- added + n)
  covered <- function() unlist(lapply(runs, function(r) seq(r[[1L]], r[[2L]])))
  cases <- list(list(forced = NULL, per_row = 0, most = Inf),
                list(forced = NULL, per_row = 0.003, most = 60),
                list(forced = 2, per_row = 0, most = 1))
  for (cs in cases) {
    runs <- list()
    added <- 0
    per_row <- cs$per_row
    old <- options(velmora.block_pairs = cs$forced)
    ns$here_backend$run(list(kind = kind), blocks, 1L, NULL, NULL, bar)
    options(old)
    expect_identical(covered(), 1:200)
    expect_identical(added, 300)
    blocks_a_run <- vapply(runs, function(r) (r[[2L]] - r[[1L]] + 1) / 2, numeric(1))
    # runs grow from one block, at most fourfold a step
    expect_identical(blocks_a_run[[1L]], 1)
    expect_true(all(blocks_a_run[-1L] <= 4 * blocks_a_run[-length(runs)]))
    # runs stay near the time a block is meant to take
    expect_lte(max(blocks_a_run), cs$most)
    if (is.null(cs$forced)) expect_lt(length(runs), 100L) else expect_length(runs, 100L)
  }
})
