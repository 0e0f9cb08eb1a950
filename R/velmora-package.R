#' Velmora: distances between linear subspaces
#'
#' A subspace of \eqn{R^n}, a point of a Grassmann manifold, is given as a
#' real matrix whose columns span it. Velmora computes the principal angles
#' between two subspaces and nine distances built from them, for one pair,
#' for the distance matrix of one set and for the matrix between two sets,
#' in compiled code.
#'
#' @section Functions:
#' \describe{
#'   \item{[principal_angles()]}{the principal angles of two subspaces.}
#'   \item{[subspace_dist()]}{the distance of one pair.}
#'   \item{[subspace_pdist()]}{the distances within one set, as a `"dist"`
#'     object that [stats::hclust()] and [stats::cmdscale()] take directly.}
#'   \item{[subspace_pdist2()]}{the matrix of distances between two sets.}
#'   \item{[subspace_knn()]}{the k nearest subspaces of each element of a set,
#'     or of each query, without the matrix (the neighbours UMAP takes).}
#'   \item{[principal_vectors()]}{the principal vectors of two subspaces.}
#'   \item{[subspace_metrics()]}{the names of the nine metrics.}
#'   \item{[subspace_mean()]}{the Karcher or chordal mean of a set.}
#'   \item{[subspace_geodesic()]}{points of the shortest geodesic between two
#'     subspaces; [subspace_log()] and [subspace_exp()], the maps it is built on.}
#' }
#'
#' @section Choosing a metric:
#' [velmora-metrics] says which metrics embed in Euclidean space, which is
#' the Riemannian one, what distances between subspaces of different
#' dimensions mean and when Martin's distance is infinite, with references.
#' The tolerances for orthonormal and for linearly dependent columns are in
#' the Details of [subspace_dist()]; the accuracy of angles and distances in
#' the 'Accuracy' sections of [principal_angles()] and [subspace_dist()].
#'
#' @section Accuracy:
#' By default angles and distances are computed in double precision, accurate
#' for every angle from 0 to \eqn{\pi/2}{pi/2}, however close the subspaces.
#' `precision = "single"` gives the single-precision arithmetic of earlier
#' releases (correctly rounded, so the same on every platform): about seven
#' significant digits, and angles below about 2.44e-4 radians read as 0.
#'
#' @section Reporting the plan:
#' `options(velmora.verbose = TRUE)` makes every matrix, paired and
#' nearest-neighbour call report its plan with [message()]: whether it runs
#' in this process, on worker processes, on a cluster or as futures, with
#' how many workers, threads and blocks, and why a job was kept in this
#' process when it is too small to pay for the workers asked for (see
#' 'Large sets' in [subspace_dist()]).
#'
#' @section Further reading:
#' `vignette("comparing-subspaces", package = "Velmora")` works through
#' stock-market regimes and the iris species, the choice of metric, accuracy
#' for nearly identical subspaces and large sets.
#' `demo("velmora", package = "Velmora")` compares the principal subspaces of
#' stock-market returns over time and of the three species of `iris`, and
#' draws them.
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
#' @keywords internal
#' @useDynLib Velmora, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
