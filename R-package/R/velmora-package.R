#' velmora: read, summarise and plot the runs of the velmora sampler
#'
#' A run of velmora is one or more chains, each a run folder. [read_velmora()]
#' reads them with the answer that the program `velmora-summary` computes
#' (the point partition, the relabelling of every recorded sweep, the
#' memberships, profiles and diagnostics), into the draws formats of the
#' posterior package; the plots return ggplot2 objects, and
#' [velmora_report()] writes everything as one HTML page. Nothing of the
#' answer is recomputed here: this package reads and draws.
#'
#' @importFrom ggplot2 .data
#' @keywords internal
"_PACKAGE"
