# Internal: the kind of job of the M x N matrix between two sets, row i
# pairing element i of the first with every element of the second.

between_kind <- list(
  result = function(sizes, args) {
    vector_result(as.numeric(sizes[[1L]]) * sizes[[2L]], c(sizes[[1L]], sizes[[2L]]), sizes, args)
  },
  row_pairs = function(job) {
    if (length(job$bases2) == 0L) numeric() else rep(as.numeric(length(job$bases2)), length(job$bases1))
  },
  reads = function(job) length(job$bases2),
  values = function(job, first, last) (last - first + 1) * as.numeric(length(job$bases2)),
  # rows first..last of the M x N matrix, column after column
  where = function(job, first, last) {
    M <- length(job$bases1)
    rep(first:last, length(job$bases2)) +
      rep(M * (seq_along(job$bases2) - 1), each = last - first + 1L)
  },
  run = function(job, first, last, into = NULL) {
    .Call(`_Velmora_cpp_between`, into$out, job$bases1, job$bases2, first, last, job$metric,
          job$double, job$threads)
  },
  accepts = block_accepts,
  place = place_run(function(job, first) first - 1, function(job, first, last) last - first + 1,
                    function(job) length(job$bases1)),
  part = function(job, first, last) {
    job$bases1 <- job$bases1[first:last]
    job
  }
)
