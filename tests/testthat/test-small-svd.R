# The small-SVD path against values-only dgesdd on the same matrices: the
# same bits wherever the path runs, and it declines exactly where dgesdd
# would scale, for non-finite entries and above its size limit.

# dgesdd scales when the largest |entry| is positive and below this, or
# above its inverse (both powers of two, so exact here).
smlnum <- sqrt(.Machine$double.xmin) / .Machine$double.eps
bignum <- 1 / smlnum

orthonormal <- function(n, p) qr.Q(qr(matrix(rnorm(n * p), n)))
# the largest |entry| set to exactly m
with_max <- function(A, m) {
  A <- A / max(abs(A))
  A[which.max(abs(A))] <- sign(A[which.max(abs(A))])
  A * m
}

# A named list of square matrices of every kind below, for p = 1..top.
svd_table <- function(top, seed) {
  set.seed(seed)
  out <- list()
  add <- function(kind, A) out[[length(out) + 1]] <<- structure(A, kind = kind)
  up <- 1 + 2^-52
  for (p in seq_len(top)) {
    for (r in 1:40) add("gaussian", matrix(rnorm(p * p), p))
    # products of orthonormal bases as the library forms them: random
    # subspaces, nearly equal ones (values near 1), and a shared direction
    for (n in unique(c(p, p + 1, 3 * p, 50))) for (r in 1:6) {
      X <- orthonormal(n, p)
      add("bases", crossprod(X, orthonormal(n, p)))
      add("near bases", crossprod(X, qr.Q(qr(X + 1e-7 * rnorm(n * p)))))
      add("self", crossprod(X, X))
    }
    G <- matrix(rnorm(p * p), p)
    for (m in c(smlnum / up, smlnum, smlnum * up, bignum / up, bignum, bignum * up,
                1e-300, 1e-200, 1e200, 1e300, 2^-1074 * 4, .Machine$double.xmax)) {
      add("threshold", with_max(G, m))
      add("threshold", with_max(matrix(runif(p * p, -1, 1), p), m))
    }
    add("zero", matrix(0, p, p))
    add("zero", matrix(-0, p, p))
    add("identity", diag(p))
    add("permutation", diag(p)[sample(p), , drop = FALSE])
    for (r in 1:6) {
      k <- sample(0:max(0, p - 1), 1)
      add("rank-deficient", matrix(rnorm(p * k), p, k) %*% matrix(rnorm(k * p), k, p))
      add("rank-deficient", tcrossprod(rnorm(p), rnorm(p)))
      B <- matrix(rnorm(p * p), p)
      B[, sample(p, 1)] <- B[, 1]
      add("rank-deficient", B)
      # magnitudes across most of the range, subnormal entries included
      add("mixed", matrix(sample(c(-1, 1), p * p, TRUE) * 10^runif(p * p, -320, 0), p))
      add("mixed", diag(10^runif(p, -150, 150), p))
      C <- matrix(rnorm(p * p), p)
      C[sample(p * p, max(1, p * p %/% 3))] <- 10^sample(c(-310, -200, -20, 20, 100), 1)
      add("mixed", C)
      add("graded", outer(10^(seq_len(p) * -8), rep(1, p)) * matrix(rnorm(p * p), p))
      add("diagonal", diag(rnorm(p), p))
    }
    for (bad in c(NaN, Inf, -Inf, NA)) {
      A <- matrix(rnorm(p * p), p)
      A[sample(p * p, 1)] <- bad
      add("non-finite", A)
    }
  }
  out
}

test_that("the small-SVD path gives dgesdd's bits wherever it runs, and runs where it should", {
  probe <- run_small_svd(list(diag(1)))
  top <- attr(probe, "max_order")
  expect_gte(top, 1L)
  matrices <- svd_table(top + 1L, seed = 14)
  res <- run_small_svd(matrices)
  kind <- vapply(matrices, attr, "", "kind")
  big <- vapply(matrices, function(A) max(abs(A)), 0)
  p <- vapply(matrices, nrow, 0L)
  finite <- vapply(matrices, function(A) all(is.finite(A)), TRUE)
  expected <- p <= top & finite & (big == 0 | (big >= smlnum & big <= bignum))
  expect_identical(res$applied, expected)
  # the path runs on some matrices of every kind but the non-finite
  expect_true(all(tapply(res$applied, kind, any)[setdiff(unique(kind), "non-finite")]))
  expect_false(any(res$applied[kind == "non-finite"]))
  expect_true(all(res$info[finite] == 0L))
  ran <- which(res$applied)
  expect_gt(length(ran), 5000)
  # num.eq = FALSE: bit for bit, so that even a zero's sign counts
  same <- vapply(ran, function(i) identical(res$fast[[i]], res$lapack[[i]], num.eq = FALSE), TRUE)
  expect_true(all(same), label = paste("identical singular values; first differing kind:",
                                       kind[ran][which(!same)[1]]))
  # 1 x 1: the absolute value
  one <- ran[p[ran] == 1]
  expect_true(identical(unlist(res$fast[one]), abs(vapply(matrices[one], `[`, 0, 1)),
                        num.eq = FALSE))
})

test_that("non-finite entries keep the decomposition failure through the routines", {
  for (p in c(1, 2, 3, 8)) for (bad in c(NaN, Inf, -Inf)) {
    X <- orthonormal(12, p)
    Y <- orthonormal(12, p)
    Y[5, 1] <- bad
    expect_cpp_error(prangles(X, Y), "svd(): decomposition failed", "std::runtime_error")
    expect_cpp_error(pairdist(X, Y, "chordal"), "svd(): decomposition failed",
                     "std::runtime_error")
    expect_cpp_error(pdist(list(X, Y), "chordal"), "svd(): decomposition failed",
                     "std::runtime_error")
  }
})
