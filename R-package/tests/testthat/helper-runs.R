# The small finished runs that the tests read. tests/r/make-runs.sh makes them with the programs
# of a build, and the repository's test suite passes their folder in VELMORA_TEST_RUNS and the
# program velmora-summary in VELMORA_SUMMARY.
test_run <- function(...) {
  root <- Sys.getenv("VELMORA_TEST_RUNS")
  if (!nzchar(root)) {
    stop(
      "VELMORA_TEST_RUNS is not set: tests/r/make-runs.sh makes the runs that these tests read ",
      "(tests/r/check-package.sh makes them and sets it)"
    )
  }
  path <- file.path(root, ...)
  if (!all(file.exists(path))) stop("the test runs ", paste(path, collapse = ", "), " are missing")
  path
}

sim_chains <- function() test_run("sim", c("chain1", "chain2"))
table_chains <- function() test_run("table", c("chain1", "chain2", "chain3"))
# A chain with missing entries in its data.
miss_chain <- function() test_run("miss", "chain1")
# Two chains that kept different variables.
sel_chains <- function() test_run("sel", c("chain1", "chain2"))

# Read once per test file: velmora-summary runs for each read.
read_sim <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) {
      fit <<- read_velmora(sim_chains(), truth_dir = test_run("sim", "data", "truth"))
    }
    fit
  }
})

read_table <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) fit <<- suppressWarnings(read_velmora(table_chains()))
    fit
  }
})

read_sel <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) fit <<- read_velmora(sel_chains())
    fit
  }
})

# FinalIndices.txt and VarsRetained.txt of a chain, read here on their own.
final_indices <- function(run) {
  words <- scan(file.path(run, "Output", "FinalIndices.txt"), what = "", quiet = TRUE)
  stats::setNames(as.integer(words[c(FALSE, TRUE)]), words[c(TRUE, FALSE)])
}

retained_variables <- function(run) {
  as.integer(scan(file.path(run, "Output", "VarsRetained.txt"), quiet = TRUE))
}

recorded_sweeps <- function(run, G) {
  length(scan(file.path(run, "Output", "piNew.txt"), quiet = TRUE)) / G
}

# The draws of one variable: iterations x chains.
variable_draws <- function(fit, name) {
  unclass(fit$draws)[, , name, drop = TRUE]
}
