test_that("the report is one HTML page with every section and figure embedded", {
  file <- tempfile(fileext = ".html")
  on.exit(unlink(file))
  # The chains agree: one mode.
  dir <- summary_with_modes(sim_chains(), "1,1 2,-1000,0,TRUE", c(-1000, -1000),
                            truth_dir = test_run("sim", "data", "truth"))
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  path <- velmora_report(sim_chains(), file, summary_dir = dir)
  expect_equal(path, normalizePath(file))
  html <- paste(readLines(file, warn = FALSE), collapse = "\n")
  found <- function(pattern) {
    regmatches(html, gregexpr(pattern, html, perl = TRUE))[[1]]
  }
  sections <- sub('.*id="([a-z-]+)".*', "\\1", found('<div id="[a-z-]+" class="section level2">'))
  expect_equal(sections, c("answer", "profiles", "diagnostics", "traces", "selection", "run"))
  embedded <- found('<div id="fig-[a-z-]+">\\s*<p><img src="data:image/png;base64,')
  figures <- sub('^<div id="fig-([a-z-]+)".*', "\\1", embedded)
  expect_equal(figures, c(
    "uncertainty", "similarity", "profiles-continuous", "profiles-categorical", "loglik", "warned",
    "trace", "rank", "selection"
  ))
  expect_length(found("<img "), length(figures))
  # Self-contained: no script, style or image from elsewhere.
  expect_length(found('(src|href)="(https?:|file:)'), 0)
  expect_length(found("chains have not mixed"), 2)
  expect_length(found("Against the simulation.s truth"), 1)
  # Each chain's mean log-likelihood, and no caution in the answer.
  expect_length(found("<td[^>]*>40</td>\\s*<td[^>]*>-(999|1000)\\.[0-9]</td>"), 2)
  expect_length(found("Caution"), 0)
})

test_that("the command writes the report, or says what is wrong", {
  file <- tempfile(fileext = ".html")
  on.exit(unlink(file))
  expect_message(
    expect_output(
    status <- velmora:::report_command(c(table_chains(), "--summary-dir", table_modes_dir(), "-o", file)),
    "Report written to "
  ),
    "velmora-report: The chains hold 40, 40, 30 recorded sweeps"
  )
  expect_equal(status, 0L)
  expect_true(file.exists(file))
  # Its three chains found two modes: the answer says which chains found which first, and the
  # diagnostics list every pair of chains and each chain's mode.
  html <- paste(readLines(file, warn = FALSE), collapse = " ")
  answer <- regmatches(html, regexpr('<div id="answer".*?</p>', html, perl = TRUE))
  expect_match(answer, paste(
    "Caution: the chains found different groups</strong> \\(<a href=\"#diagnostics\">Diagnostics</a>\\):",
    "chains 1 and 3 found mode 1, the best by the mean log-likelihood \\(-1000.0\\); chain 2 found",
    "mode 2, 12.0 log-likelihood units below it. The answer below is from the best mode.s chains",
    "only \\(chains 1 and 3\\)"
  ))
  # Chain 2: 40 recorded sweeps, mean log-likelihood, mode 2, 12 behind the best, not in the answer.
  row <- "<td[^>]*>2</td>\\s*<td[^>]*>40</td>\\s*<td[^>]*>-101[12]\\.[0-9]</td>\\s*<td[^>]*>2</td>\\s*<td[^>]*>12</td>\\s*<td[^>]*>no</td>"
  expect_true(grepl(row, html, perl = TRUE))
  expect_true(grepl('<div id="fig-loglik">\\s*<p><img src="data:image/png;base64,', html, perl = TRUE))
  pair <- "<td[^>]*>(\\d) and (\\d)</td>\\s*<td[^>]*>([0-9.]+)</td>\\s*<td[^>]*>([a-z ]*)</td>"
  rows <- regmatches(html, gregexpr(pair, html, perl = TRUE))[[1]]
  expect_length(rows, 3)
  ari <- as.numeric(sub(pair, "\\3", rows, perl = TRUE))
  expect_equal(sub(pair, "\\4", rows, perl = TRUE), ifelse(ari < 0.9, "different groups", ""))
  expect_true(any(ari < 0.9))
  expect_output(expect_equal(velmora:::report_command("--help"), 0L), "Usage: velmora-report RUN_DIR")
  expect_output(expect_equal(velmora:::report_command(c("--bogus", "--version")), 0L), "^velmora-report ")
  usage_errors <- list(
    list(character(), "no RUN_DIR given"),
    list(c(sim_chains(), "-o"), "-o needs a value"),
    list(c("--colour", sim_chains()), "unknown option --colour"),
    list(c(sim_chains(), "-o", "a.html", "--output", "b.html"), "--output is given more than once"),
    list(c(sim_chains(), "--pool", "some"), "--pool: bad value some")
  )
  for (case in usage_errors) {
    expect_message(expect_equal(velmora:::report_command(case[[1]]), 2L),
      paste0("^velmora-report: ", case[[2]], ".*; see --help\n$")
    )
  }
  expect_message(
    expect_equal(velmora:::report_command(c(sim_chains(), "-o", file.path(tempdir(), "no", "r.html"))), 1L),
    "does not exist"
  )
})

test_that("a report that cannot be written whole leaves no file", {
  # A full disk: a file system of 64 KB, less than the page; mounting it needs root, as the
  # test suite runs.
  full <- tempfile("full-")
  dir.create(full)
  on.exit(unlink(full, recursive = TRUE))
  mounted <- system2("mount", c("-t", "tmpfs", "-o", "size=64k", "tmpfs", full)) == 0
  expect_true(mounted, label = "a 64 KB tmpfs mounted for the test (needs root)")
  on.exit(system2("umount", full), add = TRUE, after = FALSE)
  file <- file.path(full, "report.html")
  expect_message(
    status <- velmora:::report_command(c(sim_chains(), "-o", file)),
    "cannot write .*report.html"
  )
  expect_equal(status, 1L)
  expect_equal(list.files(full, all.files = TRUE, no.. = TRUE), character())
})

test_that("the report of one chain says why it has no rank plots", {
  file <- tempfile(fileext = ".html")
  on.exit(unlink(file))
  fit <- read_velmora(sim_chains()[1])
  velmora_report(fit, file)
  html <- paste(readLines(file, warn = FALSE), collapse = "\n")
  # The log-likelihood's trace where the summary wrote loglik.csv.
  expect_equal(lengths(regmatches(html, gregexpr("<img ", html, fixed = TRUE))), 8)
  expect_true(grepl("No rank plots", html, fixed = TRUE))
  expect_false(grepl('<div id="fig-rank">\\s*<p><img', html, perl = TRUE))
})

test_that("the report of chains that kept different variables says which chain kept which", {
  file <- tempfile(fileext = ".html")
  on.exit(unlink(file))
  expect_output(velmora:::report_command(c(sel_chains(), "-o", file)), "Report written to ")
  # The page's text with its lines joined as a browser shows them.
  html <- paste(readLines(file, warn = FALSE), collapse = " ")
  has <- function(text) grepl(text, html, fixed = TRUE)
  expect_true(has("<strong>The chains kept different variables</strong>: 12 of 16 retained"))
  expect_true(has("J 14, D 21, CnsIndx 4, OrdIndx 8"))
  expect_true(has("Of the variables retained in every chain: N 120, J 12, D 18"))
  expect_true(grepl('<div id="fig-selection">\\s*<p><img src="data:image/png;base64,', html,
                    perl = TRUE))
})

test_that("the answer's caution says which chains found which mode and which give the answer", {
  agree <- data.frame(chain_a = 1L, chain_b = 2L, ari = 0.97)
  apart <- data.frame(chain_a = 1:2, chain_b = c(2L, 3L), ari = c(0.5, 0.95))
  modes <- function(chains, mean, pooled) {
    table <- data.frame(mode = seq_along(chains), mean_loglik = mean, behind_best = mean[1] - mean,
                        pooled = pooled)
    table$chains <- chains
    table
  }
  cases <- list(
    list(modes = modes(list(1:2), -50, TRUE), agreement = agree, text = "^$"),
    list(
      modes = modes(list(c(1L, 3L), 2L), c(-1234.56, -1300.06), c(TRUE, FALSE)), agreement = apart,
      text = paste0(
        "^\\*\\*Caution: the chains found different groups\\*\\* \\(\\[Diagnostics\\]\\(#diagnostics\\)\\): ",
        "chains 1 and 3 found mode 1, the best by the mean log-likelihood \\(-1234.6\\); chain 2 ",
        "found mode 2, 65.5 log-likelihood units below it. The answer below is from the best ",
        "mode's chains only \\(chains 1 and 3\\);"
      )
    ),
    list(
      modes = modes(list(1L, 2:3), c(-10, -12.5), c(TRUE, TRUE)), agreement = apart,
      text = "chains 2 and 3 found mode 2, 2.5 log-likelihood units below it. The answer below pools every chain \\(`--pool all`\\)"
    ),
    list(
      modes = modes(list(1L, 2L, 3:4), c(-10, -11, -20), c(TRUE, FALSE, FALSE)), agreement = apart,
      text = "chain 2 found mode 2, 1.0 .*; chains 3 and 4 found mode 3, 10.0 .* only \\(chain 1\\)"
    ),
    # A summary without modes.csv: the pair of chains that agree least.
    list(modes = NULL, agreement = apart, text = "\\(chains 1 and 2: adjusted Rand index 0.500 .* pools"),
    list(modes = NULL, agreement = NULL, text = "^$")
  )
  for (case in cases) {
    expect_match(velmora:::answer_caution(case[c("modes", "agreement")]), case$text)
  }
})

test_that("the report shows the factors' explained shares per group and the imputed values", {
  file <- tempfile(fileext = ".html")
  on.exit(unlink(file))
  fit <- read_velmora(miss_chain())
  velmora_report(fit, file)
  html <- paste(readLines(file, warn = FALSE), collapse = " ")
  has <- function(text) grepl(text, html, fixed = TRUE)
  expect_true(has("Variance explained by the factors"))
  expect_true(has("Imputed values"))
  # One row per latent column, one column per group, each share a posterior mean in [0, 1].
  shares <- velmora:::explained_shares(fit)
  p <- fit$parameters
  expect_equal(nrow(shares), length(unique(p$latent)))
  groups <- paste("group", seq_len(fit$layout$G))
  expect_equal(names(shares), c("variable", "type", groups))
  occupied <- tabulate(fit$point, fit$layout$G) > 0
  for (g in which(occupied)) {
    expect_equal(shares[[groups[g]]], round(p$share_mean[p$group == g][order(p$latent[p$group == g])], 2))
  }
  expect_true(all(is.na(unlist(shares[groups[!occupied]]))))
  expect_equal(attr(shares, "empty"), which(!occupied))
  # A row per missing entry: a continuous one's mean, a categorical one's likeliest category.
  imp <- fit$imputed
  table <- velmora:::imputed_table(fit, most = 1e6)
  entries <- unique(imp[c("observation", "variable")])
  expect_equal(nrow(table), nrow(entries))
  expect_equal(attr(table, "total"), nrow(entries))
  expect_equal(nrow(velmora:::imputed_table(fit, most = 3)), 3)
  first <- imp[imp$observation == table$observation[1] & imp$name == table$variable[1], ]
  expected <- if (first$type[1] == "continuous") {
    format(signif(first$value, 4))
  } else {
    sprintf("%s (%.0f%% of the sweeps)", first$label[which.max(first$value)], 100 * max(first$value))
  }
  expect_equal(table$`imputed value`[1], expected)
  expect_null(velmora:::imputed_table(read_sim()))
})

test_that("the diagnostics flag and trace what the warnings name", {
  fit <- read_sim()
  rows <- data.frame(quantity = c("loglik", "weight", "weight", "size", "occupied"),
                     group = c(NA, 1, 2, 2, NA))
  cases <- list(
    list(signs = data.frame(), flags = rep("", 5), traced = NULL),
    list(
      signs = data.frame(
        kind = c("rhat", "ess", "few_draws", "rhat"), quantity = c("weight", "weight", "size", "occupied"),
        group = c(2, 2, 2, NA), value = c(1.2, 50, 60, Inf), threshold = c(1.05, 200, 200, 1.05)
      ),
      flags = c("", "", "R-hat > 1.05; low ESS", "too few draws for the ESS", "each chain keeps its own value"),
      traced = c("weight[2]", "size[2]", "occupied")
    ),
    list(
      signs = data.frame(kind = c("modes", "rhat"), quantity = c(NA, "loglik"), group = NA, value = c(0.5, 1.02),
                         threshold = c(0.9, 1.01)),
      flags = c("R-hat > 1.01", "", "", "", ""),
      traced = "loglik"
    )
  )
  for (case in cases) {
    signs <- case$signs
    if (nrow(signs) == 0) {
      signs <- data.frame(kind = character(), quantity = character(), group = integer(), value = numeric(),
                          threshold = numeric())
    }
    fit$warnings <- signs
    expect_equal(velmora:::diagnostic_flags(fit, rows), case$flags)
    draws <- velmora:::warned_draws(fit)
    expect_equal(if (is.null(draws)) NULL else posterior::variables(draws), case$traced)
    expect_equal(is.null(plot_warned(fit)), is.null(case$traced))
  }
  # The number of occupied groups of each sweep, from the relabelled sizes.
  fit$warnings <- data.frame(kind = "rhat", quantity = "occupied", group = NA, value = 1.1, threshold = 1.01)
  sizes <- unclass(posterior::subset_draws(fit$draws, variable = "^size\\[", regex = TRUE))
  expect_equal(unclass(velmora:::warned_draws(fit))[, , 1], apply(sizes > 0, c(1, 2), sum),
               ignore_attr = TRUE)
})
