# Blocks as futures against one thread in this process: subspace_knn() of
# 20,000 bases of 10 x 2 (k = 10) and subspace_pdist() of 12,000 bases of
# 20 x 3 (a 576 MB result that travels back from the workers), under
# plan(multisession, workers = 2) with threads = 1; also the time the main
# process spends, its share of the elapsed time. Run with `make bench`.
library(Velmora)
if (!requireNamespace("future", quietly = TRUE)) {
  cat("bench/futures.R: the future package is not installed; skipped\n")
  quit(save = "no")
}

elapsed <- function(expr) {
  gc(FALSE)
  t0 <- proc.time()
  force(expr)
  t <- proc.time() - t0
  c(elapsed = t[["elapsed"]], main = t[["user.self"]] + t[["sys.self"]])
}

bases <- function(count, n, p, seed) {
  set.seed(seed)
  lapply(seq_len(count), function(i) qr.Q(qr(matrix(rnorm(n * p), n))))
}

rounds <- max(1L, as.integer(Sys.getenv("VELMORA_BENCH_FUTURE_ROUNDS", "3")))
cases <- list(
  list(name = "subspace_knn, 20000 of 10 x 2, k = 10", data = bases(20000, 10, 2, 1),
       run = function(data, workers) subspace_knn(data, 10, workers = workers, threads = 1L,
                                                  progress = FALSE),
       target = 1.5),
  list(name = "subspace_pdist, 12000 of 20 x 3", data = bases(12000, 20, 3, 2),
       run = function(data, workers) subspace_pdist(data, workers = workers, threads = 1L,
                                                    progress = FALSE),
       target = 1.3)
)

future::plan(future::multisession, workers = 2)
# the workers started, and Velmora loaded on them, before any timing
invisible(future::value(lapply(1:2, function(i) future::future(requireNamespace("Velmora")))))

cat(sprintf("Futures under plan(multisession, workers = 2), threads = 1; best of %d runs, seconds\n\n",
            rounds))
rows <- list()
for (case in cases) {
  # the two interleaved, best of each, so that a busy machine weighs on both alike
  time_once <- function(workers) {
    value <- NULL
    t <- elapsed(value <- case$run(case$data, workers))
    rm(value)
    t
  }
  times <- lapply(seq_len(rounds), function(i) list(one = time_once(1L), fut = time_once("future")))
  best <- function(which) {
    ts <- lapply(times, `[[`, which)
    ts[[which.min(vapply(ts, `[[`, 0, "elapsed"))]]
  }
  one <- best("one")
  fut <- best("fut")
  rows[[length(rows) + 1L]] <- data.frame(
    job = case$name, one_thread = one[["elapsed"]], futures = fut[["elapsed"]],
    main_busy = fut[["main"]] / fut[["elapsed"]], speedup = one[["elapsed"]] / fut[["elapsed"]],
    target = case$target)
}
future::plan(future::sequential)
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
