// velmora-init: a complete starting state for a run on observed data.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/Mem.h"
#include "common/ToolsCommon.h"
#include "start/EmStart.h"
#include "start/Init.h"

namespace {

// Options are registered first, then the ties between them, and then the command line is parsed.
// The user's values are in o only after ParseToolOptions, so whatever depends on them is worked
// out below that call. The program then does one of two jobs: it proposes column types or builds
// the starting state.
int Main(int argc, char** argv) {
  using namespace velmora;
  // Its initial values double as the defaults, since a member keeps its value when its option is
  // not given.
  tools::InitOptions o;
  CLI::App app{
      "Builds a starting state from observed data (N rows of J: continuous values, then ordinal "
      "and nominal category codes 1 ... K) and writes RUN-DIR/Input/ (Y.txt, Z.txt, theta.txt, "
      "InvPsi.txt, pi.txt, ind.txt, ng.txt, lambda.txt and, with ordinal variables, Gamma.txt) "
      "and an empty RUN-DIR/Output/. The number of categories of a variable is its largest code; "
      "D follows from them. Continuous variables are standardised (mean 0, standard deviation "
      "1; RUN-DIR/scaling.csv holds the centre and scale of each), because the priors are on "
      "the unit scale. Groups come from EM for a mixture of factor analysers (seeded starts, "
      "highest log-likelihood first) or from k-means on the standardised columns (seeded "
      "restarts, best within-group sum of squares first); with --select pilot (the default) "
      "the distinct candidate partitions among them are scored by short pilot chains of the "
      "sampler (the observed-data log-likelihood), and another candidate replaces the "
      "objective's best only when its pilots beat it clearly; thresholds from the category "
      "proportions, "
      "latent values from the categories, intercepts from the group means, small random "
      "loadings, factor scores 0, continuous precisions from the within-group variances. It "
      "prints the velmora command line that runs from this state with the recommended sampler "
      "options, its standard output saved in RUN-DIR/velmora.log.\n\n"
      "With --types, the data are a delimited table with a header row (CSV, or tab-separated "
      "for .tsv) and TYPES.csv (header column,type,levels) gives each column its type: "
      "continuous, ordinal, nominal, skip or id (the observations' ids), with the ordered "
      "categories of an ordinal column as "
      "levels (low|mid|high). The columns are put in the program's order, categories coded "
      "1 ... K, rows with a missing value dropped (or, with --missing keep, kept with NA); N, J, "
      "CnsIndx and OrdIndx follow from the "
      "table. RUN-DIR gets columns.csv (variable,column,type,code,label), dropped_rows.txt and "
      "ids.csv "
      "(row,observation,id). "
      "--guess-types FILE proposes a TYPES.csv for FILE.",
      "velmora-init"};
  tools::ConfigureToolApp(app);
  // --guess-types only reads a table and writes a proposal: it needs neither --data nor
  // --run-dir.
  const bool guessing = std::any_of(argv + 1, argv + argc, [](const char* arg) {
    // The arguments are searched before parsing, because which options are required must be
    // settled by then. The prefix test also catches the form --guess-types=FILE.
    return std::string_view(arg).starts_with("--guess-types");
  });
  std::string guess;
  // The pointers of some options are kept so that the ties between them can be set once all are
  // registered.
  auto* data =
      app.add_option("--data", o.data, "Observed data file (Y.txt, or a table with --types)");
  auto* N = app.add_option("--N", o.N, "Observations (rows of the data)");
  auto* J = app.add_option("--J", o.J, "Variables (columns of the data)");
  auto* CnsIndx =
      app.add_option("--CnsIndx", o.CnsIndx, "Number of continuous variables (the first columns)");
  // With 3 continuous, 2 ordinal and 4 nominal variables, --CnsIndx is 3, --OrdIndx is 5 and --J
  // is 9.
  auto* OrdIndx =
      app.add_option("--OrdIndx", o.OrdIndx,
                     "CnsIndx plus the number of ordinal variables; the nominal variables follow");
  app.add_option("--G", o.G, "Groups");
  app.add_option("--Q", o.Q, "Factors");
  app.add_option("--seed", o.seed, "Seed of the starts and of the starting loadings");
  // The check turns away other words during parsing, so DefaultRestarts is asked below about em or
  // kmeans only.
  app.add_option("--start", o.start,
                 "How the groups are found: em (EM for a mixture of factor analysers of rank Q "
                 "on the standardised continuous columns, ordinal normal scores and nominal "
                 "indicators) or kmeans (k-means on the standardised columns)")
      ->check(CLI::IsMember({"em", "kmeans"}));
  auto* restarts = app.add_option(
      "--restarts", o.restarts,
      "Number of starts: EM runs (from k-means runs and random partitions, in turn) or "
      "k-means runs; the best is kept");
  // This text is for the help alone. The default depends on --start, which is unknown until
  // parsing, so the number itself is put in o.restarts further down.
  restarts->default_str(std::to_string(tools::DefaultRestarts("em")) + " (em), " +
                        std::to_string(tools::DefaultRestarts("kmeans")) + " (kmeans)");
  // Zero has a meaning of its own here, so the check admits it and refuses negative numbers.
  app.add_option("--em-rows", o.em_rows,
                 "EM starts on a random subsample of this many rows when the data have more; "
                 "the best 3, scored on all rows, then run on over all rows (0: every start on "
                 "all rows)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--select", o.select,
                 "How the start is chosen among the starts: pilot (short pilot chains of the "
                 "sampler from each distinct candidate partition, the one of the highest mean "
                 "observed-data log-likelihood kept) or objective (the start's own objective: "
                 "EM log-likelihood or within-group sum of squares)")
      ->check(CLI::IsMember({"pilot", "objective"}));
  app.add_option("--precisions", o.precisions,
                 "The precisions of the continuous variables in the run: shared (one per "
                 "variable) or group (one per variable and group: InvPsi.txt holds one line per "
                 "group, from the group's own within-group variances, and the printed command "
                 "gives --precisions group)")
      ->check(CLI::IsMember({"shared", "group"}));
  app.add_option("--candidates", o.candidates,
                 "Most candidate partitions for --select pilot: the best starts by their "
                 "objective whose groups differ (adjusted Rand index below 0.95)");
  app.add_option("--pilots", o.pilots, "Pilot chains per candidate, each on its own stream");
  // One option fills both numbers, so they are collected in a vector and copied back into o after
  // parsing. It starts from the defaults, which stand when the option is not given.
  std::vector<int> pilot_sweeps = {o.pilot_burnin, o.pilot_sampling};
  // The delimiter splits an argument such as 200,300 into two values, and expected(2) refuses any
  // other number of them, so both elements read after parsing exist.
  auto* sweeps = app.add_option("--pilot-sweeps", pilot_sweeps,
                                "Burn-in and scored sweeps of each pilot chain")
                     ->delimiter(',')
                     ->expected(2)
                     ->option_text("BURN,SAMPLE");
  sweeps->default_str(std::to_string(o.pilot_burnin) + "," + std::to_string(o.pilot_sampling));
  // The flag switches standardising off, so it holds the opposite of o.standardise and is inverted
  // after parsing.
  bool raw_units = false;
  app.add_flag("--no-standardise", raw_units,
               "Keep the continuous variables in their own units (scaling.csv then holds centre 0 "
               "and scale 1)");
  app.add_option("--threads", o.threads,
                 "Threads for the EM starts and the pilot chains; the result is the same for "
                 "every value");
  auto* run_dir = app.add_option("--run-dir", o.run_dir,
                                 "Folder of the run; its Input/ and Output/ must be missing or "
                                 "empty, and it must hold no scaling.csv");
  // One option with two roles: an input when a state is built, an output path when types are
  // guessed. Its ties to the other options are therefore set only in the first case.
  auto* types = app.add_option(
      "--types", o.table.types,
      "Column types of the table --data (CSV, header column,type,levels); with --guess-types, "
      "the file to write the proposal to (default: FILE with the extension .types.csv)");
  auto* delimiter = app.add_option(
      "--delimiter", o.table.delimiter,
      "Field delimiter of the table: one character, or tab (default: tab for .tsv and .tab "
      "files, a comma otherwise)");
  // The delimiter lets one argument carry several markers: NULL,missing gives two.
  auto* na_values = app.add_option("--na-values", o.table.na_values,
                                   "Further comma-separated markers of a missing value (empty "
                                   "fields and NA always are)")
                        ->delimiter(',');
  app.add_option("--missing", o.table.missing,
                 "Missing values: drop the rows that have one (a table's dropped "
                 "rows are listed in dropped_rows.txt), or keep them as NA in "
                 "Y.txt, where the run draws them with the latent data (their "
                 "latent values start from their groups' means); keep also "
                 "reads NA in a Y.txt given as --data")
      ->check(CLI::IsMember({"drop", "keep"}));
  auto* ignore_unlisted = app.add_flag("--ignore-unlisted", o.table.ignore_unlisted,
                                       "Leave out the table's columns that TYPES.csv omits "
                                       "(without it they are refused)");
  auto* id = app.add_option("--id", o.table.id,
                            "The table's column of the observations' ids (as the type id in "
                            "TYPES.csv); they go to RUN-DIR/ids.csv and the summary's tables")
                 ->option_text("COLUMN");
  // guess stays empty when this option is not given, and the choice between the two jobs at the
  // end tests for that.
  app.add_option("--guess-types", guess,
                 "Writes a proposed TYPES.csv for the table FILE and builds no state")
      ->option_text("FILE");
  // The parser enforces these ties, so they have to be set before ParseToolOptions. They are left
  // off when types are guessed, so that a table can be read with --delimiter, say, and without
  // --types.
  if (!guessing) {
    data->required();
    run_dir->required();
    // The table itself fixes these four numbers, so giving one of them beside --types is refused
    // rather than left to conflict with the table. excludes returns its own option, which allows
    // the chain of calls.
    types->excludes(N)->excludes(J)->excludes(CnsIndx)->excludes(OrdIndx);
    // These options describe how a table is read, and without --types the data are not read as
    // one, so giving any of them alone is an error.
    for (CLI::Option* table_option : {delimiter, na_values, ignore_unlisted, id}) {
      table_option->needs(types);
    }
  }
  // A status of 0 or more ends the program with that exit code; a negative one means that the
  // options were read and the work can start.
  if (const int status = tools::ParseToolOptions(app, argc, argv); status >= 0) return status;
  o.standardise = !raw_units;
  o.pilot_burnin = pilot_sweeps[0];
  o.pilot_sampling = pilot_sweeps[1];
  // The count and not the value tells whether --restarts was given, so a number from the user is
  // kept whatever it is. o.start is final by now, so --start kmeans gets the default for k-means.
  if (restarts->count() == 0) o.restarts = tools::DefaultRestarts(o.start);
  o.velmora = tools::VelmoraProgram();
  // o.table serves both jobs: the proposal reads its table with the same delimiter and
  // missing-value settings that a start from a table would use.
  if (!guess.empty()) {
    tools::RunGuessTypes(guess, o.table);
  } else {
    tools::RunInit(o);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // RunTool receives the work as a callable, and what it returns becomes the exit status. The
  // captures by reference are valid throughout, as argc and argv live until main returns.
  return velmora::tools::RunTool([&] { return Main(argc, argv); });
}
