# What a complex pair costs beside a real pair of the same (n, p): the
# subspace_pdist() of N bases of n x p on one thread, the median of a few
# rounds, with the bases made orthonormal beforehand (orthonormalize =
# FALSE) so that only the pairs are timed.
suppressPackageStartupMessages(library(Velmora))
rounds <- as.integer(Sys.getenv("VELMORA_BENCH_ROUNDS", "5"))
if (is.na(rounds) || rounds < 1L) rounds <- 5L
set.seed(42)
shape <- list(N = 300L, n = 100L, p = 5L)
real <- lapply(seq_len(shape$N), function(i) qr.Q(qr(matrix(rnorm(shape$n * shape$p), shape$n))))
cplx <- lapply(seq_len(shape$N), function(i) {
  qr.Q(qr(matrix(complex(real = rnorm(shape$n * shape$p), imaginary = rnorm(shape$n * shape$p)),
                 shape$n)))
})
time_of <- function(data, metric) {
  subspace_pdist(data, metric, orthonormalize = FALSE, threads = 1, progress = FALSE)
  median(vapply(seq_len(rounds), function(i) {
    system.time(subspace_pdist(data, metric, orthonormalize = FALSE, threads = 1,
                               progress = FALSE))[["elapsed"]]
  }, 0))
}
# near pairs take the sines' step as well: each basis a small turn of the first
near_real <- lapply(real, function(X) qr.Q(qr(real[[1L]] + 1e-3 * X)))
near_cplx <- lapply(cplx, function(X) qr.Q(qr(cplx[[1L]] + 1e-3 * X)))
pairs <- shape$N * (shape$N - 1) / 2
cat(sprintf("complex against real, subspace_pdist of %d bases of %d x %d, one thread (%d rounds)\n",
            shape$N, shape$n, shape$p, rounds))
cat(sprintf("%-10s %-8s %12s %12s %7s\n", "metric", "pairs", "real us", "complex us", "ratio"))
for (metric in c("geodesic", "chordal", "projection")) {
  for (kind in c("far", "near")) {
    r <- time_of(if (kind == "far") real else near_real, metric)
    z <- time_of(if (kind == "far") cplx else near_cplx, metric)
    cat(sprintf("%-10s %-8s %12.2f %12.2f %7.2f\n", metric, kind, 1e6 * r / pairs,
                1e6 * z / pairs, z / r))
  }
}
