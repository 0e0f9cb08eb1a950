# The "dist" object of subspace_pdist() prints as stats::dist's does.

test_that("diag and upper choose what print() shows, and nothing else", {
  set.seed(8)
  data <- setNames(lapply(1:4, function(i) qr.Q(qr(matrix(rnorm(10), 5)))), c("a", "b", "c", "d"))
  d <- subspace_pdist(data)
  for (flags in list(c(FALSE, FALSE), c(TRUE, FALSE), c(FALSE, TRUE), c(TRUE, TRUE))) {
    e <- subspace_pdist(data, diag = flags[[1]], upper = flags[[2]])
    expect_identical(attr(e, "Diag"), flags[[1]])
    expect_identical(attr(e, "Upper"), flags[[2]])
    expect_identical(as.vector(e), as.vector(d))
    expect_identical(as.matrix(e), as.matrix(d))
    expect_identical(capture.output(print(e)),
                     capture.output(print(as.dist(as.matrix(d), diag = flags[[1]],
                                                  upper = flags[[2]]))))
  }
  expect_false(identical(capture.output(print(subspace_pdist(data, upper = TRUE))),
                         capture.output(print(d))))
  for (bad in list(NA, "yes", c(TRUE, TRUE), 1)) {
    err <- expect_error(subspace_pdist(data, diag = bad), class = "velmora_error")
    expect_identical(conditionMessage(err), "`diag` must be TRUE or FALSE")
    err <- expect_error(subspace_pdist(data, upper = bad), class = "velmora_error")
    expect_identical(conditionMessage(err), "`upper` must be TRUE or FALSE")
  }
})
