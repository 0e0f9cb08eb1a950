# Blocks as futures under the user's plan.
future_set <- function(count, n = 7, seed = 40) {
  set.seed(seed)
  lapply(seq_len(count), function(i) qr.Q(qr(matrix(rnorm(n * (1 + i %% 3)), n))))
}

test_that("futures under a multisession plan give the serial results, both precisions", {
  skip_if_not_installed("future")
  skip_on_cran()
  skip_under_memcheck()
  data <- future_set(140)
  names(data) <- paste0("s", seq_along(data))
  other <- future_set(25, seed = 41)
  old <- options(velmora.block_pairs = 150)
  on.exit(options(old))
  serial <- list()
  for (precision in c("double", "single")) {
    serial[[precision]] <- list(
      subspace_pdist(data, "geodesic", precision = precision, progress = FALSE),
      subspace_pdist2(data, other, "martin", precision = precision, progress = FALSE))
  }
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  for (precision in c("double", "single")) {
    d <- subspace_pdist(data, "geodesic", precision = precision, progress = FALSE,
                        workers = "future")
    D <- subspace_pdist2(data, other, "martin", precision = precision, progress = FALSE,
                         workers = "future")
    expect_identical(as.vector(d), as.vector(serial[[precision]][[1]]))
    expect_identical(attr(d, "Labels"), names(data))
    expect_identical(D, serial[[precision]][[2]])
  }
  # the other kinds: the nearest, with their lists merged block after block, and pairs
  expect_identical(subspace_knn(data, 4, workers = "future", progress = FALSE),
                   subspace_knn(data, 4, progress = FALSE))
  expect_identical(subspace_dist(data[1:25], other, "procrustes", workers = "future"),
                   subspace_dist(data[1:25], other, "procrustes"))
  # progress is drawn as the futures come in
  loud <- paste(capture.output(x <- subspace_pdist(data, progress = TRUE, workers = "future"),
                               type = "message"), collapse = "\n")
  expect_match(loud, "100%  done in")
  # a plan of one worker in this session
  future::plan(future::sequential)
  expect_identical(subspace_pdist2(data, other, "martin", progress = FALSE, workers = "future"),
                   serial[["double"]][[2]])
})

test_that("futures on this machine share its threads; elsewhere each takes its own default", {
  skip_if_not_installed("future")
  ns <- asNamespace("Velmora")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan))
  job <- ns$new_job(ns$within_kind, list(metric = "chordal", double = TRUE), future_set(5))
  expect_identical(ns$plan_job(job, 6L, "future")$threads, 6L)
  local <- ns$future_local
  expect_true(local(future::tweak(future::multisession, workers = 3)))
  expect_true(local(future::tweak(future::cluster, workers = c("localhost", "localhost"))))
  expect_true(local(future::tweak(future::cluster, workers = 4)))
  # other machines, never contacted here: a plan is only described
  expect_false(local(future::tweak(future::cluster, workers = c("localhost", "node-a.invalid"))))
})

test_that("without the future package the error says what to install", {
  need <- asNamespace("Velmora")$need_future
  environment(need) <- list2env(list(requireNamespace = function(...) FALSE),
                                parent = asNamespace("Velmora"))
  err <- expect_error(need(), class = "velmora_future_error")
  expect_s3_class(err, "velmora_error")
  expect_snapshot(error = TRUE, need())
})

test_that("the least future stated in DESCRIPTION is the one checked for; an older one is refused", {
  ns <- asNamespace("Velmora")
  suggests <- gsub("\\s+", " ", utils::packageDescription("Velmora")$Suggests)
  stated <- regmatches(suggests, regexec("future \\(>= *([0-9.]+)\\)", suggests))[[1L]]
  expect_length(stated, 2L)
  expect_identical(stated[[2L]], ns$future_minimum)
  expect_snapshot(error = TRUE, ns$need_future(numeric_version("1.31.0")),
                  transform = function(x) gsub(ns$future_minimum, "<least>", x, fixed = TRUE))
  # the version as the installed package would give it
  for (case in list(list(have = "1.79.9", fails = TRUE), list(have = "1.31.0", fails = TRUE),
                    list(have = ns$future_minimum, fails = FALSE))) {
    have <- numeric_version(case$have)
    if (case$fails) {
      err <- expect_error(ns$need_future(have), class = "velmora_future_error")
      # the version found and the one needed, whatever DESCRIPTION states
      expect_match(conditionMessage(err), paste0(" needs future ", ns$future_minimum,
                                                 " or later, but future ", case$have, " is "),
                   fixed = TRUE)
    } else {
      expect_null(ns$need_future(have))
    }
  }
})

test_that("a future silent for worker_timeout() seconds ends the call, named; the plan's next call is right", {
  skip_if_not_installed("future")
  skip_on_cran()
  skip_under_memcheck()
  ns <- asNamespace("Velmora")
  data <- future_set(30)
  serial <- subspace_pdist(data, progress = FALSE)
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan))
  old <- options(velmora.worker_timeout = 1)
  on.exit(options(old), add = TRUE)
  # blocks that never end: their futures stay silent
  stuck <- ns$within_kind
  stuck$run <- function(job, first, last, into = NULL) {
    Sys.sleep(60)
    numeric()
  }
  job <- ns$new_job(stuck, list(metric = "chordal", double = TRUE), data)
  blocks <- ns$block_table(c(1L, 11L, 21L), c(10L, 20L, 29L), c(245, 145, 45), c(245, 145, 45))
  t0 <- proc.time()[["elapsed"]]
  err <- expect_error(ns$run_futures(job, blocks, function(...) stop("no block may be placed")),
                      class = "velmora_worker_error")
  expect_lt(proc.time()[["elapsed"]] - t0, 20)
  expect_snapshot(cat(conditionMessage(err)))
  # the stuck futures were cancelled: their workers are started anew, and the next call is right
  expect_identical(as.vector(subspace_pdist(data, progress = FALSE, workers = "future")),
                   as.vector(serial))
  # a wrong option is an error of its own
  options(velmora.worker_timeout = -1)
  expect_error(ns$run_futures(job, blocks, function(...) NULL), class = "velmora_option_error")
})

