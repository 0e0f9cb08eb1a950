# Internal: the kind of job of the radius search: of each element of one
# set among the others (the rows of the within-set matrix, bases2 NULL), or
# of each query (bases1) in the set bases2 (the rows of the between-sets
# matrix). The job holds r and `origin`, the searched set's first index less
# one. A block's value is its hits as triples (i, j, d), however many there
# are: within a set both indices those of the set, with a query i the
# query's place in the block. The result keeps the blocks' triples and
# gathers them into each element's sorted neighbours once all have come.

radius_result <- function(count, within) {
  chunks <- list()
  add <- function(value) chunks[[length(chunks) + 1L]] <<- value
  take <- function() {
    value <- .Call(`_Velmora_cpp_radius_result`, chunks, count, within)
    chunks <<- NULL
    value
  }
  environment()
}

radius_run <- function(job, first, last, into = NULL) {
  value <- .Call(`_Velmora_cpp_radius`, job$bases1, job$bases2, first, last, job$metric,
                 job$double, job$threads, job$r, job$origin)
  if (is.null(into)) return(value)
  radius_place(job, into, first, last, value)
}

# with a query, its place in the block made its place in the set
radius_place <- function(job, into, first, last, value) {
  if (!is.null(job$bases2) && first > 1L && length(value)) {
    at <- seq.int(1L, length(value), by = 3L)
    value[at] <- value[at] + (first - 1)
  }
  into$add(value)
  invisible()
}

# Triples of doubles whose indices lie where the block's can.
radius_accepts <- function(job, first, last, value) {
  if (!is.double(value) || length(value) %% 3L != 0L) return(FALSE)
  if (!length(value)) return(TRUE)
  i <- value[seq.int(1L, length(value), by = 3L)]
  j <- value[seq.int(2L, length(value), by = 3L)]
  d <- value[seq.int(3L, length(value), by = 3L)]
  N <- job$origin + length(if (is.null(job$bases2)) job$bases1 else job$bases2)
  rows <- if (is.null(job$bases2)) c(first, last) + job$origin else c(1, last - first + 1)
  all(i >= rows[[1L]] & i <= rows[[2L]] & j >= 1 & j <= N & i == round(i) & j == round(j)) &&
    all(d >= 0 & d <= job$r)
}

radius_kind <- list(
  result = function(sizes, args) radius_result(sizes[[1L]], sizes[[2L]] == 1),
  row_pairs = function(job) {
    if (is.null(job$bases2)) within_kind$row_pairs(job) else between_kind$row_pairs(job)
  },
  reads = function(job) {
    if (is.null(job$bases2)) within_kind$reads(job) else between_kind$reads(job)
  },
  values = function(job, first, last) rep(NA_real_, length(first)),
  run = radius_run,
  accepts = radius_accepts,
  place = radius_place,
  part = function(job, first, last) {
    if (!is.null(job$bases2)) return(between_kind$part(job, first, last))
    job <- within_kind$part(job, first, last)
    job$origin <- job$origin + first - 1
    job
  }
)
