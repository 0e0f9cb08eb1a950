angle_cases <- list(
  spread = c(1e-15, 1e-12, 1e-8, 1e-6, 1e-4, 0.01, 0.5, 1, 1.4, pi / 2),
  # small and large together: the branch follows each angle's size
  mixed = c(1e-8, 1.4),
  near_quarter = c(pi / 4 - 1e-9, pi / 4 + 1e-9),
  zero = c(0, 0, 1e-10),
  orthogonal = c(pi / 2, pi / 2),
  one_small = 3e-9,
  one_large = 1.5
)

test_that("double-precision angles are accurate to a few ulps for every size", {
  tol <- 8 * .Machine$double.eps
  for (name in names(angle_cases)) {
    for (extra in c(0, 2)) {
      cs <- known_pair(angle_cases[[name]], extra)
      for (ortho in c(TRUE, FALSE)) {
        info <- sprintf("%s, extra = %d, orthonormalize = %s", name, extra, ortho)
        got <- principal_angles(cs$X, cs$Y, orthonormalize = ortho)
        expect_lte(max(abs(got - cs$angles)), tol, label = info)
        # the pair in the other order: the same angles
        back <- principal_angles(cs$Y, cs$X, orthonormalize = ortho)
        expect_lte(max(abs(back - cs$angles)), tol, label = info)
        expect_false(is.unsorted(got))
      }
      # a spanning set that is not orthonormal
      set.seed(41)
      R <- diag(ncol(cs$X)) + matrix(runif(ncol(cs$X)^2, -0.3, 0.3), ncol(cs$X))
      got <- principal_angles(cs$X %*% R, cs$Y * 3)
      expect_lte(max(abs(got - cs$angles)), 4 * tol, label = paste(name, "spanning"))
    }
  }
  # unrotated, exactly representable: exact results
  expect_identical(principal_angles(diag(3)[, 1:2], diag(3)[, 2:3]), c(0, pi / 2))
  expect_identical(principal_angles(diag(4)[, 1, drop = FALSE], diag(4)[, 1:3]), 0)
})

test_that("single precision loses what double keeps", {
  cs <- known_pair(c(1e-6, 2e-6))
  expect_identical(principal_angles(cs$X, cs$Y, precision = "single"), c(0, 0))
  expect_equal(principal_angles(cs$X, cs$Y), c(1e-6, 2e-6), tolerance = 1e-9)
  expect_identical(subspace_dist(cs$X, cs$Y, precision = "single"), 0)
  expect_equal(subspace_dist(cs$X, cs$Y), sqrt(5) * 1e-6, tolerance = 1e-9)
})

test_that("every metric is its formula at the computed angles, within 1e-12", {
  for (name in names(angle_cases)) {
    cs <- known_pair(angle_cases[[name]], extra = 1)
    theta <- principal_angles(cs$X, cs$Y)
    for (m in subspace_metrics()) {
      got <- subspace_dist(cs$X, cs$Y, m)
      want <- reference_metric(theta, m)
      info <- paste(name, m)
      if (is.infinite(want)) {
        expect_identical(got, want, label = info)
      } else if (want == 0) {
        expect_identical(got, 0, label = info)
      } else {
        expect_lte(abs(got - want) / want, 1e-12, label = info)
      }
    }
  }
})

test_that("orthogonal directions: Martin is Inf and the others take their bounds", {
  X <- diag(3)[, 1:2]
  Y <- diag(3)[, 2:3]
  got <- vapply(subspace_metrics(), function(m) subspace_dist(X, Y, m), numeric(1))
  expect_identical(got[c("asimov", "martin", "projection", "binetcauchy", "fubinistudy")],
                   c(asimov = pi / 2, martin = Inf, projection = 1, binetcauchy = 1,
                     fubinistudy = pi / 2))
  expect_identical(got[["chordal"]], 1)
  expect_identical(got[["geodesic"]], pi / 2)
})

test_that("geodesic in single precision: squares summed in double, one single square root", {
  sum_in_order <- function(x) Reduce(`+`, x, accumulate = FALSE)
  set.seed(42)
  for (i in 1:20) {
    X <- qr.Q(qr(matrix(rnorm(24), 8)))
    Y <- qr.Q(qr(matrix(rnorm(16), 8)))
    theta <- as.vector(prangles(X, Y))
    want <- single_round(sqrt(single_round(sum_in_order(theta * theta))))
    expect_identical(subspace_dist(X, Y, "geodesic", orthonormalize = FALSE, precision = "single"),
                     want)
  }
  expect_identical(.Call(routine("distance"), matrix(0, 3, 0), diag(3), "geodesic", FALSE), 0)
})

test_that("single precision is the original routines' arithmetic, bit for bit", {
  set.seed(43)
  data <- lapply(1:12, function(i) qr.Q(qr(matrix(rnorm(7 * (1 + i %% 4)), 7))))
  near <- lapply(data, function(Q) qr.Q(qr(Q + 1e-5 * rnorm(length(Q)))))
  for (m in metric_names) {
    D <- pdist(data, m)
    expect_identical(as.vector(subspace_pdist(data, m, FALSE, "single")), D[lower.tri(D)])
    expect_identical(subspace_pdist2(data, near, m, FALSE, "single"), pdist2(data, near, m))
    expect_identical(subspace_dist(data[[3]], near[[3]], m, FALSE, "single"),
                     pairdist(data[[3]], near[[3]], m))
  }
  for (i in 1:12) {
    expect_identical(principal_angles(data[[i]], near[[i]], FALSE, "s"),
                     as.vector(prangles(data[[i]], near[[i]])))
  }
})

test_that("every matrix entry in double is the pair distance, bit for bit", {
  set.seed(44)
  base <- lapply(1:15, function(i) qr.Q(qr(matrix(rnorm(9 * (1 + i %% 3)), 9))))
  # nearly identical neighbours make the sine step run
  data <- c(base, lapply(base[1:10], function(Q) Q + 1e-7 * rnorm(length(Q))))
  other <- lapply(base[1:6], function(Q) Q + 1e-9 * rnorm(length(Q)))
  for (m in c("chordal", "martin", "geodesic", "fubinistudy")) {
    D <- as.matrix(subspace_pdist(data, m, progress = FALSE))
    D2 <- subspace_pdist2(data, other, m, progress = FALSE)
    for (i in seq_along(data)) {
      for (j in seq_along(data)[-i]) {
        lo <- min(i, j)
        hi <- max(i, j)
        expect_identical(D[i, j], subspace_dist(data[[lo]], data[[hi]], m))
      }
      for (j in seq_along(other)) expect_identical(D2[i, j], subspace_dist(data[[i]], other[[j]], m))
    }
  }
})

test_that("principal vectors pair up with the angles", {
  for (name in c("spread", "mixed", "near_quarter")) {
    cs <- known_pair(angle_cases[[name]], extra = 2)
    v <- principal_vectors(cs$X, cs$Y)
    k <- length(cs$angles)
    expect_identical(names(v), c("angles", "X", "Y"))
    expect_identical(v$angles, principal_angles(cs$X, cs$Y))
    expect_identical(dim(v$X), c(nrow(cs$X), k))
    expect_identical(dim(v$Y), c(nrow(cs$X), k))
    # orthonormal, in the right spans, pairing with the cosines
    expect_equal(crossprod(v$X), diag(k), tolerance = 1e-14)
    expect_equal(crossprod(v$Y), diag(k), tolerance = 1e-14)
    Qx <- qr.Q(qr(cs$X))
    Qy <- qr.Q(qr(cs$Y))
    expect_lte(max(abs(v$X - Qx %*% crossprod(Qx, v$X))), 1e-14)
    expect_lte(max(abs(v$Y - Qy %*% crossprod(Qy, v$Y))), 1e-14)
    expect_lte(max(abs(crossprod(v$X, v$Y) - diag(cos(v$angles), k))), 1e-14)
  }
})

test_that("precision is matched by prefix, anything else is a classed error", {
  X <- diag(3)[, 1]
  Y <- matrix(c(1, 1, 0), 3)
  X <- matrix(X, 3)
  expect_identical(principal_angles(X, Y, precision = "d"), principal_angles(X, Y))
  expect_identical(subspace_dist(X, Y, precision = "sing"), subspace_dist(X, Y, precision = "single"))
  for (bad in list("quad", "", NA_character_, 1, c("single", "double"), TRUE, NULL)) {
    for (f in list(function() principal_angles(X, Y, precision = bad),
                   function() subspace_dist(X, Y, precision = bad),
                   function() subspace_pdist(list(X, Y), precision = bad),
                   function() subspace_pdist2(list(X), list(Y), precision = bad))) {
      err <- expect_error(f(), class = "velmora_precision_error")
      expect_s3_class(err, "velmora_error")
      expect_match(conditionMessage(err), '^`precision` must be "double" or "single"')
    }
  }
})
