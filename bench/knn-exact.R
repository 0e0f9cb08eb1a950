# The searches' lists against the exhaustive ones: for every metric, the
# k nearest (k = 10) of N bases with the bound before the angles, and with
# options(velmora.bounds = FALSE), which gives every pair its angles; the
# two must be identical(). The set holds random bases, one in a hundred
# repeated exactly and one in a hundred nearly (a relative 1e-9), so that
# the lists meet ties and pairs close to their bounds.
# VELMORA_BENCH_EXACT_N: the set sizes, "1e5" unless given;
# VELMORA_BENCH_EXACT_SHAPES: "10x2,50x3" unless given;
# VELMORA_BENCH_EXACT_METRICS: every metric unless given.
suppressMessages(library(Velmora))
source(file.path("bench", "tools.R"))
sizes <- as.numeric(strsplit(Sys.getenv("VELMORA_BENCH_EXACT_N", "1e5"), ",")[[1]])
shapes <- strsplit(strsplit(Sys.getenv("VELMORA_BENCH_EXACT_SHAPES", "10x2,50x3"), ",")[[1]], "x")
threads <- min(8L, parallel::detectCores())
k <- 10L
metrics <- strsplit(Sys.getenv("VELMORA_BENCH_EXACT_METRICS", paste(subspace_metrics(), collapse = ",")),
                    ",")[[1]]

seconds <- function(expr) system.time(expr)[["elapsed"]]

cat("Velmora kNN lists against the exhaustive search, ", format(Sys.time(), "%Y-%m-%d %H:%M"),
    "; ", threads, " threads, k = ", k, "\n", sep = "")
all_same <- TRUE
for (shape in shapes) {
  n <- as.integer(shape[[1]])
  p <- as.integer(shape[[2]])
  for (N in sizes) {
    base <- random_bases(N - 2 * (N %/% 100), n, p)
    picks <- seq(1, length(base), length.out = N %/% 100)
    near <- lapply(base[picks], function(B) qr.Q(qr(B + 1e-9 * rnorm(length(B)))))
    data <- c(base, base[picks], near)
    cat(sprintf("\n%dx%d, N = %.0e (%d repeated, %d nearly):\n", n, p, N, length(picks),
                length(picks)))
    for (m in metrics) {
      fast <- seconds(bounded <- subspace_knn(data, k, m, threads = threads, progress = FALSE))
      old <- options(velmora.bounds = FALSE)
      slow <- seconds(every <- subspace_knn(data, k, m, threads = threads, progress = FALSE))
      options(old)
      same <- identical(bounded, every)
      all_same <- all_same && same
      cat(sprintf("  %-12s bounded %7.1f s, every pair %7.1f s: %s\n", m, fast, slow,
                  if (same) "identical" else "DIFFERENT"))
    }
    rm(data, base, near)
    invisible(gc())
  }
}
cat(if (all_same) "\nall lists identical\n" else "\nsome lists differ\n")
if (!all_same) quit(status = 1)
