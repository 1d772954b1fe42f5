# The runs are short: loo warns of high Pareto k values and of large p_waic, which these tests do
# not judge.
test_that("loo() and waic() are the loo package's on the pointwise log-likelihood", {
  fit <- read_velmora(sim_chains(), pointwise = TRUE)
  ll <- fit$pointwise$loglik
  expect_equal(dim(ll), c(nrow(fit$loglik), fit$layout$N))
  expect_equal(fit$pointwise$chain, fit$loglik$chain)
  expect_equal(unname(rowSums(ll)), fit$loglik$loglik, tolerance = 1e-10)
  result <- suppressWarnings(loo(fit))
  expect_s3_class(result, "psis_loo")
  r_eff <- loo::relative_eff(exp(ll), chain_id = fit$pointwise$chain)
  expected <- suppressWarnings(loo::loo(ll, r_eff = r_eff))
  expect_equal(result$pointwise[, "elpd_loo"], expected$pointwise[, "elpd_loo"])
  expect_equal(result$estimates, expected$estimates)
  information <- suppressWarnings(waic(fit))
  expect_s3_class(information, "waic")
  expect_equal(information$estimates, suppressWarnings(loo::waic(ll))$estimates)
  expect_equal(sort(rownames(loo::loo_compare(result, expected))), c("model1", "model2"))
})

test_that("loglik_sweeps and variables choose what is scored", {
  retained <- read_sim()$selection$variable[read_sim()$selection$retained]
  fit <- read_velmora(sim_chains(), pointwise = TRUE, loglik_sweeps = 5, variables = retained[1:2])
  expect_equal(fit$pointwise$sweep, rep(c(8, 16, 24, 32, 40), 2))
  expect_equal(nrow(fit$pointwise$loglik), 10)
  expect_false("loglik" %in% posterior::variables(fit$draws))
  expect_match(fit$summary_text, "2 variables listed by --variables", all = FALSE)
  expect_s3_class(suppressWarnings(loo(fit)), "psis_loo")
  expect_error(
    read_velmora(sim_chains(), variables = fit$selection$variable[!fit$selection$retained][1]),
    "--variables .* removed it"
  )
})

test_that("a fit without pointwise values names the option that gives them", {
  fit <- read_sim()
  expect_null(fit$pointwise)
  expect_error(
    loo(fit), "read_velmora\\(\\.\\.\\., pointwise = TRUE\\).*velmora-summary --pointwise"
  )
  expect_error(waic(fit), "waic: this fit has no pointwise log-likelihood")
})

test_that("chain_weights() stacks the chains' own leave-one-out densities", {
  fit <- read_velmora(sim_chains(), pointwise = TRUE)
  weights <- suppressWarnings(chain_weights(fit))
  expect_equal(weights$chain, c(1, 2))
  expect_equal(sum(weights$weight), 1, tolerance = 1e-8)
  expect_true(all(weights$weight >= 0))
  own <- lapply(1:2, function(k) {
    ll <- fit$pointwise$loglik[fit$pointwise$chain == k, , drop = FALSE]
    suppressWarnings(loo::loo(ll, r_eff = loo::relative_eff(exp(ll), chain_id = rep(1, nrow(ll)))))
  })
  lpd <- sapply(own, function(l) l$pointwise[, "elpd_loo"])
  expect_equal(weights$weight, as.numeric(loo::stacking_weights(lpd)))
  expect_equal(weights$elpd_loo, sapply(own, function(l) l$estimates["elpd_loo", "Estimate"]))

  # A chain that predicts every observation worse than the other gets no weight.
  worse <- fit
  rows <- worse$pointwise$chain == 2
  worse$pointwise$loglik[rows, ] <- worse$pointwise$loglik[rows, ] - 5
  expect_lt(suppressWarnings(chain_weights(worse))$weight[2], 1e-3)
  expect_error(chain_weights(read_sim()), "chain_weights: this fit has no pointwise")
  # One chain has all the weight.
  one <- fit
  one$pointwise$loglik <- one$pointwise$loglik[fit$pointwise$chain == 1, , drop = FALSE]
  one$pointwise$chain <- one$pointwise$chain[fit$pointwise$chain == 1]
  expect_equal(suppressWarnings(chain_weights(one))$weight, 1)
})

test_that("the weights written for velmora-summary come back in the fit and the report", {
  fit <- read_velmora(sim_chains(), pointwise = TRUE)
  file <- tempfile(fileext = ".csv")
  on.exit(unlink(file))
  weights <- suppressWarnings(write_chain_weights(fit, file))
  written <- read.csv(file)
  expect_equal(names(written), c("chain", "weight", "elpd_loo", "elpd_loo_se"))
  expect_equal(written$weight, weights$weight, tolerance = 1e-15)
  expect_error(write_chain_weights(data.frame(x = 1), file), "must be a velmora fit")

  # The summary weighs the chains by them and records them; the report shows them.
  stacked <- read_velmora(sim_chains(), summary_args = c("--pool", "stacked", "--chain-weights", file))
  expect_equal(stacked$chain_weights$weight, weights$weight, tolerance = 1e-15)
  expect_equal(stacked$chain_weights$elpd_loo, weights$elpd_loo, tolerance = 1e-12)
  expect_true(any(grepl("^Chains weighted by stacking: 1 ", stacked$summary_text)))
  expect_null(fit$chain_weights)
  html_file <- tempfile(fileext = ".html")
  on.exit(unlink(html_file), add = TRUE)
  velmora_report(stacked, html_file)
  html <- paste(readLines(html_file, warn = FALSE), collapse = "\n")
  expect_true(grepl("The answer weighs the chains by stacking", html))
  row <- sprintf("<td[^>]*>1</td>\\s*<td[^>]*>%.3f</td>\\s*<td[^>]*>%.1f ± %.1f</td>",
                 weights$weight[1], weights$elpd_loo[1], weights$elpd_loo_se[1])
  expect_true(grepl(row, html, perl = TRUE))
  # Without them, the report computes them for reference from the pointwise values.
  velmora_report(fit, html_file)
  html <- paste(readLines(html_file, warn = FALSE), collapse = "\n")
  expect_true(grepl("stacking weights (<code>chain_weights(fit)</code>", html, fixed = TRUE))
})
