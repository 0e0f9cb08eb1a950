#' Subspaces within a distance
#'
#' Every other element of a set within distance `r` of each element
#' (`query = NULL`), or the elements of `data` within `r` of each subspace
#' of `query`: the fixed-radius neighbourhoods that density clustering
#' (DBSCAN, OPTICS) needs, without the distance matrix.
#'
#' @details
#' A neighbour is within `r` when its distance is at most `r`, so a radius of 0
#' gives exact duplicates only (at distance 0). Within a set an element is
#' never its own neighbour. Each element's neighbours come nearest first,
#' by (distance, index), as in [subspace_knn()], and every distance is,
#' bit for bit, the one [subspace_knn()] would give for its pair (within a
#' set `subspace_dist(data[[i]], data[[j]])` with `i < j`).
#'
#' In double precision each pair is first bounded from below by
#' \eqn{\|X^T Y\|_F^2}{||X'Y||_F^2} alone, which its product gives; only pairs
#' whose bound is at most `r` have their angles computed (the metrics of
#' the largest angle take the shortest column of \eqn{X^T Y}{X'Y}, and
#' pairs of at most four angles have a second bound, from the squared
#' cosines of their angles, as in [subspace_knn()]). The bounds are rigorous, with the rounding of
#' their own steps accounted for, so the result is that of computing every
#' pair, as `options(velmora.bounds = FALSE)` does. The blocks, threads, workers and
#' futures are those of [subspace_knn()], and the result does not depend on
#' them.
#'
#' @section For dbscan:
#' The result has the shape of `dbscan::frNN()`'s, so that
#' `dbscan::dbscan(subspace_radius(data, r = 0.2), minPts = 5)` clusters
#' the subspaces directly (the `eps` of the result is `r`).
#'
#' @section An index:
#' `data` may be an index made by [subspace_index()]: `subspace_radius(index,
#' r)` within its set, `subspace_radius(index, r, query = Q)` for queries,
#' as [subspace_knn()] takes one. Its bases are not checked, orthonormalised
#' or packed again, and the result is, bit for bit, the one on the set it
#' was made from. The index's metric and precision are the defaults; a call
#' that names another metric or precision gets that one. `orthonormalize`
#' then applies to `query` alone, whose bases must have as many rows as the
#' index's.
#'
#' @inheritParams subspace_knn
#' @param data the set to search: a list of numeric matrices or a
#'   three-dimensional numeric array (see 'Sets of subspaces' in
#'   [subspace_dist()]), or an index made by [subspace_index()].
#' @param r the radius: one number, 0 or more (`Inf` takes every pair).
#'   Other values are an error of class `"velmora_r_error"`.
#' @param metric the distance, one of [subspace_metrics()]; for an index,
#'   its own metric unless given.
#' @return An object of class `c("frNN", "NN")`: a list of `dist` and `id`,
#'   one vector per element of `data` (or of `query`), the distances and the
#'   indices in `data` of its neighbours, nearest first; `eps`, the radius
#'   `r`; `metric`; and `sort`, `TRUE`. The names of the two lists are the
#'   names of `query` (within a set, of `data`), if it has any.
#' @seealso [subspace_knn()] for the k nearest.
#' @examples
#' set.seed(1)
#' centres <- lapply(1:3, function(i) qr.Q(qr(matrix(rnorm(10), 5))))
#' data <- lapply(rep(centres, each = 4), function(C) C + 0.05 * rnorm(10))
#' nb <- subspace_radius(data, r = 0.2)
#' lengths(nb$id)
#' nb$id[[1]]
#'
#' # the same neighbours from an index, its bases prepared once
#' index <- subspace_index(data)
#' identical(subspace_radius(index, r = 0.2), nb)
#' subspace_radius(index, r = 0.2, query = centres[[2]])$id
#' @export
subspace_radius <- function(data, r, metric = "geodesic", query = NULL, orthonormalize = TRUE,
                            precision = c("double", "single"), progress = interactive(),
                            workers = 1L, threads = NULL) {
  if (!is.null(query) && is_index(data) && identical(workers, 1L)) {
    # a few queries against an index in one compiled call, where it takes
    # them (NULL: the general path below, which words any error)
    found <- .Call(`_Velmora_cpp_index_radius`, data, query, r, metric, precision,
                   c(!missing(metric), !missing(precision)), orthonormalize, progress,
                   if (is.null(threads)) default_threads() else threads)
    if (!is.null(found)) return(found)
  }
  given <- set_or_index(data, "data", metric, precision, !missing(metric), !missing(precision))
  N <- given$N
  within <- is.null(query)
  one_query <- !within && !is_set(query)
  M <- if (within) N else if (one_query) 1L else set_length(query, "query")
  opt <- matrix_options(given$metric, orthonormalize, given$precision, progress, workers,
                        threads)
  r <- check_radius(r)
  result <- job_result("radius", c(M, within), "data")
  if (within) {
    set <- if (given$index) {
      index_set(data, "data")
    } else {
      orthonormal_set(basis_set(data, "data"), opt$orthonormalize, opt$threads)
    }
    rows <- set
    opt$double <- search_flag(complex_flag(opt$double, set$complex))
    job <- new_job("radius", opt, set$bases,
                   fields = list(r = r, origin = 0, bounded = bounded_search(opt$double)))
  } else {
    second <- if (one_query) single_set(query, "query") else basis_set(query, "query")
    if (given$index) {
      set <- index_set(data, "data")
      rows <- index_other(data, "data", second, opt$orthonormalize, opt$threads)
    } else {
      sets <- orthonormal_sets(list(basis_set(data, "data"), second), opt$orthonormalize,
                               opt$threads)
      set <- sets[[1L]]
      rows <- sets[[2L]]
    }
    opt$double <- search_flag(complex_flag(opt$double,
                                           isTRUE(set$complex) || isTRUE(rows$complex)))
    job <- new_job("radius", opt, rows$bases, set$bases,
                   list(r = r, origin = 0, bounded = bounded_search(opt$double)))
  }
  radius_found(run_job(job, result, opt), rows$labels, r, opt$metric)
}

# The neighbours (list(id, dist) of the compiled result) as dbscan's frNN()
# gives them, named by the labels where there are any.
radius_found <- function(found, labels, r, metric) {
  names(found) <- c("id", "dist")
  if (!is.null(labels)) {
    names(found$id) <- labels
    names(found$dist) <- labels
  }
  out <- list(dist = found$dist, id = found$id, eps = r, metric = metric, sort = TRUE)
  class(out) <- c("frNN", "NN")
  out
}

# One number, 0 or more, or an error that says so.
check_radius <- function(r) {
  ok <- is.numeric(r) && length(r) == 1L && !is.na(r) && r >= 0
  if (!ok) {
    velmora_error("`r` must be one number, 0 or more (the largest distance of a neighbour), ",
                  "not ", paste(deparse(r, nlines = 1L), collapse = ""),
                  class = "velmora_r_error")
  }
  as.numeric(r)
}
