# Writes tests/testthat/fixtures/reference-results.rds: the angles and
# distances of the pairs and sets of tests/testthat/helper-reference.R, in
# both precisions, as the installed Velmora computes them. Run it with the
# build whose results are to be kept, on R's reference BLAS and LAPACK; the
# tests then hold later builds to the same bits.
#   Rscript tools/make-reference-results.R
library(Velmora)
source(file.path("tests", "testthat", "helper-reference.R"))
results <- reference_results(reference_inputs())
dir.create(file.path("tests", "testthat", "fixtures"), showWarnings = FALSE)
saveRDS(list(results = results, blas = extSoftVersion()[["BLAS"]], lapack = La_library()),
        file.path("tests", "testthat", "fixtures", "reference-results.rds"), version = 2)
