# Internal: the classed conditions. Every failure is a condition of class
# "velmora_error" whose message names the argument and, within a set, the
# element, and whose call is the user's call of the package's function.

velmora_error <- function(..., class = character(), call = user_call()) {
  msg <- paste0(...)
  stop(structure(class = c(class, "velmora_error", "error", "condition"),
                 list(message = msg, call = call)))
}

# The call of the innermost exported function on the stack, as the user
# wrote it, so that messages name that function and not a helper.
user_call <- function() {
  ns <- environment(user_call)
  exported <- mget(getNamespaceExports(ns), envir = ns)
  for (i in rev(seq_len(sys.nframe()))) {
    f <- sys.function(i)
    for (g in exported) if (identical(f, g)) return(sys.call(i))
  }
  NULL
}

# The same for warnings: class "velmora_warning" and the user's call.
velmora_warning <- function(..., class = character(), call = user_call()) {
  msg <- paste0(...)
  warning(structure(class = c(class, "velmora_warning", "warning", "condition"),
                    list(message = msg, call = call)))
}
