# The product kernel against a plain loop (a sum over the rows in row order
# of separately rounded products, from +0) and against R's crossprod() on the
# reference BLAS: the same bits in every entry, on every path.

# Entries of widely spread magnitudes, so that any other order of the sum,
# or a fused multiply-add, changes the bits; with zeros of both signs.
spread <- function(n, p) {
  v <- rnorm(n * p) * 2^sample(-24:24, n * p, replace = TRUE)
  v[sample(length(v), length(v) %/% 9)] <- 0
  v[sample(length(v), length(v) %/% 9)] <- -0
  matrix(v, n, p)
}

plain_product <- function(X, Y) {
  S <- matrix(0, ncol(X), ncol(Y))
  for (l in seq_len(nrow(X))) S <- S + outer(X[l, ], Y[l, ])
  S
}

bits <- function(M) writeBin(as.vector(M), raw())

reference_blas <- function() {
  blas <- extSoftVersion()[["BLAS"]]
  nzchar(blas) && grepl("^libR?blas\\.", basename(blas)) &&
    !grepl("openblas|mkl|atlas|blis|flexiblas|accelerate|veclib", blas, ignore.case = TRUE)
}

paths <- function() {
  info <- product_info()
  c(automatic = 0L, scalar = 1L, avx2 = if (isTRUE(info$avx2)) 2L)
}

# Column counts of the packed bases: P = 42, not a multiple of 4, and bases
# starting at every offset modulo 4.
packed_cols <- c(3L, 1L, 7L, 2L, 5L, 9L, 4L, 11L)
offsets <- c(0L, cumsum(packed_cols))
P <- sum(packed_cols)

# Ranges [c0, c1): every basis to the end, every start 0..5 with every width
# up to 33 (one column past the widest tile), and the empty range.
ranges <- unique(rbind(
  cbind(offsets[-length(offsets)], P),
  as.matrix(subset(expand.grid(c0 = 0:5, w = 1:33), c0 + w <= P, select = c(c0, w))) %*%
    matrix(c(1, 0, 1, 1), 2),
  c(7, 7)))

test_that("the kernel's products are the plain loop's bits on every path, tile and edge", {
  info <- product_info()
  # every row count up to a few, one past short tiles, and sums that go
  # back to the output between row blocks
  long <- 2 * info$row_block + 3
  cases <- rbind(expand.grid(n = c(1, 2, 3, 4, 5, 7, 16, 50), p1 = c(1:7, 12, 13, 20)),
                 expand.grid(n = long, p1 = c(1, 5, 7)))
  set.seed(14)
  for (k in seq_len(nrow(cases))) {
    n <- cases$n[k]; p1 <- cases$p1[k]
    X <- spread(n, p1)
    bases <- lapply(packed_cols, function(p) spread(n, p))
    Y <- do.call(cbind, bases)
    want <- plain_product(X, Y)
    for (path in paths()) {
      # the ranges that fail, so that one expectation reports them all
      bad <- character()
      for (r in seq_len(nrow(ranges))) {
        c0 <- ranges[r, 1]; c1 <- ranges[r, 2]
        got <- run_product(X, bases, c0, c1, path)
        if (!isTRUE(got$guards) ||
            !identical(bits(got$value), bits(want[, seq_len(c1 - c0) + c0, drop = FALSE]))) {
          bad <- c(bad, sprintf("[%d, %d)", c0, c1))
        }
      }
      expect_identical(bad, character(), info = sprintf("n = %d, p1 = %d, path %d", n, p1, path))
    }
  }
})

test_that("the test data tell the row order apart", {
  # a product summed in reverse row order differs: the comparisons above
  # would notice a kernel that sums in another order
  set.seed(15)
  X <- spread(200, 5)
  Y <- spread(200, 9)
  reversed <- plain_product(X[200:1, ], Y[200:1, ])
  expect_gt(mean(bits(reversed) != bits(plain_product(X, Y))), 0.05)
})

test_that("the pair product is the plain loop's bits for every shape", {
  set.seed(16)
  for (n in c(1, 3, 9, 130)) for (p1 in 1:7) for (p2 in c(1:9, 12, 13, 16, 17, 32, 33)) {
    X <- spread(n, p1)
    Y <- spread(n, p2)
    want <- bits(plain_product(X, Y))
    for (path in paths()) {
      got <- run_product_pair(X, Y, path)
      label <- sprintf("n = %d, p1 = %d, p2 = %d, path %d", n, p1, p2, path)
      expect_true(got$guards, info = label)
      expect_identical(bits(got$value), want, info = label)
    }
  }
})

test_that("the kernel's products are the reference BLAS's (crossprod)", {
  skip_if_not(reference_blas(), "R does not use the reference BLAS")
  set.seed(17)
  for (n in c(1, 2, 5, 33, 300)) for (p1 in c(1, 2, 3, 6, 7, 20)) {
    X <- spread(n, p1)
    bases <- lapply(packed_cols, function(p) spread(n, p))
    Y <- do.call(cbind, bases)
    for (path in paths()) {
      for (r in c(1, 2, 9, 40, nrow(ranges) - 1)) {
        c0 <- ranges[r, 1]; c1 <- ranges[r, 2]
        cols <- seq_len(c1 - c0) + c0
        got <- run_product(X, bases, c0, c1, path)$value
        # crossprod() on one column calls dgemv, on more dgemm
        expect_identical(bits(got), bits(crossprod(X, Y[, cols, drop = FALSE])),
                         info = sprintf("n = %d, p1 = %d, columns [%d, %d), path %d",
                                        n, p1, c0, c1, path))
      }
      for (j in c(1, 3)) {
        expect_identical(bits(run_product_pair(X, bases[[j]], path)$value),
                         bits(crossprod(X, bases[[j]])))
      }
    }
  }
})

test_that("no rows give zeros; a range past the packed columns is refused", {
  X <- matrix(0, 0, 3)
  bases <- list(matrix(0, 0, 2), matrix(0, 0, 5))
  for (path in paths()) {
    expect_identical(run_product(X, bases, 1, 7, path)$value, matrix(0, 3, 6))
    expect_identical(run_product_pair(X, bases[[2]], path)$value, matrix(0, 3, 5))
  }
  X <- matrix(1, 4, 2)
  bases <- list(matrix(1, 4, 3))
  expect_error(run_product(X, bases, 1, 4, 0L), "product columns out of range")
  expect_error(run_product(X, bases, 3, 2, 0L), "product columns out of range")
})
