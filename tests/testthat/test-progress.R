# What a terminal shows after the stderr text: "\r" returns to the start of
# the line, and the new text overwrites only as many characters as it has.
redraws <- function(text) {
  parts <- strsplit(paste(text, collapse = "\n"), "\r", fixed = TRUE)[[1]]
  sub("\n$", "", parts[nzchar(parts)])
}

covers_each_previous <- function(parts) {
  all(nchar(parts[-1]) >= nchar(parts[-length(parts)]))
}

test_that("every redraw of the bar covers the one before it", {
  # a clock that jumps: hours, then seconds left, then done
  out <- scripted_bar(c(0, 10, 3000, 3001, 3002), function(b) {
    b$add(0.1)    # 10 s for 0.1%: hours left
    b$add(98.9)   # 99% after 3000 s: seconds left
    b$add(0.5)
    b$finish()
  })
  parts <- redraws(out)
  expect_length(parts, 5)
  expect_match(parts[1], "estimating time left", fixed = TRUE)
  expect_match(parts[2], "  2h 46m left", fixed = TRUE)
  expect_match(parts[3], " 99%  30s left", fixed = TRUE)
  expect_match(parts[5], "100%  done in 50m 02s", fixed = TRUE)
  expect_true(covers_each_previous(parts))
  # the padding is blanks after the text, not a longer text
  expect_identical(trimws(parts[3], "right"), paste0("[", strrep("=", 29), " ]  99%  30s left"))
  # the finished line ends the line
  expect_match(paste(out, collapse = "\n"), "done in 50m 02s *$")
  # nothing is drawn when progress is off, whatever is asked
  quiet <- capture.output(type = "message", {
    b <- asNamespace("Velmora")$progress_bar(10, FALSE, min_interval = 0)
    b$start(); b$add(5); b$finish(); b$abandon()
  })
  expect_identical(quiet, character())
})

test_that("the bar of a blocked matrix call never leaves stray text", {
  set.seed(40)
  data <- lapply(1:60, function(i) qr.Q(qr(matrix(rnorm(12), 6))))
  old <- options(velmora.block_pairs = 20)
  on.exit(options(old))
  for (run in list(function() subspace_pdist(data, progress = TRUE),
                   function() subspace_pdist2(data, data[1:30], progress = TRUE))) {
    out <- capture.output(x <- run(), type = "message")
    parts <- redraws(out)
    expect_gt(length(parts), 1)
    expect_true(covers_each_previous(parts))
    # the last redraw is the finished bar, and the only end of line
    expect_match(parts[length(parts)], "^\\[=+\\] 100%  done in [0-9]+s *$")
    expect_length(out, 1)
  }
})
