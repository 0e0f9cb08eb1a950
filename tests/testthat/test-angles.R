half_pi_single <- 1.5707963705062866

test_that("principal angles take the exact single-precision values", {
  cases <- list(
    list(unit(3, 1:2), unit(3, 1:2), c(0, 0)),
    list(unit(3, 1), unit(3, 2), half_pi_single),
    list(matrix(1), matrix(0.5), 1.0471975803375244),
    list(matrix(1), matrix(-0.5), 1.0471975803375244),
    list(matrix(1), matrix(0.9999999701976776), 0),
    list(matrix(1), matrix(0.9999999403953552), 0.0003452669770922512),
    # singular value 2, above 1: guarded to 0, the basis is not normalised
    list(matrix(c(2, 0, 0)), unit(3, 1), 0),
    list(matrix(1), matrix(1 + 2^-52), 0)
  )
  for (cs in cases) {
    got <- prangles(cs[[1]], cs[[2]])
    expect_identical(got, matrix(cs[[3]], ncol = 1))
  }
})

test_that("angles come back as a k-by-1 matrix, smallest first, without dimnames", {
  set.seed(1)
  X <- qr.Q(qr(matrix(rnorm(40), 8, 5)))
  Y <- qr.Q(qr(matrix(rnorm(24), 8, 3)))
  dimnames(X) <- list(letters[1:8], LETTERS[1:5])
  a <- prangles(X, Y)
  expect_identical(dim(a), c(3L, 1L))
  expect_null(dimnames(a))
  expect_false(is.unsorted(a))
  b <- prangles(Y[, 1:2], X)
  expect_identical(dim(b), c(2L, 1L))
  expect_lte(b[1], b[2])
  # every angle is a single-precision value
  expect_identical(a, matrix(single_round(a), ncol = 1))
})

test_that("empty and zero-row bases", {
  expect_identical(prangles(matrix(0, 4, 3), matrix(0, 4, 0)), matrix(numeric(), 0, 1))
  expect_identical(prangles(matrix(0, 0, 2), matrix(0, 0, 3)),
                   matrix(half_pi_single, 2, 1))
})

test_that("integer and logical matrices convert like doubles; dimnames are ignored", {
  X <- matrix(c(1L, 0L, 0L, 0L, 1L, 0L), 3)
  Y <- matrix(c(1L, 1L, 0L), 3)
  expect_identical(prangles(X, Y), prangles(X * 1.0, Y * 1.0))
  expect_identical(prangles(X == 1L, Y), prangles(X * 1.0, Y * 1.0))
  expect_identical(prangles(matrix(as.raw(X), 3), Y), prangles(X * 1.0, Y * 1.0))
  Xn <- X; dimnames(Xn) <- list(c("a", "b", "c"), NULL)
  expect_identical(prangles(Xn, Y), prangles(X, Y))
})

test_that("conversion failures carry their message and class", {
  not_matrix <- list(1:3, data.frame(a = 1:3), array(1:8, c(2, 2, 2)), array(1:3, 3), NULL)
  for (bad in not_matrix) {
    expect_cpp_error(prangles(bad, diag(3)), "Not a matrix.", "Rcpp::not_a_matrix")
    expect_cpp_error(prangles(diag(3), bad), "Not a matrix.", "Rcpp::not_a_matrix")
  }
  expect_cpp_error(prangles(diag(2), matrix("a", 2, 2)),
                   "Not compatible with requested type: [type=character; target=double].",
                   "Rcpp::not_compatible")
  expect_cpp_error(prangles(matrix(list(1, 2), 1), diag(1)),
                   "Not compatible with requested type: [type=list; target=double].",
                   "Rcpp::not_compatible")
  # a one-column matrix is accepted where the bare vector is not
  expect_identical(dim(prangles(matrix(1:3), matrix(1:3))), c(1L, 1L))
})

test_that("Y is converted before X", {
  expect_cpp_error(prangles(matrix("a"), 1:3), "Not a matrix.", "Rcpp::not_a_matrix")
  expect_cpp_error(prangles(1:3, matrix("a")),
                   "Not compatible with requested type: [type=character; target=double].",
                   "Rcpp::not_compatible")
})

test_that("mismatched rows and oversized products fail in Armadillo's words", {
  expect_cpp_error(prangles(matrix(0, 5, 2), matrix(0, 4, 3)),
                   "matrix multiplication: incompatible matrix dimensions: 2x5 and 4x3",
                   "std::logic_error")
  # 70000 x 70000 would exceed 32-bit element counts; nothing is allocated
  expect_cpp_error(prangles(matrix(0, 1, 70000), matrix(0, 1, 70000)), size_msg,
                   "std::logic_error")
  # the rows are compared first
  expect_cpp_error(prangles(matrix(0, 1, 70000), matrix(0, 2, 70000)),
                   "matrix multiplication: incompatible matrix dimensions: 70000x1 and 2x70000",
                   "std::logic_error")
})

test_that("Armadillo writes its error line to R's console before the error", {
  expect_identical(console_of(prangles(matrix(0, 5, 2), matrix(0, 4, 3))),
                   c("", "error: matrix multiplication: incompatible matrix dimensions: 2x5 and 4x3"))
  expect_identical(console_of(prangles(matrix(0, 1, 70000), matrix(0, 1, 70000))),
                   c("", paste("error:", size_msg)))
  # conversion errors are Rcpp's and write nothing
  expect_identical(console_of(prangles(1:3, diag(3))), character())
})

test_that("the condition names the R function that called the routine", {
  caller <- function() prangles(1:3, diag(3))
  err <- tryCatch(caller(), error = identity)
  expect_identical(conditionCall(err)[[1]], as.name("prangles"))
  expect_true("cppstack" %in% names(unclass(err)))
})

test_that("a NaN entry gives NaN angles or the decomposition failure", {
  err <- expect_cpp_error(prangles(matrix(c(NaN, 0), 2), unit(2, 1)),
                          "svd(): decomposition failed", "std::runtime_error")
  expect_identical(console_of(prangles(matrix(c(Inf, 0), 2), unit(2, 1))),
                   c("", "error: svd(): decomposition failed"))
})

test_that("only the registered routines can be called", {
  routines <- getDLLRegisteredRoutines("Velmora")
  # the original four first, the later ones after them
  params <- c(prangles = 2L, pairdist = 3L, pdist = 2L, pdist2 = 3L, metrics = 0L, angles = 3L,
              vectors = 2L, distance = 4L, cores = 0L, within = 7L, between = 8L, paired = 8L,
              log = 2L, exp = 2L, geodesic = 3L, mean = 6L, knn = 10L,
              knn_clear = 2L, knn_merge = 4L, knn_result = 4L, bases = 4L,
              product_path = 0L, allocate = 1L, mean_memory = 5L, can_allocate = 1L,
              place = 5L, hold_sigint = 1L, metric_table = 0L, dist_offset = 2L,
              limits = 0L, complex_angles = 2L, prepare = 3L, prepared_live = 1L,
              prepared_release = 1L, radius = 9L, radius_result = 3L, stack_complex = 2L,
              index_knn = 9L, index_radius = 9L)
  expect_identical(names(routines$.Call), paste0("_Velmora_cpp_", names(params)))
  expect_identical(vapply(routines$.Call, `[[`, integer(1), "numParameters"),
                   setNames(params, paste0("_Velmora_cpp_", names(params))))
  for (kind in c(".C", ".Fortran", ".External")) expect_length(routines[[kind]], 0)
  expect_error(.Call(routine("prangles"), diag(2), diag(2), diag(2)),
               "Incorrect number of arguments \\(3\\), expecting 2")
  expect_error(.Call("cpp_prangles", diag(2), diag(2), PACKAGE = "Velmora"))
  expect_error(.Call("R_init_Velmora", NULL, PACKAGE = "Velmora"))
})

test_that("an empty basis or one of other rows is named as such", {
  X <- diag(3)[, 1:2]
  for (call in list(quote(principal_angles(X, numeric(0))), quote(principal_angles(numeric(0), X)),
                    quote(subspace_dist(X, matrix(0, 0, 1))), quote(principal_angles(X, matrix(1, 2, 3))),
                    quote(subspace_pdist(list(X, numeric(0)))))) {
    expect_error(eval(call), class = "velmora_error")
  }
  expect_snapshot(error = TRUE, principal_angles(X, numeric(0)))
  expect_snapshot(error = TRUE, principal_angles(numeric(0), X))
  expect_snapshot(error = TRUE, subspace_dist(X, matrix(0, 0, 1)))
  expect_snapshot(error = TRUE, principal_angles(X, matrix(1, 2, 3)))
  expect_snapshot(error = TRUE, subspace_pdist(list(X, numeric(0))))
})
