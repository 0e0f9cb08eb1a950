# Installs into the first library on .libPaths() whatever the package, its
# tests and its tools need and the machine lacks. Arguments name extra
# packages (for example roxygen2 for `make docs`, or "evaluate>=1.0.0" for a
# least version); `--runtime` asks only for
# what installing and loading Velmora needs.
args <- commandArgs(TRUE)
runtime <- "--runtime" %in% args
# The least versions DESCRIPTION states, as "name>=version".
stated <- function(field) {
  d <- read.dcf("DESCRIPTION", fields = field)[1L, 1L]
  if (is.na(d)) return(character())
  parts <- trimws(strsplit(gsub("\\s+", " ", d), ",")[[1L]])
  sub("^([A-Za-z0-9.]+) *(\\(>= *([^)]+)\\))?$", "\\1>=\\3", parts)
}
least <- function(pkg) {
  hit <- grep(paste0("^", pkg, ">="), c(stated("Imports"), stated("Suggests")), value = TRUE)
  if (length(hit)) hit[[1L]] else pkg
}
# future: the tests of `workers = "future"` need the version DESCRIPTION
# states; an older one on the machine (a distribution's) is not enough.
needed <- unique(c("Rcpp", "RcppArmadillo", if (!runtime) c(least("testthat"), least("future")),
                   setdiff(args, "--runtime")))
# "name>=version" asks for at least that version.
minimum <- sub("^[^>]*(>=)?", "", needed)
needed <- sub(">=.*", "", needed)
# Installed is enough: loading here would pin this session to old versions
# of dependencies that an install below may update.
installed <- function(pkgs, at_least = rep("", length(pkgs))) {
  mapply(function(p, v) {
    nzchar(system.file(package = p)) &&
      (!nzchar(v) || utils::packageVersion(p) >= package_version(v))
  }, pkgs, at_least)
}
missing <- needed[!installed(needed, minimum)]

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
  still <- needed[!installed(needed, minimum)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
}
