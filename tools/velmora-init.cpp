// velmora-init: a complete starting state for a run on observed data.
#include <CLI/CLI.hpp>

#include "Init.h"
#include "Mem.h"
#include "ToolsCommon.h"

int main(int argc, char** argv) {
  using namespace velmora;
  tools::InitOptions o;
  CLI::App app{
      "Builds a starting state from observed data (N rows of J: continuous values, then ordinal "
      "and nominal category codes 1 ... K) and writes RUN-DIR/Input/ (Y.txt, Z.txt, theta.txt, "
      "InvPsi.txt, pi.txt, ind.txt, ng.txt, lambda.txt and, with ordinal variables, Gamma.txt) "
      "and an empty RUN-DIR/Output/. The number of categories of a variable is its largest code; "
      "D follows from them. Continuous variables are standardised (mean 0, standard deviation "
      "1; RUN-DIR/scaling.csv holds the centre and scale of each), because the priors are on "
      "the unit scale. Groups come from EM for a mixture of factor analysers (seeded starts, "
      "highest log-likelihood kept) or from k-means on the standardised columns (seeded "
      "restarts, best within-group sum of squares); thresholds from the category proportions, "
      "latent values from the categories, intercepts from the group means, small random "
      "loadings, factor scores 0, continuous precisions from the within-group variances. It "
      "prints the velmora command line that runs from this state.",
      "velmora-init"};
  tools::ConfigureToolApp(app);
  app.add_option("--data", o.data, "Observed data file (Y.txt)")->required();
  app.add_option("--N", o.N, "Observations (rows of the data)");
  app.add_option("--J", o.J, "Variables (columns of the data)");
  app.add_option("--CnsIndx", o.CnsIndx, "Number of continuous variables (the first columns)");
  app.add_option("--OrdIndx", o.OrdIndx,
                 "CnsIndx plus the number of ordinal variables; the nominal variables follow");
  app.add_option("--G", o.G, "Groups");
  app.add_option("--Q", o.Q, "Factors");
  app.add_option("--seed", o.seed, "Seed of the starts and of the starting loadings");
  app.add_option("--start", o.start,
                 "How the groups are found: em (EM for a mixture of factor analysers of rank Q "
                 "on the standardised continuous columns, ordinal normal scores and nominal "
                 "indicators) or kmeans (k-means on the standardised columns)")
      ->check(CLI::IsMember({"em", "kmeans"}));
  app.add_option("--restarts", o.restarts,
                 "Number of starts: EM runs (from k-means runs and random partitions, in turn) "
                 "or k-means runs; the best is kept");
  bool raw_units = false;
  app.add_flag("--no-standardise", raw_units,
               "Keep the continuous variables in their own units (scaling.csv then holds centre 0 "
               "and scale 1)");
  app.add_option("--threads", o.threads,
                 "Threads for the EM starts; the result is the same for every value");
  app.add_option("--run-dir", o.run_dir,
                 "Folder of the run; its Input/ and Output/ must be missing or empty, and it must "
                 "hold no scaling.csv")
      ->required();
  if (const int status = tools::ParseToolOptions(app, argc, argv); status >= 0) return status;
  o.standardise = !raw_units;
  try {
    tools::RunInit(o);
  } catch (const RunError& error) {
    return ReportRunError(error);
  }
  return 0;
}
