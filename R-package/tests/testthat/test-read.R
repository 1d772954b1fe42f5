test_that("the draws, memberships and tables have the shapes of FinalIndices.txt", {
  cases <- list(
    list(fit = read_sim(), runs = sim_chains()),
    list(fit = read_table(), runs = table_chains())
  )
  for (case in cases) {
    fit <- case$fit
    layout <- final_indices(case$runs[1])
    G <- layout[["G"]]
    D <- layout[["D"]]
    N <- layout[["N"]]
    sweeps <- vapply(case$runs, recorded_sweeps, 0, G = G)
    expect_s3_class(fit, "velmora")
    expect_equal(unlist(fit$layout[names(layout)]), layout)
    expect_s3_class(fit$draws, "draws_array")
    # The precisions of the continuous columns after the shares; the log-likelihood last, where
    # the summary wrote loglik.csv.
    C <- layout[["CnsIndx"]]
    expect_equal(
      dim(fit$draws), c(min(sweeps), length(case$runs), 2 * G + 2 * G * D + G * C + 1)
    )
    expect_equal(
      posterior::variables(fit$draws)[c(1, G + 1, 2 * G + 1, 2 * G + D, 2 * G + D + 1, 2 * G * (D + 1))],
      c("weight[1]", "size[1]", "intercept[1,1]", sprintf("intercept[1,%d]", D), "intercept[2,1]",
        sprintf("share[%d,%d]", G, D))
    )
    expect_equal(fit$chains$sweeps, unname(sweeps))
    expect_equal(dim(fit$allocation), c(sum(sweeps), N))
    expect_equal(fit$allocation_chain, rep(seq_along(sweeps), sweeps))
    expect_equal(nrow(fit$membership), N)
    expect_equal(
      names(fit$membership),
      c("observation", "id", "point", "uncertainty", paste0("p", seq_len(G)))
    )
    expect_type(fit$membership$id, "character")
    expect_false(anyDuplicated(fit$membership$id) > 0)
    expect_equal(fit$point, fit$membership$point)
    expect_equal(nrow(fit$layout$latent), D)
    expect_equal(nrow(fit$groups), G)
    expect_equal(length(fit$options), length(case$runs))
    expect_equal(nrow(fit$selection), length(fit$layout$retained) + length(fit$layout$removed))
    expect_setequal(unique(fit$profiles$variable), fit$selection$variable)
  }
})

test_that("the relabelled draws give the numbers of velmora-summary", {
  # Chains that kept the same variables, and chains that kept different ones.
  for (fit in list(read_sim(), read_sel())) {
    G <- fit$layout$G
    draws <- unclass(fit$draws)
    for (g in seq_len(G)) {
      row <- fit$groups[fit$groups$group == g, ]
      for (what in c("weight", "size")) {
        x <- as.vector(draws[, , sprintf("%s[%d]", what, g)])
        expect_equal(
          c(mean(x), sd(x), quantile(x, c(0.05, 0.5, 0.95), names = FALSE)),
          unlist(row[paste0(what, c("_mean", "_sd", "_q05", "_q50", "_q95"))], use.names = FALSE),
          tolerance = 1e-12
        )
      }
    }
    # Intercepts (in the data's units for continuous columns) and variance shares.
    p <- fit$parameters
    for (k in seq_len(nrow(p))) {
      for (what in c("intercept", "share")) {
        x <- as.vector(draws[, , sprintf("%s[%d,%d]", what, p$group[k], p$latent[k])])
        expect_equal(
          c(mean(x), quantile(x, c(0.05, 0.95), names = FALSE)),
          unlist(p[k, paste0(what, c("_mean", "_q05", "_q95"))], use.names = FALSE),
          tolerance = 1e-10
        )
      }
    }
    # Memberships: the relabelled groups of the recorded sweeps.
    probabilities <- sapply(seq_len(G), function(g) colMeans(fit$allocation == g))
    expect_equal(unname(probabilities), unname(as.matrix(fit$membership[paste0("p", seq_len(G))])),
                 tolerance = 1e-12)
    sizes <- sapply(seq_len(G), function(g) rowSums(fit$allocation == g))
    # Rows of the allocation: chain 1's sweeps, then chain 2's, as in a draws array by column.
    expect_equal(
      unname(sizes), unname(matrix(draws[, , sprintf("size[%d]", seq_len(G))], ncol = G))
    )
  }
})

test_that("the groups' own precisions give the variance shares of velmora-summary", {
  fit <- read_velmora(prec_chain())
  expect_identical(unname(fit$options[[1]]["precisions"]), "group")
  draws <- unclass(fit$draws)
  p <- fit$parameters
  for (k in seq_len(nrow(p))) {
    for (kind in c("share", "precision")) {
      name <- sprintf("%s[%d,%d]", kind, p$group[k], p$latent[k])
      summarised <- unlist(p[k, paste0(kind, c("_mean", "_q05", "_q95"))], use.names = FALSE)
      if (is.na(summarised[1])) {
        # No precision of an ordinal or nominal latent column.
        expect_false(name %in% posterior::variables(fit$draws))
        next
      }
      x <- as.vector(draws[, , name])
      expect_equal(
        c(mean(x), quantile(x, c(0.05, 0.95), names = FALSE)), summarised,
        tolerance = 1e-10
      )
    }
  }
  # The groups' own precisions differ.
  precisions <- p$precision_mean[p$latent == 1]
  expect_gt(max(precisions) / min(precisions), 1.01)
})

test_that("R-hat and effective sample sizes of posterior equal diagnostics.csv", {
  # Chains of different lengths too: the draws keep the last sweeps of each, as the summary's
  # diagnostics over all chains do.
  for (fit in list(read_sim(), read_table(), read_sel())) {
    d <- fit$diagnostics
    for (g in seq_len(fit$layout$G)) {
      x <- variable_draws(fit, sprintf("weight[%d]", g))
      all <- d[d$chain == "all" & d$quantity == "weight" & d$group %in% g, ]
      expect_equal(c(posterior::rhat(x), posterior::ess_bulk(x), posterior::ess_tail(x)),
                   c(all$rhat, all$ess_bulk, all$ess_tail), tolerance = 1e-9)
      expect_equal(all$rhat, fit$groups$weight_rhat[g], tolerance = 1e-12)
      if (length(unique(fit$chains$sweeps)) == 1) {
        for (c in seq_len(ncol(x))) {
          one <- d[d$chain == as.character(c) & d$quantity == "weight" & d$group %in% g, ]
          expect_equal(c(posterior::rhat(x[, c]), posterior::ess_bulk(x[, c])),
                       c(one$rhat, one$ess_bulk), tolerance = 1e-9)
        }
      }
    }
  }
})

test_that("chains of different lengths keep their last sweeps, with a warning", {
  expect_warning(fit <- read_velmora(table_chains()), "keep the last 30 of each")
  full <- read_velmora(table_chains()[1])
  expect_equal(dim(fit$draws)[1:2], c(30, 3))
  # Each kept sweep's weights are its raw weights, relabelled: the last 30 of chain 1's 40.
  G <- fit$layout$G
  pi <- scan(file.path(table_chains()[1], "Output", "piNew.txt"), quiet = TRUE)
  raw <- matrix(pi, ncol = G, byrow = TRUE)
  kept <- unclass(fit$draws)[, 1, sprintf("weight[%d]", seq_len(G))]
  expect_equal(unname(t(apply(kept, 1, sort))), t(apply(raw[11:40, ], 1, sort)), tolerance = 1e-12)
  expect_equal(nrow(fit$allocation), 40 + 40 + 30)
  expect_equal(dim(full$draws)[1:2], c(40, 1))
})

test_that("chains that kept different variables are read each through its own layout", {
  runs <- sel_chains()
  fit <- read_sel()
  # The pair of tests/r/make-runs.sh kept different variables, each one that the other removed,
  # among them a continuous and a nominal one: else choose other seeds there.
  retained <- lapply(runs, retained_variables)
  only <- c(setdiff(retained[[1]], retained[[2]]), setdiff(retained[[2]], retained[[1]]))
  expect_true(length(setdiff(retained[[1]], retained[[2]])) > 0)
  expect_true(length(setdiff(retained[[2]], retained[[1]])) > 0)
  expect_true(all(c("continuous", "nominal") %in% fit$selection$type[only]))

  expect_false(fit$layout$same_selection)
  expect_true(read_sim()$layout$same_selection)
  expect_equal(unname(fit$kept), sapply(retained, function(r) fit$selection$variable %in% r))
  expect_equal(colnames(fit$kept), c("chain 1", "chain 2"))
  expect_equal(unname(rowSums(fit$kept)), fit$selection$chains_retained)
  every <- retained[[1]][retained[[1]] %in% retained[[2]]]
  expect_equal(fit$layout$retained, every)
  expect_equal(fit$layout$removed, setdiff(fit$selection$variable, every))
  expect_equal(fit$layout$J, length(every))
  layouts <- lapply(runs, final_indices)
  for (field in c("J", "D", "CnsIndx", "OrdIndx")) {
    expect_equal(fit$chains[[field]], unname(sapply(layouts, `[[`, field)))
  }
  G <- fit$layout$G
  D <- fit$layout$D
  expect_equal(D, nrow(fit$parameters) / G)
  expect_true(D < min(fit$chains$D))
  expect_equal(fit$layout$latent$latent, seq_len(D))
  # The weights, the sizes, the intercepts and loadings, the continuous columns' precisions and
  # the log-likelihood.
  continuous <- fit$selection$variable[fit$selection$type == "continuous"]
  C <- sum(fit$layout$latent$variable %in% continuous)
  expect_equal(dim(fit$draws), c(40, 2, 2 * G + 2 * G * D + G * C + 1))
  expect_equal(nrow(summary(fit, "share")), G * D)

  # Each chain's own columns: a continuous variable at another place in each chain (in the data's
  # units), and the last column (the last category of the last nominal variable) at place D of
  # the draws and at the chain's own D. Over the groups, each sweep's draws are its raw records.
  scaling <- read.csv(file.path(runs[1], "scaling.csv"))
  variable <- every[1]
  stopifnot(fit$selection$type[variable] == "continuous")
  k <- which(fit$layout$latent$variable == variable)
  for (c in 1:2) {
    Dc <- fit$chains$D[c]
    lambda <- array(scan(file.path(runs[c], "Output", "lambdaNew.txt"), quiet = TRUE),
                    c(2, Dc, G, 40))
    raw <- lambda[1, match(variable, retained[[c]]), , ]
    raw <- raw * scaling$scale[scaling$variable == variable] +
      scaling$center[scaling$variable == variable]
    drawn <- unclass(fit$draws)[, c, sprintf("intercept[%d,%d]", seq_len(G), k)]
    expect_equal(unname(t(apply(drawn, 1, sort))), t(apply(raw, 2, sort)), tolerance = 1e-12)
    # Its precision (one for every group) from the chain's own place, per squared unit.
    psi <- matrix(scan(file.path(runs[c], "Output", "invPsiNew.txt"), quiet = TRUE),
                  ncol = 40)[match(variable, retained[[c]]), ]
    drawn <- unclass(fit$draws)[, c, sprintf("precision[%d,%d]", seq_len(G), k)]
    expect_equal(unname(drawn), matrix(psi / scaling$scale[scaling$variable == variable]^2, 40, G),
                 tolerance = 1e-12)
    drawn <- unclass(fit$draws)[, c, sprintf("intercept[%d,%d]", seq_len(G), D)]
    expect_equal(unname(t(apply(drawn, 1, sort))), t(apply(lambda[1, Dc, , ], 2, sort)),
                 tolerance = 1e-12)
  }
  expect_equal(k, match(variable, retained[[2]]))
  expect_true(match(variable, retained[[1]]) != k)

  # The summary's own files, its report summary.txt among them, read as the same run.
  dir <- tempfile()
  on.exit(unlink(dir, recursive = TRUE))
  args <- c(as.vector(rbind("--output-dir", file.path(runs, "Output"))), "--write-dir", dir)
  status <- system2(Sys.getenv("VELMORA_SUMMARY"), args, stdout = FALSE)
  expect_equal(status, 0)
  again <- read_velmora(runs, summary_dir = dir)
  expect_equal(again$draws, fit$draws)
  expect_true(any(startsWith(again$summary_text, "Note: the chains kept different variables")))
  expect_equal(again$summary_text, fit$summary_text)

  # The categories of a nominal variable that one chain kept come from profiles.csv, else from the
  # data; without either its latent columns cannot be placed, but the weights and sizes can.
  unlink(file.path(dir, "profiles.csv"))
  expect_equal(read_velmora(runs, summary_dir = dir)$draws, fit$draws)
  copies <- file.path(tempfile(), c("chain1", "chain2"))
  on.exit(unlink(dirname(copies[1]), recursive = TRUE), add = TRUE)
  dir.create(dirname(copies[1]))
  file.copy(runs, dirname(copies[1]), recursive = TRUE)
  unlink(file.path(copies, "Input", "Y.txt"))
  expect_error(read_velmora(copies, summary_dir = dir),
               "categories of the nominal variable 13 is not known.*parameters = FALSE")
  weights <- read_velmora(copies, summary_dir = dir, parameters = FALSE)$draws
  expect_equal(weights, posterior::subset_draws(fit$draws, c("weight", "size", "loglik")))
})

test_that("names, labels and the data's units come from the run folder", {
  fit <- read_table()
  expect_equal(fit$selection$name, c("length_mm", "width_mm", "mass_g", "grade", "score", "site", "sex"))
  site <- fit$profiles[fit$profiles$name == "site" & fit$profiles$group == 1, ]
  expect_equal(site$label, c("Harbour, east", "north", "south"))
  # The model's probabilities of the categories, each by its own quadrature, and the members'
  # shares.
  expect_equal(sum(site$mean), 1, tolerance = 1e-4)
  expect_equal(sum(site$members_mean), 1, tolerance = 1e-12)
  # Group means of the length in millimetres, as in the table.
  length_mm <- fit$profiles$mean[fit$profiles$name == "length_mm"]
  expect_true(all(length_mm > 20 & length_mm < 60))
  expect_equal(names(fit$data_sd), c("1", "2", "3"))
  expect_true(fit$options[[1]][["seed"]] == "1" && fit$options[[3]][["MaxIter"]] == "150")
  expect_equal(fit$acceptance$chain[nrow(fit$acceptance)], "all")
})

test_that("a summary folder written before reads as the same run", {
  dir <- tempfile()
  on.exit(unlink(dir, recursive = TRUE))
  runs <- sim_chains()
  velmora:::run_velmora_summary(file.path(runs, "Output"), dir)
  fit <- read_velmora(runs, summary_dir = dir)
  expect_equal(fit$draws, read_sim()$draws)
  expect_true(any(startsWith(fit$summary_text, "Groups:")))
  expect_error(read_velmora(sim_chains()[1], summary_dir = dir), "not the summary of these chains")
  expect_error(read_velmora(table_chains()[1:2], summary_dir = dir), "has 120 observations.*N 57")
})

test_that("bad run folders and a failing or missing velmora-summary stop with a clear message", {
  expect_error(read_velmora(character()), "at least one run folder")
  expect_error(read_velmora(file.path(tempdir(), "no-such-run")), "does not exist")
  empty <- tempfile()
  dir.create(file.path(empty, "Output"), recursive = TRUE)
  on.exit(unlink(empty, recursive = TRUE))
  expect_error(read_velmora(empty), "not the folder of a finished run.*FinalIndices.txt")
  # Chains of other layouts: the summary's own message.
  expect_error(
    read_velmora(c(sim_chains()[1], table_chains()[1])),
    "velmora-summary failed.*not runs on the same data and model"
  )
  old <- options(velmora.summary = file.path(tempdir(), "no-such-program"))
  on.exit(options(old), add = TRUE)
  expect_error(read_velmora(sim_chains()), "velmora-summary is not at")
  expect_error(read_velmora(sim_chains(), summary_dir = file.path(tempdir(), "none")), "does not exist")
})

test_that("the missing entries' drawn values are read for the retained variables", {
  fit <- read_velmora(miss_chain())
  imp <- imputed(fit)
  y <- as.matrix(read.table(file.path(miss_chain(), "Input", "Y.txt"), na.strings = "NA"))
  missing <- which(is.na(y), arr.ind = TRUE)
  missing <- missing[missing[, "col"] %in% fit$layout$retained, , drop = FALSE]
  expect_gt(nrow(missing), 0)
  entries <- unique(imp[c("observation", "variable")])
  expect_equal(
    entries[order(entries$variable, entries$observation), ],
    data.frame(observation = missing[, "row"], variable = missing[, "col"])[
      order(missing[, "col"], missing[, "row"]),
    ],
    ignore_attr = TRUE
  )
  categorical <- imp[imp$type != "continuous", ]
  shares <- tapply(categorical$value, paste(categorical$observation, categorical$variable), sum)
  expect_equal(as.vector(shares), rep(1, length(shares)), tolerance = 1e-9)
  expect_true(all(is.finite(imp$value[imp$type == "continuous"])))
  expect_null(imputed(read_sim()))
})

test_that("the agreement of the chains' own point partitions is that of their allocations", {
  # The adjusted Rand index from the contingency table, and each chain's most frequent group.
  ari <- function(a, b) {
    pairs <- function(n) sum(n * (n - 1) / 2)
    index <- pairs(table(a, b))
    row <- pairs(table(a))
    col <- pairs(table(b))
    expected <- row * col / pairs(length(a))
    (index - expected) / ((row + col) / 2 - expected)
  }
  for (fit in list(read_sim(), read_table())) {
    chains <- nrow(fit$chains)
    point <- lapply(seq_len(chains), function(c) {
      allocation <- fit$allocation[fit$allocation_chain == c, , drop = FALSE]
      apply(allocation, 2, function(g) which.max(tabulate(g, fit$layout$G)))
    })
    pairs <- t(utils::combn(chains, 2))
    expect_equal(names(fit$agreement), c("chain_a", "chain_b", "ari"))
    expect_equal(unname(as.matrix(fit$agreement[c("chain_a", "chain_b")])), unname(pairs))
    expect_equal(
      fit$agreement$ari,
      apply(pairs, 1, function(p) ari(point[[p[1]]], point[[p[2]]])),
      tolerance = 1e-12
    )
  }
  expect_null(read_velmora(miss_chain(), parameters = FALSE)$agreement)
})

test_that("an unfinished run is read with a warning that says so", {
  copy <- file.path(tempfile(), "chain1")
  on.exit(unlink(dirname(copy), recursive = TRUE))
  dir.create(dirname(copy))
  file.copy(sim_chains()[1], dirname(copy), recursive = TRUE)
  writeLines("unfinished", file.path(copy, "Output", "checkpoint.bin"))
  expect_warning(fit <- read_velmora(copy), "has not finished.*continue it with velmora --resume")
  expect_equal(dim(fit$draws)[2], 1)
})

test_that("an output folder is taken for its run folder", {
  fit <- read_velmora(file.path(sim_chains(), "Output"))
  expect_equal(fit$chains$run_dir, normalizePath(sim_chains()))
  expect_equal(fit$draws, read_sim()$draws)
})

test_that("loglik.csv and modes.csv are read, and the log-likelihood is a variable of the draws", {
  dir <- table_modes_dir()
  fit <- suppressWarnings(read_velmora(table_chains(), summary_dir = dir))
  written <- read.csv(file.path(dir, "loglik.csv"))
  expect_equal(fit$loglik, written)
  expect_equal(fit$modes$mode, 1:2)
  expect_equal(fit$modes$chains, list(c(1L, 3L), 2L))
  expect_equal(fit$modes$behind_best, c(0, 12))
  expect_identical(fit$modes$pooled, c(TRUE, FALSE))
  # The draws keep each chain's last 30 sweeps, its log-likelihood with them: chain 1's 11 ... 40.
  expect_equal(posterior::variables(fit$draws)[posterior::nvariables(fit$draws)], "loglik")
  x <- variable_draws(fit, "loglik")
  expect_equal(dim(x), c(30, 3))
  expect_equal(unname(x[, 1]), written$loglik[written$chain == 1][11:40])
  expect_equal(unname(x[, 3]), written$loglik[written$chain == 3])
  s <- summary(fit, "loglik")
  expect_equal(as.numeric(c(s$rhat, s$ess_bulk)), c(posterior::rhat(x), posterior::ess_bulk(x)))
  expect_equal(coda::varnames(coda::as.mcmc.list(fit)), posterior::variables(fit$draws))

  # A summary of an older version: neither file, and no loglik among the draws.
  old <- tempfile()
  on.exit(unlink(old, recursive = TRUE))
  dir.create(old)
  file.copy(list.files(dir, full.names = TRUE), old)
  unlink(file.path(old, c("loglik.csv", "modes.csv")))
  fit <- suppressWarnings(read_velmora(table_chains(), summary_dir = old))
  expect_null(fit$loglik)
  expect_null(fit$modes)
  expect_false("loglik" %in% posterior::variables(fit$draws))

  # Files that are not those of these chains.
  bad <- list(
    list(file = "modes.csv", lines = c(
      "mode,chains,mean_loglik,behind_best,pooled", "1,1 3,-1000,0,TRUE", "2,2 3,-1012,12,FALSE"
    ), error = "modes of .* hold the chains 1 3; 2 3, not each of the 3 chains once"),
    list(file = "modes.csv", lines = c("mode,chains,mean", "1,1 2 3,-1000"), error = "not mode, chains"),
    list(file = "loglik.csv", lines = c("chain,sweep,loglik", "1,41,-1000", "2,1,-1000", "3,1,-1000"),
         error = "gives 1 sweeps of chain 1, not increasing ones among its 40 recorded sweeps"),
    list(file = "loglik.csv", lines = c(
      "chain,sweep,loglik", "1,2,-1000", "1,1,-1000", "2,1,-1000", "3,1,-1000"
    ), error = "gives 2 sweeps of chain 1, not increasing ones")
  )
  for (case in bad) {
    file.copy(file.path(dir, c("loglik.csv", "modes.csv")), old, overwrite = TRUE)
    writeLines(case$lines, file.path(old, case$file))
    expect_error(suppressWarnings(read_velmora(table_chains(), summary_dir = old)), case$error)
  }
})

test_that("pool = \"all\" asks velmora-summary for the answer of every chain", {
  # A stand-in for the program that prints its arguments and fails.
  program <- tempfile()
  on.exit(unlink(program))
  writeLines(c("#!/bin/sh", "echo \"arguments: $*\"", "exit 3"), program)
  Sys.chmod(program, "755")
  old <- options(velmora.summary = program)
  on.exit(options(old), add = TRUE)
  runs <- sim_chains()
  expect_error(
    read_velmora(runs, pool = "all"),
    "status 3.*arguments: [^ ]*/chain1/Output [^ ]*/chain2/Output --write-dir .* --pool all"
  )
  error <- tryCatch(read_velmora(runs), error = conditionMessage)
  expect_match(error, "arguments: [^ ]*/chain1/Output [^ ]*/chain2/Output --write-dir")
  expect_no_match(error, "--pool")
  expect_error(read_velmora(sim_chains(), pool = "some"), "should be one of")
})

test_that("the package's own run reads without the programs and is what velmora-summary makes of it", {
  fit <- read_velmora(velmora_example(), summary_dir = velmora_example("summary"))
  expect_equal(dim(fit$draws)[1:2], c(10, 2))
  expect_equal(nrow(fit$membership), 24)
  expect_equal(dim(fit$pointwise$loglik), c(20, 24))
  # The two groups are the simulation's, up to their labels.
  truth <- scan(file.path(velmora_example("truth"), "groups.txt"), quiet = TRUE)
  expect_equal(sum(table(fit$point, truth) > 0), 2)
  expect_error(velmora_example("other"), "should be one of")
  skip_without_programs()
  own <- read_velmora(velmora_example(), truth_dir = velmora_example("truth"), pointwise = TRUE)
  expect_equal(own$membership, fit$membership)
  expect_equal(own$draws, fit$draws)
  expect_equal(own$pointwise, fit$pointwise)
})

test_that("velmora-summary is found by the option, VELMORA_SUMMARY, the PATH, then where it was installed", {
  find <- velmora:::find_velmora_summary
  bin <- tempfile("bin-")
  dir.create(bin)
  on.exit(unlink(bin, recursive = TRUE))
  on_path <- file.path(bin, "velmora-summary")
  writeLines("#!/bin/sh", on_path)
  Sys.chmod(on_path, "755")
  old_env <- Sys.getenv(c("PATH", "VELMORA_SUMMARY"), unset = NA)
  old_option <- options(velmora.summary = NULL)
  on.exit(
    {
      do.call(Sys.setenv, as.list(old_env[!is.na(old_env)]))
      if (is.na(old_env[["VELMORA_SUMMARY"]])) Sys.unsetenv("VELMORA_SUMMARY")
      options(old_option)
    },
    add = TRUE
  )
  Sys.unsetenv("VELMORA_SUMMARY")
  Sys.setenv(PATH = paste(bin, "/usr/bin:/bin", sep = ":"))
  expect_equal(normalizePath(find()), normalizePath(on_path))
  Sys.setenv(VELMORA_SUMMARY = file.path(bin, "elsewhere"))
  expect_error(find(), "velmora-summary is not at .*elsewhere")
  options(velmora.summary = on_path)
  expect_equal(find(), on_path)
  options(velmora.summary = NULL)
  Sys.unsetenv("VELMORA_SUMMARY")
  Sys.setenv(PATH = "/usr/bin:/bin")
  recorded <- velmora:::installed_programs
  if (!nzchar(recorded)) {
    expect_error(find(), "velmora-summary was not found: install the velmora programs")
    skip("this installation of the package recorded no folder of the programs")
  }
  expect_equal(find(), file.path(recorded, "velmora-summary"))
})

test_that("the signs of warnings.csv are read, and its warnings are the report's", {
  fit <- read_sim()
  signs <- fit$warnings
  expect_equal(names(signs), c("sign", "severity", "kind", "measure", "quantity", "group", "chains",
                               "value", "threshold", "message"))
  expect_equal(signs$sign, seq_len(nrow(signs)))
  expect_true(all(signs$severity %in% c("warning", "note")))
  # A warning of the summary's report for every kind of sign of severity "warning", and no other.
  warned <- any(signs$severity == "warning")
  expect_equal(any(grepl("^WARNING:", fit$summary_text)), warned)
  expect_equal(any(grepl("^WARNING:", velmora:::summary_warnings(fit))), warned)
})
