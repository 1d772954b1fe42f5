# The report of a set of models of the same data: their leave-one-out comparison, answer first.

#' Read the comparison of the workflow's models
#'
#' `results/models.csv` of the workflow (`workflow/Snakefile`), with its
#' leave-one-out columns, as a `"velmora_comparison"` (see
#' [compare_models()]), the models' other columns (occupancy, R-hat, ESS,
#' agreement of the chains) kept beside.
#'
#' @param results_dir The workflow's results folder, holding `models.csv`
#'   (and `loo/variables.txt`, the variables scored).
#' @return A data frame of class `"velmora_comparison"`.
#' @export
read_models <- function(results_dir) {
  path <- file.path(results_dir, "models.csv")
  if (!file.exists(path)) {
    stale <- file.exists(paste0(path, ".stale"))
    stop("read_models: ", path, " is missing",
      if (stale) paste0(" (", path, ".stale is the comparison of an earlier run, set aside when a ",
        "later run failed)") else "",
      call. = FALSE
    )
  }
  table <- utils::read.csv(path, check.names = FALSE, stringsAsFactors = FALSE)
  needed <- c("model", "elpd_loo", "elpd_loo_se", "p_loo", "pareto_k_high", "elpd_diff",
    "elpd_diff_se", "rank")
  missing <- setdiff(needed, names(table))
  if (length(missing) > 0) {
    stop("read_models: ", path, " has no column ", paste(missing, collapse = ", "),
      " (the leave-one-out comparison of a workflow run of several models)",
      call. = FALSE
    )
  }
  if (anyNA(table$rank) || !identical(sort(as.integer(table$rank)), seq_len(nrow(table)))) {
    stop("read_models: the column rank of ", path, " does not rank its ", nrow(table),
      " models 1 ... ", nrow(table), " (a grid of one model is not compared)",
      call. = FALSE
    )
  }
  variables_file <- file.path(results_dir, "loo", "variables.txt")
  variables <- if (file.exists(variables_file)) scan(variables_file, integer(), quiet = TRUE)
  membership <- file.path(results_dir, table$model[1], "summary", "membership.csv")
  table$N <- if (file.exists(membership)) nrow(utils::read.csv(membership)) else NA_integer_
  as_comparison(table, variables)
}

#' Write the report of a set of models as one HTML page
#'
#' One self-contained HTML page: the model that leave-one-out
#' cross-validation prefers, first, with the models it cannot tell from it
#' and plain warnings where an estimate is unreliable (Pareto k above 0.7);
#' then the table and a figure of every model's expected log predictive
#' density against the best, and, from the workflow's `models.csv`, the
#' occupied groups and the chains' diagnostics beside the comparison.
#'
#' @param x The workflow's results folder (holding `models.csv`), a named
#'   list of each model's run folders (as [compare_models()] takes them), or
#'   a `"velmora_comparison"`.
#' @param file The HTML file to write.
#' @param ... Passed on to [compare_models()] when `x` is a list of run
#'   folders.
#' @param quiet Whether to keep rmarkdown's progress quiet.
#' @return The path of the file written, invisibly.
#' @examples
#' \dontrun{
#' velmora_models_report("results", "models.html")
#' }
#' @export
velmora_models_report <- function(x, file = "velmora-models.html", ..., quiet = TRUE) {
  comparison <- if (inherits(x, "velmora_comparison")) {
    x
  } else if (is.list(x)) {
    compare_models(x, ...)
  } else if (is.character(x) && length(x) == 1) {
    read_models(x)
  } else {
    stop("velmora_models_report: x must be a results folder, a named list of run folders or ",
      "the result of compare_models()",
      call. = FALSE
    )
  }
  if (!rmarkdown::pandoc_available()) {
    stop("velmora_models_report needs pandoc (Debian's package pandoc)", call. = FALSE)
  }
  if (!dir.exists(dirname(file))) {
    stop("velmora_models_report: the folder ", dirname(file), " of ", file, " does not exist",
      call. = FALSE
    )
  }
  work <- tempfile("velmora-models-report-")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  template <- system.file("report", "velmora-models.Rmd", package = "velmora", mustWork = TRUE)
  input <- file.path(work, "velmora-models.Rmd")
  file.copy(template, input)
  env <- new.env(parent = globalenv())
  env$comparison <- comparison
  written <- rmarkdown::render(input,
    output_file = file.path(work, "velmora-models.html"),
    intermediates_dir = work, knit_root_dir = work, envir = env, quiet = quiet
  )
  if (!file.copy(written, file, overwrite = TRUE)) {
    stop("velmora_models_report: cannot write ", file, call. = FALSE)
  }
  invisible(normalizePath(file))
}

#' Plot the models' leave-one-out comparison
#'
#' Each model's expected log predictive density against the best model
#' (`elpd_diff`), with one and two standard errors of the difference.
#'
#' @param comparison A `"velmora_comparison"` from [compare_models()] or
#'   [read_models()].
#' @return A ggplot2 object.
#' @export
plot_models <- function(comparison) {
  table <- as.data.frame(unclass(comparison))
  table$model <- factor(table$model, levels = rev(table$model[order(table$rank)]))
  ggplot2::ggplot(table, ggplot2::aes(x = .data$elpd_diff, y = .data$model)) +
    ggplot2::geom_vline(xintercept = 0, colour = "grey60") +
    ggplot2::geom_errorbarh(ggplot2::aes(
      xmin = .data$elpd_diff - 2 * .data$elpd_diff_se,
      xmax = .data$elpd_diff + 2 * .data$elpd_diff_se
    ), height = 0, colour = "grey55") +
    ggplot2::geom_errorbarh(ggplot2::aes(
      xmin = .data$elpd_diff - .data$elpd_diff_se,
      xmax = .data$elpd_diff + .data$elpd_diff_se
    ), height = 0, linewidth = 1.2) +
    ggplot2::geom_point(size = 3) +
    ggplot2::labs(
      x = "expected log predictive density against the best model (1 and 2 standard errors)",
      y = NULL
    ) +
    ggplot2::theme_minimal()
}

# velmora-report for a set of models: `--model NAME=RUN_DIR,RUN_DIR...` for each model, or the
# workflow's results folder as the only RUN_DIR. Returns the exit status: 2 for a usage error (one
# line on standard error naming the option, ending "see --help"), 1 when the report fails.
models_report_command <- function(args) {
  usage_error <- function(...) {
    message("velmora-report: ", ..., "; see --help")
    2L
  }
  file <- NULL
  models <- list()
  folders <- character()
  k <- 1
  while (k <= length(args)) {
    a <- args[k]
    if (a == "--") {
      folders <- c(folders, args[-seq_len(k)])
      break
    }
    if (a %in% c("-o", "--output", "--model")) {
      if (k == length(args) || (startsWith(args[k + 1], "-") && nchar(args[k + 1]) > 1)) {
        return(usage_error(a, " needs a value"))
      }
      given <- args[k + 1]
      if (a != "--model") {
        if (!is.null(file)) {
          return(usage_error(a, " is given more than once"))
        }
        file <- given
      } else {
        if (!grepl("^[^=]+=.+", given)) {
          return(usage_error("--model ", given, ": give NAME=RUN_DIR,RUN_DIR,..."))
        }
        name <- sub("=.*", "", given)
        if (!is.null(models[[name]])) {
          return(usage_error("--model ", name, " is given more than once"))
        }
        models[[name]] <- strsplit(sub("^[^=]*=", "", given), ",", fixed = TRUE)[[1]]
      }
      k <- k + 1
    } else if (startsWith(a, "-") && nchar(a) > 1) {
      return(usage_error("unknown option ", a, " for a set of models"))
    } else {
      folders <- c(folders, a)
    }
    k <- k + 1
  }
  if (length(models) > 0 && length(folders) > 0) {
    return(usage_error(
      "give either --model NAME=RUN_DIRS for each model or the results folder, not both"
    ))
  }
  if (is.null(file)) file <- "velmora-models.html"
  tryCatch(
    {
      path <- velmora_models_report(if (length(models) > 0) models else folders, file)
      cat("Report written to ", path, "\n", sep = "")
      0L
    },
    error = function(e) {
      message("velmora-report: ", conditionMessage(e))
      1L
    }
  )
}

# Whether velmora-report's arguments ask for the report of a set of models: a --model option, or
# one folder that holds the workflow's models.csv (or its stale copy) instead of a run.
models_requested <- function(args) {
  if ("--model" %in% args) {
    return(TRUE)
  }
  folders <- args[!startsWith(args, "-")]
  folders <- folders[!(seq_along(args)[!startsWith(args, "-")] - 1) %in%
    which(args %in% c("-o", "--output", "--summary-dir", "--truth-dir", "--pool"))]
  length(folders) == 1 &&
    any(file.exists(file.path(folders, c("models.csv", "models.csv.stale")))) &&
    !dir.exists(file.path(folders, "Output"))
}
