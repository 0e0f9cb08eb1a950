orthonormal_set <- function(count, n = 5, p = c(1, 2, 3), seed = 20) {
  set.seed(seed)
  lapply(seq_len(count), function(i) qr.Q(qr(matrix(rnorm(n * p[(i - 1) %% length(p) + 1]), n))))
}

all_metrics <- paste0('"', all_metric_names, '"', collapse = ", ")

listed_names <- function(err) {
  gsub('"', "", regmatches(conditionMessage(err), gregexpr('"[a-z]+"', conditionMessage(err)))[[1]])
}

test_that("subspace_metrics() is the library's own name table", {
  expect_identical(subspace_metrics(), .Call(routine("metrics")))
  expect_identical(subspace_metrics(), all_metric_names)
  # the compiled tables list themselves in their unknown-name errors: the
  # eight of the original routines, the nine of the others
  expect_identical(listed_names(tryCatch(pairdist(diag(2), diag(2), "?"), error = identity)),
                   metric_names)
  expect_identical(listed_names(tryCatch(.Call(routine("distance"), diag(2), diag(2), "?", TRUE),
                                         error = identity)),
                   subspace_metrics())
  X <- unit(3, 1:2)
  Y <- cbind(c(1, 0, 0), c(0, 0.6, 0.8))
  for (m in metric_names) {
    expect_identical(subspace_dist(X, Y, m, orthonormalize = FALSE, precision = "single"),
                     pairdist(X, Y, m))
  }
})

test_that("metric is matched like match.arg: exactly or by a unique prefix", {
  X <- unit(3, 1:2)
  Y <- cbind(c(1, 0, 0), c(0, 0.6, 0.8))
  cases <- c(a = "asimov", b = "binetcauchy", c = "chordal", chord = "chordal", f = "fubinistudy",
             g = "geodesic", m = "martin", procr = "procrustes", proj = "projection", s = "spectral",
             spectral = "spectral")
  for (prefix in names(cases)) {
    expect_identical(subspace_dist(X, Y, prefix), subspace_dist(X, Y, cases[[prefix]]))
  }
  expect_identical(attr(subspace_pdist(list(X, Y), "proj"), "method"), "projection")
  # unknown names (with the nearest one where it is near), ambiguous
  # prefixes, and what is not one string
  unknown <- c("", "euclidean", "Chordal", "chordal ", "procrustse", "spectra1", "xyz")
  not_one <- list(NA_character_, 1, c("chordal", "martin"), NULL, character(), factor("chordal"))
  calls <- c(lapply(unknown, function(m) bquote(subspace_dist(X, Y, .(m)))),
             lapply(c("p", "pro"), function(m) bquote(subspace_pdist2(list(X), list(Y), .(m)))),
             lapply(not_one, function(m) bquote(subspace_pdist(list(X), .(m)))))
  expect_snapshot(errors_of(calls, "velmora_metric_error"))
})

test_that("each check names the argument and the element", {
  good <- unit(4, 1:2)
  cases <- alist(
    principal_angles(letters[1:4], good),
    subspace_dist(good, data.frame(a = 1:4)),
    subspace_pdist(list(good, prcomp(iris[1:4]))),
    subspace_dist(good),
    principal_angles(table(1:2, 1:2, 1:2), good),
    principal_angles(good, factor(1:4)),
    principal_angles(good, noquote(matrix("a", 4, 1))),
    subspace_pdist(list(good, list(1))),
    subspace_dist(good, matrix("a", 4, 1)),
    subspace_pdist(list(good, good, matrix(as.raw(1), 4, 1))),
    subspace_pdist(list(good, NULL)),
    subspace_pdist(list(good, replace(good, 3, NA))),
    subspace_pdist(list(good, replace(good, c(7, 6), NaN))),
    subspace_pdist(list(replace(good, 1, -Inf))),
    subspace_dist(good, matrix(NA, 4, 1)),
    subspace_dist(good, c(1, 2, Inf, 3)),
    subspace_pdist(list(good, matrix(0, 4, 0))),
    principal_angles(matrix(1, 2, 3), good),
    subspace_pdist(list(good, good, unit(5, 1))),
    subspace_dist(good, unit(3, 1)),
    subspace_pdist2(list(good), list(good, unit(3, 1))),
    subspace_pdist2(list(good, matrix(0, 4, 0)), list(unit(3, 1))),
    subspace_pdist(array(c(good, good, NaN * good), c(4, 2, 3))),
    subspace_pdist(array(1, c(2, 3, 2))),
    subspace_pdist(array("a", c(2, 1, 2))),
    subspace_pdist(good),
    # a pair where a set is expected: the set is checked before the metric
    subspace_pdist(good, good),
    subspace_pdist2(1:4, list(good)),
    subspace_pdist(iris),
    subspace_pdist2(list(good), NULL),
    subspace_dist(good, good, orthonormalize = NA),
    subspace_pdist(list(good), orthonormalize = "yes")
  )
  expect_snapshot(errors_of(cases))
})

test_that("every check runs before any work: the first set's QR waits for the second's checks", {
  dependent <- cbind(c(1, 0, 0, 0), c(2, 0, 0, 0))
  expect_snapshot(errors_of(alist(
    subspace_pdist2(list(dependent), list(unit(3, 1))),
    subspace_pdist2(list(dependent), list(unit(4, 1))),
    principal_angles(unit(4, 1), cbind(1, 1:4, 2:5))
  ), c("velmora_error", "velmora_rank_error", "velmora_rank_error")))
})

test_that("orthonormalize = FALSE takes orthonormal bases as they are, and only those", {
  data <- orthonormal_set(9)
  for (m in c("chordal", "martin", "asimov")) {
    d <- subspace_pdist(data, m, orthonormalize = FALSE, precision = "single")
    D <- pdist(data, m)
    expect_identical(as.vector(d), D[lower.tri(D)])
    expect_identical(unname(as.matrix(d)), D)
    expect_identical(subspace_pdist2(data, data[1:3], m, orthonormalize = FALSE, precision = "single"),
                     pdist2(data, data[1:3], m))
  }
  expect_identical(principal_angles(data[[2]], data[[3]], orthonormalize = FALSE, precision = "single"),
                   as.vector(prangles(data[[2]], data[[3]])))
  scaled <- data
  scaled[[4]] <- scaled[[4]] * 2
  expect_snapshot(errors_of(alist(subspace_pdist(scaled, orthonormalize = FALSE)),
                            "velmora_orthonormal_error"))
  # a deviation within the tolerance passes
  nudged <- data[[4]] * (1 + 1e-9)
  expect_silent(subspace_dist(nudged, data[[1]], orthonormalize = FALSE))
})

test_that("orthonormalize = TRUE: only the spans matter", {
  data <- orthonormal_set(6)
  set.seed(21)
  spanning <- lapply(data, function(Q) {
    p <- ncol(Q)
    Q %*% (matrix(rnorm(p * p), p) + diag(3, p))
  })
  for (m in subspace_metrics()) {
    expect_equal(as.vector(subspace_pdist(spanning, m)), as.vector(subspace_pdist(data, m)),
                 tolerance = 1e-5)
  }
  expect_equal(principal_angles(spanning[[3]], spanning[[5]]),
               principal_angles(data[[3]], data[[5]]), tolerance = 1e-5)
  # integer and logical spanning sets
  expect_identical(principal_angles(matrix(c(1L, 1L, 0L, 0L, 0L, 2L), 3), matrix(c(TRUE, FALSE, FALSE), 3)),
                   principal_angles(matrix(c(1, 1, 0, 0, 0, 2), 3), matrix(c(1, 0, 0), 3)))
})

test_that("subspace_pdist returns a \"dist\" object as stats::dist does", {
  data <- orthonormal_set(5)
  names(data) <- paste0("s", 1:5)
  d <- subspace_pdist(data, "spectr")
  ref <- stats::dist(matrix(1:10, 5, dimnames = list(names(data), NULL)))
  expect_s3_class(d, "dist")
  expect_identical(names(attributes(d)), names(attributes(ref)))
  expect_identical(attr(d, "Size"), 5L)
  expect_identical(attr(d, "Labels"), names(data))
  expect_false(attr(d, "Diag"))
  expect_false(attr(d, "Upper"))
  expect_identical(attr(d, "method"), "spectral")
  expect_identical(attr(d, "call"), quote(subspace_pdist(data = data, metric = "spectr")))
  expect_length(d, 10)
  m <- as.matrix(d)
  expect_identical(dimnames(m), list(names(data), names(data)))
  expect_identical(m[3, 1], subspace_dist(data[[1]], data[[3]], "spectral"))
  expect_identical(as.vector(stats::as.dist(m)), as.vector(d))
  hc <- stats::hclust(d)
  expect_identical(hc$labels, names(data))
  expect_identical(hc$dist.method, "spectral")
  expect_identical(dim(stats::cmdscale(d, k = 2)), c(5L, 2L))
  expect_output(print(d), "s2")
  # no names, no Labels: as stats::dist without row names
  u <- subspace_pdist(unname(data))
  expect_null(attr(u, "Labels"))
  expect_identical(names(attributes(u)), names(attributes(stats::dist(matrix(1:10, 5)))))
  expect_identical(dimnames(as.matrix(u)), list(as.character(1:5), as.character(1:5)))
})

test_that("empty and single sets", {
  d0 <- subspace_pdist(list())
  expect_s3_class(d0, "dist")
  expect_identical(attr(d0, "Size"), 0L)
  expect_length(d0, 0)
  d1 <- subspace_pdist(list(a = unit(3, 1)))
  expect_identical(attr(d1, "Size"), 1L)
  expect_identical(dim(as.matrix(d1)), c(1L, 1L))
  expect_identical(subspace_pdist2(list(), list(unit(3, 1))), matrix(numeric(), 0, 1))
  expect_identical(subspace_pdist2(list(unit(3, 1)), list(b = unit(3, 1)))[1, "b"], c(b = 0))
})

test_that("arrays and lists give the same result, names becoming labels", {
  data <- orthonormal_set(4, p = 2)
  arr <- array(unlist(data), c(5, 2, 4), dimnames = list(NULL, NULL, c("w", "x", "y", "z")))
  named <- setNames(data, c("w", "x", "y", "z"))
  expect_identical(as.vector(subspace_pdist(arr, "martin")), as.vector(subspace_pdist(named, "martin")))
  expect_identical(attr(subspace_pdist(arr), "Labels"), c("w", "x", "y", "z"))
  D2 <- subspace_pdist2(arr, data[1:2])
  expect_identical(dimnames(D2), list(c("w", "x", "y", "z"), NULL))
  expect_identical(unname(D2), subspace_pdist2(data, data[1:2]))
  D3 <- subspace_pdist2(data[1:2], named)
  expect_identical(dimnames(D3), list(NULL, c("w", "x", "y", "z")))
  expect_null(dimnames(subspace_pdist2(data, data)))
  # one-column slices stay matrices
  arr1 <- array(unlist(orthonormal_set(3, p = 1)), c(5, 1, 3))
  expect_identical(as.vector(subspace_pdist(arr1)), as.vector(subspace_pdist(orthonormal_set(3, p = 1))))
  # integer arrays
  int_arr <- array(c(1L, 0L, 0L, 0L, 1L, 0L, 1L, 1L, 0L), c(3, 1, 3))
  expect_identical(as.vector(subspace_pdist(int_arr)), as.vector(subspace_pdist(list(unit(3, 1), unit(3, 2), matrix(c(1, 1, 0), 3)))))
})

test_that("principal_angles and subspace_dist return plain values", {
  X <- unit(4, 1:3)
  Y <- cbind(c(1, 0, 0, 0), c(0, 0, 0.6, 0.8))
  a <- principal_angles(X, Y)
  expect_null(attributes(a))
  expect_type(a, "double")
  expect_length(a, 2)
  expect_false(is.unsorted(a))
  d <- subspace_dist(X, Y)
  expect_null(attributes(d))
  expect_length(d, 1)
  expect_identical(subspace_dist(unit(3, 1), unit(3, 2), "martin"), Inf)
})

test_that("bases users have at hand: vectors, classed matrices, Matrix matrices", {
  good <- unit(4, 1:2)
  plain <- function(x) matrix(as.vector(x), nrow(x))
  # a vector spans one dimension, alone or in a set
  expect_identical(principal_angles(c(1, 1, 0, 0), good), principal_angles(cbind(c(1, 1, 0, 0)), good))
  expect_identical(as.vector(subspace_pdist(list(c(1, 2, 0, 1), good, 1:4))),
                   as.vector(subspace_pdist(list(cbind(c(1, 2, 0, 1)), good, cbind(1:4)))))
  # a matrix of any class counts by its storage and dim
  stocks <- EuStockMarkets[1:50, ]
  expect_identical(principal_angles(stocks[, 1:2], stocks[, 3:4]),
                   principal_angles(plain(stocks[, 1:2]), plain(stocks[, 3:4])))
  tab <- table(c(1, 2, 2, 3, 3, 3, 4), c(1, 1, 2, 2, 3, 3, 3))
  expect_identical(subspace_dist(tab, good, "martin"), subspace_dist(plain(tab), good, "martin"))
  expect_identical(subspace_dist(ts(unit(3, 1:2)), unit(3, 2:3), orthonormalize = FALSE),
                   subspace_dist(unit(3, 1:2), unit(3, 2:3), orthonormalize = FALSE))
  skip_if_not_installed("Matrix")
  M <- cbind(c(1, 0, 2, 0), c(0, 0, 1, 3))
  for (m in list(Matrix::Matrix(M), Matrix::Matrix(M, sparse = TRUE))) {
    expect_identical(principal_angles(m, good), principal_angles(M, good))
    expect_identical(subspace_pdist2(list(m), list(good, m)), subspace_pdist2(list(M), list(good, M)))
  }
})

test_that("columns of tiny or huge scale span what they span", {
  e1 <- unit(3, 1)
  expect_identical(principal_angles(matrix(c(1e-320, 0, 0), 3), e1), 0)
  expect_identical(principal_angles(cbind(c(0, 5e-324, 0), c(1e-310, 0, 0)), unit(3, 1:2)), c(0, 0))
  expect_equal(principal_angles(cbind(c(1e300, 1e300, 0), c(0, 1e-300, 1e-300)), unit(3, 1:2)),
               principal_angles(cbind(c(1, 1, 0), c(0, 1, 1)), unit(3, 1:2)), tolerance = 1e-7)
  expect_equal(subspace_dist(c(1.5e308, -1.5e308, 0), c(1, -1, 0)), 0)
  # dependent or zero columns stay a rank error at any scale
  expect_error(principal_angles(cbind(c(1e-320, 0, 0), c(2e-320, 0, 0)), e1), class = "velmora_rank_error")
  expect_error(principal_angles(cbind(c(1e300, 1, 0), 0), e1), class = "velmora_rank_error")
})
