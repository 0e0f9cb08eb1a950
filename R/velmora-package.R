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
#'   \item{[principal_vectors()]}{the principal vectors of two subspaces.}
#'   \item{[subspace_metrics()]}{the names of the nine metrics.}
#' }
#'
#' @section Accuracy:
#' By default angles and distances are computed in double precision, accurate
#' for every angle from 0 to \eqn{\pi/2}{pi/2}, however close the subspaces.
#' `precision = "single"` gives the single-precision arithmetic of earlier
#' releases (correctly rounded, so the same on every platform): about seven
#' significant digits, and angles below about 2.44e-4 radians read as 0.
#'
#' @section Demonstration:
#' `demo("velmora", package = "Velmora")` compares the principal subspaces of
#' stock-market returns over time and of the three species of `iris`.
#'
#' @keywords internal
#' @useDynLib Velmora, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
