# Internal: the checks that stand between what users pass and the compiled
# routines, and the messages they give. Every failure is a condition of
# class "velmora_error" whose message names the argument and, within a set,
# the element.

velmora_error <- function(..., class = character()) {
  msg <- paste0(...)
  stop(structure(class = c(class, "velmora_error", "error", "condition"),
                 list(message = msg, call = NULL)))
}

# The metric names, in the order of the compiled library's name table; a
# test holds this copy to that table.
metric_table <- c("asimov", "binetcauchy", "chordal", "fubinistudy", "geodesic",
                  "martin", "procrustes", "projection", "spectral")

# Storage types that count as numeric.
numeric_types <- c("double", "integer", "logical")

# Deviation of crossprod(X) from the identity that still counts as orthonormal.
orthonormal_tolerance <- sqrt(.Machine$double.eps)

quoted_list <- function(x) paste0("\"", x, "\"", collapse = ", ")

# Exact name or unique prefix, as match.arg() matches.
match_metric <- function(metric) {
  if (!is.character(metric) || length(metric) != 1L || is.na(metric)) {
    velmora_error("`metric` must be a single string, one of ", quoted_list(metric_table),
                  class = "velmora_metric_error")
  }
  i <- pmatch(metric, metric_table)
  if (is.na(i)) {
    velmora_error("`metric` is \"", metric, "\", which is not one of ",
                  quoted_list(metric_table), " (or a unique prefix of one)",
                  class = "velmora_metric_error")
  }
  metric_table[[i]]
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    velmora_error("`", arg, "` must be TRUE or FALSE")
  }
  x
}

# One basis: a numeric matrix of finite entries with 1 <= columns <= rows,
# and as many rows as `rows` (when given). `what` names it in messages.
check_basis <- function(X, what, rows = NULL, rows_of = NULL) {
  if (!is.matrix(X) || !(typeof(X) %in% numeric_types) || is.object(X)) {
    velmora_error("`", what, "` must be a numeric matrix (double, integer or logical), not ",
                  describe(X))
  }
  if (!all(is.finite(X))) {
    velmora_error("`", what, "` has missing, NaN or infinite entries")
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

describe <- function(x) {
  if (is.matrix(x)) return(paste("a", typeof(x), "matrix"))
  if (is.data.frame(x)) return("a data frame")
  if (is.null(x)) return("NULL")
  cls <- class(x)[[1L]]
  if (is.array(x)) return(paste0("an array of ", length(dim(x)), " dimensions"))
  paste0(if (grepl("^[aeiou]", cls)) "an " else "a ", cls)
}

# A basis of the same span with orthonormal columns, or a check that the
# given columns are orthonormal already.
orthonormal_basis <- function(X, what, orthonormalize) {
  p <- ncol(X)
  if (orthonormalize) {
    q <- qr(X)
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
    velmora_error("`", arg, "` must be a list of matrices or a three-dimensional array, not ",
                  describe(data))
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

precision_choices <- c("double", "single")

# "double" or "single", by exact name or unique prefix; TRUE for double.
match_precision <- function(precision) {
  if (identical(precision, precision_choices)) return(TRUE)
  i <- if (is.character(precision) && length(precision) == 1L && !is.na(precision)) {
    pmatch(precision, precision_choices)
  } else NA
  if (is.na(i)) {
    velmora_error("`precision` must be \"double\" or \"single\"",
                  if (is.character(precision) && length(precision) == 1L)
                    paste0(", not \"", precision, "\""),
                  class = "velmora_precision_error")
  }
  i == 1L
}
