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

test_that("a subspace against itself: angles within the documented growth with n", {
  set.seed(45)
  for (n in c(10, 100, 1000, 10000)) {
    for (p in c(1, 4, 10)) {
      X <- matrix(rnorm(n * p), n)
      a <- principal_angles(X, X)
      expect_lte(max(a), 2.5 * sqrt(n) * .Machine$double.eps, label = sprintf("n = %d, p = %d", n, p))
    }
  }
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

test_that("the metrics of sums keep angles whose squares underflow", {
  # Unrotated pairs and exact signed permutations of them, used as given: any
  # rounding of a rotation or of a QR would bury angles this small under the
  # error of X'Y.
  cases <- list(
    list(c(1e-200, 2e-200)),
    list(c(1e-160, 2e-160)),
    list(c(3e-160, 1e-200, 2e-170, 1e-160), perm = TRUE),
    # the smallest normal angles
    list(c(2.2250738585072014e-308, 4e-308), perm = TRUE),
    # largest angle just below and just above 2^-500 (where the path changes)
    list(c(1e-170, 3.05e-151)),
    list(c(1e-170, 3.06e-151)),
    list(c(1e-150, 1e-152), perm = TRUE)
  )
  signed_perm <- function(n, seed) {
    set.seed(seed)
    diag(sample(c(-1, 1), n, replace = TRUE))[, sample(n)]
  }
  for (cs in cases) {
    pair <- known_pair(cs[[1]], extra = 1, rotate = FALSE)
    if (isTRUE(cs$perm)) {
      P <- signed_perm(nrow(pair$X), 1)
      pair$X <- P %*% pair$X %*% signed_perm(ncol(pair$X), 2)
      pair$Y <- P %*% pair$Y %*% signed_perm(ncol(pair$Y), 3)
    }
    theta <- pair$angles
    expect_identical(principal_angles(pair$X, pair$Y, orthonormalize = FALSE), theta)
    # every one of the six is the two-norm of the angles to a relative 1e-300
    big <- max(theta)
    norm <- big * sqrt(sum((theta / big)^2))
    for (m in subspace_metrics()) {
      want <- if (m %in% c("asimov", "projection", "spectral")) big else norm
      got <- subspace_dist(pair$X, pair$Y, m, orthonormalize = FALSE)
      expect_lte(abs(got - want) / want, 1e-13, label = paste(format(theta), m))
    }
  }
})

test_that("a subspace against itself is at distance +0 under every metric", {
  # exact bases, so that the angles are exactly 0
  X <- diag(5)[, c(4, 1, 2)]
  d <- vapply(subspace_metrics(), function(m) subspace_dist(X, -X[, 3:1], m), numeric(1))
  expect_identical(1 / d, setNames(rep(Inf, length(d)), subspace_metrics()))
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

# The angle between two vectors, accurate for every size (Kahan): acos of
# the inner product loses everything below 1e-8.
vector_angle <- function(x, y) {
  x <- x / sqrt(sum(x^2))
  y <- y / sqrt(sum(y^2))
  2 * atan2(sqrt(sum((x - y)^2)), sqrt(sum((x + y)^2)))
}

test_that("principal vectors pair up with the angles", {
  cases <- expand.grid(name = c(names(angle_cases), "close"), extra = c(0, 2),
                       rotate = c(FALSE, TRUE), turn = c(FALSE, TRUE), swap = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  # angles the cosines cannot tell apart
  cases_theta <- c(angle_cases, list(close = c(1e-9, 2e-9, 0.3)))
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    info <- paste(names(cs), cs, sep = " = ", collapse = ", ")
    pair <- known_pair(cases_theta[[cs$name]], cs$extra, cs$rotate, turn = cs$turn)
    if (cs$swap) pair[c("X", "Y")] <- pair[c("Y", "X")]
    v <- principal_vectors(pair$X, pair$Y)
    k <- length(pair$angles)
    expect_identical(names(v), c("angles", "X", "Y"))
    expect_identical(v$angles, principal_angles(pair$X, pair$Y))
    expect_identical(dim(v$X), c(nrow(pair$X), k))
    expect_identical(dim(v$Y), c(nrow(pair$X), k))
    # each pair makes its own listed angle
    own <- vapply(seq_len(k), function(i) vector_angle(v$X[, i], v$Y[, i]), numeric(1))
    expect_lte(max(abs(own - v$angles)), 8 * 2^-53, label = info)
    # orthonormal, in the right spans, pairing with the cosines
    expect_lte(max(abs(crossprod(v$X) - diag(k))), 1e-14, label = info)
    expect_lte(max(abs(crossprod(v$Y) - diag(k))), 1e-14, label = info)
    Qx <- qr.Q(qr(pair$X))
    Qy <- qr.Q(qr(pair$Y))
    expect_lte(max(abs(v$X - Qx %*% crossprod(Qx, v$X))), 1e-14, label = info)
    expect_lte(max(abs(v$Y - Qy %*% crossprod(Qy, v$Y))), 1e-14, label = info)
    expect_lte(max(abs(crossprod(v$X, v$Y) - diag(cos(v$angles), k))), 1e-14, label = info)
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

test_that("a subspace against itself at large n: every angle within 8 units of 0", {
  # The orthogonality error of qr()'s basis and the rounding of X'X (each
  # some hundreds of units at these sizes) lie in the span of the basis,
  # where the second projection of the sine step removes them.
  unit <- 2^-53
  set.seed(46)
  for (cs in list(c(1e4, 1), c(1e4, 3), c(1e4, 10), c(5e4, 1), c(5e4, 5))) {
    n <- cs[[1]]
    p <- cs[[2]]
    A <- matrix(rnorm(n * p), n)
    info <- sprintf("n = %d, p = %d", n, p)
    expect_lte(max(principal_angles(A, A)), 8 * unit, label = info)
    # as given: qr()'s basis against itself and a copy of it
    Q <- qr.Q(qr(A))
    expect_lte(max(principal_angles(Q, Q + 0, orthonormalize = FALSE)), 8 * unit, label = info)
    # the metrics come from the same sines
    expect_lte(subspace_dist(A, A, "geodesic"), 8 * sqrt(p) * unit, label = info)
    expect_lte(subspace_dist(A, A, "chordal"), 8 * sqrt(p) * unit, label = info)
  }
})

test_that("small angles at large n: the closed form of a known rotation, to a few units", {
  unit <- 2^-53
  set.seed(47)
  theta <- c(1e-15, 1e-12, 1e-9, 1e-6, 1e-3)
  p <- length(theta)
  for (n in c(1e4, 5e4)) {
    Q <- qr.Q(qr(matrix(rnorm(n * 2 * p), n)))
    X <- Q[, seq_len(p)]
    Y <- sweep(X, 2, cos(theta), "*") + sweep(Q[, p + seq_len(p)], 2, sin(theta), "*")
    for (ortho in c(TRUE, FALSE)) {
      got <- principal_angles(X, Y, orthonormalize = ortho)
      expect_lte(max(abs(got - theta)), 4 * unit, label = sprintf("n = %d, %s", n, ortho))
    }
  }
})

test_that("every metric is its formula at the reported angles near pi/2, within 1e-12", {
  # Near pi/2 a cosine of 1e-12 is known to a unit absolutely, so Martin
  # (through log cos) is ill-conditioned there; it must still be the formula
  # at the angles reported, not at cosines of its own.
  cases <- list(c(0.4, pi / 2 - 1e-12), c(0.4, pi / 2 - 3.3e-11), pi / 2 - 1e-10,
                c(0.2, 1.5, pi / 2 - 1e-11), c(1e-8, 0.7, pi / 2 - 1e-9), c(0.9, 1.3))
  for (theta in cases) {
    for (cs in list(list(extra = 0, ortho = TRUE), list(extra = 1, ortho = TRUE),
                    list(extra = 0, ortho = FALSE), list(extra = 2, ortho = FALSE))) {
      pair <- known_pair(theta, extra = cs$extra, seed = 48)
      for (swap in c(FALSE, TRUE)) {
        if (swap) pair[c("X", "Y")] <- pair[c("Y", "X")]
        angles <- principal_angles(pair$X, pair$Y, orthonormalize = cs$ortho)
        for (m in subspace_metrics()) {
          got <- subspace_dist(pair$X, pair$Y, m, orthonormalize = cs$ortho)
          want <- reference_metric(angles, m)
          info <- sprintf("%s at (%s), extra = %d, orthonormalize = %s, swapped = %s", m,
                          paste(signif(theta, 4), collapse = ", "), cs$extra, cs$ortho, swap)
          expect_lte(abs(got - want) / want, 1e-12, label = info)
        }
      }
    }
  }
})

test_that("order 50 with orthonormalize = FALSE: the bits of the reference BLAS, under any BLAS", {
  # Inputs in plain R arithmetic and decompositions of the library's own at
  # every order: nothing here depends on the BLAS or LAPACK loaded.
  skip_if_not(identical(R.version$arch, "x86_64"), "the stored bits are from x86-64")
  fixture <- readRDS(test_path("fixtures", "order-50-results.rds"))
  got <- order_50_results(order_50_inputs())
  for (pair in names(fixture$results)) {
    for (part in c("angles", "distances")) {
      expect_identical(got[[pair]][[part]], fixture$results[[pair]][[part]],
                       label = paste(pair, part))
    }
  }
})
