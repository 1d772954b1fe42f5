// velmora-summary: a short report on a finished run.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "Mem.h"
#include "Summary.h"
#include "ToolsCommon.h"

namespace {

int Main(int argc, char** argv) {
  using namespace velmora;
  tools::SummaryOptions o;
  CLI::App app{
      "Reports on a finished run from its output folder (FinalIndices.txt, piNew.txt, "
      "ngNew.txt, indNew.txt, VarsRm.txt, VarsRetained.txt): the posterior mean group sizes and "
      "weights and the variables removed and retained. With --log (the run's saved standard "
      "output) also the acceptance rate of the threshold moves: the counts printed before "
      "\"done\" divided by --MaxIter (min, median, max over the variables). With --truth-dir (a "
      "folder with groups.txt and separating.txt, as velmora-simulate writes) also the adjusted "
      "Rand index between the true groups and the recorded allocations (the mean of the "
      "per-sweep index, so that label switching does not matter) and how many removed variables "
      "were truly non-separating.",
      "velmora-summary"};
  tools::ConfigureToolApp(app);
  app.add_option("--output-dir", o.output_dir, "Output folder of the finished run")->required();
  app.add_option("--truth-dir", o.truth_dir, "Folder of the true groups and separating variables");
  app.add_option("--log", o.log, "The run's saved standard output");
  app.add_option("--MaxIter", o.MaxIter, "Sampling sweeps of the run");
  if (const int status = tools::ParseToolOptions(app, argc, argv); status >= 0) return status;
  try {
    const tools::RunSummary summary = tools::SummariseRun(o);
    std::fputs(tools::FormatSummary(summary).c_str(), stdout);
  } catch (const RunError& error) {
    return ReportRunError(error);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return velmora::RunReportingFailures([&] { return Main(argc, argv); });
}
