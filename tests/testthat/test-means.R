# Means, geodesics, log and exp maps on the Grassmann manifold.

# The first condition of `class` that expr signals (error or warning; other
# warnings are muffled): its message, classes and call exactly.
expect_condition_exactly <- function(expr, message, class, base, call) {
  found <- NULL
  withCallingHandlers(
    tryCatch(expr, error = function(e) if (inherits(e, class)) found <<- e else stop(e)),
    warning = function(w) {
      if (is.null(found) && inherits(w, class)) found <<- w
      invokeRestart("muffleWarning")
    })
  expect_s3_class(found, c(class, base))
  expect_identical(conditionMessage(found), message)
  expect_identical(conditionCall(found), call)
}

geo <- function(X, Y) subspace_dist(X, Y, "geodesic")
rot2 <- function(g) matrix(c(cos(g), sin(g), -sin(g), cos(g)), 2)
proj <- function(X) tcrossprod(qr.Q(qr(X)))
random_basis <- function(n, p) qr.Q(qr(matrix(rnorm(n * p), n)))
# subspaces about X0: exp maps of tangents of geodesic length `spread`
around <- function(X0, count, spread) {
  lapply(seq_len(count), function(i) {
    V <- matrix(rnorm(length(X0)), nrow(X0))
    V <- V - X0 %*% crossprod(X0, V)
    subspace_exp(X0, spread * V / norm(V, "F"))
  })
}
# the gradient at `at`: the tangent part of the mean log map
mean_log_norm <- function(at, data) {
  G <- Reduce(`+`, lapply(data, function(Y) subspace_log(at, Y))) / length(data)
  norm(G - at %*% crossprod(at, G), "F")
}

test_that("the log map is exact in closed form, tiny angles included", {
  # X = span(e1, e2); Y's columns turned by a and b towards e3 and e4, so
  # that Log_X(Y) = [a e3, b e4]; rotated inside the planes (the log turns
  # with X's basis) and in the whole space
  set.seed(50)
  Q <- random_basis(6, 6)
  E <- diag(6)[, 1:2]
  cases <- list(c(1e-9, 2e-9), c(1e-12, 3e-12), c(0, 1e-9), c(1e-5, 1e-5), c(1e-4, 3e-4),
                c(0.01, 0.02), c(0.3, 1.2))
  for (ab in cases) {
    Yn <- cbind(c(cos(ab[1]), 0, sin(ab[1]), 0, 0, 0), c(0, cos(ab[2]), 0, sin(ab[2]), 0, 0))
    Vn <- cbind(c(0, 0, ab[1], 0, 0, 0), c(0, 0, 0, ab[2], 0, 0))
    for (R in list(diag(6), Q)) {
      G <- rot2(0.5)
      V <- subspace_log(R %*% E %*% G, R %*% Yn %*% rot2(-1.1))
      expect_lte(max(abs(V - R %*% Vn %*% G)), 4 * 2^-53)
    }
  }
  # exp undoes log, and the log's norm is the geodesic distance
  X <- random_basis(7, 3)
  Y <- random_basis(7, 3)
  V <- subspace_log(X, Y)
  expect_lte(max(abs(crossprod(X, V))), 1e-15)
  expect_equal(norm(V, "F"), geo(X, Y), tolerance = 1e-14)
  Z <- subspace_exp(X, V)
  expect_lte(max(abs(crossprod(Z) - diag(3))), 4 * .Machine$double.eps)
  expect_lte(geo(Z, Y), 1e-14)
})

test_that("geodesic points are t d from X and (1 - t) d from Y", {
  set.seed(7)
  t <- c(0, 0.1, 0.5, 0.9, 1)
  X <- random_basis(9, 3)
  for (spread in c(1e-9, 1e-4, 1, 2)) {
    Y <- around(X, 1, spread)[[1]]
    d <- geo(X, Y)
    points <- subspace_geodesic(X, Y, t)
    expect_length(points, length(t))
    for (i in seq_along(t)) {
      P <- points[[i]]
      expect_lte(max(abs(crossprod(P) - diag(3))), 4 * .Machine$double.eps)
      expect_lte(abs(geo(X, P) - t[i] * d), 1e-10 * t[i] * d + 8 * 2^-53)
      expect_lte(abs(geo(P, Y) - (1 - t[i]) * d), 1e-10 * (1 - t[i]) * d + 8 * 2^-53)
    }
  }
  # one t gives one basis, not a list
  expect_identical(subspace_geodesic(X, Y, 0.5), points[[3]])
})

test_that("the mean of two subspaces is their geodesic midpoint", {
  set.seed(11)
  X <- random_basis(8, 2)
  Y <- random_basis(8, 2)
  mid <- subspace_geodesic(X, Y, 0.5)
  m <- subspace_mean(list(X, Y))
  expect_lte(geo(m, mid), 1e-12)
  expect_equal(c(geo(m, X), geo(m, Y)), rep(geo(X, Y) / 2, 2), tolerance = 1e-12)
  expect_lt(attr(m, "gradient_norm"), 1e-10)
})

test_that("symmetric configurations have their centre as mean", {
  # lines at +-theta about e1, and cones of lines and of planes about a
  # fixed line or plane: every rotation about the centre permutes the set
  cone <- function(theta, count) {
    lapply(2 * pi * seq_len(count) / count, function(phi) {
      cbind(c(cos(theta), sin(theta) * cos(phi), sin(theta) * sin(phi)))
    })
  }
  planes <- function(theta, count) {
    lapply(2 * pi * seq_len(count) / count, function(phi) {
      cbind(c(1, 0, 0, 0), c(0, cos(theta), sin(theta) * cos(phi), sin(theta) * sin(phi)))
    })
  }
  cases <- list(
    list(data = list(c(cos(0.4), sin(0.4)), c(cos(0.4), -sin(0.4))), centre = c(1, 0)),
    list(data = cone(0.6, 5), centre = c(1, 0, 0)),
    list(data = planes(0.7, 3), centre = diag(4)[, 1:2])
  )
  for (case in cases) {
    for (method in c("karcher", "chordal")) {
      expect_lte(geo(subspace_mean(case$data, method), case$centre), 1e-14)
    }
  }
})

test_that("the chordal mean spans the top eigenvectors of the sum of projectors", {
  set.seed(3)
  data <- lapply(1:6, function(i) random_basis(5, 2))
  w <- c(1, 2, 0.5, 3, 1, 0.25)
  S <- Reduce(`+`, Map(function(X, wi) wi * tcrossprod(X), data, w))
  top <- eigen(S, symmetric = TRUE)$vectors[, 1:2]
  m <- subspace_mean(data, "chordal", weights = w)
  expect_lte(max(abs(crossprod(m) - diag(2))), 4 * .Machine$double.eps)
  expect_lte(max(abs(tcrossprod(m) - tcrossprod(top))), 1e-13)
  expect_null(attr(m, "iterations"))
})

test_that("weights: 0 leaves a subspace out, whole numbers repeat it", {
  set.seed(5)
  X0 <- random_basis(6, 2)
  data <- around(X0, 4, 0.4)
  for (method in c("karcher", "chordal")) {
    expect_identical(subspace_mean(data, method, weights = c(1, 0, 1, 1)),
                     subspace_mean(data[-2], method))
    repeated <- subspace_mean(data[c(1, 1, 1, 2, 3, 4, 4)], method)
    weighted <- subspace_mean(data, method, weights = c(3, 1, 1, 2))
    expect_lte(max(abs(proj(weighted) - proj(repeated))), 1e-13)
    # only the ratios matter
    expect_lte(max(abs(proj(weighted) - proj(subspace_mean(data, method, weights = c(6, 2, 2, 4))))),
               1e-13)
  }
})

test_that("means and geodesic points turn with a common rotation of the inputs", {
  set.seed(9)
  R <- random_basis(7, 7)
  X0 <- random_basis(7, 3)
  data <- around(X0, 5, 0.5)
  turned <- lapply(data, function(X) R %*% X)
  for (method in c("karcher", "chordal")) {
    expect_lte(geo(subspace_mean(turned, method), R %*% subspace_mean(data, method)), 1e-13)
  }
  for (t in c(0.3, 1)) {
    expect_lte(geo(subspace_geodesic(turned[[1]], turned[[2]], t),
                   R %*% subspace_geodesic(data[[1]], data[[2]], t)), 1e-13)
  }
})

test_that("the Karcher mean of nearly identical subspaces is sharp", {
  set.seed(2)
  X0 <- random_basis(10, 3)
  for (spread in c(1e-9, 1e-3)) {
    data <- around(X0, 20, spread)
    m <- subspace_mean(data)
    size <- sqrt(mean(vapply(data, function(Y) geo(m, Y)^2, numeric(1))))
    expect_lt(attr(m, "gradient_norm"), 1e-6 * size)
    expect_lt(mean_log_norm(m, data), 1e-6 * size)
  }
})

test_that("the Karcher iteration: its result for every thread count, its count and its stop", {
  set.seed(4)
  data <- around(random_basis(12, 2), 40, 1)
  m <- subspace_mean(data, threads = 1L)
  expect_identical(subspace_mean(data, threads = 3L), m)
  expect_gt(attr(m, "iterations"), 1L)
  expect_lt(attr(m, "gradient_norm"), 1e-10)
  expect_equal(attr(m, "gradient_norm"), mean_log_norm(m, data), tolerance = 1e-6)
  # stopped at maxit: the mean so far, with a warning
  early <- suppressWarnings(subspace_mean(data, maxit = 1L))
  expect_identical(attr(early, "iterations"), 1L)
  expect_condition_exactly(
    subspace_mean(data, maxit = 1L),
    paste0("the Karcher mean did not converge in 1 step: the norm of the mean log map is ",
           format(attr(early, "gradient_norm"), digits = 3), ", not below `tol` = 1e-10"),
    "velmora_convergence_warning", c("velmora_warning", "warning"),
    quote(subspace_mean(data, maxit = 1L)))
})

test_that("an angle of pi/2 makes the geodesic not unique, and says so", {
  X <- cbind(c(1, 0, 0), c(0, 1, 0))
  Y <- cbind(c(1, 0, 0), c(0, 0, 1))
  for (call in alist(subspace_geodesic(X, Y, 0.5), subspace_log(X, Y))) {
    w <- expect_warning(eval(call), class = "velmora_geodesic_warning")
    expect_s3_class(w, "velmora_warning")
    expect_identical(conditionCall(w), call)
  }
  expect_snapshot({
    X1 <- subspace_geodesic(X, Y, 0.5)
    L <- subspace_log(X, Y)
  })
  # one of the geodesics is still taken: halfway is 45 degrees from both
  half <- suppressWarnings(subspace_geodesic(X, Y, 0.5))
  expect_equal(c(geo(X, half), geo(half, Y)), c(pi / 4, pi / 4), tolerance = 1e-15)
  # a mean orthogonal to a subspace: lines e1 and e2 weighted 2 : 1 have the
  # chordal mean e1, where the Karcher iteration would start
  lines <- list(c(1, 0), c(0, 1))
  # (maxit = 0 also warns that it stopped, which the snapshot below holds)
  w <- expect_warning(withCallingHandlers(subspace_mean(lines, weights = c(2, 1), maxit = 0),
                                          velmora_convergence_warning = function(w) {
                                            invokeRestart("muffleWarning")
                                          }),
                      class = "velmora_geodesic_warning")
  expect_identical(conditionCall(w), quote(subspace_mean(lines, weights = c(2, 1), maxit = 0)))
  expect_snapshot(m0 <- subspace_mean(lines, weights = c(2, 1), maxit = 0))
  # the iteration leaves such a start for the mean at 45 degrees from both
  expect_silent(m <- subspace_mean(lines))
  expect_equal(c(geo(m, lines[[1]]), geo(m, lines[[2]])), c(pi / 4, pi / 4), tolerance = 1e-15)
})

test_that("mixed dimensions, bad weights and bad arguments are classed errors", {
  plane <- diag(3)[, 1:2]
  line <- c(1, 1, 0)
  cases <- alist(
    subspace_mean(list(plane, line)),
    subspace_geodesic(plane, line, 0.5),
    subspace_log(line, plane),
    subspace_exp(plane, line),
    subspace_mean(list(plane, plane), weights = c(1, NaN)),
    subspace_mean(list(plane, plane), weights = c(Inf, 1)),
    subspace_mean(list(plane, plane), weights = c(1, NA)),
    subspace_mean(list(plane, plane), weights = c(1, -1)),
    subspace_mean(list(plane, plane), weights = c(0, 0)),
    subspace_mean(list(plane, plane), weights = 1),
    subspace_mean(list(plane), "median"),
    subspace_mean(list()),
    subspace_mean(list(plane), tol = -1),
    subspace_mean(list(plane), maxit = 1.5),
    subspace_geodesic(plane, plane, 1.5),
    subspace_exp(plane, cbind(c(1, 0, 0), c(0, 0, 1))),
    subspace_exp(plane),
    subspace_log(2 * plane, plane)
  )
  classes <- c(rep("velmora_dimension_error", 4), rep("velmora_weights_error", 6),
               "velmora_method_error", rep("velmora_error", 4), "velmora_tangent_error",
               "velmora_error", "velmora_orthonormal_error")
  expect_snapshot(errors_of(cases, classes))
})

test_that("a `tol` below the rounding level stops where the norm stops falling, and says so", {
  set.seed(12)
  for (case in list(c(10, 3, 1e-8), c(8, 2, 0.3))) {
    data <- around(random_basis(case[1], case[2]), 40, case[3])
    for (tol in c(1e-16, 0)) {
      w <- expect_warning(m <- subspace_mean(data, tol = tol, maxit = 1000L),
                          class = "velmora_tolerance_warning")
      expect_s3_class(w, "velmora_warning")
      expect_match(conditionMessage(w), paste0(
        "`tol` = ", format(tol), " is below what rounding lets the Karcher mean reach: the norm ",
        "of the mean log map stopped falling at ", format(attr(m, "gradient_norm"), digits = 3),
        " after ", attr(m, "iterations"), " steps, where its rounding level is about "),
        fixed = TRUE)
      # a few steps past the start, not maxit, and the norm reported is the
      # one at the mean returned
      expect_lt(attr(m, "iterations"), 30L)
      expect_lt(attr(m, "gradient_norm"), 4e-15)
      again <- suppressWarnings(subspace_mean(data, tol = tol, maxit = attr(m, "iterations")))
      expect_identical(attr(again, "gradient_norm"), attr(m, "gradient_norm"))
    }
    # a reachable `tol` converges as before, with no warning
    expect_silent(m <- subspace_mean(data, tol = 1e-13))
    expect_lt(attr(m, "gradient_norm"), 1e-13)
  }
})

test_that("`tol = Inf` takes the one first step and nothing more", {
  set.seed(13)
  data <- around(random_basis(7, 2), 6, 0.5)
  expect_silent(m <- subspace_mean(data, tol = Inf))
  expect_identical(attr(m, "iterations"), 1L)
  one <- suppressWarnings(subspace_mean(data, maxit = 1L))
  expect_identical(m, one)
  expect_identical(attr(subspace_mean(data, tol = Inf, maxit = 0L), "iterations"), 0L)
  for (tol in list(NaN, NA_real_, -Inf, c(1, 2), "1")) {
    expect_velmora_error(subspace_mean(data, tol = tol), "`tol` must be a single number of at least 0")
  }
})

test_that("weights whose sum overflows give the mean of their normalised form", {
  set.seed(14)
  data <- around(random_basis(6, 2), 5, 0.4)
  cases <- list(
    # a power of 2 scales exactly: the same bits as the weights 1
    list(weights = rep(2^1020, 5), same = rep(1, 5), exact = TRUE),
    list(weights = rep(2e307, 5), same = rep(1, 5), exact = FALSE),
    list(weights = c(1e308, 5e307, 5e307, 1e308, 2.5e307), same = c(4, 2, 2, 4, 1), exact = FALSE),
    list(weights = c(1e-310, 3e-310, 2e-310, 1e-310, 1e-310), same = c(1, 3, 2, 1, 1), exact = FALSE)
  )
  for (case in cases) {
    for (method in c("karcher", "chordal")) {
      got <- subspace_mean(data, method, weights = case$weights)
      want <- subspace_mean(data, method, weights = case$same)
      if (case$exact) {
        expect_identical(got, want)
      } else {
        expect_lte(max(abs(proj(got) - proj(want))), 1e-14)
        if (method == "karcher") expect_lt(attr(got, "gradient_norm"), 1e-10)
      }
    }
  }
})

test_that("a large chordal mean goes in blocks and spans the top eigenvectors", {
  set.seed(15)
  # 60 x 60: blocks of 7,500 bases of 60 x 2, so 20,000 make three of them
  few <- around(random_basis(60, 2), 20, 0.5)
  data <- rep(few, 1000)
  w <- rep(1:20, 1000)
  S <- Reduce(`+`, Map(function(X, wi) wi * tcrossprod(X), few, 1:20))
  top <- eigen(S, symmetric = TRUE)$vectors[, 1:2]
  m <- subspace_mean(data, "chordal", weights = w, orthonormalize = FALSE)
  expect_lte(max(abs(tcrossprod(m) - tcrossprod(top))), 1e-12)
  expect_lte(max(abs(crossprod(m) - diag(2))), 4 * .Machine$double.eps)
  # and the Karcher iteration from it reaches the mean of the few
  k <- subspace_mean(data, weights = w, orthonormalize = FALSE, threads = 2L)
  expect_lte(geo(k, subspace_mean(few, weights = 1:20)), 1e-12)
})

test_that("a mean whose memory cannot be had is a size error before any basis is copied", {
  # a 70,000 x 70,000 matrix is more than a matrix can index, on any machine
  line <- c(1, numeric(69999))
  for (method in c("karcher", "chordal")) {
    expect_snapshot(error = TRUE,
                    subspace_mean(rep(list(line), 70000), method, orthonormalize = FALSE,
                                  threads = 1L))
  }
})

test_that("memory that fails at once: means, kNN and distances end in size errors, quietly", {
  skip_child()
  got <- run_child(c(
    "log <- textConnection('console', 'w')",
    "sink(log, type = 'message')",
    "x <- rnorm(20000)",
    "line <- c(1, numeric(19999))",
    "calls <- list(",
    "  quote(subspace_mean(rep(list(x), 20000))),",
    "  quote(subspace_mean(rep(list(line), 20000), 'chordal', orthonormalize = FALSE)),",
    "  quote(subspace_knn(rep(list(x), 20000), k = 2)),",
    "  quote(subspace_pdist2(rep(list(x), 20000), list(x))))",
    "errs <- lapply(calls, function(cl) tryCatch(eval(cl), error = identity))",
    "sink(type = 'message')",
    "after <- subspace_mean(list(c(1, 0.1), c(1, -0.1)), 'chordal')",
    "done(class = lapply(errs, class), message = vapply(errs, conditionMessage, ''),",
    "     console = console, peak = gc()[2, 6], after = after)"
  ), memory = 2e6)
  for (cl in got$class) expect_identical(cl, c("velmora_size_error", "velmora_error", "error", "condition"))
  expect_match(got$message[1:2], "mean of the 20,000 subspaces of `data` (20,000 x 1 bases) needs about",
               fixed = TRUE)
  expect_match(got$message[3:4], "the orthonormal bases made from `data.?` (and `data2` )?need 3,200,",
               perl = TRUE)
  expect_identical(got$console, character())
  # nothing was filled first
  expect_lt(got$peak, 100)
  expect_equal(abs(got$after), cbind(c(1, 0)))
})

test_that("a long mean takes an interrupt in its loops, on threads too", {
  skip_child()
  got <- run_child(c(
    "set.seed(1)",
    "X0 <- qr.Q(qr(matrix(rnorm(20), 10)))",
    "few <- lapply(1:8, function(i) qr.Q(qr(X0 + 0.5 * matrix(rnorm(20), 10))))",
    "data <- rep(few, 50000)",
    "out <- list()",
    "for (threads in 1:2) {",
    "  later(1.5, sprintf('kill -INT %d', me))",
    "  t0 <- Sys.time()",
    "  got <- tryCatch({",
    "    subspace_mean(data, tol = 0, maxit = 1e6, orthonormalize = FALSE, threads = threads)",
    "    'finished'",
    "  }, interrupt = function(e) 'interrupted')",
    "  out[[threads]] <- list(got, as.numeric(Sys.time() - t0, units = 'secs'))",
    "}",
    "done(out = out)"
  ), timeout = 60)
  for (r in got$out) {
    expect_identical(r[[1]], "interrupted")
    # the whole call takes tens of seconds; the signal comes at 1.5 s
    expect_lt(r[[2]], 10)
  }
})
