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
  if (p > n) {
    velmora_error("`", what, "` has more columns (", p, ") than rows (", n,
                  "), so its columns cannot be a basis")
  }
  if (!is.null(rows) && n != rows) {
    velmora_error("`", what, "` has ", n, " rows, but `", rows_of, "` has ", rows,
                  ": all bases must have the same number of rows")
  }
  storage.mode(X) <- "double"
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
  if (typeof(X) %in% numeric_types && !is.factor(X) && !isS4(X)) {
    d <- dim(X)
    if (is.null(d) && !is.object(X)) return(matrix(X, ncol = 1L))
    if (length(d) == 2L) {
      kept <- c("dim", "dimnames")
      if (is.object(X) || !all(names(attributes(X)) %in% kept)) {
        X <- array(as.vector(X), d)
      }
      return(X)
    }
  }
  velmora_error("`", what, "` must be a numeric matrix (double, integer or logical), not ",
                describe(X))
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

# A basis of the same span with orthonormal columns, or a check that the
# given columns are orthonormal already.
orthonormal_basis <- function(X, what, orthonormalize) {
  p <- ncol(X)
  if (orthonormalize) {
    q <- qr(scale_columns(X))
    if (q$rank < p) {
      velmora_error("the columns of `", what, "` are linearly dependent (rank ", q$rank,
                    " with ", p, " columns), so they are not a basis of a ", p,
                    "-dimensional subspace", class = "velmora_rank_error")
    }
    Q <- qr.Q(q)
    dimnames(Q) <- NULL
    return(Q)
  }
  deviation <- max(abs(crossprod(X) - diag(p)))
  if (!(deviation <= orthonormal_tolerance)) {
    velmora_error("the columns of `", what, "` are not orthonormal: crossprod(",
                  what, ") differs from the identity by ", format(deviation, digits = 3),
                  ", more than the tolerance ", format(orthonormal_tolerance, digits = 3),
                  "; use orthonormalize = TRUE to orthonormalise them",
                  class = "velmora_orthonormal_error")
  }
  X
}

# Columns whose largest entry lies outside [2^-256, 2^256] scaled by a power
# of two (exactly, so the span is the same) to a largest entry in [1, 2):
# qr() would otherwise underflow or overflow on them. Others stay bit for
# bit.
scale_columns <- function(X) {
  for (j in seq_len(ncol(X))) {
    top <- max(abs(X[, j]))
    if (top > 0 && (top < 2^-256 || top > 2^256)) {
      e <- floor(log2(top))
      # in two steps, as 2^1074 itself is not a double
      X[, j] <- X[, j] * 2^(-(e %/% 2)) * 2^(-(e - e %/% 2))
    }
  }
  X
}

# The two bases of a pair, checked (both) before either is orthonormalised.
basis_pair <- function(X, Y, orthonormalize) {
  orthonormalize <- check_flag(orthonormalize, "orthonormalize")
  X <- check_basis(X, "X")
  Y <- check_basis(Y, "Y", nrow(X), "X")
  list(X = orthonormal_basis(X, "X", orthonormalize), Y = orthonormal_basis(Y, "Y", orthonormalize))
}

# A set of bases, checked, as a list of double matrices with its names.
# `rows`/`rows_of` hold the row count every basis must share; without them
# the first basis sets it.
basis_set <- function(data, arg, rows = NULL, rows_of = NULL) {
  set_length(data, arg)
  if (is.array(data) && length(dim(data)) == 3L) {
    d <- dim(data)
    what <- sprintf("%s[, , %d]", arg, seq_len(d[3L]))
    labels <- dimnames(data)[[3L]]
    elements <- lapply(seq_len(d[3L]), function(i) array(data[, , i], d[1:2]))
  } else {
    what <- sprintf("%s[[%d]]", arg, seq_along(data))
    labels <- names(data)
    elements <- data
  }
  for (i in seq_along(elements)) {
    elements[i] <- list(check_basis(elements[[i]], what[[i]], rows, rows_of))
    if (is.null(rows)) {
      rows <- nrow(elements[[1L]])
      rows_of <- what[[1L]]
    }
  }
  list(bases = unname(elements), labels = labels, what = what, rows = rows, rows_of = rows_of)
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

# The set's bases made orthonormal (or checked to be), once all checks passed.
orthonormal_set <- function(set, orthonormalize) {
  for (i in seq_along(set$bases)) {
    set$bases[[i]] <- orthonormal_basis(set$bases[[i]], set$what[[i]], orthonormalize)
  }
  set
}
