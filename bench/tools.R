# What the bench scripts share: the compiled timing tools of bench/peak.cpp,
# built against the package's headers, and random orthonormal bases.

# A function that finds a symbol of the built tools, or NULL (with the
# compiler's output as a message) where they cannot be built.
build_tools <- function() {
  dir <- tempfile("velmora-bench")
  dir.create(dir)
  src <- file.path(dir, "peak.cpp")
  file.copy(file.path("bench", "peak.cpp"), src)
  old <- Sys.getenv("PKG_CPPFLAGS", unset = NA)
  inc <- c(normalizePath(file.path("inst", "include", "velmora")),
           system.file("include", package = "RcppArmadillo"))
  Sys.setenv(PKG_CPPFLAGS = paste(c(paste0("-I", shQuote(inc)), "-DARMA_32BIT_WORD=1"),
                                  collapse = " "))
  on.exit(if (is.na(old)) Sys.unsetenv("PKG_CPPFLAGS") else Sys.setenv(PKG_CPPFLAGS = old))
  so <- file.path(dir, paste0("peak", .Platform$dynlib.ext))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(so)) {
    message(paste(out, collapse = "\n"))
    return(NULL)
  }
  dll <- dyn.load(so)
  function(name) getNativeSymbolInfo(name, dll)
}

# The peak of separate multiply and add on one core, at the widest vector
# path this machine has, in flops a second (NA where the tools fail).
widest_peak <- function(tool) {
  if (is.null(tool)) return(NA_real_)
  peak <- .Call(tool("bench_peak"))
  peak[[max(which(!is.na(peak[1:3])))]]
}

random_bases <- function(count, n, p, seed = 1) {
  set.seed(seed)
  lapply(seq_len(count), function(i) qr.Q(qr(matrix(rnorm(n * p), n))))
}
