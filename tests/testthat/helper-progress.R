# The messages of a progress bar of 100 units on a scripted clock (each
# reading takes the next of `times`), drawn on every change: `steps(b)`
# runs after b$start().
scripted_bar <- function(times, steps) {
  now <- 0
  clock <- function() {
    now <<- now + 1
    times[[now]]
  }
  capture.output(type = "message", {
    b <- asNamespace("Velmora")$progress_bar(100, TRUE, clock = clock, min_interval = 0)
    b$start()
    steps(b)
  })
}
