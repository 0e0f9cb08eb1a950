# Bases built with R's plain double arithmetic only (no BLAS, no long
# double sums), so that the inputs are the same bits under any BLAS: a
# pair at order 50, where the double engine's decompositions are its own
# and no longer the loaded LAPACK's. fixtures/order-50-results.rds holds
# what the reference BLAS and LAPACK gave for them (written by
# tools/make-order-50-results.R).

# x'y summed pairwise in double.
plain_dot <- function(x, y) {
  s <- x * y
  while (length(s) > 1L) {
    if (length(s) %% 2L) s <- c(s, 0)
    s <- s[c(TRUE, FALSE)] + s[c(FALSE, TRUE)]
  }
  s
}

# Modified Gram-Schmidt, twice, in plain arithmetic.
plain_orthonormal <- function(A) {
  for (pass in 1:2) {
    for (j in seq_len(ncol(A))) {
      for (i in seq_len(j - 1L)) A[, j] <- A[, j] - plain_dot(A[, i], A[, j]) * A[, i]
      A[, j] <- A[, j] / sqrt(plain_dot(A[, j], A[, j]))
    }
  }
  A
}

order_50_inputs <- function() {
  set.seed(50)
  n <- 120
  X <- plain_orthonormal(matrix(rnorm(n * 50), n))
  list(random = list(X = X, Y = plain_orthonormal(matrix(rnorm(n * 50), n))),
       # nearly identical: the sine step at order 50 too
       near = list(X = X, Y = plain_orthonormal(X + 1e-6 * matrix(rnorm(n * 50), n))))
}

order_50_results <- function(inputs) {
  lapply(inputs, function(pair) {
    list(angles = principal_angles(pair$X, pair$Y, orthonormalize = FALSE),
         distances = vapply(subspace_metrics(), function(m) {
           subspace_dist(pair$X, pair$Y, m, orthonormalize = FALSE)
         }, 0))
  })
}
