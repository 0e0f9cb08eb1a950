# Writes tests/testthat/fixtures/order-50-results.rds: the double-precision
# angles and distances of the order-50 pairs of
# tests/testthat/helper-blas-free.R, as the installed Velmora computes them.
# Run it on R's reference BLAS and LAPACK; the tests then hold every BLAS to
# the same bits.
#   Rscript tools/make-order-50-results.R
library(Velmora)
source(file.path("tests", "testthat", "helper-blas-free.R"))
results <- order_50_results(order_50_inputs())
saveRDS(list(results = results, blas = extSoftVersion()[["BLAS"]], lapack = La_library()),
        file.path("tests", "testthat", "fixtures", "order-50-results.rds"), version = 2)
