# Groups for new observations, through the velmora-predict program.

#' Groups of new observations
#'
#' Gives each row of `newdata` its probability of each group of the fit,
#' averaged over the recorded sweeps of the chains in the answer, each sweep
#' relabelled as the summary relabelled it, so that group `g` is group `g` of
#' [membership()]. It computes nothing itself: the rows are written to a
#' temporary CSV file and `velmora-predict` reads them through the run
#' folder's `columns.csv` and `scaling.csv` (the same column names and
#' categories; a missing value is integrated out; other columns are left out).
#' Only the variables retained in every chain enter.
#'
#' The program is `options(velmora.predict = PATH)`, else the environment
#' variable `VELMORA_PREDICT`, else `velmora-predict` beside the
#' `velmora-summary` that [read_velmora()] runs, else the one on the `PATH`,
#' else the one in the folder of the programs the package was installed with.
#'
#' @param object A `velmora` object from [read_velmora()].
#' @param newdata A data frame with the columns of the run's table (by name).
#'   For a run made from a numeric file: a numeric matrix or data frame of the
#'   columns of the run's data file, in its order and units (`NA` for a
#'   missing value).
#' @param id The column of `newdata` that holds the rows' ids. Default: the
#'   run's id column when `newdata` has it, else the row numbers.
#' @param threads Threads of `velmora-predict`; the result does not depend on
#'   it.
#' @param ... Not used.
#' @return A data frame like [membership()]: `id`, `point` (the most probable
#'   group), `uncertainty` (1 minus its probability) and `p1` ... `pG`. An
#'   error with the program's message when a column is missing, a category is
#'   one the run never saw or a value is not a finite number.
#' @examples
#' \dontrun{
#' fit <- read_velmora(c("run1", "run2"))
#' predict(fit, read.csv("new.csv", check.names = FALSE))
#' }
#' @importFrom stats predict
#' @export
predict.velmora <- function(object, newdata, id = NULL, threads = 1L, ...) {
  if (!is.data.frame(newdata) && !is.matrix(newdata)) {
    stop("predict: newdata must be a data frame (or, for a run from a numeric file, a matrix)",
      call. = FALSE
    )
  }
  if (nrow(newdata) == 0) stop("predict: newdata has no rows", call. = FALSE)
  work <- tempfile("velmora-predict-")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)

  # The summary's relabelling and modes, as velmora-summary wrote them.
  utils::write.csv(object$relabelling[, c("chain", "sweep", "label", "group")],
    file.path(work, "relabelling.csv"),
    row.names = FALSE
  )
  if (!is.null(object$modes)) {
    modes <- data.frame(
      mode = object$modes$mode,
      chains = vapply(object$modes$chains, paste, "", collapse = " "),
      pooled = ifelse(object$modes$pooled, "TRUE", "FALSE")
    )
    utils::write.csv(modes, file.path(work, "modes.csv"), row.names = FALSE, quote = FALSE)
  }

  run_dirs <- object$chains$run_dir
  table_run <- file.exists(file.path(run_dirs[1], "columns.csv"))
  data_file <- file.path(work, if (table_run) "new.csv" else "new.txt")
  if (table_run) {
    utils::write.csv(as.data.frame(newdata), data_file,
      row.names = FALSE, na = "", fileEncoding = "UTF-8"
    )
  } else {
    utils::write.table(as.matrix(newdata), data_file,
      row.names = FALSE, col.names = FALSE, na = "NA"
    )
  }
  out <- file.path(work, "predicted.csv")
  args <- c(
    run_dirs, "--summary-dir", work, "--data", data_file, "--write", out,
    "--threads", format(threads, scientific = FALSE)
  )
  if (!is.null(id)) args <- c(args, "--id", id)
  messages <- file.path(work, "messages.txt")
  status <- system2(find_velmora_predict(), shQuote(args), stdout = messages, stderr = messages)
  if (!identical(status, 0L)) {
    text <- readLines(messages, warn = FALSE)
    # The program names the temporary file; the user knows it as newdata.
    text <- gsub(data_file, "newdata", text, fixed = TRUE)
    stop("velmora-predict failed (status ", status, "):\n", paste(text, collapse = "\n"),
      call. = FALSE
    )
  }
  utils::read.csv(out,
    colClasses = c(id = "character"), check.names = FALSE, stringsAsFactors = FALSE,
    encoding = "UTF-8"
  )
}

#' The path of the velmora-predict program
#'
#' `options(velmora.predict = PATH)`, else the environment variable
#' `VELMORA_PREDICT`, else `velmora-predict` beside the `velmora-summary`
#' that [read_velmora()] runs, else on the `PATH`, else in the folder of the
#' programs the package was installed with (`VELMORA_PROGRAMS`).
#'
#' @return The path; an error when the program is not found.
#' @keywords internal
find_velmora_predict <- function() {
  candidates <- c(getOption("velmora.predict", ""), Sys.getenv("VELMORA_PREDICT"))
  for (path in candidates[nzchar(candidates)]) {
    if (!file.exists(path)) {
      stop("velmora-predict is not at ", path,
        " (from options(velmora.predict) or VELMORA_PREDICT)",
        call. = FALSE
      )
    }
    return(path)
  }
  summary <- tryCatch(find_velmora_summary(), error = function(e) "")
  beside <- file.path(dirname(summary), "velmora-predict")
  if (nzchar(summary) && file.exists(beside)) {
    return(beside)
  }
  path <- Sys.which("velmora-predict")
  if (nzchar(path)) {
    return(unname(path))
  }
  recorded <- file.path(installed_programs, "velmora-predict")
  if (nzchar(installed_programs) && file.exists(recorded)) {
    return(recorded)
  }
  stop("velmora-predict was not found: install the velmora programs (scripts/setup.sh), or ",
    "put their folder on the PATH, or set VELMORA_PREDICT or options(velmora.predict = PATH)",
    call. = FALSE
  )
}
