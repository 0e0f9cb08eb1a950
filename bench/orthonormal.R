# What orthonormalize = TRUE and the R layer cost: subspace_pdist() with and
# without orthonormalising, against the within-set routine alone, on one
# thread; the orthonormalisation alone as R's qr() per basis did it and in
# compiled code on 1 and 4 threads; and a between-sets call of few queries
# against many bases, where orthonormalising is most of the work.
# Run with `make bench-orthonormal` (taskset -c to four cores: the
# one-thread figures stay on one of them, qr_4 takes all four); prints
# tables, writes nothing.
library(Velmora)

rounds <- as.integer(Sys.getenv("VELMORA_BENCH_ROUNDS", "7"))
ns <- asNamespace("Velmora")
rows_routine <- get("_Velmora_cpp_within", envir = ns)
bases_routine <- get("_Velmora_cpp_bases", envir = ns)

random_bases <- function(count, n, p, seed = 1) {
  set.seed(seed)
  lapply(seq_len(count), function(i) qr.Q(qr(matrix(rnorm(n * p), n))))
}

# Seconds per evaluation of each expression: every round evaluates each one
# `reps` times, the rounds alternate between them (a slow spell on a shared
# machine then hits all alike), and each keeps its median round.
timings <- function(exprs, env = parent.frame()) {
  calls <- lapply(exprs, function(e) eval(call("function", NULL, e), env))
  once <- vapply(calls, function(f) system.time(f())[["elapsed"]], numeric(1))
  reps <- pmax(1L, as.integer(ceiling(0.2 / pmax(once, 1e-4))))
  times <- matrix(NA, rounds, length(calls), dimnames = list(NULL, names(exprs)))
  for (r in seq_len(rounds)) for (k in seq_along(calls)) {
    f <- calls[[k]]
    gc(FALSE)
    t0 <- proc.time()[["elapsed"]]
    for (i in seq_len(reps[[k]])) f()
    times[r, k] <- (proc.time()[["elapsed"]] - t0) / reps[[k]]
  }
  apply(times, 2, stats::median)
}

# What orthonormal_basis() did per basis before: qr() of the columns scaled
# as scale_columns() scaled them, then qr.Q().
r_orthonormal <- function(X) {
  for (j in seq_len(ncol(X))) {
    top <- max(abs(X[, j]))
    if (top > 0 && (top < 2^-256 || top > 2^256)) {
      e <- floor(log2(top))
      X[, j] <- X[, j] * 2^(-(e %/% 2)) * 2^(-(e - e %/% 2))
    }
  }
  q <- qr(X)
  if (q$rank < ncol(X)) stop("rank")
  Q <- qr.Q(q)
  dimnames(Q) <- NULL
  Q
}

sizes <- data.frame(N = c(1000, 1000, 600, 200, 60), n = c(50, 100, 100, 1000, 2000),
                    p = c(1, 3, 5, 10, 20))
rows <- list()
for (k in seq_len(nrow(sizes))) {
  N <- sizes$N[k]; n <- sizes$n[k]; p <- sizes$p[k]
  bases <- random_bases(N, n, p)
  # the compiled pass gives the bits of the R code it replaces
  stopifnot(identical(.Call(bases_routine, bases, n, TRUE, 1L)$bases, lapply(bases, r_orthonormal)),
            identical(.Call(bases_routine, bases, n, TRUE, 4L)$bases, lapply(bases, r_orthonormal)))
  t <- timings(list(
    true = quote(subspace_pdist(bases, orthonormalize = TRUE, threads = 1L)),
    false = quote(subspace_pdist(bases, orthonormalize = FALSE, threads = 1L)),
    routine = quote(.Call(rows_routine, NULL, bases, 1L, N - 1L, "chordal", TRUE, 1L)),
    r_qr = quote(lapply(bases, r_orthonormal)),
    qr_1 = quote(.Call(bases_routine, bases, n, TRUE, 1L)),
    qr_4 = quote(.Call(bases_routine, bases, n, TRUE, 4L))))
  rows[[k]] <- data.frame(N = N, n = n, p = p, true_ms = 1e3 * t[["true"]],
                          false_ms = 1e3 * t[["false"]], routine_ms = 1e3 * t[["routine"]],
                          true_vs_false = t[["true"]] / t[["false"]],
                          false_vs_routine = t[["false"]] / t[["routine"]],
                          r_qr_ms = 1e3 * t[["r_qr"]], qr_1_ms = 1e3 * t[["qr_1"]],
                          qr_4_ms = 1e3 * t[["qr_4"]])
}
cat("subspace_pdist(), chordal, double, threads = 1, milliseconds per call (median of ", rounds,
    " alternating rounds):\n",
    "true/false: orthonormalize = TRUE/FALSE; routine: the within-set routine alone on the\n",
    "same bases; r_qr: qr.Q(qr()) per basis in R, as before; qr_1, qr_4: the compiled\n",
    "orthonormalisation of the set on 1 and 4 threads (the same bits)\n\n", sep = "")
print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)

# A new user's between-sets call: a few queries against many small bases.
set.seed(7)
many <- lapply(seq_len(10000), function(i) matrix(rnorm(150), 50, 3))
queries <- many[1:5]
t <- timings(list(
  true = quote(subspace_pdist2(queries, many, orthonormalize = TRUE, threads = 1L)),
  qr_r = quote(lapply(many, r_orthonormal))))
cat("\nsubspace_pdist2() of 5 queries against 10000 bases of 50 x 3, threads = 1:\n",
    sprintf("orthonormalize = TRUE %.1f ms; R's qr() per basis alone %.1f ms\n",
            1e3 * t[["true"]], 1e3 * t[["qr_r"]]), sep = "")
