# Cost per pair as the set grows: subspace_pdist() and subspace_knn()
# (chordal, double precision, random orthonormal bases) at 10 x 2 and 50 x 3,
# on 1 and 6 threads, for N in 5,000 and 20,000 by default. With blocks
# planned from the measured cost and the set prepared once per call, the
# figures should stay flat in N. Then a query against an index against the
# same pairs through the compiled entry alone.
#
#   Rscript bench/scale.R
#   VELMORA_SCALE_N=5000,20000,100000 Rscript bench/scale.R   (the large N)
#   VELMORA_SCALE_THREADS=1,6 VELMORA_SCALE_WHAT=knn ...
# subspace_pdist() is run only where its "dist" fits in 4 GB (N <= 30,000).
suppressMessages(library(Velmora))

env_list <- function(name, default) {
  v <- Sys.getenv(name, default)
  strsplit(v, ",", fixed = TRUE)[[1L]]
}
sizes <- as.numeric(env_list("VELMORA_SCALE_N", "5000,20000"))
threads <- as.integer(env_list("VELMORA_SCALE_THREADS", "1,6"))
what <- env_list("VELMORA_SCALE_WHAT", "pdist,knn")
shapes <- list(c(10, 2), c(50, 3))

random_set <- function(N, n, p, seed = 1) {
  set.seed(seed)
  lapply(seq_len(N), function(i) qr.Q(qr(matrix(rnorm(n * p), n))))
}

# the best of `times` runs, in seconds
best <- function(f, times) min(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], 0))

cat(sprintf("Velmora %s from %s, product path %s\n", packageVersion("Velmora"),
            dirname(system.file(package = "Velmora")),
            .Call(asNamespace("Velmora")$`_Velmora_cpp_product_path`)))
cat(sprintf("%-6s %-6s %8s %8s %10s %10s\n", "what", "shape", "N", "threads", "ns/pair", "seconds"))
for (shape in shapes) {
  for (N in sizes) {
    data <- random_set(N, shape[[1]], shape[[2]])
    pairs <- N * (N - 1) / 2
    for (w in what) {
      if (w == "pdist" && N > 30000) next
      for (t in threads) {
        run <- switch(w,
          pdist = function() subspace_pdist(data, orthonormalize = FALSE, progress = FALSE, threads = t),
          knn = function() subspace_knn(data, k = 10, orthonormalize = FALSE, progress = FALSE, threads = t))
        s <- best(run, if (pairs * 1e-7 / t > 20) 1L else 3L)
        cat(sprintf("%-6s %-6s %8.0f %8d %10.1f %10.2f\n", w, paste(shape, collapse = "x"), N, t,
                    1e9 * s * t / pairs, s))
        flush(stdout())
      }
    }
    rm(data)
    invisible(gc())
  }
}

# A query against an index: the call, and the same pairs through the
# compiled entry on bases orthonormal already (the pairs' own cost).
ns <- asNamespace("Velmora")
cat("\nqueries against an index, chordal, 4 threads\n")
cat(sprintf("%-6s %8s %8s %12s %12s %8s\n", "shape", "N", "queries", "index s", "pairs s", "ratio"))
for (shape in shapes) {
  N <- 20000
  data <- random_set(N, shape[[1]], shape[[2]])
  index <- subspace_index(data, "chordal")
  for (M in c(1, 100)) {
    query <- random_set(M, shape[[1]], shape[[2]], seed = 2)
    # repeated so that each timing is a tenth of a second or more
    reps <- if (M == 1) 400L else 20L
    call <- best(function() for (r in seq_len(reps)) {
      subspace_knn(index, k = 10, query = query, progress = FALSE, threads = 4)
    }, 3L) / reps
    pairs <- best(function() for (r in seq_len(reps)) {
      .Call(ns$`_Velmora_cpp_knn`, NULL, query, index$bases, 1L, as.integer(M), "chordal", TRUE,
            4L, 10L, 0)
    }, 3L) / reps
    cat(sprintf("%-6s %8d %8d %12.5f %12.5f %8.2f\n", paste(shape, collapse = "x"), N, M, call, pairs,
                call / pairs))
  }
}
