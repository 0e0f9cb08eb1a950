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
    whole_double <- .Call(routine("pdist_rows"), unname(data), 1L, 229L, m, TRUE, 1L)
    whole2_double <- .Call(routine("pdist2_rows"), unname(data), other, 1L, 230L, m, TRUE, 1L)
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

test_that("the time left reads in seconds, minutes or hours", {
  fmt <- asNamespace("Velmora")$format_seconds
  expect_identical(vapply(c(0.2, 59.4, 61, 3599, 3600, 7385), fmt, ""),
                   c("0s", "59s", "1m 01s", "59m 59s", "1h 00m", "2h 03m"))
})

test_that("requests that cannot be held are refused before any work", {
  expect_error(subspace_pdist(vector("list", 65536)),
               paste("`data` holds 65536 subspaces, more than the 65535 a within-set distance",
                     "matrix can hold (at most 4294967295 entries in all)"),
               fixed = TRUE, class = "velmora_size_error")
  expect_error(subspace_pdist2(vector("list", 65536), vector("list", 65536)),
               paste("`data1` and `data2` hold 65536 and 65536 subspaces: their distance matrix of",
                     "4,294,967,296 entries exceeds the limit of 4,294,967,295 entries"),
               fixed = TRUE, class = "velmora_size_error")
  # arrays count their slices; the elements are not looked at
  expect_error(subspace_pdist2(array(0, c(1, 1, 70000)), array(0, c(1, 1, 70000))),
               class = "velmora_size_error")
  # a zero count never overflows
  expect_error(subspace_pdist2(list(), vector("list", 70000)), "`data2[[1]]` must be",
               fixed = TRUE)
})

test_that("workers and progress are checked", {
  X <- list(diag(3)[, 1, drop = FALSE])
  for (w in list(0, -1, 1.5, NA, "2", c(1, 2), 2000, NULL)) {
    expect_error(subspace_pdist(X, workers = w),
                 "`workers` must be a whole number from 1 to 1024, or a cluster made with parallel::makeCluster()",
                 fixed = TRUE, class = "velmora_error")
  }
  for (p in list(NA, "yes", c(TRUE, FALSE), NULL)) {
    expect_error(subspace_pdist2(X, X, progress = p), "`progress` must be TRUE or FALSE",
                 fixed = TRUE, class = "velmora_error")
  }
})

test_that("an interrupt stops a long computation and leaves the session usable", {
  skip_on_cran()
  skip_on_os("windows")
  skip_under_memcheck()
  dir <- tempfile("velmora-interrupt")
  dir.create(dir)
  script <- file.path(dir, "child.R")
  started <- file.path(dir, "started")
  result <- file.path(dir, "result")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(Velmora)",
    "set.seed(1)",
    "data <- lapply(1:4000, function(i) qr.Q(qr(matrix(rnorm(60), 20))))",
    "workers <- as.integer(commandArgs(TRUE)[1])",
    sprintf("file.create(%s)", deparse(started)),
    "t0 <- proc.time()[['elapsed']]",
    "out <- 'no interrupt'",
    # two threads, so that the work outlasts the wait below on a fast machine too
    "r <- tryCatch(subspace_pdist(data, progress = FALSE, workers = workers, threads = 2),",
    "              interrupt = function(e) 'interrupted')",
    "took <- proc.time()[['elapsed']] - t0",
    "after <- subspace_dist(data[[1]], data[[2]])",
    sprintf("writeLines(c(if (is.character(r)) r else 'finished', took, after), %s)", deparse(result))
  ), script)
  for (workers in c(1L, 2L)) {
    unlink(c(started, result))
    rscript <- file.path(R.home("bin"), "Rscript")
    pid_file <- file.path(dir, "pid")
    system(sprintf("%s %s %d > /dev/null 2>&1 & echo $! > %s", shQuote(rscript), shQuote(script),
                   workers, shQuote(pid_file)))
    pid <- as.integer(readLines(pid_file))
    deadline <- Sys.time() + 60
    while (!file.exists(started) && Sys.time() < deadline) Sys.sleep(0.05)
    expect_true(file.exists(started))
    Sys.sleep(1.5)
    sent <- Sys.time()
    tools::pskill(pid, tools::SIGINT)
    while (!file.exists(result) && Sys.time() < deadline) Sys.sleep(0.05)
    expect_true(file.exists(result))
    Sys.sleep(0.2)
    lines <- readLines(result)
    expect_identical(lines[1], "interrupted")
    expect_lt(as.numeric(difftime(Sys.time(), sent, units = "secs")), 5)
    expect_true(is.finite(as.numeric(lines[3])))
  }
})

test_that("the block size option is checked and names itself", {
  X <- small_set(5)
  for (v in list("a", NA, NaN, NA_real_, 0, -1, 0.5, c(10, 20), TRUE)) {
    expect_error(with_blocks(v, subspace_pdist(X, progress = FALSE)),
                 paste0("option `velmora.block_pairs` must be a number of at least 1 (the pairs ",
                        "per block; Inf for one block), not ", deparse(v)),
                 fixed = TRUE, class = "velmora_option_error")
  }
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
  sent <- new.env()
  sent$what <- character()
  suppressMessages(trace("pool_send", where = ns, print = FALSE, tracer = bquote(
    assign("what", c(get("what", envir = .(sent)), what), envir = .(sent)))))
  on.exit(suppressMessages(untrace("pool_send", where = ns)))
  data <- small_set(120)
  ref <- as.vector(subspace_pdist(data, progress = FALSE))
  d <- with_blocks(300, subspace_pdist(data, progress = FALSE, workers = 2))
  expect_identical(as.vector(d), ref)
  expect_identical(sum(sent$what == "hello"), 2L)
  expect_false(any(sent$what == "load"))
  expect_true(any(startsWith(sent$what, "block ")))
  # the job the forks inherited is gone from this session's store
  expect_identical(ls(ns$worker_store), character())
  sent$what <- character()
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, function(paths) .libPaths(paths), .libPaths())
  d2 <- with_blocks(300, subspace_pdist(data, progress = FALSE, workers = cl))
  expect_identical(as.vector(d2), ref)
  expect_identical(sum(sent$what == "load"), 2L)
})
