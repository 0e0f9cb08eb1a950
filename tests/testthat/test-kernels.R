values_of <- function(res) vapply(res, `[[`, numeric(1), "value")
failures_of <- function(res) vapply(res, function(r) paste(r$class, r$message), character(1))

test_that("the kernels give the exact values for angles (0.5, 1.0)", {
  k2 <- c(asimov = 1.0, binetcauchy = 0.8804387450218201, chordal = 0.9684638381004333,
          fubinistudy = 1.076786756515503, martin = 1.221647024154663,
          procrustes = 1.0789951086044312, projection = 0.8414709568023682,
          spectral = 0.9588510990142822)
  k1 <- c(asimov = 0.5, binetcauchy = 0.4794255495071411, chordal = 0.4794255495071411,
          fubinistudy = 0.5, martin = 0.5110464692115784, procrustes = 0.4948079288005829,
          projection = 0.4794255495071411, spectral = 0.4948079288005829)
  # Every value is a single-precision number; rounding the literals to single
  # keeps them exact where R parses decimals with less precision (valgrind).
  k2[] <- single_round(k2)
  k1[] <- single_round(k1)
  expect_identical(values_of(run_kernels(c(0.5, 1.0), 2)), k2)
  expect_identical(values_of(run_kernels(c(0.5, 1.0), 1)), k1)
})

test_that("one right angle, as pi/2 or as its single-precision value", {
  for (theta in c(pi / 2, 1.5707963705062866)) {
    expect_identical(values_of(run_kernels(theta, 1)),
                     c(asimov = theta, binetcauchy = 1.0, chordal = 1.0,
                       fubinistudy = 1.5707963705062866, martin = Inf,
                       procrustes = 1.4142135381698608, projection = 1.0,
                       spectral = 1.4142135381698608))
  }
  expect_identical(values_of(run_kernels(0, 1)), setNames(numeric(8), metric_names))
})

test_that("bounds: k <= 0 and k > n", {
  oob <- paste("std::logic_error", bounds_msg)
  empty <- run_kernels(numeric(), 0)
  last_only <- c("asimov", "projection", "spectral")
  expect_identical(failures_of(empty)[last_only], setNames(rep(oob, 3), last_only))
  expect_identical(values_of(empty)[setdiff(metric_names, last_only)],
                   c(binetcauchy = 0, chordal = 0, fubinistudy = 0, martin = 0, procrustes = 0))
  for (k in c(-1L, -2147483647L)) {
    expect_identical(failures_of(run_kernels(c(0.5, 1), k))[last_only],
                     setNames(rep(oob, 3), last_only))
  }
  for (angles in list(numeric(), 0.5, c(0.5, 1, 1.2))) {
    res <- run_kernels(angles, length(angles) + 1L)
    expect_identical(unname(failures_of(res)), rep(oob, 8))
  }
  out <- NULL
  expect_identical(console_of(.Call(getNativeSymbolInfo("driver_kernels", driver()), 0.5, 2L)),
                   rep(c("", paste("error:", bounds_msg)), 8))
})

test_that("Martin is infinite for orthogonal directions and NaN for NaN", {
  martin <- function(angles) run_kernels(angles, length(angles))$martin$value
  expect_identical(martin(c(0.2, 1.5707963705062866)), Inf)
  expect_identical(martin(c(0.2, 2)), Inf)
  expect_identical(martin(c(0.2, NaN)), NaN)
  expect_identical(martin(c(NaN, pi / 2)), NaN)
  expect_identical(martin(c(pi / 2, NaN)), NaN)
  # the angle just below the single-precision right angle has a positive cosine
  below <- 1.5707962512969971
  expect_true(is.finite(martin(below)))
  expect_identical(run_kernels(NaN, 1)$asimov$value, NaN)
})

test_that("the pair distance selects the kernel by its whole, exact name", {
  set.seed(2)
  X <- qr.Q(qr(matrix(rnorm(30), 10, 3)))
  Y <- qr.Q(qr(matrix(rnorm(20), 10, 2)))
  angles <- as.vector(prangles(X, Y))
  by_kernel <- values_of(run_kernels(angles, length(angles)))
  for (m in metric_names) {
    expect_identical(pairdist(X, Y, m), by_kernel[[m]])
    expect_identical(run_pairdist(X, Y, m)$value, by_kernel[[m]])
  }
  expect_identical(pairdist(X, Y, "asimov"), max(angles))
})

test_that("a name that matches no metric is an error, not a zero", {
  msg <- function(name) paste0('unknown metric "', name, '"; expected one of ',
                               paste0('"', metric_names, '"', collapse = ", "))
  X <- unit(3, 1:2)
  for (name in c("Chordal", "chordal ", " chordal", "", "NA", "chord")) {
    expect_cpp_error(pairdist(X, X, name), msg(name), "std::invalid_argument")
    expect_identical(console_of(pairdist(X, X, name)), character())
  }
  expect_cpp_error(pairdist(X, X, NA_character_), msg("NA"), "std::invalid_argument")
  # a name with an embedded NUL matches nothing either
  res <- run_pairdist(X, X, c(charToRaw("chordal"), as.raw(0)))
  expect_identical(res$class, "std::invalid_argument")
  expect_true(startsWith(res$message, 'unknown metric "chordal'))
  # principal angles come first: their failure wins over the name
  expect_cpp_error(pairdist(matrix(0, 5, 2), matrix(0, 4, 3), "nope"),
                   "matrix multiplication: incompatible matrix dimensions: 2x5 and 4x3",
                   "std::logic_error")
  expect_cpp_error(pairdist(matrix(0, 4, 2), matrix(0, 4, 0), "nope"), msg("nope"),
                   "std::invalid_argument")
})

test_that("pairs with no angles, and asimov with k = 2", {
  empty <- matrix(0, 4, 0)
  X <- unit(4, 1:2)
  expect_cpp_error(pairdist(X, empty, "asimov"), bounds_msg, "std::logic_error")
  expect_identical(pairdist(X, empty, "chordal"), 0)
  expect_identical(pairdist(X, empty, "fubinistudy"), 0)
  set.seed(3)
  A <- qr.Q(qr(matrix(rnorm(16), 8, 2)))
  B <- qr.Q(qr(matrix(rnorm(40), 8, 5)))
  a <- as.vector(prangles(A, B))
  expect_length(a, 2)
  expect_identical(pairdist(A, B, "asimov"), a[2])
  expect_identical(pairdist(A, B, "asimov"), max(a))
})

test_that("the pair routine returns a plain double of length 1", {
  d <- pairdist(unit(3, 1), unit(3, 2), "chordal")
  expect_identical(d, 1)
  expect_null(attributes(d))
})
