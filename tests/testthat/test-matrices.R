random_bases <- function(count, n = 6, p = c(1, 2, 3), seed = 10) {
  set.seed(seed)
  lapply(seq_len(count), function(i) qr.Q(qr(matrix(rnorm(n * p[(i - 1) %% length(p) + 1]), n))))
}

test_that("pdist is exactly symmetric, zero on the diagonal, each pair as pairdist", {
  data <- random_bases(7)
  for (m in metric_names) {
    D <- pdist(data, m)
    expect_identical(dim(D), c(7L, 7L))
    expect_identical(D, t(D))
    expect_identical(diag(D), numeric(7))
    for (i in 1:6) for (j in (i + 1):7) {
      expect_identical(D[i, j], pairdist(data[[i]], data[[j]], m))
    }
  }
})

test_that("pdist2 computes every ordered pair, the diagonal of a set with itself too", {
  data1 <- random_bases(4, seed = 11)
  data2 <- random_bases(3, p = c(2, 4), seed = 12)
  for (m in c("chordal", "martin", "asimov")) {
    D <- pdist2(data1, data2, m)
    expect_identical(dim(D), c(4L, 3L))
    expect_identical(D, outer(1:4, 1:3, Vectorize(function(i, j) pairdist(data1[[i]], data2[[j]], m))))
  }
  # with itself: the diagonal is computed, not forced to zero
  S <- pdist2(data1, data1, "procrustes")
  expect_identical(diag(S), vapply(data1, function(X) pairdist(X, X, "procrustes"), 0))
  half <- list(0.5 * unit(3, 1:2), unit(3, 1))
  expect_identical(diag(pdist2(half, half, "chordal"))[1], pairdist(half[[1]], half[[1]], "chordal"))
  expect_gt(pdist2(half, half, "chordal")[1, 1], 0)
  expect_identical(S[upper.tri(S)], pdist(data1, "procrustes")[upper.tri(S)])
  # a basis that is not orthonormal: (i, j) and (j, i) are separate decompositions
  odd <- list(matrix(c(2, 0, 0, 0, 1, 0), 3), unit(3, 1))
  expect_identical(pdist2(odd, odd, "chordal")[1, 2], pairdist(odd[[1]], odd[[2]], "chordal"))
  expect_identical(pdist2(odd, odd, "chordal")[2, 1], pairdist(odd[[2]], odd[[1]], "chordal"))
})

test_that("result shapes, empty sets included", {
  one <- list(unit(3, 1))
  cases <- list(
    list(pdist(list(), "chordal"), matrix(numeric(), 0, 0)),
    list(pdist(NULL, "nope"), matrix(numeric(), 0, 0)),
    list(pdist(one, "nope"), matrix(0, 1, 1)),
    list(pdist(list(matrix(0, 5, 0)), "asimov"), matrix(0, 1, 1)),
    list(pdist2(list(), one, "chordal"), matrix(numeric(), 0, 1)),
    list(pdist2(one, list(), "nope"), matrix(numeric(), 1, 0)),
    list(pdist2(NULL, NULL, "chordal"), matrix(numeric(), 0, 0)),
    list(pdist2(list(), rep(one, 70000), "chordal"), matrix(numeric(), 0, 70000)),
    list(pdist2(rep(one, 70000), list(), "chordal"), matrix(numeric(), 70000, 0))
  )
  for (cs in cases) expect_identical(cs[[1]], cs[[2]])
  D <- pdist(rep(one, 3), "chordal")
  expect_identical(attributes(D), list(dim = c(3L, 3L)))
})

test_that("named lists, integer and logical elements", {
  data <- list(a = diag(3)[, 1:2], b = unit(3, 3), c = unit(3, 1))
  D <- pdist(data, "chordal")
  expect_null(dimnames(D))
  expect_identical(D, pdist(unname(data), "chordal"))
  expect_null(dimnames(pdist2(data, data, "chordal")))
  as_int <- lapply(data, function(X) matrix(as.integer(X), nrow(X)))
  as_lgl <- lapply(data, function(X) X == 1)
  expect_identical(pdist(as_int, "chordal"), D)
  expect_identical(pdist(as_lgl, "chordal"), D)
  expect_identical(pdist2(as_int, as_lgl, "chordal"), pdist2(data, data, "chordal"))
})

test_that("the first failing pair in loop order decides the error", {
  good <- unit(4, 1:2)
  bad <- unit(5, 1)
  # only element 3 (index 2) has other rows: pair (0, 2) fails
  expect_cpp_error(pdist(list(good, good, bad), "chordal"),
                   "matrix multiplication: incompatible matrix dimensions: 2x4 and 5x1",
                   "std::logic_error")
  expect_cpp_error(pdist(list(bad, good, good), "chordal"),
                   "matrix multiplication: incompatible matrix dimensions: 1x5 and 4x2",
                   "std::logic_error")
  # a NaN in element 2 fails before a mismatch further on
  nan <- good
  nan[1, 1] <- NaN
  expect_cpp_error(pdist(list(good, nan, bad), "chordal"), "svd(): decomposition failed",
                   "std::runtime_error")
  expect_cpp_error(pdist2(list(good), list(good, bad, nan), "chordal"),
                   "matrix multiplication: incompatible matrix dimensions: 2x4 and 5x1",
                   "std::logic_error")
  expect_cpp_error(pdist2(list(bad, good), list(good), "spectral"),
                   "matrix multiplication: incompatible matrix dimensions: 1x5 and 4x2",
                   "std::logic_error")
  expect_identical(console_of(pdist(list(good, bad), "chordal")),
                   c("", "error: matrix multiplication: incompatible matrix dimensions: 2x4 and 5x1"))
})

test_that("an unknown name is an error from every routine once a pair is computed", {
  msg <- paste0('unknown metric "Chordal"; expected one of ',
                paste0('"', metric_names, '"', collapse = ", "))
  data <- random_bases(3)
  expect_cpp_error(pairdist(data[[1]], data[[2]], "Chordal"), msg, "std::invalid_argument")
  expect_cpp_error(pdist(data, "Chordal"), msg, "std::invalid_argument")
  expect_cpp_error(pdist2(data, data[1], "Chordal"), msg, "std::invalid_argument")
  # angles first: a failing first pair wins over the name
  expect_cpp_error(pdist(list(unit(4, 1), unit(5, 1)), "Chordal"),
                   "matrix multiplication: incompatible matrix dimensions: 1x4 and 5x1",
                   "std::logic_error")
})

test_that("conversion order: name, then the last set, then the first", {
  name_err <- "Expecting a single string value: [type=double; extent=1]."
  ok <- list(unit(3, 1))
  notmat <- list(unit(3, 1), 1:3)
  badtype <- list(matrix("a", 3, 1))
  type_err <- "Not compatible with requested type: [type=character; target=double]."
  expect_cpp_error(pdist(notmat, 1), name_err, "Rcpp::not_compatible")
  expect_cpp_error(pdist2(notmat, badtype, 1), name_err, "Rcpp::not_compatible")
  expect_cpp_error(pdist2(notmat, badtype, "chordal"), type_err, "Rcpp::not_compatible")
  expect_cpp_error(pdist2(badtype, notmat, "chordal"), "Not a matrix.", "Rcpp::not_a_matrix")
  expect_cpp_error(pdist2(notmat, ok, "chordal"), "Not a matrix.", "Rcpp::not_a_matrix")
  expect_cpp_error(pairdist(matrix("a"), 1:3, 2), sub("double", "double", name_err),
                   "Rcpp::not_compatible")
  expect_cpp_error(pairdist(matrix("a"), 1:3, "chordal"), "Not a matrix.", "Rcpp::not_a_matrix")
  # within a set, the first bad element is reported; later ones are not looked at
  expect_cpp_error(pdist(list(unit(3, 1), 1:3, matrix("a")), "chordal"), "Not a matrix.",
                   "Rcpp::not_a_matrix")
  expect_cpp_error(pdist(list(unit(3, 1), matrix("a"), 1:3), "chordal"), type_err,
                   "Rcpp::not_compatible")
})

test_that("metric names: exactly one string, nothing coerced", {
  X <- unit(3, 1)
  cases <- list(
    list(3, "double", 1), list(factor("chordal"), "integer", 1),
    list(c("chordal", "martin"), "character", 2), list(NULL, "NULL", 0),
    list(character(), "character", 0), list(list("chordal"), "list", 1),
    list(quote(chordal), "symbol", 1)
  )
  for (cs in cases) {
    msg <- sprintf("Expecting a single string value: [type=%s; extent=%d].", cs[[2]], cs[[3]])
    expect_cpp_error(pdist(list(X), cs[[1]]), msg, "Rcpp::not_compatible")
    expect_cpp_error(pdist2(list(X), list(X), cs[[1]]), msg, "Rcpp::not_compatible")
  }
  # NA is the name "NA": no metric, but no pair is computed for one basis
  expect_identical(pdist(list(X), NA_character_), matrix(0, 1, 1))
})

test_that("data that is not a list goes through as.list", {
  # a bare matrix becomes a list of numbers
  expect_cpp_error(pdist(diag(3), "chordal"), "Not a matrix.", "Rcpp::not_a_matrix")
  expect_cpp_error(pdist2(list(), diag(3), "chordal"), "Not a matrix.", "Rcpp::not_a_matrix")
  # a data frame is a list of its columns
  expect_cpp_error(pdist(data.frame(a = 1:3, b = 4:6), "chordal"), "Not a matrix.",
                   "Rcpp::not_a_matrix")
  # an environment's values, a pairlist, an expression
  env <- new.env()
  assign("A", unit(3, 1), envir = env)
  expect_identical(pdist(env, "chordal"), matrix(0, 1, 1))
  expect_identical(pdist(pairlist(unit(3, 1), unit(3, 2)), "chordal"), pdist(list(unit(3, 1), unit(3, 2)), "chordal"))
  expect_identical(dim(pdist(expression(), "chordal")), c(0L, 0L))
  # a function's as.list is its formals and body: the body is not a matrix
  expect_cpp_error(pdist(function(x) x, "chordal"), "Not a matrix.", "Rcpp::not_a_matrix")
})

test_that("an as.list that fails is reported as such, without its own text", {
  obj <- structure(list(), class = "velmora_bad_list")
  obj2 <- structure(1, class = "velmora_bad_list")
  registerS3method("as.list", "velmora_bad_list", function(x, ...) stop("private detail"),
                   envir = globalenv())
  msg <- "Could not convert using R function: as.list."
  # a list is taken as it is: no as.list call at all
  expect_identical(pdist(obj, "chordal"), matrix(numeric(), 0, 0))
  expect_cpp_error(pdist(obj2, "chordal"), msg, "Rcpp::not_compatible")
  expect_cpp_error(pdist2(list(), obj2, "chordal"), msg, "Rcpp::not_compatible")
  expect_cpp_error(pdist2(obj2, list(), "chordal"), msg, "Rcpp::not_compatible")
  # a method that returns something other than a list converts nothing
  registerS3method("as.list", "velmora_bad_list", function(x, ...) 1:3, envir = globalenv())
  expect_cpp_error(pdist(obj2, "chordal"), msg, "Rcpp::not_compatible")
  # a symbol or a call given as data is not evaluated
  expect_cpp_error(pdist(quote(stop("evaluated")), "chordal"), "Not a matrix.",
                   "Rcpp::not_a_matrix")
  expect_cpp_error(pdist(as.name("nothing_by_this_name"), "chordal"), "Not a matrix.",
                   "Rcpp::not_a_matrix")
})

test_that("sizes are refused before anything is allocated", {
  tiny <- rep(list(matrix(0, 0, 0)), 65536)
  expect_cpp_error(pdist(tiny, "chordal"), size_msg, "std::logic_error")
  expect_cpp_error(pdist2(tiny, tiny, "chordal"), size_msg, "std::logic_error")
  expect_identical(console_of(pdist(tiny, "chordal")), c("", paste("error:", size_msg)))
  # the size test comes before the name is looked at
  expect_cpp_error(pdist(tiny, "nope"), size_msg, "std::logic_error")
})

test_that("every matrix entry is the pair distance of the same two bases, whatever the shapes", {
  set.seed(13)
  shapes <- list(c(1, 1), c(40, 1), c(40, 2), c(40, 7), c(40, 33), c(40, 40), c(40, 34), c(40, 3),
                 c(40, 4), c(40, 5))
  tall <- lapply(shapes[-1], function(s) qr.Q(qr(matrix(rnorm(s[1] * s[2]), s[1]))))
  # a basis that is not orthonormal takes the same path
  tall <- c(tall, list(matrix(rnorm(80), 40)))
  for (m in c("chordal", "binetcauchy", "asimov")) {
    D <- pdist(tall, m)
    D2 <- pdist2(tall, rev(tall), m)
    for (i in seq_along(tall)) for (j in seq_along(tall)) {
      if (i < j) expect_identical(D[i, j], pairdist(tall[[i]], tall[[j]], m))
      expect_identical(D2[i, j], pairdist(tall[[i]], rev(tall)[[j]], m))
    }
  }
  expect_identical(pdist(list(matrix(2), matrix(-3)), "chordal"), matrix(0, 2, 2))
})

test_that("a set larger than one tile of the mirrored triangle is mirrored whole", {
  data <- random_bases(150, n = 8, p = 1:5, seed = 14)
  D <- pdist(data, "chordal")
  expect_identical(D, t(D))
  expect_identical(diag(D), numeric(150))
  pairs <- which(lower.tri(D), arr.ind = TRUE)
  expected <- mapply(function(i, j) pairdist(data[[j]], data[[i]], "chordal"), pairs[, 1], pairs[, 2])
  expect_identical(D[pairs], expected)
})

test_that("double precision gives a pair the same bits in either order, in every form", {
  set.seed(15)
  n <- 30
  basis <- function(p) qr.Q(qr(matrix(rnorm(n * p), n)))
  X <- basis(3)
  cases <- list(
    random = list(X, basis(3)),
    fewer_columns = list(X, basis(2)),
    more_columns = list(X, basis(5)),
    # nearly identical and identical: the sine step, once and twice
    near = list(X, qr.Q(qr(X + 1e-9 * rnorm(3 * n)))),
    same = list(X, X + 0),
    # the same span in another basis
    turned = list(X, X %*% qr.Q(qr(matrix(rnorm(9), 3))))
  )
  for (name in names(cases)) {
    A <- cases[[name]][[1]]
    B <- cases[[name]][[2]]
    expect_identical(principal_angles(A, B), principal_angles(B, A), label = name)
    for (m in subspace_metrics()) {
      expect_identical(subspace_dist(A, B, m), subspace_dist(B, A, m), label = paste(name, m))
    }
  }
  # a basis against a set, the set's matrices with each other
  set <- c(lapply(cases, `[[`, 2), list(basis(1), basis(4)))
  for (m in c("chordal", "geodesic", "martin", "asimov")) {
    expect_identical(subspace_dist(set, X, m), subspace_dist(X, set, m), label = m)
    expect_identical(subspace_pdist2(set, list(X), m)[, 1], subspace_pdist2(list(X), set, m)[1, ],
                     label = m)
    D2 <- subspace_pdist2(set, set, m)
    expect_identical(D2, t(D2), label = m)
    expect_identical(as.vector(subspace_pdist(set, m)), unname(D2[lower.tri(D2)]), label = m)
  }
})
