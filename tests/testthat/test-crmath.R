# Inputs at which the C library of Debian 12 (glibc 2.36) misrounds, found
# by tools/crmath-check --examples, with their correctly rounded results.
misrounded <- read.csv(text = "
fn,input,correct,platform
cos,0x3DE06E42,0x3F7E76E2,0x3F7E76E3
cos,0x3DF041CA,0x3F7E3D8D,0x3F7E3D8E
cos,0x3DF28A25,0x3F7E34F6,0x3F7E34F7
cos,0x3E147990,0x3F7D504E,0x3F7D504F
cos,0x3E76A0D9,0x3F789C5F,0x3F789C60
cos,0x3EF40571,0x3F63788A,0x3F637889
sin,0x3DCFB0FC,0x3DCF55E5,0x3DCF55E6
sin,0x3DDD631E,0x3DDCF4CD,0x3DDCF4CE
sin,0x3DDDD7FD,0x3DDD68FD,0x3DDD68FE
sin,0x3DE1CCDF,0x3DE157D4,0x3DE157D5
sin,0x3DEAEE4B,0x3DEA6A7A,0x3DEA6A7B
sin,0x3DEEE32D,0x3DEE5897,0x3DEE5898
log,0x3D50B117,0xC03E85A9,0xC03E85A8
log,0x3E72BD31,0xBFB8410B,0xBFB8410A
log,0x3F0AEA39,0xBF1C7F2F,0xBF1C7F30
log,0x3F140BA5,0xBF0C334E,0xBF0C334F
log,0x3F42C374,0xBE8BF9F9,0xBE8BF9F8
log,0x3F5ACEAA,0xBE20C0F7,0xBE20C0F6
acos,0x3BDD54B4,0x3FC83285,0x3FC83286
acos,0x3C6BC47C,0x3FC7384D,0x3FC7384E
acos,0x3C8A5AD9,0x3FC6E669,0x3FC6E668
acos,0x3CB6556E,0x3FC63675,0x3FC63676
acos,0x3CC7FC72,0x3FC5EFD5,0x3FC5EFD4
acos,0x3CCA6BC2,0x3FC5E617,0x3FC5E616
", colClasses = "character", strip.white = TRUE)
misrounded <- misrounded[nzchar(misrounded$fn), ]
hex <- function(x) as.numeric(paste0("0x", substring(x, 3)))

float_of <- function(bits) {
  signed <- ifelse(bits >= 2^31, bits - 2^32, bits)
  readBin(writeBin(as.integer(signed), raw(), size = 4), "double", size = 4, n = length(bits))
}
bits_of <- function(x) {
  b <- readBin(writeBin(x, raw(), size = 4), "integer", size = 4, n = length(x))
  ifelse(b < 0, b + 2^32, b)
}

test_that("the single-precision functions round correctly where the C library does not", {
  for (fn in unique(misrounded$fn)) {
    rows <- misrounded[misrounded$fn == fn, ]
    expect_identical(run_crmath(fn, hex(rows$input)), hex(rows$correct), label = fn)
  }
})

test_that("every listed input gives its listed result, whatever the fast path decides", {
  table <- file.path(test_path("..", "..", "inst", "include", "velmora"), "crmath_table.inc")
  skip_if_not(file.exists(table), "the library's sources are not at hand")
  lines <- readLines(table)
  fn <- NA_character_
  listed <- list()
  for (line in lines) {
    start <- regmatches(line, regexec("^static const Fix ([a-z]+)_fixes", line))[[1]]
    if (length(start)) fn <- start[2]
    pair <- regmatches(line, regexec("\\{0x([0-9A-F]{8})u, 0x([0-9A-F]{8})u\\}", line))[[1]]
    # the closing NaN key is never looked up
    if (length(pair) && pair[2] != "FFFFFFFF") {
      listed[[fn]] <- rbind(listed[[fn]], data.frame(input = pair[2], output = pair[3]))
    }
  }
  expect_setequal(names(listed), c("cos", "sin", "log", "acos", "sqrt"))
  for (fn in names(listed)) {
    rows <- listed[[fn]]
    expect_identical(run_crmath(fn, hex(paste0("0x", rows$input))), hex(paste0("0x", rows$output)),
                     label = fn)
  }
})

test_that("the kernels and the angles use the correctly rounded functions", {
  sin_rows <- misrounded[misrounded$fn == "sin", ]
  for (i in seq_len(nrow(sin_rows))) {
    theta <- float_of(hex(sin_rows$input[i]))
    expect_identical(run_kernels(theta, 1)$projection$value, float_of(hex(sin_rows$correct[i])))
  }
  acos_rows <- misrounded[misrounded$fn == "acos", ]
  for (i in seq_len(nrow(acos_rows))) {
    s <- float_of(hex(acos_rows$input[i]))
    expect_identical(prangles(matrix(1), matrix(s)), matrix(float_of(hex(acos_rows$correct[i]))))
  }
})

test_that("NaN, infinities, zeros and the ends of the domains", {
  nan <- function(fn, x) is.nan(float_of(run_crmath(fn, bits_of(x))))
  val <- function(fn, x) float_of(run_crmath(fn, bits_of(x)))
  for (fn in c("cos", "sin", "log", "acos", "sqrt")) expect_true(nan(fn, NaN), label = fn)
  expect_true(nan("cos", Inf))
  expect_true(nan("sin", -Inf))
  expect_true(nan("log", -1))
  expect_true(nan("acos", 1.5))
  expect_true(nan("sqrt", -1))
  expect_identical(val("log", c(0, Inf, 1)), c(-Inf, Inf, 0))
  expect_identical(run_crmath("log", 0x80000000), bits_of(-Inf))
  expect_identical(val("acos", c(1, -1, 0)), single_round(c(0, pi, pi / 2)))
  expect_identical(val("sqrt", c(0, Inf, 4, 2)), c(0, Inf, 2, single_round(sqrt(2))))
  expect_identical(run_crmath("sqrt", 0x80000000), 0x80000000)
  expect_identical(val("cos", 0), 1)
  expect_identical(run_crmath("sin", 0x80000000), 0x80000000)
  # the smallest subnormal
  expect_identical(val("sin", float_of(1)), float_of(1))
})

test_that("kernel sums are rounded after every product, in the order written", {
  set.seed(7)
  S <- function(x) single_round(sin(single_round(x)))
  R <- function(x) single_round(sqrt(single_round(x)))
  for (trial in 1:200) {
    theta <- sort(runif(sample(2:12, 1), 0, pi / 2))
    Tc <- 0
    Tp <- 0
    for (t in theta) {
      s <- S(t)
      Tc <- Tc + s * s
      h <- S(0.5 * t)
      Tp <- Tp + h * h
    }
    got <- run_kernels(theta, length(theta))
    expect_identical(got$chordal$value, R(Tc))
    expect_identical(got$procrustes$value, R(Tp) + R(Tp))
  }
})
