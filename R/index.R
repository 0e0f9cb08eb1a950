#' A set of subspaces prepared once for many searches
#'
#' `subspace_index()` checks a set of subspaces, orthonormalises their bases
#' and packs them for the product kernel once, so that later calls on the
#' set do none of that again: [subspace_knn()] (`subspace_knn(index, k)`
#' within the set, `subspace_knn(index, k, query = Q)` for queries),
#' [subspace_radius()] (`subspace_radius(index, r)`, `subspace_radius(index,
#' r, query = Q)`), [subspace_dist()] (`subspace_dist(index, X)`: one basis against every
#' element), [subspace_pdist()] and [subspace_pdist2()] (`subspace_pdist2(index,
#' data2)`) take an index where they take the set, and give the same
#' results, bit for bit, as on the set it was made from.
#'
#' The index's metric and precision are the defaults of the calls that take
#' it; a call that names another metric or precision gets that one, as the
#' bases serve every metric. `orthonormalize` in such a call applies to the
#' other argument only (the query, `X` or `data2`): the index's bases are
#' orthonormal already. The other argument's bases must have as many rows as
#' the index's.
#'
#' The index keeps the orthonormal bases as plain R data (`index$bases`)
#' and, beside them, a pointer to their packed copy in this process's
#' memory; worker processes forked from this one share both. Saved with
#' [saveRDS()] and read back with [readRDS()] (in this session or another),
#' the pointer is null and the packed copy is made again by the first call
#' that uses the index, once; each socket worker or future makes its own.
#'
#' @inheritParams subspace_dist
#' @param data the set of real bases (an index holds no complex ones): a
#'   list of numeric matrices or a three-dimensional numeric array (see
#'   'Sets of subspaces' in [subspace_dist()]), of at least one subspace.
#' @param metric the default metric of the calls that take the index.
#' @param precision the default precision of those calls.
#' @param x an index.
#' @param ... ignored.
#' @return An object of class `"subspace_index"`: a list of `bases` (the
#'   orthonormal bases, named as `data` was), `rows` (their row count),
#'   `metric` and `precision`. [length()] gives the number of subspaces.
#' @seealso [subspace_knn()], [subspace_radius()], [subspace_dist()].
#' @examples
#' set.seed(1)
#' planes <- lapply(1:50, function(i) matrix(rnorm(10), 5))
#' index <- subspace_index(planes, metric = "geodesic")
#' index
#' length(index)
#' new <- lapply(1:3, function(i) matrix(rnorm(10), 5))
#' nn <- subspace_knn(index, k = 2, query = new)
#' identical(nn, subspace_knn(planes, k = 2, query = new, metric = "geodesic"))
#' subspace_dist(index, new[[1]])[1:5]
#' # another metric than the index's is honoured
#' subspace_pdist2(index, new, metric = "chordal")[1:3, ]
#'
#' # saved and read back: the packed copy is made again when first used
#' file <- tempfile(fileext = ".rds")
#' saveRDS(index, file)
#' again <- readRDS(file)
#' identical(subspace_knn(again, k = 2, query = new), nn)
#' unlink(file)
#' @export
subspace_index <- function(data, metric = "geodesic", orthonormalize = TRUE,
                           precision = c("double", "single"), threads = NULL, ...) {
  metric <- match_metric(metric)
  double <- match_precision(precision)
  orthonormalize <- check_flag(orthonormalize, "orthonormalize")
  threads <- resolve_threads(threads)
  N <- set_length(data, "data")
  if (N == 0L) {
    velmora_error("`data` holds no subspaces; an index needs at least one",
                  class = "velmora_index_error")
  }
  set <- orthonormal_set(basis_set(data, "data"), orthonormalize, threads)
  if (isTRUE(set$complex)) index_complex_error("data")
  bases <- set$bases
  names(bases) <- set$labels
  bases <- prepared_bases(bases, threads)
  structure(list(bases = bases, rows = nrow(bases[[1L]]), metric = metric,
                 precision = if (double) "double" else "single"),
            class = "subspace_index")
}

#' @rdname subspace_index
#' @export
length.subspace_index <- function(x) length(.subset2(x, "bases"))

#' @rdname subspace_index
#' @export
print.subspace_index <- function(x, ...) {
  bases <- .subset2(x, "bases")
  cols <- range(lengths(bases) %/% .subset2(x, "rows"))
  dims <- if (cols[[1L]] == cols[[2L]]) cols[[1L]] else paste(cols, collapse = " to ")
  cat(sprintf("<subspace_index> %s subspaces of dimension %s in R^%d; metric \"%s\", %s precision%s\n",
              format(length(bases), big.mark = ","), dims, .subset2(x, "rows"),
              .subset2(x, "metric"), .subset2(x, "precision"),
              if (prepared_live(bases)) "" else " (packed again when next used)"))
  invisible(x)
}

is_index <- function(x) inherits(x, "subspace_index")

# An index as the functions that take one find it, or an error naming the
# argument: a hand-made object is not taken for one. In time independent
# of its length, as a query must be: its bases are not looked at one by
# one (those of an index that was changed afterwards are converted and
# checked by the compiled code, as any list is).
check_index <- function(index, arg) {
  bases <- .subset2(index, "bases")
  rows <- .subset2(index, "rows")
  ok <- is.list(bases) && length(bases) > 0L && !is.null(attr(bases, "velmora_prepared")) &&
    is.numeric(rows) && length(rows) == 1L && is.double(bases[[1L]]) &&
    identical(dim(bases[[1L]])[1L], as.integer(rows)) &&
    length(metric <- .subset2(index, "metric")) == 1L && match(metric, metric_table, 0L) > 0L &&
    length(precision <- .subset2(index, "precision")) == 1L &&
    match(precision, precision_choices, 0L) > 0L
  if (!ok) {
    velmora_error("`", arg, "` is of class \"subspace_index\" but not one that ",
                  "subspace_index() made; make it again with subspace_index()",
                  class = "velmora_index_error")
  }
  index
}

# The index's metric and precision where the call names none, else the
# call's.
# A set or an index given as `arg`: its length, and the metric and
# precision the call takes (an index's own unless the call gives them).
set_or_index <- function(data, arg, metric, precision, metric_given, precision_given) {
  if (!is_index(data)) {
    return(list(index = FALSE, N = set_length(data, arg), metric = metric,
                precision = precision))
  }
  # the bases' length, not length(), whose method would cost a dispatch
  list(index = TRUE, N = length(.subset2(check_index(data, arg), "bases")),
       metric = index_metric(data, metric, metric_given),
       precision = index_precision(data, precision, precision_given))
}

index_metric <- function(index, metric, given) if (given) metric else .subset2(index, "metric")
index_precision <- function(index, precision, given) {
  if (given) precision else .subset2(index, "precision")
}

# The index's bases as a set (orthonormal_sets() leaves one so).
index_set <- function(index, arg) {
  bases <- .subset2(index, "bases")
  list(bases = bases, labels = names(bases), arg = arg, slices = FALSE)
}

# The other argument's set checked and orthonormalised, its bases held to
# the index's row count. A few plain double matrices that pass go through
# the compiled pass alone, as orthonormal_sets() would give them (one
# piece, no copies to ask about), so that a small query pays for no check
# of the index's bases. Anything else, and any that fails, goes the whole
# way: the index's first basis first, as a set of one called `arg`, so
# that a mismatch is told as for two sets.
index_other <- function(index, arg, other, orthonormalize, threads) {
  bases <- other$bases
  rows <- .subset2(index, "rows")
  if (length(bases) <= 1000L) {
    size <- lengths(bases)
    if (8 * sum(size) < 2^26 &&
        sum(orthonormal_seconds(rows, size / rows)) <= 0.25 * threads) {
      out <- .Call(`_Velmora_cpp_bases`, bases, rows, orthonormalize, threads)
      if (!length(out$odd)) {
        check <- out$check
        ok <- if (orthonormalize) {
          !anyNA(check) && all(check >= lengths(out$bases) %/% rows)
        } else {
          !anyNA(check) && all(check <= orthonormal_tolerance)
        }
        if (ok) {
          other$bases <- out$bases
          return(other)
        }
      }
    }
  }
  first <- single_set(.subset2(index, "bases")[[1L]], arg)
  set <- orthonormal_sets(list(first, other), orthonormalize, threads)[[2L]]
  if (isTRUE(set$complex)) index_complex_error(set$arg)
  set
}

# An index holds real bases only: complex ones go to the functions as sets.
index_complex_error <- function(arg) {
  velmora_error("`", arg, "` holds complex bases: an index holds real bases; pass complex ",
                "bases to subspace_knn(), subspace_dist(), subspace_pdist() or ",
                "subspace_pdist2() as a set", class = "velmora_index_error")
}
