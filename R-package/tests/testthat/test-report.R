test_that("the report is one HTML page with every section and figure embedded", {
  file <- tempfile(fileext = ".html")
  on.exit(unlink(file))
  path <- velmora_report(sim_chains(), file, truth_dir = test_run("sim", "data", "truth"))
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
    "uncertainty", "similarity", "profiles-continuous", "profiles-categorical", "trace", "rank",
    "selection"
  ))
  expect_length(found("<img "), length(figures))
  # Self-contained: no script, style or image from elsewhere.
  expect_length(found('(src|href)="(https?:|file:)'), 0)
  expect_length(found("chains have not mixed"), 2)
  expect_length(found("Against the simulation.s truth"), 1)
})

test_that("the command writes the report, or says what is wrong", {
  file <- tempfile(fileext = ".html")
  on.exit(unlink(file))
  expect_message(
    expect_output(status <- velmora:::report_command(c(table_chains(), "-o", file)), "Report written to "),
    "velmora-report: The chains hold 40, 40, 30 recorded sweeps"
  )
  expect_equal(status, 0L)
  expect_true(file.exists(file))
  # Its three chains found different groups: the answer says so first, and the diagnostics list
  # every pair of chains.
  html <- paste(readLines(file, warn = FALSE), collapse = " ")
  answer <- regmatches(html, regexpr('<div id="answer".*?</p>', html, perl = TRUE))
  expect_match(
    answer,
    "Caution: the chains found different groups</strong> \\(chains \\d and \\d: adjusted Rand index 0\\.[0-8]",
    perl = TRUE
  )
  pair <- "<td[^>]*>(\\d) and (\\d)</td>\\s*<td[^>]*>([0-9.]+)</td>\\s*<td[^>]*>([a-z ]*)</td>"
  rows <- regmatches(html, gregexpr(pair, html, perl = TRUE))[[1]]
  expect_length(rows, 3)
  ari <- as.numeric(sub(pair, "\\3", rows, perl = TRUE))
  expect_equal(sub(pair, "\\4", rows, perl = TRUE), ifelse(ari < 0.9, "different groups", ""))
  expect_true(any(ari < 0.9))
  expect_output(expect_equal(velmora:::report_command("--help"), 0L), "Usage: velmora-report RUN_DIR")
  expect_message(expect_equal(velmora:::report_command(character()), 1L), "no RUN_DIR given")
  expect_message(expect_equal(velmora:::report_command(c(sim_chains(), "-o")), 1L), "-o needs a value")
  expect_message(expect_equal(velmora:::report_command(c("--colour", sim_chains())), 1L), "unknown option --colour")
  expect_message(
    expect_equal(velmora:::report_command(c(sim_chains(), "-o", file.path(tempdir(), "no", "r.html"))), 1L),
    "does not exist"
  )
})

test_that("the report of one chain says why it has no rank plots", {
  file <- tempfile(fileext = ".html")
  on.exit(unlink(file))
  velmora_report(read_velmora(sim_chains()[1]), file)
  html <- paste(readLines(file, warn = FALSE), collapse = "\n")
  expect_equal(lengths(regmatches(html, gregexpr("<img ", html, fixed = TRUE))), 6)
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
