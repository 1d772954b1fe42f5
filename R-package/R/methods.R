# The run as draws, its summary, its memberships and profiles.

#' The relabelled parameter draws of a run
#'
#' @param x A `"velmora"` object from [read_velmora()].
#' @param ... Passed on to [posterior::as_draws_array()].
#' @return A [posterior::draws_array()]: iterations x chains x variables
#'   (`weight[g]`, `size[g]`, `intercept[g,d]`, `share[g,d]`, and
#'   `precision[g,d]` for the continuous latent columns).
#' @examples
#' fit <- read_velmora(velmora_example(), summary_dir = velmora_example("summary"))
#' draws <- as_draws_array(fit)
#' posterior::summarise_draws(posterior::subset_draws(draws, "weight"))
#' @importFrom posterior as_draws_array
#' @method as_draws_array velmora
#' @export
as_draws_array.velmora <- function(x, ...) {
  posterior::as_draws_array(x$draws, ...)
}

#' @importFrom posterior as_draws_array
#' @export
posterior::as_draws_array

#' The relabelled parameter draws as a coda mcmc list
#'
#' One [coda::mcmc()] object per chain, for the diagnostics of the coda
#' package. Needs coda.
#'
#' @param x A `"velmora"` object from [read_velmora()].
#' @param ... Not used.
#' @return A [coda::mcmc.list()].
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.velmora <- function(x, ...) {
  if (!requireNamespace("coda", quietly = TRUE)) {
    stop("as.mcmc.list needs the coda package (Debian's r-cran-coda)", call. = FALSE)
  }
  draws <- unclass(x$draws)
  coda::mcmc.list(lapply(seq_len(dim(draws)[2]), function(c) {
    chain <- draws[, c, , drop = TRUE]
    if (is.null(dim(chain))) chain <- matrix(chain, ncol = dim(draws)[3])
    colnames(chain) <- dimnames(draws)[[3]]
    coda::mcmc(chain)
  }))
}

#' Summaries and convergence diagnostics of the draws
#'
#' [posterior::summarise_draws()] of the relabelled draws: the posterior mean,
#' standard deviation and 5 %, 50 % and 95 % quantiles, the rank-normalised
#' split R-hat, the bulk and tail effective sample sizes, and the Monte Carlo
#' standard errors of the mean and of the 5 % and 95 % quantiles.
#'
#' @param object A `"velmora"` object from [read_velmora()].
#' @param variables The variables to summarise, as
#'   [posterior::subset_draws()] takes them (`"weight"` is every
#'   `weight[g]`); `NULL` for all of them.
#' @param ... Passed on to [posterior::summarise_draws()].
#' @return A `draws_summary` data frame, one row per variable.
#' @export
summary.velmora <- function(object, variables = c("weight", "size"), ...) {
  draws <- object$draws
  if (!is.null(variables)) draws <- posterior::subset_draws(draws, variable = variables)
  posterior::summarise_draws(
    draws,
    mean = mean, sd = stats::sd,
    ~ posterior::quantile2(.x, probs = c(0.05, 0.5, 0.95)),
    rhat = posterior::rhat, ess_bulk = posterior::ess_bulk, ess_tail = posterior::ess_tail,
    mcse_mean = posterior::mcse_mean,
    ~ posterior::mcse_quantile(.x, probs = c(0.05, 0.95)),
    ...
  )
}

#' Membership probabilities of the observations
#'
#' @param x A `"velmora"` object from [read_velmora()].
#' @return A data frame, one row per observation: `observation`, `id` (the
#'   data's id column, else the observation's row in the data file, as text),
#'   `point` (its group in the point estimate), `uncertainty` (1 minus its largest
#'   group probability) and `p1` ... `pG` (the share of recorded sweeps that
#'   put it in each relabelled group).
#' @export
membership <- function(x) {
  UseMethod("membership")
}

#' @export
membership.velmora <- function(x) {
  x$membership
}

#' The drawn values of the missing entries
#'
#' Entries marked `NA` in the data are drawn in every sweep; over the
#' recorded sweeps of all chains, a continuous entry's mean in the data's
#' units, and for an ordinal or nominal entry the share of sweeps that
#' implied each category. Only entries of retained variables are drawn.
#'
#' @param x A `"velmora"` object from [read_velmora()].
#' @return A data frame, one row per continuous entry and one per category
#'   of a categorical entry: `observation`, `id`, `variable`, `name`, `type`,
#'   `category`, `label` (`NA` for a continuous entry) and `value` (the
#'   mean, or the category's share); `NULL` when no entry is missing.
#' @export
imputed <- function(x) {
  UseMethod("imputed")
}

#' @export
imputed.velmora <- function(x) {
  x$imputed
}

#' Group profiles of the input variables
#'
#' Over the recorded sweeps in which a group is not empty: the mean of each
#' continuous variable in the data's units, and the share of each category of
#' an ordinal or nominal variable among the group's observations, with 90 %
#' intervals (`q05`, `q95`). Removed variables are included.
#'
#' @param x A `"velmora"` object from [read_velmora()].
#' @param type `NULL` for all variables, or some of `"continuous"`,
#'   `"ordinal"`, `"nominal"`.
#' @return A data frame (`profiles.csv`): `group`, `variable`, `name`,
#'   `type`, `category`, `label`, `mean`, `q05`, `q95`, and `retained`
#'   (retained in every chain); `NULL` when the data were not found.
#' @export
profiles <- function(x, type = NULL) {
  UseMethod("profiles")
}

#' @export
profiles.velmora <- function(x, type = NULL) {
  table <- x$profiles
  if (is.null(table)) {
    return(NULL)
  }
  table$retained <- table$variable %in% x$layout$retained
  if (!is.null(type)) table <- table[table$type %in% type, , drop = FALSE]
  rownames(table) <- NULL
  table
}

#' @export
print.velmora <- function(x, ...) {
  chains <- x$chains
  G <- x$layout$G
  sizes <- table(factor(x$point, levels = seq_len(G)))
  occupied <- sizes[sizes > 0]
  n <- x$layout$N
  uncertain <- sum(x$membership$uncertainty > 0.1)
  cat(sprintf(
    "Velmora run: %d chain%s (%s recorded sweeps), N %d observations\n",
    nrow(chains), if (nrow(chains) > 1) "s" else "", paste(chains$sweeps, collapse = ", "), n
  ))
  cat(sprintf(
    paste(
      "Point estimate: %d groups of sizes %s (the run allows G %d); %d of %d observations",
      "(%.1f%%) have a membership uncertainty above 0.1\n"
    ),
    length(occupied), paste(occupied, collapse = ", "), G, uncertain, n, 100 * uncertain / n
  ))
  g <- x$groups
  cat("Weights (posterior mean, 90% interval):",
    paste(sprintf("%d: %.3f (%.3f to %.3f)", g$group, g$weight_mean, g$weight_q05, g$weight_q95),
      collapse = "; "
    ), "\n")
  same <- !isFALSE(x$layout$same_selection)
  if (same) {
    cat(sprintf(
      "Selection: %d of %d variables retained, %d removed\n",
      sum(x$selection$retained), nrow(x$selection), sum(!x$selection$retained)
    ))
  } else {
    counts <- rowSums(x$kept)
    C <- ncol(x$kept)
    some <- which(counts > 0 & counts < C)
    cat(sprintf(
      paste(
        "Selection: the chains kept different variables: %d of %d retained in every chain,",
        "%d in some chains only, %d in none\n"
      ),
      sum(counts == C), length(counts), length(some), sum(counts == 0)
    ))
    cat("Retained in some chains only:", chains_keeping(x, some), "\n")
  }
  modes <- x$modes
  if (!is.null(modes) && nrow(modes) > 1) {
    cat("Modes (by the mean log-likelihood):", paste(sprintf(
      "%d: %s (%s%s)", modes$mode, chain_words(modes$chains),
      ifelse(modes$mode == 1, sprintf("%.1f", modes$mean_loglik), sprintf("%.1f below", modes$behind_best)),
      ifelse(modes$pooled, ", in the answer", "")
    ), collapse = "; "), "\n")
  }
  warnings <- summary_warnings(x)
  if (length(warnings) > 0) cat(warnings, sep = "\n")
  d <- dim(x$draws)
  kinds <- unique(sub("\\[.*", "", posterior::variables(x$draws)))
  columns <- ""
  if (!same && "intercept" %in% kinds) {
    columns <- sprintf(
      "; intercept and share of the %d latent columns retained in every chain",
      nrow(x$layout$latent)
    )
  }
  cat(sprintf(
    "Draws: a draws_array of %d iterations x %d chains x %d variables (%s)%s\n",
    d[1], d[2], d[3], paste(kinds, collapse = ", "), columns
  ))
  invisible(x)
}

# The variables of rows `rows` of x$kept with the chains that kept them, "mass (chain 1), site
# (chains 2, 3)", at most `most` of them.
chains_keeping <- function(x, rows, most = 10) {
  names <- variable_names(x$selection)
  words <- vapply(rows, function(r) {
    chains <- which(x$kept[r, ])
    sprintf(
      "%s (chain%s %s)", names[r], if (length(chains) > 1) "s" else "",
      paste(chains, collapse = ", ")
    )
  }, "")
  if (length(words) > most) {
    words <- c(words[seq_len(most)], sprintf("and %d more (see kept)", length(words) - most))
  }
  paste(words, collapse = ", ")
}

# The warnings and notes of velmora-summary's report.
summary_warnings <- function(x) {
  text <- x$summary_text
  text[grepl("^(WARNING|Note):", text)]
}

# The names of the variables of a table with `variable` and `name`: "variable 3" for a variable
# without a name of its own.
variable_names <- function(table) {
  ifelse(table$name == as.character(table$variable), paste("variable", table$variable), table$name)
}
