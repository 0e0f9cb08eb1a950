# Internal: turn what users pass as a basis or a set of bases into checked
# double matrices with orthonormal columns.

# Storage types that count as numeric.
numeric_types <- c("double", "integer", "logical")

# Deviation of crossprod(X) from the identity that still counts as orthonormal.
orthonormal_tolerance <- sqrt(.Machine$double.eps)

# One basis: a numeric matrix of finite entries with 1 <= columns <= rows,
# and as many rows as `rows` (when given). `what` names it in messages.
check_basis <- function(X, what, rows = NULL, rows_of = NULL) {
  if (missing(X)) {
    velmora_error("`", what, "` is missing: it must be a basis, a numeric matrix whose ",
                  "columns span the subspace")
  }
  X <- as_basis(X, what)
  if (!all(is.finite(X))) {
    first <- which(!is.finite(X))[[1L]]
    at <- arrayInd(first, dim(X))
    velmora_error("`", what, "` has missing, NaN or infinite entries; the first is ",
                  format(X[[first]]), ", at row ", at[[1L]], ", column ", at[[2L]])
  }
  n <- nrow(X)
  p <- ncol(X)
  if (p == 0L) velmora_error("`", what, "` has no columns, so it spans no subspace")
  # an empty vector or a matrix of no rows is the likelier slip, and a row
  # count unlike the first basis's says more than its columns do
  if (n == 0L) {
    velmora_error("`", what, "` is empty (it has no rows), so it spans no subspace; a basis ",
                  "is a matrix of at least one row whose columns span the subspace")
  }
  if (!is.null(rows) && n != rows) {
    velmora_error("`", what, "` has ", n, " rows, but `", rows_of, "` has ", rows,
                  ": all bases must have the same number of rows")
  }
  if (p > n) {
    velmora_error("`", what, "` has more columns (", p, ") than rows (", n,
                  "), so its columns cannot be a basis")
  }
  if (!is.complex(X)) storage.mode(X) <- "double"
  X
}

# What users have at hand as a plain numeric matrix, or an error that says
# what to pass instead. A matrix of any class (ts, table, ...) is taken by
# its storage and dim; a vector spans one dimension.
as_basis <- function(X, what) {
  # Matrix-package matrices, dense or sparse (the package is not needed)
  if (isS4(X) && inherits(X, "Matrix")) X <- as.matrix(X)
  if (inherits(X, "prcomp")) {
    velmora_error("`", what, "` is a \"prcomp\" object, not a basis: pass its principal ",
                  "axes, `", what, "$rotation[, 1:k]` for the first k")
  }
  if (is.data.frame(X)) {
    velmora_error("`", what, "` must be a numeric matrix (double, integer or logical), not a ",
                  "data frame; as.matrix(", what, ") turns a data frame of numeric columns ",
                  "into one")
  }
  if (typeof(X) %in% c(numeric_types, "complex") && !is.factor(X) && !isS4(X)) {
    d <- dim(X)
    if (is.null(d) && !is.object(X)) return(matrix(X, ncol = 1L))
    if (length(d) == 2L) {
      # a dim() method (or a forged attribute) may say what the data is not
      plain <- !is.object(X) && is.integer(d) &&
        all(names(attributes(X)) %in% c("dim", "dimnames"))
      values <- if (plain) X else as.vector(X)
      check_dim(d, length(values), what)
      return(if (plain) X else array(values, d))
    }
  }
  velmora_error("`", what, "` must be a numeric matrix (double, integer or logical), not ",
                describe(X))
}

# A dim that R's matrix() would take for `count` values: two whole numbers
# of at least 0 whose product is the count.
check_dim <- function(d, count, what) {
  shown <- paste(d, collapse = " x ")
  if (!is.numeric(d) || anyNA(d) || any(!is.finite(d)) || any(d < 0) || any(d != round(d))) {
    velmora_error("`", what, "` has dimensions ", shown, " (from dim()), but dimensions ",
                  "must be whole numbers of at least 0", class = "velmora_dim_error")
  }
  if (prod(as.numeric(d)) != count) {
    velmora_error("`", what, "` has dimensions ", shown, " (from dim()), but holds ", count,
                  " values, so it is not a matrix of that shape", class = "velmora_dim_error")
  }
}

describe <- function(x) {
  if (is.data.frame(x)) return("a data frame")
  if (is.null(x)) return("NULL")
  a <- function(word) paste(if (grepl("^[aeiou]", word)) "an" else "a", word)
  d <- dim(x)
  if (is.object(x)) {
    shape <- if (length(d) && length(d) != 2L) paste0(" with ", length(d), " dimensions")
    return(paste0("an object of class \"", class(x)[[1L]], "\"", shape))
  }
  if (length(d) == 2L) return(paste(a(typeof(x)), "matrix"))
  if (length(d)) return(paste0("an array of ", length(d), " dimensions"))
  if (is.atomic(x)) return(paste(a(typeof(x)), "vector"))
  a(class(x)[[1L]])
}

# The two bases of a pair, checked (both) before either is orthonormalised;
# `double`: the precision, complex bases refused in single before any work.
basis_pair <- function(X, Y, orthonormalize, double = TRUE) {
  orthonormalize <- check_flag(orthonormalize, "orthonormalize")
  if ((!missing(X) && is.complex(X)) || (!missing(Y) && is.complex(Y))) complex_flag(double, TRUE)
  X <- check_basis(X, "X")
  Y <- check_basis(Y, "Y", nrow(X), "X")
  orthonormal_pair(X, Y, orthonormalize)
}

# Two checked bases X and Y, made orthonormal or checked to be; `complex`:
# both are complex bases, held as [Re; Im].
orthonormal_pair <- function(X, Y, orthonormalize) {
  sets <- orthonormal_sets(list(single_set(X, "X"), single_set(Y, "Y")), orthonormalize, 1L)
  list(X = sets[[1L]]$bases[[1L]], Y = sets[[2L]]$bases[[1L]], complex = sets[[1L]]$complex)
}

# One checked basis, made orthonormal or checked to be; `what` names it.
orthonormal_basis <- function(X, what, orthonormalize) {
  orthonormal_sets(list(single_set(X, what)), orthonormalize, 1L)[[1L]]$bases[[1L]]
}

# One basis as a set of one, which messages call `arg`.
single_set <- function(X, arg) list(bases = list(X), arg = arg, slices = NA)

# A set of bases as given: its elements as a list, their labels, and what
# messages call element i (element_name()). Its elements are checked by
# orthonormal_sets().
basis_set <- function(data, arg) {
  set_length(data, arg)
  if (is.array(data) && length(dim(data)) == 3L) {
    d <- dim(data)
    check_copies(8 * prod(as.numeric(d)), paste0("the ", d[[3L]], " slices of `", arg,
                                                  "`, copied as matrices,"),
                 "a list of matrices is taken as it is")
    elements <- lapply(seq_len(d[3L]), function(i) array(data[, , i], d[1:2]))
    return(list(bases = elements, labels = dimnames(data)[[3L]], arg = arg, slices = TRUE))
  }
  list(bases = unname(data), labels = names(data), arg = arg, slices = FALSE)
}

# `data[[i]]`, `data[, , i]`, or the argument itself for a single basis.
element_name <- function(set, i) {
  if (is.na(set$slices)) return(set$arg)
  sprintf(if (set$slices) "%s[, , %d]" else "%s[[%d]]", set$arg, i)
}

# The number of bases in a set, once its container is known to be one.
set_length <- function(data, arg) {
  if (is.array(data) && length(dim(data)) == 3L) {
    if (!(typeof(data) %in% numeric_types)) {
      velmora_error("`", arg, "` must be a list of numeric matrices or a numeric ",
                    "three-dimensional array, not a ", typeof(data), " array")
    }
    return(dim(data)[[3L]])
  }
  if (!is.list(data) || is.object(data)) {
    # one basis where a set is expected: most likely meant for subspace_dist()
    one <- !is.data.frame(data) && !inherits(data, "prcomp") &&
      !inherits(tryCatch(as_basis(data, arg), error = identity), "error")
    velmora_error("`", arg, "` must be a list of matrices or a three-dimensional array, not ",
                  describe(data),
                  if (one) paste0("; subspace_dist() takes one subspace, against another or ",
                                  "against each subspace of a set"))
  }
  length(data)
}

# Seconds to orthonormalise a basis of n x p on one thread, roughly.
orthonormal_seconds <- function(n, p) 1e-6 + 1e-9 * n * p^2

# The sets' bases checked, and each made orthonormal (the bits of
# qr.Q(qr(X))) or checked to be, on `threads` threads: a compiled pass does
# both for bases that are plain double matrices; the others go through
# check_basis() first, which converts them or stops with its message. Every
# basis must have the first one's row count. A large set goes in pieces of
# about `seconds` of work, an interrupt taken between them. A failing
# check stops the call before any rank or orthonormality failure, as each
# names the first basis that fails it; `checked`, if given, is called in
# between as checked(cols, what) with the column counts of the bases and
# the function that names basis i, for checks of the caller's own.
# `double`: the precision, complex bases refused in single before any check.
orthonormal_sets <- function(sets, orthonormalize, threads, seconds = 0.25, checked = NULL,
                             double = TRUE) {
  bases <- do.call(c, lapply(sets, function(s) s$bases))
  if (!length(bases)) return(sets)
  counts <- vapply(sets, function(s) length(s$bases), 0L)
  what <- function(i) {
    k <- which(i <= cumsum(counts))[[1L]]
    element_name(sets[[k]], i - sum(counts[seq_len(k - 1L)]))
  }
  if (any(vapply(bases, is.complex, NA))) {
    complex_flag(double, TRUE)
    return(complex_sets(sets, bases, counts, what, orthonormalize, checked))
  }
  bases[1L] <- list(check_basis(bases[[1L]], what(1L)))
  rows <- nrow(bases[[1L]])
  if (orthonormalize) {
    args <- vapply(sets, function(s) paste0("`", s$arg, "`"), "")
    check_copies(8 * sum(as.numeric(lengths(bases))),
                 paste0("the orthonormal bases made from ", paste(unique(args), collapse = " and ")),
                 "orthonormalize = FALSE takes bases with orthonormal columns as they are")
  }
  piece <- ceiling(cumsum(orthonormal_seconds(rows, lengths(bases) / rows)) / (threads * seconds))
  firsts <- which(!duplicated(piece))
  lasts <- c(firsts[-1L] - 1L, length(bases))
  check <- vector(if (orthonormalize) "integer" else "double", length(bases))
  for (k in seq_along(firsts)) {
    at <- firsts[[k]]:lasts[[k]]
    part <- bases[at]
    for (pass in 1:2) {
      out <- .Call(`_Velmora_cpp_bases`, part, rows, orthonormalize, threads)
      if (!length(out$odd)) break
      # check_basis() leaves nothing that the compiled pass would not take
      if (pass == 2L) stop("internal error: `", what(at[[out$odd[[1L]]]]), "` was not converted")
      for (i in out$odd) part[i] <- list(check_basis(part[[i]], what(at[[i]]), rows, what(1L)))
    }
    bases[at] <- out$bases
    check[at] <- out$check
    if (k < length(firsts)) Sys.sleep(0)
  }
  cols <- lengths(bases) %/% rows
  if (!is.null(checked)) checked(cols, what)
  if (orthonormalize) {
    bad <- which(is.na(check) | check < cols)
    if (length(bad)) rank_error(what(bad[[1L]]), check[[bad[[1L]]]], rows, cols[[bad[[1L]]]])
  } else {
    # NaN: entries so large that crossprod() overflows, so no orthonormal basis
    bad <- which(is.na(check) | check > orthonormal_tolerance)
    if (length(bad)) orthonormal_error(what(bad[[1L]]), check[[bad[[1L]]]])
  }
  ends <- cumsum(counts)
  for (k in seq_along(sets)) sets[[k]]$bases <- bases[seq_len(counts[[k]]) + ends[[k]] - counts[[k]]]
  sets
}

# orthonormal_sets() where some basis is complex: every basis is taken as
# complex (a real one with zero imaginary part), checked, then made
# orthonormal (qr.Q(qr(X)) of complex X) or checked to be, and held as
# [Re; Im]; each set is marked `complex`.
complex_sets <- function(sets, bases, counts, what, orthonormalize, checked) {
  rows <- NULL
  for (i in seq_along(bases)) {
    bases[i] <- list(check_basis(bases[[i]], what(i), rows, what(1L)))
    rows <- nrow(bases[[1L]])
  }
  cols <- vapply(bases, ncol, 0L)
  if (!is.null(checked)) checked(cols, what)
  if (orthonormalize) {
    for (i in seq_along(bases)) {
      q <- complex_q(bases[[i]] + 0i)
      if (q$rank < cols[[i]]) rank_error(what(i), q$rank, rows, cols[[i]])
      bases[i] <- list(q$Q)
    }
  }
  stacked <- .Call(`_Velmora_cpp_stack_complex`, bases, !orthonormalize)
  bases <- stacked$bases
  if (!orthonormalize) {
    far <- which(is.na(stacked$deviation) | stacked$deviation > orthonormal_tolerance)
    if (length(far)) orthonormal_error(what(far[[1L]]), stacked$deviation[[far[[1L]]]])
  }
  ends <- cumsum(counts)
  for (k in seq_along(sets)) {
    sets[[k]]$bases <- bases[seq_len(counts[[k]]) + ends[[k]] - counts[[k]]]
    sets[[k]]$complex <- TRUE
  }
  sets
}

# One set, as orthonormal_sets() leaves it.
orthonormal_set <- function(set, orthonormalize, threads, checked = NULL, double = TRUE) {
  orthonormal_sets(list(set), orthonormalize, threads, checked = checked, double = double)[[1L]]
}

rank_error <- function(what, rank, rows, cols) {
  if (is.na(rank)) {
    velmora_error("`", what, "` has ", rows, " x ", cols, " entries, more than the ",
                  .Machine$integer.max, " that R's QR decomposition (LINPACK) takes",
                  class = "velmora_size_error")
  }
  velmora_error("the columns of `", what, "` are linearly dependent (rank ", rank,
                " with ", cols, " columns), so they are not a basis of a ", cols,
                "-dimensional subspace", class = "velmora_rank_error")
}

orthonormal_error <- function(what, deviation) {
  velmora_error("the columns of `", what, "` are not orthonormal: crossprod(",
                what, ") differs from the identity by ", format(deviation, digits = 3),
                ", more than the tolerance ", format(orthonormal_tolerance, digits = 3),
                "; use orthonormalize = TRUE to orthonormalise them",
                class = "velmora_orthonormal_error")
}

# Copies of the bases that could not all be had are refused before the
# first is made: `bytes` are asked for in one piece and given back
# untouched. Small ones are not asked about.
check_copies <- function(bytes, what, helps) {
  if (bytes >= 2^26 && !.Call(`_Velmora_cpp_can_allocate`, as.double(bytes))) {
    velmora_error(what, " need ", format(bytes, big.mark = ",", scientific = FALSE, trim = TRUE),
                  " bytes, more than can be allocated; ", helps, class = "velmora_size_error")
  }
}

# A set of checked bases, prepared: its elements viewed and packed once by
# the compiled code, held by an external pointer in the attribute
# "velmora_prepared", which every block entry given the list borrows
# (src/entries-index.cpp). Lost on saving or sending the list, the pointer
# is built again where it is found null: here, or once in each worker
# process. A list whose elements are not all double matrices is left as
# it is.
prepared_bases <- function(bases, threads) {
  if (!length(bases)) return(bases)
  old <- attr(bases, "velmora_prepared", exact = TRUE)
  ptr <- .Call(`_Velmora_cpp_prepare`, bases, old, threads)
  if (!identical(ptr, old)) attr(bases, "velmora_prepared") <- ptr
  bases
}

# Whether the set's prepared pointer is live in this process.
prepared_live <- function(bases) .Call(`_Velmora_cpp_prepared_live`, bases)
