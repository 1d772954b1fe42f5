# The comparison of several models of the same data by approximate leave-one-out cross-validation.

#' Compare models of the same data by leave-one-out cross-validation
#'
#' Every model is scored on the same variables: those that every chain of
#' every model retained (or `variables`), with `velmora-summary --pointwise
#' --variables` (or the summaries of `summary_dirs`, written so), and
#' compared by PSIS-LOO of the loo package ([loo.velmora()], then
#' [loo::loo_compare()]). Models fitted to other data (another `Y.txt` in a
#' chain's input folder, or another number of observations) are refused by
#' name, and so is a pointwise file whose chains and sweeps are not those of
#' the run folders.
#'
#' @param models A named list: for each model (its name, for instance
#'   `"G3_Q2"`) the run folders of its chains.
#' @param summary_dirs Optional named list (or character vector) of the
#'   folders of `velmora-summary --pointwise --variables` over each model's
#'   chains, read instead of running `velmora-summary`.
#' @param variables The input variables to score on (as `selection$variable`
#'   numbers them); by default those retained in every chain of every model.
#' @param loglik_sweeps Evenly spaced recorded sweeps per chain to score
#'   (`velmora-summary --loglik-sweeps`), when `velmora-summary` runs.
#' @param summary_args Further arguments of `velmora-summary` (for instance
#'   `c("--threads", "8")`), when it runs.
#' @return A data frame of class `"velmora_comparison"`, one row per model
#'   in the order given: `model`, `elpd_loo`, `elpd_loo_se`, `p_loo`,
#'   `pareto_k_high` (observations with Pareto k above 0.7), `N`,
#'   `elpd_diff` and `elpd_diff_se` (against the best model: 0 for it),
#'   `rank` (1 = the best). Attributes: `loo` (the `psis_loo` objects),
#'   `variables` (the variables scored), `preferred` (the best model), `close`
#'   (the models within one standard error of the best) and `notes` (plain
#'   warnings: unreliable estimates).
#' @examples
#' \dontrun{
#' compare_models(list(G2_Q2 = c("g2/chain1", "g2/chain2"), G3_Q2 = c("g3/chain1", "g3/chain2")))
#' }
#' @export
compare_models <- function(models, summary_dirs = NULL, variables = NULL, loglik_sweeps = NULL,
                           summary_args = character()) {
  if (!is.list(models) || length(models) < 2 || is.null(names(models)) ||
    any(!nzchar(names(models))) || anyDuplicated(names(models))) {
    stop("compare_models: models must be a list of at least two models, each named once, of ",
      "run folders",
      call. = FALSE
    )
  }
  if (is.null(variables)) variables <- common_retained(models)
  variables <- sort(as.integer(variables))
  if (length(variables) == 0) {
    stop("compare_models: no variable is retained in every chain of every model: the models ",
      "cannot be scored on the same data",
      call. = FALSE
    )
  }
  check_same_data(models)
  fits <- lapply(names(models), function(name) {
    summary_dir <- if (!is.null(summary_dirs)) summary_dirs[[name]]
    # read_velmora() refuses a summary whose chains and sweeps are not those of the run folders.
    fit <- tryCatch(
      read_velmora(models[[name]],
        summary_dir = summary_dir, parameters = FALSE,
        pointwise = TRUE, loglik_sweeps = loglik_sweeps, variables = variables,
        summary_args = summary_args
      ),
      error = function(e) stop("compare_models: ", name, ": ", conditionMessage(e), call. = FALSE)
    )
    check_scored_variables(fit, name, length(variables), summary_dir)
    fit
  })
  names(fits) <- names(models)
  n_obs <- vapply(fits, function(fit) ncol(fit$pointwise$loglik), 0L)
  if (length(unique(n_obs)) > 1) {
    stop("compare_models: the models are not scored on the same observations: ",
      paste0(names(fits), " ", n_obs, collapse = ", "),
      call. = FALSE
    )
  }
  # loo warns of high Pareto k values; the comparison counts them and says so in its notes.
  results <- lapply(fits, function(fit) suppressWarnings(loo(fit)))
  comparison_table(results, variables)
}

# The table of compare_models() from the loo objects of the models, named after them.
comparison_table <- function(results, variables) {
  ranked <- loo::loo_compare(results)
  order <- match(names(results), rownames(ranked))
  k_high <- vapply(results, function(r) sum(loo::pareto_k_values(r) > 0.7), 0L)
  n_obs <- vapply(results, function(r) length(loo::pareto_k_values(r)), 0L)
  table <- data.frame(
    model = names(results),
    elpd_loo = ranked[order, "elpd_loo"],
    elpd_loo_se = ranked[order, "se_elpd_loo"],
    p_loo = ranked[order, "p_loo"],
    pareto_k_high = unname(k_high),
    N = unname(n_obs),
    elpd_diff = ranked[order, "elpd_diff"],
    elpd_diff_se = ranked[order, "se_diff"],
    rank = order,
    stringsAsFactors = FALSE
  )
  rownames(table) <- NULL
  as_comparison(table, variables, results)
}

# A table of models (columns model, rank, elpd_diff, elpd_diff_se, pareto_k_high and N, NA when
# not known) as a "velmora_comparison": the preferred model, those within one standard error of it,
# and the notes on unreliable estimates.
as_comparison <- function(table, variables, results = NULL) {
  best <- table$model[table$rank == 1]
  close <- table$model[table$rank > 1 & -table$elpd_diff <= table$elpd_diff_se]
  notes <- character()
  for (i in which(table$pareto_k_high > 0)) {
    many <- !is.na(table$N[i]) && table$pareto_k_high[i] > 0.1 * table$N[i]
    notes <- c(notes, sprintf(
      paste(
        "%s: %d%s observations have a Pareto k above 0.7, so its LOO estimate is",
        "unreliable%s (the importance ratios of those observations are too heavy-tailed:",
        "longer chains, or a model less sensitive to single observations)"
      ),
      table$model[i], table$pareto_k_high[i],
      if (is.na(table$N[i])) "" else paste(" of", table$N[i]),
      if (many) " and should not be used" else ""
    ))
  }
  structure(table,
    class = c("velmora_comparison", "data.frame"), loo = results,
    variables = variables, preferred = best, close = close, notes = notes
  )
}

#' @export
print.velmora_comparison <- function(x, ...) {
  cat(comparison_answer(x), "\n\n", sep = "")
  shown <- as.data.frame(unclass(x)[c(
    "model", "rank", "elpd_loo", "elpd_loo_se", "elpd_diff",
    "elpd_diff_se", "p_loo", "pareto_k_high"
  )])
  print(shown[order(shown$rank), ], row.names = FALSE, digits = 4)
  for (note in attr(x, "notes")) cat("\n", note, "\n", sep = "")
  invisible(x)
}

# The answer in one sentence: the model LOO prefers, and those it cannot tell from it.
comparison_answer <- function(x) {
  best <- attr(x, "preferred")
  close <- attr(x, "close")
  n_vars <- length(attr(x, "variables"))
  text <- sprintf(
    "Leave-one-out cross-validation prefers %s (on the %d variables retained in every chain).",
    best, n_vars
  )
  if (length(close) > 0) {
    text <- paste(text, sprintf(
      "%s %s within one standard error of it: the data do not tell %s apart.",
      paste(close, collapse = ", "), if (length(close) == 1) "is" else "are",
      if (length(close) == 1) "the two" else "them"
    ))
  }
  unreliable <- x$model[x$pareto_k_high > 0]
  if (length(unreliable) > 0) {
    text <- paste(text, sprintf(
      "The estimate of %s is unreliable (observations with Pareto k above 0.7).",
      paste(unreliable, collapse = ", ")
    ))
  }
  text
}

# The input variables that every chain of every model retained.
common_retained <- function(models) {
  retained <- NULL
  for (dir in unlist(models)) {
    kept <- read_chain_layout(run_folder(dir)$output)$retained
    retained <- if (is.null(retained)) kept else intersect(retained, kept)
  }
  sort(retained)
}

# The models' data must be the same: every chain's Input/Y.txt holds the same bytes (where the
# run folder has one) and the same number of observations.
check_same_data <- function(models) {
  describe <- function(dir) {
    folder <- run_folder(dir)
    data <- file.path(folder$run, "Input", "Y.txt")
    list(
      N = read_final_indices(file.path(folder$output, "FinalIndices.txt"))$N,
      data = if (file.exists(data)) unname(tools::md5sum(data)) else NA_character_
    )
  }
  found <- lapply(models, function(dirs) lapply(dirs, describe))
  first <- found[[1]][[1]]
  for (name in names(found)) {
    for (k in seq_along(found[[name]])) {
      d <- found[[name]][[k]]
      other_data <- !is.na(d$data) && !is.na(first$data) && d$data != first$data
      if (d$N != first$N || other_data) {
        stop("compare_models: the models are not fitted to the same data: ", name, " (",
          models[[name]][k], ": ", d$N, " observations) and ", names(found)[1], " (",
          models[[1]][1], ": ", first$N, " observations)",
          if (other_data) ", with other values in Input/Y.txt", "",
          call. = FALSE
        )
      }
    }
  }
  invisible()
}

# A summary read from a folder must have scored the variables asked for: its report gives their
# number, and a model's own common variables contain those of every model, so the same number is
# the same variables.
check_scored_variables <- function(fit, name, n_vars, summary_dir) {
  if (is.null(summary_dir)) {
    return(invisible())
  }
  line <- grep("^Log-likelihood of the observed data \\([0-9]+ variables", fit$summary_text,
    value = TRUE
  )
  scored <- as.integer(sub("^Log-likelihood of the observed data \\(([0-9]+) .*", "\\1", line))
  if (length(scored) != 1 || scored != n_vars) {
    stop("compare_models: ", name, ": the summary in ", summary_dir, " scored ",
      if (length(scored) == 1) paste(scored, "variables") else "an unknown number of variables",
      ", not the ", n_vars, " variables retained in every chain of every model: write it with ",
      "velmora-summary --pointwise --variables",
      call. = FALSE
    )
  }
  invisible()
}
