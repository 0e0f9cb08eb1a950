# Per-pair cost of the double-precision engine against the Gram trick
# (d^2 = k - ||X'Y||_F^2 from one crossprod of all bases side by side),
# for chordal and geodesic, random and nearly identical bases (one common
# basis plus 1e-6 noise). Pin it to one core: taskset -c N Rscript bench/engine.R
# Prints a table; writes nothing.
library(Velmora)

rows_routine <- get("_Velmora_cpp_within", envir = asNamespace("Velmora"))
rounds <- as.integer(Sys.getenv("VELMORA_BENCH_ROUNDS", "5"))
sizes <- data.frame(N = c(1000, 1000, 600, 200, 60), n = c(50, 100, 100, 1000, 2000),
                    p = c(1, 3, 5, 10, 20))

orthonormal <- function(A) qr.Q(qr(A))

random_bases <- function(N, n, p) lapply(seq_len(N), function(i) orthonormal(matrix(rnorm(n * p), n)))

near_bases <- function(N, n, p) {
  Q <- orthonormal(matrix(rnorm(n * p), n))
  lapply(seq_len(N), function(i) orthonormal(Q + 1e-6 * matrix(rnorm(n * p), n)))
}

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

gram_trick <- function(bases) {
  p <- ncol(bases[[1]])
  N <- length(bases)
  G <- crossprod(do.call(cbind, bases))
  idx <- split(seq_len(N * p), rep(seq_len(N), each = p))
  out <- numeric(N * (N - 1) / 2)
  at <- 0
  G2 <- G * G
  # block sums of squares, one row of blocks at a time
  S <- rowsum(t(rowsum(G2, rep(seq_len(N), each = p), reorder = FALSE)),
              rep(seq_len(N), each = p), reorder = FALSE)
  D <- sqrt(pmax(p - S, 0))
  D[lower.tri(D)]
}

set.seed(1)
out <- NULL
for (k in seq_len(nrow(sizes))) {
  N <- sizes$N[k]; n <- sizes$n[k]; p <- sizes$p[k]
  pairs <- N * (N - 1) / 2
  rnd <- random_bases(N, n, p)
  near <- near_bases(N, n, p)
  run <- function(data, metric) .Call(rows_routine, NULL, data, 1L, N - 1L, metric, TRUE, 1L)
  t <- t(vapply(seq_len(rounds), function(r) c(
    gram = elapsed(gram_trick(rnd)),
    chordal = elapsed(run(rnd, "chordal")),
    geodesic = elapsed(run(rnd, "geodesic")),
    near_chordal = elapsed(run(near, "chordal")),
    near_geodesic = elapsed(run(near, "geodesic")),
    public = elapsed(subspace_pdist(rnd, "chordal", orthonormalize = FALSE, progress = FALSE,
                                    threads = 1))
  ), numeric(6)))
  us <- apply(t, 2, median) / pairs * 1e6
  out <- rbind(out, data.frame(N = N, n = n, p = p, gram_us = us[["gram"]],
                               chordal_us = us[["chordal"]],
                               chordal_gram = us[["chordal"]] / us[["gram"]],
                               geodesic_gram = us[["geodesic"]] / us[["gram"]],
                               near_chordal = us[["near_chordal"]] / us[["chordal"]],
                               near_geodesic = us[["near_geodesic"]] / us[["geodesic"]],
                               public = us[["public"]] / us[["chordal"]]))
}
print(format(out, digits = 3), row.names = FALSE)
