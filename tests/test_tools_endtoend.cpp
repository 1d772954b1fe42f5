// The tools around a short run: simulate well-separated data, build the starting state, run the
// sampler, and check that the summary finds the true groups.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "common/ToolsCommon.h"
#include "summary/Summary.h"

namespace velmora::tools {
namespace {

using velmora::testing::ReadText;
using velmora::testing::RunProgram;
using velmora::testing::TempDir;
using velmora::testing::VelmoraArgs;
using velmora::testing::WriteText;

// The last line without its trailing newlines. With no earlier newline, start is npos and start +
// 1 wraps to 0, so the count becomes end + 1: "a\nrun x\n" gives end 6, start 1 and "run x"; empty
// text gives an empty string.
std::string LastLine(const std::string& text) {
  const auto end = text.find_last_not_of('\n');
  const auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start + 1));
}

TEST(tools_EndToEnd, ShortRunOnSeparatedDataFindsTheTrueGroups) {
  TempDir dir;
  // The simulator and velmora-init must read the same table shape, so both get this list: columns
  // 1 to 4 are continuous, 5 to 8 ordinal and 9 to 12 nominal.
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

  // velmora-init ends its output with the sampler command, so the sampler runs here with the
  // options a user would copy.
  std::vector<std::string> args = VelmoraArgs(LastLine(start.out));
  ASSERT_FALSE(args.empty()) << start.out;
  // MaxIter counts the sweeps after burn-in: 100 sweeps thinned by 10 give the 10 draws expected
  // below.
  args.insert(args.end(),
              {"--Burnin", "100", "--MaxIter", "100", "--Thin", "10", "--Verb", "1000"});
  const auto run = RunProgram("src/velmora", args, dir.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // The sampler is started directly, without the shell redirection of the printed command, so the
  // log that the summary program reads has to be saved by hand.
  WriteText(dir / "run.log", run.out);

  const auto report = RunProgram("tools/velmora-summary",
                                 {"--output-dir", "run/Output", "--truth-dir", "sim/truth", "--log",
                                  "run.log", "--MaxIter", "100"},
                                 dir.path());
  ASSERT_EQ(report.status, 0) << report.out;
  SummaryOptions options;
  options.output_dirs = {(dir / "run/Output").string()};
  options.truth_dir = (dir / "sim/truth").string();
  // The program run above shows that the command line works; this call on the same folders gives
  // figures that can be compared.
  const RunSummary summary = SummariseRuns(options);
  EXPECT_EQ(summary.draws, 10);
  // The adjusted Rand index is 1 for equal partitions whatever their labels and near 0 for chance
  // agreement, so the sampler may number the groups differently from the truth.
  EXPECT_GE(summary.mean_ari, 0.9) << report.out;
  EXPECT_GE(summary.point_ari, 0.9) << report.out;
}

TEST(tools_EndToEnd, TenPercentMissingCompletelyAtRandomStillFindsTheGroupsAndImputesWell) {
  TempDir dir;
  const std::vector<std::string> layout = {"--N", "200",       "--J", "12",  "--CnsIndx",
                                           "4",   "--OrdIndx", "8",   "--G", "3"};
  std::vector<std::string> simulate = {"--output-dir",   "sim", "--Kord", "4",
                                       "--separation",   "3",   "--seed", "12",
                                       "--missing-rate", "0.1"};
  simulate.insert(simulate.end(), layout.begin(), layout.end());
  const auto sim = RunProgram("tools/velmora-simulate", simulate, dir.path());
  ASSERT_EQ(sim.status, 0) << sim.out;

  std::vector<std::string> init = {"--data", "sim/Y.txt", "--run-dir", "run", "--missing", "keep"};
  init.insert(init.end(), layout.begin(), layout.end());
  const auto start = RunProgram("tools/velmora-init", init, dir.path());
  ASSERT_EQ(start.status, 0) << start.out;
  std::vector<std::string> args = VelmoraArgs(LastLine(start.out));
  ASSERT_FALSE(args.empty()) << start.out;
  *(std::find(args.begin(), args.end(), "--seed") + 1) = "4";
  args.insert(args.end(), {"--Burnin", "200", "--MaxIter", "300", "--Thin", "5", "--Verb", "1000"});
  const auto run = RunProgram("src/velmora", args, dir.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  SummaryOptions options;
  options.output_dirs = {(dir / "run/Output").string()};
  options.truth_dir = (dir / "sim/truth").string();
  const RunSummary summary = SummariseRuns(options);
  EXPECT_GE(summary.mean_ari, 0.9);
  EXPECT_GE(summary.point_ari, 0.9);
  const int missing = summary.missing[0] + summary.missing[1] + summary.missing[2];
  // 200 × 12 = 2400 entries at rate 0.1 give 240 expected; the variance is 2400 × 0.1 × 0.9 = 216,
  // so four standard deviations allow about 59 either way.
  EXPECT_NEAR(missing, 240, 4 * std::sqrt(2400 * 0.09));

  // The imputed continuous values (the means of their draws, in the data's units) lie nearer the
  // values they replace than the observed column means do.
  const DoubleVec truth = ReadNumberFile(dir / "sim/truth/Y_complete.txt", "complete data");
  // Read as words because NA is not a number; word i · 12 + j is row i, column j, the same
  // position as in truth.
  std::istringstream observed(ReadText(dir / "sim/Y.txt"));
  std::vector<std::string> words;
  for (std::string w; observed >> w;) words.push_back(w);
  ASSERT_EQ(words.size(), 2400u);
  // The means use only entries that were observed, since the hidden values would favour the
  // baseline.
  double column_mean[4] = {};
  for (int j = 0; j < 4; ++j) {
    int n = 0;
    for (int i = 0; i < 200; ++i) {
      if (words[static_cast<std::size_t>(i) * 12 + j] == "NA") continue;
      column_mean[j] += truth[static_cast<std::size_t>(i) * 12 + j];
      ++n;
    }
    column_mean[j] /= n;
  }
  double imputed_error = 0.0, mean_error = 0.0;
  int continuous = 0;
  for (const ImputedRow& row : summary.imputed) {
    // Observation and variable numbers start at 1: observation 3, variable 2 is entry 2 · 12 + 1 =
    // 25.
    if (row.variable > 4) continue;
    const double value = truth[static_cast<std::size_t>(row.observation - 1) * 12 +
                               static_cast<std::size_t>(row.variable - 1)];
    ASSERT_EQ(words[static_cast<std::size_t>(row.observation - 1) * 12 +
                    static_cast<std::size_t>(row.variable - 1)],
              "NA");
    imputed_error += (row.mean - value) * (row.mean - value);
    mean_error += (column_mean[row.variable - 1] - value) * (column_mean[row.variable - 1] - value);
    ++continuous;
  }
  // Every missing entry of a continuous variable that the selection kept.
  int expected = 0;
  // Retained numbers also start at 1, and the condition v <= 4 skips the rows of a categorical
  // variable altogether.
  for (int v : summary.retained) {
    for (int i = 0; i < 200 && v <= 4; ++i) {
      expected += words[static_cast<std::size_t>(i) * 12 + static_cast<std::size_t>(v - 1)] == "NA";
    }
  }
  EXPECT_EQ(continuous, expected);
  // With all four variables kept, about 200 × 4 × 0.1 = 80 entries are expected, so the bound
  // leaves room for a dropped variable.
  EXPECT_GT(continuous, 40);
  // Both sums run over the same entries, so comparing the totals compares the mean squared errors.
  EXPECT_LT(imputed_error, mean_error);
}

}  // namespace
}  // namespace velmora::tools
