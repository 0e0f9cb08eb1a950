#' Velmora: distances between linear subspaces
#'
#' A subspace of \eqn{R^n}, a point of a Grassmann manifold, is given as a
#' real matrix whose columns span it. Velmora computes the principal angles
#' between two subspaces and eight distances built from them, for one pair,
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
#'   \item{[subspace_metrics()]}{the names of the eight metrics.}
#' }
#'
#' @section Accuracy:
#' Angles and distances are computed with single-precision elementary
#' functions (correctly rounded, so the same on every platform): they carry
#' about seven significant digits, and angles below about 3.5e-4 radians read
#' as 0.
#'
#' @section Demonstration:
#' `demo("velmora", package = "Velmora")` compares the principal subspaces of
#' stock-market returns over time and of the three species of `iris`.
#'
#' @keywords internal
#' @useDynLib Velmora, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
