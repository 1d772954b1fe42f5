# The peers of the benchmark on the files export.R wrote: mclust (Gaussian mixtures on the
# standardised continuous columns, or on the grades taken as numbers when there are none),
# k-means (standardised columns, nominal variables as indicator columns, 10 starts) and PAM on
# Gower distances (all columns with their types). Prints and writes <folder>/peers.csv with
# data,method,seed,ari, one line per method and seed (mclust is deterministic: one line).
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) >= 1)
dir <- args[[1]]
seeds <- if (length(args) >= 2) seq_len(as.integer(args[[2]])) else 1:5

read_set <- function(name) {
  data <- utils::read.csv(file.path(dir, paste0(name, ".csv")), stringsAsFactors = TRUE)
  types <- utils::read.csv(file.path(dir, paste0(name, "-types.csv")))
  classes <- as.integer(readLines(file.path(dir, paste0(name, "-classes.txt"))))
  for (k in seq_len(nrow(types))) {
    column <- types$column[[k]]
    if (types$type[[k]] == "ordinal") data[[column]] <- ordered(data[[column]])
    if (types$type[[k]] == "nominal") data[[column]] <- factor(data[[column]])
  }
  list(name = name, data = data, types = types, classes = classes)
}

numeric_features <- function(set) {
  columns <- lapply(names(set$data), function(column) {
    x <- set$data[[column]]
    if (is.ordered(x)) x <- as.integer(x)
    if (is.factor(x)) {
      indicators <- stats::model.matrix(~ x - 1)
      return(scale(indicators, scale = FALSE) / sqrt(sum(apply(indicators, 2, stats::var))))
    }
    scale(x)
  })
  do.call(cbind, columns)
}

suppressPackageStartupMessages(library(mclust))
ari <- function(labels, classes) mclust::adjustedRandIndex(labels, classes)

results <- list()
add <- function(set, method, seed, labels) {
  results[[length(results) + 1]] <<- data.frame(data = set$name, method = method, seed = seed,
                                                ari = ari(labels, set$classes))
}

sets <- c("penguins", "iris", "breast", "thyroid", "wdbc", "ionosphere")
for (name in sets[file.exists(file.path(dir, paste0(sets, ".csv")))]) {
  set <- read_set(name)
  G <- length(unique(set$classes))
  continuous <- set$types$column[set$types$type == "continuous"]
  mclust_data <- if (length(continuous) > 0) scale(set$data[continuous]) else
    sapply(set$data, as.integer)
  fit <- mclust::Mclust(mclust_data, G = G, verbose = FALSE)
  add(set, if (length(continuous) > 0) "mclust (continuous only)" else "mclust (codes as numbers)",
      NA, fit$classification)
  # Diagonal covariances shared by the groups and of each group's own, as the two forms of
  # velmora's --precisions.
  for (model in c("EEI", "VVI")) {
    fit <- mclust::Mclust(mclust_data, G = G, modelNames = model, verbose = FALSE)
    if (!is.null(fit)) add(set, paste0("mclust ", model), NA, fit$classification)
  }
  features <- numeric_features(set)
  gower <- cluster::daisy(set$data, metric = "gower")
  for (seed in seeds) {
    set.seed(seed)
    add(set, "k-means", seed, stats::kmeans(features, G, nstart = 10)$cluster)
    add(set, "PAM on Gower", seed, cluster::pam(gower, G, diss = TRUE)$clustering)
  }
}
results <- do.call(rbind, results)
utils::write.csv(results, file.path(dir, "peers.csv"), row.names = FALSE, na = "")
print(stats::aggregate(ari ~ data + method, results, function(x) round(mean(x), 3)))
