# Internal: complex bases. A complex n x p basis X travels through jobs,
# blocks, threads, workers and futures as the real 2n x p matrix
# [Re X; Im X], with the precision flag marked complex; the compiled engine
# takes that pair of halves as one complex basis. The manifold functions
# and the principal vectors of complex bases are computed here, with R's
# own complex LAPACK (svd(), qr()).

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
# precision, for real bases.
bounded_search <- function(double) isTRUE(double) && !isTRUE(attr(double, "complex"))

# An orthonormal basis of the span of a complex X (n x p), the Q of its
# Householder QR as qr.Q(qr(X)) gives it, with its numerical rank: the
# diagonal of R against its largest entry, at qr()'s own tolerance.
complex_q <- function(X) {
  q <- qr(X)
  r <- abs(diag(qr.R(q)))
  rank <- if (!length(r) || !(max(r) > 0)) 0L else sum(r > 1e-7 * max(r))
  list(Q = qr.Q(q), rank = rank)
}

# max |X^H X - I|, the orthonormality check of real bases, for complex X.
complex_deviation <- function(X) {
  max(Mod(crossprod(Conj(X), X) - diag(ncol(X))))
}

# The principal vectors of complex orthonormal X and Y (n x p1, n x p2):
# from the singular value decomposition of X^H Y, the angles those of the
# engine.
complex_vectors <- function(X, Y, angles) {
  k <- min(ncol(X), ncol(Y))
  s <- svd(crossprod(Conj(X), Y), nu = k, nv = k)
  list(angles = angles, X = X %*% s$u, Y = Y %*% s$v)
}

# The part of Y outside span(X), projected twice: the second projection
# removes the rounding of the first within span(X).
outside <- function(X, Y) {
  B <- Y - X %*% crossprod(Conj(X), Y)
  B - X %*% crossprod(Conj(X), B)
}

# Log_X(Y) on the complex Grassmannian: with (I - X X^H) Y (X^H Y)^-1 =
# U diag(tan theta) V^H, the tangent U diag(theta) V^H. `orthogonal`: some
# angle is pi/2 (X^H Y singular), where the map is not unique.
complex_log <- function(X, Y) {
  M <- crossprod(Conj(X), Y)
  s <- svd(M)
  orthogonal <- !(min(s$d) > 1e-14 * max(1, max(s$d)))
  # the inverse through the SVD, with the singular directions of M kept
  # within the tangent's span where M is singular
  d <- ifelse(s$d > 0, 1 / pmax(s$d, 1e-300), 0)
  K <- outside(X, Y) %*% s$v %*% (d * t(Conj(s$u)))
  k <- svd(K)
  list(value = k$u %*% (atan(k$d) * t(Conj(k$v))), orthogonal = orthogonal)
}

# Exp_X(V): with V = U diag(s) W^H, X W cos(s) W^H + U sin(s) W^H.
complex_exp <- function(X, V) {
  s <- svd(V)
  (X %*% s$v) %*% (cos(s$d) * t(Conj(s$v))) + s$u %*% (sin(s$d) * t(Conj(s$v)))
}

# Points at the fractions t of the arc from X to Y.
complex_geodesic <- function(X, Y, t) {
  l <- complex_log(X, Y)
  list(points = lapply(t, function(u) complex_exp(X, u * l$value)),
       orthogonal = l$orthogonal)
}

# The chordal mean (the top p left singular vectors of the bases side by
# side, each scaled by the root of its weight) and the Karcher mean from it
# (steps along the weighted mean of the log maps until its norm falls
# below tol). Every step is invariant under X -> X U for unitary U.
complex_mean <- function(bases, weights, karcher, tol, maxit) {
  p <- ncol(bases[[1L]])
  wide <- do.call(cbind, Map(function(X, w) sqrt(w) * X, bases, weights))
  mu <- svd(wide, nu = p, nv = 0)$u
  if (!karcher) return(list(basis = mu))
  total <- sum(weights)
  iterations <- 0L
  orthogonal <- 0L
  repeat {
    logs <- lapply(bases, function(X) complex_log(mu, X))
    G <- Reduce(`+`, Map(function(l, w) w * l$value, logs, weights)) / total
    gradient <- sqrt(sum(Mod(G)^2))
    orthogonal <- sum(vapply(logs, function(l) l$orthogonal, NA))
    if (gradient <= tol || iterations >= maxit) break
    mu <- complex_exp(mu, G)
    # kept orthonormal to rounding from step to step
    mu <- qr.Q(qr(mu))
    iterations <- iterations + 1L
  }
  list(basis = mu, iterations = iterations, gradient = gradient,
       converged = gradient <= tol, orthogonal = orthogonal, stalled = FALSE, rounding = 0)
}
