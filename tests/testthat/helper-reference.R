# Inputs of the reference results in fixtures/reference-results.rds
# (written by tools/make-reference-results.R): pairs across shapes, nearly
# identical ones among them, and three sets.
reference_inputs <- function() {
  set.seed(2026)
  shapes <- expand.grid(n = c(1, 2, 3, 4, 5, 7, 12, 33, 100, 257), p1 = c(1, 2, 3, 4, 5, 8, 13),
                        p2 = c(1, 2, 3, 5, 9))
  shapes <- shapes[shapes$p1 <= shapes$n & shapes$p2 <= shapes$n, ]
  cases <- lapply(seq_len(nrow(shapes)), function(k) {
    n <- shapes$n[k]; p1 <- shapes$p1[k]; p2 <- shapes$p2[k]
    X <- qr.Q(qr(matrix(rnorm(n * p1), n)))
    Y <- if (k %% 3 == 0 && p2 <= p1) X[, seq_len(p2), drop = FALSE] + 1e-7 * rnorm(n * p2) else
      matrix(rnorm(n * p2), n)
    list(X = X, Y = qr.Q(qr(Y)))
  })
  sets <- lapply(c(4, 30, 100), function(n) lapply(1:25, function(i) {
    qr.Q(qr(matrix(rnorm(n * (1 + i %% 4)), n)))
  }))
  list(cases = cases, sets = sets)
}

reference_results <- function(inputs) {
  out <- list()
  for (precision in c("double", "single")) {
    out[[precision]] <- list(
      angles = lapply(inputs$cases, function(cs) principal_angles(cs$X, cs$Y, FALSE, precision)),
      distances = lapply(subspace_metrics(), function(m) {
        vapply(inputs$cases, function(cs) subspace_dist(cs$X, cs$Y, m, FALSE, precision), 0)
      }),
      pdist = lapply(inputs$sets, function(s) {
        as.vector(subspace_pdist(s, "martin", FALSE, precision, progress = FALSE))
      }),
      pdist2 = lapply(inputs$sets, function(s) {
        subspace_pdist2(s, s[1:7], "chordal", FALSE, precision, progress = FALSE)
      })
    )
  }
  out
}
