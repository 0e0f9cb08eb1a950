# Velmora on real data that ships with R.
#
# 1. The four European stock indices of EuStockMarkets (1991-1998): for each
#    half-year window of daily log-returns, the plane spanned by the first two
#    principal axes of the returns' correlation structure. How far apart are
#    these planes over time, and which periods are alike?
# 2. The three species of iris: the plane of the first two principal axes of
#    each species' four measurements, compared under every metric.
library(Velmora)

returns <- diff(log(EuStockMarkets))
years <- time(returns)
width <- 130  # about half a year of trading days
starts <- seq(1, nrow(returns) - width + 1, by = width)
windows <- lapply(starts, function(s) {
  r <- returns[s:(s + width - 1), ]
  prcomp(r, scale. = TRUE)$rotation[, 1:2]
})
names(windows) <- sprintf("%.1f", years[starts])

cat("Principal planes of", length(windows), "half-year windows of",
    paste(colnames(EuStockMarkets), collapse = ", "), "log-returns\n\n")

# Every metric for the first window against each later one.
first_vs <- vapply(subspace_metrics(), function(m) {
  subspace_pdist2(windows[1], windows[-1], metric = m)[1, ]
}, numeric(length(windows) - 1))
cat("Distance from the window starting", names(windows)[1], "under every metric:\n")
print(round(first_vs[c(1, 4, 8, 12), ], 4))

d <- subspace_pdist(windows, metric = "chordal")
tree <- hclust(d, method = "average")
groups <- cutree(tree, k = 3)
cat("\nWindows grouped by average-linkage clustering of chordal distances:\n")
for (g in sort(unique(groups))) {
  cat(sprintf("  group %d: %s\n", g, paste(names(groups)[groups == g], collapse = " ")))
}

# the two windows whose planes are closest
D <- as.matrix(d)
near <- which(D == min(D[upper.tri(D)]) & upper.tri(D), arr.ind = TRUE)[1, ]
closest_note <- sprintf("closest planes: %s and %s, chordal %.3f",
                        rownames(D)[near[[1]]], colnames(D)[near[[2]]], D[near[[1]], near[[2]]])
cat(sprintf("\nClosest windows: %s and %s (chordal %.3f; median of all pairs %.3f)\n",
            rownames(D)[near[[1]]], colnames(D)[near[[2]]], D[near[[1]], near[[2]]], median(d)))

species <- lapply(split(iris[1:4], iris$Species), function(x) prcomp(x)$rotation[, 1:2])
pairs <- combn(names(species), 2)
iris_table <- t(vapply(seq_len(ncol(pairs)), function(j) {
  vapply(subspace_metrics(), function(m) {
    subspace_dist(species[[pairs[1, j]]], species[[pairs[2, j]]], metric = m)
  }, numeric(1))
}, numeric(length(subspace_metrics()))))
rownames(iris_table) <- paste(pairs[1, ], "vs", pairs[2, ])
cat("\nPrincipal planes of the iris species under every metric:\n")
print(round(iris_table, 4))
cat("\nPrincipal angles (degrees), setosa vs virginica:",
    format(principal_angles(species$setosa, species$virginica) * 180 / pi, digits = 4), "\n")

# A picture: the distance matrix as a heat map with its colour key, and an
# MDS map of the windows.

# Places each label beside its point where it overlaps no other label and no
# point and stays inside the plot; points closer than `merge` on the map
# share a label. Returns the groups of points that share one.
place_labels <- function(xy, labels, col, cex = 0.8, merge = 0.02) {
  usr <- par("usr")
  span <- c(usr[2] - usr[1], usr[4] - usr[3])
  groups <- cutree(hclust(dist(sweep(xy, 2, span, "/")), "single"), h = merge)
  boxes <- matrix(numeric(0), 0, 4)
  # the points themselves, as small boxes, are kept clear
  pts <- cbind(xy[, 1] - 0.008 * span[1], xy[, 1] + 0.008 * span[1],
               xy[, 2] - 0.012 * span[2], xy[, 2] + 0.012 * span[2])
  clear <- function(b) {
    inside <- b[1] > usr[1] && b[2] < usr[2] && b[3] > usr[3] && b[4] < usr[4]
    hit <- function(m) any(m[, 1] < b[2] & m[, 2] > b[1] & m[, 3] < b[4] & m[, 4] > b[3])
    inside && !hit(boxes) && !hit(pts)
  }
  for (g in unique(groups)) {
    members <- which(groups == g)
    text_g <- paste(labels[members], collapse = " / ")
    at <- colMeans(xy[members, , drop = FALSE])
    # with a margin: the device may draw text a little wider than measured
    w <- strwidth(text_g, cex = cex) * 1.2
    h <- strheight(text_g, cex = cex) * 1.3
    placed <- FALSE
    for (r in c(1, 2, 3.5)) {
      gap <- r * 0.012 * span
      # right, left, above, below, then the diagonals
      centres <- rbind(c(at[1] + gap[1] + w / 2, at[2]), c(at[1] - gap[1] - w / 2, at[2]),
                       c(at[1], at[2] + gap[2] + h / 2), c(at[1], at[2] - gap[2] - h / 2),
                       c(at[1] + gap[1] + w / 2, at[2] + gap[2] + h / 2),
                       c(at[1] - gap[1] - w / 2, at[2] + gap[2] + h / 2),
                       c(at[1] + gap[1] + w / 2, at[2] - gap[2] - h / 2),
                       c(at[1] - gap[1] - w / 2, at[2] - gap[2] - h / 2))
      for (k in seq_len(nrow(centres))) {
        b <- c(centres[k, 1] - w / 2, centres[k, 1] + w / 2,
               centres[k, 2] - h / 2, centres[k, 2] + h / 2)
        if (clear(b)) {
          if (r > 1) segments(at[1], at[2], centres[k, 1], centres[k, 2], col = "grey60")
          text(centres[k, 1], centres[k, 2], text_g, col = col[members[1]], cex = cex)
          boxes <- rbind(boxes, b)
          placed <- TRUE
          break
        }
      }
      if (placed) break
    }
    if (!placed) text(at[1], at[2], text_g, col = col[members[1]], cex = cex, pos = 4)
  }
  shared <- split(seq_along(groups), groups)
  invisible(shared[lengths(shared) > 1])
}

out_dir <- Sys.getenv("VELMORA_DEMO_DIR", tempdir())
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
png_file <- file.path(out_dir, "velmora-eustockmarkets.png")
png(png_file, width = 1500, height = 720, res = 110)
layout(matrix(1:3, 1), widths = c(5, 0.9, 5.6))
par(cex = 0.9)  # layout() would shrink the text of three panels
n <- nrow(D)
breaks <- seq(0, ceiling(max(D) * 10) / 10, length.out = 65)
cols <- hcl.colors(64, "YlOrRd", rev = TRUE)
par(mar = c(5.5, 5.5, 3, 0.5), mgp = c(4.2, 0.8, 0))
image(seq_len(n), seq_len(n), D, col = cols, breaks = breaks, axes = FALSE,
      xlab = "window starting", ylab = "window starting",
      main = "Chordal distances between windows")
axis(1, seq_len(n), rownames(D), las = 2, cex.axis = 0.75)
axis(2, seq_len(n), rownames(D), las = 2, cex.axis = 0.75)
box()
# the colour key
par(mar = c(5.5, 0.5, 3, 4), mgp = c(3, 0.8, 0))
mid <- (breaks[-1] + breaks[-length(breaks)]) / 2
image(1, mid, matrix(mid, 1), col = cols, breaks = breaks, axes = FALSE, xlab = "", ylab = "")
axis(4, las = 1, cex.axis = 0.8)
mtext("chordal distance", side = 4, line = 2.8, cex = 0.9)
box()

xy <- cmdscale(d, k = 2)
group_col <- palette.colors(4)[groups + 1]
par(mar = c(5.5, 4.5, 3, 1))
pad <- 0.15 * apply(xy, 2, function(v) diff(range(v)))
plot(xy, type = "n", xlab = "MDS 1", ylab = "MDS 2",
     xlim = range(xy[, 1]) + c(-1, 1) * pad[1], ylim = range(xy[, 2]) + c(-1, 1) * pad[2],
     main = "MDS map of the windows, coloured by cluster")
lines(xy, col = "grey75")
points(xy, pch = 19, col = group_col)
shared <- place_labels(xy, rownames(xy), group_col)
# Windows that share a label are close on the map only: two dimensions
# cannot hold every distance, so say how far apart their planes really are.
shared_note <- if (length(shared)) {
  apart <- vapply(shared, function(m) max(D[m, m]), numeric(1))
  sprintf("a / b: near on the map only, chordal %s (median %.3f)",
          paste(sprintf("%.3f", apart), collapse = ", "), median(d))
}
legend("bottomleft", bty = "n", cex = 0.9,
       legend = c(paste("cluster", 1:3), "consecutive windows, in time order",
                  shared_note, closest_note),
       col = c(palette.colors(4)[2:4], "grey75", rep(NA, length(shared_note) + 1)),
       pch = c(19, 19, 19, NA, rep(NA, length(shared_note) + 1)),
       lty = c(NA, NA, NA, 1, rep(NA, length(shared_note) + 1)))
invisible(dev.off())
cat("\nPlot written to", png_file, "\n")
