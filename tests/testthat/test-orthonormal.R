# orthonormalize = TRUE in compiled code: the bits of R's qr.Q(qr(X)) on
# columns scaled by powers of two at the ends of the exponent range, on any
# thread count; the checks of a whole set in one pass, with every message
# and its order as the per-basis R checks gave them.

bases_routine <- function(data, rows, orthonormalize = TRUE, threads = 1L) {
  .Call(routine("bases"), data, rows, orthonormalize, threads)
}

# What the package did per basis in R: columns whose largest entry lies
# outside [2^-256, 2^256] scaled into [1, 2) by two powers of two, then
# qr.Q(qr()).
r_orthonormal <- function(X) {
  storage.mode(X) <- "double"
  for (j in seq_len(ncol(X))) {
    top <- max(abs(X[, j]))
    if (top > 0 && (top < 2^-256 || top > 2^256)) {
      e <- floor(log2(top))
      X[, j] <- X[, j] * 2^(-(e %/% 2)) * 2^(-(e - e %/% 2))
    }
  }
  Q <- qr.Q(qr(X))
  dimnames(Q) <- NULL
  Q
}

# Bases of each shape, some with columns at the ends of the range: one of
# largest entry 2^300 (1 - 2^-53), where log2() rounds up to 300; one just
# inside the range (not scaled); subnormal and huge ones.
shaped_bases <- function(n, p, seed) {
  set.seed(seed)
  X <- lapply(1:6, function(i) matrix(rnorm(n * p), n))
  edge <- 2^300 * (1 - 2^-53)
  X[[2]][, 1] <- X[[2]][, 1] / max(abs(X[[2]][, 1])) * edge
  X[[3]][, p] <- X[[3]][, p] * 1e-300
  X[[4]][, 1] <- X[[4]][, 1] / max(abs(X[[4]][, 1])) * 2^-256
  X[[5]][, p] <- X[[5]][, p] * 1e300
  X[[6]][, 1] <- c(5e-324, rep(0, n - 1))
  X
}

test_that("the compiled orthonormalisation gives qr.Q(qr()) bit for bit", {
  shapes <- rbind(c(1, 1), c(2, 1), c(2, 2), c(3, 3), c(5, 2), c(8, 8), c(50, 1), c(40, 7),
                  c(300, 12))
  for (k in seq_len(nrow(shapes))) {
    n <- shapes[k, 1]
    p <- shapes[k, 2]
    X <- shaped_bases(n, p, seed = k)
    ref <- lapply(X, r_orthonormal)
    for (threads in c(1L, 3L)) {
      out <- bases_routine(X, n, TRUE, threads)
      expect_identical(out$odd, integer())
      expect_identical(out$check, rep(as.integer(p), length(X)))
      expect_identical(out$bases, ref, info = sprintf("%d x %d, %d threads", n, p, threads))
    }
  }
})

test_that("orthonormalize = TRUE gives the distances of R's qr.Q() bases", {
  set.seed(3)
  spanning <- c(lapply(1:7, function(i) matrix(rnorm(30 * 3), 30)),
                list(matrix(rnorm(30 * 2), 30) * 1e-310, cbind(rnorm(30) * 1e290, rnorm(30))))
  named <- setNames(spanning, paste0("s", seq_along(spanning)))
  qs <- lapply(spanning, r_orthonormal)
  for (threads in c(1L, 3L)) {
    expect_identical(as.vector(subspace_pdist(spanning, "geodesic", threads = threads)),
                     as.vector(subspace_pdist(qs, "geodesic", orthonormalize = FALSE)))
    expect_identical(subspace_pdist2(spanning[1:3], named, threads = threads),
                     subspace_pdist2(qs[1:3], setNames(qs, names(named)), orthonormalize = FALSE))
    expect_identical(subspace_dist(spanning, rev(spanning), "martin", threads = threads),
                     subspace_dist(qs, rev(qs), "martin", orthonormalize = FALSE))
  }
  expect_identical(principal_angles(spanning[[1]], spanning[[9]]),
                   principal_angles(qs[[1]], qs[[9]], orthonormalize = FALSE))
  expect_identical(principal_vectors(spanning[[2]], spanning[[8]]),
                   principal_vectors(qs[[2]], qs[[8]], orthonormalize = FALSE))
  # slices of an array, and elements R converts first (integer, classed,
  # vectors) mixed with plain ones
  arr <- array(unlist(spanning[1:4]), c(30, 3, 4))
  expect_identical(as.vector(subspace_pdist(arr)),
                   as.vector(subspace_pdist(qs[1:4], orthonormalize = FALSE)))
  mixed <- list(spanning[[1]], ts(spanning[[2]]), round(spanning[[3]] * 10) * 1L,
                spanning[[4]][, 1])
  plain <- list(spanning[[1]], spanning[[2]], round(spanning[[3]] * 10), spanning[[4]][, 1, drop = FALSE])
  expect_identical(as.vector(subspace_pdist(mixed, threads = 3L)),
                   as.vector(subspace_pdist(plain, threads = 3L)))
})

test_that("rank and orthonormality failures name the first failing basis, on any thread count", {
  good <- unit(4, 1:2)
  dependent <- cbind(c(1, 2, 0, 0), c(2, 4, 0, 0))
  data <- c(rep(list(good), 5), list(dependent, good, cbind(1, 1:4, 0)))
  skewed <- c(rep(list(good), 3), list(good * 3, good * 2))
  calls <- alist(
    subspace_pdist(data, threads = threads),
    # the first set's failure comes first, the second's checks before both
    subspace_pdist2(data[5:8], data[c(8, 1)], threads = threads),
    subspace_pdist2(list(good), data[c(1, 8)], threads = threads),
    subspace_pdist2(data[5:6], list(good, unit(3, 1)), threads = threads),
    subspace_pdist(skewed, orthonormalize = FALSE, threads = threads)
  )
  expect_snapshot(errors_at_threads(calls, c(rep("velmora_rank_error", 3), "velmora_error",
                                             "velmora_orthonormal_error")))
  # zero columns, dependent columns at the ends of the range, a square basis
  # with a dependent last column, and a column within qr()'s tolerance 1e-7
  # (relative) of the span of the others
  x <- c(0.3, -1.2, 0.8, 2)
  for (X in list(cbind(good[, 1], 0), cbind(c(1e-320, 0, 0, 0), c(2e-320, 0, 0, 0)),
                 cbind(c(1e300, 1, 0, 0), c(2e300, 2, 0, 0)), cbind(unit(4, 1:3), c(1, 1, 1, 0)),
                 cbind(x, x + c(0, 0, 1e-8, 0)))) {
    expect_error(subspace_dist(X, good), class = "velmora_rank_error")
  }
  expect_identical(subspace_dist(cbind(x, x + c(0, 0, 3e-7, 0)), good),
                   subspace_dist(r_orthonormal(cbind(x, x + c(0, 0, 3e-7, 0))), good,
                                 orthonormalize = FALSE))
  # the deviation shown is R's own max(abs(crossprod(X) - diag(p))), NaN included
  for (X in list(good * (1 + 2^-20), cbind(c(1, 1e-5, 0, 0), c(0, 1, 0, 0)),
                 cbind(c(1e200, 1e200, 0, 0), c(1e200, -1e200, 0, 0)))) {
    err <- expect_error(subspace_dist(X, good, orthonormalize = FALSE),
                        class = "velmora_orthonormal_error")
    expect_match(conditionMessage(err),
                 paste0("differs from the identity by ",
                        format(max(abs(crossprod(X) - diag(2))), digits = 3), ","), fixed = TRUE)
  }
  # bases large enough for the check to go through the product kernel: the
  # same deviations, and Inf or NaN entries found in the same pass
  set.seed(41)
  big <- qr.Q(qr(matrix(rnorm(1000 * 20), 1000)))
  off <- big
  off[7, 3] <- off[7, 3] + 1e-5
  huge <- big
  huge[, 1:2] <- 1e200
  for (X in list(big * (1 + 2^-20), off, huge)) {
    err <- expect_error(subspace_dist(X, big, orthonormalize = FALSE),
                        class = "velmora_orthonormal_error")
    expect_match(conditionMessage(err),
                 paste0("differs from the identity by ",
                        format(max(abs(crossprod(X) - diag(20))), digits = 3), ","), fixed = TRUE)
  }
  expect_lt(subspace_dist(big, big, orthonormalize = FALSE), 1e-14)
  for (bad in c(NaN, Inf, NA)) {
    X <- big
    X[999, 20] <- bad
    err <- expect_error(subspace_pdist(list(big, big, X), orthonormalize = FALSE, threads = 2),
                        class = "velmora_error")
    expect_match(conditionMessage(err), "^`data\\[\\[3\\]\\]` has missing, NaN or infinite entries")
  }
})

test_that("a basis too large for LINPACK is refused by size", {
  ns <- asNamespace("Velmora")
  err <- expect_error(ns$rank_error("data[[2]]", NA_integer_, 65536L, 32768L),
                      class = "velmora_size_error")
  expect_match(conditionMessage(err), "^`data\\[\\[2\\]\\]` has 65536 x 32768 entries, more than")
  expect_null(conditionCall(err))
})

test_that("the compiled pass leaves every basis that is not a plain checked one to R", {
  good <- unit(4, 1:2)
  cases <- list(
    list(list(good, good), integer()),
    list(list(good, 1:8 + 0, good), 2L),
    list(list(good, matrix(1L, 4, 2), ts(good), structure(good, note = "x")), 2:4),
    list(list(replace(good, 3, NaN), good, replace(good, 8, -Inf)), c(1L, 3L)),
    # with an element R must convert, the plain ones with an Inf or NaN too
    list(list(good, replace(good, 2, Inf), matrix(1L, 4, 2), replace(good, 1, NA)), 2:4),
    list(list(good, unit(5, 1), matrix(0, 4, 0), matrix(1, 2, 3)), 2:4),
    list(list(good, NULL, list(good), "a", data.frame(good)), 2:5),
    list(list(structure(good, dimnames = list(letters[1:4], NULL)), good), integer())
  )
  for (cs in cases) {
    for (orthonormalize in c(TRUE, FALSE)) {
      out <- bases_routine(cs[[1]], 4L, orthonormalize, 2L)
      expect_identical(out$odd, cs[[2]])
      if (length(cs[[2]])) expect_null(out$bases)
    }
  }
  # the first failing basis names the error, whichever R must convert
  expect_snapshot(errors_at_threads(alist(
    subspace_pdist(list(good, replace(good, 3, NaN), matrix("a", 4, 2)), threads = threads),
    subspace_pdist2(list(good, matrix(1L, 4, 2)), list(good, replace(good, 5, Inf)),
                    orthonormalize = FALSE, threads = threads)
  )))
  # without orthonormalising the given matrices come back as they are
  named <- list(structure(good, dimnames = list(letters[1:4], c("u", "v"))))
  expect_identical(bases_routine(named, 4L, FALSE)$bases, named)
  expect_identical(bases_routine(named, 4L, FALSE)$check, 0)
  for (bad in list(list(list(good), 0L, TRUE, 1L), list(list(good), 4L, NA, 1L),
                   list(list(good), 4L, TRUE, 0L), list(good, 4L, TRUE, 1L))) {
    expect_error(do.call(bases_routine, bad), class = "C++Error")
  }
})

test_that("a set in pieces gives the same bases and names the same first failure", {
  ns <- asNamespace("Velmora")
  pieces <- function(data, orthonormalize, seconds) {
    sets <- list(ns$basis_set(data, "data"), ns$basis_set(rev(data), "other"))
    ns$orthonormal_sets(sets, orthonormalize, 2L, seconds = seconds)
  }
  set.seed(9)
  good <- lapply(1:9, function(i) matrix(rnorm(12), 6))
  mixed <- c(good[1:3], list(good[[4]] * 1L), good[5:9])
  for (orthonormalize in c(TRUE, FALSE)) {
    data <- if (orthonormalize) mixed else lapply(mixed, r_orthonormal)
    expect_identical(pieces(data, orthonormalize, 1e-12), pieces(data, orthonormalize, 0.25))
  }
  expect_identical(pieces(mixed, TRUE, 1e-12)[[1]]$bases, lapply(mixed, r_orthonormal))
  # a check that fails in a later piece comes before a rank failure in an
  # earlier one, and of two rank failures the first
  dependent <- cbind(good[[1]][, 1], good[[1]][, 1])
  late_na <- c(list(dependent), good[2:8], list(replace(good[[9]], 4, NA)))
  expect_error(pieces(late_na, TRUE, 1e-12), "`data[[9]]` has missing", fixed = TRUE)
  two <- c(good[1:2], list(dependent), good[4:6], list(dependent * 2))
  expect_error(pieces(two, TRUE, 1e-12),
               "the columns of `data[[3]]` are linearly dependent", fixed = TRUE,
               class = "velmora_rank_error")
})
