# Internal: the one-line progress bar of the blocked matrix functions.

format_seconds <- function(s) {
  s <- round(s)
  if (s < 60) return(sprintf("%ds", s))
  if (s < 3600) return(sprintf("%dm %02ds", s %/% 60, s %% 60))
  sprintf("%dh %02dm", s %/% 3600, (s %% 3600) %/% 60)
}

# A progress bar on stderr: share done and the time left, redrawn in place;
# while nothing is done for a while (workers computing long blocks, or one
# that is frozen), the time waited so far, so that the line keeps moving.
# `\r` only moves to the start of the line, so every redraw is padded to the
# widest line drawn so far: a shorter text must blank what the longer one
# left behind. `clock` and `min_interval` are there for the tests.
progress_bar <- function(total, show, clock = function() proc.time()[["elapsed"]],
                         min_interval = 0.1) {
  # an unforced promise would keep the caller's frame, and its result, alive
  force(total); force(show)
  start <- clock()
  done <- 0
  drawn <- FALSE
  widest <- 0L
  last_draw <- -Inf
  draw <- function(text, end = "") {
    widest <<- max(widest, nchar(text))
    cat("\r", formatC(text, width = -widest), end, sep = "", file = stderr())
    drawn <<- TRUE
  }
  bar <- function(share) {
    width <- 30L
    filled <- as.integer(floor(share * width))
    sprintf("[%s%s] %3d%%", strrep("=", filled), strrep(" ", width - filled),
            as.integer(floor(share * 100)))
  }
  list(
    start = function() if (show) draw(paste0(bar(0), "  estimating time left")),
    add = function(pairs) {
      done <<- done + pairs
      if (!show) return(invisible())
      now <- clock()
      # at most ten redraws a second, however small the blocks
      if (now - last_draw < min_interval && done < total) return(invisible())
      last_draw <<- now
      share <- if (total > 0) min(1, done / total) else 1
      elapsed <- now - start
      if (share > 0) {
        draw(sprintf("%s  %s left", bar(share), format_seconds(elapsed / share * (1 - share))))
      } else {
        draw(paste0(bar(0), "  estimating time left"))
      }
    },
    # called while waiting: at most once a second
    wait = function() {
      if (!show) return(invisible())
      now <- clock()
      if (now - max(last_draw, start) < 1) return(invisible())
      last_draw <<- now
      share <- if (total > 0) min(1, done / total) else 1
      draw(sprintf("%s  waiting for the workers, %s elapsed", bar(share), format_seconds(now - start)))
    },
    finish = function() {
      if (show && drawn) {
        draw(sprintf("%s  done in %s", bar(1), format_seconds(clock() - start)), "\n")
        drawn <<- FALSE
      }
    },
    abandon = function() if (drawn) cat("\n", file = stderr())
  )
}
