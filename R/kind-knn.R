# Internal: the kinds of job of the k nearest: of each element of one set
# among the others (its rows those of the within-set matrix, bases2 NULL),
# or of each query (bases1) in the set bases2 (the rows of the between-sets
# matrix). The job holds k and `origin`, the searched set's first index
# less one. A block's lists are those of the elements its rows reach:
# within a set, every element from its first row on; with queries, its own.

# The doubles that the lists of `count` elements take: k slots each, of the
# compiled side's layout (a distance and an index), which it checks.
knn_length <- function(k, count) core_limits$knn_slot_doubles * k * count

# The result of a search: the running lists of `count` elements as `out`,
# which blocks are merged into in place, and the result's two matrices,
# which take() fills from them. All the memory of a search is asked for
# here, before any work; each is bound once, where it is made, so that
# nothing else holds it.
knn_result <- function(count, k) {
  slots <- knn_length(k, count)
  bytes <- 8 * slots + 12 * k * count
  # a megabyte is not refused where a call could run at all, and
  # tryCatch() would cost more than a small search's lists
  made <- if (bytes < 2^20) {
    out <- numeric(slots)
    idx <- matrix(0L, count, k)
    dist <- matrix(0, count, k)
    TRUE
  } else {
    tryCatch({
      out <- numeric(slots)
      idx <- matrix(0L, count, k)
      dist <- matrix(0, count, k)
      TRUE
    }, error = function(e) FALSE)
  }
  if (!made) {
    velmora_error("the neighbour lists (k = ", k, " for each of ", count, " subspaces) and ",
                  "their result need ", format(bytes, big.mark = ",", scientific = FALSE),
                  " bytes, which cannot be allocated", class = "velmora_size_error")
  }
  .Call(`_Velmora_cpp_knn_clear`, out, k)
  take <- function() {
    .Call(`_Velmora_cpp_knn_result`, idx, dist, out, k)
    out <<- NULL
    value <- list(idx = idx, dist = dist)
    idx <<- NULL
    dist <<- NULL
    value
  }
  environment()
}

knn_run <- function(job, first, last, into = NULL) {
  .Call(`_Velmora_cpp_knn`, into$out, job$bases1, job$bases2, first, last, job$metric,
        job$double, job$threads, job$k, job$origin)
}

# merged into the running lists of all the elements, from the block's first
knn_place <- function(job, into, first, last, value) {
  .Call(`_Velmora_cpp_knn_merge`, into$out, value, first, job$k)
}

knn_kind_result <- function(sizes, args) knn_result(sizes[[1L]], sizes[[2L]])

# The rows and pairs are those of the distance kind of the same shape, which
# is looked up when it is used: it may be collated after this file.
knn_within_kind <- list(
  result = knn_kind_result,
  row_pairs = function(job) within_kind$row_pairs(job),
  reads = function(job) within_kind$reads(job),
  values = function(job, first, last) knn_length(job$k, length(job$bases1) - first + 1),
  run = knn_run,
  accepts = block_accepts,
  place = knn_place,
  # the bases from `first` on, their indices put back by the origin
  part = function(job, first, last) {
    job <- within_kind$part(job, first, last)
    job$origin <- job$origin + first - 1
    job
  }
)

knn_query_kind <- list(
  result = knn_kind_result,
  row_pairs = function(job) between_kind$row_pairs(job),
  reads = function(job) between_kind$reads(job),
  values = function(job, first, last) knn_length(job$k, last - first + 1),
  run = knn_run,
  accepts = block_accepts,
  place = knn_place,
  # the block's own queries and all of the set
  part = function(job, first, last) between_kind$part(job, first, last)
)
