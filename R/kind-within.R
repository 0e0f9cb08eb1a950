# Internal: the kind of job of the "dist" of one set, its rows those of the
# within-set matrix (row i pairs element i with i+1..N).

# Where rows i (1-based) of the within-set matrix of N bases start in
# "dist" order, 0-based: the pairs of rows 1..i-1 (row i pairs with
# i+1..N), by the compiled code's formula, which writes them; at i = N and
# N + 1 it is the length of the whole "dist".
dist_offset <- function(N, i) .Call(`_Velmora_cpp_dist_offset`, as.numeric(N), as.numeric(i))

within_kind <- list(
  result = function(sizes, args) {
    vector_result(dist_offset(sizes[[1L]], sizes[[1L]] + 1), NULL, sizes, args)
  },
  row_pairs = function(job) {
    N <- length(job$bases1)
    if (N < 2L) numeric() else as.numeric(N - seq_len(N - 1L))
  },
  reads = function(job) length(job$bases1),
  values = function(job, first, last) {
    N <- length(job$bases1)
    dist_offset(N, last + 1) - dist_offset(N, first)
  },
  where = function(job, first, last) {
    dist_offset(length(job$bases1), first) + seq_len(job$kind$values(job, first, last))
  },
  run = function(job, first, last, into = NULL) {
    .Call(`_Velmora_cpp_within`, into$out, job$bases1, first, last, job$metric, job$double,
          job$threads)
  },
  accepts = block_accepts,
  place = place_run(function(job, first) dist_offset(length(job$bases1), first),
                    ld = function(job) 0),
  # rows first..last pair only with the bases from `first` on
  part = function(job, first, last) {
    job$bases1 <- job$bases1[first:length(job$bases1)]
    job
  }
)
