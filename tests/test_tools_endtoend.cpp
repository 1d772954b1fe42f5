// The tools around a short run: simulate well-separated data, build the starting state, run the
// sampler, and check that the summary finds the true groups.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Summary.h"
#include "TestSupport.h"

namespace velmora::tools {
namespace {

using velmora::testing::RunProgram;
using velmora::testing::TempDir;
using velmora::testing::WriteText;

std::string LastLine(const std::string& text) {
  const auto end = text.find_last_not_of('\n');
  const auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start + 1));
}

TEST(tools_EndToEnd, ShortRunOnSeparatedDataFindsTheTrueGroups) {
  TempDir dir;
  const std::vector<std::string> layout = {"--N", "150",       "--J", "12",  "--CnsIndx",
                                           "4",   "--OrdIndx", "8",   "--G", "3"};
  std::vector<std::string> simulate = {"--output-dir", "sim", "--Kord", "4",
                                       "--separation", "3",   "--seed", "11"};
  simulate.insert(simulate.end(), layout.begin(), layout.end());
  const auto sim = RunProgram("tools/velmora-simulate", simulate, dir.path());
  ASSERT_EQ(sim.status, 0) << sim.out;

  std::vector<std::string> init = {"--data", "sim/Y.txt", "--run-dir", "run"};
  init.insert(init.end(), layout.begin(), layout.end());
  const auto start = RunProgram("tools/velmora-init", init, dir.path());
  ASSERT_EQ(start.status, 0) << start.out;

  std::istringstream command(LastLine(start.out));
  std::vector<std::string> args;
  for (std::string word; command >> word;) args.push_back(word);
  ASSERT_EQ(args.front(), "velmora") << start.out;
  args.erase(args.begin());
  args.insert(args.end(),
              {"--Burnin", "100", "--MaxIter", "100", "--Thin", "10", "--Verb", "1000"});
  const auto run = RunProgram("src/velmora", args, dir.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  WriteText(dir / "run.log", run.out);

  const auto report = RunProgram("tools/velmora-summary",
                                 {"--output-dir", "run/Output", "--truth-dir", "sim/truth", "--log",
                                  "run.log", "--MaxIter", "100"},
                                 dir.path());
  ASSERT_EQ(report.status, 0) << report.out;
  SummaryOptions options;
  options.output_dirs = {(dir / "run/Output").string()};
  options.truth_dir = (dir / "sim/truth").string();
  const RunSummary summary = SummariseRuns(options);
  EXPECT_EQ(summary.draws, 10);
  EXPECT_GE(summary.mean_ari, 0.9) << report.out;
  EXPECT_GE(summary.point_ari, 0.9) << report.out;
}

}  // namespace
}  // namespace velmora::tools
