# The report of a run: one self-contained HTML page, and the command that writes it.

#' Write the report of a run as one HTML page
#'
#' One self-contained HTML page (its images and styles embedded, so that it
#' can be sent as one file): the answer first (the groups with their sizes
#' and weights, the point partition and how sure each membership is, the
#' posterior similarity matrix; led by a caution when the chains found
#' different modes, which says which chains found which, how many
#' log-likelihood units each is behind the best and which chains give the
#' answer), then the group profiles, the diagnostics with plain warnings
#' (with each chain's mean log-likelihood and its trace), the traces and
#' rank plots of the weights, the
#' selection of variables and the run's options. Written with rmarkdown
#' (which needs pandoc).
#'
#' @param x Run folders, one per chain (as [read_velmora()] takes them), or
#'   a `"velmora"` object.
#' @param file The HTML file to write.
#' @param ... Passed on to [read_velmora()] when `x` names run folders (for
#'   instance `summary_dir`, `truth_dir` or `pool`).
#' @param quiet Whether to keep rmarkdown's progress quiet.
#' @return The path of the file written, invisibly.
#' @examples
#' fit <- read_velmora(velmora_example(), summary_dir = velmora_example("summary"))
#' if (rmarkdown::pandoc_available()) velmora_report(fit, tempfile(fileext = ".html"))
#' # Your own chains: velmora_report(c("run1", "run2"), "report.html")
#' @export
velmora_report <- function(x, file = "velmora-report.html", ..., quiet = TRUE) {
  fit <- if (inherits(x, "velmora")) x else read_velmora(x, ...)
  if (!rmarkdown::pandoc_available()) {
    stop("velmora_report needs pandoc (Debian's package pandoc)", call. = FALSE)
  }
  out_dir <- dirname(file)
  if (!dir.exists(out_dir)) {
    stop("velmora_report: the folder ", out_dir, " of ", file, " does not exist", call. = FALSE)
  }
  work <- tempfile("velmora-report-")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  template <- system.file("report", "velmora-report.Rmd", package = "velmora", mustWork = TRUE)
  input <- file.path(work, "velmora-report.Rmd")
  file.copy(template, input)
  env <- new.env(parent = globalenv())
  env$fit <- fit
  written <- rmarkdown::render(
    input,
    output_file = file.path(work, "velmora-report.html"),
    intermediates_dir = work, knit_root_dir = work, envir = env, quiet = quiet
  )
  # Into a temporary file beside `file`, renamed onto it once it is whole: a full disk leaves
  # neither a truncated page nor the temporary file.
  partial <- tempfile(".velmora-report-", tmpdir = out_dir, fileext = ".html")
  on.exit(unlink(partial), add = TRUE)
  copied <- suppressWarnings(file.copy(written, partial))
  if (!copied || !identical(file.size(partial), file.size(written)) ||
    !file.rename(partial, file)) {
    stop("velmora_report: cannot write ", file, " (", file.size(written),
      " bytes; is the disk full?)",
      call. = FALSE
    )
  }
  invisible(normalizePath(file))
}

# The command velmora-report: its arguments, the report written, its path printed. Returns the
# exit status: 0 for the report, --help and --version (which answer whatever else is given), 2 for
# a usage error (one line on standard error naming the option, ending "see --help"), 1 when the
# report fails.
report_command <- function(args = commandArgs(trailingOnly = TRUE)) {
  usage <- paste(
    "Usage: velmora-report RUN_DIR... [-o FILE] [--summary-dir DIR] [--truth-dir DIR] [--pool best|all]",
    "",
    "Writes the report of a finished run as one self-contained HTML page: the groups, their",
    "sizes and weights and how sure each membership is, the group profiles, the diagnostics,",
    "the traces, the selection of variables and the run's options. Each RUN_DIR is the run",
    "folder of one chain, as velmora-init makes it (Input/, Output/, columns.csv and",
    "scaling.csv where present, the run's standard output in velmora.log).",
    "",
    "  -o, --output FILE   the HTML file to write (default: velmora-report.html)",
    "  --summary-dir DIR   read the CSV files of velmora-summary --write-dir from DIR",
    "                      instead of running velmora-summary",
    "  --truth-dir DIR     a simulation's truth (groups.txt, separating.txt) to compare with",
    "  --pool best|all     when the chains found different modes, the answer from the chains of",
    "                      the best mode (by the mean log-likelihood; the default) or from every",
    "                      chain (velmora-summary --pool)",
    "  -h, --help          print this help and stop",
    "  --version           print the version and stop",
    "",
    "velmora-report RESULTS_DIR [-o FILE], or velmora-report --model NAME=RUN_DIR,RUN_DIR... ...",
    "writes the report of a set of models of the same data instead (default velmora-models.html):",
    "the model that leave-one-out cross-validation prefers, first, from the workflow's results",
    "folder (its models.csv) or from each model's run folders.",
    sep = "\n"
  )
  words <- args[seq_len(match("--", args, nomatch = length(args) + 1) - 1)]
  if (any(words %in% c("-h", "--help"))) {
    cat(usage, "\n", sep = "")
    return(0L)
  }
  if ("--version" %in% words) {
    cat("velmora-report ", format(utils::packageVersion("velmora")), "\n", sep = "")
    return(0L)
  }
  if (models_requested(args)) {
    return(models_report_command(args))
  }
  usage_error <- function(...) {
    message("velmora-report: ", ..., "; see --help")
    2L
  }
  takes_value <- c("-o", "--output", "--summary-dir", "--truth-dir", "--pool")
  values <- list()
  run_dirs <- character()
  k <- 1
  while (k <= length(args)) {
    a <- args[k]
    if (a == "--") {
      run_dirs <- c(run_dirs, args[-seq_len(k)])
      break
    }
    if (a %in% takes_value) {
      key <- if (a == "-o") "--output" else a
      if (!is.null(values[[key]])) {
        return(usage_error(a, " is given more than once"))
      }
      if (k == length(args) || (startsWith(args[k + 1], "-") && nchar(args[k + 1]) > 1)) {
        return(usage_error(a, " needs a value"))
      }
      values[[key]] <- args[k + 1]
      k <- k + 1
    } else if (startsWith(a, "-") && nchar(a) > 1) {
      return(usage_error("unknown option ", a))
    } else {
      run_dirs <- c(run_dirs, a)
    }
    k <- k + 1
  }
  pool <- if (is.null(values[["--pool"]])) "best" else values[["--pool"]]
  if (!pool %in% c("best", "all")) {
    return(usage_error("--pool: bad value ", pool, " (best or all)"))
  }
  if (length(run_dirs) == 0) {
    return(usage_error("no RUN_DIR given"))
  }
  file <- if (is.null(values[["--output"]])) "velmora-report.html" else values[["--output"]]
  tryCatch(
    {
      path <- withCallingHandlers(
        velmora_report(run_dirs, file,
          summary_dir = values[["--summary-dir"]],
          truth_dir = values[["--truth-dir"]], pool = pool
        ),
        warning = function(w) {
          message("velmora-report: ", sub("^read_velmora: ", "", conditionMessage(w)))
          invokeRestart("muffleWarning")
        }
      )
      cat("Report written to ", path, "\n", sep = "")
      0L
    },
    error = function(e) {
      message("velmora-report: ", conditionMessage(e))
      1L
    }
  )
}

# The caution that leads the answer when the chains found different groups, as Markdown; "" when
# they agree. With modes.csv it says which chains found which mode, how many log-likelihood units
# each is behind the best, and which chains the answer is from; without it (a summary of an older
# version) the pair of chains that agree least.
answer_caution <- function(fit) {
  modes <- fit$modes
  agreement <- fit$agreement
  if (!is.null(modes) && nrow(modes) > 1) {
    modes <- modes[order(modes$mode), ]
    found <- sprintf(
      "%s found mode %d, %s", chain_words(modes$chains), modes$mode,
      ifelse(modes$mode == 1,
        sprintf("the best by the mean log-likelihood (%.1f)", modes$mean_loglik),
        sprintf("%.1f log-likelihood units below it", modes$behind_best)
      )
    )
    return(sprintf(
      "**Caution: the chains found different groups** ([Diagnostics](#diagnostics)): %s. %s\n\n",
      paste(found, collapse = "; "), answer_pooling(fit)
    ))
  }
  if (!is.null(agreement) && any(agreement$ari < 0.9)) {
    worst <- agreement[which.min(agreement$ari), ]
    return(sprintf(paste(
      "**Caution: the chains found different groups** (chains %d and %d: adjusted Rand index %.3f",
      "of their point partitions; [Diagnostics](#diagnostics)), so the answer below pools",
      "partitions that differ.\n\n"
    ), worst$chain_a, worst$chain_b, worst$ari))
  }
  ""
}

# Which chains the answer is from, when they found different modes: the best mode's (velmora-summary
# --pool best) or every chain (--pool all).
answer_pooling <- function(fit) {
  modes <- fit$modes
  if (all(modes$pooled)) {
    return(paste(
      "The answer below pools every chain (`--pool all`), so it pools partitions that differ;",
      "without `--pool all` it is from the best mode's chains only."
    ))
  }
  pooled <- modes[modes$pooled, ]
  whose <- if (identical(as.integer(pooled$mode), 1L)) {
    "the best mode's chains"
  } else {
    paste("the chains of modes", paste(pooled$mode, collapse = ", "))
  }
  sprintf(
    "The answer below is from %s only (%s); `--pool all` (`read_velmora(pool = \"all\")`) pools every chain.",
    whose, chain_words(list(sort(unlist(pooled$chains))))
  )
}

# Each chain's mean log-likelihood over its recorded sweeps, with its mode and whether the answer
# uses it; NULL without loglik.csv.
chain_loglik <- function(fit) {
  loglik <- fit$loglik
  if (is.null(loglik)) {
    return(NULL)
  }
  C <- nrow(fit$chains)
  table <- data.frame(
    chain = seq_len(C),
    `recorded sweeps` = tabulate(loglik$chain, C),
    `mean log-likelihood` = as.vector(tapply(loglik$loglik, factor(loglik$chain, seq_len(C)), mean)),
    check.names = FALSE
  )
  modes <- fit$modes
  if (!is.null(modes)) {
    of <- rep(modes$mode, lengths(modes$chains))[order(unlist(modes$chains))]
    table$mode <- of
    table$`behind the best mode` <- modes$behind_best[match(of, modes$mode)]
    table$`in the answer` <- ifelse(modes$pooled[match(of, modes$mode)], "yes", "no")
  }
  table
}

# The share of each latent column's variance that the factors explain, per group, from the
# loadings (parameters.csv: Σ loadings² / (Σ loadings² + noise variance), posterior mean): one row
# per latent column (a nominal variable has one per category but the first), one column per
# group. A group empty in the point estimate has no observations to say anything of its loadings,
# which are then the prior's: NA, and its number in the attribute "empty". NULL without
# parameters.csv.
explained_shares <- function(fit) {
  p <- fit$parameters
  if (is.null(p) || nrow(p) == 0) {
    return(NULL)
  }
  p <- p[order(p$latent, p$group), ]
  columns <- p[p$group == p$group[1], ]
  names <- variable_names(columns)
  category <- ifelse(!is.na(columns$label) & columns$label == as.character(columns$category),
    paste("category", columns$label), columns$label
  )
  names <- ifelse(is.na(columns$label), names, paste0(names, ": ", category))
  type <- fit$selection$type[match(columns$variable, fit$selection$variable)]
  table <- data.frame(variable = names, type = type, check.names = FALSE)
  sizes <- tabulate(fit$point, nbins = fit$layout$G)
  empty <- integer()
  for (g in sort(unique(p$group))) {
    share <- p$share_mean[p$group == g]
    if (sizes[g] == 0) {
      share <- rep(NA_real_, length(share))
      empty <- c(empty, g)
    }
    table[[paste("group", g)]] <- round(share, 2)
  }
  rownames(table) <- NULL
  attr(table, "empty") <- empty
  table
}

# The imputed values of the missing entries, one row per entry: a continuous entry's mean over
# the recorded sweeps in the data's units, an ordinal or nominal entry's most frequent category
# with its share of the sweeps; at most `most` rows (the attribute "total" counts them all). NULL
# when no entry is missing.
imputed_table <- function(fit, most = 50) {
  imp <- fit$imputed
  if (is.null(imp) || nrow(imp) == 0) {
    return(NULL)
  }
  key <- paste(imp$observation, imp$variable)
  entries <- split(imp, factor(key, unique(key)))
  rows <- lapply(entries, function(e) {
    if (e$type[1] == "continuous") {
      value <- signif(e$value[1], 4)
      shown <- format(value)
    } else {
      k <- which.max(e$value)
      shown <- sprintf("%s (%.0f%% of the sweeps)", e$label[k], 100 * e$value[k])
    }
    data.frame(observation = e$observation[1], variable = e$name[1], type = e$type[1],
               `imputed value` = shown, check.names = FALSE)
  })
  table <- do.call(rbind, utils::head(rows, most))
  rownames(table) <- NULL
  attr(table, "total") <- length(rows)
  table
}

# The flag of each row of diagnostics over all chains (quantity, group) from the signs of
# warnings.csv: "R-hat > 1.01" (or "each chain keeps its own value" when it is infinite), "low
# ESS", "too few draws for the ESS", joined; "" without a sign.
diagnostic_flags <- function(fit, rows) {
  signs <- fit$warnings
  if (is.null(signs)) {
    return(rep("", nrow(rows)))
  }
  signs <- signs[signs$kind %in% c("rhat", "ess", "few_draws"), ]
  vapply(seq_len(nrow(rows)), function(r) {
    group <- if (rows$quantity[r] %in% c("weight", "size")) rows$group[r] else NA
    mine <- signs[signs$quantity == rows$quantity[r] &
      (is.na(group) | (!is.na(signs$group) & signs$group == group)), ]
    words <- character()
    rhat <- mine[mine$kind == "rhat", ]
    if (nrow(rhat) > 0) {
      words <- c(words, if (isTRUE(is.infinite(rhat$value[1]))) {
        "each chain keeps its own value"
      } else {
        sprintf("R-hat > %g", rhat$threshold[1])
      })
    }
    if (any(mine$kind == "ess")) words <- c(words, "low ESS")
    if (any(mine$kind == "few_draws")) words <- c(words, "too few draws for the ESS")
    paste(words, collapse = "; ")
  }, "")
}
