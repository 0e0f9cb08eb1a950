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

# Every path this CPU can run, the widest last: automatic, scalar, SSE2,
# AVX2, AVX-512.
paths <- function() {
  info <- product_info()
  c(automatic = 0L, scalar = 1L, sse2 = if (isTRUE(info$sse2)) 4L,
    avx2 = if (isTRUE(info$avx2)) 2L,
    avx512 = if (isTRUE(info$avx512)) 3L)
}

# Column counts of the packed bases: P = 75, not a multiple of 8, bases
# starting at every offset modulo 8, and more columns than the widest tile.
packed_cols <- c(3L, 1L, 7L, 2L, 5L, 9L, 4L, 11L, 6L, 8L, 19L)
offsets <- c(0L, cumsum(packed_cols))
P <- sum(packed_cols)

# Ranges [c0, c1): every basis to the end; from starts 0 and 5, every
# width up to 66, two past the widest tile (8 vectors of 8), so that every
# edge of every tile width is met; from every other start 1..8 (every offset
# in a panel, and one panel on) the widths around tile edges; and the empty
# range.
edge_widths <- c(1:4, 7:9, 24, 25, 33, 47, 48, 63:66)
all_ranges <- unique(rbind(
  cbind(offsets[-length(offsets)], P),
  cbind(rep(c(0, 5), each = 66), rep(c(0, 5), each = 66) + 1:66),
  cbind(rep(c(1:4, 6:8), each = length(edge_widths)),
        rep(c(1:4, 6:8), each = length(edge_widths)) + edge_widths),
  c(7, 7)))
# A few of them, for the cases where the rows, not the columns, matter.
some_ranges <- all_ranges[c(seq_along(offsets[-1]), 12, 31, 77, 150, 233, nrow(all_ranges)), ]

# Rows that fail, for one expectation that reports them all.
failed_ranges <- function(X, bases, want, ranges, path) {
  bad <- character()
  for (r in seq_len(nrow(ranges))) {
    c0 <- ranges[r, 1]; c1 <- ranges[r, 2]
    got <- run_product(X, bases, c0, c1, path)
    if (!isTRUE(got$guards) ||
        !identical(bits(got$value), bits(want[, seq_len(c1 - c0) + c0, drop = FALSE]))) {
      bad <- c(bad, sprintf("[%d, %d)", c0, c1))
    }
  }
  bad
}

test_that("the kernel's products are the plain loop's bits on every path, tile and edge", {
  info <- product_info()
  # three passes with sums put aside between them
  long <- 2 * info$row_block + 3
  # columns of X: one tile of every height of every path (1 to 8), two and
  # three tiles of unequal heights, and 600, whose sums put aside between
  # passes fill more than one group of tiles on every path
  cases <- rbind(
    data.frame(n = 5, p1 = c(1:9, 13, 17, 20), ranges = "all"),
    data.frame(expand.grid(n = c(1, 2, 3, 4, 7, 16, 50), p1 = c(1, 3, 6, 8, 20)), ranges = "some"),
    data.frame(expand.grid(n = long, p1 = c(1, 5, 7, 20)), ranges = "all"),
    data.frame(n = long, p1 = 600, ranges = "some"))
  set.seed(14)
  for (k in seq_len(nrow(cases))) {
    n <- cases$n[k]; p1 <- cases$p1[k]
    X <- spread(n, p1)
    bases <- lapply(packed_cols, function(p) spread(n, p))
    want <- plain_product(X, do.call(cbind, bases))
    ranges <- if (cases$ranges[k] == "all") all_ranges else some_ranges
    for (path in paths()) {
      expect_identical(failed_ranges(X, bases, want, ranges, path), character(),
                       info = sprintf("n = %d, p1 = %d, path %d", n, p1, path))
    }
  }
})

test_that("a block product gives each basis of X its own plain-loop bits", {
  info <- product_info()
  # bases of X of mixed widths, tiles of one basis never mixed with
  # another's; one with no columns; as many as one block takes
  blocks <- list(c(1, 3, 7, 2, 13), c(5, 0, 1), rep(1, info$max_block), c(20, 20, 6),
                 c(4, 4, 4, 4, 4, 4, 4, 4))
  set.seed(18)
  for (n in c(3, 50, 2 * info$row_block + 1)) {
    bases <- lapply(packed_cols, function(p) spread(n, p))
    Y <- do.call(cbind, bases)
    for (b in seq_along(blocks)) {
      xs <- lapply(blocks[[b]], function(p) spread(n, p))
      for (r in c(1, 5, 30, nrow(all_ranges))) {
        c0 <- all_ranges[r, 1]; c1 <- all_ranges[r, 2]
        cols <- seq_len(c1 - c0) + c0
        want <- unlist(lapply(xs, function(X) as.vector(plain_product(X, Y[, cols, drop = FALSE]))))
        for (path in paths()) {
          got <- run_product_block(xs, bases, c0, c1, path)
          label <- sprintf("n = %d, block %d, columns [%d, %d), path %d", n, b, c0, c1, path)
          expect_true(got$guards, info = label)
          expect_identical(bits(got$value), bits(want), info = label)
        }
      }
    }
  }
  too_many <- lapply(seq_len(info$max_block + 1), function(i) matrix(1, 4, 1))
  expect_error(run_product_block(too_many, list(matrix(1, 4, 2)), 0, 2, 0L),
               "too many bases for one product")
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
  for (n in c(1, 3, 130)) for (p1 in 1:9) for (p2 in c(1:9, 16, 17, 33, 64, 65)) {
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
      for (r in c(1, 2, 9, 40, nrow(all_ranges) - 1)) {
        c0 <- all_ranges[r, 1]; c1 <- all_ranges[r, 2]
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

# The library in a child R with VELMORA_PRODUCT_PATH set: the path it says
# it takes, and its results on the reference inputs and on sets long
# enough for several passes, in both precisions and on two threads.
results_on_path <- function(path, inputs, dir) {
  script <- file.path(dir, paste0(path, ".R"))
  out <- file.path(dir, paste0(path, ".rds"))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressMessages(library(Velmora))",
    sprintf("args <- readRDS(%s)", deparse(file.path(dir, "inputs.rds"))),
    "reference_results <- args$reference_results",
    "options(velmora.threads = 2)",
    "path <- .Call(get('_Velmora_cpp_product_path', envir = asNamespace('Velmora')))",
    sprintf("saveRDS(list(path = path, results = args$f(args$inputs)), %s)", deparse(out))),
    script)
  env <- paste0("VELMORA_PRODUCT_PATH=", path)
  status <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script), env = env,
                    stdout = FALSE, stderr = FALSE)
  if (!identical(status, 0L) || !file.exists(out)) return(NULL)
  readRDS(out)
}

test_that("the library gives the same bits on every product path", {
  skip_on_cran()
  # child processes, which a memory checker does not follow (and whose CPU
  # it does not emulate)
  skip_under_memcheck()
  info <- product_info()
  inputs <- reference_inputs()
  set.seed(19)
  long <- 2 * info$row_block + 5
  inputs$sets <- c(inputs$sets, list(lapply(1:30, function(i) qr.Q(qr(matrix(rnorm(long * (1 + i %% 5)), long))))))
  # nearly identical bases take the sine step on every pair: widths across
  # its blocks of four columns and past the 32 whose sums it keeps on the
  # stack, rows that leave every kind of remainder and (1000) several runs
  # of rows in the sine step and the QR
  inputs$near <- lapply(c(45, 1000, 53), function(n) {
    centre <- matrix(rnorm(n * 34), n)
    lapply(c(1, 3, 4, 5, 9, 11, 2, 7, 34), function(p) {
      qr.Q(qr(centre[, seq_len(p), drop = FALSE] + 1e-7 * rnorm(n * p)))
    })
  })
  both <- function(inputs) {
    list(reference = reference_results(inputs),
         near = lapply(inputs$near, function(s) {
           lapply(c("chordal", "geodesic"), function(m) subspace_pdist2(s, s, m, FALSE, progress = FALSE))
         }),
         long = lapply(c("double", "single"), function(precision) {
           s <- inputs$sets[[length(inputs$sets)]]
           list(as.vector(subspace_pdist(s, "chordal", FALSE, precision, progress = FALSE)),
                subspace_pdist2(s[1:9], s, "geodesic", FALSE, precision, progress = FALSE))
         }))
  }
  dir <- tempfile("velmora-paths")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  environment(both) <- globalenv()
  rr <- reference_results
  environment(rr) <- globalenv()
  saveRDS(list(inputs = inputs, f = both, reference_results = rr), file.path(dir, "inputs.rds"))
  environment(both) <- environment()
  here <- both(inputs)
  expect_identical(.Call(routine("product_path")), info$automatic)
  wanted <- names(paths())[-1]
  for (path in c(wanted, "none")) {
    got <- results_on_path(path, inputs, dir)
    expect_false(is.null(got), info = path)
    # a name the library does not know leaves it on the widest path
    expect_identical(got$path, if (path == "none") wanted[[length(wanted)]] else path)
    expect_identical(got$results, here, info = path)
  }
})

test_that("distance matrices formed a block of rows at a time are each pair's own distance", {
  info <- product_info()
  set.seed(20)
  # rows enough for several passes; widths that make blocks of one to
  # many rows
  n <- 2 * info$row_block + 5
  widths <- c(1, 1, 3, 20, 2, 1, 5, 33, 1, 4, 1, 1, 2, 7, 1)
  set <- lapply(widths, function(p) qr.Q(qr(matrix(rnorm(n * p), n))))
  # near copies, whose pairs with their originals pass the shortcut of
  # chordal from ||X'Y|| by and take the sine step
  set <- c(set, lapply(set[c(3, 8, 10)], function(B) qr.Q(qr(B + 1e-7 * rnorm(length(B))))))
  for (precision in c("double", "single")) {
    each <- outer(seq_along(set), seq_along(set), Vectorize(function(i, j) {
      subspace_dist(set[[i]], set[[j]], "chordal", FALSE, precision)
    }))
    for (threads in c(1, 3)) {
      D <- as.matrix(subspace_pdist(set, "chordal", FALSE, precision, progress = FALSE,
                                    threads = threads))
      # pair (i, j), i < j, is the distance from basis i to basis j
      expect_identical(D[lower.tri(D)], t(each)[lower.tri(each)])
      expect_identical(subspace_pdist2(set[3:9], set, "chordal", FALSE, precision, progress = FALSE,
                                       threads = threads), unname(each[3:9, ]))
    }
  }
})
