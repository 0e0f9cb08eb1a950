# Whatever R value reaches a routine, the call ends in a result or an R
# error condition, and the session goes on.

# A vector whose attributes R itself would never accept: a serialized
# vector with an attribute "mid", patched into a "dim" of our choice.
forged <- function(x, dim) {
  template <- serialize(structure(x, mid = c(1234567L, 7654321L)), NULL, xdr = TRUE)
  hex <- function(v) writeBin(as.integer(v), raw(), size = 4, endian = "big")
  find <- function(pattern) {
    for (i in seq_len(length(template) - length(pattern) + 1)) {
      if (identical(template[i:(i + length(pattern) - 1)], pattern)) return(i)
    }
    stop("pattern not found")
  }
  name <- find(charToRaw("mid"))
  template[name:(name + 2)] <- charToRaw("dim")
  at <- find(hex(c(1234567L, 7654321L)))
  if (is.double(dim)) {
    # an integer dim of length 2 becomes a double one: type and payload
    head <- template[seq_len(at - 9)]
    header <- template[at - 8 + 0:3]
    header[4] <- as.raw(14L)  # REALSXP
    tail <- template[(at + 8):length(template)]
    return(unserialize(c(head, header, hex(2L), writeBin(dim, raw(), size = 8, endian = "big"),
                         tail)))
  }
  template[at:(at + 7)] <- hex(dim)
  unserialize(template)
}

setClass("VelmoraProbe", representation(x = "numeric"))
setClass("VelmoraDimmed", representation(dim = "integer"))

hostile_values <- function() {
  env <- new.env()
  assign("m", diag(2), envir = env)
  list(
    NULL, NA, NA_integer_, NA_real_, NA_character_, logical(), integer(), double(),
    character(), complex(), raw(), list(), TRUE, 1L, 1.5, 1i, as.raw(7), "chordal",
    c("a", "b"), sum, function(x) x, quote(x), quote(f(x)), expression(1, 2), env,
    globalenv(), emptyenv(), pairlist(1, 2), y ~ x, factor("a"), Sys.Date(),
    data.frame(a = 1:2), data.frame(), list(list(diag(2))), list(NULL), list(diag(2), "x"),
    matrix(list(1, 2, 3, 4), 2), matrix(1i, 2, 2), matrix(as.raw(1), 2, 2),
    matrix(character(), 0, 0), matrix(NA, 2, 2), matrix(NaN, 2, 1), matrix(Inf, 2, 2),
    array(1, c(2, 2, 2)), array(1, 2), new("VelmoraProbe", x = 1),
    new("VelmoraDimmed", dim = c(2L, 2L)), list(new("VelmoraDimmed", dim = c(1L, 1L))),
    getNativeSymbolInfo("_Velmora_cpp_pdist", "Velmora")$address,
    forged(as.double(1:4), c(-2L, -2L)), forged(as.double(1:4), c(2L, 3L)),
    forged(as.double(1:4), c(100000L, 100000L)), forged(as.double(1:4), c(NA, 2L)),
    forged(as.double(1:4), c(65536L, 65537L)), forged(as.double(1:4), c(2, 2)),
    forged(1:4, c(3L, 3L)), forged(c(TRUE, FALSE, TRUE, FALSE), c(1L, 5L)),
    forged(as.double(1:4), c(0L, 0L)), forged(as.double(1:4), c(4L, 1L)),
    rep(list(diag(2)), 3), structure(list(diag(2)), class = "weird"),
    list(forged(as.double(1:4), c(2L, 3L)))
  )
}

outcome_of <- function(expr) {
  tryCatch({
    force(expr)
    "result"
  }, error = function(e) "error", interrupt = function(e) "interrupt")
}

test_that("every routine ends in a result or an error for any argument", {
  values <- hostile_values()
  good <- diag(2)
  goods <- list(diag(2), diag(2)[, 1, drop = FALSE])
  for (v in values) {
    outcomes <- NULL
    console_of(suppressWarnings(outcomes <- c(
      outcome_of(prangles(v, good)), outcome_of(prangles(good, v)),
      outcome_of(pairdist(v, good, "chordal")), outcome_of(pairdist(good, good, v)),
      outcome_of(pdist(v, "chordal")), outcome_of(pdist(goods, v)),
      outcome_of(pdist2(v, goods, "chordal")), outcome_of(pdist2(goods, v, "chordal")),
      outcome_of(pdist2(goods, goods, v))
    )))
    expect_length(outcomes, 9)
    expect_true(all(outcomes %in% c("result", "error")))
  }
  # still sound afterwards
  expect_identical(pairdist(unit(3, 1), unit(3, 2), "chordal"), 1)
})

test_that("a dim that does not fit the vector is no matrix", {
  bad <- list(forged(as.double(1:4), c(-2L, -2L)), forged(as.double(1:4), c(2L, 3L)),
              forged(as.double(1:4), c(60000L, 60000L)), forged(1:4, c(3L, 3L)),
              forged(as.double(1:4), c(NA, 2L)), forged(as.double(1:4), c(2, 2)))
  for (b in bad) {
    expect_cpp_error(prangles(b, diag(2)), "Not a matrix.", "Rcpp::not_a_matrix")
    expect_cpp_error(pdist(list(diag(2), b), "chordal"), "Not a matrix.", "Rcpp::not_a_matrix")
  }
  # the size check still comes first for counts above the limit
  for (dim in list(c(65536L, 65537L), c(100000L, 100000L))) {
    expect_cpp_error(prangles(forged(as.double(1:4), dim), diag(2)), size_msg, "std::logic_error")
  }
  # fitting forged dims are matrices like any other
  expect_identical(prangles(forged(as.double(c(1, 0, 0, 0)), c(4L, 1L)), unit(4, 1)),
                   matrix(0, 1, 1))
})

escape <- NULL

test_that("an S4 object with a dim slot is a matrix of the wrong type", {
  s4 <- new("VelmoraDimmed", dim = c(2L, 2L))
  msg <- "Not compatible with requested type: [type=S4; target=double]."
  expect_cpp_error(prangles(diag(2), s4), msg, "Rcpp::not_compatible")
  expect_cpp_error(pdist2(list(diag(2)), list(diag(2), s4), "chordal"), msg, "Rcpp::not_compatible")
  # the RNG scope was left cleanly: random numbers still flow
  set.seed(1)
  a <- runif(1)
  set.seed(1)
  try(prangles(diag(2), s4), silent = TRUE)
  expect_identical(runif(1), a)
})

test_that("as.list methods that warn, fail, interrupt or jump away", {
  cls <- "velmora_hostile"
  obj <- structure(1, class = cls)
  msg <- "Could not convert using R function: as.list."
  on.exit(registerS3method("as.list", cls, function(x, ...) list(), envir = globalenv()))
  registerS3method("as.list", cls, function(x, ...) {
    warning("careful")
    list(diag(2), diag(2))
  }, envir = globalenv())
  expect_warning(res <- pdist(obj, "chordal"), "careful")
  expect_identical(res, matrix(0, 2, 2))
  old <- options(warn = 2)
  expect_cpp_error(pdist(obj, "chordal"), msg, "Rcpp::not_compatible")
  options(old)
  registerS3method("as.list", cls, function(x, ...) stop("no"), envir = globalenv())
  expect_cpp_error(pdist2(list(), obj, "chordal"), msg, "Rcpp::not_compatible")
  registerS3method("as.list", cls, function(x, ...) {
    signalCondition(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
    list()
  }, envir = globalenv())
  expect_identical(outcome_of(pdist(obj, "chordal")), "interrupt")
  # a jump straight through the library's frames
  registerS3method("as.list", cls, function(x, ...) escape("jumped"), envir = globalenv())
  got <- callCC(function(k) {
    escape <<- k
    pdist(obj, "chordal")
  })
  expect_identical(got, "jumped")
  # nested and recursive lists
  registerS3method("as.list", cls, function(x, ...) list(list(diag(2))), envir = globalenv())
  expect_cpp_error(pdist(obj, "chordal"), "Not a matrix.", "Rcpp::not_a_matrix")
  expect_identical(pairdist(unit(3, 1), unit(3, 2), "chordal"), 1)
})

test_that("names in any encoding are taken byte for byte and matched exactly", {
  X <- unit(3, 1)
  latin <- iconv("chordal", "UTF-8", "latin1")
  Encoding(latin) <- "latin1"
  expect_identical(pairdist(X, X, latin), 0)
  odd <- c("ch\u00f6rdal", "\u5f26", rawToChar(as.raw(c(0x63, 0xff, 0xfe))),
           iconv("ch\u00f6rdal", "UTF-8", "latin1"), strrep("x", 1e5))
  for (name in odd) {
    err <- tryCatch(pairdist(X, X, name), error = identity)
    expect_s3_class(err, "std::invalid_argument")
  }
  b <- "chordal"
  Encoding(b) <- "bytes"
  expect_identical(pairdist(X, X, b), 0)
})

test_that("the routines survive gctorture", {
  set.seed(5)
  X <- qr.Q(qr(matrix(rnorm(12), 4)))
  Y <- qr.Q(qr(matrix(rnorm(8), 4)))
  ref <- list(prangles(X, Y), pairdist(X, Y, "martin"), pdist(list(X, Y, X), "procrustes"),
              pdist2(list(X, Y), list(Y), "spectral"))
  obj <- structure(1, class = "velmora_torture")
  registerS3method("as.list", "velmora_torture", function(x, ...) list(X, Y), envir = globalenv())
  gctorture(TRUE)
  got <- list(prangles(X, Y), pairdist(X, Y, "martin"), pdist(list(X, Y, X), "procrustes"),
              pdist2(list(X, Y), list(Y), "spectral"))
  from_method <- pdist(obj, "chordal")
  err <- tryCatch(pdist(list(X, 1:3), "chordal"), error = identity)
  int <- pdist2(list(X * 1L), list(Y == 0), "chordal")
  gctorture(FALSE)
  expect_identical(got, ref)
  expect_identical(from_method, pdist(list(X, Y), "chordal"))
  expect_s3_class(err, "Rcpp::not_a_matrix")
  expect_identical(dim(int), c(1L, 1L))
})

# TRUE where the kernel refuses a single allocation of `bytes` outright
# (heuristic overcommit and more than RAM plus swap), rather than granting it.
refuses_allocation <- function(bytes) {
  mode <- tryCatch(readLines("/proc/sys/vm/overcommit_memory", warn = FALSE), error = function(e) "")
  info <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) character())
  kb <- function(key) {
    line <- grep(paste0("^", key, ":"), info, value = TRUE)
    if (length(line) == 0) return(NA)
    as.numeric(gsub("[^0-9]", "", line)) * 1024
  }
  identical(mode, "0") && isTRUE(bytes > kb("MemTotal") + kb("SwapTotal"))
}

test_that("a result too large for memory ends in a clean error, the session intact", {
  skip_on_cran()
  skip_under_memcheck()
  M <- 65536
  N <- 65535
  skip_if_not(refuses_allocation(M * N * 8), "this machine would grant the allocation")
  # the first pair would fail at once, should the allocation be granted after all
  data1 <- rep(list(matrix(0, 1, 1)), M)
  data2 <- rep(list(matrix(0, 2, 1)), N)
  err <- expect_cpp_error(pdist2(data1, data2, "chordal"), "std::bad_alloc", "std::bad_alloc")
  expect_identical(console_of(pdist2(data1, data2, "chordal")),
                   c("", "error: arma::memory::acquire(): out of memory"))
  big <- rep(list(matrix(1, 1, 1)), M)
  err <- tryCatch(subspace_pdist2(big, big[1:N], progress = FALSE), error = identity)
  expect_s3_class(err, "velmora_size_error")
  expect_match(conditionMessage(err), "more than can be allocated", fixed = TRUE)
  rm(data1, data2, big)
  invisible(gc())
  expect_identical(pairdist(unit(3, 1), unit(3, 2), "chordal"), 1)
  expect_identical(dim(pdist(rep(list(unit(3, 1)), 10), "chordal")), c(10L, 10L))
})

test_that("empty bases at every routine: the same results, and no undefined behaviour", {
  empty <- matrix(0, 5, 0)
  e1 <- diag(5)[, 1, drop = FALSE]
  no_rows <- matrix(0, 0, 3)
  last_only <- c("asimov", "projection", "spectral")
  for (m in metric_names) {
    for (pair in list(list(empty, e1), list(e1, empty), list(empty, empty))) {
      if (m %in% last_only) {
        expect_cpp_error(pairdist(pair[[1]], pair[[2]], m), bounds_msg, "std::logic_error")
        expect_cpp_error(pdist(pair, m), bounds_msg, "std::logic_error")
        expect_cpp_error(pdist2(pair[1], pair[2], m), bounds_msg, "std::logic_error")
      } else {
        expect_identical(pairdist(pair[[1]], pair[[2]], m), 0)
        expect_identical(pdist(pair, m), matrix(0, 2, 2))
        expect_identical(pdist2(pair[1], pair[2], m), matrix(0, 1, 1))
      }
    }
  }
  expect_identical(prangles(empty, e1), matrix(numeric(), 0, 1))
  expect_identical(prangles(no_rows, matrix(0, 0, 2)), matrix(1.5707963705062866, 2, 1))
  expect_identical(.Call(routine("angles"), no_rows, matrix(0, 0, 2), TRUE), matrix(pi / 2, 2, 1))
  expect_identical(.Call(routine("angles"), empty, e1, TRUE), matrix(numeric(), 0, 1))
  # rows that do not match stay Armadillo's size error, empty or not
  # (the original routine writes Armadillo's error line before the error)
  console <- console_of(err <- tryCatch(prangles(matrix(0, 4, 0), e1), error = identity))
  expect_s3_class(err, "std::logic_error")
  expect_match(conditionMessage(err), "incompatible matrix dimensions: 0x4 and 5x1")
  expect_identical(console, c("", paste("error:", conditionMessage(err))))
})

test_that("the set routine ends in a result or an error for any element or argument", {
  good <- diag(2)
  for (v in hostile_values()) {
    outcomes <- NULL
    console_of(suppressWarnings(outcomes <- c(
      outcome_of(.Call(routine("bases"), list(good, v), 2L, TRUE, 2L)),
      outcome_of(.Call(routine("bases"), list(v, good), 2L, FALSE, 2L)),
      outcome_of(.Call(routine("bases"), v, 2L, TRUE, 1L)),
      outcome_of(.Call(routine("bases"), list(good), v, TRUE, 1L)),
      outcome_of(.Call(routine("bases"), list(good), 2L, v, 1L)),
      outcome_of(.Call(routine("bases"), list(good), 2L, TRUE, v))
    )))
    expect_true(all(outcomes %in% c("result", "error")))
  }
  # elements it cannot take as they are come back by position, untouched
  forged_set <- list(good, forged(as.double(1:4), c(2L, 3L)), forged(as.double(1:4), c(-2L, -2L)),
                     forged(as.double(1:4), c(2, 2)), forged(as.double(1:4), c(NA, 2L)))
  expect_identical(.Call(routine("bases"), forged_set, 2L, TRUE, 2L)$odd, 2:5)
})

test_that("a dim() that does not fit the data is a classed error, not a recycled matrix", {
  cls <- "velmora_dimmed"
  dims <- list(c(4L, 2L), c(-1L, 2L), c(NA, 2L), c(2.5, 2), c(3L, 0L))
  on.exit(registerS3method("dim", cls, function(x) NULL, envir = globalenv()))
  six <- structure(as.double(1:6), class = cls)
  good <- unit(4, 1)
  calls <- alist(principal_angles(six, good), subspace_pdist(list(good, good, six)),
                 subspace_pdist2(list(good), list(six), orthonormalize = FALSE))
  out <- character()
  for (d in dims) {
    registerS3method("dim", cls, function(x) d, envir = globalenv())
    out <- c(out, capture.output(errors_of(calls, "velmora_dim_error")))
  }
  # a dim() that fits is taken, as for any classed matrix
  registerS3method("dim", cls, function(x) c(3L, 2L), envir = globalenv())
  expect_identical(principal_angles(six, unit(3, 1)), principal_angles(matrix(1:6, 3), unit(3, 1)))
  # forged dim attributes, where no method is involved
  for (b in list(forged(as.double(1:4), c(2L, 3L)), forged(as.double(1:4), c(-2L, -2L)))) {
    out <- c(out, capture.output(errors_of(alist(subspace_pdist(list(diag(2), b))),
                                           "velmora_dim_error")))
  }
  expect_snapshot(cat(out, sep = "\n"))
  # a forged double dim that fits is a matrix like any other
  expect_identical(subspace_pdist2(list(diag(2)), list(forged(as.double(c(1, 0, 0, 1)), c(2, 2)))),
                   subspace_pdist2(list(diag(2)), list(diag(2))))
})

test_that("the memory routines end in a result or an error for any argument", {
  good <- list(10, 2, 100, TRUE, 1L)
  for (v in hostile_values()) {
    outcomes <- NULL
    console_of(suppressWarnings(outcomes <- c(
      vapply(seq_along(good), function(i) {
        args <- good
        args[i] <- list(v)
        outcome_of(do.call(.Call, c(list(routine("mean_memory")), args)))
      }, ""),
      outcome_of(.Call(routine("can_allocate"), v))
    )))
    expect_true(all(outcomes %in% c("result", "error")))
  }
  # sizes no allocation can meet are refused, not attempted
  for (bytes in c(-1, NaN, Inf, 1e19)) expect_false(.Call(routine("can_allocate"), bytes))
  expect_true(.Call(routine("can_allocate"), 1024))
  expect_false(.Call(routine("mean_memory"), 70000, 1, 70000, FALSE, 1L)$memory$fits)
})
