# Coordinate planes and lines of R^5, some twice: exact ties, duplicates,
# lines inside planes (distance 0) and orthogonal pairs (an infinite Martin
# distance).
tie_set <- function() {
  planes <- combn(5, 2, function(j) unit(5, j), simplify = FALSE)
  c(planes, planes[c(2, 7)], list(unit(5, 1), unit(5, 4)))
}

knn_set <- function(count, n = 5, seed = 70) {
  set.seed(seed)
  lapply(seq_len(count), function(i) qr.Q(qr(matrix(rnorm(n * (1 + i %% 3)), n))))
}

# The k nearest in each row of a distance matrix, ties by the smaller
# column; NA (an element and itself) never comes before a distance.
brute_knn <- function(D, k) {
  n <- nrow(D)
  idx <- matrix(unlist(lapply(seq_len(n), function(i) order(D[i, ], seq_len(ncol(D)))[seq_len(k)])),
                ncol = k, byrow = TRUE)
  list(idx = idx, dist = matrix(D[cbind(rep(seq_len(n), k), as.vector(idx))], n, k))
}

within_matrix <- function(data, ...) {
  D <- unname(as.matrix(subspace_pdist(data, ...)))
  diag(D) <- NA
  D
}

test_that("the neighbours are those of a brute force over the matrices, every metric and precision", {
  data <- c(tie_set(), knn_set(16))
  query <- c(tie_set()[c(1, 11, 14)], knn_set(4, seed = 71))
  N <- length(data)
  ties <- within_matrix(data, "chordal")
  expect_gt(anyDuplicated(ties[upper.tri(ties)]), 0)
  for (precision in c("double", "single")) {
    for (m in all_metric_names) {
      D <- within_matrix(data, m, precision = precision)
      for (k in c(1, 4, N - 1)) {
        expect_identical(subspace_knn(data, k, m, precision = precision), brute_knn(D, k))
      }
      D2 <- unname(subspace_pdist2(query, data, m, precision = precision))
      for (k in c(1, 4, N)) {
        expect_identical(subspace_knn(data, k, m, query = query, precision = precision),
                         brute_knn(D2, k))
      }
    }
  }
})

test_that("each distance is subspace_dist() of its pair, bit for bit", {
  data <- knn_set(40)
  query <- knn_set(6, seed = 72)
  for (m in c("geodesic", "procrustes")) {
    nn <- subspace_knn(data, 6, m)
    i <- row(nn$idx)
    j <- nn$idx
    want <- mapply(function(a, b) subspace_dist(data[[a]], data[[b]], m), pmin(i, j), pmax(i, j))
    expect_identical(as.vector(nn$dist), want)
    nq <- subspace_knn(data, 6, m, query = query)
    want <- mapply(function(a, b) subspace_dist(query[[a]], data[[b]], m), row(nq$idx), nq$idx)
    expect_identical(as.vector(nq$dist), want)
  }
})

test_that("blocks, threads, workers and futures give the same lists", {
  data <- knn_set(70, n = 6)
  query <- knn_set(9, n = 6, seed = 73)
  want <- subspace_knn(data, 5, "spectral", threads = 1)
  want_q <- subspace_knn(data, 5, "spectral", query = query, threads = 1)
  runs <- list(list(pairs = 1, threads = 1), list(pairs = 40, threads = 3),
               list(pairs = 333, threads = 2), list(pairs = 60, workers = 2),
               list(pairs = 60, workers = "future"))
  for (run in runs) {
    if (!is.null(run$workers)) {
      skip_on_os("windows")
      skip_under_memcheck()
    }
    if (identical(run$workers, "future")) {
      skip_if_not_installed("future")
      old_plan <- future::plan(future::multisession, workers = 2)
      on.exit(future::plan(old_plan), add = TRUE)
    }
    threads <- if (is.null(run$threads)) 1L else run$threads
    workers <- if (is.null(run$workers)) 1L else run$workers
    old <- options(velmora.block_pairs = run$pairs)
    got <- subspace_knn(data, 5, "spectral", progress = FALSE, threads = threads, workers = workers)
    got_q <- subspace_knn(data, 5, "spectral", query = query, progress = FALSE, threads = threads,
                          workers = workers)
    options(old)
    expect_identical(got, want)
    expect_identical(got_q, want_q)
  }
})

test_that("a long search shows its progress", {
  data <- knn_set(60)
  old <- options(velmora.block_pairs = 50)
  on.exit(options(old))
  loud <- paste(capture.output(x <- subspace_knn(data, 3, progress = TRUE), type = "message"),
                collapse = "\n")
  expect_match(loud, "100%  done in [0-9]+s")
  expect_identical(capture.output(x <- subspace_knn(data, 3, progress = FALSE), type = "message"),
                   character())
})

test_that("block lists merge to the same lists in any order, and a future's part to its block", {
  ns <- asNamespace("Velmora")
  data <- knn_set(25)
  N <- length(data)
  k <- 4L
  opt <- list(metric = "chordal", double = TRUE)
  job <- ns$new_job("knn_within", opt, data, fields = list(k = k, origin = 0))
  job$threads <- 1L
  whole <- ns$run_block(job, 1L, N - 1L)
  expect_length(whole, ns$knn_within_kind$values(job, 1L, N - 1L))
  # one row a block, merged last row first
  lists <- ns$job_result("knn_within", c(N, k), "data")
  for (i in rev(seq_len(N - 1L))) {
    ns$knn_within_kind$place(job, lists, i, i, ns$run_block(job, i, i))
  }
  expect_identical(lists$out, whole)
  # rows 7..9 as a future computes them: the bases from 7 on, indices put back
  part <- ns$knn_within_kind$part(job, 7L, 9L)
  expect_length(part$bases1, N - 6L)
  expect_identical(ns$run_block(part, 1L, 3L), ns$run_block(job, 7L, 9L))
  # queries 4..6 of six: their own lists, alone or as a future's part
  query <- ns$new_job("knn_query", opt, data[3:8], data, list(k = k, origin = 0))
  query$threads <- 3L
  whole_q <- ns$run_block(query, 1L, 6L)
  expect_identical(ns$run_block(query, 4L, 6L), whole_q[c(13:24, 37:48)])
  expect_identical(ns$run_block(ns$knn_query_kind$part(query, 4L, 6L), 1L, 3L), whole_q[c(13:24, 37:48)])
  # the plan's blocks say what each returns
  old <- options(velmora.block_pairs = 30)
  on.exit(options(old))
  blocks <- ns$plan_job(job, 1L, 1L)$blocks
  expect_gt(nrow(blocks), 3L)
  expect_identical(blocks$values, 2 * k * (N - blocks$first + 1))
})

test_that("rows are named after the query, or within a set after the data", {
  data <- knn_set(6)
  names(data) <- letters[1:6]
  nn <- subspace_knn(data, 2)
  expect_identical(dimnames(nn$idx), list(letters[1:6], NULL))
  expect_identical(dimnames(nn$dist), list(letters[1:6], NULL))
  arr <- array(unlist(lapply(1:4, function(i) unit(5, i))), c(5, 1, 4),
               dimnames = list(NULL, NULL, c("w", "x", "y", "z")))
  expect_identical(rownames(subspace_knn(arr, 3)$idx), c("w", "x", "y", "z"))
  nq <- subspace_knn(data, 3, query = list(q1 = unit(5, 1:2), q2 = unit(5, 3)))
  expect_identical(rownames(nq$dist), c("q1", "q2"))
  # one basis is one query; the smallest set
  one <- subspace_knn(data, 3, query = unit(5, 1:2))
  expect_identical(one, lapply(nq, function(x) unname(x[1, , drop = FALSE])))
  expect_identical(subspace_knn(list(unit(3, 1), unit(3, 2)), 1)$idx, matrix(2:1, 2, 1))
})

test_that("a k out of range and a mismatched query are refused, naming the argument", {
  data <- knn_set(5, n = 6)
  k_cases <- alist(
    subspace_knn(data, 5), subspace_knn(data, 0), subspace_knn(data, 2.5), subspace_knn(data, NA),
    subspace_knn(data, "2"), subspace_knn(data, 1:2), subspace_knn(data[1], 1),
    subspace_knn(data, 6, query = data[1:2]))
  expect_snapshot(errors_of(k_cases, "velmora_k_error"))
  cases <- alist(
    subspace_knn(data, 2, query = list(unit(6, 1), unit(4, 1))),
    subspace_knn(data, 2, query = unit(4, 1)),
    subspace_knn(data, 2, query = iris),
    subspace_knn(unit(6, 1)))
  expect_snapshot(errors_of(cases))
  expect_error(subspace_knn(data, 2, "euclid"), class = "velmora_metric_error")
})

test_that("lists too large for memory are refused before any basis is checked", {
  skip_on_os("windows")
  skip_under_memcheck()
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(Velmora)",
    # elements that are no bases: the size comes first
    "err <- tryCatch(subspace_knn(vector('list', 200000), 199999), error = identity)",
    "cat(class(err)[[1]], conditionMessage(err), sep = '\\n')"), script)
  # a low memory limit, so that the request fails whatever the machine's overcommit
  out <- system(sprintf("ulimit -v 4000000; %s %s 2>&1", shQuote(file.path(R.home("bin"), "Rscript")),
                        shQuote(script)), intern = TRUE)
  expect_identical(out, c("velmora_size_error", paste(
    "the neighbour lists (k = 199999 for each of 200000 subspaces) and their result need",
    "1,119,994,400,000 bytes, which cannot be allocated")))
})

test_that("ties are broken by the index when threads deliver them out of order", {
  # One query against 1024 bases, cut into four pieces for four threads.
  # The nearest (at distance 0) are the last bases of the first piece and
  # every base of the others: the later pieces reach theirs first.
  far <- rep(list(unit(5, 3)), 249)
  near <- rep(list(unit(5, 1)), 1024 - 249)
  want <- list(idx = matrix(250:256, 1), dist = matrix(0, 1, 7))
  for (precision in c("double", "single")) {
    for (r in 1:3) {
      expect_identical(subspace_knn(c(far, near), 7, query = unit(5, 1:2), precision = precision,
                                    threads = 4, orthonormalize = FALSE), want)
    }
  }
})

test_that("the search routines write only into targets that fit", {
  data <- knn_set(5)
  knn <- routine("knn")
  merge <- routine("knn_merge")
  fits <- numeric(20)
  shared <- numeric(20)
  also <- shared
  bad <- "std::invalid_argument"
  whole <- "`target` must be NULL or an unshared double vector of %d values, the whole result"
  cases <- list(
    list(quote(.Call(knn, numeric(19), data, NULL, 1L, 4L, "chordal", TRUE, 1L, 2L, 0)),
         sprintf(whole, 20L)),
    list(quote(.Call(knn, shared, data, NULL, 1L, 4L, "chordal", TRUE, 1L, 2L, 0)),
         sprintf(whole, 20L)),
    list(quote(.Call(knn, numeric(6), data[1], data, 1L, 1L, "chordal", TRUE, 1L, 2L, 0)),
         sprintf(whole, 4L)),
    list(quote(.Call(knn, fits, data, NULL, 1L, 4L, "chordal", TRUE, 1L, 0L, 0)),
         "`k` must be a whole number from 1 to 2147483647"),
    list(quote(.Call(knn, fits, data, NULL, 1L, 4L, "chordal", TRUE, 1L, 2L, -1)),
         "`origin` must be a whole number from 0 to 2147483647"),
    list(quote(.Call(knn, fits, data, NULL, 4L, 3L, "chordal", TRUE, 1L, 2L, 0)),
         "`last` must not be less than `first`"),
    list(quote(.Call(merge, fits, .Call(knn, NULL, data, NULL, 3L, 4L, "chordal", TRUE, 1L, 2L, 0),
                     4L, 2L)),
         "`value` must hold lists of k that fit in `target` from `from`"),
    list(quote(.Call(merge, fits, numeric(13), 1L, 2L)),
         "`value` must hold lists of k that fit in `target` from `from`"),
    list(quote(.Call(merge, shared, numeric(4), 1L, 2L)),
         "`target` must be an unshared double vector of lists of k"),
    list(quote(.Call(routine("knn_clear"), numeric(19), 2L)),
         "`target` must be an unshared double vector of lists of k"),
    list(quote(.Call(routine("knn_result"), matrix(0L, 5, 3), matrix(0, 5, 2), fits, 2L)),
         "`idx` and `dist` must be unshared matrices of one row per element and k columns"))
  for (cs in cases) expect_cpp_error(eval(cs[[1]]), cs[[2]], bad)
  expect_identical(fits, numeric(20))
  expect_identical(also, numeric(20))
})

# Pairs where a bound from ||X'Y||_F^2 is closest to failing: nearly
# identical bases (the bound's slack is all there is), orthogonal ones, and
# bases of different columns, whose angles are far from equal.
bound_set <- function() {
  set.seed(74)
  base <- knn_set(6, n = 7, seed = 74)
  near <- unlist(lapply(c(1e-4, 1e-9, 1e-13, 1e-16), function(s) {
    lapply(base[1:3], function(B) qr.Q(qr(B + s * rnorm(length(B)))))
  }), recursive = FALSE)
  c(base, near, list(unit(7, 1:2), unit(7, 3:4), unit(7, 5:6), unit(7, 1:3), unit(7, 7)))
}

test_that("pairs dropped by their bound leave the lists as a brute force gives them", {
  data <- bound_set()
  query <- c(bound_set()[c(2, 8, 14, 20)], knn_set(3, n = 7, seed = 75))
  for (m in all_metric_names) {
    D <- within_matrix(data, m)
    D2 <- unname(subspace_pdist2(query, data, m))
    for (k in c(1, 3, 8)) {
      expect_identical(subspace_knn(data, k, m, threads = 3), brute_knn(D, k), label = m)
      expect_identical(subspace_knn(data, k, m, query = query), brute_knn(D2, k), label = m)
    }
  }
  # with the bound switched off every pair gets its angles: same lists
  withr_bounds <- function(v, code) {
    old <- options(velmora.bounds = v)
    on.exit(options(old))
    code
  }
  for (m in c("geodesic", "chordal", "martin")) {
    expect_identical(withr_bounds(FALSE, subspace_knn(data, 3, m)), subspace_knn(data, 3, m))
    expect_identical(withr_bounds(FALSE, subspace_radius(data, 0.4, m)),
                     subspace_radius(data, 0.4, m))
  }
  for (v in list("no", NA, c(TRUE, FALSE), 0)) {
    err <- expect_error(withr_bounds(v, subspace_knn(data, 3)), class = "velmora_option_error")
    expect_true(startsWith(conditionMessage(err), "option `velmora.bounds` must be TRUE or FALSE"))
  }
  # bases taken as given, off orthonormal within the tolerance: their
  # bound is looser
  for (s in c(1e-12, 4e-9)) {
    loose <- lapply(data, function(B) B * (1 + s))
    D <- within_matrix(loose, "geodesic", orthonormalize = FALSE)
    expect_identical(subspace_knn(loose, 4, "geodesic", orthonormalize = FALSE), brute_knn(D, 4))
  }
})

# Planes and lines (at most two angles a pair, which the product alone can
# bound), each repeated, so that lists and radii end on ties at distances
# far from 0, where that bound is closest to dropping a pair.
test_that("pairs of at most two angles dropped by their product tie as a brute force does", {
  set.seed(76)
  base <- c(lapply(1:14, function(i) qr.Q(qr(matrix(rnorm(12), 6)))),
            lapply(1:6, function(i) qr.Q(qr(matrix(rnorm(6), 6)))))
  data <- c(base, base[c(1, 2, 3, 15)], base[c(1, 2, 15)])
  query <- c(base[c(4, 16)], lapply(1:2, function(i) qr.Q(qr(matrix(rnorm(12), 6)))))
  for (m in all_metric_names) {
    D <- within_matrix(data, m)
    D2 <- unname(subspace_pdist2(query, data, m))
    for (k in c(1, 2, 3, 6)) {
      expect_identical(subspace_knn(data, k, m), brute_knn(D, k), label = paste(m, k))
      expect_identical(subspace_knn(data, k, m, query = query), brute_knn(D2, k),
                       label = paste(m, k, "query"))
    }
    # radii at distances that pairs have exactly
    for (r in D[2, c(3, 9)]) {
      got <- subspace_radius(data, r, m)
      want <- lapply(seq_len(nrow(D)), function(i) {
        w <- which(D[i, ] <= r)
        w[order(D[i, w], w)]
      })
      expect_identical(got$id, want, label = paste(m, r))
    }
  }
})

# The bound's tiles by shape: many bases of one width (several stretches of
# columns, each row's pairs four at a time and a tail), bases wider than
# one tile and widths the fixed loops do not take, each with near copies
# so that the lists fill with pairs close to their bound.
test_that("the bound's sums of squares drop no pair at any width", {
  shapes <- list(list(n = 9, p = rep(2, 130)), list(n = 12, p = rep(c(5, 7, 9), 7)),
                 list(n = 8, p = rep(c(1, 4, 2), 11)),
                 # one width: three columns straddle the vectors of the screen
                 list(n = 10, p = rep(3, 97)), list(n = 6, p = rep(1, 151)),
                 list(n = 11, p = rep(4, 45)))
  for (s in shapes) {
    set.seed(length(s$p))
    data <- lapply(s$p, function(p) qr.Q(qr(matrix(rnorm(s$n * p), s$n))))
    near <- lapply(data[seq(1, length(data), by = 5)], function(B) qr.Q(qr(B + 1e-9 * rnorm(length(B)))))
    data <- c(data, near)
    for (m in c("geodesic", "chordal", "asimov", "martin")) {
      D <- within_matrix(data, m)
      expect_identical(subspace_knn(data, 5, m), brute_knn(D, 5), label = paste(m, s$n))
      r <- unname(quantile(D[is.finite(D)], 0.02))
      got <- subspace_radius(data, r, m)[c("dist", "id")]
      want <- lapply(seq_len(nrow(D)), function(i) {
        w <- which(D[i, ] <= r)
        w[order(D[i, w], w)]
      })
      expect_identical(got$id, want, label = paste(m, s$n, "radius"))
    }
  }
})
