# Documentation only: choosing a metric, and the tolerances of the inputs.

#' Choosing a metric
#'
#' Every distance that Velmora computes is a function of the principal angles
#' \eqn{0 \le \theta_1 \le \dots \le \theta_k \le \pi/2}{0 <= theta_1 <= ... <= theta_k <= pi/2}
#' between two subspaces ([principal_angles()]); the formulas are listed in
#' [subspace_dist()] and the names by [subspace_metrics()]. They differ in
#' what they weigh (all angles or only the largest), in whether they come
#' from a Euclidean or a Riemannian geometry, and in how they behave when a
#' direction of one subspace is orthogonal to the other.
#'
#' @section Principal angles:
#' For orthonormal bases \eqn{Q_X}{QX} and \eqn{Q_Y}{QY}, the cosines of the
#' principal angles are the singular values of \eqn{Q_X^T Q_Y}{t(QX) \%*\% QY}
#' (Björck and Golub, 1973). Two subspaces of dimensions \eqn{p \le q}{p <= q}
#' have \eqn{k = p} angles; \eqn{\theta_i = 0}{theta_i = 0} for each
#' dimension they share, \eqn{\theta_i = \pi/2}{theta_i = pi/2} for each
#' direction of the smaller one orthogonal to the larger one.
#'
#' @section Metrics that embed in Euclidean space:
#' The chordal distance is \eqn{\|P_X - P_Y\|_F / \sqrt 2}{||PX - PY||_F / sqrt(2)}
#' for the orthogonal projectors \eqn{P_X, P_Y}{PX, PY} onto the two
#' subspaces (Conway, Hardin and Sloane, 1996), and the Binet-Cauchy distance
#' is the same construction applied to the one-dimensional exterior powers of
#' the subspaces (their Plücker coordinates): both are Euclidean distances
#' between points of a vector space, the distances of the positive definite
#' projection and Binet-Cauchy kernels (Hamm and Lee, 2008). Their distance
#' matrices of subspaces of the same dimension can therefore be placed in a
#' Euclidean space exactly:
#' [stats::cmdscale()] finds no negative eigenvalues beyond rounding, and
#' methods that assume Euclidean distances (Ward's clustering, k-means on the
#' MDS coordinates, kernel methods) are on firm ground. The other metrics are
#' distances on subspaces of the same dimension, but in general not Euclidean:
#' `cmdscale(d, eig = TRUE)$eig` may hold clearly negative values; all but
#' Martin's obey the triangle inequality there (see 'The metrics').
#'
#' @section The Riemannian metric:
#' `"geodesic"`, \eqn{\sqrt{\sum_i \theta_i^2}}{sqrt(sum theta_i^2)}, is the
#' length of the shortest curve between the subspaces on the Grassmann
#' manifold under its natural (invariant) Riemannian metric (Edelman, Arias
#' and Smith, 1998). The chordal and Procrustes distances are straight-line
#' (chord) distances of embeddings of the same manifold: never longer than
#' the geodesic one, and equal to it to first order for small angles.
#' `"fubinistudy"` is the geodesic distance between the Plücker coordinates
#' of the subspaces in projective space.
#'
#' @section Subspaces of different dimensions:
#' All metrics accept subspaces of different dimensions \eqn{p < q}{p < q},
#' and are then computed from the \eqn{p} principal angles. Ye and Lim (2016)
#' show that this is the distance from the smaller subspace to the nearest
#' \eqn{p}-dimensional subspace of the larger one. It is a distance of a
#' subspace to a set, not a metric: a subspace contained in a larger one is at
#' distance 0 from it, so two different lines in one plane are both at
#' distance 0 from the plane yet apart from each other, and the triangle
#' inequality fails. Use such values to ask "how far is this subspace from
#' lying inside that one"; for clustering or MDS, compare subspaces of the
#' same dimension.
#'
#' @section Martin's distance and `Inf`:
#' The Martin distance, \eqn{\sqrt{-2 \sum_i \log\cos\theta_i}}{sqrt(-2 sum log cos theta_i)},
#' comes from a metric between time-series models (Martin, 2000). It is
#' `Inf` exactly when some principal angle is \eqn{\pi/2}{pi/2}, that is, when
#' one subspace holds a direction orthogonal to all of the other: no finite
#' amount separates them, and it grows without bound as an angle approaches
#' \eqn{\pi/2}{pi/2}. [stats::hclust()] and [stats::cmdscale()] do not take
#' infinite distances; when orthogonal directions can occur, choose one of
#' the other metrics, which are all bounded (by at most
#' \eqn{\pi \sqrt k / 2}{pi sqrt(k) / 2}, the geodesic distance of \eqn{k}
#' right angles).
#'
#' @section Which to use:
#' \itemize{
#'   \item for clustering, MDS or kernel methods: `"chordal"` (all angles) or
#'     `"binetcauchy"` (their product, sensitive to any one large angle), both
#'     Euclidean;
#'   \item for the intrinsic geometry, e.g. means and interpolation on the
#'     Grassmann manifold: `"geodesic"`, the distance that [subspace_mean()]
#'     (its Karcher mean) and [subspace_geodesic()] follow;
#'   \item for a worst-case bound over all directions: `"projection"` (the
#'     largest sine, the 2-norm of \eqn{P_X - P_Y}{PX - PY}), `"asimov"` or
#'     `"spectral"`;
#'   \item to compare with the literature on time-series models: `"martin"`.
#' }
#'
#' @references
#' Björck, Å. and Golub, G. H. (1973). Numerical methods for computing angles
#' between linear subspaces. *Mathematics of Computation*, 27(123), 579--594.
#' \doi{10.1090/S0025-5718-1973-0348991-3}
#'
#' Conway, J. H., Hardin, R. H. and Sloane, N. J. A. (1996). Packing lines,
#' planes, etc.: packings in Grassmannian spaces. *Experimental Mathematics*,
#' 5(2), 139--159. \doi{10.1080/10586458.1996.10504585}
#'
#' Edelman, A., Arias, T. A. and Smith, S. T. (1998). The geometry of
#' algorithms with orthogonality constraints. *SIAM Journal on Matrix
#' Analysis and Applications*, 20(2), 303--353. \doi{10.1137/S0895479895290954}
#'
#' Hamm, J. and Lee, D. D. (2008). Grassmann discriminant analysis: a
#' unifying view on subspace-based learning. *Proceedings of the 25th
#' International Conference on Machine Learning (ICML)*, 376--383.
#' \doi{10.1145/1390156.1390204}
#'
#' Martin, R. J. (2000). A metric for ARMA processes. *IEEE Transactions on
#' Signal Processing*, 48(4), 1164--1170. \doi{10.1109/78.827549}
#'
#' Ye, K. and Lim, L.-H. (2016). Schubert varieties and distances between
#' subspaces of different dimensions. *SIAM Journal on Matrix Analysis and
#' Applications*, 37(3), 1176--1197. \doi{10.1137/15M1054201}
#'
#' @seealso [subspace_dist()] for the formulas, `vignette("comparing-subspaces",
#'   package = "Velmora")` for worked examples.
#' @examples
#' # the planes of the first two principal axes of the iris species
#' planes <- lapply(split(iris[1:4], iris$Species),
#'                  function(d) prcomp(d)$rotation[, 1:2])
#' # Euclidean: no negative eigenvalues beyond rounding
#' cmdscale(subspace_pdist(planes, "chordal"), eig = TRUE)$eig
#'
#' # a line inside a plane is at distance 0 from it, but not from another
#' # line of the same plane
#' plane <- cbind(c(1, 0, 0), c(0, 1, 0))
#' subspace_dist(cbind(c(1, 0, 0)), plane)
#' subspace_dist(cbind(c(0, 1, 0)), plane)
#' subspace_dist(cbind(c(1, 0, 0)), cbind(c(0, 1, 0)))
#'
#' # an orthogonal direction: Martin's distance is infinite, the others finite
#' X <- cbind(c(1, 0, 0))
#' Y <- cbind(c(0, 0, 1))
#' vapply(subspace_metrics(), function(m) subspace_dist(X, Y, m), numeric(1))
#' @name velmora-metrics
#' @aliases velmora_metrics
NULL

# The table of metrics in the help, from the compiled metric table; the part
# between the markers is written by tools/make-metrics-docs.R.
metric_docs_marks <- c("# ---- generated by tools/make-metrics-docs.R: do not edit ----",
                       "# ---- end of the generated part ----")

metric_docs <- function(info) {
  rows <- sprintf("#'   `\"%s\"` \\tab \\eqn{%s}{%s} \\tab %s \\cr", info$name,
                  info$formula, info$formula_text, ifelse(info$triangle, "yes", "no"))
  rows[[length(rows)]] <- sub(" \\\\cr$", "", rows[[length(rows)]])
  c("#' @name velmora-metrics",
    "#' @rdname velmora-metrics",
    "#' @section The metrics:",
    "#' Each metric as a function of the principal angles",
    "#' \\eqn{\\theta_1 \\le \\dots \\le \\theta_k}{theta_1 <= ... <= theta_k}, and",
    "#' whether it obeys the triangle inequality between subspaces of one",
    "#' dimension (Martin's distance is infinite at a right angle: lines at 0,",
    "#' \\eqn{\\pi/4}{pi/4} and \\eqn{\\pi/2}{pi/2} break it):",
    "#' \\tabular{lll}{",
    "#'   metric \\tab distance \\tab triangle inequality \\cr",
    rows,
    "#' }",
    "NULL")
}

# ---- generated by tools/make-metrics-docs.R: do not edit ----
#' @name velmora-metrics
#' @rdname velmora-metrics
#' @section The metrics:
#' Each metric as a function of the principal angles
#' \eqn{\theta_1 \le \dots \le \theta_k}{theta_1 <= ... <= theta_k}, and
#' whether it obeys the triangle inequality between subspaces of one
#' dimension (Martin's distance is infinite at a right angle: lines at 0,
#' \eqn{\pi/4}{pi/4} and \eqn{\pi/2}{pi/2} break it):
#' \tabular{lll}{
#'   metric \tab distance \tab triangle inequality \cr
#'   `"asimov"` \tab \eqn{\theta_k}{theta_k} \tab yes \cr
#'   `"binetcauchy"` \tab \eqn{\sqrt{1 - \prod_i \cos^2\theta_i}}{sqrt(1 - prod cos^2 theta_i)} \tab yes \cr
#'   `"chordal"` \tab \eqn{\sqrt{\sum_i \sin^2\theta_i}}{sqrt(sum sin^2 theta_i)} \tab yes \cr
#'   `"fubinistudy"` \tab \eqn{\arccos \prod_i \cos\theta_i}{arccos(prod cos theta_i)} \tab yes \cr
#'   `"geodesic"` \tab \eqn{\sqrt{\sum_i \theta_i^2}}{sqrt(sum theta_i^2)} \tab yes \cr
#'   `"martin"` \tab \eqn{\sqrt{-2 \sum_i \log\cos\theta_i}}{sqrt(-2 sum log cos theta_i)} \tab no \cr
#'   `"procrustes"` \tab \eqn{2 \sqrt{\sum_i \sin^2(\theta_i/2)}}{2 sqrt(sum sin^2(theta_i / 2))} \tab yes \cr
#'   `"projection"` \tab \eqn{\sin\theta_k}{sin theta_k} \tab yes \cr
#'   `"spectral"` \tab \eqn{2 \sin(\theta_k/2)}{2 sin(theta_k / 2)} \tab yes
#' }
NULL
# ---- end of the generated part ----

#' @name subspace_dist
#' @rdname subspace_dist
#' @param orthonormalize if `TRUE` (the default), each basis is replaced by
#'   an orthonormal basis of the span of its columns, so that only the
#'   subspaces matter: `qr.Q(qr(X))` bit for bit, computed in compiled code
#'   (for a set, on `threads` threads); linearly dependent columns are an
#'   error. If `FALSE`, the columns must already be orthonormal: every entry
#'   of `crossprod(X) - diag(ncol(X))` at most `sqrt(.Machine$double.eps)` in
#'   absolute value (see Details).
#' @details Only the spans of `X` and `Y` matter, through their principal
#'   angles; each metric is one formula of the angles (see 'Metrics', and
#'   [velmora-metrics] for which to choose, their references, and what they
#'   mean for subspaces of different dimensions).
#'
#'   Tolerances. With `orthonormalize = TRUE` (the default) each basis is
#'   replaced by the Q factor of [base::qr()], and it is refused as linearly
#'   dependent when the rank that [base::qr()] finds with its default tolerance,
#'   `tol = 1e-07`, is below its number of columns: columns that are
#'   dependent up to a relative size of about 1e-7 are taken as dependent.
#'   With `orthonormalize = FALSE` the columns are used as they are, after a
#'   check that every entry of `crossprod(X) - diag(ncol(X))` is at most
#'   `sqrt(.Machine$double.eps)` (about 1.5e-8) in absolute value.
NULL

#' @name principal_angles
#' @rdname principal_angles
#' @details With `orthonormalize = TRUE` a basis is refused as linearly
#'   dependent when the rank that [base::qr()] finds with its default tolerance,
#'   `tol = 1e-07`, is below its number of columns. See [velmora-metrics] for
#'   references on principal angles and the distances built from them.
NULL
