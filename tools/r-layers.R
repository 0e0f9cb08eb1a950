# For maintainers: the layers of the R code. Parses R/, lists for each file
# the files whose top-level objects (functions, tables, constants) it uses,
# and fails (exit status 1) on
#   - a file that no layer below names,
#   - a use of a file in a layer above the user's (a call upward),
#   - a loop: files that, through their uses, each reach the others,
#   - an object used while the package's code is loaded (outside any
#     function) that is defined in a file collated later.
# Run from the top of the checkout: Rscript tools/r-layers.R [R-folder]

# Top to bottom; a file may use those of its own layer (without a loop) and
# of every layer below it.
layers <- list(
  user = c("angles.R", "distances.R", "index.R", "knn.R", "means.R", "radius.R", "docs-metrics.R",
           "velmora-package.R"),
  job = "jobs.R",
  tables = "backends.R",
  "kinds and backends" = c("kind-*.R", "backend-*.R"),
  pool = "pool.R",
  blocks = c("blocks.R", "bases.R", "complex.R", "progress.R"),
  options = "options.R",
  conditions = c("checks.R", "errors.R")
)

args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[[1L]] else "R"
files <- list.files(dir, pattern = "[.][RrSsq]$")

# The order R collates the files in: DESCRIPTION's Collate field, else
# alphabetical in the C locale.
description <- file.path(dirname(normalizePath(dir)), "DESCRIPTION")
collate <- if (file.exists(description)) read.dcf(description, fields = "Collate")[1L, 1L] else NA
order <- if (!is.na(collate)) scan(text = collate, what = "", quiet = TRUE) else sort(files, method = "radix")

layer_of <- function(file) {
  for (i in seq_along(layers)) {
    if (any(vapply(layers[[i]], function(p) grepl(utils::glob2rx(p), file), NA))) return(i)
  }
  NA_integer_
}

exprs <- lapply(setNames(file.path(dir, files), files), function(f) as.list(parse(f, keep.source = FALSE)))

# Top-level definitions: name <- value (or =), by file.
defined_in <- character()
for (f in files) {
  for (e in exprs[[f]]) {
    if (is.call(e) && as.character(e[[1L]]) %in% c("<-", "=") && is.symbol(e[[2L]])) {
      defined_in[[as.character(e[[2L]])]] <- f
    }
  }
}

# Names bound inside an expression: arguments of its functions and the
# targets of its assignments (a local binding hides a top-level object of
# that name).
locals <- function(e) {
  out <- character()
  walk <- function(x) {
    if (!is.call(x)) return()
    head <- if (is.symbol(x[[1L]])) as.character(x[[1L]]) else ""
    if (head == "function") out <<- c(out, names(x[[2L]]))
    if (head %in% c("<-", "=", "<<-") && is.symbol(x[[2L]])) out <<- c(out, as.character(x[[2L]]))
    if (head == "for") out <<- c(out, as.character(x[[2L]]))
    for (a in as.list(x)[-1L]) if (!missing(a)) walk(a)
  }
  walk(e)
  unique(out)
}

# Symbols an expression refers to, each with whether it is met outside any
# function (evaluated as the code is loaded); fields after `$` or `@` and
# the targets of top-level definitions are not references.
references <- function(e, hidden) {
  out <- list()
  walk <- function(x, in_function) {
    if (is.symbol(x)) {
      name <- as.character(x)
      if (nzchar(name) && !(name %in% hidden)) out[[length(out) + 1L]] <<- list(name, !in_function)
      return()
    }
    if (!is.call(x)) return()
    head <- x[[1L]]
    if (is.symbol(head) && as.character(head) %in% c("$", "@")) return(walk(x[[2L]], in_function))
    if (is.symbol(head) && as.character(head) == "function") {
      return(walk(x[[3L]], TRUE))
    }
    parts <- as.list(x)
    for (a in parts) if (!missing(a)) walk(a, in_function)
  }
  walk(e, FALSE)
  out
}

uses <- setNames(vector("list", length(files)), files)
load_uses <- setNames(vector("list", length(files)), files)
for (f in files) {
  for (e in exprs[[f]]) {
    value <- e
    if (is.call(e) && as.character(e[[1L]]) %in% c("<-", "=") && is.symbol(e[[2L]])) value <- e[[3L]]
    for (r in references(value, locals(value))) {
      to <- defined_in[r[[1L]]]
      if (is.na(to) || to == f) next
      uses[[f]] <- union(uses[[f]], to)
      if (r[[2L]]) load_uses[[f]] <- union(load_uses[[f]], paste0(r[[1L]], " (", to, ")"))
    }
  }
}

problems <- character()
cat("Files of", dir, "by layer, each with the files it uses:\n")
for (i in seq_along(layers)) {
  here <- files[vapply(files, layer_of, 0L) %in% i]
  cat(sprintf("\n[%d] %s\n", i, names(layers)[[i]]))
  for (f in here) {
    u <- sort(uses[[f]])
    cat(sprintf("  %-20s %s\n", f, if (length(u)) paste(u, collapse = ", ") else "-"))
    for (to in u) {
      if (!is.na(layer_of(to)) && layer_of(to) < i) {
        problems <- c(problems, sprintf("%s (layer %d) uses %s, of layer %d above it", f, i, to,
                                        layer_of(to)))
      }
    }
  }
}
for (f in files[is.na(vapply(files, layer_of, 0L))]) {
  problems <- c(problems, sprintf("%s is in no layer of tools/r-layers.R", f))
}

# Loops: the strongly connected groups of two files or more, from the
# closure of the uses.
reach <- matrix(FALSE, length(files), length(files), dimnames = list(files, files))
for (f in files) reach[f, uses[[f]]] <- TRUE
for (k in files) reach <- reach | outer(reach[, k], reach[k, ], `&`)
seen <- character()
for (f in files) {
  if (f %in% seen) next
  group <- c(f, files[reach[f, ] & reach[, f] & files != f])
  seen <- c(seen, group)
  if (length(group) > 1L) {
    problems <- c(problems, paste0("a loop: ", paste(sort(group), collapse = ", ")))
  }
}

# Uses as the code is loaded need their file collated first.
for (f in files) {
  for (u in load_uses[[f]]) {
    to <- sub(".*[(](.*)[)]$", "\\1", u)
    if (match(to, order) > match(f, order)) {
      problems <- c(problems, sprintf("%s uses %s as the package is loaded, but %s is collated after it",
                                      f, u, to))
    }
  }
}

if (length(problems)) {
  cat("\nProblems:\n", paste0("  ", problems, "\n"), sep = "")
  quit(status = 1L)
}
cat("\nNo loop, no use upward, every use at load time collated first.\n")
