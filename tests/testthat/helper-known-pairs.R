# Pairs of subspaces with known angles, and each metric's formula at
# given angles, for the tests of double precision.

# Subspaces with known angles: X = the first p unit vectors, column i of Y
# = c_i e_i + s_i e_(p+i); the exact angles are atan2(s, c) of the stored
# doubles. `extra` adds columns to X orthogonal to Y (different dimensions);
# `rotate` turns both bases by one random orthogonal matrix; `turn` turns
# each basis within its own span, so that no basis vector is a principal one.
known_pair <- function(theta, extra = 0, rotate = TRUE, seed = 40, turn = FALSE) {
  p <- length(theta)
  n <- 2 * p + extra + 2
  c <- cos(theta)
  s <- sin(theta)
  c[theta == pi / 2] <- 0
  s[theta == pi / 2] <- 1
  X <- diag(n)[, c(seq_len(p), 2 * p + seq_len(extra)), drop = FALSE]
  Y <- matrix(0, n, p)
  Y[cbind(seq_len(p), seq_len(p))] <- c
  Y[cbind(p + seq_len(p), seq_len(p))] <- s
  set.seed(seed)
  if (turn) {
    X <- X %*% qr.Q(qr(matrix(rnorm(ncol(X)^2), ncol(X))))
    Y <- Y %*% qr.Q(qr(matrix(rnorm(p^2), p)))
  }
  if (rotate) {
    Q <- qr.Q(qr(matrix(rnorm(n * n), n)))
    X <- Q %*% X
    Y <- Q %*% Y
  }
  list(X = X, Y = Y, angles = sort(atan2(s, c)))
}

# The angles of the closed-form cases: tiny to pi/2, several at once
# (bench/closed-form.R measures them too).
angle_cases <- list(
  spread = c(1e-15, 1e-12, 1e-8, 1e-6, 1e-4, 0.01, 0.5, 1, 1.4, pi / 2),
  # small and large together: the branch follows each angle's size
  mixed = c(1e-8, 1.4),
  near_quarter = c(pi / 4 - 1e-9, pi / 4 + 1e-9),
  zero = c(0, 0, 1e-10),
  orthogonal = c(pi / 2, pi / 2),
  one_small = 3e-9,
  one_large = 1.5
)

# Each metric's formula at the given angles, in forms independent of the
# library's: 1 - prod(1 - s_i^2) by a recurrence, cos as 1 - 2 sin^2(t/2).
reference_metric <- function(theta, metric) {
  s2 <- sin(theta)^2
  s2[theta >= pi / 2] <- 1
  q <- 0
  for (x in s2) q <- q + x * (1 - q)
  half <- sin(theta / 2)^2
  # near 0 through the half angle; from pi/4 on, cos itself is accurate
  log_cos <- ifelse(theta < pi / 4, log1p(-2 * half), log(cos(theta)))
  log_cos[theta >= pi / 2] <- -Inf
  switch(metric,
    asimov = max(theta),
    binetcauchy = sqrt(q),
    chordal = sqrt(sum(s2)),
    # near pi/2 from the product of the cosines, which 1 - q would lose
    fubinistudy = if (q < 0.5) asin(sqrt(q)) else acos(prod(pmax(cos(theta), 0))),
    geodesic = sqrt(sum(theta^2)),
    martin = sqrt(-2 * sum(log_cos)),
    procrustes = 2 * sqrt(sum(half)),
    projection = sqrt(s2[which.max(theta)]),
    spectral = 2 * sin(max(theta) / 2)
  )
}
