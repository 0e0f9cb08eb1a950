small_set <- function(count, n = 6, seed = 30) {
  set.seed(seed)
  lapply(seq_len(count), function(i) qr.Q(qr(matrix(rnorm(n * (1 + i %% 3)), n))))
}

with_blocks <- function(pairs, expr) {
  old <- options(velmora.block_pairs = pairs)
  on.exit(options(old))
  force(expr)
}

test_that("blocked results are identical to one call of the routines", {
  data <- small_set(230)
  names(data) <- paste0("b", seq_along(data))
  other <- small_set(41, seed = 31)
  for (m in c("chordal", "martin", "asimov")) {
    whole <- pdist(unname(data), m)
    whole_double <- .Call(routine("within"), NULL, unname(data), 1L, 229L, m, TRUE, 1L)
    whole2_double <- matrix(.Call(routine("between"), NULL, unname(data), other, 1L, 230L, m,
                                  TRUE, 1L), 230L)
    for (pairs in c(1, 97, 1000, 20000)) {
      d <- with_blocks(pairs, subspace_pdist(data, m, orthonormalize = FALSE, precision = "single",
                                             progress = FALSE))
      expect_identical(as.vector(d), whole[lower.tri(whole)])
      expect_identical(attr(d, "Labels"), names(data))
      D2 <- with_blocks(pairs, subspace_pdist2(data, other, m, orthonormalize = FALSE,
                                               precision = "single", progress = FALSE))
      expect_identical(unname(D2), pdist2(unname(data), other, m))
      dd <- with_blocks(pairs, subspace_pdist(data, m, orthonormalize = FALSE, progress = FALSE))
      expect_identical(as.vector(dd), whole_double)
      DD2 <- with_blocks(pairs, subspace_pdist2(data, other, m, orthonormalize = FALSE,
                                                progress = FALSE))
      expect_identical(unname(DD2), whole2_double)
    }
  }
  # the default block size: one call for small inputs
  expect_identical(as.vector(subspace_pdist(data, progress = FALSE)),
                   as.vector(with_blocks(50, subspace_pdist(data, progress = FALSE))))
})

test_that("worker processes give identical results", {
  skip_on_os("windows")
  skip_under_memcheck()
  data <- small_set(150)
  other <- small_set(30, seed = 32)
  one <- with_blocks(200, subspace_pdist(data, "procrustes", progress = FALSE))
  two <- with_blocks(200, subspace_pdist(data, "procrustes", progress = FALSE, workers = 2))
  expect_identical(as.vector(two), as.vector(one))
  D1 <- with_blocks(100, subspace_pdist2(data, other, "spectral", progress = FALSE))
  D2 <- with_blocks(100, subspace_pdist2(data, other, "spectral", progress = FALSE, workers = 2L))
  expect_identical(D2, D1)
  # without forced blocks, more workers mean more, smaller blocks: same bits
  expect_identical(as.vector(subspace_pdist(data, progress = FALSE, workers = 2)),
                   as.vector(subspace_pdist(data, progress = FALSE)))
})

test_that("a cluster passed as workers is used as it is and left running", {
  skip_on_cran()
  skip_under_memcheck()
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(paths) .libPaths(paths), .libPaths())
  data <- small_set(80)
  ref <- subspace_pdist2(data, data[1:20], progress = FALSE)
  expect_identical(with_blocks(64, subspace_pdist2(data, data[1:20], progress = FALSE, workers = cl)), ref)
  expect_identical(as.vector(with_blocks(64, subspace_pdist(data, progress = FALSE, workers = cl))),
                   as.vector(subspace_pdist(data, progress = FALSE)))
  # the workers hold no data of finished calls
  left <- parallel::clusterCall(cl, function() ls(asNamespace("Velmora")$worker_store))
  expect_identical(left, list(character(), character()))
})

test_that("progress goes to stderr when asked, and nothing otherwise", {
  data <- small_set(60)
  quiet <- capture.output(x <- with_blocks(50, subspace_pdist(data, progress = FALSE)), type = "message")
  expect_identical(quiet, character())
  expect_silent(with_blocks(50, subspace_pdist2(data, data, progress = FALSE)))
  loud <- paste(capture.output(x <- with_blocks(50, subspace_pdist(data, progress = TRUE)),
                               type = "message"), collapse = "\n")
  expect_match(loud, "[", fixed = TRUE)
  expect_match(loud, "100%  done in [0-9]+s")
  expect_match(loud, "  0%  estimating time left", fixed = TRUE)
  loud2 <- paste(capture.output(x <- with_blocks(50, subspace_pdist2(data, data, progress = TRUE)),
                                type = "message"), collapse = "\n")
  expect_match(loud2, "100%  done in")
  # one quick call shows nothing
  expect_identical(capture.output(x <- subspace_pdist(data[1:3], progress = TRUE), type = "message"),
                   character())
})

test_that("while the workers compute, the bar shows the time waited, once a second", {
  out <- scripted_bar(c(0, 0.5, 1.2, 1.5, 75), function(b) for (i in 1:4) b$wait())
  parts <- strsplit(paste(out, collapse = ""), "\r", fixed = TRUE)[[1]]
  parts <- trimws(parts[nzchar(parts)], "right")
  # the start, then the waits at 1.2 and 75 s: those at 0.5 and 1.5 s came within a
  # second of the start or of the last draw
  expect_identical(parts, c(paste0("[", strrep(" ", 30), "]   0%  estimating time left"),
                            paste0("[", strrep(" ", 30), "]   0%  waiting for the workers, 1s elapsed"),
                            paste0("[", strrep(" ", 30), "]   0%  waiting for the workers, 1m 15s elapsed")))
  quiet <- capture.output(type = "message", asNamespace("Velmora")$progress_bar(10, FALSE)$wait())
  expect_identical(quiet, character())
})

test_that("the time left reads in seconds, minutes or hours", {
  fmt <- asNamespace("Velmora")$format_seconds
  expect_identical(vapply(c(0.2, 59.4, 61, 3599, 3600, 7385), fmt, ""),
                   c("0s", "59s", "1m 01s", "59m 59s", "1h 00m", "2h 03m"))
})

test_that("a result that cannot be allocated is refused at once, before any basis is looked at", {
  skip_child()
  # lists of NULL and arrays of zeros, which a basis check would refuse;
  # no fixed limit of 65535 subspaces or 2^32 entries remains
  cases <- c(
    "subspace_pdist(vector('list', 30000))" =
      "`data` holds 30,000 subspaces: their distances need 3,599,880,000 bytes",
    "subspace_pdist(vector('list', 65536), workers = 2)" =
      "`data` holds 65,536 subspaces: their distances need 17,179,607,040 bytes",
    "subspace_pdist2(array(0, c(1, 1, 70000)), array(0, c(1, 1, 70000)))" =
      "`data1` and `data2` hold 70,000 and 70,000 subspaces: their distances need 39,200,000,000 bytes"
  )
  got <- run_child(c(
    sprintf("calls <- %s", paste(deparse(names(cases)), collapse = "")),
    "errs <- lapply(calls, function(cl) tryCatch(eval(str2lang(cl)), error = identity))",
    "after <- subspace_dist(diag(3)[, 1], diag(3)[, 2])",
    "done(class = lapply(errs, class), message = vapply(errs, conditionMessage, ''),",
    "     fun = vapply(errs, function(e) as.character(conditionCall(e)[[1]]), ''), after = after)"
  ), memory = 1e6)
  expect_identical(got$message, paste0(unname(cases), ", more than can be allocated"))
  expect_identical(got$fun, sub("\\(.*", "", names(cases)))
  for (cl in got$class) expect_identical(cl, c("velmora_size_error", "velmora_error", "error", "condition"))
  expect_identical(got$after, 1)
})

test_that("workers and progress are checked", {
  X <- list(diag(3)[, 1, drop = FALSE])
  # a cluster with no workers (as cl[integer()] makes)
  empty <- structure(list(), class = c("SOCKcluster", "cluster"))
  bad_workers <- list(0, -1, 1.5, NA, "2", c(1, 2), 1025, NULL)
  calls <- c(lapply(bad_workers, function(w) bquote(subspace_pdist(X, workers = .(w)))),
             quote(subspace_pdist(X, workers = empty)),
             lapply(list(NA, "yes", c(TRUE, FALSE), NULL),
                    function(p) bquote(subspace_pdist2(X, X, progress = .(p)))))
  expect_snapshot(errors_of(calls, c(rep("velmora_error", length(bad_workers)),
                                     "velmora_workers_error", rep("velmora_error", 4))))
})

test_that("an interrupt stops a long computation and leaves the session usable", {
  skip_child()
  # in this process on one thread and on two, and on two worker processes;
  # the search on one thread; the job is sized from this machine's own
  # rate, to last some 8 s on one thread, so that the interrupt at 1 s
  # always finds it running (five columns and the geodesic metric: every
  # pair takes the full decomposition, so that the rate is measured well)
  runs <- data.frame(call = c("subspace_pdist(data, 'geodesic'", "subspace_pdist(data, 'geodesic'",
                              "subspace_pdist(data, 'geodesic'",
                              "subspace_knn(data, 5, 'geodesic'"),
                     workers = c(1L, 1L, 2L, 1L), threads = c(1L, 2L, 1L, 1L))
  for (r in seq_len(nrow(runs))) {
    got <- run_child(c(
      "set.seed(1)",
      "basis <- function(i) qr.Q(qr(matrix(rnorm(100), 20)))",
      "probe <- lapply(1:600, basis)",
      "took <- system.time(subspace_pdist(probe, 'geodesic', progress = FALSE, threads = 1))[['elapsed']]",
      "N <- max(2000, ceiling(sqrt(2 * 8 * choose(600, 2) / max(took, 0.002))))",
      "data <- lapply(seq_len(N), basis)",
      "sent <- file.path(tempdir(), 'sent')",
      "later(1, sprintf('date +%%s.%%N > %s; kill -INT %d', sent, me))",
      sprintf(paste("r <- tryCatch(%s, progress = FALSE, workers = %d,",
                    "threads = %d), interrupt = function(e) 'interrupted')"),
              runs$call[[r]], runs$workers[[r]], runs$threads[[r]]),
      "took <- as.numeric(Sys.time()) - as.numeric(readLines(sent))",
      "small <- data[1:30]",
      "same <- identical(as.vector(subspace_pdist(small, threads = 2)),",
      "                  as.vector(subspace_pdist(small, threads = 1)))",
      "done(r = if (is.character(r)) r else 'finished', took = took, same = same,",
      "     after = subspace_dist(data[[1]], data[[2]]))"
    ))
    expect_identical(got$r, "interrupted", info = paste("run", r))
    expect_lt(got$took, 5)
    expect_true(got$same)
    expect_true(is.finite(got$after))
  }
})

test_that("the block size option is checked and names itself", {
  X <- small_set(5)
  for (v in list("a", NA, NaN, NA_real_, 0, -1, 0.5, c(10, 20), TRUE)) {
    err <- expect_error(with_blocks(v, subspace_pdist(X, progress = FALSE)),
                        class = "velmora_option_error")
    # the option's name, and the value given
    expect_true(startsWith(conditionMessage(err), "option `velmora.block_pairs` must be"))
    expect_true(endsWith(conditionMessage(err), paste(", not", deparse(v))))
  }
  expect_snapshot(error = TRUE, with_blocks("a", subspace_pdist(X, progress = FALSE)))
  expect_identical(with_blocks(Inf, subspace_pdist2(X, X, progress = FALSE)), subspace_pdist2(X, X))
  expect_identical(with_blocks(1.5, subspace_pdist2(X, X, progress = FALSE)), subspace_pdist2(X, X))
})

test_that("worker counts: one per block at most, and no more than connections allow", {
  skip_on_os("windows")
  skip_under_memcheck()
  X <- small_set(3)
  # two blocks of three pairs: two processes, not 200
  expect_identical(as.vector(subspace_pdist(X, progress = FALSE, workers = 200)),
                   as.vector(subspace_pdist(X, progress = FALSE)))
  many <- rep(list(unit(2, 1)), 300)
  err <- expect_error(with_blocks(1, subspace_pdist2(many, many[1:2], progress = FALSE, workers = 200)),
                      class = "velmora_workers_error")
  expect_match(conditionMessage(err), paste0(
    "^`workers` asks for 200 worker processes, but this session can open only [0-9]+ more ",
    "connections \\(R holds 128 in all, one per worker\\); use fewer workers$"))
  expect_s3_class(err, "velmora_error")
  expect_identical(conditionCall(err)[[1]], quote(subspace_pdist2))
})

test_that("a blocked matrix is allocated once and never copied", {
  skip_if_not(capabilities("profmem"), "R was built without memory profiling")
  data <- small_set(300)
  names(data) <- paste0("b", seq_along(data))
  other <- small_set(40, seed = 33)
  # the allocations of at least the result's size while expr runs
  large <- function(expr, bytes) {
    log <- tempfile("velmora-profmem")
    on.exit(unlink(log))
    Rprofmem(log, threshold = bytes)
    force(expr)
    Rprofmem(NULL)
    length(grep("^[0-9]+ :", readLines(log)))
  }
  kinds <- list(1L)
  if (.Platform$OS.type != "windows" && !identical(Sys.getenv("VELMORA_MEMCHECK"), "true")) {
    kinds <- c(kinds, 2L)
  }
  for (w in kinds) {
    expect_identical(large(d <- with_blocks(997, subspace_pdist(data, progress = FALSE, workers = w)),
                           8 * 300 * 299 / 2), 1L)
    expect_s3_class(d, "dist")
    expect_identical(large(D <- with_blocks(997, subspace_pdist2(data, other, progress = FALSE,
                                                                 workers = w)),
                           8 * 300 * 40), 1L)
    expect_identical(dimnames(D), list(names(data), NULL))
  }
})

test_that("forked workers are sent no bases, and a cluster's workers the job once each", {
  skip_on_cran()
  skip_on_os("windows")
  skip_under_memcheck()
  ns <- asNamespace("Velmora")
  sent <- trace_calls("pool_each", quote(rep(what, length(pool$cl))))
  on.exit(suppressMessages(untrace("pool_each", where = ns)))
  data <- small_set(120)
  ref <- as.vector(subspace_pdist(data, progress = FALSE))
  d <- with_blocks(300, subspace_pdist(data, progress = FALSE, workers = 2))
  expect_identical(as.vector(d), ref)
  expect_false(any(sent$what == "load"))
  # the job the forks inherited is gone from this session's store
  expect_identical(ls(ns$worker_store), character())
  sent$what <- character()
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, function(paths) .libPaths(paths), .libPaths())
  d2 <- with_blocks(300, subspace_pdist(data, progress = FALSE, workers = cl))
  expect_identical(as.vector(d2), ref)
  expect_identical(sent$what, c("load", "load", "drop", "drop"))
})

test_that("a quick job runs here, and says so; a forced block size starts the workers asked for", {
  skip_on_os("windows")
  skip_under_memcheck()
  ns <- asNamespace("Velmora")
  # every worker is greeted once as it joins
  sent <- trace_calls("pool_hello", quote(rep("hello", length(nodes))))
  on.exit(suppressMessages(untrace("pool_hello", where = ns)))
  data <- small_set(150)
  other <- small_set(20, seed = 34)
  # a few milliseconds of work each
  runs <- list(
    function(w) as.vector(subspace_pdist(data, progress = FALSE, workers = w, threads = 2)),
    function(w) subspace_pdist2(data, other, progress = FALSE, workers = w, threads = 2),
    function(w) subspace_dist(data, rev(data), progress = FALSE, workers = w, threads = 2))
  old <- options(velmora.verbose = TRUE)
  on.exit(options(old), add = TRUE)
  for (run in runs) {
    sent$what <- character()
    plans <- list()
    got <- withCallingHandlers(run(3L), velmora_plan_message = function(m) {
      plans[[length(plans) + 1L]] <<- m
      invokeRestart("muffleMessage")
    })
    expect_identical(got, suppressMessages(run(1L)))
    expect_identical(sent$what, character())
    expect_length(plans, 1L)
    expect_match(conditionMessage(plans[[1]]), paste0(
      "^plan: in this process on 2 threads, 1 block \\(its [0-9,]+ pairs take about .* s on 2 ",
      "threads here, less than starting 3 worker processes would\\)\n$"))
    sent$what <- character()
    plans <- list()
    forced <- withCallingHandlers(with_blocks(50, run(3L)), velmora_plan_message = function(m) {
      plans[[length(plans) + 1L]] <<- m
      invokeRestart("muffleMessage")
    })
    expect_identical(forced, got)
    expect_identical(sum(sent$what == "hello"), 3L)
    expect_match(conditionMessage(plans[[1]]),
                 "^plan: on 3 worker processes, 1 thread each, [0-9]+ blocks\n$")
  }
  # quiet unless asked
  options(velmora.verbose = NULL)
  expect_silent(runs[[1]](3L))
})

test_that("a worker's block is copied into the result where it goes, or refused", {
  place <- routine("place")
  target <- numeric(6)
  expect_null(.Call(place, target, c(1, 2), 3, 2, 0))
  expect_identical(target, c(0, 0, 0, 1, 2, 0))
  # columns of two, three apart: rows 2..3 of a 3 x 2 matrix
  m <- matrix(0, 3, 2)
  expect_null(.Call(place, m, c(1, 2, 3, 4), 1, 2, 3))
  expect_identical(m, matrix(c(0, 1, 2, 0, 3, 4), 3))
  shared <- numeric(6)
  also <- shared
  fit <- "`value` does not fit in `target` where asked"
  kind <- "`target` must be an unshared double vector and `value` a double vector"
  refused <- list(
    list(quote(.Call(place, numeric(6), c(1, 2), 5, 2, 0)), fit),
    list(quote(.Call(place, numeric(6), 1, -1, 1, 0)), fit),
    list(quote(.Call(place, matrix(0, 3, 2), c(1, 2, 3, 4), 2, 2, 3)), fit),
    list(quote(.Call(place, matrix(0, 3, 2), c(1, 2, 3), 0, 2, 3)), fit),
    list(quote(.Call(place, matrix(0, 3, 2), c(1, 2, 3, 4), 0, 2, 1)), fit),
    list(quote(.Call(place, target, 1:2, 0, 2, 0)), kind),
    list(quote(.Call(place, shared, c(1, 2), 0, 2, 0)), kind))
  for (case in refused) {
    err <- expect_error(eval(case[[1]]), class = "std::invalid_argument")
    expect_identical(conditionMessage(err), case[[2]])
  }
  expect_identical(list(target, m, shared), list(c(0, 0, 0, 1, 2, 0),
                                                 matrix(c(0, 1, 2, 0, 3, 4), 3), numeric(6)))
})
