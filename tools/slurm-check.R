# The futures of subspace_knn() and subspace_pdist() as Slurm jobs: their
# results must be identical to those computed in this process.
library(Velmora)
library(future)
set.seed(7)
S <- replicate(300, qr.Q(qr(matrix(rnorm(40 * 3), 40))), simplify = FALSE)
Q <- replicate(20, qr.Q(qr(matrix(rnorm(40 * 3), 40))), simplify = FALSE)
here <- list(
  knn = subspace_knn(S, k = 5, metric = "geodesic", threads = 1L, progress = FALSE),
  pdist = subspace_pdist(S, "chordal", threads = 1L, progress = FALSE),
  pdist2 = subspace_pdist2(Q, S, "martin", threads = 1L, progress = FALSE)
)
plan(future.batchtools::batchtools_slurm, template = Sys.getenv("VELMORA_SLURM_TEMPLATE"),
     resources = list(ncpus = 2L))
# small blocks, so that the job is many Slurm jobs
options(velmora.block_pairs = 15000)
there <- list(
  knn = subspace_knn(S, k = 5, metric = "geodesic", workers = "future", progress = FALSE),
  pdist = subspace_pdist(S, "chordal", workers = "future", progress = FALSE),
  pdist2 = subspace_pdist2(Q, S, "martin", workers = "future", progress = FALSE)
)
plan(sequential)
# a "dist" records its call, which names the workers
uncalled <- function(x) `attr<-`(x, "call", NULL)
same <- vapply(names(here), function(n) identical(uncalled(here[[n]]), uncalled(there[[n]])), NA)
for (n in names(same)) cat(sprintf("%-7s %s\n", n, if (same[[n]]) "identical" else "DIFFERS"))
cat(sprintf("%d passed, %d failed\n", sum(same), sum(!same)))
quit(status = if (all(same)) 0L else 1L)
