# A workflow's results folder: models.csv of three models and the variables they were scored on.
results_folder <- function(rank = c(3, 1, 2)) {
  dir <- tempfile("velmora-results-")
  dir.create(file.path(dir, "loo"), recursive = TRUE)
  writeLines(as.character(c(1, 2, 5)), file.path(dir, "loo", "variables.txt"))
  writeLines(c(
    "model,G,Q,chains,groups_point,occupied_mean,rhat_max,ess_min,ari_chains,elpd_loo,elpd_loo_se,p_loo,pareto_k_high,elpd_diff,elpd_diff_se,rank",
    sprintf("G2_Q1,2,1,3,2,2,1.004,310,1,-1496.5,27.2,21.2,0,-128,11.3,%d", rank[1]),
    sprintf("G3_Q1,3,1,3,3,3,1.04,33,0.99,-1368.5,24.5,25.9,0,0,0,%d", rank[2]),
    sprintf("G4_Q1,4,1,3,3,3.3,1.17,13,0.98,-1369.6,24.5,29.2,4,-1.05,0.53,%d", rank[3])
  ), file.path(dir, "models.csv"))
  dir
}

test_that("read_models() reads the workflow's comparison, or says why it cannot", {
  dir <- results_folder()
  on.exit(unlink(dir, recursive = TRUE))
  result <- read_models(dir)
  expect_s3_class(result, "velmora_comparison")
  expect_equal(attr(result, "preferred"), "G3_Q1")
  expect_equal(attr(result, "close"), character())
  expect_equal(attr(result, "variables"), c(1L, 2L, 5L))
  expect_match(attr(result, "notes"), "^G4_Q1: 4 observations have a Pareto k above 0.7")
  expect_equal(result$rhat_max, c(1.004, 1.04, 1.17))

  ties <- results_folder(c(1, 1, 2))
  stale <- results_folder()
  file.rename(file.path(stale, "models.csv"), file.path(stale, "models.csv.stale"))
  on.exit(unlink(c(ties, stale), recursive = TRUE), add = TRUE)
  expect_error(read_models(ties), "rank of .* does not rank its 3 models")
  expect_error(read_models(stale), "models.csv is missing \\(.*models.csv.stale is the comparison of an earlier run")
})

test_that("the report of a set of models says the preferred model first", {
  dir <- results_folder()
  file <- tempfile(fileext = ".html")
  on.exit(unlink(c(dir, file), recursive = TRUE))
  expect_output(
    expect_equal(velmora:::report_command(c(dir, "-o", file)), 0L),
    "Report written to "
  )
  html <- paste(readLines(file, warn = FALSE), collapse = "\n")
  sections <- regmatches(html, gregexpr('<div id="[a-z-]+" class="section level2">', html))[[1]]
  expect_equal(sub('.*id="([a-z-]+)".*', "\\1", sections), c("answer", "comparison", "beside"))
  first <- regmatches(html, regexpr('id="answer"[^<]*<h2>[^<]*</h2>\\s*<p>.{0,200}', html))
  expect_match(first, "<p><strong>Leave-one-out cross-validation prefers G3_Q1</strong> \\(every\\smodel scored on the 3 variables")
  expect_match(html, "Caution:</strong> G4_Q1: 4 observations")
  expect_match(html, '<div id="fig-models">\\s*<p><img src="data:image/png;base64,')
  expect_match(html, "mix easily")

  expect_message(
    expect_equal(velmora:::report_command(c("--model", "G3=nowhere", "-o", file)), 1L),
    "velmora-report: .*models must be a list of at least two models"
  )
})
