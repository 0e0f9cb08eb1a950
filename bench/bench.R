# Per-pair cost of the within-set distance matrix, against its two
# unavoidable steps timed alone, a pure-R loop and (when python3 has scipy)
# a loop of scipy.linalg.subspace_angles; then the speed-up from workers;
# then nearest neighbours against the matrix, and at N = 100000.
# Run with `make bench`; prints tables, writes nothing but a build directory.
library(Velmora)

build_steps <- function() {
  dir <- tempfile("velmora-bench")
  dir.create(dir)
  src <- file.path(dir, "steps.cpp")
  file.copy(file.path("bench", "steps.cpp"), src)
  r <- file.path(R.home("bin"), "R")
  config <- function(v) system2(r, c("CMD", "config", v), stdout = TRUE)
  inc <- function(pkg) shQuote(system.file("include", package = pkg))
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", inc("Rcpp"), " -I", inc("RcppArmadillo"), " -I",
                                   shQuote(normalizePath("src"))),
             PKG_LIBS = paste(config("LAPACK_LIBS"), config("BLAS_LIBS"), config("FLIBS")))
  # the library's own product kernel, from the checkout
  Sys.setenv(PKG_CPPFLAGS = paste(Sys.getenv("PKG_CPPFLAGS"), paste0("-I", shQuote(normalizePath("src")))))
  so <- file.path(dir, paste0("steps", .Platform$dynlib.ext))
  out <- system2(r, c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)), stdout = TRUE, stderr = TRUE)
  if (!file.exists(so)) stop(paste(out, collapse = "\n"))
  dyn.load(so)
}

random_bases <- function(count, n, p, seed = 1) {
  set.seed(seed)
  lapply(seq_len(count), function(i) qr.Q(qr(matrix(rnorm(n * p), n))))
}

elapsed <- function(expr) {
  gc(FALSE)
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

r_loop <- function(bases, pairs) {
  N <- length(bases)
  done <- 0
  total <- 0
  for (i in seq_len(N - 1)) for (j in (i + 1):N) {
    d <- svd(crossprod(bases[[i]], bases[[j]]), 0, 0)$d
    theta <- acos(pmin(d, 1))
    total <- total + sqrt(sum(sin(theta)^2))
    done <- done + 1
    if (done >= pairs) return(done)
  }
  done
}

find_scipy <- function() {
  for (py in unique(c(Sys.which("python3"), "/usr/bin/python3"))) {
    if (nzchar(py) && file.exists(py) &&
        identical(suppressWarnings(system2(py, c("-c", shQuote("import scipy")), stdout = FALSE,
                                           stderr = FALSE)), 0L)) return(py)
  }
  ""
}

rounds <- as.integer(Sys.getenv("VELMORA_BENCH_ROUNDS", "7"))
steps <- build_steps()
python <- find_scipy()
# This core's limit: its peak for a separate multiply and add (AVX2 where
# the CPU has it), measured in this run.
peak <- .Call(getNativeSymbolInfo("bench_peak", steps))
sizes <- data.frame(N = c(1000, 1000, 600, 200, 60, 60), n = c(50, 100, 100, 1000, 2000, 10000),
                    p = c(1, 3, 5, 10, 20, 5))
# the within-set entry, each call one block of all rows, into a vector of its own
within_routine <- get("_Velmora_cpp_within", envir = asNamespace("Velmora"))
rows <- list()
for (k in seq_len(nrow(sizes))) {
  N <- sizes$N[k]; n <- sizes$n[k]; p <- sizes$p[k]
  bases <- random_bases(N, n, p)
  pairs <- N * (N - 1) / 2
  # The timings alternate, round after round, and each keeps its median
  # round: on a shared machine a slow spell then hits all of them alike.
  svd_reps <- as.integer(min(pairs, 2e5))
  times <- t(vapply(seq_len(rounds), function(r) c(
    pdist = elapsed(.Call(within_routine, NULL, bases, 1, N - 1, "chordal", FALSE, 1L)) / pairs,
    product = .Call(getNativeSymbolInfo("bench_product", steps), bases),
    svd = .Call(getNativeSymbolInfo("bench_svd", steps), bases, svd_reps),
    svd_fast = .Call(getNativeSymbolInfo("bench_svd_fast", steps), bases, svd_reps)),
    numeric(4)))
  best <- apply(times, 2, stats::median)
  t_pdist <- best[["pdist"]]; t_product <- best[["product"]]; t_svd <- best[["svd"]]
  # The library's own product kernel alone (packing included), median round.
  t_kernel <- stats::median(vapply(seq_len(rounds), function(r) {
    .Call(getNativeSymbolInfo("bench_kernel", steps), bases)
  }, numeric(1)))
  # The limit per pair: the product's flops at the peak, plus the fastest
  # small SVD with dgesdd's bits, alone.
  t_limit <- 2 * n * p * p / peak[[1]] + best[["svd_fast"]]
  r_pairs <- min(pairs, 3000)
  t_r <- elapsed(r_loop(bases, r_pairs)) / r_pairs
  t_scipy <- NA
  if (nzchar(python)) {
    t_scipy <- as.numeric(system2(python, c(file.path("bench", "scipy_loop.py"), n, p, 3000),
                                  stdout = TRUE))
  }
  rows[[k]] <- data.frame(
    N = N, n = n, p = p,
    pdist_us = 1e6 * t_pdist, product_us = 1e6 * t_product, svd_us = 1e6 * t_svd,
    svd_fast_us = 1e6 * best[["svd_fast"]],
    r_loop_us = 1e6 * t_r, scipy_us = 1e6 * t_scipy,
    vs_steps = t_pdist / (t_product + t_svd), vs_product = t_pdist / t_product,
    r_speedup = t_r / t_pdist, scipy_speedup = t_scipy / t_pdist,
    kernel_us = 1e6 * t_kernel, limit_us = 1e6 * t_limit, vs_limit = t_pdist / t_limit)
}
table <- do.call(rbind, rows)
cat("Per pair, microseconds (pdist: the within-set routine on N bases of n x p, one thread;\n",
    "product: X'Y as Armadillo forms it, over the same pairs; svd: values-only dgesdd\n",
    "of p x p products of the same bases, workspace allocated once; svd_fast: the\n",
    "library's small-SVD path on the same products (the same bits); each the median of\n",
    rounds, " alternating rounds):\n\n", sep = "")
print(format(table, digits = 3), row.names = FALSE)
cat("\nvs_steps = pdist / (product + svd); vs_product = pdist / product;\n",
    "r_speedup and scipy_speedup = loop time / pdist time",
    if (!nzchar(python)) " (scipy not found: NA)", "\n", sep = "")
cat(sprintf(paste0("kernel: X'Y by the library's own product kernel, each basis against all later\n",
                   "ones packed once; limit = 2 n p^2 flops at this core's peak for separate\n",
                   "multiply and add (%.1f GFLOPS, %s) + svd_fast; vs_limit = pdist / limit\n"),
            peak[[1]] / 1e9, if (peak[[2]] == 1) "AVX2" else "scalar"))

# The small SVD alone, dgesdd against the library's path, on products of
# random bases at each p (up to one past the path's limit, where it
# declines and the two should cost the same).
svd_sizes <- c(1, 2, 3, 5, 10, 20, 32, 33)
srows <- list()
for (p in svd_sizes) {
  bases <- random_bases(200, max(50, 3 * p), p, seed = 5)
  reps <- as.integer(max(2000, 2e6 / (p^3 + 20)))
  best <- c(svd = Inf, svd_fast = Inf)
  for (r in seq_len(rounds)) {
    best <- pmin(best, c(.Call(getNativeSymbolInfo("bench_svd", steps), bases, reps),
                         .Call(getNativeSymbolInfo("bench_svd_fast", steps), bases, reps)))
  }
  srows[[length(srows) + 1]] <- data.frame(p = p, dgesdd_us = 1e6 * best[["svd"]],
                                           fast_us = 1e6 * best[["svd_fast"]],
                                           speedup = best[["svd"]] / best[["svd_fast"]])
}
cat("\nValues-only SVD of one p x p product, microseconds per call (best of ", rounds,
    " alternating rounds):\n\n", sep = "")
print(format(do.call(rbind, srows), digits = 3), row.names = FALSE)

# Double against single precision per pair, on random bases (every angle
# above pi/4 in these dimensions, so no sine step) and on nearly identical
# ones (every angle small: the sine step runs for every pair).
precision_sizes <- data.frame(N = c(400, 60), n = c(100, 2000), p = c(5, 20))
prows <- list()
for (k in seq_len(nrow(precision_sizes))) {
  N <- precision_sizes$N[k]; n <- precision_sizes$n[k]; p <- precision_sizes$p[k]
  pairs <- N * (N - 1) / 2
  random <- random_bases(N, n, p, seed = 3)
  set.seed(4)
  centre <- random[[1]]
  near <- lapply(seq_len(N), function(i) qr.Q(qr(centre + 1e-6 * rnorm(n * p))))
  for (kind in c("random", "near")) {
    bases <- if (kind == "random") random else near
    times <- matrix(NA, rounds, 2, dimnames = list(NULL, c("single", "double")))
    for (r in seq_len(rounds)) {
      times[r, ] <- c(elapsed(.Call(within_routine, NULL, bases, 1, N - 1, "chordal", FALSE, 1L)),
                      elapsed(.Call(within_routine, NULL, bases, 1, N - 1, "chordal", TRUE, 1L))) /
        pairs
    }
    med <- apply(times, 2, stats::median)
    prows[[length(prows) + 1]] <- data.frame(
      N = N, n = n, p = p, bases = kind, single_us = 1e6 * med[["single"]],
      double_us = 1e6 * med[["double"]], ratio = med[["double"]] / med[["single"]])
  }
}
cat("\nDouble against single precision, microseconds per pair (median of ", rounds,
    " alternating rounds;\nnear: bases 1e-6 apart, so that every pair takes the sine step):\n\n",
    sep = "")
print(format(do.call(rbind, prows), digits = 3), row.names = FALSE)


# Scaling: threads within one process, and worker processes of one thread
# each (threads = workers, split among them), against one process of one
# thread; median of alternating rounds, every result checked identical to
# the first. With future installed, futures under plan(multisession) too.
scaling_rounds <- as.integer(Sys.getenv("VELMORA_BENCH_SCALING_ROUNDS", "3"))
scaling_sizes <- data.frame(N = c(3000, 60), n = c(50, 2000), p = c(3, 20))
have_future <- requireNamespace("future", quietly = TRUE)
srows <- list()
for (k in seq_len(nrow(scaling_sizes))) {
  N <- scaling_sizes$N[k]; n <- scaling_sizes$n[k]; p <- scaling_sizes$p[k]
  bases <- random_bases(N, n, p, seed = 5)
  runs <- data.frame(kind = c(rep("threads", 4), rep("workers", 3)),
                     count = c(1, 2, 4, 8, 1, 2, 4))
  if (have_future && .Platform$OS.type != "windows") {
    runs <- rbind(runs, data.frame(kind = "futures", count = c(2, 4)))
  }
  if (.Platform$OS.type == "windows") runs <- runs[runs$kind == "threads", ]
  times <- matrix(NA, scaling_rounds, nrow(runs))
  same <- TRUE
  ref <- NULL
  plans <- list()
  for (r in seq_len(scaling_rounds)) for (j in seq_len(nrow(runs))) {
    w <- runs$count[j]
    if (runs$kind[j] == "futures") {
      old_plan <- future::plan(future::multisession, workers = w)
      # the workers start before the clock does
      invisible(future::value(future::future(NULL)))
    }
    t <- elapsed(d <- switch(runs$kind[j],
      threads = subspace_pdist(bases, orthonormalize = FALSE, progress = FALSE, threads = w),
      workers = subspace_pdist(bases, orthonormalize = FALSE, progress = FALSE, workers = w,
                               threads = w),
      futures = subspace_pdist(bases, orthonormalize = FALSE, progress = FALSE,
                               workers = "future", threads = w)))
    if (runs$kind[j] == "futures") future::plan(old_plan)
    times[r, j] <- t
    d <- as.vector(d)
    if (is.null(ref)) ref <- d else same <- same && identical(d, ref)
  }
  med <- apply(times, 2, stats::median)
  srows[[k]] <- data.frame(N = N, n = n, p = p, kind = runs$kind, count = runs$count,
                           seconds = round(med, 3), speedup = round(med[[1]] / med, 2),
                           identical = same)
}
cat("\nScaling of subspace_pdist(), median of ", scaling_rounds, " alternating rounds ",
    "(speedup against one thread of one process; workers and futures of one thread each), ",
    parallel::detectCores(), " cores detected:\n\n", sep = "")
print(do.call(rbind, srows), row.names = FALSE)

# Peak memory of one large within-set matrix, in a fresh R process.
if (file.exists("/proc/self/status")) {
  peak_script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(Velmora)",
    "set.seed(1)",
    "bases <- lapply(seq_len(20000), function(i) qr.Q(qr(matrix(rnorm(40), 20))))",
    "hwm <- function() as.numeric(gsub('[^0-9]', '', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)))",
    "before <- hwm()",
    "d <- subspace_pdist(bases, orthonormalize = FALSE, progress = FALSE)",
    "cat(before, hwm(), 8 * length(d) / 1024, object.size(bases) / 1024, '\\n')"
  ), peak_script)
  kb <- as.numeric(strsplit(trimws(system2(file.path(R.home("bin"), "Rscript"), peak_script,
                                           stdout = TRUE)), " +")[[1]])
  cat(sprintf(paste0("\nPeak memory, subspace_pdist() of 20000 bases (20 x 2), orthonormalize = ",
                     "FALSE, progress = FALSE:\n  peak RSS %.0f MB (%.0f MB before the call); ",
                     "result %.0f MB, bases %.1f MB; peak / (result + bases) = %.3f\n"),
              kb[2] / 1024, kb[1] / 1024, kb[3] / 1024, kb[4] / 1024, kb[2] / (kb[3] + kb[4])))
}
# Nearest neighbours within a set against the within-set matrix: the same
# engine over the same pairs, on one thread and on four, each pair offered
# to both of its ends (k = 10); median of alternating rounds.
knn_routine <- get("_Velmora_cpp_knn", envir = asNamespace("Velmora"))
knn_sizes <- data.frame(N = c(3000, 2000, 600, 200), n = c(10, 50, 100, 1000), p = c(2, 3, 5, 10))
krows <- list()
for (k in seq_len(nrow(knn_sizes))) {
  N <- knn_sizes$N[k]; n <- knn_sizes$n[k]; p <- knn_sizes$p[k]
  bases <- random_bases(N, n, p, seed = 6)
  pairs <- N * (N - 1) / 2
  for (threads in c(1L, 4L)) {
    times <- t(vapply(seq_len(rounds), function(r) c(
      pdist = elapsed(.Call(within_routine, NULL, bases, 1, N - 1, "chordal", TRUE, threads)),
      knn = elapsed(.Call(knn_routine, NULL, bases, NULL, 1, N - 1, "chordal", TRUE, threads,
                          10L, 0))),
      numeric(2))) / pairs
    med <- apply(times, 2, stats::median)
    krows[[length(krows) + 1]] <- data.frame(N = N, n = n, p = p, threads = threads,
                                             pdist_us = 1e6 * med[["pdist"]],
                                             knn_us = 1e6 * med[["knn"]],
                                             ratio = med[["knn"]] / med[["pdist"]])
  }
}
cat("\nNearest neighbours (k = 10) against the within-set matrix, microseconds per pair\n",
    "(the whole set as one block of each routine, double precision; median of ", rounds,
    " alternating rounds):\n\n", sep = "")
print(format(do.call(rbind, krows), digits = 3), row.names = FALSE)

# The ten nearest of each of N = 100000 bases of 10 x 2 on every core this
# process may use, in a fresh R process: time and peak memory above the
# bases (VELMORA_BENCH_KNN_N sets N; 0 leaves it out).
knn_n <- as.numeric(Sys.getenv("VELMORA_BENCH_KNN_N", "100000"))
if (knn_n > 0 && file.exists("/proc/self/status")) {
  knn_script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(Velmora)",
    "mb <- function(field) as.numeric(gsub('[^0-9]', '', grep(paste0('^', field), readLines('/proc/self/status'), value = TRUE))) / 1024",
    sprintf("N <- %.0f", knn_n),
    "set.seed(1)",
    "bases <- lapply(seq_len(N), function(i) qr.Q(qr(matrix(rnorm(20), 10))))",
    "invisible(gc())",
    "before <- mb('VmRSS')",
    "threads <- .Call(get('_Velmora_cpp_cores', envir = asNamespace('Velmora')))",
    "t <- system.time(nn <- subspace_knn(bases, 10, threads = threads, progress = FALSE))[['elapsed']]",
    "cat(N, threads, t, before, mb('VmHWM'), object.size(bases) / 2^20, '\\n')"
  ), knn_script)
  v <- as.numeric(strsplit(trimws(system2(file.path(R.home("bin"), "Rscript"), knn_script,
                                          stdout = TRUE)), " +")[[1]])
  cat(sprintf(paste0("\nsubspace_knn() of N = %.0f bases (10 x 2, k = 10) on %.0f threads: %.1f s; ",
                     "peak RSS %.0f MB, %.0f MB above the %.0f MB before the call (bases %.1f MB)\n"),
              v[1], v[2], v[3], v[5], v[5] - v[4], v[4], v[6]))
}
cat("\nR", R.version$major, ".", R.version$minor, "; BLAS: ", extSoftVersion()[["BLAS"]],
    "; LAPACK: ", La_library(), "\n", sep = "")
