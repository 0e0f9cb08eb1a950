#!/usr/bin/env Rscript
# Writes the table of metrics in R/docs-metrics.R (the part between its two
# markers) from the compiled metric table of the installed Velmora, then
# `make docs` puts it into the help. Run from the checkout:
#   Rscript tools/make-metrics-docs.R
ns <- asNamespace("Velmora")
file <- file.path("R", "docs-metrics.R")
lines <- readLines(file)
marks <- ns$metric_docs_marks
at <- match(marks, lines)
if (anyNA(at) || at[[2]] < at[[1]]) stop(file, " lacks the markers of the generated part")
lines <- c(lines[seq_len(at[[1]])], ns$metric_docs(ns$metric_info),
           lines[at[[2]]:length(lines)])
writeLines(lines, file)
cat("wrote", file, "\n")
