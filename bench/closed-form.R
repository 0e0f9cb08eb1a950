# The accuracy of double-precision angles on pairs whose angles are known in
# closed form: the cases of tests/testthat/test-double.R (angles from 1e-15
# to pi/2, bases of 4 to 24 rows), each under many random rotations, with
# turned bases, both orders of the pair, orthonormalize = TRUE and FALSE,
# and spanning sets that are not orthonormal. Prints the largest absolute
# error in units of .Machine$double.eps, by case and in all.
#   Rscript bench/closed-form.R [rotations]   (default 100; 1000 takes about a
#   minute; run from the checkout)
library(Velmora)
source(file.path("tests", "testthat", "helper-known-pairs.R"))
args <- commandArgs(TRUE)
rotations <- if (length(args)) as.integer(args[[1]]) else 100L
cases <- angle_cases
eps <- .Machine$double.eps
off <- function(got, want) max(abs(got - want)) / eps
rows <- list()
for (seed in 40L + seq_len(rotations) - 1L) {
  for (name in names(cases)) {
    for (extra in c(0, 2)) {
      for (turn in c(FALSE, TRUE)) {
        cs <- known_pair(cases[[name]], extra, seed = seed, turn = turn)
        for (ortho in c(TRUE, FALSE)) {
          err <- max(off(principal_angles(cs$X, cs$Y, orthonormalize = ortho), cs$angles),
                     off(principal_angles(cs$Y, cs$X, orthonormalize = ortho), cs$angles))
          rows[[length(rows) + 1L]] <- data.frame(case = name, bases = if (ortho) {
            "orthonormalised"
          } else {
            "orthonormal as given"
          }, err = err)
        }
        set.seed(seed + 1L)
        R <- diag(ncol(cs$X)) + matrix(runif(ncol(cs$X)^2, -0.3, 0.3), ncol(cs$X))
        rows[[length(rows) + 1L]] <- data.frame(
          case = name, bases = "spanning, not orthonormal",
          err = off(principal_angles(cs$X %*% R, cs$Y * 3), cs$angles))
      }
    }
  }
}
d <- do.call(rbind, rows)
cat("largest |angle - exact| / .Machine$double.eps\n\nby case:\n")
print(aggregate(err ~ case, d, max), digits = 3, row.names = FALSE)
cat("\nby kind of basis:\n")
print(aggregate(err ~ bases, d, max), digits = 3, row.names = FALSE)
cat(sprintf("\n%d pairs (%d rotations): largest %.2f, median %.2f\n", nrow(d), rotations,
            max(d$err), stats::median(d$err)))
