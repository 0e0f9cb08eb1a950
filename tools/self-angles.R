# The angles of a subspace against itself: not exactly 0 in double precision,
# but about the orthonormality error of the basis that qr() gives, which grows
# with the number of rows. Prints, for each n, the largest and the median
# angle of X against itself over p = 1..10 and many random matrices X,
# beside the largest entry of crossprod(qr.Q(qr(X))) - I: the figures quoted
# in ?principal_angles.
#   Rscript tools/self-angles.R
library(Velmora)
set.seed(1)
ns <- c(10, 100, 1000, 10000)
per_p <- c(500, 200, 100, 30)
eps <- .Machine$double.eps
out <- do.call(rbind, lapply(seq_along(ns), function(i) {
  n <- ns[i]
  one <- function(p) {
    X <- matrix(rnorm(n * p), n)
    Q <- qr.Q(qr(X))
    c(same = max(principal_angles(X, X)), qr = max(abs(crossprod(Q) - diag(p))))
  }
  m <- vapply(rep(1:10, each = per_p[i]), one, numeric(2))
  data.frame(n = n, matrices = ncol(m), largest = max(m["same", ]),
             median = stats::median(m["same", ]), qr_error = max(m["qr", ]),
             largest_per_sqrt_n_eps = max(m["same", ]) / (sqrt(n) * eps))
}))
print(format(out, digits = 3), row.names = FALSE)
