// velmora-simulate: a mixed-type data set drawn from the model, with its truth.
#include <CLI/CLI.hpp>

#include "common/ToolsCommon.h"
#include "simulate/Simulate.h"

namespace {

// Fills a SimulateOptions from the command line and hands it to RunSimulate, which does the
// drawing and writing. Nothing is simulated until the whole command line has been parsed.
int Main(int argc, char** argv) {
  using namespace velmora;
  // The defaults of the simulation are the values this struct is constructed with; an option
  // overwrites its own field only when it is given.
  tools::SimulateOptions o;
  CLI::App app{
      "Simulates a mixed-type data set from the mixture of factor analysers and writes it as "
      "OUTPUT-DIR/Y.txt (N rows of J: continuous values, then ordinal and nominal category "
      "codes 1 ... K). A share of the variables of each type separates the groups (group "
      "intercepts --separation noise deviations apart); the others have the same intercept in "
      "every group. Every ordinal and nominal variable shows each of its categories.\n\n"
      "The truth goes to OUTPUT-DIR/truth/:\n"
      "  groups.txt      true group 0 ... G-1 of each observation, one a line\n"
      "  separating.txt  1-based numbers of the separating variables, one a line\n"
      "  pi.txt          the G group weights\n"
      "  lambda.txt      G*D rows of Q+1: row g*D+d is the intercept and the Q loadings of latent "
      "column d in group g\n"
      "  Gamma.txt       OrdIndx rows of max(Kord)+1: row c of an ordinal column holds -inf, 0, "
      "the increasing thresholds and inf in column K, zeros after it; continuous rows are zeros\n"
      "  precisions.txt  noise precision of each continuous column, one a line\n"
      "  theta.txt       N rows of Q factor scores\n"
      "Ordinal variables have --Kord categories, the next one fewer, down to 2, then again "
      "--Kord. It prints the layout with the number D of latent columns that follows.",
      "velmora-simulate"};
  tools::ConfigureToolApp(app);
  app.add_option("--N", o.N, "Observations");
  app.add_option("--J", o.J, "Observed variables");
  app.add_option("--CnsIndx", o.CnsIndx, "Number of continuous variables");
  // This is a cumulative bound, not a count. With J 12, CnsIndx 5 and OrdIndx 9 there are 5
  // continuous, 4 ordinal and 3 nominal variables, in that order of columns.
  app.add_option("--OrdIndx", o.OrdIndx, "CnsIndx plus the number of ordinal variables");
  app.add_option("--Q", o.Q, "Factors");
  app.add_option("--G", o.G, "Groups");
  // The numbers of categories cycle downwards: with 4, five ordinal variables have 4, 3, 2, 4 and
  // 3.
  app.add_option("--Kord", o.Kord, "Largest number of categories of an ordinal variable");
  // The comma delimiter lets one option hold either form: "3" gives a single entry for all nominal
  // variables, "3,4,5" gives three entries for three of them.
  app.add_option("--Knom", o.Knom,
                 "Categories of the nominal variables: one number for all, or a comma-separated "
                 "list with one per nominal variable")
      ->delimiter(',');
  // Only the ratios matter, since the weights are normalised: 2,1,1 stands for 0.5, 0.25 and 0.25.
  app.add_option("--weights", o.weights,
                 "Group weights, comma-separated, normalised to sum 1 (default: equal)")
      ->delimiter(',');
  app.add_option("--separating", o.separating,
                 "Share of the variables of each type that separate the groups");
  // The unit is the noise standard deviation, not that of the data. For a column of noise
  // precision 4 the deviation is 0.5, so a separation of 2 puts neighbouring intercepts 1 apart.
  app.add_option("--separation", o.separation,
                 "Distance between neighbouring group intercepts of a separating latent column, "
                 "in noise standard deviations");
  app.add_option("--loading-sd", o.loading_sd, "Standard deviation of the loadings");
  // Entries go missing independently, so the rate is an expectation: 0.1 on 200 rows of 10
  // variables gives about 200 NA, not exactly that many.
  app.add_option("--missing-rate", o.missing_rate,
                 "Share of the entries of Y written as NA, each missing independently (completely "
                 "at random); the complete data go to truth/Y_complete.txt");
  app.add_option("--seed", o.seed, "Seed of the simulation's random stream");
  // The only option marked as required here.
  app.add_option("--output-dir", o.output_dir, "Folder for Y.txt and truth/ (created)")->required();
  // This has to come after every add_option, because parsing knows only the options registered by
  // then.
  if (const int status = tools::ParseToolOptions(app, argc, argv); status >= 0) return status;
  tools::RunSimulate(o);
  return 0;
}

}  // namespace

// Main sits in an unnamed namespace, so its name stays private to this tool; main only wraps it in
// RunTool.
int main(int argc, char** argv) {
  return velmora::tools::RunTool([&] { return Main(argc, argv); });
}
