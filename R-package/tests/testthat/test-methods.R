test_that("the draws convert to posterior's and coda's formats", {
  fit <- read_sim()
  draws <- as_draws_array(fit)
  expect_s3_class(draws, "draws_array")
  expect_identical(draws, fit$draws)
  chains <- coda::as.mcmc.list(fit)
  expect_s3_class(chains, "mcmc.list")
  expect_equal(coda::nchain(chains), posterior::nchains(draws))
  expect_equal(coda::niter(chains), posterior::niterations(draws))
  expect_equal(coda::varnames(chains), posterior::variables(draws))
  expect_equal(as.vector(chains[[2]][, "weight[3]"]), as.vector(unclass(draws)[, 2, "weight[3]"]))
})

test_that("summary() gives posterior's summaries, diagnostics and Monte Carlo errors", {
  fit <- read_sim()
  G <- fit$layout$G
  s <- summary(fit)
  expect_s3_class(s, "draws_summary")
  expect_equal(s$variable, c(sprintf("weight[%d]", seq_len(G)), sprintf("size[%d]", seq_len(G))))
  measures <- c(
    "mean", "sd", "q5", "q50", "q95", "rhat", "ess_bulk", "ess_tail", "mcse_mean", "mcse_q5",
    "mcse_q95"
  )
  expect_equal(names(s), c("variable", measures))
  expect_equal(as.numeric(s$mean[seq_len(G)]), fit$groups$weight_mean, tolerance = 1e-12)
  expect_equal(as.numeric(s$q95[seq_len(G)]), fit$groups$weight_q95, tolerance = 1e-12)
  expect_equal(as.numeric(s$rhat[seq_len(G)]), fit$groups$weight_rhat, tolerance = 1e-9)
  expect_equal(nrow(summary(fit, "share")), G * fit$layout$D)
  expect_equal(nrow(summary(fit, NULL)), posterior::nvariables(fit$draws))
})

test_that("membership() and profiles() give the tables of the answer", {
  fit <- read_table()
  m <- membership(fit)
  probabilities <- as.matrix(m[paste0("p", seq_len(fit$layout$G))])
  expect_equal(unname(rowSums(probabilities)), rep(1, fit$layout$N), tolerance = 1e-12)
  expect_equal(m$uncertainty, 1 - apply(probabilities, 1, max), tolerance = 1e-12)
  p <- profiles(fit)
  expect_equal(names(p), c(
    "group", "variable", "name", "type", "category", "label", "mean", "q05", "q95",
    "members_mean", "members_q05", "members_q95", "retained"
  ))
  expect_equal(unique(profiles(fit, "nominal")$name), c("site", "sex"))
  sim <- profiles(read_sim())
  expect_equal(sim$retained, sim$variable %in% read_sim()$layout$retained)
})

test_that("print() says the answer first", {
  out <- capture.output(print(read_sim()))
  expect_match(out[1], "^Velmora run: 2 chains \\(40, 40 recorded sweeps\\), N 120 observations")
  expect_match(out[2], "^Point estimate: 3 groups of sizes")
  expect_true(any(grepl("^WARNING: chains have not mixed", out)))
  # weight, size, intercept, share of 3 groups and 19 latent columns, precision of 2 continuous.
  variables <- 120 + 6 + !is.null(read_sim()$loglik)
  expect_match(out[length(out)], sprintf("draws_array of 40 iterations x 2 chains x %d variables", variables))
})

test_that("print() says which variables the chains kept when they kept different ones", {
  out <- capture.output(print(read_sel()))
  expect_true(any(out == paste(
    "Selection: the chains kept different variables: 12 of 16 retained in every chain,",
    "3 in some chains only, 1 in none"
  )))
  expect_true(any(out == paste(
    "Retained in some chains only: variable 1 (chain 1), variable 6 (chain 2),",
    "variable 13 (chain 1) "
  )))
  expect_true(any(startsWith(out, "Note: the chains kept different variables")))
  expect_match(
    out[length(out)], "intercept and share of the 18 latent columns retained in every chain$"
  )
  expect_false(any(grepl("kept different", capture.output(print(read_sim())))))
})

test_that("print() names the modes when the chains found several", {
  fit <- suppressWarnings(read_velmora(table_chains(), summary_dir = table_modes_dir()))
  out <- capture.output(print(fit))
  expect_true(any(out == paste(
    "Modes (by the mean log-likelihood): 1: chains 1 and 3 (-1000.0, in the answer);",
    "2: chain 2 (12.0 below) "
  )))
  fit$modes <- fit$modes[1, ]
  expect_false(any(startsWith(capture.output(print(fit)), "Modes")))
})
