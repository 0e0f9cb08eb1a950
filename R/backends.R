# Internal: the table of backends, where the blocks of a job run. A backend
# is a list of:
#   where                 the plan's name for it ("here", "pool", "futures")
#   takes(workers)        whether the `workers` argument asks for it
#   check(workers)        `workers` checked, as the plan takes it
#   count(workers)        the processes it runs blocks on (futures: at once)
#   parallel(workers, count) whether its blocks run outside this process
#   start_seconds(job, workers, count) what starting and stopping them costs
#   local(workers)        whether they share this machine's cores
#   target(target, total, count) the pairs per block, from `target`, those
#                         of about a quarter of a second here
#   tapered               whether the last blocks are cut in halves, so
#                         that the workers end close together
#   used(workers, count, blocks) the workers that `blocks` blocks need
#   text(workers, count), how(plan) its words in the plan's report
#   run(job, blocks, workers, result, place, bar) every block: into
#                         `result`, or each block's values handed to
#                         place(first, last, pairs, value); it checks each
#                         reply with the kind's accepts(), stops what it
#                         started on every exit and turns a lost worker
#                         into a velmora_worker_error
# A new backend is one file with its list, and one row here before the
# last, which takes every `workers` that the others do not.

# A function, so that the rows are looked up when used, whatever the order
# the files are collated in.
backends <- function() {
  list(here = here_backend, cluster = cluster_backend, futures = futures_backend,
       processes = processes_backend)
}

# The backend that `workers` asks for.
backend_of <- function(workers) {
  for (b in backends()) if (b$takes(workers)) return(b)
}

# One worker, the default, is taken at once: a small call pays for no look
# through the table.
check_workers <- function(workers) {
  if (identical(workers, 1L)) return(workers)
  backend_of(workers)$check(workers)
}
