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
  job <- ns$new_job(ns$within_kind, list(metric = "chordal", accurate = TRUE), future_set(5))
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
  expect_identical(conditionMessage(err), paste0(
    "`workers = \"future\"` needs the future package, which is not installed: ",
    "install.packages(\"future\"), then choose where futures run with future::plan()"))
})
