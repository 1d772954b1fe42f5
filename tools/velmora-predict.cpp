// velmora-predict: the summary's groups for new observations.
#include <CLI/CLI.hpp>

#include "base/Mem.h"
#include "common/ToolsCommon.h"
#include "predict/Predict.h"

namespace {

// Binds each command-line option to a field of one options struct, parses, and passes the filled
// struct to RunPredict, which does the prediction. The value returned is the exit status:
// ParseToolOptions's when parsing ends the program, otherwise 0 once RunPredict has returned.
int Main(int argc, char** argv) {
  using namespace velmora;
  // CLI11 keeps references to these fields and writes to them during parsing, so the struct has to
  // outlive the parse. A field whose option is not given keeps the value it was constructed with.
  tools::PredictOptions o;
  CLI::App app{
      "Gives each row of a new table its probability of each group of a finished run: p(g | y) "
      "proportional to the weight of g times the density of y in g, with the row's missing "
      "values, group, factor scores and latent values integrated out, averaged over the recorded "
      "sweeps of the chains in the summary's answer, each sweep relabelled by the summary's "
      "relabelling.csv, so that group g is the group g of its membership.csv. Only the variables "
      "retained in every chain enter. The rows are read through the run folder's columns.csv "
      "(the same column names and categories; other columns are left out) and scaling.csv; a run "
      "made from a numeric file takes a numeric file of the same columns in the same units. "
      "Writes CSV (id,point,uncertainty,p1,...,pG) to standard output or to --write FILE.",
      "velmora-predict"};
  tools::ConfigureToolApp(app);
  // A name without leading dashes makes this a positional argument, so the folders are typed bare.
  app.add_option("run_dirs", o.run_dirs,
                 "Run folders (or their Output/), one per chain, as given to velmora-summary")
      ->required()
      ->option_text("RUN_DIR...");
  app.add_option("--summary-dir", o.summary_dir,
                 "The folder of velmora-summary --write-dir for these chains (its "
                 "relabelling.csv and modes.csv)")
      ->required();
  app.add_option("--data", o.data,
                 "The new rows: a table with a header (as the run's table), or whitespace numbers "
                 "for a run made from a numeric file")
      ->required();
  app.add_option("--write", o.write, "Write the CSV to FILE (default: standard output)")
      ->option_text("FILE");
  app.add_option("--id", o.id,
                 "The new table's column of ids (default: the run's id column where the table "
                 "has it, else the data row numbers)")
      ->option_text("COLUMN");
  app.add_option("--delimiter", o.delimiter,
                 "Field delimiter of the table: one character, or tab (default: tab for .tsv and "
                 ".tab files, a comma otherwise)");
  // The delimiter splits one argument into several markers: "-99,none" adds two.
  app.add_option("--na-values", o.na_values,
                 "Further comma-separated markers of a missing value (empty fields and NA always "
                 "are)")
      ->delimiter(',');
  app.add_option("--threads", o.threads, "Threads; the results do not depend on it")
      ->check(CLI::PositiveNumber);
  // The default_str text is only shown in the help and assigns nothing. The word "all" would fail
  // the positive-number check if typed, so averaging over every sweep is asked for by leaving the
  // option out.
  app.add_option("--sweeps", o.sweeps,
                 "Average over this many evenly spaced recorded sweeps per chain (as "
                 "velmora-summary --loglik-sweeps takes them); the cost is in proportion")
      ->default_str("all")
      ->check(CLI::PositiveNumber);
  // Both ends of the range are accepted. The displayed 1e-7 is separate from the value held in the
  // struct, so a change of default has to be made in both places.
  app.add_option("--settle", o.settle,
                 "Give a row a sweep's group with probability 1 without the quadrature when "
                 "bounds on the densities put at most this probability in the other groups; 0: "
                 "the quadrature for every row and sweep")
      ->default_str("1e-7")
      ->check(CLI::Range(0.0, 1.0));
  // A status of 0 or more ends the program here with that exit code; a negative one means carry
  // on.
  if (const int status = tools::ParseToolOptions(app, argc, argv); status >= 0) return status;
  tools::RunPredict(o);
  return 0;
}

}  // namespace

// The lambda lets RunTool decide when Main runs, and what RunTool returns becomes the exit status.
// Capturing by reference is enough because argc and argv live as long as main does.
int main(int argc, char** argv) {
  return velmora::tools::RunTool([&] { return Main(argc, argv); });
}
