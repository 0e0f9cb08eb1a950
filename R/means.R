#' Means of subspaces
#'
#' The average of a set of subspaces of the same dimension: the Karcher
#' mean, the centre of mass on the Grassmann manifold under its geodesic
#' distance, or the chordal mean, the subspace closest to the set in the
#' embedding by projection matrices.
#'
#' @section The two means:
#' For bases \eqn{X_1, \dots, X_N}{X_1, ..., X_N} with orthonormal columns
#' and weights \eqn{w_i}{w_i}:
#'
#' `"chordal"`, the extrinsic mean, is the span of the top \eqn{p}
#' eigenvectors of \eqn{\sum_i w_i X_i X_i^T}{sum_i w_i X_i t(X_i)}: it
#' minimises \eqn{\sum_i w_i d_c(\mu, X_i)^2}{sum_i w_i dc(mu, X_i)^2} for
#' the chordal distance \eqn{d_c}{dc}. It is computed without an
#' \eqn{n \times n}{n x n} matrix, as the top \eqn{p} left singular vectors
#' of the bases side by side, each scaled by \eqn{\sqrt{w_i}}{sqrt(w_i)}.
#'
#' `"karcher"`, the intrinsic (Riemannian) mean, minimises
#' \eqn{\sum_i w_i d_g(\mu, X_i)^2}{sum_i w_i dg(mu, X_i)^2} for the geodesic
#' distance \eqn{d_g}{dg}. From the chordal mean it steps along the mean of
#' the log maps, \eqn{\mu \leftarrow \mathrm{Exp}_\mu(G)}{mu <- Exp_mu(G)}
#' with \eqn{G = \sum_i w_i \mathrm{Log}_\mu(X_i) / \sum_i w_i}{G = sum_i
#' w_i Log_mu(X_i) / sum_i w_i} (see [subspace_log()]); the Frobenius norm
#' of \eqn{G}{G} is the gradient of half the weighted sum of squared
#' distances, and the iteration stops as Details says. The mean is unique
#' when the subspaces lie within a geodesic ball of radius
#' \eqn{\pi/4}{pi/4}; far apart, the iteration finds a local minimum.
#'
#' @details
#' **Stopping.** The Karcher iteration stops at the first of:
#' * the norm of \eqn{G}{G} below `tol`, once at least one step is taken
#'   (`maxit` allowing) whatever the norm at the start: the chordal mean of
#'   nearly identical subspaces is only as sharp as a singular value
#'   decomposition of them all, and one step brings it to the rounding of
#'   their log maps. `tol = Inf` thus takes that one step and no more;
#'   `maxit = 0` returns the chordal mean as the start.
#' * the norm no longer falling: three steps with no new smallest norm, the
#'   smallest within 8 times the norm's rounding level, about
#'   \eqn{\epsilon \sqrt{p} (1 + r)}{eps sqrt(p) (1 + r)} for
#'   \eqn{\epsilon}{eps} = `.Machine$double.eps` and \eqn{r}{r} the root
#'   mean square geodesic distance of the subspaces from the mean (the norm
#'   of a converged mean settles at a tenth to two thirds of it). There the
#'   norm is rounding, and a value below a `tol` smaller than the level is
#'   chance, not convergence: such a `tol` (`0` among them) is never taken
#'   as met. The iteration ends with a warning of class
#'   `"velmora_tolerance_warning"` that says the norm reached and the level.
#' * `maxit` steps, with a warning of class `"velmora_convergence_warning"`
#'   (or the tolerance warning, where `tol` is below the rounding level and
#'   the norm near it).
#'
#' The attribute `gradient_norm` is the norm computed at the mean returned,
#' the last iterate, never the smallest seen along the way. A subspace with
#' a direction orthogonal to the whole of the mean (an angle of
#' \eqn{\pi/2}{pi/2}, where the log map is not unique) gives a warning of
#' class `"velmora_geodesic_warning"`.
#'
#' **Threads and interrupts.** The log maps of an iteration are computed by
#' `threads` threads; the result is identical, bit for bit, for every
#' thread count. An interrupt (Ctrl-C) is taken within a small fraction of
#' a second, between the log maps of an iteration and between the blocks of
#' the chordal mean, except within one decomposition of a block, which
#' runs to its end.
#'
#' **Weights.** Only the ratios of the weights matter: they are scaled by a
#' power of 2 near the largest, which is exact, then normalised to sum to
#' 1, so that weights of any finite size, their sum overflowing or not,
#' give the mean of their normalised form; weights that are all equal give
#' the bits of equal weights whenever the scaling is exact.
#'
#' **Orthonormal bases.** With `orthonormalize = FALSE` the columns are
#' used as given after a check that `crossprod(X)` is the identity to
#' within `sqrt(.Machine$double.eps)`; one that fails is an error of class
#' `"velmora_orthonormal_error"` naming it (`data[[3]]`). The mean is then
#' only as good as the bases' orthonormality.
#'
#' **Blocks and memory.** A large set is decomposed in blocks of bases side
#' by side, about a tenth of a second each, the left singular vectors and
#' values of the blocks so far carried into the next (see 'The two means';
#' a set that fits one block is one decomposition). The memory of the mean
#' (the largest block matrix, its decomposition and, for the Karcher mean,
#' the log maps of a step) is asked for before any basis is copied or
#' orthonormalised, as is that of the orthonormal copies of the bases: one
#' that cannot be had is an error of class `"velmora_size_error"` that
#' names the bytes and what needs them.
#'
#' For nearly identical subspaces the two means agree to third order in
#' their spread, and the log maps keep every digit of angles down to the
#' rounding of the bases (see 'Accuracy' in [subspace_log()]), so that the
#' mean of subspaces 1e-9 apart is found to within about 1e-7 of their
#' spread.
#'
#' @param data a set of bases of subspaces of the same dimension: a list of
#'   numeric matrices or a three-dimensional numeric array (see 'Sets of
#'   subspaces' in [subspace_dist()]); a list may hold complex matrices (see
#'   'Formulas' in [subspace_geodesic()]).
#' @param method `"karcher"` (the default) or `"chordal"`, or a unique prefix
#'   of one.
#' @param weights `NULL` for equal weights, or one finite weight of at least
#'   0 per subspace, not all 0. Only their ratios matter; a weight of 0
#'   leaves its subspace out, and a weight of 2 counts it twice.
#' @param tol the Karcher iteration stops once the norm of the mean log map
#'   is below `tol` (a number of at least 0, `Inf` included; see Details for
#'   a `tol` below the norm's rounding level).
#' @param maxit the largest number of Karcher steps (a whole number of at
#'   least 0).
#' @param threads the number of threads that compute the log maps. `NULL`,
#'   the default, takes `getOption("velmora.threads")` if set, otherwise
#'   half the cores this process may use (see [subspace_dist()]).
#' @inheritParams principal_angles
#' @return An `n` by `p` matrix with orthonormal columns that spans the mean.
#'   The Karcher mean has the attributes `iterations`, the number of steps
#'   taken, and `gradient_norm`, the norm of the mean log map at the mean
#'   returned.
#' @references
#' Edelman, A., Arias, T. A. and Smith, S. T. (1998). The geometry of
#' algorithms with orthogonality constraints. *SIAM Journal on Matrix
#' Analysis and Applications*, 20(2), 303--353.
#'
#' Karcher, H. (1977). Riemannian center of mass and mollifier smoothing.
#' *Communications on Pure and Applied Mathematics*, 30(5), 509--541.
#' @seealso [subspace_geodesic()], [subspace_log()], [subspace_dist()].
#' @examples
#' # two lines of the plane at +30 and -30 degrees: their mean is the x axis
#' a <- pi / 6
#' lines <- list(c(cos(a), sin(a)), c(cos(a), -sin(a)))
#' subspace_mean(lines)
#' subspace_mean(lines, weights = c(2, 1))   # 10 degrees above the x axis
#'
#' # the mean plane of the first two principal axes over bootstrap samples
#' set.seed(1)
#' x <- as.matrix(iris[iris$Species == "virginica", 1:4])
#' boot <- replicate(50, prcomp(x[sample(nrow(x), replace = TRUE), ])$rotation[, 1:2],
#'                   simplify = FALSE)
#' m <- subspace_mean(boot)
#' attributes(m)[c("iterations", "gradient_norm")]
#' # the spread: geodesic distances of the replicates from their mean
#' summary(subspace_pdist2(list(m), boot, "geodesic")[1, ])
#' @export
subspace_mean <- function(data, method = c("karcher", "chordal"), weights = NULL, tol = 1e-10,
                          maxit = 100L, orthonormalize = TRUE, threads = NULL) {
  karcher <- match_mean_method(method) == "karcher"
  N <- set_length(data, "data")
  if (N == 0L) velmora_error("`data` holds no subspaces, so they have no mean")
  weights <- check_weights(weights, N)
  tol <- check_tol(tol)
  maxit <- check_count(maxit, "maxit")
  threads <- resolve_threads(threads)
  orthonormalize <- check_flag(orthonormalize, "orthonormalize")
  # left out, not multiplied by 0: the mean is then that of the others, bit for bit
  kept <- weights > 0
  set <- basis_set(data, "data")
  # the mean's own memory, asked for before any basis is copied
  first <- check_basis(set$bases[[1L]], element_name(set, 1L))
  memory <- .Call(`_Velmora_cpp_mean_memory`, as.double(nrow(first)), as.double(ncol(first)),
                  as.double(sum(kept)), karcher, threads)$memory
  if (!memory$fits) mean_size_error(memory, karcher, sum(kept), nrow(first), ncol(first))
  rm(first)
  set <- orthonormal_set(set, orthonormalize, threads, checked = check_same_dimension)
  complex <- isTRUE(set$complex)
  bases <- if (complex) mark_complex(set$bases[kept]) else set$bases[kept]
  out <- .Call(`_Velmora_cpp_mean`, bases, weights[kept], karcher, tol, maxit, threads)
  rm(bases)
  if (!is.null(out$memory)) {
    p <- ncol(set$bases[[1L]])
    rows <- nrow(set$bases[[1L]]) %/% if (complex) 2L else 1L
    mean_size_error(out$memory, karcher, sum(kept), rows, p)
  }
  mean <- if (complex) unstack_complex(out$basis) else out$basis
  if (!karcher) return(mean)
  attr(mean, "iterations") <- out$iterations
  attr(mean, "gradient_norm") <- out$gradient
  steps <- function(k) paste(k, if (k == 1) "step" else "steps")
  if (out$stalled || (!out$converged && tol < out$rounding &&
                      out$gradient <= 8 * out$rounding)) {
    velmora_warning("`tol` = ", format(tol, digits = 3), " is below what rounding lets the ",
                    "Karcher mean reach: the norm of the mean log map ",
                    if (out$stalled) "stopped falling" else "was", " at ",
                    format(out$gradient, digits = 3), " after ", steps(out$iterations),
                    ", where its rounding level is about ", format(out$rounding, digits = 2),
                    class = "velmora_tolerance_warning")
  } else if (!out$converged) {
    velmora_warning("the Karcher mean did not converge in ", steps(maxit), ": the norm of the ",
                    "mean log map is ", format(out$gradient, digits = 3), ", not below `tol` = ",
                    format(tol, digits = 3), class = "velmora_convergence_warning")
  }
  if (out$orthogonal > 0L) {
    velmora_warning(out$orthogonal, " of the subspaces ", if (out$orthogonal == 1L) "has" else "have",
                    " a direction orthogonal to the whole of the mean: ", not_unique("log map"),
                    class = "velmora_geodesic_warning")
  }
  mean
}

# The memory that a mean of N bases of n x p could not have.
mean_size_error <- function(memory, karcher, N, n, p) {
  big <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)
  matrix_size <- paste0(big(memory$rows), " x ", big(memory$cols))
  velmora_error(
    "the ", if (karcher) "Karcher" else "chordal", " mean of the ", big(N), " subspaces of ",
    "`data` (", big(n), " x ", p, " bases) needs about ", big(round(memory$bytes)), " bytes, for ",
    "the bases side by side in a ", matrix_size, " matrix and its decomposition",
    if (karcher) " and for the log maps of its steps",
    if (memory$indexable) ", more than can be allocated" else
      paste0(", and a matrix holds at most ", big(4294967295), " entries"),
    class = "velmora_size_error")
}

#' Geodesics, log and exp maps on the Grassmann manifold
#'
#' `subspace_geodesic()` gives points of the shortest geodesic from one
#' subspace to another; `subspace_log()` and `subspace_exp()` are the maps
#' between the Grassmann manifold and its tangent space at a point, on which
#' [subspace_mean()] is built.
#'
#' @section Formulas:
#' A point of the manifold is represented by an \eqn{n \times p}{n x p}
#' basis \eqn{X}{X} with orthonormal columns, a tangent vector at it by an
#' \eqn{n \times p}{n x p} matrix \eqn{V}{V} with \eqn{X^T V = 0}{t(X) \%*\% V = 0}
#' (Edelman, Arias and Smith, 1998).
#'
#' Exp map: with the thin singular value decomposition
#' \eqn{V = U \Sigma W^T}{V = U S t(W)},
#' \deqn{\mathrm{Exp}_X(V) = (X W \cos\Sigma + U \sin\Sigma) W^T.}{Exp_X(V) = (X W cos(S) + U sin(S)) t(W).}
#'
#' Log map: with \eqn{\Theta}{T} the diagonal matrix of the principal angles
#' between span \eqn{X}{X} and span \eqn{Y}{Y}, there are orthogonal
#' \eqn{A}{A} and \eqn{B}{B} and an \eqn{n \times p}{n x p} matrix \eqn{Q}{Q}
#' of orthonormal columns with \eqn{X^T Q = 0}{t(X) \%*\% Q = 0} such that
#' \eqn{Y B = X A \cos\Theta + Q \sin\Theta}{Y B = X A cos(T) + Q sin(T)}
#' (\eqn{X A}{X A} and \eqn{Y B}{Y B} are the principal vectors); then
#' \deqn{\mathrm{Log}_X(Y) = Q \Theta A^T,}{Log_X(Y) = Q T t(A),}
#' the same as the classical \eqn{U \arctan(\Sigma) W^T}{U atan(S) t(W)} for
#' the thin decomposition \eqn{(I - X X^T) Y (X^T Y)^{-1} = U \Sigma W^T}{(I
#' - X t(X)) Y solve(t(X) \%*\% Y) = U S t(W)}, which needs no inverse
#' here. Its Frobenius norm is the geodesic distance
#' \eqn{\sqrt{\sum_i \theta_i^2}}{sqrt(sum theta_i^2)}, and
#' \eqn{\mathrm{Exp}_X(\mathrm{Log}_X(Y))}{Exp_X(Log_X(Y))} spans
#' span \eqn{Y}{Y}.
#'
#' Geodesic: the point at fraction \eqn{t}{t} is
#' \eqn{\mathrm{Exp}_X(t\,\mathrm{Log}_X(Y)) = (X A \cos t\Theta + Q \sin t\Theta) A^T}{Exp_X(t Log_X(Y)) = (X A cos(t T) + Q sin(t T)) t(A)};
#' its principal angles to \eqn{X}{X} are \eqn{t\theta_i}{t theta_i} and to
#' \eqn{Y}{Y} they are \eqn{(1 - t)\theta_i}{(1 - t) theta_i}, so that its
#' geodesic distances to them are \eqn{t d}{t d} and \eqn{(1 - t) d}{(1 - t) d}.
#'
#' Complex bases (see 'Complex bases' in [principal_angles()]) are points
#' of the complex Grassmannian: the same formulas with the conjugate
#' transpose \eqn{X^H}{Conj(t(X))} for \eqn{X^T}{t(X)}, unitary
#' \eqn{A}{A}, \eqn{B}{B}, \eqn{W}{W}, and a complex tangent vector
#' \eqn{V}{V} with \eqn{X^H V = 0}{Conj(t(X)) \%*\% V = 0}; the log map is
#' \eqn{U \arctan(\Sigma) W^H}{U atan(S) Conj(t(W))} for the thin
#' decomposition of \eqn{(I - X X^H) Y (X^H Y)^{-1}}{(I - X Conj(t(X))) Y
#' solve(Conj(t(X)) \%*\% Y)}, its orthogonal part projected twice. The
#' chordal mean is the span of the top \eqn{p}{p} eigenvectors of
#' \eqn{\sum_i w_i X_i X_i^H}{sum_i w_i X_i Conj(t(X_i))}, and the Karcher
#' mean steps from it as for real bases; neither depends on the phases of
#' the bases' columns. They are computed by the same compiled steps as for
#' real bases, in complex arithmetic, the Karcher mean's log maps on
#' `threads` threads.
#'
#' Where some principal angle is \eqn{\pi/2}{pi/2} (a direction of one
#' subspace orthogonal to the whole of the other), the shortest geodesic is
#' not unique: a warning of class `"velmora_geodesic_warning"` says so, and
#' one of them is taken.
#'
#' @section Accuracy:
#' As the angles themselves are ([principal_angles()]), the vectors of the
#' angles below \eqn{\pi/4}{pi/4} are taken from the part of \eqn{Y}{Y}
#' orthogonal to \eqn{X}{X} (its singular value decomposition, the sine
#' step) and the others from \eqn{X^T Y}{t(X) \%*\% Y}, each angle as the
#' `atan2()` of its sine and cosine. The log map thus keeps every digit of
#' tiny angles, which \eqn{\arccos}{arccos} of the cosines would lose: its
#' error is a few units of `.Machine$double.eps` in absolute terms as long
#' as no two angles are both near \eqn{\pi/2}{pi/2}. Where two are, the log
#' map itself is ill-conditioned, whatever the algorithm: the pairing of
#' the two directions is decided by the tiny cosines, and a change of
#' \eqn{\delta}{delta} in `Y` can move the exact log by up to about
#' \eqn{(\pi/2)^2 \delta / (\cos\theta_i + \cos\theta_j)}{(pi/2)^2 delta
#' / (cos(theta_i) + cos(theta_j))} for the two largest angles
#' \eqn{\theta_i, \theta_j}{theta_i, theta_j}: with both cosines near
#' 1e-9, one unit of rounding in `Y` moves it by about 1e9 units, and so
#' may the computed log. The distances of a geodesic point to both ends are
#' \eqn{t d}{t d} and \eqn{(1 - t) d}{(1 - t) d} to within about 1e-10
#' relative plus a few units of `.Machine$double.eps`, for subspaces 1e-9
#' apart as for distant ones.
#'
#' @param X,Y numeric matrices with the same number of rows and of columns:
#'   bases of two subspaces of the same dimension (see [principal_angles()]
#'   for what is taken as a matrix).
#' @param t a number from 0 to 1, or a vector of them: the fraction of the
#'   way from span `X` to span `Y`.
#' @param V a tangent vector at `X`: a numeric matrix of the size of `X`
#'   with `crossprod(X, V)` zero (every entry at most
#'   `sqrt(.Machine$double.eps)` times the largest of 1 and the Frobenius
#'   norm of `V`).
#' @param orthonormalize if `TRUE`, `X` (and `Y`) are replaced by
#'   orthonormal bases of their spans (by QR) first; if `FALSE`, their
#'   columns must be orthonormal already. For `subspace_geodesic()`, where
#'   only the spans matter, the default is `TRUE`. For `subspace_log()` and
#'   `subspace_exp()` the default is `FALSE`, as a tangent vector refers to
#'   the basis `X` itself: with `TRUE` it refers to the basis
#'   `qr.Q(qr(X))`, whose columns may differ from those of `X` in sign.
#' @return `subspace_geodesic()`: for one `t`, an `nrow(X)` by `ncol(X)`
#'   matrix with orthonormal columns spanning the point; for several, a list
#'   of them. At `t = 0` it spans `X`, at `t = 1` it spans `Y`.
#'
#'   `subspace_log()`: the tangent vector at `X`, an `nrow(X)` by `ncol(X)`
#'   matrix \eqn{V}{V} with \eqn{X^T V = 0}{t(X) \%*\% V = 0}, whose
#'   Frobenius norm is the geodesic distance.
#'
#'   `subspace_exp()`: an `nrow(X)` by `ncol(X)` matrix with orthonormal
#'   columns, the basis of the point reached.
#' @references
#' Absil, P.-A., Mahony, R. and Sepulchre, R. (2004). Riemannian geometry of
#' Grassmann manifolds with a view on algorithmic computation. *Acta
#' Applicandae Mathematicae*, 80(2), 199--220.
#'
#' Edelman, A., Arias, T. A. and Smith, S. T. (1998). The geometry of
#' algorithms with orthogonality constraints. *SIAM Journal on Matrix
#' Analysis and Applications*, 20(2), 303--353.
#' @seealso [subspace_mean()], [principal_angles()].
#' @examples
#' # from the xy-plane to the plane tilted by 60 degrees about the x axis
#' X <- cbind(c(1, 0, 0), c(0, 1, 0))
#' Y <- cbind(c(1, 0, 0), c(0, cos(pi / 3), sin(pi / 3)))
#' half <- subspace_geodesic(X, Y, 0.5)
#' principal_angles(X, half) * 180 / pi   # 0 and 30 degrees
#' path <- subspace_geodesic(X, Y, seq(0, 1, by = 0.25))
#' vapply(path, function(P) subspace_dist(X, P, "geodesic"), numeric(1))
#'
#' # the log map: a tangent vector at X as long as the geodesic distance
#' V <- subspace_log(X, Y)
#' c(norm(V, "F"), subspace_dist(X, Y, "geodesic"))
#' subspace_dist(subspace_exp(X, V), Y)   # 0, to rounding
#' @name subspace_geodesic
NULL

#' @rdname subspace_geodesic
#' @export
subspace_geodesic <- function(X, Y, t, orthonormalize = TRUE) {
  if (missing(t) || !is.numeric(t) || length(t) == 0L || anyNA(t) || any(t < 0 | t > 1)) {
    velmora_error("`t` must be a number from 0 to 1, or a vector of them")
  }
  pair <- manifold_pair(X, Y, orthonormalize)
  complex <- isTRUE(pair$complex)
  out <- .Call(`_Velmora_cpp_geodesic`, if (complex) mark_complex(pair$X) else pair$X, pair$Y,
               as.double(t))
  if (complex) out$points <- lapply(out$points, unstack_complex)
  if (out$orthogonal > 0L) {
    velmora_warning(orthogonal_pair(), not_unique("shortest geodesic"),
                    class = "velmora_geodesic_warning")
  }
  if (length(t) == 1L) out$points[[1L]] else out$points
}

#' @rdname subspace_geodesic
#' @export
subspace_log <- function(X, Y, orthonormalize = FALSE) {
  pair <- manifold_pair(X, Y, orthonormalize)
  complex <- isTRUE(pair$complex)
  out <- .Call(`_Velmora_cpp_log`, if (complex) mark_complex(pair$X) else pair$X, pair$Y)
  if (complex) out$value <- unstack_complex(out$value)
  if (out$orthogonal > 0L) {
    velmora_warning(orthogonal_pair(), not_unique("log map"), class = "velmora_geodesic_warning")
  }
  out$value
}

#' @rdname subspace_geodesic
#' @export
subspace_exp <- function(X, V, orthonormalize = FALSE) {
  orthonormalize <- check_flag(orthonormalize, "orthonormalize")
  X <- check_basis(X, "X")
  if (missing(V)) {
    velmora_error("`V` is missing: it must be a tangent vector at `X`, a numeric matrix of ",
                  "its size")
  }
  V <- check_basis(V, "V", nrow(X), "X")
  if (ncol(V) != ncol(X)) {
    velmora_error("`V` has ", ncol(V), " columns, but `X` has ", ncol(X),
                  ": a tangent vector at `X` has as many", class = "velmora_dimension_error")
  }
  complex <- is.complex(X) || is.complex(V)
  X <- orthonormal_basis(if (complex) X + 0i else X, "X", orthonormalize)
  if (complex) V <- V + 0i
  off <- max(Mod(crossprod(Conj(if (complex) unstack_complex(X) else X), V)))
  limit <- orthonormal_tolerance * max(1, if (complex) sqrt(sum(Mod(V)^2)) else norm(V, "F"))
  if (!(off <= limit)) {
    velmora_error("`V` is not tangent at `X`: crossprod(X, V) has entries up to ",
                  format(off, digits = 3), ", more than the tolerance ",
                  format(limit, digits = 3), "; V - X %*% crossprod(X, V) is its tangent part",
                  class = "velmora_tangent_error")
  }
  if (complex) {
    return(unstack_complex(.Call(`_Velmora_cpp_exp`, mark_complex(X), stack_complex(V))))
  }
  .Call(`_Velmora_cpp_exp`, X, V)
}

# Two bases of subspaces of the same dimension, checked, then orthonormal.
manifold_pair <- function(X, Y, orthonormalize) {
  orthonormalize <- check_flag(orthonormalize, "orthonormalize")
  X <- check_basis(X, "X")
  Y <- check_basis(Y, "Y", nrow(X), "X")
  if (ncol(X) != ncol(Y)) {
    velmora_error(dimension_message("Y", ncol(Y), "X", ncol(X)),
                  class = "velmora_dimension_error")
  }
  orthonormal_pair(X, Y, orthonormalize)
}

# `p`: the column counts of a set's checked bases; what(i) names basis i.
check_same_dimension <- function(p, what) {
  odd <- which(p != p[[1L]])
  if (length(odd)) {
    velmora_error(dimension_message(what(odd[[1L]]), p[[odd[[1L]]]], what(1L), p[[1L]]),
                  class = "velmora_dimension_error")
  }
}

dimension_message <- function(what, p, what1, p1) {
  paste0("`", what, "` spans a subspace of dimension ", p, " and `", what1, "` one of dimension ",
         p1, ": geodesics and means join subspaces of the same dimension")
}

orthogonal_pair <- function() "`Y` has a direction orthogonal to the whole of `X`: "

not_unique <- function(what) {
  paste0("a principal angle is pi/2, where the ", what, " is not unique; one of them is taken")
}

mean_methods <- c("karcher", "chordal")

match_mean_method <- function(method) {
  if (identical(method, mean_methods)) return(mean_methods[[1L]])
  i <- if (is.character(method) && length(method) == 1L && !is.na(method)) {
    pmatch(method, mean_methods)
  } else NA
  if (is.na(i)) {
    velmora_error("`method` must be \"karcher\" or \"chordal\" (or a unique prefix of one)",
                  class = "velmora_method_error")
  }
  mean_methods[[i]]
}

weights_rule <- "every weight must be a finite number of at least 0"

# One weight per subspace, finite, at least 0 and not all 0; NULL for equal.
check_weights <- function(weights, N) {
  if (is.null(weights)) return(rep(1, N))
  if (!is.numeric(weights) || is.object(weights) || length(weights) != N) {
    velmora_error("`weights` must be a numeric vector of one weight per subspace (", N,
                  "), or NULL for equal weights", class = "velmora_weights_error")
  }
  bad <- which(!is.finite(weights) | weights < 0)
  if (length(bad)) {
    velmora_error("`weights[", bad[[1L]], "]` is ", format(weights[[bad[[1L]]]]), ": ",
                  weights_rule, class = "velmora_weights_error")
  }
  if (!any(weights > 0)) {
    velmora_error("`weights` are all 0: at least one must be positive",
                  class = "velmora_weights_error")
  }
  as.double(weights)
}

check_tol <- function(tol) {
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol < 0) {
    velmora_error("`tol` must be a single number of at least 0")
  }
  as.double(tol)
}

check_count <- function(x, arg) {
  ok <- is.numeric(x) && length(x) == 1L && is.finite(x) && x >= 0 && x == round(x) &&
    x <= .Machine$integer.max
  if (!ok) velmora_error("`", arg, "` must be a whole number of at least 0")
  as.double(x)
}
