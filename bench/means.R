# Time of the Karcher and chordal means of 1,000 subspaces of dimension 5
# in R^100, scattered about a centre at several geodesic radii, on one
# thread and (where the process may use more cores) on four; the median of
# five runs each, the checks and orthonormalisation of the inputs in R
# included. Run with `make bench`; pin it to one core (taskset -c 0) for
# steady one-thread figures.
library(Velmora)

elapsed <- function(expr) {
  gc(FALSE)
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

median_time <- function(f, runs = 5L) median(vapply(seq_len(runs), function(i) elapsed(f()), 0))

# `count` bases at geodesic distance `radius` from a random centre, in
# random directions.
scattered <- function(count, n, p, radius, seed = 1) {
  set.seed(seed)
  centre <- qr.Q(qr(matrix(rnorm(n * p), n)))
  lapply(seq_len(count), function(i) {
    V <- matrix(rnorm(n * p), n)
    V <- V - centre %*% crossprod(centre, V)
    subspace_exp(centre, radius * V / norm(V, "F"))
  })
}

N <- 1000L
n <- 100L
p <- 5L
cat(sprintf("Means of %d subspaces of dimension %d in R^%d (median of 5 runs, seconds)\n\n",
            N, p, n))
# more threads only where this process may use more cores (not under taskset -c N)
cores <- length(parallel::mcaffinity())
if (cores == 0L) cores <- parallel::detectCores()
thread_counts <- unique(c(1L, min(4L, cores)))
rows <- list()
for (radius in c(1e-9, 0.05, 0.3, 1)) {
  data <- scattered(N, n, p, radius)
  m <- subspace_mean(data, threads = 1L)
  for (threads in thread_counts) {
    rows[[length(rows) + 1L]] <- data.frame(
      radius = radius, threads = threads,
      karcher = median_time(function() subspace_mean(data, threads = threads)),
      chordal = median_time(function() subspace_mean(data, "chordal", threads = threads)),
      steps = attr(m, "iterations"), gradient_norm = signif(attr(m, "gradient_norm"), 2))
  }
}
table <- do.call(rbind, rows)
# each step's pass of the log maps and its exp map, and the last pass
table$per_pass <- (table$karcher - table$chordal) / (table$steps + 1)
print(table, row.names = FALSE, digits = 3)

# random subspaces of R^100 are nearly orthogonal to each other: the mean
# is then ill-determined and the iteration slow, a worst case
data <- lapply(seq_len(N), function(i) qr.Q(qr(matrix(rnorm(n * p), n))))
t_random <- elapsed(m <- suppressWarnings(subspace_mean(data, maxit = 20L, threads = 1L)))
cat(sprintf("\nUnrelated random subspaces, 20 steps on one thread: %.3f s (gradient norm %.2g)\n",
            t_random, attr(m, "gradient_norm")))
