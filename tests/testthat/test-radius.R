# The neighbours within r in each row of a distance matrix, by (distance,
# index); NA (an element and itself) never in.
brute_radius <- function(D, r) {
  id <- lapply(seq_len(nrow(D)), function(i) {
    w <- which(D[i, ] <= r)
    w[order(D[i, w], w)]
  })
  list(dist = lapply(seq_along(id), function(i) D[i, id[[i]]]), id = id)
}

radius_set <- function(count = 14, n = 5, seed = 80) {
  set.seed(seed)
  planes <- combn(n, 2, function(j) unit(n, j), simplify = FALSE)
  random <- lapply(seq_len(count), function(i) qr.Q(qr(matrix(rnorm(n * (1 + i %% 3)), n))))
  # exact ties (coordinate planes), duplicates and a line inside a plane
  c(planes, planes[c(1, 4)], random, random[1:2], list(unit(n, 1)))
}

test_that("the neighbours within r are those of a brute force, every metric", {
  data <- radius_set()
  query <- c(data[c(1, 12, 20)], radius_set(3, seed = 81))
  for (m in all_metric_names) {
    D <- unname(as.matrix(subspace_pdist(data, m)))
    diag(D) <- NA
    D2 <- unname(subspace_pdist2(query, data, m))
    finite <- D[is.finite(D)]
    for (r in c(0, unname(quantile(finite, c(0.05, 0.3))), sort(unique(finite))[3], Inf)) {
      got <- subspace_radius(data, r, m)
      expect_s3_class(got, c("frNN", "NN"), exact = TRUE)
      expect_identical(got[c("dist", "id")], brute_radius(D, r), label = paste(m, r))
      expect_identical(got$eps, r)
      expect_true(got$sort)
      expect_identical(subspace_radius(data, r, m, query = query)[c("dist", "id")],
                       brute_radius(D2, r), label = paste(m, r, "query"))
    }
  }
  # r = 0: exact duplicates only (and, in double, the line inside its planes)
  zero <- subspace_radius(data, 0, "chordal")
  expect_true(all(unlist(zero$dist) == 0))
  expect_identical(zero$id[[1]], c(11L, length(data)))
})

test_that("threads, blocks, workers and futures give the same neighbours", {
  data <- radius_set(60, n = 6)
  query <- radius_set(5, n = 6, seed = 82)
  want <- subspace_radius(data, 1, "geodesic", threads = 1)
  want_q <- subspace_radius(data, 1, "geodesic", query = query, threads = 1)
  expect_gt(sum(lengths(want$id)), 50)
  runs <- list(list(pairs = 1e9, threads = 4), list(pairs = 40, threads = 3),
               list(pairs = 60, workers = 2), list(pairs = 60, workers = "future"))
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
    got <- subspace_radius(data, 1, "geodesic", progress = FALSE, threads = threads,
                           workers = workers)
    got_q <- subspace_radius(data, 1, "geodesic", query = query, progress = FALSE,
                             threads = threads, workers = workers)
    options(old)
    expect_identical(got, want)
    expect_identical(got_q, want_q)
  }
})

test_that("dbscan clusters the result", {
  skip_if_not_installed("dbscan")
  set.seed(83)
  centres <- lapply(1:3, function(i) qr.Q(qr(matrix(rnorm(12), 6))))
  data <- lapply(rep(centres, each = 8), function(C) qr.Q(qr(C + 0.02 * rnorm(12))))
  nb <- subspace_radius(data, 0.2)
  cl <- dbscan::dbscan(nb, minPts = 3)
  expect_identical(as.vector(table(cl$cluster)), c(8L, 8L, 8L))
  expect_identical(length(unique(cl$cluster[1:8])), 1L)
})

test_that("names come from the query, or within a set from the data", {
  data <- setNames(radius_set(4), paste0("s", seq_along(radius_set(4))))
  got <- subspace_radius(data, 0.5)
  expect_identical(names(got$id), names(data))
  expect_identical(names(got$dist), names(data))
  q <- subspace_radius(data, 0.5, query = list(a = data[[1]], b = data[[3]]))
  expect_identical(names(q$id), c("a", "b"))
  one <- subspace_radius(data, 0.5, query = data[[2]])
  expect_length(one$id, 1L)
  expect_true(2L %in% one$id[[1]])
})

test_that("a radius that is not a number of 0 or more, and bad bases, are refused", {
  data <- radius_set(3)
  for (r in list(-1, NA_real_, "1", c(0.1, 0.2), NULL)) {
    expect_error(subspace_radius(data, r), class = "velmora_r_error")
  }
  expect_snapshot(error = TRUE, subspace_radius(data, -0.5))
  bad <- data
  bad[[3]] <- matrix(NA_real_, 5, 2)
  expect_snapshot(error = TRUE, subspace_radius(bad, 0.1))
  expect_error(subspace_radius(data, 0.1, query = list(unit(4, 1))), class = "velmora_error")
  expect_error(subspace_radius(data, 0.1, metric = "nope"), class = "velmora_error")
})

test_that("a worker's triples that do not fit its block are refused", {
  data <- radius_set(3)
  kind <- get("radius_kind", envir = asNamespace("Velmora"))
  job <- list(bases1 = data, bases2 = NULL, r = 0.5, origin = 0)
  expect_true(kind$accepts(job, 1, 2, c(1, 2, 0.1, 2, 5, 0.5)))
  expect_true(kind$accepts(job, 1, 2, numeric()))
  for (bad in list(c(1, 2), c(3, 4, 0.1), c(1, 2, 0.6), c(1, 99, 0.1), 1:3)) {
    expect_false(kind$accepts(job, 1, 2, bad))
  }
})

test_that("a radius of a pair's own distance finds that pair, whatever the bits of its bases", {
  # entries that take every bit, so that no sum of squares is exact in any
  # precision: a screen that misjudged its rounding would lose pairs at r
  set.seed(83)
  cases <- list(c(10, 2), c(10, 1), c(8, 4), c(9, 3), c(1000, 1), c(600, 2))
  for (shape in cases) {
    data <- replicate(60, qr.Q(qr(matrix(rnorm(prod(shape)), shape[1]))), simplify = FALSE)
    data[31:40] <- lapply(data[1:10], function(X) qr.Q(qr(X + 1e-6 * rnorm(length(X)))))
    for (m in c("geodesic", "chordal", "asimov", "procrustes")) {
      D <- unname(as.matrix(subspace_pdist(data, m)))
      diag(D) <- NA
      # random pairs, and pairs of nearly one subspace, whose f is near its
      # largest and its error largest
      for (t in seq_len(16)) {
        i <- if (t <= 12) 1 + (7 * t) %% 60 else t - 12
        j <- if (t <= 12) 1 + (13 * t + 5) %% 60 else t + 18
        if (i == j) next
        got <- subspace_radius(data, D[i, j], m, progress = FALSE)
        label <- paste(m, paste(shape, collapse = "x"), i, j)
        expect_true(j %in% got$id[[i]] && i %in% got$id[[j]], label = label)
        expect_identical(got[c("dist", "id")], brute_radius(D, D[i, j]), label = label)
      }
    }
  }
})
