# Reading a finished run: the run folders of its chains and the answer of velmora-summary.

#' Read the chains of a finished run
#'
#' Reads one or more chains of a finished run, each a run folder as
#' `velmora-init` lays it out (`RUN/Input/`, `RUN/Output/`, and where present
#' `RUN/columns.csv`, `RUN/scaling.csv` and the run's standard output
#' `RUN/velmora.log`), together with the label-free answer of
#' `velmora-summary`: its CSV files, which this package reads and never
#' recomputes.
#'
#' Without `summary_dir`, `velmora-summary` is run on the chains with its
#' CSV files written to a temporary folder, and its report (standard output)
#' is kept. The program is found through `options(velmora.summary = PATH)`,
#' then the environment variable `VELMORA_SUMMARY`, then the `PATH`. With
#' `summary_dir`, the files are read from that folder (written by
#' `velmora-summary --write-dir` for the same chains in the same order); its
#' report is read from the `summary.txt` that `velmora-summary` writes there
#' (when present).
#'
#' The parameter draws are read from the raw record files of each chain
#' (`piNew.txt`, `ngNew.txt`, `lambdaNew.txt`, `invPsiNew.txt`: one
#' precision per continuous column, or one per group and column when the
#' run's `RunOptions.txt` says `precisions = group`) and
#' relabelled with `relabelling.csv`, so that group `g` is the same group in
#' every sweep of every chain and is group `g` of `groups.csv`:
#' `weight[g]`, `size[g]` (observations in the group), `intercept[g,d]` and
#' `share[g,d]` for each latent column `d` of the reduced model (the share of
#' the column's variance explained by the factors, which does not change
#' when the factors are rotated), and `precision[g,d]` for each continuous
#' latent column `d` (its residual precision, 1 / the noise variance: the
#' group's own under `precisions = group`, the same in every group
#' otherwise). Intercepts and precisions of continuous columns are in the
#' data's own units when the run folder has a `scaling.csv`.
#'
#' Each chain selects its variables on its own, so chains from other seeds
#' may keep different ones. Then the weights and sizes are those of every
#' chain, and the intercepts and shares those of the latent columns that
#' every chain kept (the columns of `parameters.csv`, in the first chain's
#' order): each chain's records are read through its own layout
#' (`FinalIndices.txt`, `VarsRetained.txt`; a nominal variable of `K`
#' categories owns `K - 1` latent columns), so that `intercept[g,d]` is the
#' same column in every chain. `kept` says which chain kept which variable.
#'
#' A draws array
#' needs chains of one length: when the chains differ in length, the last
#' sweeps of each are kept, as many as the shortest chain has (as
#' `velmora-summary` does for its diagnostics over all chains), with a
#' warning.
#'
#' @param run_dirs Run folders, one per chain (an output folder
#'   `RUN/Output` is taken for its run folder `RUN`).
#' @param summary_dir Folder of the CSV files of `velmora-summary` for these
#'   chains, or `NULL` to run `velmora-summary`.
#' @param truth_dir Folder of a simulation's truth (`groups.txt`,
#'   `separating.txt`), passed to `velmora-summary` so that its report
#'   compares with it; `NULL` for none.
#' @param summary_args Further options for `velmora-summary`, for instance
#'   `c("--search-starts", "8")`.
#' @param parameters Whether to read the intercepts and variance shares
#'   (the largest record files); `FALSE` keeps only the weights and sizes.
#' @param pool Which chains give the answer when they found different modes
#'   (`modes`): `"best"` those of the mode of the highest mean
#'   log-likelihood, `"all"` every chain. Passed to `velmora-summary` as
#'   `--pool all`; `"best"` is that program's own default, so nothing is
#'   passed for it (and a summary program without modes pools every chain).
#'   Not used with `summary_dir`: the folder holds the answer it was written
#'   with (`modes$pooled` says which).
#' @param pointwise Whether `velmora-summary` writes `pointwise.csv`, the
#'   observed-data log-likelihood of every observation at every scored
#'   sweep (`--pointwise`), which [loo()] and [waic()] need.
#' @param loglik_sweeps The number of evenly spaced recorded sweeps per chain
#'   that `velmora-summary` scores (`--loglik-sweeps`), or `NULL` for all.
#' @param variables The input variables to score the log-likelihood on
#'   (`--variables`): their numbers as `selection$variable` gives them, or
#'   the path of a file of them, one a line; `NULL` for those retained in
#'   every chain. Every chain must have retained each of them; score
#'   several models on the same variables to compare them.
#' @return An object of class `"velmora"`: a list with
#'   \describe{
#'   \item{`draws`}{the relabelled parameter draws, a
#'     [posterior::draws_array()] (iterations x chains x variables);}
#'   \item{`membership`}{`membership.csv`: each observation's number
#'     (`observation`, 1 ... N) and id (`id`, text: the data's id column, else
#'     its row in the data file), its group in the point estimate (`point`),
#'     its `uncertainty` and its probabilities `p1` ... `pG` ([predict()]
#'     gives new rows the same table);}
#'   \item{`point`}{the point partition, groups 1 ... G;}
#'   \item{`allocation`}{the relabelled group of each observation in each
#'     recorded sweep (an integer matrix, sweeps of all chains one after
#'     another), with `allocation_chain` the chain of each row;}
#'   \item{`groups`, `profiles`, `parameters`, `diagnostics`, `selection`,
#'     `relabelling`}{the CSV files of `velmora-summary` as data frames
#'     (`profiles` and `parameters` `NULL` when it did not write them);}
#'   \item{`pointwise`}{with `pointwise.csv`: a list of `loglik`, the
#'     observed-data log-likelihood of each observation (columns `y1` ...
#'     `yN`) at each scored sweep (rows), `chain` and `sweep` of each row;
#'     `NULL` without the file;}
#'   \item{`loglik`}{`loglik.csv`: the observed-data log-likelihood
#'     (`loglik`; factor scores and latent values integrated out, summed
#'     over the observations) of each recorded sweep (`sweep`) of each chain
#'     (`chain`); it is also the variable `loglik` of `draws`. `NULL` for a
#'     summary folder without the file (written by older versions);}
#'   \item{`modes`}{`modes.csv`: the modes the chains found, chains whose own
#'     point partitions agree (adjusted Rand index at least 0.9) forming one:
#'     `mode` (1 the best, by the mean log-likelihood of its chains), `chains`
#'     (a list column: the integer chain numbers of each mode),
#'     `mean_loglik`, `behind_best` (the best mode's mean minus this one's)
#'     and `pooled` (whether the mode's chains give the answer). `draws`
#'     holds every chain; those of the answer are
#'     `posterior::subset_draws(fit$draws, chain = unlist(fit$modes$chains[fit$modes$pooled]))`.
#'     `NULL` for a summary folder without the file;}
#'   \item{`chain_weights`}{`chain_weights.csv`, when the summary weighed
#'     the chains (`velmora-summary --pool stacked`): `chain`, `weight`,
#'     `elpd_loo`, `elpd_loo_se`, `sweeps`, `mode` and `pooled`; else
#'     `NULL`.}
#'   \item{`warnings`}{`warnings.csv`: every sign of velmora-summary that the
#'     chains have not mixed (`severity` `"warning"`) or that the records are
#'     too few to tell (`"note"`), in order of weight: `kind` (`modes`,
#'     `sweeps`, `rhat`, `ess`, `few_draws`, `drift`, `stuck`), `measure` (`ari`,
#'     `sweeps`, `rhat`, `ess_bulk`, `ess_tail`, `moves`), `quantity`
#'     (`loglik`, `occupied`, `weight`, `size`) and `group` of an R-hat or
#'     ESS, `chains` it concerns, `value`, `threshold` and the `message`;
#'     no rows when there is no sign, `NULL` for a summary folder without
#'     the file;}
#'   \item{`agreement`}{`chain_agreement.csv`: the adjusted Rand index
#'     (`ari`) of the own point partitions of every pair of chains (`chain_a`,
#'     `chain_b`); below 0.9 the two chains found different groups, and the
#'     report of `velmora-summary` warns first that the chains have not mixed.
#'     `NULL` with one chain (and for a summary folder without the file);}
#'   \item{`acceptance`}{the acceptance rates of the threshold moves of the
#'     ordinal variables per chain (`chain` `"all"` for the pooled rate);}
#'   \item{`layout`}{the dimensions after the selection (`N`, `J`, `D`, `Q`,
#'     `G`, `CnsIndx`, `OrdIndx`), the retained and removed variables and the
#'     latent columns of the draws (`latent`), and `same_selection`, whether
#'     every chain kept the same variables. When they did not, `J`, `D`,
#'     `CnsIndx`, `OrdIndx`, `retained` and `latent` are those of the
#'     variables retained in every chain (`D` is `NA` when the categories of
#'     a nominal variable are not known) and `removed` holds the others;}
#'   \item{`kept`}{a logical matrix, one row per input variable (named as in
#'     `selection`) and one column per chain: whether the chain kept the
#'     variable;}
#'   \item{`options`}{each chain's `RunOptions.txt` as a named character
#'     vector;}
#'   \item{`chains`}{each chain's run folder, number of recorded sweeps and
#'     layout after its own selection (`J`, `D`, `CnsIndx`, `OrdIndx`);}
#'   \item{`summary_text`}{the report of `velmora-summary` (lines), or
#'     `NULL`;}
#'   \item{`notes`}{what the reading had to leave out (the first sweeps of
#'     longer chains);}
#'   \item{`data_sd`}{the standard deviation of each continuous variable in
#'     the data's units, by input variable, when the data are found.}
#'   }
#' @seealso [as_draws_array.velmora()], [summary.velmora()],
#'   [membership()], [profiles()], [velmora_report()] and the plots
#'   [plot_trace()], [plot_loglik()], [plot_similarity()], [plot_profiles()],
#'   [plot_selection()], [plot_uncertainty()].
#' @examples
#' # The tiny run that comes with the package: two chains and their summary.
#' fit <- read_velmora(velmora_example(), summary_dir = velmora_example("summary"))
#' fit
#' summary(fit)
#' plot_trace(fit)
#' # Your own chains: read_velmora(c("run1", "run2")) runs velmora-summary on them.
#' @export
read_velmora <- function(run_dirs, summary_dir = NULL, truth_dir = NULL,
                         summary_args = character(), parameters = TRUE,
                         pool = c("best", "all"), pointwise = FALSE,
                         loglik_sweeps = NULL, variables = NULL) {
  pool <- match.arg(pool)
  if (!is.character(run_dirs) || length(run_dirs) == 0) {
    stop("read_velmora: run_dirs must name at least one run folder", call. = FALSE)
  }
  folders <- lapply(run_dirs, run_folder)
  output_dirs <- vapply(folders, `[[`, "", "output")
  for (output in output_dirs[file.exists(file.path(output_dirs, "checkpoint.bin"))]) {
    warning("read_velmora: the run of ", output, " has not finished (its folder holds ",
      "checkpoint.bin): only the sweeps recorded so far are read; continue it with velmora --resume",
      call. = FALSE
    )
  }

  summary_text <- NULL
  if (is.null(summary_dir)) {
    summary_dir <- tempfile("velmora-summary-")
    on.exit(unlink(summary_dir, recursive = TRUE), add = TRUE)
    if (pool == "all") summary_args <- c("--pool", "all", summary_args)
    if (isTRUE(pointwise)) summary_args <- c("--pointwise", summary_args)
    if (!is.null(loglik_sweeps)) {
      sweeps_arg <- format(loglik_sweeps, scientific = FALSE)
      summary_args <- c("--loglik-sweeps", sweeps_arg, summary_args)
    }
    if (is.numeric(variables)) {
      list_file <- file.path(tempdir(), basename(tempfile("velmora-variables-")))
      on.exit(unlink(list_file), add = TRUE)
      writeLines(format(variables, scientific = FALSE, trim = TRUE), list_file)
      variables <- list_file
    }
    if (!is.null(variables)) summary_args <- c("--variables", variables, summary_args)
    summary_text <- run_velmora_summary(output_dirs, summary_dir, truth_dir, summary_args)
  } else {
    if (!dir.exists(summary_dir)) {
      stop("read_velmora: the summary folder ", summary_dir, " does not exist", call. = FALSE)
    }
    if (file.exists(file.path(summary_dir, "summary.txt"))) {
      summary_text <- readLines(file.path(summary_dir, "summary.txt"), warn = FALSE)
    }
  }

  summary_file <- function(name, required = TRUE) {
    path <- file.path(summary_dir, name)
    if (!file.exists(path)) {
      if (!required) {
        return(NULL)
      }
      stop("read_velmora: ", path, " is missing: it is written by velmora-summary --write-dir",
        call. = FALSE
      )
    }
    read_summary_csv(path)
  }
  membership <- summary_file("membership.csv")
  groups <- summary_file("groups.csv")
  diagnostics <- summary_file("diagnostics.csv")
  selection <- summary_file("selection.csv")
  relabelling <- summary_file("relabelling.csv")
  profiles <- summary_file("profiles.csv", required = FALSE)
  parameter_table <- summary_file("parameters.csv", required = FALSE)
  imputed <- summary_file("imputed.csv", required = FALSE)
  agreement <- summary_file("chain_agreement.csv", required = FALSE)
  loglik <- summary_file("loglik.csv", required = FALSE)
  pointwise_table <- summary_file("pointwise.csv", required = FALSE)
  modes <- summary_file("modes.csv", required = FALSE)
  warning_table <- summary_file("warnings.csv", required = FALSE)
  weight_table <- summary_file("chain_weights.csv", required = FALSE)

  n_chains <- length(folders)
  layouts <- lapply(output_dirs, read_chain_layout)
  same_selection <- all(vapply(layouts, function(l) {
    identical(l$retained, layouts[[1]]$retained)
  }, TRUE))
  layout <- layouts[[1]]
  latent <- NULL
  if (!is.null(parameter_table)) {
    columns <- c("latent", "variable", "name", "category", "label")
    latent <- parameter_table[parameter_table$group == 1, columns]
    latent$type <- selection$type[match(latent$variable, selection$variable)]
    rownames(latent) <- NULL
  }

  if (nrow(membership) != layout$N) {
    stop("read_velmora: ", file.path(summary_dir, "membership.csv"), " has ", nrow(membership),
      " observations, but ", file.path(output_dirs[1], "FinalIndices.txt"), " N ", layout$N,
      ": it is not the summary of these chains",
      call. = FALSE
    )
  }
  if (!identical(sort(unique(relabelling$chain)), seq_len(n_chains))) {
    stop("read_velmora: ", file.path(summary_dir, "relabelling.csv"), " holds chains ",
      paste(sort(unique(relabelling$chain)), collapse = ", "), ", but ", n_chains,
      " run folders are given: it is not the summary of these chains",
      call. = FALSE
    )
  }
  chain_kept <- vapply(layouts, function(l) selection$variable %in% l$retained,
    logical(nrow(selection))
  )
  chain_kept <- matrix(chain_kept, nrow(selection), n_chains,
    dimnames = list(selection$name, paste("chain", seq_len(n_chains)))
  )
  counted <- selection$chains_retained
  if (!is.null(counted) && any(rowSums(chain_kept) != counted)) {
    stop("read_velmora: ", file.path(summary_dir, "selection.csv"), " counts other chains ",
      "retaining the variables than the chains' VarsRetained.txt: it is not the summary of ",
      "these chains",
      call. = FALSE
    )
  }
  sweeps <- vapply(seq_len(n_chains), function(c) max(relabelling$sweep[relabelling$chain == c]), 0)
  check_loglik(loglik, sweeps, file.path(summary_dir, "loglik.csv"))
  pointwise_values <- read_pointwise(
    pointwise_table, loglik, nrow(membership), file.path(summary_dir, "pointwise.csv")
  )
  # The draws hold the log-likelihood when every recorded sweep was scored.
  loglik_draws <- if (!is.null(loglik) && nrow(loglik) == sum(sweeps)) loglik
  modes <- read_modes(modes, n_chains, file.path(summary_dir, "modes.csv"))
  scaling <- read_run_csv(folders[[1]], "scaling.csv")

  # Where each chain's latent columns go among those of the draws (the columns of parameters.csv).
  categories <- NULL
  if (!same_selection) {
    categories <- nominal_categories(selection, profiles, read_run_csv(folders[[1]], "columns.csv"),
      parameter_table, file.path(folders[[1]]$run, "Input", "Y.txt")
    )
    layout <- common_layout(layouts, chain_kept, selection, categories)
  }
  places <- NULL
  if (parameters && !is.null(latent)) {
    places <- lapply(seq_len(n_chains), function(c) {
      latent_places(layouts[[c]], latent, categories, selection, output_dirs[c], summary_dir)
    })
  }
  layout$latent <- latent
  layout$same_selection <- same_selection

  chain_draws <- lapply(seq_len(n_chains), function(c) {
    relabel <- relabelling_matrix(relabelling[relabelling$chain == c, ], sweeps[c], layout$G)
    read_chain_draws(folders[[c]]$output, relabel, layouts[[c]], scaling, places[[c]])
  })
  kept <- min(sweeps)
  notes <- character()
  if (any(sweeps != kept)) {
    notes <- sprintf(
      "The chains hold %s recorded sweeps; the draws keep the last %d of each.",
      paste(sweeps, collapse = ", "), kept
    )
    warning("read_velmora: ", notes, call. = FALSE)
  }
  variables <- c(colnames(chain_draws[[1]]$draws), if (!is.null(loglik_draws)) "loglik")
  draws <- array(NA_real_, c(kept, n_chains, length(variables)),
    dimnames = list(NULL, NULL, variables)
  )
  for (c in seq_len(n_chains)) {
    last <- seq.int(sweeps[c] - kept + 1, sweeps[c])
    chain <- chain_draws[[c]]$draws[last, , drop = FALSE]
    if (!is.null(loglik_draws)) {
      own <- loglik_draws[loglik_draws$chain == c, ]
      chain <- cbind(chain, loglik = own$loglik[match(last, own$sweep)])
    }
    draws[, c, ] <- chain
  }
  allocation <- do.call(rbind, lapply(chain_draws, `[[`, "allocation"))

  acceptance <- diagnostics[
    diagnostics$quantity == "acceptance", c("chain", "variable", "name", "mean")
  ]
  names(acceptance)[4] <- "rate"
  rownames(acceptance) <- NULL

  structure(
    list(
      draws = posterior::as_draws_array(draws),
      membership = membership,
      point = membership$point,
      allocation = allocation,
      allocation_chain = rep(seq_len(n_chains), sweeps),
      groups = groups,
      profiles = profiles,
      parameters = parameter_table,
      imputed = imputed,
      diagnostics = diagnostics,
      loglik = loglik,
      pointwise = pointwise_values,
      modes = modes,
      warnings = warning_table,
      chain_weights = weight_table,
      agreement = agreement,
      selection = selection,
      relabelling = relabelling,
      acceptance = acceptance,
      layout = layout,
      kept = chain_kept,
      options = lapply(folders, function(f) {
        read_run_options(file.path(f$output, "RunOptions.txt"))
      }),
      chains = data.frame(
        chain = seq_len(n_chains),
        run_dir = vapply(folders, `[[`, "", "run"),
        sweeps = sweeps,
        J = vapply(layouts, `[[`, 0L, "J"),
        D = vapply(layouts, `[[`, 0L, "D"),
        CnsIndx = vapply(layouts, `[[`, 0L, "CnsIndx"),
        OrdIndx = vapply(layouts, `[[`, 0L, "OrdIndx")
      ),
      summary_text = summary_text,
      notes = notes,
      data_sd = read_data_sd(folders[[1]], selection, scaling)
    ),
    class = "velmora"
  )
}

#' The path of the velmora-summary program
#'
#' `options(velmora.summary = PATH)`, else the environment variable
#' `VELMORA_SUMMARY`, else `velmora-summary` on the `PATH`, else the one in
#' the folder where the programs were installed when this package was
#' (`scripts/setup.sh` installs both and records that folder).
#'
#' @return The path; an error when the program is not found.
#' @keywords internal
find_velmora_summary <- function() {
  candidates <- c(getOption("velmora.summary", ""), Sys.getenv("VELMORA_SUMMARY"))
  for (path in candidates[nzchar(candidates)]) {
    if (!file.exists(path)) {
      stop("velmora-summary is not at ", path,
        " (from options(velmora.summary) or VELMORA_SUMMARY)",
        call. = FALSE
      )
    }
    return(path)
  }
  path <- Sys.which("velmora-summary")
  if (nzchar(path)) {
    return(unname(path))
  }
  recorded <- file.path(installed_programs, "velmora-summary")
  if (nzchar(installed_programs) && file.exists(recorded)) {
    return(recorded)
  }
  stop("velmora-summary was not found: install the velmora programs (scripts/setup.sh), or ",
    "put their folder on the PATH, or set VELMORA_SUMMARY or options(velmora.summary = PATH)",
    call. = FALSE
  )
}

# The folder of the velmora programs, as the environment variable VELMORA_PROGRAMS named it when
# this package was installed (scripts/setup.sh and the build set it); "" when it was not set. The
# package's code is evaluated once, at its installation, so the value is the one recorded then.
installed_programs <- Sys.getenv("VELMORA_PROGRAMS")

# Runs velmora-summary on the chains' run (or output) folders, writing its CSV files and its report
# summary.txt into write_dir. Returns the report's lines; stops with its message on failure.
run_velmora_summary <- function(output_dirs, write_dir, truth_dir = NULL, extra = character()) {
  program <- find_velmora_summary()
  args <- c(output_dirs, "--write-dir", write_dir)
  if (!is.null(truth_dir)) args <- c(args, "--truth-dir", truth_dir)
  args <- c(args, extra)
  out <- tempfile("velmora-summary-out-")
  err <- tempfile("velmora-summary-err-")
  on.exit(unlink(c(out, err)), add = TRUE)
  status <- system2(program, shQuote(args), stdout = out, stderr = err)
  text <- c(readLines(out, warn = FALSE), readLines(err, warn = FALSE))
  if (!identical(status, 0L)) {
    stop("velmora-summary failed (status ", status, "):\n", paste(text, collapse = "\n"),
      call. = FALSE
    )
  }
  # The report as velmora-summary keeps it beside its files; a program that does not keep it
  # leaves the report on its standard output, whose last line names the files written.
  report <- file.path(write_dir, "summary.txt")
  if (file.exists(report)) {
    return(readLines(report, warn = FALSE))
  }
  text <- text[!startsWith(text, "Wrote ")]
  writeLines(text, report)
  text
}

# The run folder and output folder of a chain, as given by either.
run_folder <- function(dir) {
  if (!dir.exists(dir)) {
    stop("read_velmora: the run folder ", dir, " does not exist", call. = FALSE)
  }
  dir <- normalizePath(dir, mustWork = TRUE)
  if (file.exists(file.path(dir, "FinalIndices.txt")) && !dir.exists(file.path(dir, "Output"))) {
    return(list(run = dirname(dir), output = dir))
  }
  output <- file.path(dir, "Output")
  if (!file.exists(file.path(output, "FinalIndices.txt"))) {
    stop("read_velmora: ", dir, " is not the folder of a finished run: ",
      file.path(output, "FinalIndices.txt"), " is missing",
      call. = FALSE
    )
  }
  list(run = dir, output = output)
}

# A CSV file of velmora-summary: names, category labels and the chain of diagnostics.csv (1, 2,
# ... or "all") stay text, "NA" is missing.
read_summary_csv <- function(path) {
  header <- names(utils::read.csv(path, nrows = 1, check.names = FALSE))
  text <- switch(basename(path),
    diagnostics.csv = c("chain", "quantity", "name"),
    relabelling.csv = ,
    loglik.csv = character(),
    modes.csv = "chains",
    warnings.csv = c("severity", "kind", "measure", "quantity", "chains", "message"),
    c("name", "label", "type", "id")
  )
  classes <- ifelse(header %in% text, "character", NA)
  table <- utils::read.csv(path,
    colClasses = classes, na.strings = "NA", check.names = FALSE,
    stringsAsFactors = FALSE, encoding = "UTF-8"
  )
  if ("retained" %in% names(table)) table$retained <- as.logical(table$retained)
  table
}

# loglik.csv must give one log-likelihood of every scored sweep of every chain c: increasing
# sweeps among 1 ... sweeps[c] (all of them unless velmora-summary --loglik-sweeps).
check_loglik <- function(loglik, sweeps, path) {
  if (is.null(loglik)) {
    return(invisible())
  }
  if (!identical(names(loglik), c("chain", "sweep", "loglik"))) {
    stop("read_velmora: ", path, " has the columns ", paste(names(loglik), collapse = ", "),
      ", not chain, sweep, loglik",
      call. = FALSE
    )
  }
  for (c in seq_along(sweeps)) {
    own <- loglik$sweep[loglik$chain == c]
    if (length(own) == 0 || is.unsorted(own, strictly = TRUE) || own[1] < 1 ||
      own[length(own)] > sweeps[c]) {
      stop("read_velmora: ", path, " gives ", length(own), " sweeps of chain ", c, ", not ",
        "increasing ones among its ", sweeps[c], " recorded sweeps 1 ... ", sweeps[c],
        ": it is not the summary of these chains",
        call. = FALSE
      )
    }
  }
  if (any(!loglik$chain %in% seq_along(sweeps))) {
    stop("read_velmora: ", path, " holds chains ", paste(sort(unique(loglik$chain)), collapse = ", "),
      ", but ", length(sweeps), " run folders are given: it is not the summary of these chains",
      call. = FALSE
    )
  }
  invisible()
}

# pointwise.csv as a matrix (scored sweeps x observations) with the chain and sweep of each row;
# its rows are those of loglik.csv and its columns the N observations y1 ... yN.
read_pointwise <- function(table, loglik, N, path) {
  if (is.null(table)) {
    return(NULL)
  }
  expected <- c("chain", "sweep", paste0("y", seq_len(N)))
  if (!identical(names(table), expected)) {
    shown <- paste(utils::head(names(table), 4), collapse = ", ")
    stop("read_velmora: ", path, " has the columns ", shown, " ..., not chain, sweep, y1 ... y",
      N, " (the ", N, " observations of membership.csv)",
      call. = FALSE
    )
  }
  if (is.null(loglik) || !identical(as.numeric(table$chain), as.numeric(loglik$chain)) ||
    !identical(as.numeric(table$sweep), as.numeric(loglik$sweep))) {
    stop("read_velmora: ", path, " does not give the chains and sweeps of loglik.csv: they are ",
      "not the same summary",
      call. = FALSE
    )
  }
  values <- as.matrix(table[-(1:2)])
  rownames(values) <- NULL
  list(loglik = values, chain = as.integer(table$chain), sweep = as.integer(table$sweep))
}

# modes.csv with its column `chains` ("1 3") as a list of integer vectors; every chain 1 ... C must
# be in exactly one mode.
read_modes <- function(modes, n_chains, path) {
  if (is.null(modes)) {
    return(NULL)
  }
  expected <- c("mode", "chains", "mean_loglik", "behind_best", "pooled")
  if (!identical(names(modes), expected)) {
    stop("read_velmora: ", path, " has the columns ", paste(names(modes), collapse = ", "),
      ", not ", paste(expected, collapse = ", "),
      call. = FALSE
    )
  }
  chains <- lapply(strsplit(trimws(modes$chains), " ", fixed = TRUE), as.integer)
  every <- unlist(chains)
  if (anyNA(every) || !identical(sort(every), seq_len(n_chains))) {
    stop("read_velmora: the modes of ", path, " hold the chains ",
      paste(modes$chains, collapse = "; "), ", not each of the ", n_chains,
      " chains once: it is not the summary of these chains",
      call. = FALSE
    )
  }
  modes$chains <- chains
  modes$pooled <- as.logical(modes$pooled)
  modes
}

# A CSV file of the run folder (scaling.csv, columns.csv), or NULL when it is not there.
read_run_csv <- function(folder, name) {
  path <- file.path(folder$run, name)
  if (!file.exists(path)) {
    return(NULL)
  }
  utils::read.csv(path, colClasses = "character", check.names = FALSE, encoding = "UTF-8")
}

read_numbers <- function(path) {
  if (!file.exists(path)) {
    stop("read_velmora: ", path, " is missing", call. = FALSE)
  }
  scan(path, what = double(), quiet = TRUE)
}

# FinalIndices.txt: the pairs "name number" of the dimensions after the selection.
read_final_indices <- function(path) {
  words <- scan(path, what = character(), quiet = TRUE)
  fields <- c("N", "J", "D", "Q", "G", "CnsIndx", "OrdIndx")
  if (length(words) != 2 * length(fields) || !identical(words[c(TRUE, FALSE)], fields)) {
    stop("read_velmora: ", path, " is malformed: expected the pairs ",
      paste(fields, collapse = ", "), " with their numbers",
      call. = FALSE
    )
  }
  stats::setNames(as.list(as.integer(words[c(FALSE, TRUE)])), fields)
}

# A chain's layout after its own selection: FinalIndices.txt, with its retained variables in its
# column order (VarsRetained.txt) and its removed ones (VarsRm.txt).
read_chain_layout <- function(output) {
  layout <- read_final_indices(file.path(output, "FinalIndices.txt"))
  layout$retained <- as.integer(read_numbers(file.path(output, "VarsRetained.txt")))
  layout$removed <- as.integer(read_numbers(file.path(output, "VarsRm.txt")))
  if (length(layout$retained) != layout$J) {
    stop("read_velmora: ", file.path(output, "VarsRetained.txt"), " lists ",
      length(layout$retained), " variables, but ", file.path(output, "FinalIndices.txt"),
      " gives J ", layout$J,
      call. = FALSE
    )
  }
  layout
}

# The number of categories K of each nominal variable, by variable number (NA when not known):
# from profiles.csv, else from the run folder's columns.csv, else from the latent columns of
# parameters.csv (a nominal variable of K categories owns K - 1 of them, for categories 2 ... K),
# else from its largest code in the data (`data`, the path of Y.txt).
nominal_categories <- function(selection, profiles, columns, parameter_table, data) {
  nominal <- selection$variable[selection$type == "nominal"]
  K <- stats::setNames(rep(NA_integer_, length(nominal)), nominal)
  largest <- function(variable, category) {
    known <- variable %in% nominal & !is.na(category)
    if (!any(known)) {
      return(integer())
    }
    k <- tapply(as.integer(category[known]), variable[known], max)
    stats::setNames(as.integer(k), names(k))
  }
  sources <- list(
    if (!is.null(parameter_table)) largest(parameter_table$variable, parameter_table$category),
    if (!is.null(columns)) {
      code <- suppressWarnings(as.integer(columns$code))
      largest(as.integer(columns$variable), code)
    },
    if (!is.null(profiles)) largest(profiles$variable, profiles$category)
  )
  for (k in sources) K[names(k)] <- k
  if (anyNA(K) && file.exists(data)) {
    values <- scan(data, what = double(), quiet = TRUE)
    J <- nrow(selection)
    if (length(values) %% J == 0) {
      Y <- matrix(values, ncol = J, byrow = TRUE)
      unknown <- as.integer(names(K)[is.na(K)])
      # NA in Y.txt marks a missing entry.
      largest_code <- apply(Y[, unknown, drop = FALSE], 2, max, na.rm = TRUE)
      K[as.character(unknown)] <- as.integer(largest_code)
    }
  }
  K
}

# The layout of the variables that every chain retained, in the first chain's column order; the
# others are removed. D counts their latent columns (NA when a nominal one has no known number
# of categories).
common_layout <- function(layouts, kept, selection, categories) {
  first <- layouts[[1]]
  every <- selection$variable[rowSums(kept) == ncol(kept)]
  at <- which(first$retained %in% every)
  retained <- first$retained[at]
  cns <- sum(at <= first$CnsIndx)
  ord <- sum(at <= first$OrdIndx)
  nominal <- retained[seq_along(retained) > ord]
  D <- ord + sum(categories[as.character(nominal)] - 1L)
  list(
    N = first$N, J = length(retained), D = as.integer(D), Q = first$Q, G = first$G,
    CnsIndx = cns, OrdIndx = ord, retained = retained,
    removed = sort(setdiff(selection$variable, retained))
  )
}

# For each latent column of the draws (`latent`, the columns of parameters.csv), the chain's own
# latent column: the same place when every chain kept the same variables, else the chain's column
# of the same input variable and category.
latent_places <- function(layout, latent, categories, selection, output, summary_dir) {
  if (is.null(categories)) {
    if (nrow(latent) != layout$D) {
      stop("read_velmora: ", file.path(summary_dir, "parameters.csv"), " has ", nrow(latent),
        " latent columns, but ", file.path(output, "FinalIndices.txt"), " D ", layout$D,
        ": it is not the summary of these chains",
        call. = FALSE
      )
    }
    return(seq_len(layout$D))
  }
  places <- seq_len(layout$J)
  nominal <- layout$retained[places > layout$OrdIndx]
  widths <- categories[as.character(nominal)] - 1L
  if (anyNA(widths)) {
    unknown <- nominal[is.na(widths)][1]
    name <- selection$name[match(unknown, selection$variable)]
    stop("read_velmora: the number of categories of the nominal variable ", unknown,
      if (!identical(name, as.character(unknown))) paste0(" (", name, ")"),
      " is not known (no profiles.csv, columns.csv or Input/Y.txt), so the latent columns of ",
      output, " cannot be matched with the other chains'; read with parameters = FALSE",
      call. = FALSE
    )
  }
  keys <- c(
    as.character(layout$retained[places <= layout$OrdIndx]),
    paste(rep(nominal, widths), sequence(widths) + 1L, sep = ":")
  )
  if (length(keys) != layout$D) {
    stop("read_velmora: the variables of ", file.path(output, "VarsRetained.txt"), " own ",
      length(keys), " latent columns, but ", file.path(output, "FinalIndices.txt"), " gives D ",
      layout$D,
      call. = FALSE
    )
  }
  wanted <- ifelse(is.na(latent$category), as.character(latent$variable),
    paste(latent$variable, latent$category, sep = ":")
  )
  place <- match(wanted, keys)
  if (anyNA(place)) {
    stop("read_velmora: ", file.path(summary_dir, "parameters.csv"), " has latent columns that ",
      output, " did not keep: it is not the summary of these chains",
      call. = FALSE
    )
  }
  place
}

# RunOptions.txt: its "name = value" lines, values without their quotes.
read_run_options <- function(path) {
  if (!file.exists(path)) {
    return(character())
  }
  lines <- trimws(readLines(path, warn = FALSE))
  lines <- lines[nzchar(lines) & !startsWith(lines, "#") & grepl("=", lines, fixed = TRUE)]
  at <- regexpr("=", lines, fixed = TRUE)
  values <- trimws(substring(lines, at + 1))
  values <- sub('^"(.*)"$', "\\1", values)
  stats::setNames(values, trimws(substring(lines, 1, at - 1)))
}

# The relabelled group 1 ... G of each sampler label (columns 1 ... G for labels 0 ... G - 1) in
# each recorded sweep of one chain.
relabelling_matrix <- function(rows, sweeps, G) {
  map <- matrix(NA_integer_, sweeps, G)
  map[cbind(rows$sweep, rows$label + 1L)] <- as.integer(rows$group)
  if (anyNA(map)) {
    stop("read_velmora: relabelling.csv does not give every label of every sweep", call. = FALSE)
  }
  map
}

# The records of one chain, relabelled: a sweeps x variables matrix of draws and the sweeps x N
# matrix of groups. `layout` is the chain's own; `place` gives the chain's latent column of each
# latent column of the draws (NULL: no intercepts and shares).
read_chain_draws <- function(output, relabel, layout, scaling, place) {
  N <- layout$N
  G <- layout$G
  D <- layout$D
  Q <- layout$Q
  S <- nrow(relabel)
  record <- function(name, size) {
    values <- read_numbers(file.path(output, name))
    if (length(values) != S * size) {
      stop("read_velmora: ", file.path(output, name), " holds ", length(values),
        " numbers, not the ", S, " recorded sweeps of ", size, " that relabelling.csv has",
        call. = FALSE
      )
    }
    values
  }
  # Row s, column l of a sweeps x G matrix of label l goes to column relabel[s, l].
  relabelled <- function(values) {
    by_label <- matrix(values, S, G, byrow = TRUE)
    out <- matrix(NA_real_, S, G)
    out[cbind(rep(seq_len(S), G), as.vector(relabel))] <- as.vector(by_label)
    out
  }
  weight <- relabelled(record("piNew.txt", G))
  size <- relabelled(record("ngNew.txt", G))
  colnames(weight) <- sprintf("weight[%d]", seq_len(G))
  colnames(size) <- sprintf("size[%d]", seq_len(G))
  draws <- cbind(weight, size)

  if (!is.null(place)) {
    # lambdaNew.txt: per sweep and group, per latent column its intercept and Q loadings.
    lambda <- array(record("lambdaNew.txt", G * D * (Q + 1)), c(Q + 1, D, G, S))
    cns <- layout$CnsIndx
    # invPsiNew.txt: per sweep the cns precisions, or under `precisions = group` (RunOptions.txt)
    # G blocks of them, group by group.
    noise <- array(1, c(D, G, S))
    if (cns > 0) {
      options <- read_run_options(file.path(output, "RunOptions.txt"))
      if (identical(unname(options["precisions"]), "group")) {
        noise[seq_len(cns), , ] <- 1 / array(record("invPsiNew.txt", cns * G), c(cns, G, S))
      } else {
        shared <- 1 / matrix(record("invPsiNew.txt", cns), cns, S)
        noise[seq_len(cns), , ] <- shared[, rep(seq_len(S), each = G)]
      }
    }
    explained <- colSums(lambda[-1, , , , drop = FALSE]^2, dims = 1)
    dim(explained) <- c(D, G, S)
    share <- explained / (explained + noise)
    intercept <- lambda[1, , , ]
    dim(intercept) <- c(D, G, S)
    # A continuous column's residual precision, in the data's units (per squared unit).
    precision <- 1 / noise
    if (cns > 0 && !is.null(scaling)) {
      variables <- layout$retained[seq_len(cns)]
      at <- match(variables, as.integer(scaling$variable))
      center <- ifelse(is.na(at), 0, as.numeric(scaling$center[at]))
      scale <- ifelse(is.na(at), 1, as.numeric(scaling$scale[at]))
      intercept[seq_len(cns), , ] <- intercept[seq_len(cns), , ] * scale + center
      precision[seq_len(cns), , ] <- precision[seq_len(cns), , ] / scale^2
    }
    # The chain's columns in the order of the draws' columns; precisions of the continuous ones.
    intercept <- intercept[place, , , drop = FALSE]
    share <- share[place, , , drop = FALSE]
    continuous <- which(place <= cns)
    precision <- precision[place[continuous], , , drop = FALSE]
    # Group g of sweep s goes to group relabel[s, g]; then one row per sweep, its columns by
    # group, then by latent column: intercept[1,1], intercept[1,2], ...
    to <- function(x, name, columns) {
      D <- length(columns)
      out <- array(NA_real_, c(D, G, S))
      group <- as.vector(t(relabel))[rep(seq_len(G * S), each = D)]
      sweep <- rep(seq_len(S) - 1L, each = D * G)
      target <- rep(seq_len(D), G * S) + D * (group - 1L) + D * G * sweep
      out[target] <- x
      out <- matrix(aperm(out, c(3, 2, 1)), S, G * D)
      colnames(out) <- sprintf("%s[%d,%d]", name, rep(seq_len(G), D), rep(columns, each = G))
      out[, order(rep(seq_len(G), D), rep(seq_len(D), each = G)), drop = FALSE]
    }
    columns <- seq_along(place)
    draws <- cbind(
      draws, to(intercept, "intercept", columns), to(share, "share", columns),
      to(precision, "precision", continuous)
    )
  }

  labels <- matrix(as.integer(record("indNew.txt", N)), S, N, byrow = TRUE)
  allocation <- matrix(relabel[cbind(rep(seq_len(S), N), as.vector(labels) + 1L)], S, N)
  list(draws = draws, allocation = allocation)
}

# The standard deviation of each continuous variable in the data's units, from Input/Y.txt; NULL
# without the data.
read_data_sd <- function(folder, selection, scaling) {
  path <- file.path(folder$run, "Input", "Y.txt")
  continuous <- selection$variable[selection$type == "continuous"]
  if (!file.exists(path) || length(continuous) == 0) {
    return(NULL)
  }
  values <- scan(path, what = double(), quiet = TRUE)
  J <- nrow(selection)
  if (length(values) %% J != 0) {
    return(NULL)
  }
  Y <- matrix(values, ncol = J, byrow = TRUE)
  sd <- apply(Y[, continuous, drop = FALSE], 2, stats::sd, na.rm = TRUE) # NA: missing entries
  if (!is.null(scaling)) {
    at <- match(continuous, as.integer(scaling$variable))
    sd <- sd * ifelse(is.na(at), 1, as.numeric(scaling$scale[at]))
  }
  stats::setNames(sd, continuous)
}

#' The tiny finished run that comes with the package
#'
#' Two short chains on 24 simulated observations (two continuous, one
#' ordinal and one nominal variable; two groups), each a run folder as
#' `velmora-init` lays it out, the CSV files that `velmora-summary` wrote
#' for them (with `pointwise.csv`), and the simulation's truth. Made by the
#' programs (`tests/r/make-extdata.sh` in the source repository); only the
#' files that this package and `velmora-summary` read are kept. It is too
#' short to say anything about the data: it is there for the examples.
#'
#' @param what `"runs"` for the two run folders, `"summary"` for the folder
#'   of `velmora-summary`'s files, `"truth"` for the simulation's truth
#'   (`groups.txt`, `separating.txt`).
#' @return The path(s) of the installed folder(s).
#' @examples
#' velmora_example()
#' read_velmora(velmora_example(), summary_dir = velmora_example("summary"))
#' @export
velmora_example <- function(what = c("runs", "summary", "truth")) {
  what <- match.arg(what)
  parts <- switch(what,
    runs = c("run1", "run2"),
    summary = "summary",
    truth = file.path("data", "truth")
  )
  paths <- system.file("extdata", parts, package = "velmora")
  if (length(paths) != length(parts)) {
    stop("velmora_example: the package's example run is missing; reinstall the package",
      call. = FALSE
    )
  }
  paths
}
