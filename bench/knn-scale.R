# The k nearest at scale: per pair, the bound pass (the product, f and the
# test against the radius; a radius of 0 drops every pair but duplicates)
# and the whole search, at 10x2 and 50x3 (k = 10) on one thread and on all
# (at most 8), against an HNSW index over the vectorised projection
# matrices (RcppHNSW, if installed): its build and search times and its
# recall of the exact chordal lists. Prints the core's measured peak and
# the figure a pair is held to, 2.5 times its product's flops at that peak.
# VELMORA_BENCH_KNN_N: the set sizes, "1e4,1e5" unless given (add 1e6 for
# the largest, run at 10 x 2 alone; one thread runs up to 1e4, and at
# 10 x 2 up to 1e5).
suppressMessages(library(Velmora))
sizes <- as.numeric(strsplit(Sys.getenv("VELMORA_BENCH_KNN_N", "1e4,1e5"), ",")[[1]])
all_threads <- min(8L, parallel::detectCores())
k <- 10L

source(file.path("bench", "tools.R"))

seconds <- function(expr) system.time(expr)[["elapsed"]]

peak <- widest_peak(build_tools())
cat("Velmora kNN at scale, ", format(Sys.time(), "%Y-%m-%d %H:%M"), "; product path ",
    .Call(get("_Velmora_cpp_product_path", envir = asNamespace("Velmora"))), "\n", sep = "")
cat(sprintf("peak of separate multiply and add on one core: %.1f GFLOPS\n", peak / 1e9))

have_hnsw <- requireNamespace("RcppHNSW", quietly = TRUE)
for (shape in list(c(10, 2), c(50, 3))) {
  n <- shape[[1]]
  p <- shape[[2]]
  flops <- 2 * n * p * p
  cat(sprintf("\n%dx%d: a pair's product is %d flops, %.2f ns at the peak; 2.5x: %.2f ns\n",
              n, p, flops, 1e9 * flops / peak, 2.5e9 * flops / peak))
  for (N in sizes) {
    # 50 x 3 past 1e5 would take hours (and HNSW longer)
    if (n == 50 && N > 1e5) {
      cat(sprintf("  N = %.0e: skipped at 50 x 3 (10 x 2 only)\n", N))
      next
    }
    data <- random_bases(N, n, p)
    pairs <- N * (N - 1) / 2
    for (threads in unique(c(if (N <= 1e4 || (n == 10 && N <= 1e5)) 1L, all_threads))) {
      bound <- seconds(subspace_radius(data, 0, "geodesic", threads = threads, progress = FALSE))
      full <- seconds(exact <- subspace_knn(data, k, "geodesic", threads = threads,
                                            progress = FALSE))
      chordal <- seconds(exact_c <- subspace_knn(data, k, "chordal", threads = threads,
                                                 progress = FALSE))
      cat(sprintf(paste0("  N = %.0e, %d thread%s: bound pass %.2f ns/pair (%.1fx the flop ",
                         "limit), kNN geodesic %.2f ns/pair (%.1f s), chordal %.2f ns/pair (%.1f s)\n"),
                  N, threads, if (threads == 1L) "" else "s", 1e9 * bound * threads / pairs,
                  bound * threads / pairs / (flops / peak), 1e9 * full * threads / pairs, full,
                  1e9 * chordal * threads / pairs, chordal))
    }
    if (have_hnsw) {
      # ||P_X - P_Y||_F = sqrt(2) chordal: the same neighbours
      P <- t(vapply(data, function(X) as.vector(tcrossprod(X)), numeric(n * n)))
      build <- seconds(index <- RcppHNSW::hnsw_build(P, M = 16, ef = 200, progress = "none",
                                                     n_threads = all_threads))
      search <- seconds(found <- RcppHNSW::hnsw_search(P, index, k + 1L, ef = 50,
                                                       progress = "none",
                                                       n_threads = all_threads))
      # self dropped: the first of each row's k + 1
      got <- found$idx[, -1L, drop = FALSE]
      recall <- mean(vapply(seq_len(N), function(i) length(intersect(got[i, ], exact_c$idx[i, ])),
                            numeric(1))) / k
      cat(sprintf("  HNSW (%d threads): build %.2f s, search %.2f s, recall %.4f of the exact lists\n",
                  all_threads, build, search, recall))
    }
    rm(data)
    invisible(gc())
  }
}
