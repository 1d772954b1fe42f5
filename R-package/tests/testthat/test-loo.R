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
