test_that("two sets of equal length give the paired distances, bit for bit", {
  set.seed(60)
  a <- lapply(1:40, function(i) qr.Q(qr(matrix(rnorm(8 * (1 + i %% 2)), 8))))
  b <- lapply(a, function(Q) Q + 1e-6 * rnorm(length(Q)))
  names(a) <- paste0("w", 1:40)
  for (precision in c("double", "single")) {
    for (m in c("chordal", "geodesic", "spectral")) {
      want <- mapply(function(x, y) subspace_dist(x, y, m, precision = precision), a, b)
      expect_identical(subspace_dist(a, b, m, precision = precision), want)
      # blocks and threads change nothing
      old <- options(velmora.block_pairs = 3)
      got <- subspace_dist(a, b, m, precision = precision, threads = 3, progress = FALSE)
      options(old)
      expect_identical(got, want)
    }
  }
  odd <- c(1, 3, 5, 7, 9)  # the two-column bases
  arr <- array(unlist(b[odd]), c(8, 2, 5))
  expect_identical(subspace_dist(unname(a[odd]), arr),
                   unname(mapply(subspace_dist, a[odd], b[odd])))
  expect_identical(subspace_dist(list(), list()), numeric())
})

test_that("the paired form checks its sets", {
  X <- diag(4)[, 1:2]
  err <- expect_error(subspace_dist(list(X, X), list(X)), class = "velmora_length_error")
  expect_match(conditionMessage(err), "`X` and `Y` are sets of 2 and 1 subspaces")
  expect_identical(conditionCall(err)[[1]], as.name("subspace_dist"))
  err <- expect_error(subspace_dist(list(X, X), list(X, diag(3)[, 1:2])), class = "velmora_error")
  expect_match(conditionMessage(err), "`Y[[2]]` has 3 rows", fixed = TRUE)
  err <- expect_error(subspace_dist(list(X), X), class = "velmora_error")
  expect_match(conditionMessage(err), "`Y` must be a list of matrices")
})

test_that("the paired form gives the same bits on workers and futures", {
  skip_on_cran()
  skip_on_os("windows")
  skip_under_memcheck()
  set.seed(61)
  a <- lapply(1:120, function(i) qr.Q(qr(matrix(rnorm(20), 10))))
  b <- lapply(a, function(Q) Q + 1e-6 * rnorm(20))
  want <- subspace_dist(a, b, "geodesic", threads = 1)
  old <- options(velmora.block_pairs = 17)
  on.exit(options(old))
  expect_identical(subspace_dist(a, b, "geodesic", progress = FALSE, workers = 2), want)
  skip_if_not_installed("future")
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  expect_identical(subspace_dist(a, b, "geodesic", progress = FALSE, workers = "future"), want)
})
