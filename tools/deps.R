# Installs into the first library on .libPaths() whatever the package, its
# tests and its tools need and the machine lacks. Arguments name extra
# packages (for example roxygen2 for `make docs`); `--runtime` asks only for
# what installing and loading Velmora needs.
args <- commandArgs(TRUE)
runtime <- "--runtime" %in% args
needed <- unique(c("Rcpp", "RcppArmadillo", if (!runtime) "testthat", setdiff(args, "--runtime")))
# Installed is enough: loading here would pin this session to old versions
# of dependencies that an install below may update.
installed <- function(pkgs) vapply(pkgs, function(p) nzchar(system.file(package = p)), logical(1))
missing <- needed[!installed(needed)]

# The user's own `repos` option wins; when CRAN is unset, R's mirror list
# chooses: its first entry redirects to a mirror near the caller.
cran_repos <- function() {
  repos <- getOption("repos")
  if (!is.null(repos) && length(repos) && !identical(unname(repos["CRAN"]), "@CRAN@")) {
    return(repos)
  }
  mirrors <- utils::read.csv(file.path(R.home("doc"), "CRAN_mirrors.csv"),
                             stringsAsFactors = FALSE, encoding = "UTF-8")
  if (is.null(repos) || !length(repos)) repos <- c(CRAN = "@CRAN@")
  repos["CRAN"] <- sub("/$", "", mirrors$URL[[1L]])
  repos
}

if (length(missing)) {
  repos <- cran_repos()
  message("installing from CRAN: ", paste(missing, collapse = ", "))
  # testthat's dependency fs otherwise needs the system's libuv headers
  if (!nzchar(Sys.getenv("USE_BUNDLED_LIBUV"))) Sys.setenv(USE_BUNDLED_LIBUV = "1")
  install.packages(missing, lib = .libPaths()[1], repos = repos,
                   Ncpus = max(1L, parallel::detectCores() - 1L))
  still <- missing[!installed(missing)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
}
