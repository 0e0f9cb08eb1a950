# The metric table is compiled once; R's names and the metrics help are
# taken from it.

test_that("R's metric names are the compiled table's, in its order", {
  ns <- asNamespace("Velmora")
  info <- .Call(routine("metric_table"))
  expect_identical(names(info), c("name", "triangle", "formula", "formula_text", "original"))
  expect_identical(subspace_metrics(), info$name)
  expect_identical(info$name, all_metric_names)
  expect_identical(info$name[info$original], metric_names)
  expect_identical(info$name[!info$triangle], "martin")
  expect_identical(ns$metric_info, info)
})

test_that("the metrics help holds the table as the generator writes it", {
  file <- test_path("..", "..", "R", "docs-metrics.R")
  skip_if_not(file.exists(file), "the package's sources are not at hand")
  ns <- asNamespace("Velmora")
  lines <- readLines(file)
  at <- match(ns$metric_docs_marks, lines)
  expect_false(anyNA(at))
  expect_identical(lines[(at[[1]] + 1L):(at[[2]] - 1L)], ns$metric_docs(ns$metric_info))
})

test_that("Martin's distance breaks the triangle inequality, as its row says", {
  l <- function(t) cbind(c(cos(t), sin(t)))
  ab <- subspace_dist(l(0), l(pi / 4), "martin")
  bc <- subspace_dist(l(pi / 4), l(pi / 2), "martin")
  expect_gt(subspace_dist(l(0), l(pi / 2), "martin"), ab + bc)
})
