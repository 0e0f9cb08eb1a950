thread_set <- function(count, n = 7, seed = 50) {
  set.seed(seed)
  base <- lapply(seq_len(count), function(i) qr.Q(qr(matrix(rnorm(n * (1 + i %% 3)), n))))
  # neighbours 1e-7 apart, so that the double path takes its sine step too
  c(base, lapply(base[seq_len(count %/% 3)], function(Q) qr.Q(qr(Q + 1e-7 * rnorm(length(Q))))))
}

with_options <- function(opts, expr) {
  old <- options(opts)
  on.exit(options(old))
  force(expr)
}

test_that("results are identical for every thread count and block size", {
  data <- thread_set(90)
  other <- thread_set(25, seed = 51)
  for (precision in c("double", "single")) {
    for (m in c("chordal", "martin", "geodesic")) {
      ref <- subspace_pdist(data, m, precision = precision, progress = FALSE, threads = 1)
      ref2 <- subspace_pdist2(data, other, m, precision = precision, progress = FALSE, threads = 1)
      for (threads in 2:3) {
        for (pairs in c(7, 500, 1e6)) {
          with_options(list(velmora.block_pairs = pairs), {
            d <- subspace_pdist(data, m, precision = precision, progress = FALSE, threads = threads)
            D2 <- subspace_pdist2(data, other, m, precision = precision, progress = FALSE,
                                  threads = threads)
          })
          expect_identical(as.vector(d), as.vector(ref))
          expect_identical(D2, ref2)
        }
      }
    }
  }
})

test_that("the first failing pair in row order is reported whatever the thread count", {
  set.seed(52)
  data <- lapply(1:40, function(i) qr.Q(qr(matrix(rnorm(10), 5))))
  data[[23]] <- matrix(rnorm(8), 4)        # rows that do not match
  data[[31]][2, 1] <- NaN                  # a failing decomposition
  data[[12]] <- matrix(rnorm(8), 4)
  outcome <- function(threads, ...) {
    err <- NULL
    console <- console_of(err <- tryCatch(.Call(routine("within"), NULL, data, ..., "chordal", TRUE,
                                               as.integer(threads)), error = identity))
    list(class = class(err), message = conditionMessage(err), console = console)
  }
  serial <- outcome(1, 1L, 39L)
  expect_match(serial$message, "incompatible matrix dimensions: 2x5 and 4x2")
  expect_identical(serial$console[[2]], paste("error:", serial$message))
  late <- outcome(1, 13L, 39L)
  for (threads in c(2, 3, 8)) {
    expect_identical(outcome(threads, 1L, 39L), serial)
    expect_identical(outcome(threads, 13L, 39L), late)
    expect_identical(outcome(threads, 24L, 39L), outcome(1, 24L, 39L))
  }
  expect_identical(outcome(1, 24L, 39L)$message, "svd(): decomposition failed")
  # between sets, rows in chunks: the same
  between <- function(threads) {
    err <- NULL
    console <- console_of(err <- tryCatch(.Call(routine("between"), NULL, data, data[1:3], 1L, 40L,
                                                "chordal", FALSE, as.integer(threads)),
                                          error = identity))
    c(conditionMessage(err), console)
  }
  expect_identical(between(4), between(1))
})

test_that("threads is checked and its default follows the machine's limits", {
  X <- diag(3)[, 1, drop = FALSE]
  for (bad in list(0, -1, 1.5, NA, "2", c(1, 2), 1025)) {
    err <- expect_error(subspace_pdist(list(X, X), threads = bad), class = "velmora_threads_error")
    expect_s3_class(err, "velmora_error")
    expect_match(conditionMessage(err), "`threads` must be a whole number from 1 to 1024")
  }
  default_threads <- get("default_threads", envir = asNamespace("Velmora"))
  cores <- .Call(routine("cores"))
  expect_true(cores >= 1L)
  withr_env <- function(vars, expr) {
    old <- Sys.getenv(names(vars), unset = NA)
    on.exit(for (v in names(old)) {
      if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
    })
    do.call(Sys.setenv, as.list(vars))
    force(expr)
  }
  with_options(list(velmora.threads = NULL), {
    withr_env(c(`_R_CHECK_LIMIT_CORES_` = "", OMP_THREAD_LIMIT = ""), {
      expect_identical(default_threads(), max(1L, cores %/% 2L))
    })
    withr_env(c(`_R_CHECK_LIMIT_CORES_` = "TRUE"), expect_lte(default_threads(), 2L))
    withr_env(c(`_R_CHECK_LIMIT_CORES_` = "false", OMP_THREAD_LIMIT = "1"),
              expect_identical(default_threads(), 1L))
  })
  with_options(list(velmora.threads = 3), expect_identical(default_threads(), 3L))
  with_options(list(velmora.threads = "many"), {
    err <- expect_error(default_threads(), class = "velmora_threads_error")
    expect_match(conditionMessage(err), "options\\(velmora.threads\\) must be")
  })
})

test_that("threads kept waiting in this process do not hold up processes forked from it", {
  skip_child()
  got <- run_child(c(
    "set.seed(1)",
    "data <- lapply(1:300, function(i) qr.Q(qr(matrix(rnorm(150), 50))))",
    "ref <- as.vector(subspace_pdist(data, progress = FALSE, threads = 1))",
    # the first threaded call starts this process's threads; each fork
    # inherits none of them and starts its own
    "here <- as.vector(subspace_pdist(data, progress = FALSE, threads = 3))",
    "job <- parallel::mcparallel(as.vector(subspace_pdist(data, progress = FALSE, threads = 3)))",
    "forked <- parallel::mccollect(job)[[1]]",
    "workers <- as.vector(subspace_pdist(data, progress = FALSE, workers = 2, threads = 4))",
    "again <- as.vector(subspace_pdist(data, progress = FALSE, threads = 5))",
    "done(same = c(identical(here, ref), identical(forked, ref), identical(workers, ref),",
    "              identical(again, ref)))"), timeout = 60)
  expect_identical(got$same, rep(TRUE, 4))
})
