# Installs into the first library on .libPaths() whatever the package, its
# tests and its tools need and the machine lacks. Arguments name extra
# packages (for example roxygen2 for `make docs`).
# future: the tests of `workers = "future"` run only where it is installed
needed <- unique(c("Rcpp", "RcppArmadillo", "testthat", "future", commandArgs(TRUE)))
have <- vapply(needed, requireNamespace, logical(1), quietly = TRUE)
missing <- needed[!have]
if (length(missing)) {
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
    repos <- c(CRAN = "https://cloud.r-project.org")
  }
  message("installing from CRAN: ", paste(missing, collapse = ", "))
  # testthat's dependency fs otherwise needs the system's libuv headers
  if (!nzchar(Sys.getenv("USE_BUNDLED_LIBUV"))) Sys.setenv(USE_BUNDLED_LIBUV = "1")
  install.packages(missing, lib = .libPaths()[1], repos = repos,
                   Ncpus = max(1L, parallel::detectCores() - 1L))
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
}
