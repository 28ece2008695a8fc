# The worked example of docs/fit.md: the oats split-plot field trial (MASS::oats), candidate
# groupings of its 12 variety x nitrogen plots ranked by AIC, and the plot docs/fit-oats.png.
#   Rscript docs/fit-oats.R            (korval installed; writes docs/fit-oats.png)
suppressPackageStartupMessages(library(korval))

# One row per block (6), one column per plot: variety (3) x nitrogen (4), variety-major.
oats <- MASS::oats
oats$cell <- interaction(oats$V, oats$N, lex.order = TRUE)
x <- tapply(oats$Y, list(oats$B, oats$cell), identity)
storage.mode(x) <- "double"
plots <- expand.grid(N = levels(oats$N), V = levels(oats$V))[, c("V", "N")]
design <- model.matrix(~ N + V, plots)                  # intercept, nitrogen, variety

V <- as.integer(plots$V)
N <- as.integer(plots$N)
named <- rbind(
  "variety (whole plots)"        = V,
  "nitrogen"                     = N,
  "no group (blocks only)"       = 0L,
  "Golden.rain+Marvellous | Victory" = ifelse(V == 3L, 2L, 1L),
  "Golden.rain | Marvellous+Victory" = ifelse(V == 1L, 1L, 2L),
  "nitrogen low | high"          = ifelse(N <= 2L, 1L, 2L),
  "variety x nitrogen low/high"  = 2L * (V - 1L) + ifelse(N <= 2L, 1L, 2L))
# Every other way of cutting the 12 plots into three groups of four, at random.
set.seed(1)
random <- t(replicate(60, sample(rep(1:3, each = 4))))
rownames(random) <- paste0("random ", seq_len(nrow(random)))
labels <- rbind(named, random)

f <- fit(x, labels, design)
r <- rank_groupings(f, by = "AIC")
print(head(r, 10), digits = 6, row.names = FALSE)
cat("\nThe whole-plot grouping:\n")
print(f[1L, c("logLik", "AIC", "rowvar", "groupvar", "commonvar", "converged")], digits = 7,
      row.names = FALSE)

png(file.path("docs", "fit-oats.png"), width = 900, height = 520, res = 110)
par(mar = c(4.2, 4.2, 2.5, 1))
is_named <- r$grouping %in% rownames(named)
plot(seq_len(nrow(r)), r$AIC, pch = ifelse(is_named, 19, 1),
     col = ifelse(is_named, "firebrick", "grey45"), xlab = "candidate grouping, best first",
     ylim = range(r$AIC) + c(0, 0.1 * diff(range(r$AIC))),
     ylab = "AIC", main = "oats split-plot: AIC of 67 candidate groupings of the 12 plots")
top <- which(is_named)
right <- top > 0.6 * nrow(r)  # near the right edge: below and above the points, in turn
where <- ifelse(right, ifelse(cumsum(right) %% 2 == 1, 1, 3), 4)
text(top, r$AIC[top], r$grouping[top], pos = where, cex = 0.7, col = "firebrick")
legend("bottomright", c("named groupings", "random 3 x 4 groupings"), pch = c(19, 1),
       col = c("firebrick", "grey45"), bty = "n", cex = 0.8)
invisible(dev.off())
