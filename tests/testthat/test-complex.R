# Complex bases: angles against closed forms, invariances, every kind's
# bits against the pair's own, the manifold maps, and the refusals.

crandom <- function(n, p) matrix(complex(real = rnorm(n * p), imaginary = rnorm(n * p)), n)
unitary <- function(n) qr.Q(qr(crandom(n, n)))

# X = p columns of a random unitary map; Y turns column i by theta_i
# towards column p + i, with a phase of its own: the exact angles are
# atan2(|s|, c) of the stored values.
complex_pair <- function(theta, n = 2 * length(theta) + 3, seed = 7, rotate = TRUE) {
  set.seed(seed)
  p <- length(theta)
  Q <- if (rotate) unitary(n) else diag(n) + 0i
  phase <- exp(1i * runif(p, 0, 2 * pi))
  c <- cos(theta)
  s <- sin(theta)
  c[theta == pi / 2] <- 0
  s[theta == pi / 2] <- 1
  X <- Q[, seq_len(p), drop = FALSE]
  Y <- X %*% diag(c, p) + Q[, p + seq_len(p), drop = FALSE] %*% diag(s * phase, p)
  list(X = X, Y = Y, angles = sort(atan2(s, c)))
}

test_that("complex angles match closed forms from 1e-12 to just under pi/2, under unitary maps", {
  cases <- list(c(1e-12, 1e-8, 0.3), c(1e-300, 0.7, 1.2), c(0.5, 0.5, 1),
                c(pi / 4, pi / 2 - 1e-9, 1e-4), 1e-15, c(2.2e-308, 1e-200))
  for (theta in cases) {
    pair <- complex_pair(theta)
    got <- principal_angles(pair$X, pair$Y, orthonormalize = FALSE)
    # a few units of 2^-53, however small the angle
    expect_lt(max(abs(got - pair$angles)), 8 * 2^-53)
    # unturned, the bases are exact: angles that are all tiny keep their digits
    exact <- complex_pair(theta, rotate = FALSE)
    got <- principal_angles(exact$X, exact$Y, orthonormalize = FALSE)
    expect_lt(max(abs(got - exact$angles)), 4 * 2^-53)
    if (max(theta) < 1e-100) expect_lt(max(abs(got / exact$angles - 1)), 1e-14)
  }
})

test_that("complex angles do not move under a unitary map, X U, Y V, and either order", {
  set.seed(3)
  X <- crandom(9, 3)
  Y <- crandom(9, 2)
  a <- principal_angles(X, Y)
  U <- unitary(9)
  expect_lt(max(abs(principal_angles(U %*% X, U %*% Y) - a)), 1e-15)
  phases <- diag(exp(1i * c(0.4, 2, -1)))
  expect_lt(max(abs(principal_angles(X %*% unitary(3), Y %*% unitary(2)) - a)), 1e-15)
  expect_lt(max(abs(principal_angles(X %*% phases, Y) - a)), 1e-15)
  expect_identical(principal_angles(Y, X), a)
  # the angles are real and so are the distances
  expect_type(a, "double")
  expect_type(subspace_dist(X, Y, "geodesic"), "double")
})

test_that("a real basis given as complex gives the real answer within a few ulps", {
  set.seed(4)
  X <- matrix(rnorm(30), 10)
  Y <- matrix(rnorm(20), 10)
  real <- principal_angles(X, Y)
  expect_lt(max(abs(principal_angles(X + 0i, Y) - real) / real), 8 * .Machine$double.eps)
  for (metric in subspace_metrics()) {
    d <- subspace_dist(X, Y + 0i, metric)
    expect_lt(abs(d - subspace_dist(X, Y, metric)), 1e-14 * max(1, abs(d)), label = metric)
  }
})

test_that("each complex metric is its formula at the computed angles", {
  pair <- complex_pair(c(1e-9, 0.4, 1.3))
  theta <- principal_angles(pair$X, pair$Y)
  for (metric in subspace_metrics()) {
    d <- subspace_dist(pair$X, pair$Y, metric)
    ref <- reference_metric(theta, metric)
    expect_lte(abs(d - ref), 1e-13 * abs(ref), label = metric)
  }
  # lines: Fubini-Study is the angle between them
  x <- crandom(6, 1)
  y <- crandom(6, 1)
  expect_equal(subspace_dist(x, y, "fubinistudy"),
               acos(Mod(sum(Conj(x) * y)) / sqrt(sum(Mod(x)^2) * sum(Mod(y)^2))),
               tolerance = 1e-14)
})

test_that("every entry of a complex dist, cross matrix and kNN list is the pair's own bits", {
  skip_under_memcheck()
  set.seed(5)
  S <- lapply(1:7, function(i) crandom(8, 1 + i %% 3))
  S[[4]] <- Re(S[[4]])  # a real basis in a complex set
  pair <- function(i, j) subspace_dist(S[[i]], S[[j]], "geodesic")
  ij <- which(upper.tri(diag(7)), arr.ind = TRUE)
  ij <- ij[order(ij[, 1]), ]
  want <- mapply(pair, ij[, 1], ij[, 2])
  cross <- outer(1:3, 1:7, Vectorize(pair))
  for (run in list(list(threads = 1), list(threads = 4), list(workers = 2))) {
    args <- c(list(metric = "geodesic", progress = FALSE), run)
    D <- do.call(subspace_pdist, c(list(S), args))
    expect_identical(as.vector(D), want)
    expect_identical(unname(do.call(subspace_pdist2, c(list(S[1:3], S), args))), cross)
    expect_identical(do.call(subspace_dist, c(list(S[1:3], S[3:5]), args)),
                     c(pair(1, 3), pair(2, 4), pair(3, 5)))
    nn <- do.call(subspace_knn, c(list(S, k = 2), args))
    full <- as.matrix(D)
    for (i in 1:7) {
      expect_identical(nn$dist[i, ], unname(full[i, nn$idx[i, ]]))
      expect_identical(nn$dist[i, ], unname(sort(full[i, -i])[1:2]))
    }
  }
})

test_that("orthonormalize = TRUE takes the Q of a complex QR; FALSE checks X^H X = I", {
  set.seed(6)
  X <- crandom(7, 3)
  Y <- crandom(7, 2)
  expect_identical(principal_angles(X, Y),
                   principal_angles(qr.Q(qr(X)), qr.Q(qr(Y)), orthonormalize = FALSE))
  expect_error(principal_angles(X, Y, orthonormalize = FALSE),
               "the columns of `X` are not orthonormal", fixed = TRUE,
               class = "velmora_orthonormal_error")
  expect_error(subspace_pdist(list(qr.Q(qr(X)), X), orthonormalize = FALSE),
               "`data[[2]]` are not orthonormal", fixed = TRUE, class = "velmora_orthonormal_error")
  expect_error(subspace_pdist(list(X, cbind(Y, Y[, 1] * 1i))),
               "the columns of `data[[2]]` are linearly dependent (rank 2 with 3 columns)",
               fixed = TRUE, class = "velmora_rank_error")
})

test_that("single precision refuses complex bases", {
  X <- crandom(4, 2)
  expect_snapshot(error = TRUE, principal_angles(X, diag(4)[, 1:2], precision = "single"))
  expect_error(subspace_pdist(list(X, X), precision = "single"), class = "velmora_precision_error")
  expect_error(subspace_knn(list(X, X, X), k = 1, precision = "s"),
               class = "velmora_precision_error")
  # before any basis is checked: a rank-deficient or non-orthonormal one is not reached
  bad <- cbind(X[, 1], X[, 1])
  for (call in list(quote(subspace_pdist(list(X, bad), precision = "single")),
                    quote(subspace_pdist2(list(X), list(bad), precision = "single")),
                    quote(subspace_dist(list(bad), list(X), precision = "single")),
                    quote(subspace_knn(list(X, bad), k = 1, precision = "single")),
                    quote(principal_angles(bad, X, precision = "single")),
                    quote(subspace_dist(X, bad, orthonormalize = FALSE, precision = "single")))) {
    expect_error(eval(call), class = "velmora_precision_error")
  }
})

test_that("principal vectors of complex bases pair up and make their angles", {
  set.seed(8)
  X <- crandom(8, 3)
  Y <- crandom(8, 3)
  v <- principal_vectors(X, Y)
  expect_equal(Mod(colSums(Conj(v$X) * v$Y)), cos(v$angles), tolerance = 1e-12)
  expect_equal(crossprod(Conj(v$X), v$X), diag(3) + 0i, tolerance = 1e-12)
})

test_that("complex principal vectors make their own angles, however small", {
  # the angle between complex unit vectors whose inner product is real and
  # positive, accurate for every size
  vector_angle <- function(x, y) 2 * atan2(sqrt(sum(Mod(x - y)^2)), sqrt(sum(Mod(x + y)^2)))
  for (theta in list(c(1e-12, 1e-8, 0.3), c(1e-9, 2e-9, 1.2), c(1e-300, 0.7))) {
    for (swap in c(FALSE, TRUE)) {
      pair <- complex_pair(theta)
      if (swap) pair[c("X", "Y")] <- pair[c("Y", "X")]
      v <- principal_vectors(pair$X, pair$Y)
      k <- length(theta)
      expect_identical(v$angles, principal_angles(pair$X, pair$Y))
      own <- vapply(seq_len(k), function(i) vector_angle(v$X[, i], v$Y[, i]), 0)
      expect_lte(max(abs(own - v$angles)), 8 * 2^-53)
      expect_lte(max(Mod(crossprod(Conj(v$X), v$X) - diag(k))), 1e-14)
      expect_lte(max(Mod(crossprod(Conj(v$X), v$Y) - diag(cos(v$angles), k))), 1e-14)
      # in the spans of their bases
      expect_lte(max(Mod(v$Y - pair$Y %*% solve(crossprod(Conj(pair$Y), pair$Y),
                                                 crossprod(Conj(pair$Y), v$Y)))), 1e-14)
    }
  }
})

test_that("complex means give the same bits on any number of threads, and say when they stall", {
  set.seed(11)
  C <- qr.Q(qr(crandom(7, 2)))
  around <- function(N, spread) {
    lapply(seq_len(N), function(i) qr.Q(qr(C + spread * crandom(7, 2))))
  }
  data <- around(40, 0.3)
  one <- subspace_mean(data, threads = 1)
  expect_identical(subspace_mean(data, threads = 4), one)
  expect_identical(subspace_mean(data, "chordal", threads = 3),
                   subspace_mean(data, "chordal", threads = 1))
  expect_type(one, "complex")
  # the mean's gradient is the mean log map there
  logs <- lapply(data, function(X) subspace_log(one, X))
  expect_lt(sqrt(sum(Mod(Reduce(`+`, logs) / 40)^2)), 1e-10)
  near <- around(30, 1e-8)
  w <- expect_warning(m <- subspace_mean(near, tol = 0, maxit = 1000L),
                      class = "velmora_tolerance_warning")
  expect_match(conditionMessage(w), "stopped falling", fixed = TRUE)
  expect_lt(attr(m, "iterations"), 30L)
  expect_lt(attr(m, "gradient_norm"), 4e-15)
  expect_no_warning(subspace_mean(near, tol = 1e-12))
})

test_that("complex log and exp are inverse; the geodesic and the means are where they belong", {
  set.seed(9)
  X <- qr.Q(qr(crandom(8, 2)))
  Y <- qr.Q(qr(crandom(8, 2)))
  V <- subspace_log(X, Y)
  expect_lt(max(abs(crossprod(Conj(X), V))), 1e-14)
  expect_lt(max(principal_angles(subspace_exp(X, V), Y)), 1e-12)
  theta <- principal_angles(X, Y)
  mid <- subspace_geodesic(X, Y, 0.5)
  expect_equal(principal_angles(X, mid), theta / 2, tolerance = 1e-12)
  expect_equal(principal_angles(mid, Y), theta / 2, tolerance = 1e-12)
  ends <- subspace_geodesic(X, Y, c(0, 1))
  expect_lt(max(principal_angles(ends[[2]], Y)), 1e-12)
  # points placed symmetrically about C: C +- t H for one tangent H
  C <- qr.Q(qr(crandom(8, 2)))
  H <- crandom(8, 2)
  H <- svd(H - C %*% crossprod(Conj(C), H))
  H <- H$u %*% diag(c(0.2, 0.4)) %*% t(Conj(H$v))
  points <- list(subspace_exp(C, H), subspace_exp(C, -H))
  for (method in c("karcher", "chordal")) {
    m <- subspace_mean(points, method)
    expect_lt(max(principal_angles(m, C)), 1e-10)
    # column phases of the bases do not move the mean's span
    turned <- lapply(points, function(P) P %*% diag(exp(1i * c(1, -2))))
    expect_lt(max(principal_angles(subspace_mean(turned, method), m)), 1e-12)
  }
})

test_that("complex sets go through futures and a user's cluster with the same bits", {
  skip_if_not_installed("future")
  skip_on_cran()
  skip_under_memcheck()
  set.seed(10)
  S <- lapply(1:30, function(i) crandom(6, 1 + i %% 2))
  old <- options(velmora.block_pairs = 60)
  on.exit(options(old))
  serial <- subspace_pdist(S, "martin", progress = FALSE)
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  expect_identical(as.vector(subspace_pdist(S, "martin", progress = FALSE, workers = "future")),
                   as.vector(serial))
  cl <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  expect_identical(as.vector(subspace_pdist(S, "martin", progress = FALSE, workers = cl)),
                   as.vector(serial))
})

test_that("complex searches drop no pair by a bound that holds for real bases only", {
  skip_under_memcheck()
  set.seed(11)
  centres <- lapply(1:3, function(i) qr.Q(qr(crandom(6, 2))))
  S <- lapply(1:45, function(i) centres[[1 + i %% 3]] + 0.05 * crandom(6, 2))
  for (metric in c("geodesic", "procrustes", "projection", "chordal")) {
    full <- unname(as.matrix(subspace_pdist(S, metric, progress = FALSE)))
    nn <- subspace_knn(S, k = 5, metric = metric, progress = FALSE)
    r <- sort(full[upper.tri(full)])[100]
    found <- subspace_radius(S, r, metric, progress = FALSE)
    for (i in seq_along(S)) {
      j <- seq_along(S)[-i]
      d <- full[i, -i]
      o <- order(d, j)
      expect_identical(nn$idx[i, ], j[o][1:5], label = paste(metric, i))
      expect_identical(nn$dist[i, ], d[o][1:5], label = paste(metric, i))
      keep <- o[d[o] <= r]
      expect_identical(found$id[[i]], j[keep], label = paste(metric, i))
      expect_identical(found$dist[[i]], d[keep], label = paste(metric, i))
    }
  }
})
