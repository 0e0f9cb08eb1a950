#' Velmora: distances between linear subspaces
#'
#' Principal angles and distances between linear subspaces, computed in
#' compiled code: for one pair, within one set, between two sets, paired,
#' and as nearest neighbours, with means, geodesics and the log and exp
#' maps of the Grassmann manifold. Large jobs run in blocks on threads,
#' worker processes, a cluster of your own or futures, with the same
#' result, bit for bit, whichever runs them.
#'
#' A subspace of \eqn{R^n}, a point of a Grassmann manifold, is given as a
#' real matrix whose columns span it; only the span matters. Every distance
#' is a function of the principal angles between two subspaces, and nine
#' such metrics are offered ([subspace_metrics()]). A set of subspaces is a
#' list of such matrices or a three-dimensional array of them.
#'
#' @section Functions:
#' \describe{
#'   \item{[principal_angles()]}{the principal angles of two subspaces.}
#'   \item{[principal_vectors()]}{the angles with the paired principal
#'     vectors of both subspaces.}
#'   \item{[subspace_dist()]}{the distance of one pair; of each pair of two
#'     sets of equal length; of one basis to every element of a set.}
#'   \item{[subspace_pdist()]}{the distances within one set, as a `"dist"`
#'     object that [stats::hclust()] and [stats::cmdscale()] take directly.}
#'   \item{[subspace_pdist2()]}{the matrix of distances between two sets.}
#'   \item{[subspace_knn()]}{the k nearest subspaces of each element of a set,
#'     or of each query, without the matrix (the neighbours UMAP takes).}
#'   \item{[subspace_metrics()]}{the names of the nine metrics.}
#'   \item{[subspace_mean()]}{the Karcher or chordal mean of a set.}
#'   \item{[subspace_geodesic()]}{points of the shortest geodesic between two
#'     subspaces; [subspace_log()] and [subspace_exp()], the maps it is built on.}
#' }
#'
#' @section Where to read on:
#' \itemize{
#'   \item [velmora-metrics]: which metric to use, which embed in Euclidean
#'     space, which is the Riemannian one, what distances between subspaces
#'     of different dimensions mean and when Martin's distance is infinite,
#'     with references.
#'   \item [subspace_dist()]: the formulas, the tolerances for orthonormal
#'     and for linearly dependent columns (Details), and under 'Large sets'
#'     the blocks, threads, worker processes, clusters and futures, what
#'     happens on an interrupt or a failing worker, and memory.
#'   \item [principal_angles()] and [subspace_dist()], 'Accuracy': how
#'     accurate angles and distances are in either precision.
#'   \item `vignette("comparing-subspaces", package = "Velmora")` works
#'     through stock-market regimes and the iris species, the choice of
#'     metric, accuracy for nearly identical subspaces and large sets.
#'   \item `demo("velmora", package = "Velmora")` compares the principal
#'     subspaces of stock-market returns over time and of the three species
#'     of `iris`, and draws them.
#' }
#'
#' @section Accuracy:
#' By default angles and distances are computed in double precision, accurate
#' for every angle from 0 to \eqn{\pi/2}{pi/2}, however close the subspaces.
#' `precision = "single"` gives the single-precision arithmetic of earlier
#' releases (correctly rounded, so the same on every platform): about seven
#' significant digits, and angles below about 2.44e-4 radians read as 0.
#'
#' @section Options:
#' `options(velmora.threads = n)` sets the default number of threads of
#' every call that is given `threads = NULL` (otherwise half the cores the
#' process may use); set it on the workers of a cluster to choose theirs.
#'
#' `options(velmora.block_pairs = n)` sets the pairs per block of a large
#' job instead of the package's own estimate (`Inf` for one block); see
#' 'Large sets' in [subspace_dist()].
#'
#' `options(velmora.verbose = TRUE)` makes every matrix, paired and
#' nearest-neighbour call report its plan with [message()]: whether it runs
#' in this process, on worker processes, on a cluster or as futures, with
#' how many workers, threads and blocks, and why a job was kept in this
#' process when it is too small to pay for the workers asked for (see
#' 'Large sets' in [subspace_dist()]).
#'
#' `options(velmora.bounds = FALSE)` makes [subspace_knn()] and
#' [subspace_radius()] compute the angles of every pair, instead of first
#' dropping the pairs whose lower bound from \eqn{X^T Y}{X'Y} already rules
#' them out. The answers are the same, only slower: it is there to check
#' that they are.
#'
#' `options(velmora.worker_timeout = s)` sets how many seconds a worker
#' process or a future may hold a block without answering before the call
#' ends with an error of class `velmora_worker_error` that names it (300 by
#' default; `Inf` waits for ever); see `workers` in [subspace_dist()].
#'
#' @examples
#' # two planes of R^3 that share the x axis and meet at 30 degrees
#' X <- cbind(c(1, 0, 0), c(0, 1, 0))
#' Y <- cbind(c(1, 0, 0), c(0, cos(pi / 6), sin(pi / 6)))
#' principal_angles(X, Y) * 180 / pi
#' subspace_dist(X, Y)
#'
#' # the planes of the first two principal axes of the three iris species
#' planes <- lapply(split(iris[1:4], iris$Species),
#'                  function(d) prcomp(d)$rotation[, 1:2])
#' d <- subspace_pdist(planes, "chordal")
#' d
#' plot(hclust(d, "average"))
#' @useDynLib Velmora, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
