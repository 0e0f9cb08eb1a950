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
})

test_that("one basis against a set is recycled: the bits of subspace_pdist2, both orders", {
  set.seed(62)
  set <- lapply(1:30, function(i) qr.Q(qr(matrix(rnorm(6 * (1 + i %% 3)), 6))))
  names(set) <- paste0("r", 1:30)
  X <- matrix(rnorm(12), 6)
  for (precision in c("double", "single")) {
    for (m in c("chordal", "martin", "asimov")) {
      want <- subspace_pdist2(set, list(X), m, precision = precision)[, 1]
      expect_identical(subspace_dist(set, X, m, precision = precision), want)
      want <- subspace_pdist2(list(X), set, m, precision = precision)[1, ]
      expect_identical(subspace_dist(X, set, m, precision = precision), want)
    }
  }
  # blocks and threads change nothing; an array, a vector and an empty set
  old <- options(velmora.block_pairs = 4)
  got <- subspace_dist(X, set, "geodesic", threads = 3, progress = FALSE)
  options(old)
  expect_identical(got, subspace_pdist2(list(X), set, "geodesic")[1, ])
  arr <- array(unlist(set[c(3, 6, 9)]), c(6, 1, 3))
  expect_identical(subspace_dist(arr, X), subspace_pdist2(arr, list(X))[, 1])
  v <- c(1, 0, 2, 0, 0, 1)
  expect_identical(subspace_dist(v, set), subspace_pdist2(list(v), set)[1, ])
  expect_identical(subspace_dist(list(), X), numeric())
})

test_that("one basis against a set: both are checked, and messages name each", {
  set <- list(unit(6, 1:2), unit(6, 3))
  expect_snapshot(errors_of(alist(
    subspace_dist(set, unit(5, 1)),
    subspace_dist(unit(5, 1), set),
    subspace_dist(list(unit(6, 1), unit(5, 1)), unit(6, 2)),
    subspace_dist(set, iris),
    subspace_dist(set, matrix(1, 6, 2)),
    subspace_dist(set)
  ), c(rep("velmora_error", 4), "velmora_rank_error", "velmora_error")))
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
