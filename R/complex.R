# Internal: complex bases. A complex n x p basis X travels through jobs,
# blocks, threads, workers and futures as the real 2n x p matrix
# [Re X; Im X], with the precision flag marked complex; the compiled engine
# takes that pair of halves as one complex basis. The principal vectors and
# the manifold entries take them marked by mark_complex().

# A complex basis as its stacked halves, and back.
stack_complex <- function(X) {
  out <- rbind(Re(X), Im(X))
  dimnames(out) <- NULL
  out
}

unstack_complex <- function(S) {
  n <- nrow(S) %/% 2L
  top <- seq_len(n)
  matrix(complex(real = S[top, , drop = FALSE], imaginary = S[n + top, , drop = FALSE]),
         n, ncol(S))
}

# A stacked basis, or a list of them, marked for the compiled entries that
# real and complex bases share (vectors, log, exp, geodesic, mean).
mark_complex <- function(x) structure(x, complex = TRUE)

# The precision flag of the compiled entries for bases that are complex or
# not: double precision alone takes complex ones.
complex_flag <- function(double, complex) {
  if (!isTRUE(complex)) return(double)
  if (!isTRUE(double)) {
    velmora_error("`precision` = \"single\" is for real bases: complex bases are taken in ",
                  "double precision; use precision = \"double\"",
                  class = "velmora_precision_error")
  }
  structure(TRUE, complex = TRUE)
}

# Whether a search may drop pairs by the bound from X'Y: in double
# precision, for real bases, unless options(velmora.bounds = FALSE) asks for
# every pair's angles (the same lists, the way to check that they are).
bounded_search <- function(double) {
  isTRUE(double) && !isTRUE(attr(double, "complex")) && !isTRUE(attr(double, "unbounded"))
}

# The precision flag of a search, marked for the compiled entries where
# options(velmora.bounds = FALSE) turns the bound off.
search_flag <- function(double) {
  if (search_bounds()) double else structure(double, unbounded = TRUE)
}

# An orthonormal basis of the span of a complex X (n x p), the Q of its
# Householder QR as qr.Q(qr(X)) gives it, with its numerical rank: the
# diagonal of R against its largest entry, at qr()'s own tolerance.
complex_q <- function(X) {
  q <- qr(X)
  r <- abs(diag(qr.R(q)))
  rank <- if (!length(r) || !(max(r) > 0)) 0L else sum(r > 1e-7 * max(r))
  list(Q = qr.Q(q), rank = rank)
}

