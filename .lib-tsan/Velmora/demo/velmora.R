# Velmora on real data that ships with R.
#
# 1. The four European stock indices of EuStockMarkets (1991-1998): for each
#    half-year window of daily log-returns, the plane spanned by the first two
#    principal axes of the returns' correlation structure. How far apart are
#    these planes over time, and which periods are alike?
# 2. The three species of iris: the plane of the first two principal axes of
#    each species' four measurements, compared under all eight metrics.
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
cat("Distance from the window starting", names(windows)[1], "under the eight metrics:\n")
print(round(first_vs[c(1, 4, 8, 12), ], 4))

d <- subspace_pdist(windows, metric = "chordal")
tree <- hclust(d, method = "average")
groups <- cutree(tree, k = 3)
cat("\nWindows grouped by average-linkage clustering of chordal distances:\n")
for (g in sort(unique(groups))) {
  cat(sprintf("  group %d: %s\n", g, paste(names(groups)[groups == g], collapse = " ")))
}

species <- lapply(split(iris[1:4], iris$Species), function(x) prcomp(x)$rotation[, 1:2])
pairs <- combn(names(species), 2)
iris_table <- t(vapply(seq_len(ncol(pairs)), function(j) {
  vapply(subspace_metrics(), function(m) {
    subspace_dist(species[[pairs[1, j]]], species[[pairs[2, j]]], metric = m)
  }, numeric(1))
}, numeric(length(subspace_metrics()))))
rownames(iris_table) <- paste(pairs[1, ], "vs", pairs[2, ])
cat("\nPrincipal planes of the iris species under the eight metrics:\n")
print(round(iris_table, 4))
cat("\nPrincipal angles (degrees), setosa vs virginica:",
    format(principal_angles(species$setosa, species$virginica) * 180 / pi, digits = 4), "\n")

# A picture: the distance matrix as a heat map and an MDS map of the windows.
out_dir <- Sys.getenv("VELMORA_DEMO_DIR", tempdir())
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
png_file <- file.path(out_dir, "velmora-eustockmarkets.png")
png(png_file, width = 1400, height = 700, res = 110)
op <- par(mfrow = c(1, 2), mar = c(5, 5, 3, 1))
D <- as.matrix(d)
n <- nrow(D)
image(seq_len(n), seq_len(n), D, col = hcl.colors(64, "YlOrRd", rev = TRUE),
      axes = FALSE, xlab = "", ylab = "", main = "Chordal distances between windows")
axis(1, seq_len(n), rownames(D), las = 2, cex.axis = 0.7)
axis(2, seq_len(n), rownames(D), las = 2, cex.axis = 0.7)
xy <- cmdscale(d, k = 2)
plot(xy, type = "n", xlab = "MDS 1", ylab = "MDS 2", main = "MDS map, coloured by cluster")
lines(xy, col = "grey80")
text(xy, rownames(xy), col = palette.colors(4)[groups + 1], cex = 0.8)
par(op)
invisible(dev.off())
cat("\nPlot written to", png_file, "\n")
