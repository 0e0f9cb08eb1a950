# Double precision takes a metric from less than every angle where a test
# guarantees the accuracy (chordal from ||X'Y||_F or from the part of Y
# orthogonal to X; Binet-Cauchy, Fubini-Study and Martin from the product of
# the cosines), and skips the cosines or the sines where they cannot be
# needed. Each case below sits on one side of one of those tests; on either
# side the result must be the metric's formula at the exact angles.
eps <- .Machine$double.eps

# Error of got against the formula at the exact angles, in units of eps
# relative to max(1, |want|) (small values are held absolutely).
ulps_off <- function(got, want) abs(got - want) / (eps * max(1, abs(want)))

# angles, the metrics held, and how many ulps each may be off
shortcut_cases <- list(
  # chordal^2 = k - ||X'Y||_F^2 when ||X'Y||_F^2 <= min(1, k / 2)
  list(theta = pi / 4 + 1e-3, metrics = "chordal", ulps = 4),   # f just below 1/2
  list(theta = pi / 4 - 1e-3, metrics = "chordal", ulps = 4),   # just above
  list(theta = c(pi / 4 + 1e-3, 1.2), metrics = "chordal", ulps = 4),    # f below 1
  list(theta = c(pi / 4 - 1e-3, 0.3), metrics = "chordal", ulps = 4),    # above 1
  list(theta = c(0.6, pi / 2, pi / 2), metrics = "chordal", ulps = 4),   # k = 3, f below 1
  list(theta = c(0.3, 1.2, pi / 2), metrics = "chordal", ulps = 4),      # above 1, below k / 2
  # all small: k - f would cancel to nothing, ||B||_F keeps every digit
  list(theta = c(1e-9, 1e-8, 1e-7), metrics = "chordal", ulps = 8),
  list(theta = 3e-9, metrics = "chordal", ulps = 8),
  # prod cos from the triangular factor of X'Y when (prod cos)^2 <= 1/2 and
  # ||X'Y||_F^2 <= 1
  list(theta = pi / 4 + 1e-3, metrics = c("binetcauchy", "fubinistudy", "martin"), ulps = 8),
  list(theta = pi / 4 - 1e-3, metrics = c("binetcauchy", "fubinistudy", "martin"), ulps = 8),
  list(theta = c(0.9, 1.0), metrics = c("binetcauchy", "fubinistudy", "martin"), ulps = 8),
  list(theta = c(0.3, 0.4), metrics = c("binetcauchy", "fubinistudy", "martin"), ulps = 8),
  list(theta = c(0.2, 1.5, 1.55), metrics = c("binetcauchy", "fubinistudy", "martin"), ulps = 8),
  # one small angle: the product near 1, where 1 - d^2 would cancel
  list(theta = 1e-4, metrics = c("binetcauchy", "fubinistudy", "martin"), ulps = 8),
  list(theta = 0.5, metrics = c("binetcauchy", "fubinistudy", "martin"), ulps = 8),
  # only cosines (||X'Y||_F^2 <= 1/2), cosines first, only sines (||B||_F^2
  # <= 1/2), or both
  list(theta = c(0.9, 1.3), metrics = all_metric_names, ulps = 16),
  list(theta = c(0.9, 0.95), metrics = all_metric_names, ulps = 16),
  list(theta = c(pi / 4 - 0.01, 1.2), metrics = all_metric_names, ulps = 16),
  list(theta = c(0.1, 0.2, 0.3), metrics = all_metric_names, ulps = 16),
  list(theta = c(0.1, 0.75), metrics = all_metric_names, ulps = 16),
  list(theta = c(0.3, 0.78), metrics = all_metric_names, ulps = 16),
  list(theta = c(1e-6, 0.7, 1.4), metrics = all_metric_names, ulps = 16),
  # a large angle beside a small one: arcsin of its sine would lose it
  list(theta = c(1e-6, 1.55), metrics = all_metric_names, ulps = 16)
)

test_that("every shortcut and its neighbour hold the formula at the exact angles", {
  for (cs in shortcut_cases) {
    for (extra in c(0, 1)) {
      pair <- known_pair(cs$theta, extra = extra)
      for (m in cs$metrics) {
        want <- reference_metric(pair$angles, m)
        for (swap in c(FALSE, TRUE)) {
          got <- if (swap) subspace_dist(pair$Y, pair$X, m) else subspace_dist(pair$X, pair$Y, m)
          info <- sprintf("%s at (%s), extra = %d, swapped = %s", m,
                          paste(signif(cs$theta, 4), collapse = ", "), extra, swap)
          expect_lte(ulps_off(got, want), cs$ulps, label = info)
        }
      }
      # the angles themselves, whichever decompositions ran
      expect_lte(max(abs(principal_angles(pair$X, pair$Y) - pair$angles)), 8 * eps)
    }
  }
})

test_that("Martin near pi/2: finite from the product of the cosines, Inf where an angle is pi/2", {
  # Within eps of pi/2 an angle rounds to pi/2 and Martin is Inf; the product
  # of the cosines is used only well above that (2^-40).
  for (gap in c(1e-10, 1e-13, 1e-15)) {
    pair <- known_pair(c(0.5, pi / 2 - gap))
    want <- reference_metric(pair$angles, "martin")
    got <- subspace_dist(pair$X, pair$Y, "martin")
    # the cosine of the large angle is known to eps absolutely, no better
    expect_lte(abs(got - want) / want, 4 * eps / gap, label = paste("gap", gap))
  }
  pair <- known_pair(c(0.5, pi / 2))
  expect_identical(subspace_dist(pair$X, pair$Y, "martin"), Inf)
  expect_identical(subspace_dist(pair$Y, pair$X, "martin"), Inf)
  # a third basis exactly orthogonal to the first: the product of the
  # cosines is 0, Binet-Cauchy 1 and Fubini-Study pi/2 exactly
  X <- diag(4)[, 1:2]
  Y <- diag(4)[, 3:4]
  expect_identical(subspace_dist(X, Y, "martin"), Inf)
  expect_identical(subspace_dist(X, Y, "binetcauchy"), 1)
  expect_identical(subspace_dist(X, Y, "fubinistudy"), pi / 2)
})

test_that("matrices take the same shortcuts as pairs, bit for bit", {
  set.seed(7)
  base <- qr.Q(qr(matrix(rnorm(30 * 3), 30)))
  # random subspaces (the forms from X'Y), nearly identical ones (from B)
  data <- c(lapply(1:5, function(i) qr.Q(qr(matrix(rnorm(30 * 3), 30)))),
            lapply(1:5, function(i) qr.Q(qr(base + 1e-6 * rnorm(90)))))
  for (m in c("chordal", "binetcauchy", "fubinistudy", "martin")) {
    D <- as.matrix(subspace_pdist(data, m, progress = FALSE))
    for (i in 1:9) for (j in (i + 1):10) {
      expect_identical(D[i, j], subspace_dist(data[[i]], data[[j]], m), label = paste(m, i, j))
    }
  }
})

test_that("a non-finite product fails as the decomposition did, whatever the metric", {
  X <- qr.Q(qr(matrix(rnorm(12), 4)))
  Y <- X
  Y[2, 1] <- NaN
  for (m in c("chordal", "martin", "geodesic")) {
    expect_cpp_error(.Call(routine("distance"), X, Y, m, TRUE), "svd(): decomposition failed",
                     "std::runtime_error")
  }
  Y[2, 1] <- Inf
  expect_cpp_error(.Call(routine("distance"), X, Y, "chordal", TRUE),
                   "svd(): decomposition failed", "std::runtime_error")
})

test_that("the library's own singular values match LAPACK's on every kind of matrix", {
  set.seed(9)
  shapes <- list(c(1, 1), c(2, 2), c(3, 5), c(5, 3), c(10, 10), c(24, 24), c(32, 32), c(40, 33),
                 c(7, 40))
  kinds <- list(
    gaussian = function(m, n) matrix(rnorm(m * n), m),
    # columns 10^-j apart in size: small values with their relative accuracy
    graded = function(m, n) sweep(matrix(rnorm(m * n), m), 2, 10^-(seq_len(n) - 1), "*"),
    # exactly rank 1 (equal columns): the bidiagonal form decays by a
    # rounding unit a step, below the range of doubles at order 30 or so
    rank_one = function(m, n) matrix(rnorm(m), m, n),
    zeros = function(m, n) { A <- matrix(rnorm(m * n), m); A[sample(m * n, m * n %/% 2)] <- 0; A },
    tiny = function(m, n) matrix(rnorm(m * n), m) * 1e-300,
    huge = function(m, n) matrix(rnorm(m * n), m) * 1e300,
    zero = function(m, n) matrix(0, m, n)
  )
  for (kind in names(kinds)) for (shape in shapes) {
    A <- kinds[[kind]](shape[1], shape[2])
    got <- run_singular_values(list(A))[[1]]
    want <- svd(A, 0, 0)$d
    info <- sprintf("%s %d x %d", kind, shape[1], shape[2])
    expect_false(is.null(got), label = info)
    expect_true(all(is.finite(got)), label = info)
    expect_false(is.unsorted(rev(got)), label = info)
    scale <- max(want, .Machine$double.xmin)
    expect_lte(max(abs(got - want)) / scale, 32 * eps, label = info)
    if (kind == "graded" && shape[1] == shape[2] && shape[1] <= 10) {
      # each value to a few ulps of itself, not only of the largest
      expect_lte(max(abs(got - want) / want), 64 * eps, label = info)
    }
  }
  # non-finite entries are declined (the engine then fails as dgesdd does)
  expect_null(run_singular_values(list(matrix(c(1, NaN, 0, 1), 2)))[[1]])
  expect_null(run_singular_values(list(matrix(c(1, Inf, 0, 1), 2)))[[1]])
})

test_that("rank-deficient products of high order keep finite, exact angles", {
  # X'Y of rank 1 and order 24: its bidiagonal form decays by a rounding
  # unit a step, below the range of doubles before the end
  set.seed(8)
  n <- 60
  Q <- qr.Q(qr(matrix(rnorm(n * n), n)))
  X <- Q[, 1:24]
  Y <- Q[, c(1, 25:47)]
  for (pair in list(list(X, Y), list(Y, X), list(X, Y[, 1:20]))) {
    got <- principal_angles(pair[[1]], pair[[2]])
    k <- length(got)
    expect_true(all(is.finite(got)))
    expect_lte(max(abs(got - c(0, rep(pi / 2, k - 1)))), 8 * eps)
  }
})
