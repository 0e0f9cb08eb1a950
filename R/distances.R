#' Distances between subspaces
#'
#' Distances between subspaces of \eqn{R^n}, computed from their principal
#' angles: for one pair (`subspace_dist()`), within one set of subspaces
#' (`subspace_pdist()`, like [stats::dist()]) and between two sets
#' (`subspace_pdist2()`).
#'
#' @section Metrics:
#' With \eqn{\theta_1 \le \dots \le \theta_k}{theta_1 <= ... <= theta_k} the
#' principal angles of the pair ([principal_angles()]) and
#' \eqn{\theta_k}{theta_k} the largest:
#' \tabular{ll}{
#'   `"asimov"` \tab \eqn{\theta_k}{theta_k} \cr
#'   `"binetcauchy"` \tab \eqn{\sqrt{1 - \prod_i \cos^2\theta_i}}{sqrt(1 - prod cos^2 theta_i)} \cr
#'   `"chordal"` \tab \eqn{\sqrt{\sum_i \sin^2\theta_i}}{sqrt(sum sin^2 theta_i)} \cr
#'   `"fubinistudy"` \tab \eqn{\arccos \prod_i \cos\theta_i}{arccos(prod cos theta_i)} \cr
#'   `"geodesic"` \tab \eqn{\sqrt{\sum_i \theta_i^2}}{sqrt(sum theta_i^2)} \cr
#'   `"martin"` \tab \eqn{\sqrt{-2 \sum_i \log\cos\theta_i}}{sqrt(-2 sum log cos theta_i)} \cr
#'   `"procrustes"` \tab \eqn{2 \sqrt{\sum_i \sin^2(\theta_i/2)}}{2 sqrt(sum sin^2(theta_i / 2))} \cr
#'   `"projection"` \tab \eqn{\sin\theta_k}{sin theta_k} \cr
#'   `"spectral"` \tab \eqn{2 \sin(\theta_k/2)}{2 sin(theta_k / 2)}
#' }
#' The Martin distance is `Inf` when the subspaces share an orthogonal
#' direction (an angle of \eqn{\pi/2}{pi/2}). The geodesic distance is the
#' arc length of the shortest path on the Grassmann manifold, its Riemannian
#' distance. The chordal and Binet-Cauchy distances are Euclidean distances
#' between embeddings of the subspaces (their projection matrices, and their
#' Plücker vectors), so [stats::cmdscale()] and k-means-like methods suit them.
#'
#' For subspaces of different dimensions the formulas use the
#' \eqn{k = \min(p_X, p_Y)}{k = min(pX, pY)} angles: a subspace contained in
#' a larger one is at distance 0 from it, so across dimensions these are not
#' metrics (the triangle inequality fails).
#'
#' @section Accuracy:
#' With `precision = "double"` (the default) the angles are accurate to a
#' few units of `.Machine$double.eps` whatever their size (see
#' [principal_angles()]), and each formula is evaluated in a form that keeps
#' every digit for small angles (\eqn{\log\cos\theta}{log cos theta} through
#' `log1p()` of the sine, \eqn{1 - \prod\cos^2\theta_i}{1 - prod cos^2
#' theta_i} through `expm1()`, the arc cosine of a product near 1 as an
#' `atan2()`): each distance is within about 1e-13 (relative) of the exact
#' value of its formula at the angles that [principal_angles()] reports, from
#' the same cosines and sines. Near \eqn{\pi/2}{pi/2} the Martin distance is
#' ill-conditioned, as \eqn{\log\cos\theta}{log cos theta} is there: at an
#' angle of \eqn{\pi/2 - 10^{-12}}{pi/2 - 1e-12}, whose cosine is known only
#' to about \eqn{10^{-16}}{1e-16} absolutely, one unit in the last place of the
#' angle (2.2e-16) moves it by about 4e-6 relative. Either order of a pair,
#' and of a basis and a set, gives the same bits.
#'
#' With `precision = "single"`, the arithmetic of earlier releases, the
#' cosines, sines, logarithms, arc cosines and square roots are evaluated in
#' single precision (correctly rounded), the sums and products between them
#' in double: distances carry about seven significant digits, and angles
#' below about 2.44e-4 radians count as 0. The bits are the same on every
#' platform for the same principal angles.
#'
#' @section Sets of subspaces:
#' A set is a list of matrices or a three-dimensional numeric array whose
#' slices `data[, , i]` are the bases. The bases of a set (and, for
#' `subspace_pdist2()`, of both sets) must have the same number of rows; they
#' may differ in their number of columns, that is, in the dimension of the
#' subspace. The names of a list, or the third `dimnames` of an array, label
#' the result.
#'
#' @section Paired sets:
#' `subspace_dist(X, Y)` with two sets of equal length (lists or
#' three-dimensional arrays) gives the distance of `X[[i]]` to `Y[[i]]` for
#' every i, as rolling windows and bootstrap replicates need: the same
#' values as `mapply(subspace_dist, X, Y)`, bit for bit, computed in compiled
#' code with `threads`, `workers` and `progress` as for the matrices.
#' `progress`, `workers` and `threads` play no part for one pair.
#'
#' One basis and a set, in either order (`subspace_dist(set, X)` or
#' `subspace_dist(X, set)`), give the distance of the basis to every element,
#' the one basis recycled: the values of `subspace_pdist2(set, list(X))[, 1]`
#' (or `subspace_pdist2(list(X), set)[1, ]`), bit for bit, as bootstrap and
#' leave-one-out replicates against the full-data subspace need. With
#' `precision = "double"` the two orders give the same bits.
#'
#' @section Large sets:
#' A large matrix (or paired form) is computed in blocks of rows; every
#' entry is computed exactly as in one step. Between blocks the progress bar
#' is updated and an interrupt (Ctrl-C) stops the computation, returning
#' nothing. One plan, made before any pair is computed, decides how the job
#' runs:
#' * Where: a job whose estimated time on this process's `threads` is below
#'   what starting the workers would cost (a few hundredths of a second for
#'   forked processes, half a second each for a socket cluster of its own, a
#'   round of requests and the bases sent to each node of a cluster passed
#'   as `workers`, a tenth of a second and more for futures) runs in this
#'   process on all its threads instead. Otherwise the workers are as many
#'   as `workers` asks for, except that no more processes are started (or
#'   nodes of a cluster used) than there are blocks; `workers = 1` computes
#'   in this process. With `options(velmora.block_pairs)` set, the workers
#'   asked for are used however small the job.
#' * Threads: `threads` in this process; each of k worker processes takes a
#'   k-th of them (at least 1), and so do futures when the plan runs them on
#'   this machine (k being `future::nbrOfWorkers()`); the workers of a
#'   cluster, and futures elsewhere, each use their own default.
#' * Blocks: in this process about a quarter of a second of its threads
#'   each. A job that a rough cost model (one product and one small
#'   decomposition per pair, cheaper for the metrics with a shortcut) puts
#'   above one block is timed on its first rows, at least 20000 pairs and
#'   64 rows per thread and at most a quarter of the job, run here on all
#'   the threads as two blocks, the second timed (the first fills what a
#'   search fills as it goes); the blocks of the other rows are sized by that
#'   measured cost, in the call's metric and precision on its own bases. In
#'   this process they then run in runs of several, each run timed and the
#'   next grown (at most fourfold) toward a quarter of a second (up to four
#'   times that past 250000 bases), since a search's first rows, whose lists
#'   are still empty, cost the most; forced blocks run one by one. The
#'   set that every block reads besides its rows' own (within a set, or
#'   `data2`, or the searched set) is converted, checked and packed once per
#'   call (or once per worker process that is not forked), so a block's
#'   set-up does not grow with the set. Where the model alone plans (a job
#'   it puts at one block), blocks grow up to four times where each reads
#'   more than 25000 bases. On worker processes or a cluster up to four times as
#'   long, and small enough that each worker has four blocks or more, the
#'   last of them half as large, so that the workers end close together; as
#'   futures up to four blocks' work, about two futures per worker. A block
#'   has at least one row. `options(velmora.block_pairs = n)` sets n pairs
#'   per block instead (a number of at least 1, `Inf` for one block; other
#'   values are an error). A job of one block shows no progress bar.
#'
#' With `options(velmora.verbose = TRUE)` every call reports its plan with
#' [message()] (a condition of class `"velmora_plan_message"`): where it runs,
#' on how many workers and threads, in how many blocks, and, for a job kept
#' in this process though workers were asked for, why.
#'
#' Each worker is given the bases once per call (forked workers inherit
#' them and are sent none) and then one block at a time, the next as soon
#' as its reply is read. A number of worker processes beyond the
#' connections this session can still open (R holds 128, one per worker)
#' is refused with an error of class `"velmora_workers_error"` before any
#' process starts, as is a cluster with no workers. Every request to a
#' worker carries a tag of the call that its reply must echo, and each
#' reply is checked (the tag, the block, its length) before it is stored.
#' The package's own processes hand a large block back through a file in
#' memory (`/dev/shm`, else the session's temporary folder), removed as it
#' is read; the cluster's connection carries the rest. A block from a
#' worker is copied straight into the result. A socket cluster (those of
#' [parallel::makeCluster()] and [parallel::makeForkCluster()]) is driven
#' through its nodes' connections, which carry exactly what
#' [parallel::clusterCall()] writes and reads; other clusters go through
#' `clusterCall()` and [parallel::clusterApplyLB()]. No unexported function
#' of the parallel package is used.
#'
#' Futures: up to `future::nbrOfWorkers()` futures are in flight; whichever
#' has resolved is collected, checked like a worker's reply, and the next
#' started. A future has no worker that keeps the bases between futures, so
#' each carries those its rows need (within a set, rows i..j take the bases
#' from i on; between sets, rows i..j of `data1` and all of `data2`),
#' serialized once into the future's one global. The first futures take a
#' block each; the later ones as many blocks as make about a second of work
#' at the pace seen so far, yet at most half of what is left per worker, so
#' that the backend's own cost per future stays small and the last ones end
#' close together; the progress bar moves as each comes in. On a plan of
#' this machine the values come back through a file in this session's
#' temporary folder (removed as they are read, and at the end of the call),
#' which R reads several times faster than a socket. The package waits by
#' polling `future::resolved()` with interrupts held, so that a Ctrl-C lands
#' between polls and never inside the backend's own steps. A future whose
#' own evaluation fails ends the call with an error of class
#' `"velmora_worker_error"` that names its block; so does a failure of the
#' backend (a lost worker, a future it cannot launch), whose message relays
#' the backend's and says to set the plan again with `future::plan()`, or,
#' where the futures' workers cannot load Velmora, says to install it where
#' they look or to put its library on `R_LIBS` before the plan is set.
#'
#' A future that is silent: when no future of the call has answered for
#' `getOption("velmora.worker_timeout")` seconds (300 by default; `Inf`
#' waits for ever, as a scheduler's queue may rightly hold futures for
#' hours), the call ends with an error of class `"velmora_worker_error"`
#' that names the futures in flight and their blocks, on any plan; until
#' then the progress bar stays up.
#'
#' After an interrupt or an error the futures still running are cancelled
#' with `future::cancel()`, which on multisession and multicore plans stops
#' their workers and closes their connections (the backend starts them anew
#' at the plan's next use), and their values are never read. The plan is
#' then suspect: at its next use it has 15 s to be done with those futures
#' and to answer a trivial future, or the call ends with an error of class
#' `"velmora_worker_error"` that says which of the two failed and relays the
#' backend's own error, if any. A plan whose backend cannot interrupt its
#' futures (a cluster plan, by default) is done with them only once their
#' workers have finished and replied; a reply cut short in a worker that
#' lives on (a Ctrl-C in a terminal that reaches a cluster of this machine)
#' can still hold the backend's next read, so set such a plan again after an
#' interrupt. future.batchtools keeps each future's job registry under
#' `.future/` in the working directory and, by default
#' (`future.batchtools.delete = "on-success"`), deletes it only once the
#' future's value has been collected: those of futures cancelled by an
#' interrupt or an error stay, and can be removed once the call has ended.
#'
#' Faults: the worker processes that the package starts are stopped on
#' every exit, a normal one, an error or an interrupt: those that have not
#' ended within half a second are killed, and all are reaped, and their
#' connections closed, before the call returns. A worker that dies (is
#' killed, or loses its connection) ends the call with an error of class
#' `"velmora_worker_error"` that names it. While the workers compute, the
#' progress bar keeps moving (it shows the time waited when no block has
#' come back for a second). A worker that holds a block and sends nothing
#' for `getOption("velmora.worker_timeout")` seconds (300 unless set; `Inf`
#' waits for ever), frozen, stopped or on a machine that was lost, ends the
#' call with an error of class `"velmora_worker_error"` that names it (its
#' number and process id) and says what helps: the package's own
#' processes are stopped; a cluster passed as `workers` should be
#' restarted if that worker stays silent.
#'
#' Interrupts: a Ctrl-C (or an IDE's stop button, which reaches this R
#' process alone) is taken between the replies of the workers, never
#' inside one: a reply that has begun to arrive is read whole first (should
#' its worker stop in the middle of it, the read ends, with the error of a
#' silent worker, after `velmora.worker_timeout` seconds). A
#' cluster passed as `workers` is left running, and in step: as the
#' interrupted call exits, each of its workers that still owes a reply is
#' sent a probe, and its replies are read and dropped up to the probe's
#' answer (workers that the interrupt reached too, as Ctrl-C in a terminal
#' does to a cluster of this machine, owe nothing and answer at once). This
#' takes up to a block's time, at most 3 s; a worker that has not answered
#' by then is named in a warning of class `"velmora_worker_warning"`, and
#' the next call of this package on the cluster reads what it owes before
#' anything else (waiting up to `velmora.worker_timeout` seconds). So after
#' an interrupt the next call is right, and so are `clusterEvalQ()` and
#' every other use of the cluster, once the owed replies are read. Only a
#' worker that never answers again, or whose connection was cut, ends a
#' call with an error that says to restart the cluster, never with a wrong
#' result. The workers drop the call's data at the end of the call.
#'
#' Memory: the within-set result of N subspaces holds N(N-1)/2 doubles, about
#' \eqn{4N^2}{4 N^2} bytes (10 GB for N = 50000), and the between-sets
#' result \eqn{8MN}{8 M N} bytes; add the bases themselves (8 bytes per
#' entry, held once more in each worker). Any size that R's vectors allow is
#' taken, as far as memory goes: a `"dist"` of more than 65535 subspaces, a
#' matrix of more than \eqn{2^{32}}{2^32} entries. The result is allocated
#' first, before any basis is looked at: one that cannot be allocated is an
#' error of class `"velmora_size_error"` that names the bytes it needs,
#' raised at once. It is allocated once and never copied, and blocks
#' computed in this process are written straight into it, so a block's
#' working memory is freed as the block ends: at
#' N = 20000 (n = 20, p = 2) the peak resident memory of the whole R
#' process was 1.07 times the result plus the bases (1.72 GB for a 1.60 GB
#' result). Results from workers pass through one block-sized vector each,
#' which R's garbage collector frees in its own time.
#'
#' @inheritParams principal_angles
#' @param metric the distance, one of the names that [subspace_metrics()]
#'   returns, or a unique prefix of one (as [match.arg()] matches).
#' @param data,data1,data2 sets of bases: lists of numeric matrices or
#'   three-dimensional numeric arrays (see 'Sets of subspaces'); lists may
#'   hold complex matrices (see 'Complex bases' in [principal_angles()]), a
#'   real one among them taken as complex.
#' @param progress show a progress bar with the share done and an estimate
#'   of the time left on the standard error stream while a large matrix is
#'   computed (the default in interactive sessions). Small matrices, computed
#'   in one step, show none.
#' @param workers the number of worker processes (`1`, the default, computes
#'   in this process), or a cluster made with [parallel::makeCluster()], which
#'   may span several machines and is used as it is (Velmora must be installed
#'   on every node), or `"future"`: blocks as futures under the plan set with
#'   `future::plan()` (multisession, a cluster, future.batchtools, future.mirai
#'   and the like; the package never sets one; future 1.80.0 or later must be
#'   installed, else an error of class `"velmora_future_error"`). Worker
#'   processes are forked on Unix-alikes and form a socket cluster on Windows;
#'   they are started and stopped within the call, as many as asked for (at
#'   most one per block), unless the job is too small to pay for starting
#'   them (see 'Large sets'). The result is identical, bit for bit, whatever
#'   the kind and number of workers.
#' @param threads how many threads compute the pairs on this machine, in
#'   all. With `workers = 1` all of them run in this process. With
#'   `workers = k` each of the k worker processes runs `threads %/% k` of
#'   them (at least 1), so that `threads` stays the total:
#'   `workers = 4, threads = 8` runs 4 processes of 2 threads each. On a
#'   cluster passed as `workers`, which may span machines, `threads` plays
#'   no part: each of its workers runs its own default (set it there with
#'   `parallel::clusterEvalQ(cl, options(velmora.threads = 2))`). Futures
#'   under a plan that runs them on this machine (sequential, multicore,
#'   multisession, callr, or a cluster of this host) run `threads` over
#'   `future::nbrOfWorkers()` each (at least 1); under other plans, their
#'   worker's default. The default, `NULL`, takes
#'   `getOption("velmora.threads")` if set, otherwise half the cores the
#'   process may use (its CPU affinity and cgroup quota), never more than
#'   `OMP_THREAD_LIMIT` and never more than 2 while `R CMD check` limits
#'   cores (`_R_CHECK_LIMIT_CORES_`). A BLAS with threads of its own
#'   (OpenBLAS) is held to one thread while they run. The threads are
#'   started by the first call that needs them and then wait, idle, for the
#'   next (they take no part in R's signals). The result is identical, bit
#'   for bit, for every thread count.
#' @param diag,upper whether [print()] shows the diagonal and the upper
#'   triangle of the distance matrix, as for [stats::dist()]; nothing else
#'   depends on them.
#' @return `subspace_dist()`: one distance, a numeric scalar; for two sets
#'   of equal length (the paired form, see 'Paired sets'), the vector of
#'   their distances, named after the first set (or else the second); for
#'   one basis and a set, the vector of the basis's distances to the set's
#'   elements, named after the set.
#'
#'   `subspace_pdist()`: an object of class `"dist"`, as [stats::dist()]
#'   returns, with attributes `Size`, `Labels` (the names of `data`, if it
#'   has any), `Diag` and `Upper` (`diag` and `upper`), `method` (the full
#'   metric name) and `call`; [as.matrix()], [print()], [stats::hclust()]
#'   and [stats::cmdscale()] take it as it is.
#'
#'   `subspace_pdist2()`: the `length(data1)` by `length(data2)` numeric
#'   matrix whose entry `[i, j]` is the distance between `data1[[i]]` and
#'   `data2[[j]]`, with the names of the sets as dimnames.
#' @seealso [principal_angles()], [subspace_metrics()], [subspace_knn()] for
#'   the nearest subspaces without the matrix.
#' @examples
#' X <- cbind(c(1, 0, 0), c(0, 1, 0))
#' Y <- cbind(c(1, 0, 0), c(0, cos(pi / 6), sin(pi / 6)))
#' subspace_dist(X, Y)
#' subspace_dist(X, Y, "proj")
#' # two planes 1e-6 radians apart: single precision cannot tell them apart
#' Z <- cbind(c(1, 0, 0), c(0, cos(1e-6), sin(1e-6)))
#' subspace_dist(X, Z, "geodesic")
#' subspace_dist(X, Z, "geodesic", precision = "single")
#' vapply(subspace_metrics(), function(m) subspace_dist(X, Y, m), numeric(1))
#'
#' # the planes spanned by the first two principal axes of each iris species
#' planes <- lapply(split(iris[1:4], iris$Species),
#'                  function(d) prcomp(d)$rotation[, 1:2])
#' d <- subspace_pdist(planes)
#' d
#' hclust(d)
#' subspace_pdist2(planes, list(sepal = diag(4)[, 1:2]), "spectral")
#' # one against many: each species' plane against the sepal plane
#' subspace_dist(planes, diag(4)[, 1:2], "spectral")
#' @name subspace_dist
NULL

#' @rdname subspace_dist
#' @export
subspace_dist <- function(X, Y, metric = "chordal", orthonormalize = TRUE,
                          precision = c("double", "single"), progress = interactive(),
                          workers = 1L, threads = NULL) {
  if (!missing(X) && is_index(X)) {
    check_index(X, "X")
    return(index_dist(X, Y, index_metric(X, metric, !missing(metric)), orthonormalize,
                      index_precision(X, precision, !missing(precision)), progress, workers,
                      threads))
  }
  if ((!missing(X) && is_set(X)) || (!missing(Y) && is_set(Y))) {
    return(paired_dist(X, Y, metric, orthonormalize, precision, progress, workers, threads))
  }
  metric <- match_metric(metric)
  double <- match_precision(precision)
  pair <- basis_pair(X, Y, orthonormalize, double)
  if (isTRUE(pair$complex)) {
    # the paired kind's pair of one: the bits of every kind's complex pair
    return(.Call(`_Velmora_cpp_paired`, NULL, list(pair$X), list(pair$Y), 1, 1, metric,
                 complex_flag(double, TRUE), 1L))
  }
  .Call(`_Velmora_cpp_distance`, pair$X, pair$Y, metric, double)
}

# A list (not a classed object such as a data frame) or a 3-d array.
is_set <- function(x) (is.list(x) && !is.object(x)) || (is.array(x) && length(dim(x)) == 3L)

# subspace_dist() of two sets: element i with element i; of one basis and a
# set: the basis with every element, in the order of the arguments.
paired_dist <- function(X, Y, metric, orthonormalize, precision, progress, workers, threads) {
  x_set <- !missing(X) && is_set(X)
  if (!x_set || missing(Y) || !is_set(Y)) {
    return(one_against_set(X, Y, x_set, metric, orthonormalize, precision, progress, workers,
                           threads))
  }
  M <- set_length(X, "X")
  N <- set_length(Y, "Y")
  opt <- matrix_options(metric, orthonormalize, precision, progress, workers, threads)
  if (M != N) {
    velmora_error("`X` and `Y` are sets of ", M, " and ", N, " subspaces: the paired form ",
                  "takes sets of equal length; for all pairs use subspace_pdist2(X, Y)",
                  class = "velmora_length_error")
  }
  result <- job_result("paired", c(M, N), c("X", "Y"))
  sets <- two_sets(X, Y, "X", "Y", opt$orthonormalize, opt$threads, opt$double)
  set1 <- sets[[1L]]
  set2 <- sets[[2L]]
  opt$double <- complex_flag(opt$double, set1$complex)
  out <- run_job(new_job("paired", opt, set1$bases, set2$bases), result, opt)
  labels <- if (!is.null(set1$labels)) set1$labels else set2$labels
  if (!is.null(labels)) names(out) <- labels
  out
}

# The single basis is recycled: the same bits as subspace_pdist2(X, list(Y))
# (or subspace_pdist2(list(X), Y)), as a vector named after the set.
one_against_set <- function(X, Y, x_set, metric, orthonormalize, precision, progress, workers,
                            threads) {
  count <- if (x_set) set_length(X, "X") else set_length(Y, "Y")
  opt <- matrix_options(metric, orthonormalize, precision, progress, workers, threads)
  result <- job_result("paired", count, if (x_set) "X" else "Y")
  # a missing basis is named as such (it cannot go into a set)
  sets <- if (x_set) {
    list(basis_set(X, "X"), single_set(if (missing(Y)) check_basis(Y, "Y") else Y, "Y"))
  } else {
    list(single_set(if (missing(X)) check_basis(X, "X") else X, "X"), basis_set(Y, "Y"))
  }
  sets <- orthonormal_sets(sets, opt$orthonormalize, opt$threads, double = opt$double)
  opt$double <- complex_flag(opt$double, sets[[1L]]$complex)
  set <- sets[[if (x_set) 1L else 2L]]
  ones <- rep(sets[[if (x_set) 2L else 1L]]$bases, count)
  job <- if (x_set) {
    new_job("paired", opt, set$bases, ones)
  } else {
    new_job("paired", opt, ones, set$bases)
  }
  out <- run_job(job, result, opt)
  if (!is.null(set$labels)) names(out) <- set$labels
  out
}

# subspace_dist() of an index and one basis: the basis against every
# element, the job of subspace_dist(set, Y) on the index's bases.
index_dist <- function(X, Y, metric, orthonormalize, precision, progress, workers, threads) {
  if (missing(Y)) check_basis(Y, "Y")
  if (is_set(Y) || is_index(Y)) {
    velmora_error("`Y` must be one basis against the index `X`; for all pairs of the index ",
                  "and a set use subspace_pdist2(X, Y)", class = "velmora_index_error")
  }
  count <- length(X)
  opt <- matrix_options(metric, orthonormalize, precision, progress, workers, threads)
  result <- job_result("paired", count, "X")
  set <- index_set(X, "X")
  one <- index_other(X, "X", single_set(Y, "Y"), opt$orthonormalize, opt$threads)
  out <- run_job(new_job("paired", opt, set$bases, rep(one$bases, count)), result, opt)
  if (!is.null(set$labels)) names(out) <- set$labels
  out
}

#' @rdname subspace_dist
#' @export
subspace_pdist <- function(data, metric = "chordal", orthonormalize = TRUE,
                           precision = c("double", "single"), progress = interactive(),
                           workers = 1L, threads = NULL, diag = FALSE, upper = FALSE) {
  diag <- check_flag(diag, "diag")
  upper <- check_flag(upper, "upper")
  given <- set_or_index(data, "data", metric, precision, !missing(metric), !missing(precision))
  N <- given$N
  opt <- matrix_options(given$metric, orthonormalize, given$precision, progress, workers,
                        threads)
  result <- job_result("within", N, "data")
  set <- if (given$index) {
    index_set(data, "data")
  } else {
    orthonormal_set(basis_set(data, "data"), opt$orthonormalize, opt$threads,
                    double = opt$double)
  }
  opt$double <- complex_flag(opt$double, set$complex)
  out <- run_job(new_job("within", opt, set$bases), result, opt)
  attr(out, "Size") <- N
  attr(out, "Labels") <- set$labels
  attr(out, "Diag") <- diag
  attr(out, "Upper") <- upper
  attr(out, "method") <- opt$metric
  attr(out, "call") <- match.call()
  class(out) <- "dist"
  out
}

#' @rdname subspace_dist
#' @export
subspace_pdist2 <- function(data1, data2, metric = "chordal", orthonormalize = TRUE,
                            precision = c("double", "single"), progress = interactive(),
                            workers = 1L, threads = NULL) {
  given <- set_or_index(data1, "data1", metric, precision, !missing(metric), !missing(precision))
  M <- given$N
  N <- set_length(data2, "data2")
  opt <- matrix_options(given$metric, orthonormalize, given$precision, progress, workers,
                        threads)
  result <- job_result("between", c(M, N), c("data1", "data2"))
  if (given$index) {
    set1 <- index_set(data1, "data1")
    set2 <- index_other(data1, "data1", basis_set(data2, "data2"), opt$orthonormalize,
                        opt$threads)
  } else {
    sets <- two_sets(data1, data2, "data1", "data2", opt$orthonormalize, opt$threads,
                     opt$double)
    set1 <- sets[[1L]]
    set2 <- sets[[2L]]
  }
  opt$double <- complex_flag(opt$double, set1$complex)
  D <- run_job(new_job("between", opt, set1$bases, set2$bases), result, opt)
  if (!is.null(set1$labels) || !is.null(set2$labels)) {
    dimnames(D) <- list(set1$labels, set2$labels)
  }
  D
}

# Two sets whose bases share one row count, every check of both made before
# either is orthonormalised.
two_sets <- function(data1, data2, arg1, arg2, orthonormalize, threads, double) {
  orthonormal_sets(list(basis_set(data1, arg1), basis_set(data2, arg2)), orthonormalize, threads,
                   double = double)
}

# The checked options of the two matrix functions.
matrix_options <- function(metric, orthonormalize, precision, progress, workers, threads) {
  list(metric = match_metric(metric), orthonormalize = check_flag(orthonormalize, "orthonormalize"),
       double = match_precision(precision), progress = check_flag(progress, "progress"),
       workers = check_workers(workers), threads = resolve_threads(threads))
}

#' The names of the metrics
#'
#' The nine distances that [subspace_dist()], [subspace_pdist()] and
#' [subspace_pdist2()] offer, in the order of the library's metric table.
#'
#' @return A character vector of the nine metric names.
#' @examples
#' subspace_metrics()
#' @export
subspace_metrics <- function() metric_table
