# Scores the chains of run.sh: reads <folder>/manifest.csv (data,Q,start,allocation,alpha,chain,
# dir,seconds) and, for every chain, its recorded group sizes
# (ngNew.txt), starting groups (dir/Input/ind.txt), removed variables (VarsRm.txt) and point
# partition (dir/summary/membership.csv, written by velmora-summary). Writes <folder>/chains.csv and
# <folder>/combinations.csv and prints the table of bench/README.md.
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 1)
dir <- args[[1]]
suppressPackageStartupMessages(library(mclust))
manifest <- utils::read.csv(file.path(dir, "manifest.csv"), stringsAsFactors = FALSE)

# The chain's point partition: velmora-summary's point estimate (least expected Variation of
# Information over the recorded sweeps), membership.csv's column point.
point_partition <- function(chain_dir) {
  membership <- utils::read.csv(file.path(chain_dir, "summary", "membership.csv"))
  membership$point[order(membership$observation)]
}

read_numbers <- function(file) scan(file, quiet = TRUE)

classes_of <- list()
chains <- do.call(rbind, lapply(seq_len(nrow(manifest)), function(k) {
  row <- manifest[k, ]
  if (is.null(classes_of[[row$data]])) {
    classes_of[[row$data]] <<- as.integer(readLines(file.path(dir, paste0(row$data,
                                                                            "-classes.txt"))))
  }
  classes <- classes_of[[row$data]]
  N <- length(classes)
  G <- length(unique(classes))
  out <- file.path(row$dir, "Output")
  sizes <- matrix(read_numbers(file.path(out, "ngNew.txt")), ncol = G, byrow = TRUE)
  start <- as.integer(read_numbers(file.path(row$dir, "Input", "ind.txt"))) + 1L
  removed <- length(read_numbers(file.path(out, "VarsRm.txt")))
  point <- point_partition(row$dir)
  data.frame(row, ari_point = adjustedRandIndex(point, classes),
             ari_start = adjustedRandIndex(start, classes),
             smallest = min(sizes), removed = removed,
             point = paste(point, collapse = " "))
}))
utils::write.csv(chains, file.path(dir, "chains.csv"), row.names = FALSE)

combos <- unique(chains[c("data", "Q", "start", "allocation", "alpha")])
summary <- do.call(rbind, lapply(seq_len(nrow(combos)), function(k) {
  c <- combos[k, ]
  these <- merge(chains, c)
  these <- these[order(these$chain), ]
  points <- lapply(strsplit(these$point, " "), as.integer)
  pairs <- utils::combn(length(points), 2)
  agree <- sum(apply(pairs, 2, function(p) adjustedRandIndex(points[[p[1]]],
                                                               points[[p[2]]]) >= 0.9))
  data.frame(c, chains = nrow(these),
             ari = paste(sprintf("%.2f", these$ari_point), collapse = " "),
             ari_start = paste(sprintf("%.2f", these$ari_start), collapse = " "),
             at_least_0.9 = sum(these$ari_point >= 0.9),
             agreeing_pairs = sprintf("%d/%d", agree, ncol(pairs)),
             smallest_group = min(these$smallest), emptied = sum(these$smallest == 0),
             removed = paste(unique(these$removed), collapse = ","),
             seconds = round(mean(these$seconds), 1))
}))
utils::write.csv(summary, file.path(dir, "combinations.csv"), row.names = FALSE)

cat("| data | Q | start | allocation | alpha | ARI of the point partitions (chains 1-5) |",
    "ARI of the starts | chains >= 0.9 | agreeing pairs | smallest group | variables removed |",
    "s per chain |\n", sep = "")
cat("|---|---|---|---|---|---|---|---|---|---|---|---|\n")
for (k in seq_len(nrow(summary))) {
  s <- summary[k, ]
  cat(sprintf("| %s | %d | %s | %s | %g | %s | %s | %d of %d | %s | %d | %s | %.1f |\n", s$data,
              s$Q, s$start, s$allocation, s$alpha, s$ari, s$ari_start, s$at_least_0.9, s$chains,
              s$agreeing_pairs, s$smallest_group, s$removed, s$seconds))
}
peers <- utils::read.csv(file.path(dir, "peers.csv"))
cat("\nPeers in the same run (ARI against the known classes; seeds 1-5 where there are seeds):\n\n")
cat("| data | method | ARI |\n|---|---|---|\n")
agg <- stats::aggregate(ari ~ data + method, peers, function(x) {
  if (length(x) == 1) sprintf("%.2f", x) else sprintf("%.2f (%.2f-%.2f)", mean(x), min(x), max(x))
})
for (k in seq_len(nrow(agg))) cat(sprintf("| %s | %s | %s |\n", agg$data[k], agg$method[k],
                                          agg$ari[k]))
