# Writes the real data sets of the benchmark as the CSV files velmora-init reads, with their
# column types and the known classes, into the folder given as the only argument:
#   <name>.csv        the variables used, with a header row; incomplete rows left out
#   <name>-types.csv  column,type,levels for velmora-init --types
#   <name>-classes.txt the known class of each row (1 ... K), one per line
# penguins (palmerpenguins): 4 body measurements, island and sex; classes: species.
# iris (datasets): 4 flower measurements; classes: species.
# breast (mlbench BreastCancer): 9 cytological grades 1-10, ordinal; classes: benign/malignant.
# thyroid (mclust): 5 laboratory measurements; classes: normal, hypo- and hyperthyroid.
# wdbc (mclust): 30 measurements of cell nuclei; classes: benign/malignant.
# ionosphere (mlbench Ionosphere): the 32 continuous radar returns V3-V34 (V1 is binary, V2
# constant); classes: good/bad.
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 1)
out_dir <- args[[1]]
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

write_set <- function(name, data, types, classes) {
  keep <- stats::complete.cases(data) & !is.na(classes)
  data <- data[keep, , drop = FALSE]
  classes <- droplevels(as.factor(classes[keep]))
  utils::write.csv(data, file.path(out_dir, paste0(name, ".csv")), row.names = FALSE,
                   na = "")
  utils::write.csv(types, file.path(out_dir, paste0(name, "-types.csv")), row.names = FALSE,
                   na = "")
  writeLines(as.character(as.integer(classes)),
             file.path(out_dir, paste0(name, "-classes.txt")))
  message(sprintf("%s: %d rows, %d columns, %d classes", name, nrow(data), ncol(data),
                  nlevels(classes)))
}

types_of <- function(columns, types, levels = rep("", length(columns))) {
  data.frame(column = columns, type = types, levels = levels)
}

penguins <- palmerpenguins::penguins
penguin_columns <- c("bill_length_mm", "bill_depth_mm", "flipper_length_mm", "body_mass_g",
                     "island", "sex")
write_set(
  "penguins",
  as.data.frame(penguins[penguin_columns]),
  types_of(penguin_columns, c(rep("continuous", 4), "nominal", "nominal")),
  penguins$species
)

iris_columns <- c("Sepal.Length", "Sepal.Width", "Petal.Length", "Petal.Width")
write_set("iris", datasets::iris[iris_columns],
          types_of(iris_columns, rep("continuous", 4)), datasets::iris$Species)

utils::data("BreastCancer", package = "mlbench", envir = environment())
breast_columns <- setdiff(names(BreastCancer), c("Id", "Class"))
breast <- as.data.frame(lapply(BreastCancer[breast_columns],
                               function(x) as.integer(as.character(x))))
write_set("breast", breast, types_of(breast_columns, rep("ordinal", 9)), BreastCancer$Class)

utils::data("thyroid", package = "mclust", envir = environment())
thyroid_columns <- setdiff(names(thyroid), "Diagnosis")
write_set("thyroid", thyroid[thyroid_columns],
          types_of(thyroid_columns, rep("continuous", length(thyroid_columns))),
          thyroid$Diagnosis)

utils::data("wdbc", package = "mclust", envir = environment())
wdbc_columns <- setdiff(names(wdbc), c("ID", "Diagnosis"))
write_set("wdbc", wdbc[wdbc_columns],
          types_of(wdbc_columns, rep("continuous", length(wdbc_columns))), wdbc$Diagnosis)

utils::data("Ionosphere", package = "mlbench", envir = environment())
ionosphere_columns <- paste0("V", 3:34)
write_set("ionosphere", Ionosphere[ionosphere_columns],
          types_of(ionosphere_columns, rep("continuous", length(ionosphere_columns))),
          Ionosphere$Class)
