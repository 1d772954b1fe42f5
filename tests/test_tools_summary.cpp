// velmora-summary: the acceptance counts of a log, the
// report on a small hand-made output folder, and the refusal of missing or malformed files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Summary.h"
#include "TestSupport.h"

namespace velmora::tools {
namespace {

namespace fs = std::filesystem;
using velmora::testing::RunProgram;
using velmora::testing::TempDir;
using velmora::testing::WriteText;

TEST(tools_AcceptanceCounts, AreTheNumberLinesRightBeforeDone) {
  const std::string log =
      "Knom 0 3.000000 \nBurn 0 \nJ is 5 \n7 \nSample 0 \nGamma proposal not increasing!\n"
      "3 \n9 \n5 \ndone \n";
  EXPECT_EQ(AcceptanceCounts(log, "log"), (IntVec{3, 9, 5}));
  EXPECT_EQ(AcceptanceCounts("Sample 0 \ndone \n", "log"), IntVec{});
}

/// A finished run of N 4, G 2, two recorded sweeps, with a truth and a log.
class tools_SummaryFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "truth");
    Write("out/FinalIndices.txt",
          "N \t 4 \n J \t 4 \n D \t 4 \n Q \t 1 \n G \t 2 \n CnsIndx \t 1 \n OrdIndx \t 4 \n");
    Write("out/piNew.txt", "0.5\n0.5\n0.25\n0.75\n");
    Write("out/ngNew.txt", "2.000000000000\n2.000000000000\n1.000000000000\n3.000000000000\n");
    // Sweep 1: the truth with the labels swapped (index 1); sweep 2: index 0.
    Write("out/indNew.txt", "0\n0\n1\n1\n0\n1\n1\n1\n");
    Write("out/VarsRm.txt", "2 \n5 \n");
    Write("out/VarsRetained.txt", "1 \n3 \n4 \n6 \n");
    Write("truth/groups.txt", "1\n1\n0\n0\n");
    Write("truth/separating.txt", "1\n3\n5\n");
    Write("log.txt", "Burn 0 \nJ is 6 \nSample 0 \n3 \n9 \n5 \ndone \n");
    options_.output_dir = (dir_ / "out").string();
    options_.truth_dir = (dir_ / "truth").string();
    options_.log = (dir_ / "log.txt").string();
    options_.MaxIter = 10;
  }
  void Write(const std::string& name, const std::string& text) { WriteText(dir_ / name, text); }

  TempDir dir_;
  SummaryOptions options_;
};

TEST_F(tools_SummaryFolder, ReportsSizesRatesSelectionAndAgreement) {
  const RunSummary s = SummariseRun(options_);
  EXPECT_EQ(s.sweeps, 2);
  EXPECT_EQ(s.mean_ng, (DoubleVec{1.5, 2.5}));
  EXPECT_EQ(s.mean_pi, (DoubleVec{0.375, 0.625}));
  EXPECT_EQ(s.acceptance, (DoubleVec{0.3, 0.9, 0.5}));
  EXPECT_EQ(s.removed, (IntVec{2, 5}));
  EXPECT_EQ(s.retained, (IntVec{1, 3, 4, 6}));
  EXPECT_DOUBLE_EQ(s.mean_ari, 0.5);
  EXPECT_EQ(s.removed_nonseparating, 1);
  EXPECT_EQ(s.retained_separating, 2);

  const auto result = RunProgram(
      "tools/velmora-summary",
      {"--output-dir", "out", "--truth-dir", "truth", "--log", "log.txt", "--MaxIter", "10"},
      dir_.path());
  ASSERT_EQ(result.status, 0) << result.out;
  for (const char* line :
       {"Run: N 4, J 4, D 4, Q 1, G 2, CnsIndx 1, OrdIndx 4 after the selection; 2 recorded "
        "sweeps\n",
        "Posterior mean group sizes: 1.50 2.50\n", "Posterior mean weights: 0.3750 0.6250\n",
        "Threshold moves accepted per sampling sweep (3 variables): min 0.300 median 0.500 max "
        "0.900\n",
        "Variables removed (2): 2 5\n", "Variables retained (4): 1 3 4 6\n",
        "Adjusted Rand index with the true groups (mean over 2 recorded sweeps): 0.5000\n",
        "Removed variables that are truly non-separating: 1 of 2; separating variables "
        "retained: 2 of 3\n"}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << "in\n" << result.out;
  }
}

TEST_F(tools_SummaryFolder, MissingOrMalformedFilesStopTheReport) {
  const struct {
    const char* name;
    const char* file;  ///< replaced by `text`, or removed when `text` is null
    const char* text;
    const char* message;
  } cases[] = {
      {"no weights", "out/piNew.txt", nullptr, "piNew.txt is missing"},
      {"no record", "out/piNew.txt", "", "piNew.txt is empty"},
      {"weights not in blocks", "out/piNew.txt", "0.5\n0.5\n1\n", "not a whole number of blocks"},
      {"sizes disagree", "out/ngNew.txt", "2\n2\n", "The record files disagree"},
      {"label out of range", "out/indNew.txt", "0\n0\n1\n2\n0\n1\n1\n1\n",
       "number 4 is 2, but a whole number from 0 to 1"},
      {"a word", "out/ngNew.txt", "2\n2\nthree\n1\n", "holds the word \"three\""},
      {"dimensions cut short", "out/FinalIndices.txt", "N \t 4 \n J \t 4 \n",
       "expected the line \"D <number>\""},
      {"retained count", "out/VarsRetained.txt", "1 \n3 \n", "lists 2 variables, but the run kept"},
      {"both removed and retained", "out/VarsRm.txt", "3 \n", "both list variable 3"},
      {"unfinished log", "log.txt", "Sample 0 \n3 \n", "has no \"done\" line"},
      {"count above MaxIter", "log.txt", "11 \ndone \n", "more than --MaxIter 10"},
      {"truth of another size", "truth/groups.txt", "0\n1\n0\n", "holds 3 groups"},
      {"no truth", "truth/separating.txt", nullptr, "separating.txt is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.text == nullptr) {
      fs::remove(dir_ / c.file);
    } else {
      Write(c.file, c.text);
    }
    try {
      SummariseRun(options_);
      ADD_FAILURE() << "no stop";
    } catch (const RunError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }

  // The program reports the stop on one line and exits with a failure status.
  SetUp();
  fs::remove(dir_ / "out/indNew.txt");
  const auto result = RunProgram("tools/velmora-summary", {"--output-dir", "out"}, dir_.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("indNew.txt is missing"), std::string::npos) << result.out;
}

TEST(tools_SummaryProgram, HelpListsEveryOptionWithItsDefault) {
  TempDir dir;
  const auto result = RunProgram("tools/velmora-summary", {"--help"}, dir.path());
  EXPECT_EQ(result.status, 0);
  for (const char* shown :
       {"--output-dir TEXT REQUIRED", "--truth-dir TEXT", "--log TEXT", "--MaxIter INT=25000"}) {
    EXPECT_NE(result.out.find(shown), std::string::npos) << shown;
  }
  const auto bad = RunProgram("tools/velmora-summary", {"--MaxIter", "x"}, dir.path());
  EXPECT_NE(bad.status, 0);
}

}  // namespace
}  // namespace velmora::tools
