// velmora-predict on a real short run of the example table: new rows get the summary's groups
// (the relabelling decides which column is which), a row with nothing observed gets the
// posterior mean weights, the fitted rows get their membership, the threads do not change a
// byte, and every bad input is refused with its file, row and column before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "data/TableInput.h"

namespace velmora::tools {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadText;
using velmora::testing::RunProgram;
using velmora::testing::TempDir;
using velmora::testing::VelmoraArgs;
using velmora::testing::WriteText;

/// A CSV file as rows of fields, the header first.
std::vector<std::vector<std::string>> Rows(const fs::path& file) {
  const TextTable table = ReadTextTable(file.string(), ',');
  std::vector<std::vector<std::string>> rows = {table.header};
  rows.insert(rows.end(), table.rows.begin(), table.rows.end());
  return rows;
}

const std::string kTable = (fs::path(VELMORA_SOURCE_DIR) / "examples/mixed.csv").string();

/// A short chain (50 burn-in sweeps, 20 recorded) on examples/mixed.csv (ids in its column "id")
/// in `dir`/`run`, started by velmora-init with the seed and the further options given; returns
/// the velmora command that velmora-init printed.
std::string ShortChain(const fs::path& dir, const std::string& run, const std::string& seed,
                       std::vector<std::string> init_options = {}) {
  std::vector<std::string> init_args = {
      "--data",     kTable,
      "--types",    (fs::path(VELMORA_SOURCE_DIR) / "examples/mixed-types.csv").string(),
      "--G",        "3",
      "--Q",        "1",
      "--restarts", "10",
      "--select",   "objective",
      "--seed",     seed,
      "--run-dir",  run};
  init_args.insert(init_args.end(), init_options.begin(), init_options.end());
  const auto init = RunProgram("tools/velmora-init", init_args, dir);
  EXPECT_EQ(init.status, 0) << init.out;
  std::string last = init.out.substr(0, init.out.find_last_not_of('\n') + 1);
  last = last.substr(last.rfind('\n') + 1);
  std::vector<std::string> args = VelmoraArgs(last);
  args.insert(args.end(), {"--Burnin", "50", "--MaxIter", "100", "--Thin", "5"});
  EXPECT_EQ(RunProgram("src/velmora", args, dir).status, 0);
  return last;
}

/// One short chain, summarised into sum/.
class tools_Predict : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    table_ = kTable;
    ShortChain(dir_->path(), "run", "1");
    ASSERT_EQ(RunProgram("tools/velmora-summary",
                         {"--output-dir", "run/Output", "--write-dir", "sum"}, dir_->path())
                  .status,
              0);
  }
  static void TearDownTestSuite() { delete dir_; }

  static velmora::testing::ProgramResult Predict(std::vector<std::string> args,
                                                 const std::string& summary = "sum") {
    args.insert(args.begin(), {"run", "--summary-dir", summary});
    return RunProgram("tools/velmora-predict", args, dir_->path());
  }

  static TempDir* dir_;
  static std::string table_;
};
TempDir* tools_Predict::dir_ = nullptr;
std::string tools_Predict::table_;

TEST_F(tools_Predict, TheFittedRowsGetTheirMembershipWithTheirIds) {
  const auto result = Predict({"--data", table_});
  ASSERT_EQ(result.status, 0) << result.err;
  const fs::path out = dir_->path() / "out.csv";
  WriteText(out, result.out);
  const auto predicted = Rows(out);
  const auto membership = Rows(dir_->path() / "sum/membership.csv");
  ASSERT_EQ(predicted.front(),
            (std::vector<std::string>{"id", "point", "uncertainty", "p1", "p2", "p3"}));
  // Every row of the table, the three that velmora-init dropped too (their gaps integrated out).
  ASSERT_EQ(predicted.size(), 61u);
  EXPECT_EQ(predicted[7][0], "P007");
  std::map<std::string, std::string> point;
  for (std::size_t r = 1; r < predicted.size(); ++r) {
    double total = 0.0;
    for (std::size_t g = 3; g < 6; ++g) total += std::stod(predicted[r][g]);
    EXPECT_NEAR(total, 1.0, 1e-12) << predicted[r][0];
    point[predicted[r][0]] = predicted[r][1];
  }
  int same = 0;
  for (std::size_t r = 1; r < membership.size(); ++r)
    same += point[membership[r][1]] == membership[r][2];
  EXPECT_GE(same, 55) << "of 57 fitted rows";
}

TEST_F(tools_Predict, GroupsAreTheSummarysThroughItsRelabelling) {
  // With nothing observed, a row's probabilities are the weights averaged over the relabelled
  // sweeps: groups.csv's weight_mean.
  WriteText(dir_->path() / "empty.csv",
            "id,site,length_mm,grade,width_mm,sex,score,mass_g\nnone,,,,,,,\n");
  const auto empty = Predict({"--data", "empty.csv"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  WriteText(dir_->path() / "empty-out.csv", empty.out);
  const auto row = Rows(dir_->path() / "empty-out.csv")[1];
  const auto groups = Rows(dir_->path() / "sum/groups.csv");
  for (int g = 1; g <= 3; ++g) {
    EXPECT_NEAR(std::stod(row[2 + g]), std::stod(groups[g][1]), 1e-12) << "group " << g;
  }

  // Another relabelling swaps the groups it swaps.
  fs::create_directories(dir_->path() / "swapped");
  std::string text = "chain,sweep,label,group\n";
  const auto relabelling = Rows(dir_->path() / "sum/relabelling.csv");
  for (std::size_t r = 1; r < relabelling.size(); ++r) {
    const std::string& g = relabelling[r][3];
    text += relabelling[r][0] + "," + relabelling[r][1] + "," + relabelling[r][2] + "," +
            (g == "1"   ? "2"
             : g == "2" ? "1"
                        : g) +
            "\n";
  }
  WriteText(dir_->path() / "swapped/relabelling.csv", text);
  const auto straight = Predict({"--data", table_, "--write", "straight.csv"});
  const auto swapped =
      RunProgram("tools/velmora-predict",
                 {"run", "--summary-dir", "swapped", "--data", table_, "--write", "swapped.csv"},
                 dir_->path());
  ASSERT_EQ(straight.status, 0) << straight.err;
  ASSERT_EQ(swapped.status, 0) << swapped.err;
  const auto a = Rows(dir_->path() / "straight.csv"), b = Rows(dir_->path() / "swapped.csv");
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t r = 1; r < a.size(); ++r) {
    EXPECT_EQ(a[r][3], b[r][4]);
    EXPECT_EQ(a[r][4], b[r][3]);
    EXPECT_EQ(a[r][5], b[r][5]);
  }
  // The line for people names the rows, the sweeps and the file.
  EXPECT_NE(straight.out.find("60 new rows of " + table_ + ", most probably in group 1: "),
            std::string::npos)
      << straight.out;
  EXPECT_NE(straight.out.find("From 20 recorded sweeps of 1 chain on 7 variables"),
            std::string::npos)
      << straight.out;
}

TEST_F(tools_Predict, TheThreadsAndTheSweepsTakenAreAsAsked) {
  const auto one = Predict({"--data", table_, "--threads", "1"});
  const auto four = Predict({"--data", table_, "--threads", "4"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, four.out);
  // Every sweep, or the last of them alone: the same as the whole when it is all that is taken.
  const auto last = Predict({"--data", table_, "--sweeps", "1", "--write", "last.csv"});
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_NE(last.out.find("From 1 recorded sweeps of 1 chain"), std::string::npos) << last.out;
  EXPECT_NE(ReadText(dir_->path() / "last.csv"), one.out);
  // The quadrature for every row gives the same probabilities within --settle.
  const auto exact = Predict({"--data", table_, "--settle", "0", "--write", "exact.csv"});
  ASSERT_EQ(exact.status, 0) << exact.err;
  WriteText(dir_->path() / "one.csv", one.out);
  const auto a = Rows(dir_->path() / "one.csv"), b = Rows(dir_->path() / "exact.csv");
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t r = 1; r < a.size(); ++r) {
    EXPECT_EQ(a[r][1], b[r][1]) << a[r][0];
    for (std::size_t g = 3; g < a[r].size(); ++g) {
      EXPECT_NEAR(std::stod(a[r][g]), std::stod(b[r][g]), 1e-6) << a[r][0];
    }
  }
}

TEST_F(tools_Predict, BadInputIsRefusedByNameAndNothingIsWritten) {
  const std::string header = "id,site,length_mm,grade,width_mm,sex,score,mass_g\n";
  const std::string good = "N1,north,30,mild,12,male,3,2800\n";
  const struct {
    const char* name;
    std::string data;
    std::vector<std::string> extra;
    int status;
    const char* message;
  } cases[] = {
      {"a missing column",
       "id,site,length_mm\nN1,north,30\n",
       {},
       1,
       "new.csv: the column \"width_mm\" (continuous, variable 2 of "},
      {"a category the run never saw",
       header + good + "N2,north,30,extreme,12,male,3,2800\n",
       {},
       1,
       "new.csv, data row 2 (line 3), column \"grade\" (ordinal): \"extreme\" is a category that "
       "the run never saw; its categories are mild, moderate, severe"},
      {"a word in a continuous column",
       header + "N1,north,long,mild,12,male,3,2800\n",
       {},
       1,
       "new.csv, data row 1 (line 2), column \"length_mm\" (continuous): \"long\" is not a finite "
       "number"},
      {"a number that is not finite",
       header + "N1,north,30,mild,inf,male,3,2800\n",
       {},
       1,
       "column \"width_mm\" (continuous): \"inf\" is not a finite number"},
      {"a repeated id",
       header + good + good,
       {},
       1,
       "new.csv, data row 2 (line 3), column \"id\" (id): the id \"N1\" is also that of data row "
       "1"},
      {"a summary folder without the relabelling",
       header + good,
       {"--summary-dir", "nowhere"},
       1,
       "nowhere/relabelling.csv is missing: new rows are given the summary's groups, which its "
       "relabelling defines. Write the summary of these chains there first: velmora-summary "
       "--output-dir "},
      {"an unknown option", header + good, {"--colour", "red"}, 2, "see --help"},
      {"no threads", header + good, {"--threads", "0"}, 2, "--threads"},
      {"a negative share to settle", header + good, {"--settle", "-0.1"}, 2, "--settle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(dir_->path() / "new.csv", c.data);
    const bool elsewhere = c.extra.size() == 2 && c.extra[0] == "--summary-dir";
    std::vector<std::string> args = {"--data", "new.csv", "--write", "refused.csv"};
    if (!elsewhere) args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto result = Predict(args, elsewhere ? c.extra[1] : "sum");
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(dir_->path() / "refused.csv"));
  }
  // --help and --version answer whatever else is given.
  for (const char* flag : {"--help", "--version"}) {
    const auto result = RunProgram("tools/velmora-predict", {"--colour", flag}, dir_->path());
    EXPECT_EQ(result.status, 0) << flag;
    EXPECT_NE(result.out.find("velmora-predict"), std::string::npos) << flag;
  }
}

TEST(tools_PredictGroupPrecisions, EachGroupsOwnPrecisionsAreRead) {
  // A short chain with --precisions group: the fitted rows get their membership, and the records
  // are read in the form RunOptions.txt names: every group given group 1's precisions predicts
  // the same in either form, and not what the groups' own precisions predict.
  TempDir dir;
  const std::string table = kTable;
  const std::string command = ShortChain(dir.path(), "run", "1", {"--precisions", "group"});
  ASSERT_NE(command.find("--precisions group"), std::string::npos) << command;
  ASSERT_EQ(RunProgram("tools/velmora-summary",
                       {"--output-dir", "run/Output", "--write-dir", "sum"}, dir.path())
                .status,
            0);
  const auto predict = [&](const std::string& out) {
    const auto result =
        RunProgram("tools/velmora-predict",
                   {"run", "--summary-dir", "sum", "--data", table, "--write", out}, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    return ReadText(dir.path() / out);
  };
  const std::string own = predict("own.csv");
  const auto predicted = Rows(dir.path() / "own.csv");
  const auto membership = Rows(dir.path() / "sum/membership.csv");
  std::map<std::string, std::string> point;
  for (std::size_t r = 1; r < predicted.size(); ++r) point[predicted[r][0]] = predicted[r][1];
  int same = 0;
  for (std::size_t r = 1; r < membership.size(); ++r)
    same += point[membership[r][1]] == membership[r][2];
  EXPECT_GE(same, 55) << "of 57 fitted rows";

  // invPsiNew.txt: per recorded sweep 3 blocks of the continuous columns' precisions.
  const fs::path records = dir.path() / "run/Output/invPsiNew.txt";
  std::vector<double> recorded;
  std::istringstream numbers(ReadText(records));
  for (double x; numbers >> x;) recorded.push_back(x);
  constexpr std::size_t kGroups = 3, kSweeps = 20;
  ASSERT_EQ(recorded.size() % (kGroups * kSweeps), 0u);
  const std::size_t C = recorded.size() / (kGroups * kSweeps);
  ASSERT_GT(C, 0u);
  std::ostringstream equal, shared;
  equal.precision(17);
  shared.precision(17);
  for (std::size_t t = 0; t < kSweeps; ++t) {
    for (std::size_t d = 0; d < C; ++d) shared << recorded[t * kGroups * C + d] << "\n";
    for (std::size_t g = 0; g < kGroups; ++g) {
      for (std::size_t d = 0; d < C; ++d) equal << recorded[t * kGroups * C + d] << "\n";
    }
  }
  WriteText(records, equal.str());
  const std::string first_group = predict("equal.csv");
  const fs::path options = dir.path() / "run/Output/RunOptions.txt";
  std::string text = ReadText(options);
  const std::size_t line = text.find("precisions = group\n");
  ASSERT_NE(line, std::string::npos);
  WriteText(options, text.erase(line, std::string("precisions = group\n").size()));
  WriteText(records, shared.str());
  EXPECT_EQ(predict("shared.csv"), first_group);
  EXPECT_NE(first_group, own);
}
TEST(tools_PredictStacked, EachChainWeighsItsStackingWeight) {
  // Two chains summarised with --pool stacked, weights 0.75 and 0.25: the prediction is 0.75
  // times that of the first chain alone and 0.25 times the second's, in the summary's groups
  // (the same relabelling.csv with the weights 1, 0 and 0, 1), and the line for people says so.
  TempDir dir;
  ShortChain(dir.path(), "c1", "1");
  ShortChain(dir.path(), "c2", "2");
  WriteText(dir.path() / "w.csv", "chain,weight\n1,0.75\n2,0.25\n");
  const auto summary = RunProgram(
      "tools/velmora-summary",
      {"c1", "c2", "--pool", "stacked", "--chain-weights", "w.csv", "--write-dir", "both"},
      dir.path());
  ASSERT_EQ(summary.status, 0) << summary.err;
  for (const char* alone : {"first", "second"}) {
    fs::create_directories(dir.path() / alone);
    for (const char* file : {"relabelling.csv", "modes.csv"}) {
      fs::copy_file(dir.path() / "both" / file, dir.path() / alone / file);
    }
    WriteText(dir.path() / alone / "chain_weights.csv", std::string(alone) == "first"
                                                            ? "chain,weight\n1,1\n2,0\n"
                                                            : "chain,weight\n1,0\n2,1\n");
  }
  const auto predicted = [&](const std::string& summary_dir) {
    const std::string out = summary_dir + ".csv";
    const auto result = RunProgram(
        "tools/velmora-predict",
        {"c1", "c2", "--summary-dir", summary_dir, "--data", kTable, "--write", out}, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(" weighted by stacking on "), std::string::npos) << result.out;
    return Rows(dir.path() / out);
  };
  const auto first = predicted("first"), second = predicted("second"), both = predicted("both");
  ASSERT_EQ(both.size(), first.size());
  double largest_gap = 0.0;
  for (std::size_t r = 1; r < both.size(); ++r) {
    for (std::size_t g = 3; g < 6; ++g) {
      const double a = std::stod(first[r][g]), b = std::stod(second[r][g]);
      EXPECT_NEAR(std::stod(both[r][g]), 0.75 * a + 0.25 * b, 1e-6) << both[r][0];
      largest_gap = std::max(largest_gap, std::abs(a - b));
    }
  }
  // The chains differ somewhere, so equal weights would not pass.
  EXPECT_GT(largest_gap, 0.01);
}

}  // namespace
}  // namespace velmora::tools
