# Internal: the kind of job of element i of one set with element i of the
# other; one basis against a set is this kind with the basis recycled.

paired_kind <- list(
  result = function(sizes, args) vector_result(as.numeric(sizes[[1L]]), NULL, sizes, args),
  row_pairs = function(job) rep(1, length(job$bases1)),
  # each pair reads its own two bases only
  reads = function(job) 0,
  values = function(job, first, last) as.numeric(last - first + 1),
  where = function(job, first, last) first:last,
  run = function(job, first, last, into = NULL) {
    .Call(`_Velmora_cpp_paired`, into$out, job$bases1, job$bases2, first, last, job$metric,
          job$double, job$threads)
  },
  accepts = block_accepts,
  place = place_run(function(job, first) first - 1, ld = function(job) 0),
  part = function(job, first, last) {
    job$bases1 <- job$bases1[first:last]
    job$bases2 <- job$bases2[first:last]
    job
  }
)
