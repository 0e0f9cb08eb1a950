#' Principal angles between two subspaces
#'
#' The principal angles between the column spaces of two matrices: the
#' angles \eqn{0 \le \theta_1 \le \dots \le \theta_k \le \pi/2}{0 <= theta_1 <= ... <= theta_k <= pi/2},
#' \eqn{k = \min(p_X, p_Y)}{k = min(pX, pY)}, whose cosines are the singular
#' values of \eqn{Q_X^T Q_Y}{t(QX) \%*\% QY} for orthonormal bases
#' \eqn{Q_X}{QX} and \eqn{Q_Y}{QY} of the two subspaces.
#'
#' @section Accuracy:
#' Each angle is the single-precision arc cosine of a singular value
#' rounded to single precision, so it carries about seven significant
#' digits, and angles below about 3.5e-4 radians (where the cosine rounds to
#' 1 in single precision) are returned as exactly 0. The results are the same,
#' bit for bit, on every platform for the same product and decomposition.
#'
#' @param X,Y numeric matrices (double, integer or logical) with the same
#'   number of rows, each with at least one and at most as many columns as
#'   rows. Their columns span the two subspaces. A matrix of any class whose
#'   storage is numeric (a time series, a table) is taken by its entries and
#'   dim; a numeric vector spans one dimension; a matrix of the Matrix
#'   package, dense or sparse, is taken through as.matrix(). For a prcomp()
#'   result pass its axes, `x$rotation[, 1:k]`; a data frame needs
#'   as.matrix().
#' @param orthonormalize if `TRUE` (the default), each matrix is replaced by
#'   an orthonormal basis of the span of its columns (by QR), so that only the
#'   subspaces matter; linearly dependent columns are an error. If `FALSE`,
#'   the columns must already be orthonormal (see Details).
#' @details With `orthonormalize = FALSE` the columns are used as given after
#'   a check that every entry of `crossprod(X) - diag(ncol(X))` is at most
#'   `sqrt(.Machine$double.eps)` (about 1.5e-8) in absolute value: smaller
#'   deviations are invisible at single-precision accuracy.
#' @return A numeric vector of the `min(ncol(X), ncol(Y))` principal angles in
#'   radians, smallest first.
#' @seealso [subspace_dist()] for distances built from the angles.
#' @examples
#' # the xy-plane and a plane tilted by 30 degrees about the x axis
#' X <- cbind(c(1, 0, 0), c(0, 1, 0))
#' Y <- cbind(c(1, 0, 0), c(0, cos(pi / 6), sin(pi / 6)))
#' principal_angles(X, Y)
#' principal_angles(X, Y) * 180 / pi
#'
#' # only the spans matter: any other basis of the same plane gives the same
#' principal_angles(X %*% matrix(c(2, 1, 1, 3), 2), Y)
#' @export
principal_angles <- function(X, Y, orthonormalize = TRUE) {
  pair <- basis_pair(X, Y, orthonormalize)
  as.vector(.Call(`_Velmora_cpp_prangles`, pair$X, pair$Y))
}
