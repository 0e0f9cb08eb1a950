# The fixed cost in R of a query against an index: subspace_knn(index, k =
# 10, query = Q) and subspace_radius(index, r, query = Q) against the same
# pairs through the compiled entry alone (the queries orthonormalised as
# the call does it, no checks, no plan), N = 20,000 bases, 1 and 100 queries, 10 x 2 and 50 x 3,
# chordal, 4 threads. Each figure is the median over batches, the call and
# the entry timed in turn, so that a change in the machine's load falls on
# both.
#
#   Rscript bench/index-query.R
#   VELMORA_BENCH_BATCHES=41 VELMORA_BENCH_THREADS=4 VELMORA_BENCH_WHAT=knn Rscript bench/index-query.R
suppressMessages(library(Velmora))
ns <- asNamespace("Velmora")

threads <- as.integer(Sys.getenv("VELMORA_BENCH_THREADS", "4"))
batches <- as.integer(Sys.getenv("VELMORA_BENCH_BATCHES", "31"))
N <- as.integer(Sys.getenv("VELMORA_BENCH_N", "20000"))
shapes <- list(c(10, 2), c(50, 3))
what <- strsplit(Sys.getenv("VELMORA_BENCH_WHAT", "knn,radius"), ",", fixed = TRUE)[[1L]]

random_set <- function(count, n, p, seed = 1) {
  set.seed(seed)
  lapply(seq_len(count), function(i) qr.Q(qr(matrix(rnorm(n * p), n))))
}

# seconds of one run of f and of g: the medians over batches of each,
# run in turn, a batch about 50 ms of runs
medians <- function(f, g) {
  now <- function() as.numeric(Sys.time())
  clock <- function(h, reps) {
    start <- now()
    for (r in seq_len(reps)) h()
    (now() - start) / reps
  }
  reps <- vapply(list(f, g), function(h) max(1, round(0.05 / clock(h, 1L))), 0)
  times <- vapply(seq_len(batches), function(b) c(clock(f, reps[[1L]]), clock(g, reps[[2L]])),
                  numeric(2))
  apply(times, 1L, stats::median)
}

cat(sprintf("Velmora %s from %s, product path %s, %d threads, N = %d, %d batches\n",
            packageVersion("Velmora"), dirname(system.file(package = "Velmora")),
            .Call(ns$`_Velmora_cpp_product_path`), threads, N, batches))
cat(sprintf("%-7s %-6s %8s %12s %12s %8s\n", "what", "shape", "queries", "call ms", "entry ms",
            "ratio"))
for (shape in shapes) {
  data <- random_set(N, shape[[1]], shape[[2]])
  index <- subspace_index(data, "chordal")
  # a radius that keeps a few neighbours of each query
  r <- sort(subspace_dist(index, data[[1L]]))[[20L]]
  for (M in c(1L, 100L)) {
    raw <- random_set(M, shape[[1]], shape[[2]], seed = 2)
    one <- if (M == 1L) raw[[1L]] else raw
    # the entry's pairs are the call's own: the queries as the call
    # orthonormalises them (their bits move the bound pass's work)
    query <- .Call(ns$`_Velmora_cpp_bases`, raw, shape[[1]], TRUE, threads)$bases
    runs <- list(
      knn = list(
        call = function() subspace_knn(index, k = 10, query = one, progress = FALSE,
                                       threads = threads),
        entry = function() .Call(ns$`_Velmora_cpp_knn`, NULL, query, index$bases, 1L, M,
                                 "chordal", TRUE, threads, 10L, 0)),
      radius = list(
        call = function() subspace_radius(index, r, query = one, progress = FALSE,
                                          threads = threads),
        entry = function() .Call(ns$`_Velmora_cpp_radius`, query, index$bases, 1L, M,
                                 "chordal", TRUE, threads, r, 0)))
    for (w in intersect(what, names(runs))) {
      s <- medians(runs[[w]]$call, runs[[w]]$entry)
      cat(sprintf("%-7s %-6s %8d %12.3f %12.3f %8.2f\n", w, paste(shape, collapse = "x"), M,
                  1e3 * s[[1L]], 1e3 * s[[2L]], s[[1L]] / s[[2L]]))
      flush(stdout())
    }
  }
  rm(data, index)
  invisible(gc())
}
