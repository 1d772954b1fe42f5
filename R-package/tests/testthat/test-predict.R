test_that("predict() gives the rows of a table the summary's groups, with their ids", {
  fit <- read_table()
  new <- utils::read.csv(test_run("table", "mixed.csv"),
    check.names = FALSE, stringsAsFactors = FALSE
  )
  new$length_mm[1] <- NA # integrated out
  p <- predict(fit, new)
  G <- fit$layout$G
  expect_equal(names(p), c("id", "point", "uncertainty", paste0("p", seq_len(G))))
  expect_identical(p$id, new$id)
  probabilities <- as.matrix(p[paste0("p", seq_len(G))])
  expect_equal(unname(rowSums(probabilities)), rep(1, nrow(new)), tolerance = 1e-12)
  expect_equal(p$point, unname(apply(probabilities, 1, which.max)))
  # The fitted rows, by their ids, mostly get their group of the point estimate.
  m <- membership(fit)
  expect_true(all(m$id %in% p$id))
  expect_gte(mean(p$point[match(m$id, p$id)] == m$point), 0.9)

  new$grade[2] <- "extreme"
  expect_error(
    predict(fit, new),
    "newdata, data row 2 \\(line 3\\), column \"grade\" \\(ordinal\\): \"extreme\" is a category"
  )
})

test_that("predict() takes the numeric columns of a run from a numeric file", {
  fit <- read_sim()
  data <- as.matrix(utils::read.table(test_run("sim", "data", "Y.txt")))
  p <- predict(fit, data, threads = 2)
  expect_identical(p$id, as.character(seq_len(nrow(data))))
  expect_gte(mean(p$point == membership(fit)$point), 0.9)
  expect_error(predict(fit, data[, -1]), "columns")
})
