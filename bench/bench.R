# `make bench`: the per-pair cost of the within-set distance matrix against
# its peers, all in one run, on one pinned core unless a thread count is
# given; medians over alternating rounds, so that a slow spell on a shared
# machine falls on every timing alike. Prints tables; writes nothing but a
# build directory under tempdir().
#
# Environment (the Makefile passes its variables on):
#   VELMORA_BENCH_ROUNDS        rounds per timing (5)
#   VELMORA_BENCH_CORE          the core of every one-thread timing (none: not pinned)
#   VELMORA_BENCH_THREAD_CORES  the cores of the thread timings, e.g. 6-13 (none: not pinned)
#   VELMORA_BENCH_THREADS       the thread count of the thread timings (8)
#   VELMORA_BENCH_PARTS         which parts run, e.g. "pairs,threads" (all)
#   VELMORA_BENCH_KNN_N         the set of the large search (100000)
# Under another BLAS (`make bench BLAS=dir`) R and numpy load that folder's
# libblas.so.3 and liblapack.so.3 for this run only, with one thread.
library(Velmora)

setting <- function(name, default) {
  v <- Sys.getenv(name)
  if (nzchar(v)) v else default
}
rounds <- as.integer(setting("VELMORA_BENCH_ROUNDS", "5"))
core <- setting("VELMORA_BENCH_CORE", "")
thread_cores <- setting("VELMORA_BENCH_THREAD_CORES", "")
thread_count <- as.integer(setting("VELMORA_BENCH_THREADS", "8"))
parts <- strsplit(setting("VELMORA_BENCH_PARTS", "pairs,threads,scaling,memory,knn,knn_large"),
                  ",")[[1]]

# This process (its main thread, and so every thread it starts later) on
# the given cores.
pin <- function(cores) {
  if (nzchar(cores) && nzchar(Sys.which("taskset"))) {
    system2("taskset", c("-p", "-c", cores, Sys.getpid()), stdout = FALSE)
  }
}
pinned <- function(cores, command) {
  if (nzchar(cores) && nzchar(Sys.which("taskset"))) c("taskset", "-c", cores, command) else command
}

namespace <- asNamespace("Velmora")
# the within-set entry, each call one block of all rows, into a vector of its own
within_routine <- get("_Velmora_cpp_within", envir = namespace)
rows <- function(bases, metric, double, threads = 1L) {
  .Call(within_routine, NULL, bases, 1, length(bases) - 1, metric, double, as.integer(threads))
}

source(file.path("bench", "tools.R"))

# One common basis plus 1e-6 noise each, orthonormalised: bootstrap,
# leave-one-out and convergence checks look like this.
near_bases <- function(count, n, p, seed) {
  set.seed(seed)
  centre <- qr.Q(qr(matrix(rnorm(n * p), n)))
  lapply(seq_len(count), function(i) qr.Q(qr(centre + 1e-6 * rnorm(n * p))))
}

# Seconds of one evaluation, on a clock finer than proc.time()'s
# milliseconds. A full collection first, so that none falls inside; it also
# leaves the caches cold (the data come from memory, as in a first call).
elapsed <- function(expr) {
  gc(FALSE)
  warm(expr)
}

# The same without the collection: the data stay in the caches from the
# evaluation before, as in calls one after another.
warm <- function(expr) {
  t0 <- Sys.time()
  force(expr)
  as.numeric(Sys.time()) - as.numeric(t0)
}

# The Gram trick: d^2 = k - ||X_i'X_j||_F^2 for every pair, from one
# crossprod() of all bases side by side, on whatever BLAS R has. "dist"
# order, as the routine gives.
gram_trick <- function(bases) {
  p <- ncol(bases[[1]])
  A <- do.call(cbind, bases)
  G <- crossprod(A)
  g <- rep(seq_along(bases), each = p)
  S <- rowsum(t(rowsum(G * G, g, reorder = FALSE)), g, reorder = FALSE)
  sqrt(pmax(p - S[lower.tri(S)], 0))
}

find_numpy <- function() {
  for (py in unique(c(Sys.which("python3"), "/usr/bin/python3"))) {
    if (nzchar(py) && file.exists(py) &&
        identical(suppressWarnings(system2(py, c("-c", shQuote("import numpy")), stdout = FALSE,
                                           stderr = FALSE)), 0L)) return(py)
  }
  ""
}

numpy_seconds <- function(python, N, n, p) {
  if (!nzchar(python)) return(NA_real_)
  command <- pinned(core, python)
  out <- suppressWarnings(system2(command[[1]], c(command[-1], file.path("bench", "numpy_batched.py"),
                                                  N, n, p, rounds), stdout = TRUE))
  as.numeric(out[length(out)])
}

# Columns of the bases of a block of rows in the library: about 48.
block_rows <- function(p) max(1, min(16, ceiling(48 / p)))

# Alternating rounds of the named timings (functions returning the seconds
# of one call): the median of each. A first round, not counted, warms the
# caches and sets how often each call repeats in a round, so that a round
# of each lasts at least `least` seconds.
least <- as.numeric(setting("VELMORA_BENCH_LEAST", "0.2"))
median_rounds <- function(timings) {
  reps <- vapply(timings, function(f) max(1, ceiling(least / max(f(), 1e-6))), 0)
  times <- matrix(NA_real_, rounds, length(timings), dimnames = list(NULL, names(timings)))
  for (r in seq_len(rounds)) for (k in seq_along(timings)) {
    times[r, k] <- sum(vapply(seq_len(reps[[k]]), function(i) timings[[k]](), 0)) / reps[[k]]
  }
  apply(times, 2, stats::median)
}

tool <- build_tools()
if (is.null(tool)) stop("bench/peak.cpp could not be built")
python <- find_numpy()
pin(core)
peak <- .Call(tool("bench_peak"))
names(peak) <- c("scalar", "avx2", "avx512", "fma512")
widest <- peak[[max(which(!is.na(peak[1:3])))]]
widest_name <- names(peak)[max(which(!is.na(peak[1:3])))]

cat("Velmora benchmark, ", format(Sys.time(), "%Y-%m-%d %H:%M"), "\n", sep = "")
blas_core <- .Call(tool("bench_blas_core"))
cat("R ", R.version$major, ".", R.version$minor, "; BLAS: ", extSoftVersion()[["BLAS"]],
    " (", if (is.null(blas_core)) "not OpenBLAS, or its core type not reachable" else
      paste0("OpenBLAS core ", blas_core), "); LAPACK: ", La_library(), "\n", sep = "")
cat("product path: ", .Call(get("_Velmora_cpp_product_path", envir = namespace)),
    "; one-thread timings on core ", if (nzchar(core)) core else "(not pinned)",
    "; medians of ", rounds, " alternating rounds\n", sep = "")
cat(sprintf(paste0("peak of separate multiply and add: %.1f GFLOPS scalar, %.1f AVX2, %.1f AVX-512 ",
                   "(%.1f with fused multiply-add)\n"), peak[["scalar"]] / 1e9, peak[["avx2"]] / 1e9,
            peak[["avx512"]] / 1e9, peak[["fma512"]] / 1e9))

# ---- per pair, one thread --------------------------------------------------

# Each size's bases and pair count, made once.
size_data <- function(N, n, p) {
  list(N = N, n = n, p = p, pairs = N * (N - 1) / 2, random = random_bases(N, n, p, seed = 1),
       near = near_bases(N, n, p, seed = 2))
}

# The timed calls at every size, each a function of the size's data giving
# seconds for the whole set; every one is reported per pair. A new
# computation (a kNN query, a mean) adds its entry here and, if it wants
# one, its ratio in `derived` below.
per_pair <- list(
  chordal = function(s) elapsed(rows(s$random, "chordal", TRUE)),
  geodesic = function(s) elapsed(rows(s$random, "geodesic", TRUE)),
  near = function(s) elapsed(rows(s$near, "chordal", TRUE)),
  near_geodesic = function(s) elapsed(rows(s$near, "geodesic", TRUE)),
  single = function(s) elapsed(rows(s$random, "chordal", FALSE)),
  public = function(s) {
    elapsed(subspace_pdist(s$random, "chordal", orthonormalize = FALSE, progress = FALSE, threads = 1))
  },
  orthonormalize = function(s) {
    elapsed(subspace_pdist(s$random, "chordal", orthonormalize = TRUE, progress = FALSE, threads = 1))
  },
  gram = function(s) elapsed(gram_trick(s$random)),
  kernel = function(s) .Call(tool("bench_kernel"), s$random, block_rows(s$p)) * s$pairs
)

# Ratios reported beside the times (names of per_pair entries, numpy and limit).
derived <- list(
  "/gram" = c("chordal", "gram"), "/numpy" = c("chordal", "numpy"),
  "/limit" = c("chordal", "limit"), "geodesic/gram" = c("geodesic", "gram"),
  "near/random" = c("near", "chordal"),
  "near/random geodesic" = c("near_geodesic", "geodesic"), "public/routine" = c("public", "chordal"),
  "orth/not" = c("orthonormalize", "public"))

sizes <- data.frame(N = c(1000, 1000, 600, 200, 60), n = c(50, 100, 100, 1000, 2000),
                    p = c(1, 3, 5, 10, 20))

if ("pairs" %in% parts) {
  results <- list()
  for (k in seq_len(nrow(sizes))) {
    s <- size_data(sizes$N[k], sizes$n[k], sizes$p[k])
    med <- median_rounds(lapply(per_pair, function(f) function() f(s))) / s$pairs
    med[["numpy"]] <- numpy_seconds(python, s$N, s$n, s$p)
    # the limit: the product's 2 n p^2 flops at the widest path's peak
    med[["limit"]] <- 2 * s$n * s$p^2 / widest
    # what the Gram trick loses on nearly identical bases
    exact <- rows(s$near, "chordal", TRUE)
    gram_error <- max(abs(gram_trick(s$near) - exact) / exact)
    results[[k]] <- c(N = s$N, n = s$n, p = s$p, 1e6 * med,
                      vapply(derived, function(d) med[[d[1]]] / med[[d[2]]], 0),
                      "peak GFLOPS" = widest / 1e9, "gram error near" = gram_error)
  }
  table <- as.data.frame(do.call(rbind, results), check.names = FALSE)
  cat("\nPer pair of the within-set matrix on N random orthonormal bases of n x p, one thread,\n",
      "microseconds (chordal, geodesic, near, single: the compiled routine in double, on\n",
      "random and on nearly identical bases, and chordal in single precision; public:\n",
      "subspace_pdist(orthonormalize = FALSE); orthonormalize: the same with TRUE; gram: the\n",
      "Gram trick in R; numpy: its batched SVD", if (!nzchar(python)) " (numpy not found: NA)",
      "; kernel: the products alone; limit: 2np^2\n",
      "flops at ", sprintf("%.1f", widest / 1e9), " GFLOPS, the ", widest_name,
      " peak above):\n\n", sep = "")
  times <- table[, c("N", "n", "p", names(per_pair), "numpy", "limit")]
  print(format(times, digits = 3), row.names = FALSE)
  cat("\nRatios (product path ", .Call(get("_Velmora_cpp_product_path", envir = namespace)),
      "; /limit against the peak GFLOPS measured at the start, on the ", widest_name,
      " path; gram error near: the Gram trick's largest relative error on the nearly\n",
      "identical bases, against the routine in double):\n\n", sep = "")
  print(format(table[, c("N", "n", "p", names(derived), "peak GFLOPS", "gram error near")],
               digits = 3), row.names = FALSE)
}

# ---- threads -----------------------------------------------------------------

if ("threads" %in% parts) {
  thread_sizes <- data.frame(N = c(3000, 200), n = c(50, 1000), p = c(3, 10))
  pin(thread_cores)
  trows <- list()
  for (k in seq_len(nrow(thread_sizes))) {
    N <- thread_sizes$N[k]; n <- thread_sizes$n[k]; p <- thread_sizes$p[k]
    bases <- random_bases(N, n, p, seed = 5)
    ref <- rows(bases, "chordal", TRUE, 1L)
    same <- identical(rows(bases, "chordal", TRUE, thread_count), ref)
    med <- median_rounds(list(
      one = function() elapsed(rows(bases, "chordal", TRUE, 1L)),
      many = function() elapsed(rows(bases, "chordal", TRUE, thread_count)),
      one_warm = function() warm(rows(bases, "chordal", TRUE, 1L)),
      many_warm = function() warm(rows(bases, "chordal", TRUE, thread_count))))
    trows[[k]] <- data.frame(N = N, n = n, p = p, one_s = med[["one"]], threads = thread_count,
                             many_s = med[["many"]], speedup = med[["one"]] / med[["many"]],
                             warm_one_s = med[["one_warm"]], warm_many_s = med[["many_warm"]],
                             warm_speedup = med[["one_warm"]] / med[["many_warm"]],
                             identical = same)
  }
  pin(core)
  cat("\nThreads: the routine (chordal, double) on one thread and on ", thread_count,
      ", cores ", if (nzchar(thread_cores)) thread_cores else "(not pinned)",
      " (shared with whatever else runs there); each call after a full collection\n",
      "(cold caches: the bases come from memory), and warm: calls one after another:\n\n",
      sep = "")
  print(format(do.call(rbind, trows), digits = 3), row.names = FALSE)
}

# ---- scaling over threads, worker processes and futures ----------------------

if ("scaling" %in% parts) {
  pin(thread_cores)
  scaling_rounds <- min(rounds, 3L)
  scaling_sizes <- data.frame(N = c(3000, 60), n = c(50, 2000), p = c(3, 20))
  have_future <- requireNamespace("future", quietly = TRUE)
  srows <- list()
  for (k in seq_len(nrow(scaling_sizes))) {
    N <- scaling_sizes$N[k]; n <- scaling_sizes$n[k]; p <- scaling_sizes$p[k]
    bases <- random_bases(N, n, p, seed = 5)
    runs <- data.frame(kind = c(rep("threads", 4), rep("workers", 3)), count = c(1, 2, 4, 8, 1, 2, 4))
    if (have_future && .Platform$OS.type != "windows") {
      runs <- rbind(runs, data.frame(kind = "futures", count = c(2, 4)))
    }
    if (.Platform$OS.type == "windows") runs <- runs[runs$kind == "threads", ]
    times <- matrix(NA, scaling_rounds, nrow(runs))
    same <- TRUE
    ref <- NULL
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
  pin(core)
  cat("\nScaling of subspace_pdist(), median of ", scaling_rounds, " alternating rounds ",
      "(speedup against one thread of one process; workers and futures of one thread each), ",
      "cores ", if (nzchar(thread_cores)) thread_cores else "(not pinned)", ":\n\n", sep = "")
  print(do.call(rbind, srows), row.names = FALSE)
}

# ---- peak memory of one large within-set matrix, in a fresh R process ------

if ("memory" %in% parts && file.exists("/proc/self/status")) {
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

# ---- nearest neighbours ------------------------------------------------------

# Within a set against the within-set matrix: the same engine over the same
# pairs, on one thread and on four, each pair offered to both of its ends
# (k = 10).
if ("knn" %in% parts) {
  pin(thread_cores)
  knn_routine <- get("_Velmora_cpp_knn", envir = namespace)
  knn_sizes <- data.frame(N = c(3000, 2000, 600, 200), n = c(10, 50, 100, 1000), p = c(2, 3, 5, 10))
  krows <- list()
  for (k in seq_len(nrow(knn_sizes))) {
    N <- knn_sizes$N[k]; n <- knn_sizes$n[k]; p <- knn_sizes$p[k]
    bases <- random_bases(N, n, p, seed = 6)
    pairs <- N * (N - 1) / 2
    for (threads in c(1L, 4L)) {
      med <- median_rounds(list(
        pdist = function() elapsed(rows(bases, "chordal", TRUE, threads)),
        knn = function() elapsed(.Call(knn_routine, NULL, bases, NULL, 1, N - 1, "chordal", TRUE,
                                       threads, 10L, 0)))) / pairs
      krows[[length(krows) + 1]] <- data.frame(N = N, n = n, p = p, threads = threads,
                                               pdist_us = 1e6 * med[["pdist"]],
                                               knn_us = 1e6 * med[["knn"]],
                                               ratio = med[["knn"]] / med[["pdist"]])
    }
  }
  pin(core)
  cat("\nNearest neighbours (k = 10) against the within-set matrix, microseconds per pair\n",
      "(the whole set as one block of each routine, double precision; cores ",
      if (nzchar(thread_cores)) thread_cores else "(not pinned)", "):\n\n", sep = "")
  print(format(do.call(rbind, krows), digits = 3), row.names = FALSE)
}

# The ten nearest of each of N = 100000 bases of 10 x 2 on every core this
# process may use, in a fresh R process: time and peak memory above the
# bases (VELMORA_BENCH_KNN_N sets N).
knn_n <- as.numeric(setting("VELMORA_BENCH_KNN_N", "100000"))
if ("knn_large" %in% parts && knn_n > 0 && file.exists("/proc/self/status")) {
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
  command <- pinned(thread_cores, file.path(R.home("bin"), "Rscript"))
  v <- as.numeric(strsplit(trimws(system2(command[[1]], c(command[-1], knn_script),
                                          stdout = TRUE)), " +")[[1]])
  cat(sprintf(paste0("\nsubspace_knn() of N = %.0f bases (10 x 2, k = 10) on %.0f threads: %.1f s; ",
                     "peak RSS %.0f MB, %.0f MB above the %.0f MB before the call (bases %.1f MB)\n"),
              v[1], v[2], v[3], v[5], v[5] - v[4], v[4], v[6]))
}
