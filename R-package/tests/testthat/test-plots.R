test_that("every plot is a ggplot object that builds", {
  for (fit in list(read_sim(), read_table(), read_sel())) {
    plots <- list(
      plot_trace(fit), plot_rank(fit), plot_trace(fit, "^size\\["), plot_similarity(fit),
      plot_profiles(fit, "continuous"), plot_profiles(fit, "categorical"), plot_selection(fit),
      plot_uncertainty(fit)
    )
    for (p in plots) {
      expect_s3_class(p, "ggplot")
      expect_s3_class(ggplot2::ggplot_build(p), "ggplot_built")
    }
  }
})

test_that("the similarity matrix is the share of sweeps in which two observations share a group", {
  fit <- read_table()
  p <- plot_similarity(fit)
  N <- fit$layout$N
  cells <- p$data
  expect_equal(nrow(cells), N * N)
  similarity <- matrix(cells$similarity, N, N)
  expect_equal(similarity, t(similarity))
  expect_equal(diag(similarity), rep(1, N))
  # Observations by their point group, then their probability of it: the first and last shown.
  m <- fit$membership
  own <- as.matrix(m[paste0("p", seq_len(fit$layout$G))])[cbind(seq_len(N), m$point)]
  pair <- order(m$point, -own, m$observation)[c(1, N)]
  expect_equal(similarity[1, N], mean(fit$allocation[, pair[1]] == fit$allocation[, pair[2]]))
  small <- plot_similarity(fit, max_observations = 20)
  expect_equal(nrow(small$data), 400)
  expect_match(small$labels$subtitle, "^20 of 57 observations")
})

test_that("profiles show retained variables first, most different first, in the data's names", {
  fit <- read_sim()
  p <- plot_profiles(fit, "categorical", max_variables = 4)
  panels <- levels(p$data$panel)
  expect_length(panels, 4)
  expect_true(all(grepl("retained\\)$", panels)))
  p <- plot_profiles(fit, "continuous")
  panels <- levels(p$data$panel)
  expect_equal(sub(" .*", "", sub("^variable ", "", panels)), as.character(c(
    intersect(attr(velmora:::profile_order(fit, "continuous"), "order"), fit$layout$retained),
    intersect(attr(velmora:::profile_order(fit, "continuous"), "order"), fit$layout$removed)
  )))
  expect_equal(sum(grepl("removed", panels)), 2)
  expect_match(levels(plot_profiles(read_table(), "categorical")$data$panel)[1], "^(grade|score|site|sex) \\(")
  expect_null(plot_profiles(fit, "continuous", variables = 99))
})

test_that("the selection plot counts the variables of each type", {
  p <- plot_selection(read_sim())
  counts <- p$data
  expect_equal(sum(counts$Freq), 16)
  expect_equal(counts$Freq[counts$type == "continuous" & counts$selection == "removed"], 2)
})

test_that("the selection plot of chains that kept different variables counts them per variable", {
  fit <- read_sel()
  bars <- plot_selection(fit)$data
  expect_equal(nrow(bars), nrow(fit$selection))
  expect_equal(bars$chains, fit$selection$chains_retained)
  expect_equal(as.character(bars$kept[bars$chains == 1]), rep("some chains", 3))
  # Profiles: retained in every chain first, then in some chains, then removed.
  panels <- levels(plot_profiles(fit, "categorical")$data$panel)
  expect_equal(
    panels[10:12],
    c("variable 6 (ordinal, in 1 of 2 chains)", "variable 13 (nominal, in 1 of 2 chains)",
      "variable 10 (ordinal, removed)")
  )
})

test_that("the log-likelihood's trace has one line per chain over its recorded sweeps", {
  fit <- suppressWarnings(read_velmora(table_chains(), summary_dir = table_modes_dir()))
  p <- plot_loglik(fit)
  expect_s3_class(p, "ggplot")
  lines <- ggplot2::ggplot_build(p)$data[[1]]
  expect_equal(sort(unique(lines$group)), 1:3)
  expect_equal(as.vector(table(lines$group)), c(40, 40, 30))
  expect_length(unique(lines$colour), 3)
  expect_equal(lines$y[lines$group == 2], fit$loglik$loglik[fit$loglik$chain == 2])
  # The chains' colours of the traces.
  trace <- ggplot2::ggplot_build(plot_trace(fit))$data[[1]]
  expect_setequal(unique(lines$colour), unique(trace$colour))
  expect_equal(p$labels$subtitle, "mode 1: chains 1 and 3; mode 2: chain 2")
  fit$modes <- fit$modes[1, ]
  expect_null(plot_loglik(fit)$labels$subtitle)
  fit$loglik <- NULL
  expect_null(plot_loglik(fit))
})
