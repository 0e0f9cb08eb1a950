# Two forked worker processes of one thread each against one thread in this
# process: the kNN search of 20,000 bases of 10 x 2 (k = 10) and the "dist"
# of 12,000 bases of 20 x 3, whose 576 MB travels back from the workers.
# Prints the best of VELMORA_BENCH_ROUNDS runs of each (3 unless set).
suppressMessages(library(Velmora))
rounds <- as.integer(Sys.getenv("VELMORA_BENCH_ROUNDS", "3"))
if (is.na(rounds) || rounds < 1L) rounds <- 3L
best <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(rounds), function(i) {
    gc()
    system.time(eval(expr, env))[["elapsed"]]
  }, 0))
}
set.seed(1)
basis <- function(n, p) qr.Q(qr(matrix(rnorm(n * p), n)))
cases <- list(
  knn = list(data = lapply(1:20000, function(i) basis(10, 2)), target = 1.7,
             run = function(data, ...) subspace_knn(data, 10, progress = FALSE, ...)),
  pdist = list(data = lapply(1:12000, function(i) basis(20, 3)), target = 1.4,
               run = function(data, ...) subspace_pdist(data, progress = FALSE, ...)))
cat(sprintf("Workers against one thread (best of %d runs)\n", rounds))
cat(sprintf("%-6s %10s %14s %9s %7s  %s\n", "job", "threads=1", "workers=2 x 1", "speed-up",
            "target", "same result"))
for (name in names(cases)) {
  cs <- cases[[name]]
  one <- best(a <- cs$run(cs$data, threads = 1))
  two <- best(b <- cs$run(cs$data, threads = 1, workers = 2))
  cat(sprintf("%-6s %9.2fs %13.2fs %8.2fx %6.1fx  %s\n", name, one, two, one / two, cs$target,
              identical(unclass(a)[seq_along(a)], unclass(b)[seq_along(b)])))
  rm(a, b)
}
