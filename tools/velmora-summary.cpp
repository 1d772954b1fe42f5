// velmora-summary: the answer of a finished run, from one or more chains.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "base/Mem.h"
#include "common/ToolsCommon.h"
#include "summary/Summary.h"

namespace {

// Collects the chains' folders and the settings, turns run folders into output folders, then has
// SummariseRuns compute the answer and FormatSummary turn it into text. Files are written only
// when a write folder is given, and the report is printed last, so that it can also name those
// files.
int Main(int argc, char** argv) {
  using namespace velmora;
  tools::SummaryOptions o;
  CLI::App app{
      "Summarises a finished run from the run folders RUN_DIR... of one or more chains on the "
      "same data and model (e.g. runs with different --seed; they may keep different variables): "
      "the "
      "point-estimate partition (least "
      "expected Variation of Information over all recorded sweeps), every recorded sweep "
      "relabelled to it, the groups' sizes and weights, the membership uncertainty of the "
      "observations, the selection of variables, convergence diagnostics (rank-normalised "
      "split R-hat, bulk and tail ESS, Geweke z) with a warning when the chains have not mixed, "
      "the adjusted Rand index of every pair of the chains' own point partitions (a warning, "
      "first, when two chains found different groups), the observed-data log-likelihood of "
      "every recorded sweep, and the chains' modes ranked by it (when they differ, the answer "
      "from the best mode's chains unless --pool all, or from every chain weighted by "
      "--chain-weights with --pool stacked), "
      "and the acceptance of the threshold moves from the run's standard output. A run folder "
      "as velmora-init makes it (RUN/Input/, RUN/Output/, RUN/columns.csv, RUN/scaling.csv, "
      "RUN/velmora.log) is read whole: its output folder RUN/Output, the data, the names, the "
      "scaling and the saved standard output; an output folder is taken for its run folder. "
      "With --write-dir also membership.csv, "
      "groups.csv, profiles.csv, parameters.csv, diagnostics.csv, chain_agreement.csv (with "
      "several chains), loglik.csv (the observed-data log-likelihood of every recorded sweep), "
      "pointwise.csv (with --pointwise: that of every observation), "
      "modes.csv (the chains' modes, ranked by it), warnings.csv (every sign that the chains "
      "have not mixed, in order of weight), "
      "selection.csv and relabelling.csv, and this report as summary.txt (see the "
      "README, \"Reading the "
      "results\"). With --truth-dir (groups.txt "
      "and separating.txt, as velmora-simulate writes them) also the agreement with the true "
      "groups and separating variables.",
      "velmora-summary"};
  tools::ConfigureToolApp(app);
  // Run folders are gathered apart from o.output_dirs because each must first pass through
  // ChainOutputFolder, which happens after parsing.
  std::vector<std::string> run_dirs;
  auto* runs = app.add_option("RUN_DIR", run_dirs,
                              "Run folder of a chain (or its output folder), one per chain, all of "
                              "the same data and model")
                   ->default_str("");
  // Each occurrence takes exactly one folder and all occurrences are kept, so two chains need the
  // option twice. The exclusion makes the parse fail when positional run folders are given too, so
  // the two ways of naming chains never mix.
  app.add_option("--output-dir", o.output_dirs,
                 "Output folder of a chain, once per chain: the same as its run folder RUN_DIR")
      ->take_all()
      ->allow_extra_args(false)
      ->default_str("")
      ->excludes(runs);
  // One value per occurrence, so a run folder typed after it is not swallowed as another log. Logs
  // are matched to chains by position, so their order matters.
  app.add_option("--log", o.logs,
                 "The saved standard output of a chain, once per chain in the same order "
                 "(default: velmora.log in each run folder, where there)")
      ->allow_extra_args(false)
      ->default_str("");
  app.add_option("--input-dir", o.input_dirs,
                 "The chains' input folder (the data Y.txt and the start ind.txt): once for all "
                 "chains or once per chain (default: RUN_DIR/Input)")
      ->allow_extra_args(false)
      ->default_str("");
  app.add_option("--truth-dir", o.truth_dir, "Folder of the true groups and separating variables");
  app.add_option("--write-dir", o.write_dir,
                 "Folder for the CSV files and summary.txt (created if missing; the files of an "
                 "earlier summary there that this one does not write are removed)");
  app.add_option("--MaxIter", o.MaxIter,
                 "Sampling sweeps of the run, for output folders without RunOptions.txt");
  app.add_option("--search-starts", o.search_starts,
                 "Random starts of the point-estimate search, besides the best recorded partition");
  app.add_option("--seed", o.seed, "Seed of the search's random orders");
  app.add_option("--threads", o.threads,
                 "Threads for the log-likelihood of the recorded sweeps (the results do not "
                 "depend on it)")
      ->check(CLI::PositiveNumber);
  // The choice is parsed as a word and turned into two flags below. This initial value is what
  // applies when --pool is not given.
  std::string pool = "best-mode";
  // IsMember rejects any other word during parsing, so the comparisons below need no error branch.
  app.add_option("--pool", pool,
                 "Which chains give the answer: best-mode (when the chains found different "
                 "modes, the chains of the mode of highest log-likelihood; \"best\" is the same), "
                 "all (every chain pooled, each sweep weighing the same) or stacked (every chain, "
                 "each weighing its weight of --chain-weights, spread over its recorded sweeps)")
      ->check(CLI::IsMember({"best-mode", "best", "all", "stacked"}));
  app.add_option("--chain-weights", o.chain_weights_file,
                 "With --pool stacked: CSV of the chains' weights (header chain,weight; one row "
                 "per chain, weights at least 0 summing to 1), as the R package's "
                 "write_chain_weights() writes it");
  app.add_flag("--pointwise", o.pointwise,
               "Also write pointwise.csv (with --write-dir): the observed-data log-likelihood of "
               "every observation at every scored sweep of every chain");
  // As "all" is only help text, scoring every recorded sweep means leaving this option out.
  app.add_option("--loglik-sweeps", o.loglik_sweeps,
                 "Score an evenly spaced subset of this many recorded sweeps per chain, for "
                 "loglik.csv, pointwise.csv and the modes' mean log-likelihood")
      ->default_str("all")
      ->check(CLI::PositiveNumber);
  app.add_option("--variables", o.variables_file,
                 "File of the input variables to score the log-likelihood on, one 1-based number "
                 "a line as selection.csv numbers them; every chain must have retained each "
                 "(default: those retained in every chain)");
  // The thresholds of the mixing warnings.
  app.add_option("--rhat-max", o.rhat_max,
                 "Warn when the R-hat over all chains of the log-likelihood, the number of "
                 "occupied groups or a group's weight or size is above this")
      ->check(CLI::Range(1.0, 1e9));
  // The limit is per chain: with 4 chains and a minimum of 100, the ESS is compared with 400, and
  // chains of fewer than 200 recorded sweeps get the note instead.
  app.add_option("--ess-min", o.ess_min,
                 "Warn when the bulk or tail ESS of one of those is below this many per chain "
                 "(judged on chains of at least twice as many recorded sweeps; with fewer, a note "
                 "asks for more)")
      ->check(CLI::PositiveNumber);
  if (const int status = tools::ParseToolOptions(app, argc, argv); status >= 0) return status;
  // Neither way of naming chains can be marked as required, since either one is enough, so the
  // case of no folder at all is caught here by hand.
  if (run_dirs.empty() && o.output_dirs.empty()) {
    return tools::ReportUsageError(app, "no RUN_DIR given");
  }
  // Appending in the order typed keeps chain k at position k, which the per-chain logs and input
  // folders rely on. When --output-dir was used, run_dirs is empty and the loop does nothing.
  for (const std::string& dir : run_dirs) o.output_dirs.push_back(tools::ChainOutputFolder(dir));
  // At most one of the two flags becomes true. Both "best-mode" and "best" leave them false, and
  // that pair of false values is how the best-mode choice is passed on.
  o.pool_all = pool == "all";
  o.pool_stacked = pool == "stacked";
  const tools::RunSummary summary = tools::SummariseRuns(o);
  // Not const, because the sentence about the written files may be appended below.
  std::string report = tools::FormatSummary(summary);
  if (!o.write_dir.empty()) {
    // This receives the summary and not the report text, so the "Wrote ..." sentence added
    // afterwards appears on standard output only.
    const tools::SummaryFiles files = tools::WriteSummaryFiles(summary, o.write_dir);
    // Joins file names into a phrase: one name stands alone, two give "a and b", three give "a, b
    // and c", and an empty list gives an empty string.
    const auto list = [](const std::vector<std::string>& names) {
      std::string text;
      for (std::size_t k = 0; k < names.size(); ++k) {
        // Testing k == 0 first keeps a single name, which is both first and last, from getting "
        // and ". The parentheses are needed because + binds tighter than the conditional operator.
        text += (k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + names[k];
      }
      return text;
    };
    report += "Wrote " + list(files.written) + " to " + o.write_dir;
    // Without this test an empty list would leave "; removed " with no name after it.
    if (!files.removed.empty()) {
      report += "; removed " + list(files.removed) + ", left there by an earlier summary";
    }
    report += "\n";
  }
  // fputs prints the text as it is, so a percent sign in a folder name is not read as a format,
  // and unlike puts it adds no newline.
  std::fputs(report.c_str(), stdout);
  return 0;
}

}  // namespace

// The exit status is whatever RunTool returns, so the statuses Main gives for usage errors and
// success reach the shell through it.
int main(int argc, char** argv) {
  return velmora::tools::RunTool([&] { return Main(argc, argv); });
}
