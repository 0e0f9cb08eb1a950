# Compiles the C++ driver against the installed library, once per session.
driver_env <- new.env()

driver <- function() {
  if (!is.null(driver_env$dll)) return(driver_env$dll)
  skip_on_os("windows")
  skip_on_cran()
  lib <- getLoadedDLLs()[["Velmora"]][["path"]]
  dir <- tempfile("velmora-driver")
  dir.create(dir)
  src <- file.path(dir, "driver.cpp")
  file.copy(test_path("driver", "driver.cpp"), src)
  inc <- function(pkg) system.file("include", package = pkg)
  # the library's headers, from a checkout: the original routines' own, and
  # those of its single-precision functions, product kernel and small SVD
  src_dir <- normalizePath(test_path("..", "..", "src"), mustWork = FALSE)
  skip_if_not(file.exists(file.path(src_dir, "original.h")), "the library's sources are not at hand")
  # the core's headers, as another package would include them, and by name
  core_dir <- normalizePath(test_path("..", "..", "inst", "include"), mustWork = FALSE)
  defines <- c(crmath.h = "VELMORA_WITH_CRMATH", product.h = "VELMORA_WITH_PRODUCT",
               small_svd.h = "VELMORA_WITH_SMALL_SVD",
               singular_values.h = "VELMORA_WITH_SINGULAR_VALUES")
  defines <- defines[file.exists(file.path(core_dir, "velmora", names(defines)))]
  config <- function(v) system2(file.path(R.home("bin"), "R"), c("CMD", "config", v), stdout = TRUE)
  flags <- c(
    PKG_CPPFLAGS = paste(paste0("-I", shQuote(c(src_dir, core_dir, file.path(core_dir, "velmora"),
                                                  inc("Rcpp"), inc("RcppArmadillo")))),
                         paste0("-D", defines), collapse = " "),
    # the core's headers are C++17
    PKG_CXXFLAGS = "-std=gnu++17",
    PKG_LIBS = paste(paste0(shQuote(lib), " -Wl,-rpath,", shQuote(dirname(lib))),
                     config("LAPACK_LIBS"), config("BLAS_LIBS"), config("FLIBS"))
  )
  old <- Sys.getenv(names(flags), unset = NA)
  on.exit(for (v in names(old)) {
    if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
  })
  do.call(Sys.setenv, as.list(flags))
  so <- file.path(dir, paste0("driver", .Platform$dynlib.ext))
  log <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                  c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                                  stdout = TRUE, stderr = TRUE))
  if (!file.exists(so)) stop("driver did not build:\n", paste(log, collapse = "\n"))
  driver_env$dll <- dyn.load(so)
  driver_env$dll
}

run_kernels <- function(angles, k) {
  out <- NULL
  console_of(out <- .Call(getNativeSymbolInfo("driver_kernels", driver()), as.double(angles), as.integer(k)))
  names(out) <- metric_names
  out
}

run_crmath <- function(fn, bits) {
  sym <- tryCatch(getNativeSymbolInfo("driver_crmath", driver()), error = function(e) NULL)
  skip_if(is.null(sym), "the library's sources are not at hand")
  .Call(sym, match(fn, c("cos", "sin", "log", "acos", "sqrt")) - 1L, as.numeric(bits))
}

run_pairdist <- function(X, Y, name) {
  bytes <- if (is.raw(name)) name else charToRaw(name)
  .Call(getNativeSymbolInfo("driver_pairdist", driver()), X, Y, bytes)
}

product_symbol <- function(name) {
  sym <- tryCatch(getNativeSymbolInfo(name, driver()), error = function(e) NULL)
  skip_if(is.null(sym), "the library's sources are not at hand")
  sym
}

# The product kernel: X' times packed columns [c0, c1) (0-based) of the
# bases, or X' Y of one pair; path 0 automatic, 1 scalar, 2 AVX2, 3 AVX-512,
# 4 SSE2.
# Returns list(value, guards): guards is FALSE if anything was written outside.
run_product <- function(X, bases, c0, c1, path) {
  .Call(product_symbol("driver_product"), X, bases, c0, c1, as.integer(path))
}
# Each of the bases xs times the same columns in one block product: the
# products one after another, as one vector in value.
run_product_block <- function(xs, bases, c0, c1, path) {
  got <- .Call(product_symbol("driver_product_block"), xs, bases, c0, c1, as.integer(path))
  got$value <- as.vector(got$value)
  got
}
run_product_pair <- function(X, Y, path) {
  .Call(product_symbol("driver_product_pair"), X, Y, as.integer(path))
}
product_info <- function() .Call(product_symbol("driver_product_info"))
run_small_svd <- function(matrices) {
  sym <- tryCatch(getNativeSymbolInfo("driver_small_svd", driver()), error = function(e) NULL)
  skip_if(is.null(sym), "the library's sources are not at hand")
  .Call(sym, matrices)
}
run_singular_values <- function(matrices) {
  sym <- tryCatch(getNativeSymbolInfo("driver_singular_values", driver()), error = function(e) NULL)
  skip_if(is.null(sym), "the library's sources are not at hand")
  .Call(sym, matrices)
}
