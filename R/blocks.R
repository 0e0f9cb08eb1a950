# Internal: what the kinds of job and the backends share. A block is rows
# first..last of a job: run on its own (by a worker or a future) it returns
# a vector, which its kind checks and places into the job's result.

# Jobs that workers were given, each under its call's key until it ends.
worker_store <- new.env(parent = emptyenv())

# Runs block first..last of a job, or of the job kept under a key in this
# worker's store, as a vector of its own.
run_block <- function(job, first, last) {
  if (is.character(job)) job <- get(job, envir = worker_store, inherits = FALSE)
  # NA: a worker of the user's cluster, which may be another machine, uses
  # its own default
  if (is.na(job$threads)) job$threads <- default_threads()
  job$kind$run(job, first, last)
}

# What a worker says when it cannot load the package.
cannot_load <- "cannot load Velmora (is it installed where that worker looks?)"

# The check of a block's vector for kinds that know its length up front.
block_accepts <- function(job, first, last, value) {
  is.double(value) && length(value) == job$kind$values(job, first, last)
}

# A block's values may come back through a file rather than a connection:
# R reads a file several times faster than a socket carries the values,
# and a large result travels back. The folder of a call's files, made
# here (NULL where it cannot be) and removed by the call on every exit: in
# memory where `memory` and the system has a tmpfs for it, else in the
# session's temporary folder.
values_folder <- function(prefix, memory = FALSE) {
  shm <- "/dev/shm"
  tmp <- if (memory && dir.exists(shm) && file.access(shm, 2L) == 0L) shm else tempdir()
  dir <- tempfile(prefix, tmpdir = tmp)
  if (dir.create(dir)) dir
}

# The reply of a block whose values go to `file`: where and how many, or the
# values themselves where the file cannot be written (or they are too many
# to read back in one piece). A file already there is written over, which
# costs less than making a new one.
values_reply <- function(value, file) {
  if (length(value) >= .Machine$integer.max) return(value)
  write <- function() {
    con <- file(file, if (file.exists(file)) "r+b" else "wb")
    on.exit(close(con))
    writeBin(value, con)
    TRUE
  }
  if (!tryCatch(write(), error = function(e) FALSE, warning = function(w) FALSE)) {
    unlink(file)
    return(value)
  }
  structure(list(file = file, length = length(value)), class = "velmora_file_values")
}

# Whether a reply is one of values_reply() whose file is in `dir` and holds
# `expect` values (any count where NA).
is_values_file <- function(reply, dir, expect = NA) {
  inherits(reply, "velmora_file_values") && !is.null(dir) && is.character(reply$file) &&
    length(reply$file) == 1L && identical(dirname(reply$file), dir) &&
    (isTRUE(reply$length == expect) || (is.na(expect) && is_count(reply$length)))
}

# The values of such a reply, read (an error where they cannot be), its
# file removed where `remove`.
values_read <- function(reply, remove = FALSE) {
  if (remove) on.exit(unlink(reply$file))
  readBin(reply$file, "double", n = reply$length)
}

is_count <- function(x) is.numeric(x) && length(x) == 1L && !is.na(x) && x >= 0 && x == round(x)

# A block's values, from a worker or a future, copied into a vector result
# in place: those of rows of a "dist" or of the paired form are one run
# from `at`, those of rows of a matrix one run of `rows` per column, `ld`
# apart.
place_run <- function(at, rows = NULL, ld = 0) {
  function(job, into, first, last, value) {
    n <- if (is.null(rows)) length(value) else rows(job, first, last)
    .Call(`_Velmora_cpp_place`, into$out, value, at(job, first), n, ld(job))
  }
}

# The result of the distance kinds, `n` values with dims `dim`: the compiled
# code writes the blocks of this process straight into `out`, and copies
# there a block from a worker where it goes, and take() hands the result over with
# no binding of it left here. A result that cannot be allocated is an error
# that names the bytes it needs; `args` name the sets.
vector_result <- function(n, dim, sizes, args) {
  # the value leaves tryCatch() as TRUE: a second reference to the result
  # would make the first change to it copy the whole
  allocated <- tryCatch({
    # left unset: the blocks write every value
    out <- .Call(`_Velmora_cpp_allocate`, as.numeric(n))
    TRUE
  }, error = function(e) FALSE)
  if (!allocated) size_error(args, sizes, 8 * n)
  dim(out) <- dim
  take <- function() {
    value <- out
    out <<- NULL
    value
  }
  environment()
}

size_error <- function(args, sizes, bytes) {
  big <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)
  held <- if (length(args) == 1L) {
    paste0("`", args, "` holds ", big(sizes), " subspaces")
  } else {
    paste0("`", args[[1L]], "` and `", args[[2L]], "` hold ", big(sizes[[1L]]), " and ",
           big(sizes[[2L]]), " subspaces")
  }
  velmora_error(held, ": their distances need ", big(bytes), " bytes, more than can be ",
                "allocated", class = "velmora_size_error")
}

# The bytes of a job's bases, which a backend that ships them pays for.
job_bytes <- function(job) {
  8 * (sum(as.numeric(lengths(job$bases1))) + sum(as.numeric(lengths(job$bases2))))
}

# The threads of a plan, as the verbose plan says them (NA: each worker's
# own default); `each` for those of every one of several processes.
threads_text <- function(t, each = FALSE) {
  if (is.na(t)) return("each with its own default threads")
  paste0(sprintf("%d thread%s", t, if (t == 1L) "" else "s"), if (each) " each")
}
