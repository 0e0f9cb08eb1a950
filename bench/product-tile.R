# The exact product kernel alone and the chordal distance of small bases
# that it feeds, on one core: run it pinned, from the checkout,
#   taskset -c N Rscript bench/product-tile.R
# and again on another build (R_LIBS, the checkout of its headers) to set
# the two side by side. Prints two tables; writes nothing.
#
# kernel: X'Y over all pairs of N random bases of n x p, rows a block of
# about 48 columns as the library takes them, packing included
# (bench/peak.cpp's bench_kernel), in GFLOPS of the 2 n p^2 flops a pair
# and against the core's peak for separate multiply and add.
# chordal: ns per pair of the within-set matrix, one thread: the compiled
# routine (one block of all rows), and subspace_pdist() with and without
# orthonormalising; each against the flop limit of its pair's product.
#
# Environment: VELMORA_BENCH_ROUNDS (rounds, 7), VELMORA_BENCH_LEAST (the
# least seconds of a round, 0.2).
library(Velmora)
source(file.path("bench", "tools.R"))

rounds <- as.integer(Sys.getenv("VELMORA_BENCH_ROUNDS", "7"))
least <- as.numeric(Sys.getenv("VELMORA_BENCH_LEAST", "0.2"))

seconds <- function(f) {
  t0 <- Sys.time()
  f()
  as.numeric(Sys.time()) - as.numeric(t0)
}

# Alternating rounds of the timings (functions of no argument), each call
# repeated to at least `least` seconds a round after a warm-up: the median
# seconds of one call of each.
median_rounds <- function(timings) {
  reps <- vapply(timings, function(f) max(1, ceiling(least / max(seconds(f), 1e-6))), 0)
  times <- matrix(NA_real_, rounds, length(timings), dimnames = list(NULL, names(timings)))
  for (r in seq_len(rounds)) for (k in seq_along(timings)) {
    f <- timings[[k]]
    times[r, k] <- seconds(function() for (i in seq_len(reps[[k]])) f()) / reps[[k]]
  }
  apply(times, 2, stats::median)
}

tool <- build_tools()
if (is.null(tool)) stop("bench/peak.cpp could not be built")
peak <- widest_peak(tool)
within_routine <- get("_Velmora_cpp_within", envir = asNamespace("Velmora"))
cat("product path ", .Call(tool("bench_path")), "; peak of separate multiply and add ",
    sprintf("%.1f", peak / 1e9), " GFLOPS; medians of ", rounds, " rounds\n\n", sep = "")

block_rows <- function(p) max(1, min(16, ceiling(48 / p)))

kernel_sizes <- data.frame(N = c(200, 600, 1000, 1000, 1000), n = c(1000, 100, 50, 10, 50),
                           p = c(10, 5, 3, 2, 1))
out <- NULL
for (k in seq_len(nrow(kernel_sizes))) {
  N <- kernel_sizes$N[k]; n <- kernel_sizes$n[k]; p <- kernel_sizes$p[k]
  bases <- random_bases(N, n, p)
  pairs <- N * (N - 1) / 2
  med <- median_rounds(list(kernel = function() .Call(tool("bench_kernel"), bases, block_rows(p))))
  per_pair <- med[["kernel"]] / pairs
  gflops <- 2 * n * p^2 / per_pair / 1e9
  out <- rbind(out, data.frame(N = N, n = n, p = p, ns_per_pair = 1e9 * per_pair, GFLOPS = gflops,
                               x_limit = peak / 1e9 / gflops))
}
cat("The product kernel alone (x_limit: time against the flop limit):\n")
print(format(out, digits = 3), row.names = FALSE)

chordal_sizes <- data.frame(N = c(1000, 1000, 1000), n = c(50, 10, 50), p = c(1, 2, 3))
out <- NULL
for (k in seq_len(nrow(chordal_sizes))) {
  N <- chordal_sizes$N[k]; n <- chordal_sizes$n[k]; p <- chordal_sizes$p[k]
  bases <- random_bases(N, n, p)
  pairs <- N * (N - 1) / 2
  med <- median_rounds(list(
    routine = function() .Call(within_routine, NULL, bases, 1, N - 1, "chordal", TRUE, 1L),
    pdist = function() subspace_pdist(bases, "chordal", progress = FALSE, threads = 1),
    pdist_given = function() {
      subspace_pdist(bases, "chordal", orthonormalize = FALSE, progress = FALSE, threads = 1)
    }))
  ns <- 1e9 * med / pairs
  limit <- 1e9 * 2 * n * p^2 / peak
  out <- rbind(out, data.frame(N = N, n = n, p = p, routine_ns = ns[["routine"]],
                               pdist_ns = ns[["pdist"]], pdist_given_ns = ns[["pdist_given"]],
                               limit_ns = limit, pdist_x_limit = ns[["pdist"]] / limit,
                               routine_x_limit = ns[["routine"]] / limit))
}
cat("\nChordal over all pairs, one thread, ns per pair (pdist: subspace_pdist();",
    "pdist_given: orthonormalize = FALSE; routine: the compiled entry alone):\n")
print(format(out, digits = 3), row.names = FALSE)
