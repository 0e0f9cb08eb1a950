#' Principal angles between two subspaces
#'
#' The principal angles between the column spaces of two matrices: the
#' angles \eqn{0 \le \theta_1 \le \dots \le \theta_k \le \pi/2}{0 <= theta_1 <= ... <= theta_k <= pi/2},
#' \eqn{k = \min(p_X, p_Y)}{k = min(pX, pY)}, whose cosines are the singular
#' values of \eqn{Q_X^T Q_Y}{t(QX) \%*\% QY} for orthonormal bases
#' \eqn{Q_X}{QX} and \eqn{Q_Y}{QY} of the two subspaces.
#'
#' @section Accuracy:
#' `precision = "double"` (the default) computes the cosines as the singular
#' values of \eqn{Q_X^T Q_Y}{t(QX) \%*\% QY} and, where some angle lies
#' below \eqn{\pi/4}{pi/4}, the sines as the singular values of the part of
#' the smaller basis orthogonal to the larger one; each angle is taken from
#' the sine or the cosine according to its own size. That orthogonal part,
#' as first formed, carries the rounding of the product and the
#' orthonormality error of the larger basis, both within the span of that
#' basis, which move a sine \eqn{s}{s} only by about their square over
#' \eqn{s}{s}; where a sine is small enough for that to matter, the part is
#' projected a second time, which removes them. So every angle below
#' \eqn{\pi/4}{pi/4}, down to 0, has an absolute error of a few units of
#' \eqn{2^{-53}}{2^-53} (half of `.Machine$double.eps`) whatever the number of
#' rows \eqn{n}{n}; two subspaces 1e-10 apart are told apart. The angles
#' from the cosines, from \eqn{\pi/4}{pi/4} up, carry besides up to the
#' orthonormality error of the bases, \eqn{\max |Q^T Q - I|}{max |t(Q) \%*\% Q - I|},
#' which for the bases of [base::qr()] grows roughly as \eqn{\sqrt{n}}{sqrt(n)}
#' (about 1e-14 at \eqn{n = 10^4}{n = 10^4}).
#'
#' A subspace compared with itself gives angles of a unit or so rather than
#' exactly 0, at every \eqn{n}{n}. Measured, the largest over thousands of
#' random bases with 1 to 10 columns: 1.5e-16 for \eqn{n}{n} = 10, 1.3e-16 for
#' 100, 1.2e-16 for 1000 and 1.1e-16 for \eqn{n = 10^4}{n = 10^4} (medians
#' about 7e-17); at most a few units of \eqn{2^{-53}}{2^-53} throughout.
#'
#' The products and decompositions of `precision = "double"` are the
#' package's own, at every order: with `orthonormalize = FALSE` the results
#' are the same bits whatever BLAS and LAPACK R loads. With
#' `orthonormalize = TRUE` the bases are those of [base::qr()], whose bits
#' depend on the BLAS, and the results follow them. Either order of the two
#' bases gives the same bits.
#'
#' `precision = "single"` is the arithmetic of earlier releases: each angle is
#' the single-precision arc cosine of the singular value rounded to single
#' precision (correctly rounded, so the bits are the same on every platform).
#' The cosine is flat near 0, so small angles suffer: every angle below
#' about 2.44e-4 reads as exactly 0, the angles from there to 3.45e-4 all
#' read 3.45e-4, and above that an angle \eqn{\theta}{theta} is quantised in
#' steps of about \eqn{6 \times 10^{-8}/\theta}{6e-8 / theta}: measured
#' relative errors reach 3% near 1e-3 (a true 1e-3 reads 9.766e-4) and
#' 0.033% near 1e-2.
#'
#' @section Complex bases:
#' Every function of the package takes complex bases (in double
#' precision), such as the steering vectors of a sensor array or the
#' states of a quantum system. The subspaces are then those of
#' \eqn{C^n}{C^n}, and the principal angles are the arc cosines of the
#' singular values of \eqn{Q_X^H Q_Y}{Conj(t(QX)) \%*\% QY}, real and
#' computed as accurately as for real bases (the sines, for the angles
#' below \eqn{\pi/4}{pi/4}, from the part of the smaller basis outside
#' the larger one's span). A real basis beside a complex one, or in a set
#' with complex ones, is taken as complex with zero imaginary part, and
#' gives the real answer to within a few units in the last place.
#' `orthonormalize = TRUE` takes `qr.Q(qr(X))` of the complex `X`;
#' `orthonormalize = FALSE` checks \eqn{X^H X = I}{Conj(t(X)) \%*\% X = I}
#' with the tolerance of real bases. `precision = "single"` is for real
#' bases alone: with a complex one it is an error of class
#' `"velmora_precision_error"`. The distances are the metrics' formulas at
#' these angles; for two lines Fubini-Study is
#' \eqn{\arccos(|x^H y| / (\|x\| \|y\|))}{acos(|x^H y| / (|x| |y|))}.
#'
#' @param X,Y numeric matrices (double, integer or logical) with the same
#'   number of rows, each with at least one and at most as many columns as
#'   rows, or complex matrices (see 'Complex bases'). Their columns span the
#'   two subspaces. A matrix of any class whose
#'   storage is numeric (a time series, a table) is taken by its entries and
#'   dim; a numeric vector spans one dimension; a matrix of the Matrix
#'   package, dense or sparse, is taken through as.matrix(). For a prcomp()
#'   result pass its axes, `x$rotation[, 1:k]`; a data frame needs
#'   as.matrix().
#' @param orthonormalize if `TRUE` (the default), each matrix is replaced by
#'   an orthonormal basis of the span of its columns, so that only the
#'   subspaces matter: `qr.Q(qr(X))` bit for bit, computed in compiled code;
#'   linearly dependent columns are an error. If `FALSE`, the columns must
#'   already be orthonormal: every entry of `crossprod(X) - diag(ncol(X))`
#'   at most `sqrt(.Machine$double.eps)` in absolute value.
#' @details With `orthonormalize = FALSE` the columns are used as given after
#'   a check that every entry of `crossprod(X) - diag(ncol(X))` is at most
#'   `sqrt(.Machine$double.eps)` (about 1.5e-8) in absolute value. Such a
#'   deviation is invisible at single-precision accuracy, but in double
#'   precision it can move the angles by about as much: use
#'   `orthonormalize = TRUE` when the last digits matter.
#' @param precision `"double"` (the default), accurate for every angle, or
#'   `"single"`, the single-precision arithmetic of earlier releases (see
#'   'Accuracy').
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
#'
#' # complex bases: the steering vectors of a line of 8 sensors, half a
#' # wavelength apart, for two sources each; how far apart are the two
#' # signal subspaces?
#' steer <- function(deg) exp(1i * pi * (0:7) * sin(deg * pi / 180))
#' A <- cbind(steer(10), steer(30))
#' B <- cbind(steer(12), steer(31))
#' principal_angles(A, B)
#' subspace_dist(A, B, "geodesic")
#' @export
principal_angles <- function(X, Y, orthonormalize = TRUE, precision = c("double", "single")) {
  double <- match_precision(precision)
  pair <- basis_pair(X, Y, orthonormalize, double)
  if (isTRUE(pair$complex)) {
    return(as.vector(.Call(`_Velmora_cpp_complex_angles`, pair$X, pair$Y)))
  }
  as.vector(.Call(`_Velmora_cpp_angles`, pair$X, pair$Y, double))
}

#' Principal vectors of two subspaces
#'
#' The principal vectors pair up an orthonormal basis of each subspace so
#' that the i-th vectors of the two make the i-th principal angle:
#' `crossprod(v$X[, i], v$Y[, i])` is `cos(v$angles[i])`, and vectors of
#' different index are orthogonal.
#'
#' The angles are those of [principal_angles()] in double precision, and
#' the vectors are taken as the angles are: from the singular value
#' decomposition of \eqn{Q_X^T Q_Y}{t(QX) \%*\% QY}, and for the angles
#' below \eqn{\pi/4}{pi/4} from that of the part of the smaller basis
#' orthogonal to the larger one, whose sines tell apart angles that the
#' cosines cannot (below about 1e-8 every cosine rounds to 1). So each pair
#' makes its own angle to a few units of `.Machine$double.eps`, however small
#' the angles. Where several angles are (nearly) equal, any rotation of their
#' vectors within that group is equally valid, and the one returned is not
#' unique.
#'
#' To check the angle of a pair, use a formula that is accurate for small
#' angles, such as `2 * atan2(sqrt(sum((x - y)^2)), sqrt(sum((x + y)^2)))`
#' for unit vectors `x` and `y`: the inner products of the vectors are the
#' cosines, which cannot tell a pair at 1e-9 from one at 2e-9.
#'
#' For complex bases (see [principal_angles()]) the vectors are complex,
#' from the singular value decomposition of
#' \eqn{Q_X^H Q_Y}{Conj(t(QX)) \%*\% QY}, and `Mod(colSums(Conj(v$X) * v$Y))`
#' are the cosines; the angles are as accurate as ever, the vectors of
#' angles below about 1e-8 only as good as the cosines that tell them
#' apart.
#'
#' @inheritParams principal_angles
#' @return A list with `angles`, the `k = min(ncol(X), ncol(Y))` principal
#'   angles, smallest first; `X`, an `nrow(X)` by `k` matrix of orthonormal
#'   principal vectors in the span of `X`; and `Y`, the same in the span of
#'   `Y`.
#' @seealso [principal_angles()].
#' @examples
#' X <- cbind(c(1, 0, 0), c(0, 1, 0))
#' Y <- cbind(c(1, 1, 0), c(0, 1, 1))
#' v <- principal_vectors(X, Y)
#' v$angles
#' colSums(v$X * v$Y)  # the cosines of the angles
#'
#' # angles of 1e-9 and 2e-9, the planes given in turned bases: each pair of
#' # vectors makes its own angle
#' turn <- function(a) matrix(c(cos(a), sin(a), -sin(a), cos(a)), 2)
#' Y2 <- cbind(c(cos(1e-9), 0, sin(1e-9), 0), c(0, cos(2e-9), 0, sin(2e-9)))
#' v2 <- principal_vectors(diag(4)[, 1:2] %*% turn(0.5), Y2 %*% turn(1))
#' pair_angle <- function(x, y) 2 * atan2(sqrt(sum((x - y)^2)), sqrt(sum((x + y)^2)))
#' c(pair_angle(v2$X[, 1], v2$Y[, 1]), pair_angle(v2$X[, 2], v2$Y[, 2]))
#' v2$angles
#' @export
principal_vectors <- function(X, Y, orthonormalize = TRUE) {
  pair <- basis_pair(X, Y, orthonormalize)
  if (isTRUE(pair$complex)) {
    v <- .Call(`_Velmora_cpp_vectors`, mark_complex(pair$X), pair$Y)
    return(list(angles = as.vector(v$angles), X = unstack_complex(v$X),
                Y = unstack_complex(v$Y)))
  }
  v <- .Call(`_Velmora_cpp_vectors`, pair$X, pair$Y)
  list(angles = as.vector(v$angles), X = v$X, Y = v$Y)
}
