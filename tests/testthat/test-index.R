# subspace_index(): a set prepared once, and the same bits as the set it
# was made from; the prepared sets under every job; the measured plan.
ns <- asNamespace("Velmora")

index_set_of <- function(count, n = 8, seed = 60) {
  set.seed(seed)
  data <- lapply(seq_len(count), function(i) matrix(rnorm(n * (1 + i %% 3)), n))
  names(data) <- paste0("e", seq_len(count))
  data
}

with_blocks <- function(pairs, expr) {
  old <- options(velmora.block_pairs = pairs)
  on.exit(options(old))
  force(expr)
}

strip_call <- function(d) {
  attr(d, "call") <- NULL
  d
}

# every function that takes an index, on the index and on its set; a
# metric or precision of NULL is left out (the index's then)
index_calls <- function(on, query, metric, precision, threads, workers) {
  opts <- list(progress = FALSE, threads = threads, workers = workers)
  if (!is.null(metric)) opts$metric <- metric
  if (!is.null(precision)) opts$precision <- precision
  call <- function(f, ...) do.call(f, c(list(...), opts))
  list(
    knn = call(subspace_knn, on, k = 4),
    knn_query = call(subspace_knn, on, k = 3, query = query),
    knn_one = call(subspace_knn, on, k = 2, query = query[[2]]),
    radius = call(subspace_radius, on, r = 0.5),
    radius_query = call(subspace_radius, on, r = 0.5, query = query),
    radius_one = call(subspace_radius, on, r = 0.7, query = query[[2]]),
    dist = call(subspace_dist, on, query[[1]]),
    pdist = strip_call(call(subspace_pdist, on)),
    pdist2 = call(subspace_pdist2, on, query))
}

test_that("an index gives the bits of its set, in both precisions, on threads and workers", {
  data <- index_set_of(300)
  query <- index_set_of(25, seed = 61)
  old <- options(velmora.block_pairs = 3000)
  on.exit(options(old))
  cases <- expand.grid(precision = c("double", "single"), threads = c(1L, 4L),
                       workers = 1L, stringsAsFactors = FALSE)
  cases <- rbind(cases, data.frame(precision = "double", threads = 2L, workers = 2L))
  for (precision in c("double", "single")) {
    index <- subspace_index(data, "geodesic", precision = precision)
    expect_identical(length(index), 300L)
    expect_identical(names(index$bases), names(data))
    for (r in seq_len(nrow(cases))[cases$precision == precision]) {
      cs <- cases[r, ]
      info <- paste(precision, cs$threads, cs$workers)
      # the index's metric and precision are the defaults
      got <- index_calls(index, query, NULL, NULL, cs$threads, cs$workers)
      want <- index_calls(data, query, "geodesic", precision, cs$threads, cs$workers)
      expect_identical(got, want, info = info)
      # the searches within r found something to compare
      expect_gt(sum(lengths(got$radius$id)), 100L)
      expect_gt(sum(lengths(got$radius_query$id)), 20L)
    }
  }
})

test_that("an index read back in another session is packed again once, with the same bits", {
  skip_child()
  data <- index_set_of(200, seed = 62)
  query <- index_set_of(9, seed = 63)
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  index <- subspace_index(data, "martin")
  saveRDS(list(index = index, query = query), file)
  out <- run_child(c(
    sprintf("saved <- readRDS(%s)", deparse(file)),
    "index <- saved$index",
    "live <- asNamespace('Velmora')$prepared_live",
    "before <- live(index$bases)",
    "old <- options(velmora.block_pairs = 2000)",
    "calls <- list(",
    "  knn = subspace_knn(index, k = 5, progress = FALSE, threads = 4),",
    "  knn_query = subspace_knn(index, k = 3, query = saved$query, progress = FALSE, workers = 2),",
    "  single = subspace_knn(index, k = 3, query = saved$query, precision = 'single', progress = FALSE),",
    "  dist = subspace_dist(index, saved$query[[1]], progress = FALSE),",
    "  pdist = as.vector(subspace_pdist(index, progress = FALSE, threads = 4)),",
    "  pdist2 = subspace_pdist2(index, saved$query, progress = FALSE, workers = 2),",
    "  radius = subspace_radius(index, r = 0.6, progress = FALSE, threads = 4),",
    "  radius_query = subspace_radius(index, r = 0.6, query = saved$query, progress = FALSE,",
    "                                 workers = 2),",
    "  radius_single = subspace_radius(index, r = 0.6, query = saved$query,",
    "                                  precision = 'single', progress = FALSE))",
    "done(before = before, after = live(index$bases), calls = calls)"))
  expect_false(out$before)
  expect_true(out$after)
  want <- with_blocks(Inf, list(
    knn = subspace_knn(data, k = 5, metric = "martin", progress = FALSE),
    knn_query = subspace_knn(data, k = 3, query = query, metric = "martin", progress = FALSE),
    single = subspace_knn(data, k = 3, query = query, metric = "martin", precision = "single",
                          progress = FALSE),
    dist = subspace_dist(data, query[[1]], metric = "martin", progress = FALSE),
    pdist = as.vector(subspace_pdist(data, metric = "martin", progress = FALSE)),
    pdist2 = subspace_pdist2(data, query, metric = "martin", progress = FALSE),
    radius = subspace_radius(data, r = 0.6, metric = "martin", progress = FALSE),
    radius_query = subspace_radius(data, r = 0.6, metric = "martin", query = query,
                                   progress = FALSE),
    radius_single = subspace_radius(data, r = 0.6, metric = "martin", query = query,
                                    precision = "single", progress = FALSE)))
  expect_gt(sum(lengths(want$radius_query$id)), 20L)
  expect_identical(out$calls, want)
})

test_that("a call's own metric, precision and orthonormalize apply to the index and its partner", {
  data <- index_set_of(60, seed = 64)
  query <- index_set_of(5, seed = 65)
  index <- subspace_index(data, "geodesic", precision = "single")
  expect_identical(index_calls(index, query, "chordal", "double", 1L, 1L),
                   index_calls(data, query, "chordal", "double", 1L, 1L))
  # orthonormal bases given as they are, and the index's taken as made
  Q <- lapply(query, function(X) qr.Q(qr(X)))
  expect_identical(subspace_knn(index, k = 2, query = Q, orthonormalize = FALSE),
                   subspace_knn(data, k = 2, query = Q, metric = "geodesic",
                                precision = "single"))
  made <- subspace_index(lapply(data, function(X) qr.Q(qr(X))), orthonormalize = FALSE)
  plain <- function(bases) lapply(bases, function(X) X)
  expect_identical(plain(unname(made$bases)), plain(unname(index$bases)))
  expect_output(print(index), "^<subspace_index> 60 subspaces of dimension 1 to 3 in R\\^8; metric \"geodesic\", single precision$")
})

test_that("what is not an index, or does not fit one, is a classed error", {
  data <- index_set_of(20, seed = 66)
  index <- subspace_index(data)
  forged <- structure(list(bases = list(diag(3)), rows = 4), class = "subspace_index")
  expect_snapshot(error = TRUE, {
    subspace_index(list())
    subspace_knn(forged, k = 1)
    subspace_pdist2(index, list(diag(5)[, 1:2]))
    subspace_knn(index, k = 2, query = diag(3)[, 1, drop = FALSE])
    subspace_dist(index, data)
    subspace_dist(index)
  })
  expect_error(subspace_index(list()), class = "velmora_index_error")
  expect_error(subspace_pdist(forged), class = "velmora_index_error")
  expect_error(subspace_dist(index, data), class = "velmora_index_error")
  expect_error(subspace_knn(index, k = 20), class = "velmora_k_error")
  expect_error(subspace_knn(index, k = 2, metric = "nope"), class = "velmora_metric_error")
})

test_that("an index refuses complex bases, in its set or in a query, rather than misread them", {
  data <- index_set_of(6, seed = 67)
  index <- subspace_index(data)
  z <- data[[1L]] * (1 + 1i)
  expect_snapshot(error = TRUE, {
    subspace_index(c(data, list(z)))
    subspace_knn(index, k = 2, query = z)
  })
  calls <- alist(subspace_index(c(data, list(z))), subspace_knn(index, k = 2, query = list(z)),
                 subspace_dist(index, z), subspace_pdist2(index, list(z)))
  for (call in calls) expect_error(eval(call), class = "velmora_index_error")
})

test_that("a prepared list is borrowed only while its elements are the ones prepared", {
  data <- unname(index_set_of(40, seed = 67))
  data <- lapply(data, function(X) qr.Q(qr(X)))
  other <- lapply(index_set_of(40, seed = 68), function(X) qr.Q(qr(X)))
  within <- function(bases) .Call(routine("within"), NULL, bases, 1L, 39L, "geodesic", TRUE, 2L)
  prepared <- ns$prepared_bases(data, 2L)
  expect_true(ns$prepared_live(prepared))
  expect_identical(within(prepared), within(data))
  # an element replaced: the pointer is no longer the list's, which is read anew
  changed <- prepared
  changed[[7]] <- other[[7]]
  expect_false(ns$prepared_live(changed))
  expect_identical(within(changed), within(c(data[1:6], other[7], data[8:40])))
  # a list given on both sides is lent once
  between <- .Call(routine("between"), NULL, prepared, prepared, 1L, 40L, "chordal", TRUE, 1L)
  expect_identical(between, .Call(routine("between"), NULL, data, data, 1L, 40L, "chordal", TRUE, 1L))
  # a list that is not all double matrices is left unprepared
  expect_null(attr(ns$prepared_bases(list(matrix(1:4, 2)), 1L), "velmora_prepared"))
  # serialised, the pointer is null and is built again where it is used
  back <- unserialize(serialize(prepared, NULL))
  expect_false(ns$prepared_live(back))
  expect_identical(within(back), within(data))
  expect_true(ns$prepared_live(back))
})

test_that("the plan measured on the first rows gives the bits of forced blocks", {
  # enough pairs that the model plans several blocks on two threads (the
  # search in single precision, which no bound shortens)
  set.seed(69)
  data <- lapply(1:2200, function(i) qr.Q(qr(matrix(rnorm(20), 10))))
  plans <- list()
  keep <- function(m) {
    plans[[length(plans) + 1L]] <<- conditionMessage(m)
    invokeRestart("muffleMessage")
  }
  old <- options(velmora.verbose = TRUE)
  on.exit(options(old))
  measured <- withCallingHandlers(list(
    pdist = as.vector(subspace_pdist(data, "geodesic", threads = 2, progress = FALSE)),
    knn = subspace_knn(data, k = 3, metric = "geodesic", precision = "single", threads = 2,
                     progress = FALSE)),
    velmora_plan_message = keep)
  expect_length(plans, 2L)
  for (p in plans) expect_match(p, "after the first [0-9,]+ pairs, timed at [0-9.e+]+ ns a pair")
  options(velmora.verbose = NULL)
  for (pairs in c(Inf, 150000)) {
    forced <- with_blocks(pairs, list(
      pdist = as.vector(subspace_pdist(data, "geodesic", threads = 2, progress = FALSE)),
      knn = subspace_knn(data, k = 3, metric = "geodesic", precision = "single", threads = 2,
                     progress = FALSE)))
    expect_identical(measured, forced, info = pairs)
  }
})

test_that("a measured cost plans the rows after the timed ones, every pair once", {
  Q <- qr.Q(qr(matrix(rnorm(30), 10)))
  job <- ns$new_job("within", list(metric = "chordal", double = TRUE), rep(list(Q), 3000))
  total <- sum(job$kind$row_pairs(job))
  for (pair in c(1e-8, 1e-6)) {
    timed <- list(last = 100L, pairs = sum(job$kind$row_pairs(job)[1:100]), pair = pair)
    p <- ns$plan_job(job, 2L, 1L, timed)
    b <- p$blocks
    expect_identical(b$first[[1L]], 101L)
    expect_identical(b$first, c(101L, b$last[-nrow(b)] + 1L))
    expect_identical(b$last[[nrow(b)]], 2999L)
    expect_identical(sum(b$pairs) + timed$pairs, total)
    # about a quarter of a second of the two threads a block
    expect_lte(max(b$pairs), 0.25 * 2 / pair + 3000)
  }
})

test_that("a query's faults against an index are told as against its set", {
  # orthonormal, so that the set passes where orthonormalize = FALSE; an
  # index of the bases as the set's call takes them
  data <- lapply(index_set_of(30, seed = 70), function(X) qr.Q(qr(X)))
  indices <- list(subspace_index(data, "chordal", orthonormalize = FALSE),
                  subspace_index(data, "chordal"))
  good <- index_set_of(3, seed = 71)
  dependent <- good
  dependent[[2]] <- cbind(good[[2]][, 1], 2 * good[[2]][, 1])
  unset <- good
  unset[[3]][2, 1] <- NA
  text <- good
  text[[1]] <- matrix("a", 8, 1)
  cases <- list(list(dependent, TRUE), list(unset, TRUE), list(text, TRUE), list(good, FALSE))
  searches <- list(
    knn = function(on, q, o) subspace_knn(on, k = 2, metric = "chordal", query = q,
                                          orthonormalize = o),
    radius = function(on, q, o) subspace_radius(on, 0.5, metric = "chordal", query = q,
                                                orthonormalize = o))
  for (cs in cases) {
    for (f in searches) {
      on_index <- tryCatch(f(indices[[1L + cs[[2]]]], cs[[1]], cs[[2]]), error = identity)
      on_set <- tryCatch(f(data, cs[[1]], cs[[2]]), error = identity)
      expect_s3_class(on_index, "velmora_error")
      expect_identical(class(on_index), class(on_set))
      expect_identical(conditionMessage(on_index), conditionMessage(on_set))
    }
  }
  # what passes gives the set's bits: orthonormal bases taken as they are,
  # and integer ones converted first
  Q <- lapply(good, function(X) qr.Q(qr(X)))
  whole <- list(a = matrix(c(1L, 0L, 2L, 0L, 1L, 0L, 0L, 3L), 8), b = diag(8)[, 2:3] + 0L)
  for (f in searches) {
    expect_identical(f(indices[[1L]], Q, FALSE), f(data, Q, FALSE))
    expect_identical(f(indices[[2L]], whole, TRUE), f(data, whole, TRUE))
    expect_identical(f(indices[[2L]], Q[[2]], TRUE), f(data, Q[[2]], TRUE))
  }
})

test_that("a job run at once as one block is one that the plan makes one block", {
  Q <- diag(10)[, 1:2]
  wide <- diag(10)[, 1:6]
  fields <- list(k = 3L, origin = 0, bounded = TRUE, r = 0.5)
  opt <- function(threads, workers = 1L) list(threads = threads, workers = workers)
  cases <- expand.grid(kind = c("within", "between", "knn_query", "knn_within", "radius"),
                       N = c(10, 3000, 40000), M = c(1, 300), threads = c(1L, 4L),
                       forced = c(NA, Inf, 5e4), stringsAsFactors = FALSE)
  seen <- logical()
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    set <- rep(list(if (cs$M == 1) wide else Q), cs$N)
    query <- if (cs$kind %in% c("between", "knn_query") || (cs$kind == "radius" && cs$M > 1)) {
      rep(list(Q), cs$M)
    }
    job <- if (is.null(query)) {
      ns$new_job(cs$kind, list(metric = "geodesic", double = TRUE), set, fields = fields)
    } else {
      ns$new_job(cs$kind, list(metric = "geodesic", double = TRUE), query, set, fields)
    }
    old <- options(velmora.block_pairs = if (!is.na(cs$forced)) cs$forced)
    rows <- job$kind$row_pairs(job)
    fast <- ns$one_block_here(job, rows, opt(cs$threads))
    info <- paste(cs, collapse = " ")
    if (fast) {
      plan <- ns$plan_job(job, cs$threads, 1L)
      expect_false(ns$worth_timing(job, cs$threads), info = info)
      expect_identical(plan$where, "here", info = info)
      expect_identical(c(plan$blocks$first, plan$blocks$last), c(1L, length(rows)), info = info)
      expect_identical(plan$threads, cs$threads, info = info)
    }
    # workers, or a plan to report, always take the plan
    expect_false(ns$one_block_here(job, rows, opt(cs$threads, 2L)), info = info)
    loud <- options(velmora.verbose = TRUE)
    expect_false(ns$one_block_here(job, rows, opt(cs$threads)), info = info)
    options(loud)
    options(old)
    seen <- c(seen, fast)
  }
  # both answers were met, so the table tests something
  expect_true(any(seen) && !all(seen))
})

test_that("a few queries against an index take the short way, with the bits of the long one", {
  data <- index_set_of(60, seed = 80)
  query <- index_set_of(4, seed = 81)
  orth <- lapply(query, function(X) qr.Q(qr(X)))
  index <- subspace_index(data, "geodesic")
  single <- subspace_index(data, "martin", precision = "single")
  cases <- list(
    list(index, query[[2]]), list(index, query), list(index, unname(query)),
    list(index, query, metric = "chord"), list(index, query[[1]], precision = "s"),
    list(index, query, precision = c("double", "single")),
    list(single, query), list(single, query, precision = "double", metric = "spectral"),
    list(index, orth, orthonormalize = FALSE), list(index, query[3], threads = 3))
  long <- function(f, args) {
    old <- options(velmora.block_pairs = Inf)
    on.exit(options(old))
    do.call(f, args)
  }
  for (i in seq_along(cases)) {
    args <- cases[[i]]
    # the short way is the one taken
    threads <- if (is.null(args$threads)) ns$default_threads() else args$threads
    for (entry in c("_Velmora_cpp_index_knn", "_Velmora_cpp_index_radius")) {
      short <- .Call(ns[[entry]], args[[1]], args[[2]], 3, args$metric, args$precision,
                     c(!is.null(args$metric), !is.null(args$precision)),
                     if (is.null(args$orthonormalize)) TRUE else args$orthonormalize, FALSE,
                     threads)
      expect_false(is.null(short), info = paste(i, entry))
    }
    knn <- c(args[1], k = 3, query = args[2], args[-(1:2)])
    expect_identical(do.call(subspace_knn, knn), long(subspace_knn, knn), info = i)
    radius <- c(args[1], r = 0.8, query = args[2], args[-(1:2)])
    got <- do.call(subspace_radius, radius)
    expect_identical(got, long(subspace_radius, radius), info = i)
    expect_gt(sum(lengths(got$id)), 0L)
  }
  # what the short way declines goes the long way, its errors included
  declined <- list(
    list(query = array(unlist(orth[1:2]), c(8, 1, 2))), list(query = query[0]),
    list(query = query, workers = 2L), list(query = query, metric = "nope"),
    list(query = query, precision = "half"), list(query = query, threads = 0),
    list(query = query, progress = NA), list(query = query, orthonormalize = "yes"),
    list(query = c(query, list(matrix(1:8, 8)))), list(query = list(matrix(1, 7, 1))),
    list(query = query, k = 61), list(query = as.data.frame(query[[1]])),
    list(query = query, metric = NULL), list(query = query, k = 2.5),
    list(query = query, k = "2"), list(query = query, threads = 2.5),
    list(query = query[[1]], precision = NA_character_),
    list(query = query, data = structure(list(bases = list(diag(8)[, 1:2]), rows = 8,
                                              metric = "chordal", precision = "double"),
                                         class = "subspace_index")))
  for (i in seq_along(declined)) {
    args <- c(list(data = index), declined[[i]])
    args <- args[!duplicated(names(args), fromLast = TRUE)]
    if (is.null(args$k)) args$k <- 2
    short <- tryCatch(do.call(subspace_knn, args), error = identity)
    expect_identical(short, tryCatch(long(subspace_knn, args), error = identity), info = i)
    args$r <- if (identical(args$k, 2.5)) -1 else 0.8
    args$k <- NULL
    short <- tryCatch(do.call(subspace_radius, args), error = identity)
    expect_identical(short, tryCatch(long(subspace_radius, args), error = identity), info = i)
  }
  # an option the general path refuses is refused, not passed over
  old <- options(velmora.bounds = "yes")
  on.exit(options(old), add = TRUE)
  expect_error(subspace_knn(index, 2, query = query), class = "velmora_option_error")
  expect_error(subspace_radius(index, 0.5, query = query), class = "velmora_option_error")
})
