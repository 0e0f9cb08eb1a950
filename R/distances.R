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
#' * Workers: as many as `workers` asks for, however small the job, except
#'   that no more processes are started (or nodes of a cluster used) than
#'   there are blocks; `workers = 1` computes in this process.
#' * Threads: `threads` in this process; each of k worker processes takes a
#'   k-th of them (at least 1), and so do futures when the plan runs them on
#'   this machine (k being `future::nbrOfWorkers()`); the workers of a
#'   cluster, and futures elsewhere, each use their own default.
#' * Blocks: about a quarter of a second of one process's threads each, by a
#'   rough cost model of one product and one small decomposition per pair,
#'   and up to four times that where each block reads and packs more than
#'   25000 bases besides its rows' own (within a set, or `data2`), so that
#'   this stays a few per cent of the block; with worker processes small enough that each worker has four blocks or
#'   more, so that none waits long for the last; as futures up to four such
#'   blocks' work, about two futures per worker. A block has at least one
#'   row. `options(velmora.block_pairs = n)` sets n pairs per block instead
#'   (a number of at least 1, `Inf` for one block; other values are an
#'   error). A job of one block shows no progress bar.
#'
#' Workers compute the blocks in rounds of two blocks per worker, each
#' taking the next block of its round as soon as it is free; a round's
#' results are stored, and the progress bar moves, as the round ends. A
#' number of worker processes beyond
#' the connections this session can still open (R holds 128, one per
#' worker) is refused with an error of class `"velmora_workers_error"`
#' before any process starts, as is a cluster with no workers. Every
#' request to a worker carries a tag of the call that its reply must echo,
#' and each reply is checked (the tag, the block, its length) before it is
#' stored. The bases go to each worker of a cluster once per call, and
#' never to forked workers, which inherit them. Only the exported functions
#' of the parallel package are used.
#'
#' Futures: up to `future::nbrOfWorkers()` futures are in flight; whichever
#' has resolved is collected, checked like a worker's reply, and the next
#' started. A future has no worker that keeps the bases between futures, so
#' each carries those its rows need (within a set, rows i..j take the bases
#' from i on; between sets, rows i..j of `data1` and all of `data2`), about
#' two futures per worker each of up to a second of work: within a set the
#' bases are sent about as many times as there are workers, between sets
#' `data2` once per future. The package waits by polling
#' `future::resolved()` with interrupts held, so that a Ctrl-C lands between
#' polls and never inside the backend's own reads. A future whose own
#' evaluation fails ends the call with an error of class
#' `"velmora_worker_error"` that names its block; so does a failure of the
#' backend (a lost worker, a future it cannot launch), whose message says to
#' set the plan again with `future::plan()`, or, where the futures' workers
#' cannot load Velmora (for one loaded with `library(lib.loc = )` from a
#' library that they do not look in: set `R_LIBS`), says that. On an
#' interrupt or an error the futures still running are cancelled with
#' `future::cancel()` (future 1.40.0 and later; it interrupts their
#' evaluation where the backend allows it) and their values never read, and
#' the plan is suspect: at its next use it has 15 s to be done with those
#' futures and to answer a trivial future, or the call ends with that
#' classed error. A call also gives up with that error when no future of a
#' plan that runs on this machine has answered for 60 s (or 30 times the
#' longest one of the call took, if that is longer); a plan of other machines
#' is waited for, as a scheduler's queue may rightly hold futures for hours.
#'
#' Faults: the worker processes that the package starts are stopped on
#' every exit, a normal one, an error or an interrupt: those that have not
#' ended within half a second are killed, and all are reaped, and their
#' connections closed, before the call returns. A worker that dies (is
#' killed, or loses its connection) ends the call with an error of class
#' `"velmora_worker_error"` that names it. An interrupt ends the call within
#' about a second, whatever the workers do, a frozen worker included. A
#' cluster passed as `workers` is left running, and its workers drop the
#' call's data at the end. The parallel package reads a reply only with a
#' request sent before it, so after an interrupt the workers that were
#' still computing owe replies that nobody reads, and the cluster is out of
#' step; unless the interrupt reached them too, as Ctrl-C in a terminal does
#' to a cluster of this machine, which then owes nothing. After an interrupt
#' each worker of a socket cluster is therefore asked, from a forked copy of
#' this process and within a second, whether it is in step, and a warning
#' of class `"velmora_worker_warning"` names those that are not (they owe a
#' reply, did not answer, or cannot be read) and says to restart the cluster
#' (where no copy can be forked, the warning says that it may be out of
#' step). A later call finds a worker out of step by the tag of its reply
#' and ends with an error of class `"velmora_worker_error"` that says to
#' restart the cluster, never with a wrong result; so does a call in which a
#' worker of the cluster dies.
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
#'   three-dimensional numeric arrays (see 'Sets of subspaces').
#' @param progress show a progress bar with the share done and an estimate
#'   of the time left on the standard error stream while a large matrix is
#'   computed (the default in interactive sessions). Small matrices, computed
#'   in one step, show none.
#' @param workers the number of worker processes (`1`, the default, computes
#'   in this process), or a cluster made with [parallel::makeCluster()], which
#'   may span several machines and is used as it is (Velmora must be installed
#'   on every node), or `"future"`: blocks as futures under the plan set with
#'   `future::plan()` (multisession, a cluster, future.batchtools, future.mirai
#'   and the like; the package never sets one; the future package must be
#'   installed, else an error of class `"velmora_future_error"`). Worker
#'   processes are forked on Unix-alikes and form a socket cluster on Windows;
#'   they are started and stopped within the call, as many as asked for (at
#'   most one per block; see 'Large sets'). Starting and stopping them takes
#'   about a quarter of a second, so that a job of less than about a second
#'   is faster in this process alone, on its threads. The result is
#'   identical, bit for bit, whatever the kind and number of workers.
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
  if ((!missing(X) && is_set(X)) || (!missing(Y) && is_set(Y))) {
    return(paired_dist(X, Y, metric, orthonormalize, precision, progress, workers, threads))
  }
  metric <- match_metric(metric)
  accurate <- match_precision(precision)
  pair <- basis_pair(X, Y, orthonormalize)
  .Call(`_Velmora_cpp_distance`, pair$X, pair$Y, metric, accurate)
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
  result <- job_result(paired_kind, c(M, N), c("X", "Y"))
  sets <- two_sets(X, Y, "X", "Y", opt$orthonormalize, opt$threads)
  set1 <- sets[[1L]]
  set2 <- sets[[2L]]
  out <- run_job(new_job(paired_kind, opt, set1$bases, set2$bases), result, opt)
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
  result <- job_result(paired_kind, count, if (x_set) "X" else "Y")
  # a missing basis is named as such (it cannot go into a set)
  sets <- if (x_set) {
    list(basis_set(X, "X"), single_set(if (missing(Y)) check_basis(Y, "Y") else Y, "Y"))
  } else {
    list(single_set(if (missing(X)) check_basis(X, "X") else X, "X"), basis_set(Y, "Y"))
  }
  sets <- orthonormal_sets(sets, opt$orthonormalize, opt$threads)
  set <- sets[[if (x_set) 1L else 2L]]
  ones <- rep(sets[[if (x_set) 2L else 1L]]$bases, count)
  job <- if (x_set) {
    new_job(paired_kind, opt, set$bases, ones)
  } else {
    new_job(paired_kind, opt, ones, set$bases)
  }
  out <- run_job(job, result, opt)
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
  N <- set_length(data, "data")
  opt <- matrix_options(metric, orthonormalize, precision, progress, workers, threads)
  result <- job_result(within_kind, N, "data")
  set <- orthonormal_set(basis_set(data, "data"), opt$orthonormalize, opt$threads)
  out <- run_job(new_job(within_kind, opt, set$bases), result, opt)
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
  M <- set_length(data1, "data1")
  N <- set_length(data2, "data2")
  opt <- matrix_options(metric, orthonormalize, precision, progress, workers, threads)
  result <- job_result(between_kind, c(M, N), c("data1", "data2"))
  sets <- two_sets(data1, data2, "data1", "data2", opt$orthonormalize, opt$threads)
  set1 <- sets[[1L]]
  set2 <- sets[[2L]]
  D <- run_job(new_job(between_kind, opt, set1$bases, set2$bases), result, opt)
  if (!is.null(set1$labels) || !is.null(set2$labels)) {
    dimnames(D) <- list(set1$labels, set2$labels)
  }
  D
}

# Two sets whose bases share one row count, every check of both made before
# either is orthonormalised.
two_sets <- function(data1, data2, arg1, arg2, orthonormalize, threads) {
  orthonormal_sets(list(basis_set(data1, arg1), basis_set(data2, arg2)), orthonormalize, threads)
}

# The checked options of the two matrix functions.
matrix_options <- function(metric, orthonormalize, precision, progress, workers, threads) {
  list(metric = match_metric(metric), orthonormalize = check_flag(orthonormalize, "orthonormalize"),
       accurate = match_precision(precision), progress = check_flag(progress, "progress"),
       workers = check_workers(workers), threads = check_threads(threads))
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
