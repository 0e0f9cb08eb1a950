#' Nearest subspaces
#'
#' The k nearest subspaces of each element of a set among the others
#' (`query = NULL`), or of each subspace of `query` in `data`: the
#' neighbourhoods that a kNN graph for UMAP, spectral clustering or HDBSCAN
#' needs, and retrieval of the stored subspaces nearest to new ones,
#' without the distance matrix.
#'
#' @details
#' Row i of the result lists the neighbours of element i of `data` (within
#' a set) or of `query[[i]]`, nearest first: `idx[i, j]` is the position in
#' `data` (from 1) of the j-th nearest, and `dist[i, j]` its distance under
#' `metric`. Within a set an element is never its own neighbour, but a
#' duplicate of it is one, at its distance (0, or nearly 0 in double
#' precision).
#'
#' Ties: neighbours at the same distance come by their index, the smaller
#' first, and an infinite Martin distance comes after every finite one.
#' This order (distance, then index) is total, so the lists hold exactly
#' the `k` least candidates whatever order they were offered in.
#'
#' What is exact: every distance is, bit for bit, the one [subspace_dist()]
#' gives for its pair: with a query, `subspace_dist(query[[i]], data[[j]])`;
#' within a set, `subspace_dist(data[[i]], data[[j]])` with `i < j`, the
#' value [subspace_pdist()] holds for the pair (the two orders of a pair
#' may differ in the last bits). So the neighbours are those of a search
#' over `as.matrix(subspace_pdist(data))` or `subspace_pdist2(query, data)`
#' with the same tie rule, and the result is identical, bit for bit, at any
#' block size and for any number of threads and any kind and number of
#' workers.
#'
#' Memory: only the neighbour lists, 28 bytes per neighbour of each row (16
#' for the working lists, 12 for the result), besides the bases (and their
#' orthonormalised copy); no N by N object is made at any point. All of it
#' is asked for before any basis is checked: N = 100000 bases with k = 10
#' need 28 MB, where the matrix would need 40 GB, and lists too large for
#' memory are refused at once with an error of class
#' `"velmora_size_error"`. The bases are checked, and orthonormalised, as
#' for [subspace_dist()] (see its Details for the tolerances).
#'
#' @section For UMAP:
#' uwot takes precomputed neighbours as `nn_method = list(idx, dist)`, and
#' wants each element itself as its first neighbour, at distance 0. Within
#' a set the result leaves self out (so that `k` counts true neighbours and
#' a duplicate at distance 0 keeps its place by the tie rule); for
#' `n_neighbors` neighbours in uwot's sense, ask for one fewer and put self
#' in front:
#' ```
#' nn <- subspace_knn(data, k = 14)
#' nn <- list(idx = cbind(seq_along(data), nn$idx), dist = cbind(0, nn$dist))
#' embedding <- uwot::umap(X = NULL, nn_method = nn)
#' ```
#' (for a three-dimensional array, `seq_len(dim(data)[3])`).
#'
#' @section Large sets:
#' The work is that of the distance matrix (N(N-1)/2 pairs within a set,
#' each computed once and serving both its ends; M N with a query). The
#' search is one job of the same plan as the matrices: blocks of rows, the
#' progress bar, interrupts, `workers` (processes, a cluster or futures)
#' and `threads` work as for them (see 'Large sets' in [subspace_dist()]);
#' each block yields lists for the elements its rows reach, and the lists
#' of all blocks are merged. A block's lists from a worker or a future hold
#' 16 bytes per neighbour of every element from the block's first row on
#' (within a set) or of the block's queries.
#'
#' In double precision each pair is first bounded from below by
#' \eqn{\|X^T Y\|_F^2}{||X'Y||_F^2} alone, which its product gives (a bound
#' for every metric, with the rounding of its steps accounted for): a pair
#' whose bound exceeds the current k-th distance of both its ends (of its
#' query) cannot enter a list, and its angles are never computed. For the
#' metrics of the largest angle ("asimov", "projection", "spectral") the
#' bound is that of the shortest column of \eqn{X^T Y}{X'Y}. Pairs of at
#' most four angles that pass have a second bound, from the squared cosines
#' of their angles (the eigenvalues of a matrix of at most 4 x 4, with
#' their error bounded), before the accurate angles. The lists
#' are those of every pair, bit for bit (`options(velmora.bounds = FALSE)`
#' computes every pair's angles, to check that they are); the metrics
#' without a shortcut gain most.
#'
#' @inheritParams subspace_dist
#' @param data the set to search: a list of numeric matrices or a
#'   three-dimensional numeric array (see 'Sets of subspaces' in
#'   [subspace_dist()]).
#' @param k the number of neighbours: a whole number from 1 to
#'   `length(data) - 1` within a set, from 1 to `length(data)` with a query.
#'   Other values are an error of class `"velmora_k_error"` that gives the
#'   range.
#' @param progress show a progress bar on the standard error stream while
#'   the search runs (the default in interactive sessions): the share of the
#'   pairs compared so far and an estimate of the time left, moved on as
#'   each block of rows is done. A search of one block, as small ones are,
#'   shows none.
#' @param query `NULL` (the default) for the neighbours of every element of
#'   `data` among the others; or the subspaces whose neighbours in `data`
#'   are wanted: a set like `data`, or one basis (one row), with as many
#'   rows as the bases of `data`.
#' @return A list of two matrices with one row per element of `data` (or of
#'   `query`) and `k` columns, nearest first: `idx`, an integer matrix of
#'   the neighbours' indices in `data`, and `dist`, their distances. The
#'   row names of both are the names of `query` (within a set, of `data`),
#'   if it has any.
#' @seealso [subspace_pdist()] and [subspace_pdist2()] for all the
#'   distances.
#' @examples
#' # planes of R^5 near three centres
#' set.seed(1)
#' centres <- lapply(1:3, function(i) qr.Q(qr(matrix(rnorm(10), 5))))
#' data <- lapply(rep(centres, each = 4), function(C) C + 0.05 * rnorm(10))
#' names(data) <- paste0(rep(c("a", "b", "c"), each = 4), 1:4)
#' nn <- subspace_knn(data, k = 3)
#' nn$idx
#' round(nn$dist, 3)
#'
#' # the stored planes nearest to two new ones
#' new <- list(x = centres[[2]], y = centres[[3]] + 0.01)
#' subspace_knn(data, k = 2, query = new, metric = "geodesic")
#' @export
subspace_knn <- function(data, k = 10, metric = "chordal", query = NULL, orthonormalize = TRUE,
                         precision = c("double", "single"), progress = interactive(),
                         workers = 1L, threads = NULL) {
  if (!is.null(query) && is_index(data) && identical(workers, 1L)) {
    # a few queries against an index in one compiled call, where it takes
    # them (NULL: the general path below, which words any error)
    nn <- .Call(`_Velmora_cpp_index_knn`, data, query, k, metric, precision,
                c(!missing(metric), !missing(precision)), orthonormalize, progress,
                if (is.null(threads)) default_threads() else threads)
    if (!is.null(nn)) return(nn)
  }
  given <- set_or_index(data, "data", metric, precision, !missing(metric), !missing(precision))
  N <- given$N
  within <- is.null(query)
  one_query <- !within && !is_set(query)
  M <- if (within) N else if (one_query) 1L else set_length(query, "query")
  opt <- matrix_options(given$metric, orthonormalize, given$precision, progress, workers,
                        threads)
  k <- check_k(k, if (within) N - 1 else N, within)
  # allocated first: lists too large for memory end the call here
  kind <- if (within) "knn_within" else "knn_query"
  result <- job_result(kind, c(M, k), "data")
  if (within) {
    set <- if (given$index) {
      index_set(data, "data")
    } else {
      orthonormal_set(basis_set(data, "data"), opt$orthonormalize, opt$threads,
                      double = opt$double)
    }
    rows <- set
    opt$double <- search_flag(complex_flag(opt$double, set$complex))
    job <- new_job(kind, opt, set$bases,
                   fields = list(k = k, origin = 0, bounded = bounded_search(opt$double)))
  } else {
    second <- if (one_query) single_set(query, "query") else basis_set(query, "query")
    if (given$index) {
      set <- index_set(data, "data")
      rows <- index_other(data, "data", second, opt$orthonormalize, opt$threads)
    } else {
      sets <- orthonormal_sets(list(basis_set(data, "data"), second), opt$orthonormalize,
                               opt$threads, double = opt$double)
      set <- sets[[1L]]
      rows <- sets[[2L]]
    }
    opt$double <- search_flag(complex_flag(opt$double,
                                           isTRUE(set$complex) || isTRUE(rows$complex)))
    job <- new_job(kind, opt, rows$bases, set$bases,
                   list(k = k, origin = 0, bounded = bounded_search(opt$double)))
  }
  nn <- run_job(job, result, opt)
  if (!is.null(rows$labels)) {
    rownames(nn$idx) <- rows$labels
    rownames(nn$dist) <- rows$labels
  }
  nn
}

# A whole number from 1 to `largest`, or an error that gives the range.
check_k <- function(k, largest, within) {
  ok <- is.numeric(k) && length(k) == 1L && !is.na(k) && k == round(k) && k >= 1 &&
    k <= largest
  if (!ok) {
    velmora_error("`k` must be a whole number from 1 to ", largest, " (",
                  if (within) "the other subspaces of `data`" else "the subspaces in `data`",
                  "), not ", paste(deparse(k, nlines = 1L), collapse = ""),
                  class = "velmora_k_error")
  }
  as.integer(k)
}
