# Plots of a run. Each returns a ggplot2 object, to print or to restyle.

#' Traces and rank plots of the draws by chain
#'
#' `plot_trace()` draws each variable's trace in each chain
#' ([bayesplot::mcmc_trace()]); `plot_rank()` the histograms of the ranks of
#' each chain's draws among all chains ([bayesplot::mcmc_rank_overlay()]),
#' flat and alike when the chains have mixed.
#'
#' @param x A `"velmora"` object from [read_velmora()].
#' @param variables A regular expression for the variables (by default the
#'   weights `weight[1]` ... `weight[G]`).
#' @param ... Passed on to the bayesplot function.
#' @return A ggplot object.
#' @examples
#' fit <- read_velmora(velmora_example(), summary_dir = velmora_example("summary"))
#' plot_trace(fit)
#' plot_rank(fit, "^size\\[")
#' @export
plot_trace <- function(x, variables = "^weight\\[", ...) {
  with_chain_colours(bayesplot::mcmc_trace(x$draws, regex_pars = variables, ...), x) +
    ggplot2::labs(x = "recorded sweep", colour = "chain")
}

#' @rdname plot_trace
#' @export
plot_rank <- function(x, variables = "^weight\\[", ...) {
  with_chain_colours(bayesplot::mcmc_rank_overlay(x$draws, regex_pars = variables, ...), x) +
    ggplot2::labs(colour = "chain")
}

#' The trace of each chain's log-likelihood
#'
#' The observed-data log-likelihood of every recorded sweep (`fit$loglik`:
#' factor scores and latent values integrated out, summed over the
#' observations), one line per chain in the chains' colours of
#' [plot_trace()]. Chains that found different modes run at different
#' heights; the subtitle names the modes when there are several.
#'
#' @param x A `"velmora"` object from [read_velmora()].
#' @return A ggplot object, or `NULL` when the summary wrote no
#'   `loglik.csv`.
#' @examples
#' plot_loglik(read_velmora(velmora_example(), summary_dir = velmora_example("summary")))
#' @export
plot_loglik <- function(x) {
  loglik <- x$loglik
  if (is.null(loglik)) {
    return(NULL)
  }
  loglik$chain <- factor(loglik$chain, levels = seq_len(nrow(x$chains)))
  subtitle <- NULL
  if (!is.null(x$modes) && nrow(x$modes) > 1) {
    subtitle <- paste(
      sprintf("mode %d: %s", x$modes$mode, chain_words(x$modes$chains)),
      collapse = "; "
    )
  }
  plot <- ggplot2::ggplot(
    loglik, ggplot2::aes(.data$sweep, .data$loglik, colour = .data$chain, group = .data$chain)
  ) +
    ggplot2::geom_line() +
    ggplot2::labs(
      title = "Observed-data log-likelihood of each chain", subtitle = subtitle,
      x = "recorded sweep", y = "log-likelihood", colour = "chain"
    ) +
    ggplot2::theme_bw()
  with_chain_colours(plot, x)
}

# "chain 2", "chains 1 and 3", "chains 1, 2 and 4" for each integer vector of a list.
chain_words <- function(chains) {
  vapply(chains, function(c) {
    if (length(c) == 1) {
      return(paste("chain", c))
    }
    paste("chains", paste(utils::head(c, -1), collapse = ", "), "and", utils::tail(c, 1))
  }, "")
}

# bayesplot's colour scheme shades one hue, in which a second chain can hardly be seen: one
# distinct colour per chain instead (Okabe and Ito's palette), without changing the scheme
# that bayesplot keeps for the session.
with_chain_colours <- function(plot, x) {
  chains <- posterior::nchains(x$draws)
  colours <- grDevices::palette.colors(NULL, "Okabe-Ito")[c(6, 2, 4, 7, 3, 8, 5, 9)]
  colours <- rep_len(colours, chains)
  suppressMessages(plot + ggplot2::scale_colour_manual(values = unname(colours)))
}

#' The posterior similarity matrix
#'
#' The share of recorded sweeps (of all chains) in which two observations are
#' in the same group, as a heat map with the observations ordered by their
#' group in the point estimate and, within it, by how sure their membership
#' is. The matrix is N x N: above `max_observations` observations an evenly
#' spaced subset (in that order) is shown, and the subtitle says so.
#'
#' @param x A `"velmora"` object from [read_velmora()].
#' @param max_observations The most observations shown.
#' @return A ggplot object.
#' @export
plot_similarity <- function(x, max_observations = 2000) {
  m <- x$membership
  probabilities <- as.matrix(m[, grepl("^p[0-9]+$", names(m)), drop = FALSE])
  own <- probabilities[cbind(seq_len(nrow(m)), m$point)]
  order <- order(m$point, -own, m$observation)
  n <- length(order)
  shown <- order
  subtitle <- sprintf("%d observations ordered by their group in the point estimate", n)
  if (n > max_observations) {
    shown <- order[unique(round(seq(1, n, length.out = max_observations)))]
    subtitle <- sprintf(
      "%d of %d observations (evenly spaced in the order of the point estimate's groups)",
      length(shown), n
    )
  }
  allocation <- x$allocation[, shown, drop = FALSE]
  similarity <- matrix(0, length(shown), length(shown))
  for (g in seq_len(x$layout$G)) {
    indicator <- allocation == g
    storage.mode(indicator) <- "double"
    similarity <- similarity + crossprod(indicator)
  }
  similarity <- similarity / nrow(allocation)
  k <- length(shown)
  cells <- data.frame(
    row = rep(seq_len(k), k),
    column = rep(seq_len(k), each = k),
    similarity = as.vector(similarity)
  )
  boundaries <- which(diff(m$point[shown]) != 0) + 0.5
  ggplot2::ggplot(cells, ggplot2::aes(.data$column, .data$row, fill = .data$similarity)) +
    ggplot2::geom_raster() +
    ggplot2::geom_hline(yintercept = boundaries, colour = "grey40", linewidth = 0.3) +
    ggplot2::geom_vline(xintercept = boundaries, colour = "grey40", linewidth = 0.3) +
    ggplot2::scale_fill_gradient(low = "white", high = "#08306b", limits = c(0, 1)) +
    ggplot2::scale_y_reverse(expand = c(0, 0)) +
    ggplot2::scale_x_continuous(expand = c(0, 0)) +
    ggplot2::coord_fixed() +
    ggplot2::labs(
      title = "Posterior similarity of the observations",
      subtitle = subtitle, x = "observation", y = "observation",
      fill = "share of sweeps\nin the same group"
    ) +
    ggplot2::theme_minimal() +
    ggplot2::theme(axis.text = ggplot2::element_blank(), panel.grid = ggplot2::element_blank())
}

#' Group profiles: what the groups look like
#'
#' `kind = "continuous"`: the mean of each continuous variable in each group,
#' in the data's units, with its 90 % interval over the recorded sweeps.
#' `kind = "categorical"`: the share of each category of the ordinal and
#' nominal variables in each group, as stacked bars. Retained (separating)
#' variables come first, then removed ones; within each, the variables whose
#' group profiles differ most (the range of the group means over the data's
#' standard deviation; the largest difference between groups in a category's
#' share). Groups that are empty in the point estimate are left out.
#'
#' @param x A `"velmora"` object from [read_velmora()].
#' @param kind `"continuous"` or `"categorical"`.
#' @param variables Input variable numbers to show (`NULL`: the first
#'   `max_variables` in the order above).
#' @param max_variables The most variables shown when `variables` is `NULL`.
#' @return A ggplot object, or `NULL` when the run has no variable of that
#'   kind or no profiles.
#' @export
plot_profiles <- function(x, kind = c("continuous", "categorical"), variables = NULL,
                          max_variables = 12) {
  kind <- match.arg(kind)
  table <- profile_order(x, kind)
  if (is.null(table) || nrow(table) == 0) {
    return(NULL)
  }
  order <- attr(table, "order")
  chosen <- if (is.null(variables)) {
    utils::head(order, max_variables)
  } else {
    order[order %in% variables]
  }
  if (length(chosen) == 0) {
    return(NULL)
  }
  table <- table[table$variable %in% chosen, , drop = FALSE]
  chains <- chains_retained(x, table$variable)
  C <- posterior::nchains(x$draws)
  selected <- ifelse(table$retained, "retained",
    ifelse(chains > 0, sprintf("in %d of %d chains", chains, C), "removed")
  )
  titles <- stats::setNames(
    sprintf(
      "%s (%s%s)", variable_names(table),
      if (kind == "categorical") paste0(table$type, ", ") else "", selected
    ),
    table$variable
  )
  table$panel <- factor(
    titles[as.character(table$variable)],
    levels = unique(titles[as.character(chosen)])
  )
  table$group <- factor(table$group, levels = sort(unique(table$group)))
  shown <- if (length(chosen) < length(order)) {
    sprintf(
      "%d of %d %s variables, retained first, most different first",
      length(chosen), length(order), kind
    )
  } else {
    plural <- if (length(chosen) > 1) "s" else ""
    sprintf("%d %s variable%s, retained first", length(chosen), kind, plural)
  }
  if (kind == "continuous") {
    ggplot2::ggplot(table, ggplot2::aes(.data$group, .data$mean, colour = .data$group)) +
      ggplot2::geom_pointrange(ggplot2::aes(ymin = .data$q05, ymax = .data$q95)) +
      ggplot2::scale_colour_manual(values = group_colours(x$layout$G)) +
      ggplot2::facet_wrap(~panel, scales = "free_y") +
      ggplot2::labs(
        title = "Mean of each continuous variable per group (90% interval)",
        subtitle = shown, x = "group", y = "mean (data units)"
      ) +
      ggplot2::theme_bw() +
      ggplot2::theme(legend.position = "none")
  } else {
    table$label <- ifelse(is.na(table$label), as.character(table$category), table$label)
    table$category <- factor(table$category, levels = rev(sort(unique(table$category))))
    ggplot2::ggplot(table, ggplot2::aes(.data$group, .data$mean, fill = .data$category)) +
      ggplot2::geom_col(width = 0.8, colour = "white", linewidth = 0.2) +
      ggplot2::geom_text(
        ggplot2::aes(label = ifelse(.data$mean >= 0.08, .data$label, "")),
        position = ggplot2::position_stack(vjust = 0.5), size = 2.6
      ) +
      ggplot2::facet_wrap(~panel) +
      ggplot2::scale_fill_hue(l = 85, c = 60) +
      ggplot2::scale_y_continuous(labels = percent) +
      ggplot2::labs(
        title = "Share of each category per group",
        subtitle = shown, x = "group", y = "share of the group's observations",
        fill = "category code"
      ) +
      ggplot2::theme_bw()
  }
}

# The profile rows of one kind of variable, for the groups of the point estimate, with the
# variables in plotting order (attribute "order").
profile_order <- function(x, kind) {
  table <- profiles(x)
  if (is.null(table)) {
    return(NULL)
  }
  types <- if (kind == "continuous") "continuous" else c("ordinal", "nominal")
  present <- sort(unique(x$point))
  # A variable some chain removed has no model quantity: it is shown by its members' own
  # averages or shares.
  if ("members_mean" %in% names(table)) {
    own <- is.na(table$mean)
    table$mean[own] <- table$members_mean[own]
    table$q05[own] <- table$members_q05[own]
    table$q95[own] <- table$members_q95[own]
  }
  keep <- table$type %in% types & table$group %in% present & !is.na(table$mean)
  table <- table[keep, , drop = FALSE]
  if (nrow(table) == 0) {
    return(table)
  }
  differences <- tapply(seq_len(nrow(table)), table$variable, function(rows) {
    cells <- table[rows, ]
    if (kind == "continuous") {
      sd <- x$data_sd[as.character(cells$variable[1])]
      spread <- diff(range(cells$mean))
      if (is.null(sd) || is.na(sd) || sd <= 0) spread else spread / sd
    } else {
      max(tapply(cells$mean, cells$category, function(m) diff(range(m))))
    }
  })
  variables <- as.integer(names(differences))
  # Retained in every chain first, then in fewer and fewer chains, then removed.
  retained <- variables %in% x$layout$retained
  chains <- chains_retained(x, variables)
  attr(table, "order") <- variables[order(!retained, -chains, -differences, variables)]
  table
}

# The number of chains that retained each of the input variables `variables`.
chains_retained <- function(x, variables) {
  if (is.null(x$kept)) {
    return(ifelse(variables %in% x$layout$retained, posterior::nchains(x$draws), 0L))
  }
  unname(rowSums(x$kept))[match(variables, x$selection$variable)]
}

#' The selection of variables
#'
#' How many variables of each type the selection retained and removed. When
#' the chains kept different variables: per variable, how many chains kept
#' it (by type; every chain, some chains only, or none).
#'
#' @param x A `"velmora"` object from [read_velmora()].
#' @return A ggplot object.
#' @export
plot_selection <- function(x) {
  s <- x$selection
  if (isFALSE(x$layout$same_selection)) {
    return(plot_chain_selection(x))
  }
  types <- intersect(c("continuous", "ordinal", "nominal", "unknown"), unique(s$type))
  counts <- as.data.frame(table(
    type = factor(s$type, levels = types),
    selection = factor(ifelse(s$retained, "retained", "removed"), levels = c("removed", "retained"))
  ))
  ggplot2::ggplot(counts, ggplot2::aes(.data$type, .data$Freq, fill = .data$selection)) +
    ggplot2::geom_col(width = 0.7) +
    ggplot2::geom_text(
      ggplot2::aes(label = ifelse(.data$Freq > 0, .data$Freq, "")),
      position = ggplot2::position_stack(vjust = 0.5)
    ) +
    ggplot2::scale_fill_manual(values = c(removed = "#bdbdbd", retained = "#3182bd")) +
    ggplot2::labs(
      title = sprintf("Selection: %d of %d variables retained", sum(s$retained), nrow(s)),
      x = "type", y = "variables", fill = NULL
    ) +
    ggplot2::theme_bw()
}

# The selection of chains that kept different variables: a bar per variable, as long as the
# number of chains that kept it.
plot_chain_selection <- function(x) {
  s <- x$selection
  C <- ncol(x$kept)
  counts <- unname(rowSums(x$kept))
  types <- intersect(c("continuous", "ordinal", "nominal", "unknown"), unique(s$type))
  kept <- ifelse(counts == C, "every chain", ifelse(counts > 0, "some chains", "no chain"))
  bars <- data.frame(
    variable = factor(s$variable, levels = s$variable, labels = s$name),
    type = factor(s$type, levels = types),
    chains = counts,
    kept = factor(kept, levels = c("every chain", "some chains", "no chain"))
  )
  some <- sum(counts > 0 & counts < C)
  plot <- ggplot2::ggplot(bars, ggplot2::aes(.data$variable, .data$chains, fill = .data$kept)) +
    ggplot2::geom_col(width = 0.7) +
    ggplot2::geom_text(ggplot2::aes(label = .data$chains), vjust = -0.4, size = 3) +
    ggplot2::facet_grid(~type, scales = "free_x", space = "free_x") +
    ggplot2::scale_fill_manual(
      values = c(`every chain` = "#3182bd", `some chains` = "#fdae6b", `no chain` = "#bdbdbd"),
      drop = FALSE
    ) +
    ggplot2::scale_y_continuous(breaks = seq(0, C), limits = c(0, C * 1.1)) +
    ggplot2::labs(
      title = sprintf(
        "Selection: the %d chains kept different variables; %d of %d retained in every chain",
        C, sum(counts == C), nrow(s)
      ),
      subtitle = sprintf(
        "%d retained in some chains only, %d in none", some, sum(counts == 0)
      ),
      x = "variable", y = "chains that kept it", fill = "kept by"
    ) +
    ggplot2::theme_bw() +
    ggplot2::theme(axis.text.x = ggplot2::element_text(angle = 90, hjust = 1, vjust = 0.5))
  if (nrow(s) > 60) plot <- plot + ggplot2::theme(axis.text.x = ggplot2::element_blank())
  plot
}

#' How sure each observation's membership is
#'
#' Each observation's posterior probabilities of the groups as a stacked bar,
#' the observations ordered by their group in the point estimate and, within
#' it, from the surest to the least sure.
#'
#' @param x A `"velmora"` object from [read_velmora()].
#' @return A ggplot object.
#' @export
plot_uncertainty <- function(x) {
  m <- x$membership
  columns <- grep("^p[0-9]+$", names(m), value = TRUE)
  probabilities <- as.matrix(m[, columns, drop = FALSE])
  own <- probabilities[cbind(seq_len(nrow(m)), m$point)]
  order <- order(m$point, -own, m$observation)
  n <- nrow(m)
  bars <- data.frame(
    rank = rep(seq_len(n), length(columns)),
    group = factor(rep(sub("^p", "", columns), each = n), levels = sub("^p", "", columns)),
    probability = as.vector(probabilities[order, , drop = FALSE])
  )
  bars <- bars[bars$probability > 0, , drop = FALSE]
  uncertain <- sum(m$uncertainty > 0.1)
  ggplot2::ggplot(bars, ggplot2::aes(.data$rank, .data$probability, fill = .data$group)) +
    ggplot2::geom_col(width = 1) +
    ggplot2::scale_x_continuous(expand = c(0, 0)) +
    ggplot2::scale_y_continuous(expand = c(0, 0), labels = percent) +
    ggplot2::scale_fill_manual(values = group_colours(length(columns))) +
    ggplot2::labs(
      title = "Membership probabilities of each observation",
      subtitle = sprintf(
        paste(
          "%d of %d observations (%.1f%%) have an uncertainty above 0.1",
          "(1 - their largest group probability)"
        ),
        uncertain, n, 100 * uncertain / n
      ),
      x = "observation (by group in the point estimate, surest first)", y = "probability",
      fill = "group"
    ) +
    ggplot2::theme_bw()
}

# One colour per group 1 ... G, the same in every plot (ggplot2's default hues).
group_colours <- function(G) {
  hues <- seq(15, 375, length.out = G + 1)[seq_len(G)]
  stats::setNames(grDevices::hcl(h = hues, c = 100, l = 65), seq_len(G))
}

# Shares as percentages on an axis.
percent <- function(v) paste0(round(100 * v), "%")

#' Traces of the quantities that the warnings name
#'
#' The traces by chain ([bayesplot::mcmc_trace()]) of every quantity whose
#' R-hat or effective sample size velmora-summary warned about or noted
#' (`fit$warnings`): the log-likelihood (`loglik`), a group's weight
#' (`weight[g]`) or size (`size[g]`), and the number of occupied groups
#' (`occupied`, the groups of a sweep with at least one observation).
#'
#' @param x A `"velmora"` object from [read_velmora()].
#' @param most The most quantities drawn, the worst first.
#' @return A ggplot object, or `NULL` when no warning names a quantity (or
#'   the summary wrote no `warnings.csv`).
#' @examples
#' \dontrun{
#' plot_warned(read_velmora(c("run1", "run2")))
#' }
#' @export
plot_warned <- function(x, most = 8) {
  draws <- warned_draws(x, most)
  if (is.null(draws)) {
    return(NULL)
  }
  with_chain_colours(bayesplot::mcmc_trace(draws), x) +
    ggplot2::labs(x = "recorded sweep", colour = "chain")
}

# The draws of the quantities that fit$warnings names (R-hat, ESS), the worst first: loglik,
# weight[g], size[g] and occupied (computed from the sizes); NULL when none is named.
warned_draws <- function(x, most = 8) {
  signs <- x$warnings
  if (is.null(signs)) {
    return(NULL)
  }
  signs <- signs[signs$kind %in% c("rhat", "ess", "few_draws"), ]
  names <- ifelse(signs$quantity %in% c("weight", "size"),
    sprintf("%s[%d]", signs$quantity, as.integer(signs$group)), signs$quantity
  )
  names <- utils::head(unique(names), most)
  draws <- x$draws
  have <- posterior::variables(draws)
  if ("occupied" %in% names) {
    sizes <- posterior::subset_draws(draws, variable = "^size\\[", regex = TRUE)
    occupied <- apply(unclass(sizes) > 0, c(1, 2), sum)
    occupied <- array(occupied, c(dim(occupied), 1), list(NULL, NULL, "occupied"))
    draws <- posterior::bind_draws(draws, posterior::as_draws_array(occupied), along = "variable")
    have <- c(have, "occupied")
  }
  names <- names[names %in% have]
  if (length(names) == 0) {
    return(NULL)
  }
  posterior::subset_draws(draws, variable = names)
}
