// velmora-simulate: determinism, the layout of the data, the truth files and the option checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "common/ToolsCommon.h"
#include "simulate/Simulate.h"

namespace velmora::tools {
namespace {

using velmora::testing::ReadText;
using velmora::testing::RunProgram;
using velmora::testing::TempDir;

// Base options that the in-process tests copy and then change. The columns split into half-open
// blocks: 0–1 continuous, 2–4 ordinal with 4 categories each, 5–8 nominal with 2, 3, 5 and 4
// categories. The seed is left at its default.
SimulateOptions Small() {
  SimulateOptions o;
  o.N = 60;
  o.J = 9;
  o.CnsIndx = 2;
  o.OrdIndx = 5;
  o.Q = 2;
  o.G = 3;
  o.Kord = 4;
  o.Knom = {2, 3, 5, 4};
  return o;
}

// Compares the results with exact equality, not a tolerance, so any draw that does not depend on
// the options and seed alone shows up here.
TEST(tools_Simulate, IsDeterministicForASeed) {
  const SimulatedSet a = SimulateData(Small());
  const SimulatedSet b = SimulateData(Small());
  EXPECT_EQ(a.Y, b.Y);
  EXPECT_EQ(a.groups, b.groups);
  EXPECT_EQ(a.lambda, b.lambda);
  EXPECT_EQ(a.Gamma, b.Gamma);
  EXPECT_EQ(a.separating, b.separating);
  // Without this half, a simulator that ignored its seed would pass the test.
  SimulateOptions other = Small();
  other.seed = 2;
  EXPECT_NE(SimulateData(other).Y, a.Y);
}

// One set of options with its expected number of latent columns D, worked out by hand: one per
// continuous or ordinal variable, and K - 1 per nominal variable with K categories.
struct LayoutCase {
  const char* name;
  SimulateOptions options;
  int D;
};

TEST(tools_Simulate, DataShowsTheLayoutAskedFor) {
  SimulateOptions only_nominal = Small();
  only_nominal.J = 3;
  only_nominal.CnsIndx = only_nominal.OrdIndx = 0;
  // A single entry serves every nominal column, so the three columns give D = 3 · (4 - 1) = 9.
  only_nominal.Knom = {4};
  SimulateOptions only_continuous = Small();
  // With both bounds equal to J, the ordinal and nominal blocks are empty, and the category loop
  // below runs zero times.
  only_continuous.J = only_continuous.CnsIndx = only_continuous.OrdIndx = 3;
  only_continuous.Knom = {3};
  SimulateOptions binary_one_group = Small();
  binary_one_group.N = 12;
  binary_one_group.J = binary_one_group.OrdIndx = 4;
  binary_one_group.CnsIndx = 0;
  binary_one_group.Kord = 2;
  // With one group there are no pairs to compare, so this case checks the codes and the separating
  // share but no intercept gaps.
  binary_one_group.G = 1;
  binary_one_group.Knom = {3};
  SimulateOptions weighted = Small();
  // Relative weights, one per group; they need not sum to 1.
  weighted.weights = {1.0, 2.0, 5.0};
  weighted.separating = 1.0;
  const LayoutCase cases[] = {{"mixed", Small(), 5 + 1 + 2 + 4 + 3},
                              {"only nominal", only_nominal, 9},
                              {"only continuous", only_continuous, 3},
                              {"binary ordinal, one group", binary_one_group, 4},
                              {"weights, all separating", weighted, 15}};
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SimulateOptions& o = c.options;
    const SimulatedSet s = SimulateData(o);
    // The shape checks are fatal because the loops below index Y by these bounds.
    ASSERT_EQ(s.Y.rows(), o.N);
    ASSERT_EQ(s.Y.cols(), o.J);
    // D is tallied again from the codes seen in the data: continuous and ordinal variables take
    // one column each, and the loop adds K - 1 for each nominal one.
    int D = o.OrdIndx;
    for (int j = o.CnsIndx; j < o.J; ++j) {
      const bool ordinal = j < o.OrdIndx;
      // Kord and Knom are indexed from the start of their own block. In the mixed case column 6
      // reads Knom[1], which is 3. The result holds one Knom entry per nominal column even where
      // the options gave a single number.
      const int K = ordinal ? s.Kord[j - o.CnsIndx] : s.Knom[j - o.OrdIndx];
      std::set<double> codes;
      for (int i = 0; i < o.N; ++i) {
        ASSERT_TRUE(IsWholeNumber(s.Y[i][j])) << "column " << j;
        codes.insert(s.Y[i][j]);
      }
      // Codes 1 … K, each of them shown, so the column maximum is the intended K.
      EXPECT_EQ(codes.size(), static_cast<std::size_t>(K)) << "column " << j;
      // The set is sorted, so its ends are the smallest and largest code. K distinct whole numbers
      // from 1 to K leave no room for a gap.
      EXPECT_EQ(*codes.begin(), 1.0);
      EXPECT_EQ(*codes.rbegin(), K);
      if (!ordinal) D += K - 1;
    }
    EXPECT_EQ(D, c.D);
    EXPECT_EQ(s.D, c.D);
    // Without ordinal variables there is no Kord[0] to read. K categories need K + 1 thresholds,
    // counting both outer bounds.
    if (o.CnsIndx < o.OrdIndx) {
      EXPECT_EQ(s.Kord[0], o.Kord);
      EXPECT_EQ(s.Gamma.cols(), o.Kord + 1);
    }

    // The share of separating variables holds in every block.
    const int blocks[][2] = {{0, o.CnsIndx}, {o.CnsIndx, o.OrdIndx}, {o.OrdIndx, o.J}};
    for (const auto& block : blocks) {
      const int first = block[0], end = block[1];
      // The list holds variable numbers from 1, while the block bounds count columns from 0. Block
      // {2, 5} therefore covers numbers 3, 4 and 5, hence > first and <= end.
      const auto in_block = std::count_if(s.separating.begin(), s.separating.end(),
                                          [&](int v) { return v > first && v <= end; });
      // Each block is rounded on its own, with halves going away from zero: a share of 0.5 of 3
      // variables expects 2. An empty block expects 0.
      EXPECT_EQ(in_block, std::lround(o.separating * (end - first)));
    }
    // Intercepts: equal across groups for the others, at least `separation` noise deviations
    // apart for the separating variables.
    int d = 0;
    for (int j = 0; j < o.J; ++j) {
      const int width = j < o.OrdIndx ? 1 : s.Knom[j - o.OrdIndx] - 1;
      const bool separates = std::count(s.separating.begin(), s.separating.end(), j + 1) == 1;
      // Only continuous variables have a precision of their own; the latent columns of the others
      // have noise deviation 1.
      const double sd = j < o.CnsIndx ? 1.0 / std::sqrt(s.precisions[j]) : 1.0;
      for (int k = 0; k < width; ++k, ++d) {
        for (int g = 1; g < o.G; ++g) {
          for (int h = 0; h < g; ++h) {
            // lambda stacks the groups: the row of group g and latent column d is g · D + d, and
            // column 0 is the intercept. With D 15, group 2 and column 4 are row 34.
            const double gap = std::abs(s.lambda[g * s.D + d][0] - s.lambda[h * s.D + d][0]);
            if (separates) {
              // The small slack absorbs rounding in the subtraction; the equal intercepts below
              // must match exactly.
              EXPECT_GE(gap, o.separation * sd - 1e-12) << "variable " << j + 1;
            } else {
              EXPECT_EQ(gap, 0.0) << "variable " << j + 1;
            }
          }
        }
      }
    }
    for (int g : s.groups) EXPECT_TRUE(g >= 0 && g < o.G);
  }
}

TEST(tools_Simulate, MissingEntriesAreAShareOfTheCompleteDataAndKeepTheLayout) {
  const SimulatedSet complete = SimulateData(Small());
  EXPECT_EQ(complete.Y_complete.rows(), 0);  // no missing rate: nothing more
  for (double rate : {0.1, 0.4}) {
    SCOPED_TRACE(rate);
    SimulateOptions o = Small();
    o.N = 400;
    o.missing_rate = rate;
    const SimulatedSet set = SimulateData(o);
    // The same options and seed without gaps are the reference, so drawing the gaps must not
    // disturb the draws of the data or groups.
    SimulateOptions same = o;
    same.missing_rate = 0.0;
    const SimulatedSet full = SimulateData(same);
    EXPECT_EQ(set.Y_complete, full.Y);  // the same data, with gaps
    EXPECT_EQ(set.groups, full.groups);
    int missing = 0;
    for (int j = 0; j < set.J; ++j) {
      std::vector<int> shown;
      for (int i = 0; i < set.N; ++i) {
        // NaN marks a gap in memory. It equals nothing, itself included, so gaps have to be
        // counted before values are compared.
        if (std::isnan(set.Y[i][j])) {
          ++missing;
        } else {
          EXPECT_EQ(set.Y[i][j], full.Y[i][j]);
          if (j >= set.CnsIndx) shown.push_back(static_cast<int>(set.Y[i][j]));
        }
      }
      if (j >= set.CnsIndx) {  // every category still shows among the observed entries
        const int K = j < set.OrdIndx ? set.Kord[j - set.CnsIndx] : set.Knom[j - set.OrdIndx];
        // std::unique drops only adjacent repeats, so the codes must be sorted first.
        std::sort(shown.begin(), shown.end());
        shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
        EXPECT_EQ(static_cast<int>(shown.size()), K) << "variable " << j + 1;
      }
    }
    // Binomial(N · J, rate): within 4 standard deviations.
    const double n = static_cast<double>(set.N) * set.J;
    // With 400 · 9 = 3600 entries and rate 0.1, the expected count is 360 with standard deviation
    // 18, so 288 to 432 passes.
    EXPECT_NEAR(missing, rate * n, 4.0 * std::sqrt(n * rate * (1.0 - rate)));
  }
}

TEST(tools_SimulateProgram, MissingEntriesAreWrittenAsNAWithTheCompleteDataInTheTruth) {
  TempDir dir;
  const auto result =
      RunProgram("tools/velmora-simulate",
                 {"--output-dir", "sim", "--N", "60", "--J", "9", "--CnsIndx", "2", "--OrdIndx",
                  "5", "--G", "3", "--Kord", "4", "--missing-rate", "0.2"},
                 dir.path());
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const std::string text = ReadText(dir / "sim/Y.txt");
  // Counting the letter N counts the gaps only while the rest of the file is purely numeric.
  const auto missing =
      static_cast<std::size_t>(std::count(text.begin(), text.end(), 'N'));  // each "NA"
  EXPECT_GT(missing, 0u);
  EXPECT_NE(result.out.find(std::to_string(missing) + " of the 540 entries are missing (NA)"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(text.find("nan"), std::string::npos);
  // 60 · 9 = 540 numbers: the complete data has a value for every entry.
  EXPECT_EQ(ReadNumberFile(dir / "sim/truth/Y_complete.txt", "complete data").size(), 540u);
}

TEST(tools_SimulateProgram, DefaultsGiveTheDefaultLayoutAndTheTruth) {
  TempDir dir;
  const auto result = RunProgram("tools/velmora-simulate", {"--output-dir", "sim"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // D follows from the default of 3 categories: 397 + 341 · (3 - 1) = 1079.
  EXPECT_NE(result.out.find("N 500 J 738 D 1079 Q 2 G 4 CnsIndx 26 OrdIndx 397\n"),
            std::string::npos)
      << result.out;

  const DoubleVec Y = ReadNumberFile(dir / "sim/Y.txt", "data");
  ASSERT_EQ(Y.size(), 500u * 738u);
  int nominal_columns = 0;
  for (int j = 397; j < 738; ++j) {
    double K = 0.0;
    // Y is read as one row-major list. A column's maximum is its number of categories because
    // every code occurs, so the sum below must be 1079 - 397 = 682.
    for (int i = 0; i < 500; ++i) K = std::max(K, Y[i * 738 + j]);
    nominal_columns += static_cast<int>(K) - 1;
  }
  EXPECT_EQ(nominal_columns, 682);
  // Matrix rows end with a tab and a newline, as the program writes them.
  const std::string text = ReadText(dir / "sim/Y.txt");
  EXPECT_EQ(text.substr(text.size() - 2), "\t\n");

  // Expected sizes under the defaults. The separating variables are half of 26, 371 and 341, each
  // rounded; lambda has an intercept and Q = 2 loadings per group and latent column; Gamma has 397
  // rows of Kord + 1 = 6 thresholds.
  const struct {
    const char* file;
    std::size_t numbers;
  } truth[] = {{"groups.txt", 500},
               {"separating.txt", 13 + 186 + 171},
               {"pi.txt", 4},
               {"lambda.txt", std::size_t{4} * 1079 * 3},
               {"Gamma.txt", std::size_t{397} * 6},
               {"precisions.txt", 26},
               {"theta.txt", std::size_t{500} * 2}};
  for (const auto& t : truth) {
    EXPECT_EQ(ReadNumberFile(dir / "sim/truth" / t.file, t.file).size(), t.numbers) << t.file;
  }
}

TEST(tools_SimulateProgram, HelpListsEveryOptionWithItsDefault) {
  TempDir dir;
  const auto result = RunProgram("tools/velmora-simulate", {"--help"}, dir.path());
  EXPECT_EQ(result.status, 0);
  // Each entry pairs an option with its printed default, so changing a default means changing this
  // list too.
  for (const char* shown :
       {"--N INT=500", "--J INT=738", "--CnsIndx INT=26", "--OrdIndx INT=397", "--Q INT=2",
        "--G INT=4", "--Kord INT=5", "--Knom INT=[3]", "--weights FLOAT=[]",
        "--separating FLOAT=0.5", "--separation FLOAT=2", "--loading-sd FLOAT=0.5",
        "--missing-rate FLOAT=0", "--seed UINT=1", "--output-dir TEXT REQUIRED"}) {
    EXPECT_NE(result.out.find(shown), std::string::npos) << shown;
  }
}

TEST(tools_SimulateProgram, BadOptionsStopWithOneMessageAndWriteNothing) {
  // Each message is matched as a part of the error text. Some cases lean on the defaults:
  // --OrdIndx 20 lies below CnsIndx 26, --CnsIndx 800 exceeds J 738, and 4 observations cannot
  // show all 5 ordinal categories.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--N", "1"}, "--N 1: at least 2 observations"},
      {{"--N", "abc"}, "--N"},
      {{"--OrdIndx", "20"}, "--OrdIndx 20"},
      {{"--CnsIndx", "800"}, "--CnsIndx 800"},
      {{"--Q", "0"}, "--Q 0"},
      {{"--Kord", "1"}, "--Kord 1"},
      {{"--Knom", "3,4"}, "--Knom: give one number"},
      {{"--Knom", "1"}, "at least 2 categories"},
      {{"--weights", "1,2"}, "--weights: 2 weights given for --G 4"},
      {{"--weights", "1,0,1,1"}, "weight 2 is 0"},
      {{"--separating", "1.5"}, "--separating 1.5"},
      {{"--separation", "-1"}, "--separation -1"},
      {{"--missing-rate", "1"},
       "--missing-rate 1: the share of missing entries must lie in [0, 1)"},
      {{"--missing-rate", "-0.1"}, "--missing-rate -0.1"},
      {{"--N", "4", "--J", "2", "--CnsIndx", "0", "--OrdIndx", "1"}, "a variable has 5 categories"},
      {{"--bogus", "1"}, "--bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A new folder per case keeps the check for "sim" independent of the cases before it.
    TempDir dir;
    // --output-dir is required, so it is always passed; otherwise its absence could cause the
    // failure instead of the option under test.
    std::vector<std::string> args = {"--output-dir", "sim"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = RunProgram("tools/velmora-simulate", args, dir.path());
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.out << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.out, "");
    // The folder must not even be created, so the options have to be checked before any output is
    // prepared.
    EXPECT_FALSE(std::filesystem::exists(dir / "sim"));
  }
}

}  // namespace
}  // namespace velmora::tools
