test_that("results are the bits the reference BLAS and LAPACK gave before", {
  fixture <- readRDS(test_path("fixtures", "reference-results.rds"))
  # other BLAS/LAPACK builds decompose differently; the products alone are
  # held to the reference bits everywhere (test-product.R)
  skip_if_not(identical(basename(extSoftVersion()[["BLAS"]]), basename(fixture$blas)) &&
                identical(basename(La_library()), basename(fixture$lapack)),
              "not the BLAS and LAPACK of the reference results")
  skip_if_not(identical(R.version$arch, "x86_64"), "reference results are from x86-64")
  got <- reference_results(reference_inputs())
  for (precision in c("double", "single")) {
    for (part in names(fixture$results[[precision]])) {
      expect_identical(got[[precision]][[part]], fixture$results[[precision]][[part]],
                       label = paste(precision, part))
    }
  }
})
