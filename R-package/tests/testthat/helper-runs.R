# The small finished runs that the tests read. tests/r/make-runs.sh makes them with the programs
# of a build, and the repository's test suite passes their folder in VELMORA_TEST_RUNS and the
# program velmora-summary in VELMORA_SUMMARY. Without the programs, the tests that need them or
# their runs are skipped; the package's own tiny run (velmora_example()) needs neither.
programs_found <- function() {
  # Not a stand-in program that a test has set as the option.
  old <- options(velmora.summary = NULL)
  on.exit(options(old))
  nzchar(tryCatch(velmora:::find_velmora_summary(), error = function(e) ""))
}

skip_without_programs <- function() {
  if (!programs_found()) {
    skip("the velmora programs are not installed (velmora-summary was not found)")
  }
}

test_run <- function(...) {
  root <- Sys.getenv("VELMORA_TEST_RUNS")
  if (!nzchar(root)) {
    skip_without_programs()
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
# A chain whose groups have their own precisions (--precisions group).
prec_chain <- function() test_run("prec", "chain1")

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

# A summary folder of the chains `runs`, written by velmora-summary, with its loglik.csv and
# modes.csv replaced by these: chain c's log-likelihood is levels[c] plus noise of a fixed seed
# in every recorded sweep, and `modes` (lines of modes.csv after its header, as velmora-summary
# writes them) names the modes.
summary_with_modes <- function(runs, modes, levels, truth_dir = NULL) {
  force(runs)
  dir <- tempfile("summary-")
  velmora:::run_velmora_summary(file.path(runs, "Output"), dir, truth_dir)
  relabelling <- read.csv(file.path(dir, "relabelling.csv"))
  sweeps <- tapply(relabelling$sweep, relabelling$chain, max)
  set.seed(1)
  chain <- rep(seq_along(sweeps), sweeps)
  loglik <- data.frame(
    chain = chain, sweep = sequence(sweeps),
    loglik = round(levels[chain] + rnorm(length(chain)), 3)
  )
  write.csv(loglik, file.path(dir, "loglik.csv"), row.names = FALSE, quote = FALSE)
  writeLines(c("mode,chains,mean_loglik,behind_best,pooled", modes), file.path(dir, "modes.csv"))
  dir
}

# The table chains with two modes, as their own point partitions agree: chains 1 and 3 the best,
# chain 2 12 units below it and left out of the answer.
two_modes <- c("1,1 3,-1000,0,TRUE", "2,2,-1012,12,FALSE")
table_modes_dir <- local({
  dir <- NULL
  function() {
    if (is.null(dir)) dir <<- summary_with_modes(table_chains(), two_modes, c(-1000, -1012, -1000))
    dir
  }
})
