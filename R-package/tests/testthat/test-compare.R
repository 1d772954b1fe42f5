# Two models of the same simulated data (G 3 and G 2, two chains each); loo warns of high Pareto k
# values on such short runs, which compare_models() counts and says in its notes.
sim_models <- function() {
  list(G3 = sim_chains(), G2 = test_run("sim2", c("chain1", "chain2")))
}

compared <- local({
  result <- NULL
  function() {
    if (is.null(result)) result <<- compare_models(sim_models())
    result
  }
})

# velmora-summary --pointwise --variables over CHAINS into a new folder, whose pointwise.csv and
# loglik.csv EDIT may change (a function of the two tables, returning them).
pointwise_summary <- function(chains, variables, edit = NULL) {
  dir <- tempfile("velmora-pointwise-")
  list_file <- tempfile("velmora-variables-")
  writeLines(as.character(variables), list_file)
  velmora:::run_velmora_summary(file.path(chains, "Output"), dir, NULL, c("--pointwise", "--variables", list_file))
  if (!is.null(edit)) {
    files <- file.path(dir, c("pointwise.csv", "loglik.csv"))
    tables <- edit(lapply(files, utils::read.csv))
    for (k in 1:2) utils::write.csv(tables[[k]], files[k], row.names = FALSE, quote = FALSE)
  }
  dir
}

test_that("the models are ranked by the loo package on the variables every chain retained", {
  result <- compared()
  common <- Reduce(intersect, lapply(unlist(sim_models()), retained_variables))
  expect_equal(attr(result, "variables"), sort(common))
  fits <- lapply(sim_models(), read_velmora, pointwise = TRUE, variables = common)
  expect_match(fits$G2$summary_text, sprintf("%d variables listed", length(common)), all = FALSE)
  expected <- loo::loo_compare(lapply(fits, function(fit) suppressWarnings(loo(fit))))
  expect_equal(result$model, c("G3", "G2"))
  expect_equal(result$elpd_loo, unname(expected[result$model, "elpd_loo"]))
  expect_equal(result$elpd_loo_se, unname(expected[result$model, "se_elpd_loo"]))
  expect_equal(result$elpd_diff, unname(expected[result$model, "elpd_diff"]))
  expect_equal(result$elpd_diff_se, unname(expected[result$model, "se_diff"]))
  expect_equal(result$rank, match(result$model, rownames(expected)))
  expect_equal(attr(result, "preferred"), rownames(expected)[1])
  k <- lapply(attr(result, "loo"), loo::pareto_k_values)
  expect_equal(result$pareto_k_high, vapply(k, function(v) sum(v > 0.7), 0L), ignore_attr = TRUE)
  expect_equal(result$N, c(120L, 120L))
  # The summaries of a workflow, read from their folders, give the same table.
  dirs <- lapply(sim_models(), pointwise_summary, variables = common)
  on.exit(unlink(unlist(dirs), recursive = TRUE))
  again <- compare_models(sim_models(), summary_dirs = dirs, variables = common)
  expect_equal(again$elpd_loo, result$elpd_loo)
})

test_that("models of other data, and pointwise files of other chains or variables, are refused", {
  common <- attr(compared(), "variables")
  models <- sim_models()
  late_sweep <- function(tables) {
    last <- nrow(tables[[1]])
    tables[[1]]$sweep[last] <- 999
    tables[[2]]$sweep[last] <- 999
    tables
  }
  stretched <- pointwise_summary(models$G2, common, late_sweep)
  fewer <- pointwise_summary(models$G2, common[-1])
  on.exit(unlink(c(stretched, fewer), recursive = TRUE))
  cases <- list(
    list(list(G3 = models$G3, S = test_run("sel", c("chain1", "chain2"))), NULL,
      "not fitted to the same data: S .*other values in Input/Y.txt"),
    list(list(G3 = models$G3, T = table_chains()), NULL, "not fitted to the same data: T .*57 obs"),
    list(models, list(G2 = stretched), "G2: read_velmora: .*loglik.csv gives 40 sweeps of chain 2, not .* not the summary of these chains"),
    list(models, list(G2 = fewer), sprintf("G2: .* scored %d variables, not the %d", length(common) - 1, length(common))),
    list(models["G3"], NULL, "at least two models"),
    list(unname(models), NULL, "each named once")
  )
  for (case in cases) {
    summary_dirs <- case[[2]]
    if (!is.null(summary_dirs)) summary_dirs$G3 <- NULL
    expect_error(
      compare_models(case[[1]], summary_dirs = summary_dirs, variables = if (!is.null(summary_dirs)) common),
      case[[3]]
    )
  }
})

test_that("the answer comes first, and unreliable estimates are said plainly", {
  table <- data.frame(
    model = c("G2", "G3", "G4"), rank = c(3L, 1L, 2L), elpd_loo = c(-520, -500, -501),
    elpd_loo_se = c(10, 10, 10), p_loo = c(20, 30, 40), pareto_k_high = c(0L, 2L, 30L),
    N = c(200L, 200L, 200L), elpd_diff = c(-20, 0, -1), elpd_diff_se = c(5, 0, 2)
  )
  result <- velmora:::as_comparison(table, 1:7)
  expect_equal(attr(result, "close"), "G4")
  notes <- attr(result, "notes")
  expect_length(notes, 2)
  expect_match(notes[1], "^G3: 2 of 200 observations have a Pareto k above 0.7, so its LOO estimate is unreliable \\(")
  expect_match(notes[2], "^G4: 30 of 200 .* unreliable and should not be used")
  printed <- capture.output(print(result))
  expect_match(printed[1], paste(
    "^Leave-one-out cross-validation prefers G3 \\(on the 7 variables retained in every chain\\).",
    "G4 is within one standard error of it.*The estimate of G3, G4 is unreliable"
  ))
  expect_equal(sub("^ *([A-Z0-9]+) .*", "\\1", printed[4:6]), c("G3", "G4", "G2"))
})
