// velmora-summary: the acceptance counts of a log; a hand-made folder whose answer is worked out
// by hand; a synthetic run folder (data, names, scaling, log, loadings) whose profiles and
// parameters are known; outputs that do not depend on the sampler's labels; several chains and
// whether they found the same groups;
// G = 1; and the refusal of missing, malformed or mismatched files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "common/Csv.h"
#include "common/ToolsCommon.h"
#include "files/FileOps.h"
#include "sampler/ObservedLikelihood.h"
#include "summary/Summary.h"
#include "summary/SweepModels.h"

namespace velmora::tools {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadText;
using velmora::testing::RecordedChain;
using velmora::testing::RunProgram;
using velmora::testing::TempDir;
using velmora::testing::WriteRecordedChain;
using velmora::testing::WriteText;

// Counts are taken from the unbroken run of number lines that ends at the done line. The 7 before
// Sample 0 is therefore left out, and so would be a number separated from the rest by a message. A
// log with no number line there gives an empty vector, not an error.
TEST(tools_AcceptanceCounts, AreTheNumberLinesRightBeforeDone) {
  const std::string log =
      "Knom 0 3.000000 \nBurn 0 \nJ is 5 \n7 \nSample 0 \nGamma proposal not increasing!\n"
      "3 \n9 \n5 \ndone \n";
  EXPECT_EQ(AcceptanceCounts(log, "log"), (IntVec{3, 9, 5}));
  EXPECT_EQ(AcceptanceCounts("Sample 0 \ndone \n", "log"), IntVec{});
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

/// A finished run of N 4, G 2, three recorded sweeps, with a truth and a log. The sweeps are
/// {1,2}{3,4}, the same with the labels swapped, and {1}{2,3,4}: the point estimate is {1,2}{3,4}
/// and the third sweep's group of observation 1 is group 1.
class tools_SummaryFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "truth");
    Write("out/FinalIndices.txt",
          "N \t 4 \n J \t 4 \n D \t 4 \n Q \t 1 \n G \t 2 \n CnsIndx \t 1 \n OrdIndx \t 4 \n");
    Write("out/piNew.txt", "0.5\n0.5\n0.6\n0.4\n0.25\n0.75\n");
    Write("out/ngNew.txt", "2.000000000000\n2.000000000000\n2\n2\n1\n3\n");
    Write("out/indNew.txt", "0\n0\n1\n1\n1\n1\n0\n0\n0\n1\n1\n1\n");
    Write("out/VarsRm.txt", "2 \n5 \n");
    Write("out/VarsRetained.txt", "1 \n3 \n4 \n6 \n");
    Write("out/RunOptions.txt", "# options\nMaxIter = 10\nThin = 4\nN = 4\nJ = 6\nG = 2\n");
    Write("truth/groups.txt", "1\n1\n0\n0\n");
    Write("truth/separating.txt", "1\n3\n5\n");
    Write("log.txt", "Burn 0 \nJ is 6 \nSample 0 \n3 \n9 \n5 \ndone \n");
    options_ = SummaryOptions{};
    options_.output_dirs = {(dir_ / "out").string()};
    options_.truth_dir = (dir_ / "truth").string();
    options_.logs = {(dir_ / "log.txt").string()};
  }
  void Write(const std::string& name, const std::string& text) { WriteText(dir_ / name, text); }

  TempDir dir_;
  SummaryOptions options_;
};

TEST_F(tools_SummaryFolder, ReportsTheRelabelledGroupsRatesSelectionAndAgreement) {
  const RunSummary s = SummariseRuns(options_);
  EXPECT_EQ(s.draws, 3);
  EXPECT_EQ(s.point.labels, (IntVec{0, 0, 1, 1}));
  EXPECT_DOUBLE_EQ(s.groups[0].size.mean, 5.0 / 3);
  EXPECT_DOUBLE_EQ(s.groups[1].size.mean, 7.0 / 3);
  EXPECT_DOUBLE_EQ(s.groups[0].weight.mean, (0.5 + 0.4 + 0.25) / 3);
  EXPECT_DOUBLE_EQ(s.groups[0].weight.q50, 0.4);
  EXPECT_EQ(s.groups[0].point_size, 2);
  EXPECT_DOUBLE_EQ(s.membership[1][0], 2.0 / 3);
  EXPECT_DOUBLE_EQ(s.membership[1][1], 1.0 / 3);
  EXPECT_EQ(s.membership[3][1], 1.0);
  EXPECT_DOUBLE_EQ(s.uncertain_share, 0.25);
  EXPECT_EQ(s.removed, (IntVec{2, 5}));
  EXPECT_EQ(s.retained, (IntVec{1, 3, 4, 6}));
  EXPECT_EQ(s.chains[0].MaxIter, 10);
  EXPECT_DOUBLE_EQ(s.point_ari, 1.0);
  EXPECT_DOUBLE_EQ(s.mean_ari, 2.0 / 3);
  EXPECT_EQ(s.removed_nonseparating, 1);
  EXPECT_EQ(s.kept_nonseparating, 2);
  EXPECT_EQ(s.removed_separating, 1);
  EXPECT_EQ(s.separating, 3);
  // Expected losses: the estimate is two of the three sweeps; the third is 1 bit of VI and
  // 3 of 6 pairs away from it.
  EXPECT_NEAR(s.point.loss.vi, PartitionLosses(IntVec{0, 0, 1, 1}, IntVec{0, 1, 1, 1}).vi / 3,
              1e-12);
  EXPECT_NEAR(s.point.loss.binder, 0.5 / 3, 1e-12);
  EXPECT_EQ(s.best_chain, 1);
  EXPECT_EQ(s.best_sweep, 1);
  // The rates per chain and pooled; no data: no profiles, no loadings: no parameters.
  int rates = 0;
  for (const DiagnosticRow& row : s.diagnostics) {
    if (row.quantity != "acceptance") continue;
    ++rates;
    EXPECT_EQ(row.mean, (DoubleVec{0.3, 0.9, 0.5}[(rates - 1) % 3]));
    EXPECT_EQ(row.variable, (IntVec{3, 4, 6}[(rates - 1) % 3]));
  }
  EXPECT_EQ(rates, 6);
  EXPECT_FALSE(s.has_profiles);
  EXPECT_FALSE(s.has_parameters);

  const auto result = RunProgram(
      "tools/velmora-summary",
      {"--output-dir", "out", "--truth-dir", "truth", "--log", "log.txt", "--write-dir", "csv"},
      dir_.path());
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(result.out.rfind("Groups: 2 in the point estimate (the run allows G 2); N 4 "
                             "observations, 3 recorded sweeps\n",
                             0),
            0u)
      << result.out;
  for (const char* line : {
           "      1         2  0.383 (0.265 to 0.490)     1.7 (1 to 2)\n",
           "Uncertain memberships: 1 of 4 observations (25.0%)",
           "WARNING: chains have not mixed: only 3 recorded sweeps per chain, too few to judge",
           "Threshold moves accepted per sampling sweep (3 variables): min 0.300 median 0.500 "
           "max 0.900\n",
           "Variables removed (2): 2 5\n",
           "Variables retained (4): 1 3 4 6\n",
           "Adjusted Rand index with the true groups: point estimate 1.0000; recorded sweeps "
           "0.6667 (mean over 3)\n",
           "Selection against the truth: non-separating variables removed 1 and kept 2 (of 3); "
           "separating variables removed 1 (of 3)\n",
           "Wrote membership.csv, groups.csv, diagnostics.csv, modes.csv, warnings.csv, "
           "selection.csv, truth.csv, relabelling.csv and summary.txt to csv\n",
       }) {
    EXPECT_TRUE(Has(result.out, line)) << line << "in\n" << result.out;
  }
  // The report is kept beside the CSV files: all of it but the last line, which names the files.
  const std::size_t wrote = result.out.rfind("Wrote ");
  ASSERT_NE(wrote, std::string::npos);
  EXPECT_EQ(ReadText(dir_ / "csv/summary.txt"), result.out.substr(0, wrote));
  // The report's indices with the true groups, for programs.
  EXPECT_EQ(ReadText(dir_ / "csv/truth.csv"),
            "partition,chain,ari\r\npoint,all,1\r\nsweeps,all,0.6666666666666666\r\n"
            "sweeps,1,0.6666666666666666\r\n");
  EXPECT_EQ(ReadText(dir_ / "csv/membership.csv"),
            "observation,id,point,uncertainty,p1,p2\r\n1,1,1,0,1,0\r\n"
            "2,2,1,0.33333333333333337,0.6666666666666666,0.3333333333333333\r\n"
            "3,3,2,0,0,1\r\n4,4,2,0,0,1\r\n");
  EXPECT_EQ(ReadText(dir_ / "csv/selection.csv"),
            "variable,name,type,retained,chains_retained\r\n1,1,continuous,TRUE,1\r\n"
            "2,2,unknown,FALSE,0\r\n3,3,ordinal,TRUE,1\r\n4,4,ordinal,TRUE,1\r\n"
            "5,5,ordinal,FALSE,0\r\n6,6,ordinal,TRUE,1\r\n");
  EXPECT_EQ(ReadText(dir_ / "csv/relabelling.csv"),
            "chain,sweep,label,group\r\n1,1,0,1\r\n1,1,1,2\r\n1,2,0,2\r\n1,2,1,1\r\n"
            "1,3,0,1\r\n1,3,1,2\r\n");
  EXPECT_FALSE(fs::exists(dir_ / "csv/profiles.csv"));
  EXPECT_TRUE(Has(result.out, "Note: profiles.csv: not written")) << result.out;
}

TEST_F(tools_SummaryFolder, TakesTheSamplingSweepsFromRunOptionsOrMaxIter) {
  // Without RunOptions.txt the rates need --MaxIter; without either there are none, and the
  // report says why.
  fs::remove(dir_ / "out/RunOptions.txt");
  RunSummary s = SummariseRuns(options_);
  // MaxIter 0 stands for an unknown number of sweeps. The counts are still reported, while the
  // rates become NaN instead of being divided by it.
  EXPECT_EQ(s.chains[0].MaxIter, 0);
  EXPECT_TRUE(std::isnan(s.diagnostics.back().mean));
  EXPECT_TRUE(Has(FormatSummary(s), "3 acceptance counts in " + options_.logs[0] +
                                        ", but no rates: the number of sampling sweeps is "
                                        "unknown"))
      << FormatSummary(s);
  // 3, 5 and 9 accepted of 20 sweeps. The option is accepted here because there is no
  // RunOptions.txt to contradict it.
  options_.MaxIter = 20;
  s = SummariseRuns(options_);
  EXPECT_TRUE(Has(FormatSummary(s), "min 0.150 median 0.250 max 0.450")) << FormatSummary(s);

  // The run folder's velmora.log is the log when none is given.
  SetUp();
  options_.logs.clear();
  EXPECT_FALSE(SummariseRuns(options_).chains[0].has_log);
  fs::create_directories(dir_ / "run");
  // The log is looked for in the parent of the output folder, so the folder is moved to run/Output
  // with velmora.log beside it.
  fs::rename(dir_ / "out", dir_ / "run/Output");
  fs::copy_file(dir_ / "log.txt", dir_ / "run/velmora.log");
  options_.output_dirs = {(dir_ / "run/Output").string()};
  s = SummariseRuns(options_);
  EXPECT_EQ(s.chains[0].log, (dir_ / "run/velmora.log").string());
  EXPECT_EQ(s.chains[0].accepted, (IntVec{3, 9, 5}));
}

TEST_F(tools_SummaryFolder, MissingOrMalformedFilesStopTheReport) {
  const struct {
    const char* name;
    const char* file;  ///< replaced by `text`, or removed when `text` is null
    const char* text;
    std::string message;
  } cases[] = {
      {"no weights", "out/piNew.txt", nullptr, "piNew.txt is missing"},
      {"no record", "out/piNew.txt", "", "piNew.txt is empty"},
      {"weights not in blocks", "out/piNew.txt", "0.5\n0.5\n1\n", "not a whole number of blocks"},
      {"sizes disagree", "out/ngNew.txt", "2\n2\n", "The record files disagree"},
      {"sizes against labels", "out/ngNew.txt", "2\n2\n2\n2\n2\n2\n",
       "gives group 0 the size 2 in recorded sweep 3, but"},
      {"label out of range", "out/indNew.txt", "0\n0\n1\n2\n0\n1\n1\n1\n",
       "number 4 is 2, but a whole number from 0 to 1"},
      {"labels cut short", "out/indNew.txt", "0\n0\n1\n1\n1\n1\n0\n", "not a whole number of"},
      {"a word", "out/ngNew.txt", "2\n2\nthree\n1\n", "holds the word \"three\""},
      {"dimensions cut short", "out/FinalIndices.txt", "N \t 4 \n J \t 4 \n",
       "expected the line \"D <number>\""},
      {"retained count", "out/VarsRetained.txt", "1 \n3 \n", "lists 2 variables, but the run kept"},
      {"both removed and retained", "out/VarsRm.txt", "3 \n", "both list variable 3"},
      {"options of another run", "out/RunOptions.txt", "G = 3\n", "RunOptions.txt says G 3, but"},
      {"options malformed", "out/RunOptions.txt", "MaxIter = many\n",
       "RunOptions.txt, line 1 is malformed: --MaxIter must be a whole number"},
      {"a stray word in the options", "out/RunOptions.txt", "MaxIter = 10\nalpha = 40 x\n",
       "RunOptions.txt, line 2 is malformed: --alpha must be a number, not \"40 x\""},
      {"a name that is no option", "out/RunOptions.txt", "Maxiter = 10\n",
       "RunOptions.txt, line 1: \"Maxiter\" is not an option"},
      {"options of another run length", "out/RunOptions.txt", "MaxIter = 20\nThin = 4\n",
       "MaxIter 20 and Thin 4, which record 5 sweeps, but " + (dir_ / "out/piNew.txt").string() +
           " holds 3"},
      {"weights cut in a number", "out/piNew.txt", "0.5\n0.5\n0.6\n0.4\n0.25\n0.7",
       "piNew.txt is damaged: it does not end with a line end"},
      {"weights that do not sum to 1", "out/piNew.txt", "0.5\n0.5\n0.6\n0.4\n0.25\n0.7\n",
       "the 2 weights of recorded sweep 3 (lines 5 to 6) sum to 0.95, not 1"},
      {"labels cut in a number", "out/indNew.txt", "0\n0\n1\n1\n1\n1\n0\n0\n0\n1\n1\n1",
       "indNew.txt is damaged"},
      {"continuous variables without their scaling", "columns.csv",
       "variable,column,type,code,label\n1,mass_g,continuous,,\n",
       "gives continuous variables (mass_g, ...), but chain 1 (" + (dir_ / "out").string() +
           ") has no scaling.csv"},
      {"unfinished log", "log.txt", "Sample 0 \n3 \n", "has no \"done\" line"},
      {"count above MaxIter", "log.txt", "11 \ndone \n", "more than the 10 sampling sweeps"},
      {"truth of another size", "truth/groups.txt", "0\n1\n0\n", "holds 3 groups"},
      {"no truth", "truth/separating.txt", nullptr, "separating.txt is missing"},
      {"data of another size", "Input/Y.txt", "1 2 3\n", "holds 3 numbers, but the run has N 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.text == nullptr) {
      fs::remove(dir_ / c.file);
    } else {
      fs::create_directories((dir_ / c.file).parent_path());
      Write(c.file, c.text);
    }
    const std::string stop = velmora::testing::StopText([&] { SummariseRuns(options_); });
    EXPECT_TRUE(Has(stop, c.message)) << stop;
    fs::remove_all(dir_ / "Input");
    fs::remove(dir_ / "columns.csv");
  }

  // Options that do not fit the folders.
  SetUp();
  options_.MaxIter = 12;
  EXPECT_TRUE(
      Has(velmora::testing::StopText([&] { SummariseRuns(options_); }), "--MaxIter 12, but"));
  options_.MaxIter.reset();
  options_.logs.push_back("other.log");
  EXPECT_TRUE(Has(velmora::testing::StopText([&] { SummariseRuns(options_); }),
                  "--log is given 2 times for 1 output folders"));

  // The program reports the stop on one line and exits with a failure status, writing nothing.
  SetUp();
  fs::remove(dir_ / "out/indNew.txt");
  const auto result = RunProgram("tools/velmora-summary",
                                 {"--output-dir", "out", "--write-dir", "csv"}, dir_.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(Has(result.err, "indNew.txt is missing")) << result.err;
  EXPECT_FALSE(fs::exists(dir_ / "csv"));
}

TEST_F(tools_SummaryFolder, UnfinishedRunsAreSummarisedOnTheirWholeSweeps) {
  // A run still writing: checkpoint.bin in its folder, the log without "done" in the standard
  // layout, and record files cut anywhere after the sweeps that all of them hold.
  const struct {
    const char* name;
    const char* file;
    const char* text;  ///< replaces the file; null: the files as they are
    int sweeps;
  } cases[] = {
      {"no sweep being written", nullptr, nullptr, 3},
      {"a sweep half written", "out/indNew.txt", "0\n0\n1\n1\n1\n1\n0\n0\n0\n1\n1\n1\n1\n0", 3},
      {"a number cut", "out/indNew.txt", "0\n0\n1\n1\n1\n1\n0\n0\n0\n1\n1\n1", 2},
      {"the weights a sweep ahead", "out/piNew.txt", "0.5\n0.5\n0.6\n0.4\n0.25\n0.75\n0.5\n0.5\n",
       3},
      {"the sizes a sweep behind", "out/ngNew.txt", "2\n2\n2\n2\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.file != nullptr) Write(c.file, c.text);
    Write("out/checkpoint.bin", "");
    fs::create_directories(dir_ / "run");
    fs::rename(dir_ / "out", dir_ / "run/Output");
    Write("run/velmora.log", "Burn 0 \nJ is 6 \nSample 0 \n");
    options_.logs.clear();
    options_.output_dirs = {(dir_ / "run/Output").string()};
    const RunSummary s = SummariseRuns(options_);
    EXPECT_EQ(s.unfinished, IntVec{0});
    EXPECT_EQ(s.chains[0].sweeps, c.sweeps);
    EXPECT_FALSE(s.chains[0].has_log);
    EXPECT_TRUE(Has(FormatSummary(s), "WARNING: chain 1 (")) << FormatSummary(s);
    fs::remove_all(dir_ / "run");
  }
  // Still in its burn-in or selection: nothing recorded yet, and it says so.
  SetUp();
  Write("out/checkpoint.bin", "");
  fs::remove(dir_ / "out/FinalIndices.txt");
  EXPECT_TRUE(Has(velmora::testing::StopText([&] { SummariseRuns(options_); }),
                  "has not ended its selection phase yet"));
}

// -----------------------------------------------------------------------------------------------
// A synthetic run folder: N 12 observations of 5 input variables (two continuous, the second
// removed; two ordinal with 3 and 2 categories; one nominal with 3) in true groups of 5, 4 and
// 3, G 4 (one group always empty), Q 1.

constexpr int kN = 12, kG = 4, kD = 5;
// Groups are numbered by first appearance and by falling size at once, so tests can compare labels
// exactly. Label 3 of the kG = 4 does not occur.
const IntVec kTruth = {0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2};
// Observed data in its own units, one row per observation.
const std::vector<std::vector<double>> kData = {
    {10, 1.0, 2, 1, 1}, {11, 1.5, 1, 2, 1}, {12, 2.0, 1, 1, 1}, {13, 2.5, 1, 2, 1},
    {14, 3.0, 1, 1, 1}, {20, 3.5, 2, 2, 2}, {21, 4.0, 2, 1, 2}, {22, 4.5, 2, 2, 2},
    {23, 5.0, 2, 1, 2}, {30, 5.5, 3, 2, 3}, {31, 6.0, 3, 1, 3}, {32, 6.5, 3, 2, 1}};

// What turns a standardised value x of continuous variable v + 1 back into data units: x ·
// scale[v] + center[v].
struct Scaling {
  double center[2], scale[2];
};

// Mean and sample standard deviation, with divisor N − 1, of the two continuous columns. The
// squares need the finished mean, hence two passes. Variable 2 runs from 1.0 to 6.5 in steps of
// 0.5, which gives center 3.75 and scale 0.5 · √13, about 1.803.
Scaling DataScaling() {
  Scaling s{};
  for (int v = 0; v < 2; ++v) {
    double m = 0, ss = 0;
    for (const auto& row : kData) m += row[v] / kN;
    for (const auto& row : kData) ss += (row[v] - m) * (row[v] - m) / (kN - 1);
    s.center[v] = m;
    s.scale[v] = std::sqrt(ss);
  }
  return s;
}

/// Loadings of true group k: intercept 10 k + d of latent column d, one loading 0.5 (k + 1).
DoubleMat GroupParameters(const IntVec& group_of_label) {
  DoubleMat lambda(kG, 2 * kD);
  for (int g = 0; g < kG; ++g) {
    for (int d = 0; d < kD; ++d) {
      const std::size_t at = 2 * static_cast<std::size_t>(d);
      // For the label of true group 2 and d = 3 this is 23 in column 6, with the loading 1.5 in
      // column 7.
      lambda[g][at] = 10.0 * group_of_label[g] + d;
      lambda[g][at + 1] = 0.5 * (group_of_label[g] + 1);
    }
  }
  return lambda;
}

/// `sweeps` recorded sweeps: the true groups under fresh label names every sweep and, with
/// `noise`, now and then one observation in another occupied group.
RecordedChain SyntheticChain(int sweeps, bool noise, std::uint64_t seed) {
  RecordedChain chain;
  // The reduced layout: input variables 1, 3, 4 and 5 as one continuous, two ordinal and one
  // nominal column. The nominal one with 3 categories takes two latent columns, so D is 5 while J
  // is 4.
  chain.N = kN;
  chain.J = 4;
  chain.D = kD;
  chain.Q = 1;
  chain.G = kG;
  chain.CnsIndx = 1;
  chain.OrdIndx = 3;
  chain.retained = {1, 3, 4, 5};
  chain.removed = {2};
  // These lines describe the input, J 5 with variable 2 still in it, so CnsIndx and OrdIndx are
  // one higher than in the reduced layout. MaxIter is twice the recorded sweeps because of Thin 2;
  // one accepted move per recorded sweep thus makes a rate of 0.5.
  chain.run_options = "MaxIter = " + std::to_string(2 * sweeps) +
                      "\nThin = 2\nN = 12\nJ = 5\nCnsIndx = 2\nOrdIndx = 4\nG = 4\nQ = 1\n";
  ToolRng rng(seed);
  for (int t = 0; t < sweeps; ++t) {
    const std::vector<int> name = rng.Permutation(kG);  // true group k has label name[k]
    IntVec labels(static_cast<std::size_t>(kN));
    for (int i = 0; i < kN; ++i) labels[i] = name[kTruth[i]];
    // Uniform is drawn here only with noise. The new group may be the observation's own, in which
    // case the sweep stays as it was. UniformInt(3) leaves out true group 3, which stays empty
    // throughout.
    if (noise && rng.Uniform() < 0.5) labels[rng.UniformInt(kN)] = name[rng.UniformInt(3)];
    const double base[kG] = {5.0 / 12, 4.0 / 12, 3.0 / 12, 0.0};
    DoubleVec weights(static_cast<std::size_t>(kG));
    double total = 0;
    // The assignment stores the weight under the group's label of this sweep and adds the same
    // value to the total. The empty group gets at most 0.02 before scaling, and the total is at
    // least 1, so its weight stays that small.
    for (int k = 0; k < kG; ++k) total += weights[name[k]] = base[k] + 0.02 * rng.Uniform();
    for (double& w : weights) w /= total;
    IntVec group_of_label(static_cast<std::size_t>(kG));
    // The inverse of name: GroupParameters goes through labels and needs the true group of each.
    for (int k = 0; k < kG; ++k) group_of_label[name[k]] = k;
    chain.labels.push_back(labels);
    chain.weights.push_back(weights);
    chain.lambda.push_back(GroupParameters(group_of_label));
    // A precision of 4 means a noise variance of 1/4, which the expected variance shares rely on.
    chain.precisions.push_back({4.0});
  }
  return chain;
}

/// The same draws with the labels of every sweep renamed at random, in every file alike.
RecordedChain Renamed(RecordedChain chain, std::uint64_t seed) {
  ToolRng rng(seed);
  // The chain came by value, so the caller's stays as it was. Each sweep gets its own permutation,
  // applied to labels, weights and lambda alike; the precisions do not belong to a group and are
  // left alone.
  for (std::size_t t = 0; t < chain.labels.size(); ++t) {
    const std::vector<int> rename = rng.Permutation(chain.G);
    for (int& l : chain.labels[t]) l = rename[l];
    // New containers, because writing weights[rename[g]] in place would overwrite entries that
    // have yet to be moved.
    DoubleVec weights(chain.weights[t].size());
    DoubleMat lambda(chain.lambda[t].rows(), chain.lambda[t].cols());
    for (int g = 0; g < chain.G; ++g) {
      weights[rename[g]] = chain.weights[t][g];
      std::copy(chain.lambda[t][g], chain.lambda[t][g] + lambda.cols(), lambda[rename[g]]);
    }
    chain.weights[t] = weights;
    chain.lambda[t] = lambda;
  }
  return chain;
}

/// A run folder RUN/ with Input/Y.txt (continuous columns standardised), Input/ind.txt (the
/// true groups: a perfect start), columns.csv, scaling.csv and velmora.log, and its chain in
/// RUN/Output.
void WriteRunFolder(const fs::path& run, const RecordedChain& chain) {
  fs::create_directories(run / "Input");
  const Scaling sc = DataScaling();
  std::string y, ind;
  for (int i = 0; i < kN; ++i) {
    for (int v = 0; v < 5; ++v) {
      AppendDouble(y, v < 2 ? (kData[i][v] - sc.center[v]) / sc.scale[v] : kData[i][v]);
      y += '\t';
    }
    y += '\n';
    ind += std::to_string(kTruth[i]) + "\n";
  }
  WriteText(run / "Input/Y.txt", y);
  WriteText(run / "Input/ind.txt", ind);
  // The table also exercises the CSV reader: it starts with a UTF-8 byte order mark, ends its
  // lines in CR LF, and has a name with a comma and a label with doubled quotes, which reads back
  // as Torgersen "T". Continuous variables leave code and label empty.
  WriteText(run / "columns.csv",
            "\xEF\xBB\xBFvariable,column,type,code,label\r\n1,bill length,continuous,,\r\n"
            "2,\"mass, g\",continuous,,\r\n3,grade,ordinal,1,low\r\n3,grade,ordinal,2,mid\r\n"
            "3,grade,ordinal,3,high\r\n4,flag,ordinal,1,no\r\n4,flag,ordinal,2,yes\r\n"
            "5,island,nominal,1,Biscoe\r\n5,island,nominal,2,Dream\r\n"
            "5,island,nominal,3,\"Torgersen \"\"T\"\"\"\r\n");
  char line[200];
  std::string scaling = "variable,center,scale\n";
  for (int v = 0; v < 2; ++v) {
    // 17 significant digits bring a double back exactly, so values scaled and scaled back agree to
    // rounding.
    std::snprintf(line, sizeof line, "%d,%.17g,%.17g\n", v + 1, sc.center[v], sc.scale[v]);
    scaling += line;
  }
  WriteText(run / "scaling.csv", scaling);
  // One count, for variable 3: the binary variable 4 has none. The count equals the recorded
  // sweeps, half of MaxIter.
  WriteText(run / "velmora.log",
            "Burn 0 \nSample 0 \n" + std::to_string(chain.labels.size()) + " \ndone \n");
  WriteRecordedChain(chain, run / "Output");
}

/// The CSV files of a summary, by name.
std::map<std::string, std::string> CsvFiles(const RunSummary& s, const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : WriteSummaryFiles(s, dir.string()).written) {
    EXPECT_NE(std::find(kSummaryFiles.begin(), kSummaryFiles.end(), name), kSummaryFiles.end())
        << name << " is not listed in kSummaryFiles";
    files[name] = ReadText(dir / name);
  }
  return files;
}

// Rows count from 0 after the header. Columns are found by name, so the tests hold if columns are
// reordered; where order matters the header is compared by itself.
std::string Cell(const CsvTable& table, std::size_t row, const char* column) {
  return table.rows[row][CsvColumn(table, column)];
}

TEST(tools_SummaryRun, ProfilesAndParametersInTheDataUnitsNamedByColumns) {
  TempDir dir;
  WriteRunFolder(dir / "run", SyntheticChain(200, false, 1));
  SummaryOptions o;
  o.output_dirs = {(dir / "run/Output").string()};
  o.truth_dir.clear();
  const RunSummary s = SummariseRuns(o);
  EXPECT_EQ(s.point.labels, kTruth);
  EXPECT_EQ(s.point.groups, 3);
  EXPECT_EQ(s.point.loss.vi, 0.0);
  EXPECT_TRUE(s.has_columns && s.has_scaling && s.has_data);
  EXPECT_EQ(s.variables[1].name, "mass, g");
  EXPECT_EQ(s.variables[4].labels[2], "Torgersen \"T\"");
  // The empty group: size 0 in every sweep, weight small.
  EXPECT_EQ(s.groups[3].size.q95, 0.0);
  EXPECT_LT(s.groups[3].weight.mean, 0.02);
  EXPECT_EQ(s.groups[3].point_size, 0);

  const auto files = CsvFiles(s, dir / "csv");
  ASSERT_EQ(files.size(), 10u);  // with modes.csv; no loglik.csv without GamNew.txt
  EXPECT_EQ(files.at("summary.txt"), FormatSummary(s));
  // Profiles: the members' exact group means of the continuous variables in their own units
  // (the removed one too), category shares, names and labels; the empty group has none. Without
  // GamNew.txt the model's columns are NA, and a note says why.
  const CsvTable profiles = ReadCsvFile(dir / "csv/profiles.csv");
  EXPECT_EQ(profiles.header, (std::vector<std::string>{
                                 "group", "variable", "name", "type", "category", "label", "mean",
                                 "q05", "q95", "members_mean", "members_q05", "members_q95"}));
  EXPECT_EQ(Cell(profiles, 0, "mean"), "NA");
  EXPECT_TRUE(Has(FormatSummary(s), "profiles.csv: the model's columns (mean, q05, q95) are NA"));
  const struct {
    std::size_t row;
    const char* name;
    const char* label;
    double mean;
  } expected[] = {
      {0, "bill length", "NA", 12.0},  // group 1, variable 1: (10 + ... + 14) / 5
      {1, "mass, g", "NA", 2.0},       // variable 2, removed
      {2, "grade", "low", 0.8},        // variable 3, category 1: 4 of 5
      {3, "grade", "mid", 0.2},
      {4, "grade", "high", 0.0},
      {7, "island", "Biscoe", 1.0},
      {9, "island", "Torgersen \"T\"", 0.0},
      {10, "bill length", "NA", 21.5},  // group 2
      {20, "bill length", "NA", 31.0},  // group 3
      {29, "island", "Torgersen \"T\"", 2.0 / 3},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.row);
    EXPECT_EQ(Cell(profiles, e.row, "name"), e.name);
    EXPECT_EQ(Cell(profiles, e.row, "label"), e.label);
    EXPECT_NEAR(std::stod(Cell(profiles, e.row, "members_mean")), e.mean, 1e-9);
    EXPECT_NEAR(std::stod(Cell(profiles, e.row, "members_q05")), e.mean, 1e-9);
  }
  ASSERT_EQ(profiles.rows.size(), 40u);  // 4 groups × 10 cells
  EXPECT_EQ(Cell(profiles, 30, "members_mean"), "NA");
  EXPECT_EQ(Cell(profiles, 30, "group"), "4");

  // Parameters: the intercept of the continuous column in data units, the nominal columns'
  // categories, the variance shares (noise variance 1/4 for the continuous column, 1 else).
  const CsvTable parameters = ReadCsvFile(dir / "csv/parameters.csv");
  ASSERT_EQ(parameters.rows.size(), static_cast<std::size_t>(kG * kD));
  const Scaling sc = DataScaling();
  EXPECT_NEAR(std::stod(Cell(parameters, kD, "intercept_mean")), 10.0 * sc.scale[0] + sc.center[0],
              1e-9);  // group 2, column 1
  EXPECT_NEAR(std::stod(Cell(parameters, kD, "share_mean")), 1.0 / (1.0 + 0.25), 1e-12);
  EXPECT_NEAR(std::stod(Cell(parameters, kD + 1, "share_q95")), 1.0 / (1.0 + 1.0), 1e-12);
  // The continuous column's precision 4 in the data's units; none for the latent columns.
  EXPECT_NEAR(std::stod(Cell(parameters, kD, "precision_q05")), 4.0 / (sc.scale[0] * sc.scale[0]),
              1e-9);
  EXPECT_EQ(Cell(parameters, kD + 1, "precision_mean"), "NA");
  // Its standard deviation within the group: sqrt(Σ loadings² + noise variance) · scale, from
  // the share h / (h + noise) and the noise 1/4.
  const double noise = 0.25, share = std::stod(Cell(parameters, kD, "share_mean"));
  EXPECT_NEAR(std::stod(Cell(parameters, kD, "sd_q95")),
              std::sqrt(noise / (1.0 - share)) * sc.scale[0], 1e-9);
  EXPECT_EQ(Cell(parameters, kD + 1, "sd_mean"), "NA");
  EXPECT_EQ(Cell(parameters, 4, "variable"), "5");
  EXPECT_EQ(Cell(parameters, 4, "label"), "Torgersen \"T\"");  // latent 5: category 3
  EXPECT_EQ(Cell(parameters, 3, "label"), "Dream");
  EXPECT_EQ(Cell(parameters, 2, "name"), "flag");

  // Selection and diagnostics; the acceptance rate of the one ordinal with three categories.
  EXPECT_EQ(files.at("selection.csv"),
            "variable,name,type,retained,chains_retained\r\n1,bill length,continuous,TRUE,1\r\n"
            "2,\"mass, g\",continuous,FALSE,0\r\n3,grade,ordinal,TRUE,1\r\n"
            "4,flag,ordinal,TRUE,1\r\n5,island,nominal,TRUE,1\r\n");
  const CsvTable diagnostics = ReadCsvFile(dir / "csv/diagnostics.csv");
  EXPECT_EQ(diagnostics.header,
            (std::vector<std::string>{"chain", "quantity", "group", "variable", "name", "mean",
                                      "rhat", "ess_bulk", "ess_tail", "geweke_z"}));
  const auto& last = diagnostics.rows.back();
  EXPECT_EQ(last, (std::vector<std::string>{"all", "acceptance", "NA", "3", "grade", "0.5", "NA",
                                            "NA", "NA", "NA"}));
  EXPECT_TRUE(Has(FormatSummary(s), "Variables removed (1): mass, g\n")) << FormatSummary(s);
  // Memberships that never moved are called what they are.
  EXPECT_EQ(s.moves, 0);
  EXPECT_TRUE(Has(FormatSummary(s), "Note: no observation changed group")) << FormatSummary(s);
}

TEST(tools_SummaryRun, OutputsDoNotDependOnTheSamplersLabels) {
  TempDir dir;
  const RecordedChain chain = SyntheticChain(150, true, 2);
  WriteRunFolder(dir / "a", chain);
  // Folder b has the same draws as a under other label names; nothing but the relabelling may
  // notice.
  WriteRunFolder(dir / "b", Renamed(chain, 3));
  SummaryOptions oa, ob;
  oa.output_dirs = {(dir / "a/Output").string()};
  ob.output_dirs = {(dir / "b/Output").string()};
  const RunSummary a = SummariseRuns(oa), b = SummariseRuns(ob);
  EXPECT_EQ(FormatSummary(a), FormatSummary(b));
  // Every file is the same but the relabelling of the sampler's labels, which differ; through it
  // every observation of every sweep is in the same group.
  auto files_a = CsvFiles(a, dir / "csv-a"), files_b = CsvFiles(b, dir / "csv-b");
  EXPECT_NE(files_a["relabelling.csv"], files_b["relabelling.csv"]);
  files_a.erase("relabelling.csv");
  files_b.erase("relabelling.csv");
  EXPECT_EQ(files_a, files_b);
  // The same seed gives the same renaming that went into folder b.
  const RecordedChain renamed = Renamed(chain, 3);
  for (std::size_t t = 0; t < chain.labels.size(); ++t) {
    for (int i = 0; i < kN; ++i) {
      // relabelling is a flat table with kG entries per sweep. The raw label may differ between
      // the two chains, yet the group read through it must be the same.
      ASSERT_EQ(a.relabelling[t * kG + chain.labels[t][i]],
                b.relabelling[t * kG + renamed.labels[t][i]]);
    }
  }
  EXPECT_GT(a.point.loss.vi, 0.0);  // the sweeps differ
  EXPECT_GT(a.moves, 0);
  EXPECT_FALSE(Has(FormatSummary(a), "Note: no observation changed group"));

  // The two as chains of one summary: the same draws, so the same diagnostics for each.
  SummaryOptions both;
  both.output_dirs = {oa.output_dirs[0], ob.output_dirs[0]};
  const RunSummary s = SummariseRuns(both);
  EXPECT_EQ(s.draws, 300);
  int compared = 0;
  for (const DiagnosticRow& one : s.diagnostics) {
    if (one.chain != 1) continue;
    for (const DiagnosticRow& two : s.diagnostics) {
      if (two.chain == 2 && two.quantity == one.quantity && two.group == one.group &&
          two.variable == one.variable) {
        // Compared as CSV text because NaN is unequal to itself; as text two missing values match.
        EXPECT_EQ(CsvNumber(two.mean), CsvNumber(one.mean));
        EXPECT_EQ(CsvNumber(two.rhat), CsvNumber(one.rhat));
        EXPECT_EQ(CsvNumber(two.ess_tail), CsvNumber(one.ess_tail));
        EXPECT_EQ(CsvNumber(two.geweke_z), CsvNumber(one.geweke_z));
        ++compared;
      }
    }
  }
  // Without this the loops could match no rows and still pass; 2 · 4 + 1 + 1 = 10 pairs are
  // expected.
  EXPECT_EQ(compared, 2 * kG + 1 + 1);
  for (int i = 0; i < kN; ++i) {
    // Each draw now counts twice among 300 instead of once among 150, so the shares stay exactly
    // the same.
    for (int g = 0; g < kG; ++g) EXPECT_EQ(s.membership[i][g], a.membership[i][g]);
  }
}

TEST(tools_SummaryProgram, RunFoldersOutputFoldersAndTheOldOptionGiveOneSummary) {
  TempDir dir;
  WriteRunFolder(dir / "c1", SyntheticChain(100, true, 4));
  WriteRunFolder(dir / "c2", SyntheticChain(100, true, 5));
  const auto by_option =
      RunProgram("tools/velmora-summary",
                 {"--output-dir", "c1/Output", "--output-dir", "c2/Output"}, dir.path());
  ASSERT_EQ(by_option.status, 0) << by_option.err;
  const std::vector<std::vector<std::string>> same = {{"c1", "c2"}, {"c1/Output", "c2"}};
  for (const auto& args : same) {
    const auto result = RunProgram("tools/velmora-summary", args, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, by_option.out) << args[0];
  }
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } refused[] = {
      {{"c1", "--output-dir", "c2/Output"}, 2, "velmora-summary: RUN_DIR excludes --output-dir"},
      {{}, 2, "velmora-summary: no RUN_DIR given; see --help\n"},
      {{"c1", "c3"}, 1, "The run folder c3 does not exist.\n"},
  };
  for (const auto& c : refused) {
    const auto result = RunProgram("tools/velmora-summary", c.args, dir.path());
    EXPECT_EQ(result.status, c.status) << c.err;
    EXPECT_EQ(result.out, "") << c.err;
    EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
  }
}

TEST(tools_SummaryRun, SeveralChainsAreComparedAndMixingIsJudged) {
  TempDir dir;
  // Chains that agree: no warning; the start's index beside the run's.
  WriteRunFolder(dir / "c1", SyntheticChain(400, true, 4));
  WriteRunFolder(dir / "c2", SyntheticChain(400, true, 5));
  fs::create_directories(dir / "truth");
  std::string truth;
  for (int g : kTruth) truth += std::to_string(g) + "\n";
  WriteText(dir / "truth/groups.txt", truth);
  WriteText(dir / "truth/separating.txt", "1\n3\n5\n");
  const auto result = RunProgram("tools/velmora-summary",
                                 {"--output-dir", "c1/Output", "--output-dir", "c2/Output",
                                  "--truth-dir", "truth", "--write-dir", "csv"},
                                 dir.path());
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_FALSE(Has(result.out, "WARNING")) << result.out;
  const char* const wrote =
      "Wrote membership.csv, groups.csv, profiles.csv, parameters.csv, diagnostics.csv, "
      "chain_agreement.csv, modes.csv, warnings.csv, selection.csv, truth.csv, relabelling.csv "
      "and summary.txt to csv\n";
  for (const char* part : {"800 recorded sweeps of 2 chains", "Diagnostics over 2 chains of 400",
                           "  chain 1: recorded sweeps 0.9", "; start 1.0000\n", wrote}) {
    EXPECT_TRUE(Has(result.out, part)) << part << " in\n" << result.out;
  }
  EXPECT_EQ(ReadText(dir / "csv/chain_agreement.csv"), "chain_a,chain_b,ari\r\n1,2,1\r\n");
  const std::string truth_csv = ReadText(dir / "csv/truth.csv");
  for (const char* row : {"\r\nsweeps,2,", "\r\nstart,1,1\r\n", "\r\nstart,2,1\r\n"}) {
    EXPECT_TRUE(Has(truth_csv, row)) << row << " in\n" << truth_csv;
  }

  // A summary of one chain without the truth into the same folder removes the earlier summary's
  // chain_agreement.csv and truth.csv, and says so on the line that names the files; the user's
  // files stay.
  WriteText(dir / "csv/notes.txt", "mine\n");
  const auto one = RunProgram("tools/velmora-summary",
                              {"--output-dir", "c1/Output", "--write-dir", "csv"}, dir.path());
  ASSERT_EQ(one.status, 0) << one.out;
  EXPECT_TRUE(Has(
      one.out,
      "Wrote membership.csv, groups.csv, profiles.csv, parameters.csv, "
      "diagnostics.csv, modes.csv, warnings.csv, selection.csv, relabelling.csv and summary.txt to "
      "csv; removed chain_agreement.csv and truth.csv, left there by an earlier summary\n"))
      << one.out;
  EXPECT_FALSE(fs::exists(dir / "csv/chain_agreement.csv"));
  EXPECT_FALSE(fs::exists(dir / "csv/truth.csv"));
  EXPECT_EQ(ReadText(dir / "csv/notes.txt"), "mine\n");
  const CsvTable groups = ReadCsvFile(dir / "csv/groups.csv");
  EXPECT_LT(std::stod(Cell(groups, 0, "weight_rhat")), 1.01);
  EXPECT_GT(std::stod(Cell(groups, 0, "weight_ess_bulk")), 200);

  // A chain whose weights sit elsewhere has not mixed with the other.
  RecordedChain apart = SyntheticChain(400, true, 6);
  for (auto& w : apart.weights) {
    double& first = *std::max_element(w.begin(), w.end());
    double& second = *std::min_element(w.begin(), w.end());
    first -= 0.05;
    second += 0.05;
  }
  WriteRunFolder(dir / "c3", apart);
  const auto bad =
      RunProgram("tools/velmora-summary",
                 {"--output-dir", "c1/Output", "--output-dir", "c3/Output"}, dir.path());
  ASSERT_EQ(bad.status, 0) << bad.out;
  EXPECT_TRUE(Has(bad.out, "WARNING: chains have not mixed: R-hat of the weight of group 4 is "))
      << bad.out;

  // Chains that each keep their own partition, never moving: one observation of 12 elsewhere is
  // another answer, named before the sizes that differ.
  RecordedChain still = SyntheticChain(400, false, 8), moved = SyntheticChain(400, false, 9);
  for (std::size_t t = 0; t < moved.labels.size(); ++t) moved.labels[t][0] = moved.labels[t][5];
  WriteRunFolder(dir / "c5", still);
  WriteRunFolder(dir / "c6", moved);
  const auto stuck =
      RunProgram("tools/velmora-summary",
                 {"--output-dir", "c5/Output", "--output-dir", "c6/Output"}, dir.path());
  EXPECT_EQ(stuck.out.rfind("WARNING: chains have not mixed: chains 1 and 2 found different "
                            "groups (adjusted Rand index of their point partitions 0.704)",
                            0),
            0u)
      << stuck.out;

  // A chain whose folder holds a checkpoint has not finished: the report says so.
  WriteText(dir / "c2/Output/checkpoint.bin", "unfinished");
  const auto unfinished =
      RunProgram("tools/velmora-summary",
                 {"--output-dir", "c1/Output", "--output-dir", "c2/Output"}, dir.path());
  ASSERT_EQ(unfinished.status, 0) << unfinished.out;
  EXPECT_TRUE(Has(unfinished.out,
                  "WARNING: chain 2 (c2/Output) has not finished (its folder holds "
                  "checkpoint.bin): only its 400 recorded sweeps so far are summarised; continue "
                  "it with velmora --resume\n"))
      << unfinished.out;
  EXPECT_FALSE(Has(unfinished.out, "chain 1 (c1/Output) has not finished")) << unfinished.out;

  // Chains of another layout are refused, naming both.
  RecordedChain other = SyntheticChain(10, false, 7);
  other.retained = {1, 3, 4, 2};
  other.removed = {5};
  WriteRunFolder(dir / "c4", other);
  const auto refused =
      RunProgram("tools/velmora-summary",
                 {"--output-dir", "c1/Output", "--output-dir", "c4/Output"}, dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(Has(refused.err,
                  "Chains 1 (c1/Output) and 2 (c4/Output) have different reduced "
                  "layouts: VarsRetained.txt lists other variables"))
      << refused.out;
}

/// A chain of the synthetic run that kept `retained` of the five input variables (in their
/// order: 1, 2 continuous, 3, 4 ordinal, 5 nominal of 3 categories). The intercept of group k's
/// latent column of variable v (and category c of the nominal) is 10 k + v + c / 10 and its
/// precision (of a continuous column) v + 1, whatever the column's place in the chain's layout;
/// its log counts `accepted` threshold moves of variable 3, where retained.
RecordedChain ChainKeeping(const IntVec& retained, int sweeps, std::uint64_t seed, int accepted,
                           const fs::path& run) {
  // Labels, weights and run options come from the synthetic chain; the layout, lambda, precisions
  // and the log are replaced below to fit retained.
  RecordedChain chain = SyntheticChain(sweeps, true, seed);
  chain.retained = retained;
  chain.removed.clear();
  for (int v = 1; v <= 5; ++v) {
    if (std::find(retained.begin(), retained.end(), v) == retained.end()) {
      chain.removed.push_back(v);
    }
  }
  chain.J = static_cast<int>(retained.size());
  // The bounds are counts of kept variables: for {2, 3, 4, 5} CnsIndx is 1 and OrdIndx is 3.
  chain.CnsIndx = static_cast<int>(
      std::count_if(retained.begin(), retained.end(), [](int v) { return v <= 2; }));
  chain.OrdIndx = static_cast<int>(
      std::count_if(retained.begin(), retained.end(), [](int v) { return v <= 4; }));
  std::vector<std::pair<int, int>> columns;  // variable and category of each latent column
  for (int v : retained) {
    // Category 0 marks a variable with one latent column. Variable 5 has two, for categories 2 and
    // 3, so keeping {1, 2, 4, 5} gives D 5 from 4 variables.
    if (v < 5) columns.emplace_back(v, 0);
    if (v == 5) columns.insert(columns.end(), {{5, 2}, {5, 3}});
  }
  chain.D = static_cast<int>(columns.size());
  for (std::size_t t = 0; t < chain.lambda.size(); ++t) {
    DoubleMat lambda(kG, 2 * chain.D);
    for (int g = 0; g < kG; ++g) {
      // SyntheticChain gave latent column 0 the intercept 10 k, so k can be read back. This has to
      // happen before chain.lambda[t] is replaced.
      const double k = std::round(chain.lambda[t][g][0] / 10);  // the label's true group
      for (int d = 0; d < chain.D; ++d) {
        const std::size_t at = 2 * static_cast<std::size_t>(d);
        // With k = 1, category 3 of variable 5 gives 10 + 5 + 0.3 = 15.3. The value names its own
        // variable and category, so a column matched wrongly between chains changes the mean.
        lambda[g][at] = 10 * k + columns[d].first + columns[d].second / 10.0;
        lambda[g][at + 1] = 0.5 * (k + 1);
      }
    }
    chain.lambda[t] = lambda;
    chain.precisions[t].clear();
    // The precision follows the variable, not the position: variable 2 has 3 whether it is the
    // first or the second column.
    for (int d = 0; d < chain.CnsIndx; ++d) chain.precisions[t].push_back(columns[d].first + 1.0);
  }
  WriteRunFolder(run, chain);
  const bool moves = std::find(retained.begin(), retained.end(), 3) != retained.end();
  // WriteRunFolder has already written a log with its own count, so this has to come after it. A
  // chain without variable 3 has no count line.
  WriteText(run / "velmora.log",
            "Burn 0 \nSample 0 \n" + (moves ? std::to_string(accepted) + " \n" : "") + "done \n");
  return chain;
}

TEST(tools_SummaryRun, ChainsThatKeptDifferentVariables) {
  // A variable kept by one of the two chains shows as FALSE with chains_retained 1. The rates
  // divide by 100 sweeps per chain (50 recorded, Thin 2): 40 + 70 of 200 when both kept variable
  // 3, and 40 of 100 when the second chain dropped it.
  const struct {
    const char* name;
    IntVec first, second;  ///< the variables each chain retained
    double rate;           ///< pooled acceptance rate of variable 3's threshold moves
    const char* selection;
  } cases[] = {
      {"the same variables",
       {1, 3, 4, 5},
       {1, 3, 4, 5},
       110.0 / 200,
       "variable,name,type,retained,chains_retained\r\n"
       "1,bill length,continuous,TRUE,2\r\n2,\"mass, g\",continuous,FALSE,0\r\n"
       "3,grade,ordinal,TRUE,2\r\n4,flag,ordinal,TRUE,2\r\n5,island,nominal,TRUE,2\r\n"},
      {"a continuous one less",
       {1, 2, 3, 4, 5},
       {2, 3, 4, 5},
       110.0 / 200,
       "variable,name,type,retained,chains_retained\r\n1,bill length,continuous,FALSE,1\r\n"
       "2,\"mass, g\",continuous,TRUE,2\r\n3,grade,ordinal,TRUE,2\r\n4,flag,ordinal,TRUE,2\r\n"
       "5,island,nominal,TRUE,2\r\n"},
      {"the first chain a continuous one less",
       {2, 3, 4, 5},
       {1, 2, 3, 4, 5},
       110.0 / 200,
       "variable,name,type,retained,chains_retained\r\n1,bill length,continuous,FALSE,1\r\n"
       "2,\"mass, g\",continuous,TRUE,2\r\n3,grade,ordinal,TRUE,2\r\n4,flag,ordinal,TRUE,2\r\n"
       "5,island,nominal,TRUE,2\r\n"},
      {"an ordinal one less",
       {1, 2, 3, 4, 5},
       {1, 2, 4, 5},
       40.0 / 100,
       "variable,name,type,retained,chains_retained\r\n1,bill length,continuous,TRUE,2\r\n"
       "2,\"mass, g\",continuous,TRUE,2\r\n3,grade,ordinal,FALSE,1\r\n4,flag,ordinal,TRUE,2\r\n"
       "5,island,nominal,TRUE,2\r\n"},
      {"a nominal one less",
       {1, 3, 4, 5},
       {1, 3, 4},
       110.0 / 200,
       "variable,name,type,retained,chains_retained\r\n1,bill length,continuous,TRUE,2\r\n"
       "2,\"mass, g\",continuous,FALSE,0\r\n3,grade,ordinal,TRUE,2\r\n4,flag,ordinal,TRUE,2\r\n"
       "5,island,nominal,FALSE,1\r\n"},
  };
  const Scaling sc = DataScaling();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const RecordedChain a = ChainKeeping(c.first, 50, 11, 40, dir / "a");
    const RecordedChain b = ChainKeeping(c.second, 50, 12, 70, dir / "b");
    SummaryOptions o;
    o.output_dirs = {(dir / "a/Output").string(), (dir / "b/Output").string()};
    const RunSummary s = SummariseRuns(o);
    const bool same = c.first == c.second;
    EXPECT_EQ(s.same_selection, same);
    // Memberships, groups and profiles over every sweep of both chains.
    EXPECT_EQ(s.draws, 100);
    EXPECT_EQ(s.point.labels, kTruth);
    EXPECT_EQ(s.groups[0].size.q50, 5.0);
    const auto files = CsvFiles(s, dir / "csv");
    EXPECT_EQ(files.at("selection.csv"), c.selection);
    // Profiles come from the data and the memberships, so they cover the 5 input variables
    // whatever the chains kept.
    EXPECT_EQ(ReadCsvFile(dir / "csv/profiles.csv").rows.size(), 40u);

    // Parameters: the latent columns of both chains, each the right one of each chain.
    std::vector<std::pair<int, int>> common;
    for (int v : c.first) {
      if (std::find(c.second.begin(), c.second.end(), v) == c.second.end()) continue;
      if (v < 5) common.emplace_back(v, 0);
      if (v == 5) common.insert(common.end(), {{5, 2}, {5, 3}});
    }
    const CsvTable parameters = ReadCsvFile(dir / "csv/parameters.csv");
    ASSERT_EQ(parameters.rows.size(), kG * common.size());
    for (std::size_t r = 0; r < parameters.rows.size(); ++r) {
      SCOPED_TRACE(r);
      const int group = std::stoi(Cell(parameters, r, "group"));
      // Rows run through the common latent columns group by group, so the remainder picks the
      // column.
      const auto [v, category] = common[r % common.size()];
      EXPECT_EQ(Cell(parameters, r, "latent"), std::to_string(r % common.size() + 1));
      EXPECT_EQ(Cell(parameters, r, "variable"), std::to_string(v));
      EXPECT_EQ(Cell(parameters, r, "category"), category > 0 ? std::to_string(category) : "NA");
      double intercept = 10.0 * (group - 1) + v + category / 10.0;
      // Continuous intercepts are reported in data units, the others as they were drawn.
      if (v <= 2) intercept = intercept * sc.scale[v - 1] + sc.center[v - 1];
      EXPECT_NEAR(std::stod(Cell(parameters, r, "intercept_mean")), intercept, 1e-9);
      // h is the squared loading, (0.5 · group)², and the noise variance is the inverse of the
      // precision v + 1. Group 2 and variable 1 give 1 / (1 + 0.5) = 2/3. The loadings do not vary
      // between sweeps, so the 5% quantile is that value too.
      const double h = 0.25 * group * group, noise = v <= 2 ? 1.0 / (v + 1) : 1.0;
      EXPECT_NEAR(std::stod(Cell(parameters, r, "share_q05")), h / (h + noise), 1e-12);
    }
    // Counts the columns left over in both chains: dropping variable 3 leaves 6 + 5 − 2 · 5 = 1,
    // and dropping the nominal variable leaves 5 + 3 − 2 · 3 = 2.
    EXPECT_EQ(s.latent_left_out, static_cast<int>(a.D + b.D - 2 * common.size()));

    // Acceptance of variable 3's threshold moves: pooled over the chains that kept it.
    const DiagnosticRow& pooled = s.diagnostics.back();
    EXPECT_EQ(pooled.chain, 0);
    EXPECT_EQ(pooled.variable, 3);
    EXPECT_DOUBLE_EQ(pooled.mean, c.rate);

    const std::string report = FormatSummary(s);
    // These notes must appear exactly when the selections differ, hence the comparison with !same.
    EXPECT_EQ(Has(report, "Note: the chains kept different variables (chain 1 " +
                              std::to_string(a.J) + ", chain 2 " + std::to_string(b.J) +
                              " of 5; 1 retained in some chains only"),
              !same)
        << report;
    EXPECT_EQ(Has(report, "parameters.csv has the " + std::to_string(common.size()) +
                              " latent columns retained in every chain and leaves out " +
                              std::to_string(s.latent_left_out)),
              !same)
        << report;
    EXPECT_EQ(Has(report, "Selection: the chains disagree (chain 1 kept " + std::to_string(a.J) +
                              ", chain 2 " + std::to_string(b.J) + " of 5 variables): "),
              !same)
        << report;
    EXPECT_EQ(Has(report, "Selection: 1 of 5 variables removed, 4 retained"), same) << report;
  }
}

TEST(tools_SummaryRun, ChainsThatKeptDifferentVariablesWithoutDataOrNames) {
  // Without the categories of the nominal variable the chains' latent columns cannot be
  // matched, nor the logs' counts named: no parameters, and rates per chain only.
  TempDir dir;
  ChainKeeping({1, 3, 4, 5}, 20, 1, 10, dir / "a");
  ChainKeeping({3, 4, 5}, 20, 2, 30, dir / "b");
  // Both files go, because the categories could be learnt from either one.
  for (const char* run : {"a", "b"}) {
    fs::remove(dir / run / "columns.csv");
    fs::remove(dir / run / "Input/Y.txt");
  }
  SummaryOptions o;
  o.output_dirs = {(dir / "a/Output").string(), (dir / "b/Output").string()};
  const RunSummary s = SummariseRuns(o);
  EXPECT_FALSE(s.same_selection);
  EXPECT_FALSE(s.has_parameters);
  for (const DiagnosticRow& row : s.diagnostics) {
    // Chain 0 would be a pooled rate, which needs to know the variable each count belongs to.
    if (row.quantity == "acceptance") {
      EXPECT_NE(row.chain, 0);
    }
  }
  const std::string report = FormatSummary(s);
  for (const char* part :
       {"Note: the chains kept different variables (chain 1 4, chain 2 3 of 5; 1 retained in "
        "some chains only",
        "acceptance rates of threshold moves of unknown variables are given per chain only",
        "Note: parameters.csv: not written, because the categories of the nominal variable 5 "
        "are not known (no columns.csv and no data)"}) {
    EXPECT_TRUE(Has(report, part)) << part << " in\n" << report;
  }
}

TEST(tools_SummaryRun, ChainsOnOtherDataOrModelsAreRefused) {
  using Files = std::vector<std::pair<const char*, const char*>>;
  const struct {
    const char* name;
    Files files;  ///< of the second chain's run folder: replaced by the text, or removed
    const char* message;
  } cases[] = {
      {"other N",
       {{"Output/FinalIndices.txt", "N 13\nJ 3\nD 3\nQ 1\nG 4\nCnsIndx 1\nOrdIndx 3\n"},
        {"Output/RunOptions.txt", nullptr}},
       "Chains 1 (a/Output) and 2 (b/Output) are not runs on the same data and model: "
       "FinalIndices.txt gives N 12 and 13. Summarise them separately."},
      {"other Q",
       {{"Output/FinalIndices.txt", "N 12\nJ 3\nD 3\nQ 2\nG 4\nCnsIndx 1\nOrdIndx 3\n"},
        {"Output/RunOptions.txt", nullptr}},
       "FinalIndices.txt gives Q 1 and 2"},
      {"other input variables",
       {{"Output/VarsRm.txt", "2\n5\n6\n"}},
       "VarsRetained.txt and VarsRm.txt list 5 and 6 input variables"},
      {"another layout of the input data",
       {{"Output/RunOptions.txt",
         "MaxIter = 10\nN = 12\nJ = 5\nCnsIndx = 1\nOrdIndx = 4\nG = 4\nQ = 1\n"}},
       "RunOptions.txt gives CnsIndx 2 and 1 (the layout of the input data)"},
      {"the same variables in another layout",
       {{"Output/FinalIndices.txt", "N 12\nJ 4\nD 5\nQ 1\nG 4\nCnsIndx 2\nOrdIndx 3\n"},
        {"Output/VarsRetained.txt", "1\n3\n4\n5\n"},
        {"Output/VarsRm.txt", "2\n"}},
       "keep the same variables but have different reduced layouts: FinalIndices.txt gives "
       "CnsIndx 1 and 2"},
      {"the same variables in another order",
       {{"Output/FinalIndices.txt", "N 12\nJ 4\nD 5\nQ 1\nG 4\nCnsIndx 1\nOrdIndx 3\n"},
        {"Output/VarsRetained.txt", "1\n4\n3\n5\n"},
        {"Output/VarsRm.txt", "2\n"}},
       "keep the same variables but have different reduced layouts: VarsRetained.txt lists them "
       "in another order"},
      {"a variable of another type",
       {{"Output/FinalIndices.txt", "N 12\nJ 4\nD 4\nQ 1\nG 4\nCnsIndx 1\nOrdIndx 3\n"},
        {"Output/VarsRetained.txt", "1\n2\n3\n4\n"},
        {"Output/VarsRm.txt", "5\n"}},
       "have different reduced layouts: VarsRetained.txt lists other variables, and they disagree "
       "on their types: chain 1's RunOptions.txt makes variable 2 continuous, chain 2's "
       "VarsRetained.txt and FinalIndices.txt make it ordinal"},
      {"other data", {{"Input/Y.txt", "1\n"}}, "differ: the chains are not runs on the same data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteRunFolder(dir / "a", SyntheticChain(5, false, 1));
    // The second chain removed the nominal variable too: chains may differ in that.
    ChainKeeping({1, 3, 4}, 5, 2, 3, dir / "b");
    for (const auto& [file, text] : c.files) {
      if (text == nullptr) {
        fs::remove(dir / "b" / file);
      } else if (std::string(file) == "Input/Y.txt") {
        WriteText(dir / "b" / file, ReadText(dir / "b" / file) + text);
      } else {
        WriteText(dir / "b" / file, text);
      }
    }
    const auto result =
        RunProgram("tools/velmora-summary",
                   {"--output-dir", "a/Output", "--output-dir", "b/Output"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(Has(result.err, c.message)) << result.err;
  }
}

TEST(tools_SummaryRun, RefusesNamesScalingAndDataThatDoNotFit) {
  const struct {
    const char* name;
    const char* file;  ///< in the run folder
    const char* text;
    const char* message;
  } cases[] = {
      {"type word", "columns.csv", "variable,column,type,code,label\n1,a,numeric,,\n",
       "columns.csv line 2: type \"numeric\" is not continuous, ordinal or nominal"},
      {"type against the layout", "columns.csv",
       "variable,column,type,code,label\n3,a,nominal,1,x\n",
       "columns.csv line 2: variable 3 is nominal, but the run's layout makes it ordinal"},
      {"variable out of range", "columns.csv", "variable,column,type,code,label\n6,a,nominal,1,x\n",
       "is not a variable number from 1 to 5"},
      {"a missing column", "columns.csv", "variable,column,type,label\n", "has no column \"code\""},
      {"an open quote", "columns.csv", "variable,column,type,code,label\n1,\"a,continuous,,\n",
       "line 2: a quoted field does not close"},
      {"fields", "scaling.csv", "variable,center,scale\n1,2\n",
       "line 2: 2 fields, but the header has 3"},
      {"scale", "scaling.csv", "variable,center,scale\n1,2,0\n", "the scale of variable 1 is 0"},
      {"not a number", "scaling.csv", "variable,center,scale\n1,x,1\n",
       "\"x\" is not a finite number"},
      {"scaled ordinal", "scaling.csv", "variable,center,scale\n3,0,1\n", "variable 3 is ordinal"},
      {"a code beyond the labels", "Input/Y.txt", nullptr,
       "is not a category code of the ordinal variable grade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteRunFolder(dir / "run", SyntheticChain(5, false, 1));
    if (c.text != nullptr) {
      WriteText(dir / "run" / c.file, c.text);
    } else {
      std::string y = ReadText(dir / "run/Input/Y.txt");
      y.replace(y.find("\t2.000000000000\t"), 17, "\t4.000000000000\t");  // grade 4 of 3
      WriteText(dir / "run/Input/Y.txt", y);
    }
    SummaryOptions o;
    o.output_dirs = {(dir / "run/Output").string()};
    const std::string stop = velmora::testing::StopText([&] { SummariseRuns(o); });
    EXPECT_TRUE(Has(stop, c.message)) << stop;
  }
  // Chains on other data.
  TempDir dir;
  WriteRunFolder(dir / "a", SyntheticChain(5, false, 1));
  WriteRunFolder(dir / "b", SyntheticChain(5, false, 2));
  WriteText(dir / "b/Input/Y.txt", ReadText(dir / "b/Input/Y.txt") + " ");
  SummaryOptions o;
  o.output_dirs = {(dir / "a/Output").string(), (dir / "b/Output").string()};
  EXPECT_TRUE(Has(velmora::testing::StopText([&] { SummariseRuns(o); }),
                  "differ: the chains are not runs on the same data"));

  // Continuous variables without their scaling: in one chain, in both, or one variable's row.
  const struct {
    const char* name;
    std::vector<const char*> removed;
    const char* scaling;  ///< both chains' scaling.csv, or null
    const char* message;
  } missing[] = {
      {"the second chain", {"b/scaling.csv"}, nullptr, "but chain 2 ("},
      {"both chains", {"a/scaling.csv", "b/scaling.csv"}, nullptr, "but chain 1 ("},
      {"a variable",
       {},
       "variable,center,scale\n1,0,1\n",
       "gives no centre and scale for the continuous variable 2 (mass, g)"},
  };
  for (const auto& c : missing) {
    SCOPED_TRACE(c.name);
    TempDir two;
    WriteRunFolder(two / "a", SyntheticChain(5, false, 1));
    WriteRunFolder(two / "b", SyntheticChain(5, false, 2));
    for (const char* file : c.removed) fs::remove(two / file);
    if (c.scaling != nullptr) {
      WriteText(two / "a/scaling.csv", c.scaling);
      WriteText(two / "b/scaling.csv", c.scaling);
    }
    o.output_dirs = {(two / "a/Output").string(), (two / "b/Output").string()};
    const std::string stop = velmora::testing::StopText([&] { SummariseRuns(o); });
    EXPECT_TRUE(Has(stop, c.message)) << stop;
    EXPECT_TRUE(c.scaling != nullptr || Has(stop, "has no scaling.csv beside it")) << stop;
  }
}

/// A chain of G 2 that keeps the partition `labels` in all its 20 recorded sweeps; with
/// `rename`, under fresh label names in every sweep (its weights renamed alike).
RecordedChain KeptPartition(const IntVec& labels, bool rename, std::uint64_t seed) {
  RecordedChain chain;
  chain.N = static_cast<int>(labels.size());
  // Two continuous variables, both kept. No lambda and no run options are set, so the summary
  // works with the partition and the weights alone.
  chain.J = chain.D = 2;
  chain.G = 2;
  chain.CnsIndx = chain.OrdIndx = 2;
  chain.retained = {1, 2};
  ToolRng rng(seed);
  for (int t = 0; t < 20; ++t) {
    const bool swap = rename && rng.Uniform() < 0.5;
    IntVec named = labels;
    if (swap) {
      for (int& l : named) l = 1 - l;
    }
    // Near one half, with a little variation so that the weights are not constant. Groups of
    // nearly equal weight give no hint of which label is which; the partition has to decide.
    const double w = 0.5 + 0.01 * rng.Uniform(-1.0, 1.0);
    chain.labels.push_back(named);
    // The weights swap with the labels, or label 0 would carry the weight of the other group.
    chain.weights.push_back(swap ? DoubleVec{1.0 - w, w} : DoubleVec{w, 1.0 - w});
  }
  return chain;
}

TEST(tools_SummaryRun, ChainsThatFoundDifferentGroupsAreNamed) {
  // Groups of equal sizes: A {1–6}{7–12}; A' the same under other labels; C two observations
  // exchanged; B three of each group exchanged. Their adjusted Rand indices, by hand from the
  // contingency tables: A–C 7/18, A–B −1/10, C–B 1/45.
  const IntVec A = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
  const IntVec A2 = {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
  const IntVec Cx = {0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 1, 1};
  const IntVec B = {0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1};
  // 60 observations, 30 and 30, against one observation moved: they agree (index 0.933), but
  // each chain keeps its own group sizes.
  IntVec big(60, 0), moved(60, 0);
  std::fill(big.begin() + 30, big.end(), 1);
  std::fill(moved.begin() + 29, moved.end(), 1);
  // agreement holds the pairs in the order the summary lists them, (1, 2), (1, 3), (2, 3): k (k −
  // 1) / 2 of them for k chains and none for a single chain. problem covers two kinds of trouble:
  // different partitions, and chains that each sit still at their own group sizes.
  struct Case {
    const char* what;
    std::vector<IntVec> chains;
    bool rename;  ///< label switching within and between the chains
    std::vector<ChainAgreement> agreement;
    const char* problem;  ///< the mixing problem, or nullptr when the chains agree
  };
  const Case cases[] = {
      {"the same partition", {A, A}, false, {{1, 2, 1.0}}, nullptr},
      {"the same partition under switching labels",
       {A, A2, A},
       true,
       {{1, 2, 1.0}, {1, 3, 1.0}, {2, 3, 1.0}},
       nullptr},
      {"different groups of equal sizes, the worst pair named",
       {A, Cx, B},
       true,
       {{1, 2, 7.0 / 18}, {1, 3, -0.1}, {2, 3, 1.0 / 45}},
       "chains 1 and 3 found different groups (adjusted Rand index of their point partitions "
       "-0.100)"},
      {"one observation apart of 60",
       {big, moved},
       false,
       {{1, 2, 0.9333154537269401}},
       "each chain keeps its own value of the size of group 1"},
      {"one chain", {B}, false, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    SummaryOptions o;
    for (std::size_t k = 0; k < c.chains.size(); ++k) {
      const fs::path out = dir / ("c" + std::to_string(k + 1));
      WriteRecordedChain(KeptPartition(c.chains[k], c.rename, 10 + k), out);
      o.output_dirs.push_back(out.string());
    }
    const RunSummary s = SummariseRuns(o);
    for (std::size_t k = 0; k < c.chains.size(); ++k) {
      // The index ignores label names, so a chain recorded under switching labels still has to
      // give back its partition with 1.
      EXPECT_EQ(AdjustedRandIndex(s.chains[k].point, c.chains[k]), 1.0) << "chain " << k + 1;
    }
    ASSERT_EQ(s.agreement.size(), c.agreement.size());
    const auto files = CsvFiles(s, dir / "csv");
    std::string expected = "chain_a,chain_b,ari\r\n";
    for (std::size_t k = 0; k < c.agreement.size(); ++k) {
      EXPECT_EQ(s.agreement[k].chain_a, c.agreement[k].chain_a);
      EXPECT_EQ(s.agreement[k].chain_b, c.agreement[k].chain_b);
      EXPECT_NEAR(s.agreement[k].ari, c.agreement[k].ari, 1e-12);
      // The file is compared with the computed index, already checked within 1e-12, because the
      // last digits may differ from the hand-worked fraction.
      expected += std::to_string(c.agreement[k].chain_a) + "," +
                  std::to_string(c.agreement[k].chain_b) + "," + CsvNumber(s.agreement[k].ari) +
                  "\r\n";
    }
    if (c.chains.size() > 1) {
      EXPECT_EQ(files.at("chain_agreement.csv"), expected);
    } else {
      EXPECT_EQ(files.count("chain_agreement.csv"), 0u);
    }
    const std::string report = FormatSummary(s);
    // The case of 60 observations has a problem but not this one: its chains agree with index
    // 0.933 and differ in their sizes.
    const bool differ = c.problem != nullptr && Has(c.problem, "found different groups");
    EXPECT_EQ(s.groups_differ, differ);
    EXPECT_EQ(Has(report, "found different groups"), differ) << report;
    if (c.problem != nullptr) {
      EXPECT_FALSE(s.mixed);
      EXPECT_EQ(s.mixing_problem, c.problem);
    } else {
      // With 20 sweeps the chains may still be reported as badly mixed for another reason, so only
      // problems about groups are ruled out.
      EXPECT_FALSE(Has(s.mixing_problem, "groups")) << s.mixing_problem;
    }
    if (differ) {
      // Said first, and once.
      EXPECT_EQ(report.rfind(std::string("WARNING: chains have not mixed: ") + c.problem +
                                 ": the groups below pool partitions that differ; run longer or "
                                 "compare more chains (every pair of chains in "
                                 "chain_agreement.csv)\nGroups: ",
                             0),
                0u)
          << report;
      EXPECT_EQ(report.find("WARNING: chains have not mixed", 1), std::string::npos) << report;
    }
  }
}

/// A chain of two groups of 6 whose weight of group 1 follows 0.5 + shift + an autoregressive
/// series of correlation `rho`; its memberships stay put, or observations 1 and 7 exchange
/// groups every third sweep (the sizes stay 6 and 6).
RecordedChain WeightSeries(int sweeps, double rho, double shift, bool moving, std::uint64_t seed) {
  RecordedChain chain;
  chain.N = 12;
  chain.J = chain.D = 2;
  chain.G = 2;
  chain.CnsIndx = chain.OrdIndx = 2;
  chain.retained = {1, 2};
  ToolRng rng(seed);
  double e = 0.0;
  for (int t = 0; t < sweeps; ++t) {
    e = rho * e + std::sqrt(1.0 - rho * rho) * rng.Normal();
    const double w = 0.5 + shift + 0.01 * e;
    IntVec labels = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
    if (moving && t % 3 == 2) std::swap(labels[0], labels[6]);
    chain.labels.push_back(labels);
    chain.weights.push_back({w, 1.0 - w});
  }
  return chain;
}

TEST(tools_SummaryRun, MixingSignsNameTheQuantityTheFigureAndTheThreshold) {
  struct Case {
    const char* what;
    int sweeps;
    double rho, shift;  ///< of chain 2's weights
    bool moving1, moving2;
    double rhat_max, ess_min;
    std::vector<std::string> kinds;  ///< the kinds of signs, in order
    const char* line;                ///< a line of the report that must be there
  };
  const Case cases[] = {
      {"independent draws that agree", 400, 0.0, 0.0, true, true, 1.01, 100, {}, nullptr},
      {"a chain whose weights sit elsewhere",
       400,
       0.0,
       0.02,
       true,
       true,
       1.01,
       100,
       {"rhat", "ess"},
       "WARNING: chains have not mixed: R-hat of the weight of group "},
      {"the same under looser bars", 400, 0.0, 0.02, true, true, 1e6, 1, {}, nullptr},
      {"autocorrelated draws, enough of them to judge",
       400,
       0.97,
       0.0,
       true,
       true,
       1e6,
       100,
       {"ess"},
       "WARNING: effective sample size too small: "},
      {"too few draws for the bar",
       100,
       0.0,
       0.0,
       true,
       true,
       1e6,
       150,
       {"few_draws"},
       "Note: too few recorded draws to judge the effective sample size: 100 per chain, where an "
       "ESS of 150 per chain needs at least 300"},
      {"memberships that never move in one chain",
       400,
       0.0,
       0.0,
       false,
       true,
       1.01,
       100,
       {"stuck"},
       "Note: no observation changed group from one recorded sweep to the next in chain 1: its "
       "memberships say nothing about how sure they are (run longer, try --allocation"},
      {"memberships that never move in any chain",
       400,
       0.0,
       0.0,
       false,
       false,
       1.01,
       100,
       {"stuck"},
       "Note: no observation changed group from one recorded sweep to the next in any chain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    SummaryOptions o;
    o.rhat_max = c.rhat_max;
    o.ess_min = c.ess_min;
    const RecordedChain chains[] = {WeightSeries(c.sweeps, c.rho, 0.0, c.moving1, 3),
                                    WeightSeries(c.sweeps, c.rho, c.shift, c.moving2, 4)};
    for (int k = 0; k < 2; ++k) {
      const fs::path out = dir / ("c" + std::to_string(k + 1));
      WriteRecordedChain(chains[k], out);
      o.output_dirs.push_back(out.string());
    }
    const RunSummary s = SummariseRuns(o);
    std::vector<std::string> kinds;
    bool warned = false;
    for (const MixingSign& sign : s.signs) {
      if (kinds.empty() || kinds.back() != sign.kind) kinds.push_back(sign.kind);
      warned = warned || sign.warning;
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(s.mixed, !warned);
    const std::string report = FormatSummary(s);
    EXPECT_EQ(Has(report, "WARNING"), warned) << report;
    if (c.line != nullptr) {
      EXPECT_TRUE(Has(report, c.line)) << report;
    }
    // Each sign is a line of warnings.csv with its figure and threshold.
    CsvFiles(s, dir / "csv");
    const CsvTable table = ReadCsvFile(dir / "csv/warnings.csv");
    EXPECT_EQ(table.header,
              (std::vector<std::string>{"sign", "severity", "kind", "measure", "quantity", "group",
                                        "chains", "value", "threshold", "message"}));
    ASSERT_EQ(table.rows.size(), s.signs.size());
    for (std::size_t k = 0; k < s.signs.size(); ++k) {
      const MixingSign& sign = s.signs[k];
      EXPECT_EQ(Cell(table, k, "severity"), sign.warning ? "warning" : "note");
      EXPECT_EQ(Cell(table, k, "value"), CsvNumber(sign.value));
      if (sign.kind == "rhat" || sign.kind == "ess") {
        EXPECT_TRUE(Cell(table, k, "quantity") == "weight" || Cell(table, k, "quantity") == "size");
        EXPECT_GT(sign.kind == "rhat" ? sign.value : sign.threshold,
                  sign.kind == "rhat" ? sign.threshold : sign.value);
      }
      if (sign.kind == "ess") {
        EXPECT_EQ(Cell(table, k, "threshold"), "200");  // 100 per chain of 2
        // At this efficiency the bar needs this many draws per chain, and no fewer than 200.
        EXPECT_GE(s.draws_needed, 100.0 * c.sweeps * 2 / sign.value - 10);
      }
      if (sign.kind == "stuck") {
        EXPECT_EQ(Cell(table, k, "chains"), c.moving2 ? "1" : "1 2");
      }
    }
  }
}

TEST(tools_SummaryRun, ChainsThatAgreeOnTheAnswerHaveTheirGroupsRhatAsANote) {
  // Diagnostics over all chains of the size of group 1 (R-hat 1.08, each chain's mean 100 and
  // 101.5) and of the log-likelihood, beside the chains' agreement.
  struct Case {
    const char* what;
    int chains;
    double ari;                      ///< of the chains' point partitions (two chains)
    double loglik_rhat;              ///< NaN: no log-likelihood
    std::vector<std::string> signs;  ///< kind and severity of each
  };
  const double none = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"chains that agree on the groups and the log-likelihood", 2, 0.99, 1.005, {"rhat note"}},
      {"the log-likelihood has not mixed, and drifts in chain 2",
       2,
       0.99,
       1.05,
       {"rhat warning", "rhat warning", "drift note"}},
      {"no log-likelihood to tell", 2, 0.99, none, {"rhat warning"}},
      {"chains that found different groups", 2, 0.5, 1.005, {"modes warning", "rhat warning"}},
      {"one chain", 1, 1.0, 1.005, {"rhat warning"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunSummary s;
    s.chains.resize(static_cast<std::size_t>(c.chains));
    for (ChainSummary& chain : s.chains) {
      chain.sweeps = 300;
      chain.moves = 40;
    }
    s.diagnostic_sweeps = 300;
    if (c.chains == 2) s.agreement = {{1, 2, c.ari}};
    const auto row = [](int chain, const char* quantity, double mean, double rhat) {
      DiagnosticRow r;
      r.chain = chain;
      r.quantity = quantity;
      r.group = std::string(quantity) == "size" ? 1 : 0;
      r.mean = mean;
      r.rhat = rhat;
      r.ess_bulk = r.ess_tail = 1000;
      return r;
    };
    s.diagnostics = {row(1, "size", 100, none), row(0, "size", 100.75, 1.08)};
    if (c.chains == 2) s.diagnostics.push_back(row(2, "size", 101.5, none));
    if (!std::isnan(c.loglik_rhat)) {
      s.diagnostics.push_back(row(0, "loglik", -500, c.loglik_rhat));
      // Chain 2's own split R-hat of the log-likelihood is above the bar.
      for (int k = 1; k <= c.chains; ++k) {
        s.diagnostics.push_back(row(k, "loglik", -500, k == 2 ? 2.04 : 1.0));
      }
    }
    JudgeMixing(s, SummaryOptions{});
    std::vector<std::string> signs;
    for (const MixingSign& sign : s.signs) {
      signs.push_back(sign.kind + (sign.warning ? " warning" : " note"));
    }
    EXPECT_EQ(signs, c.signs);
    EXPECT_EQ(s.settled, c.signs == std::vector<std::string>{"rhat note"});
    const std::string report = FormatSummary(s);
    if (s.settled) {
      EXPECT_TRUE(s.mixed);
      EXPECT_FALSE(Has(report, "WARNING")) << report;
      EXPECT_TRUE(Has(report,
                      "Note: the chains agree on the groups (adjusted Rand index at least 0.9 for "
                      "every pair) and on the log-likelihood (R-hat at most 1.01), but R-hat of "
                      "the size of group 1 is 1.080, above 1.01: a few observations are grouped "
                      "differently in each chain, and the chains' means of the size of group 1 "
                      "differ by 1.5 observations (diagnostics.csv)\n"))
          << report;
    } else {
      EXPECT_FALSE(s.mixed);
      EXPECT_TRUE(Has(report, "WARNING: chains have not mixed: R-hat of the ")) << report;
    }
    EXPECT_EQ(
        Has(report,
            "Note: the log-likelihood drifts within chain 2 (its own split R-hat 2.040, above "
            "1.01): the chain had not settled when sampling began; lengthen --Burnin"),
        c.loglik_rhat == 1.05)
        << report;
  }
}

TEST(tools_SummaryRun, OneGroup) {
  TempDir dir;
  RecordedChain chain;
  chain.N = 5;
  chain.J = chain.D = 2;
  chain.G = 1;
  chain.CnsIndx = chain.OrdIndx = 2;
  chain.retained = {1, 2};
  for (int t = 0; t < 30; ++t) {
    // Parentheses matter: IntVec{5, 0} would be the two labels 5 and 0.
    chain.labels.push_back(IntVec(5, 0));
    chain.weights.push_back({1.0});
  }
  WriteRecordedChain(chain, dir / "out");
  SummaryOptions o;
  o.output_dirs = {(dir / "out").string()};
  const RunSummary s = SummariseRuns(o);
  EXPECT_EQ(s.point.groups, 1);
  EXPECT_EQ(s.point.loss.vi, 0.0);
  EXPECT_EQ(s.groups[0].size.mean, 5.0);
  EXPECT_TRUE(std::isnan(s.groups[0].weight_rhat));  // constant
  // An R-hat that is NaN because nothing varies must not count as poor mixing.
  EXPECT_TRUE(s.mixed);
  EXPECT_EQ(s.membership[4][0], 1.0);
  const auto files = CsvFiles(s, dir / "csv");
  EXPECT_EQ(files.count("parameters.csv"), 0u);  // no lambdaNew.txt
  // Adding 2 to the result of find steps over the CR LF of the header line. Constant draws leave
  // spreads of 0 and quantiles equal to the mean, with NA in the last three fields.
  EXPECT_EQ(files.at("groups.csv").substr(files.at("groups.csv").find("\r\n") + 2),
            "1,1,0,1,1,1,5,0,5,5,5,NA,NA,NA\r\n");
}

// -----------------------------------------------------------------------------------------------
// The log-likelihood of the recorded sweeps, and the modes of the chains

/// `chain` (of ChainKeeping) with intercepts 0.4 k − 0.3 + 0.05 v and loadings 0.3 for true group
/// k and variable v, and thresholds 0, 0.8 + t / 100 of the ordinal variable 3 (variable 4 has
/// two categories: 0 alone) in sweep t, written again into `run`/Output.
RecordedChain WithThresholds(RecordedChain chain, const fs::path& run) {
  const double inf = std::numeric_limits<double>::infinity();
  int maxK = 0;
  for (int p = chain.CnsIndx; p < chain.OrdIndx; ++p) {
    maxK = std::max(maxK, chain.retained[p] == 3 ? 3 : 2);
  }
  for (std::size_t t = 0; t < chain.lambda.size(); ++t) {
    DoubleMat& lambda = chain.lambda[t];
    for (int g = 0; g < chain.G; ++g) {
      const double k = std::floor(lambda[g][0] / 10);
      int d = 0;
      for (int v : chain.retained) {
        for (int c = 0; c < (v == 5 ? 2 : 1); ++c, ++d) {
          lambda[g][2 * d] = 0.4 * k - 0.3 + 0.05 * v;
          lambda[g][2 * d + 1] = 0.3;
        }
      }
    }
    DoubleMat gam(chain.OrdIndx, maxK + 1);
    for (int p = chain.CnsIndx; p < chain.OrdIndx; ++p) {
      const int K = chain.retained[p] == 3 ? 3 : 2;
      gam[p][0] = -inf;
      gam[p][1] = 0.0;
      if (K == 3) gam[p][2] = 0.8 + static_cast<double>(t) / 100;
      gam[p][K] = inf;
    }
    chain.thresholds.push_back(gam);
  }
  WriteRecordedChain(chain, run / "Output");
  return chain;
}

/// The rows of a text matrix file.
DoubleMat ReadMatrixText(const fs::path& file, int rows, int cols) {
  std::istringstream in(ReadText(file));
  DoubleMat m(rows, cols);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) in >> m[i][j];
  }
  return m;
}

TEST(tools_SummaryLoglik, EverySweepScoredByTheLibraryOnTheVariablesOfEveryChain) {
  TempDir dir;
  // Chain 1 kept all five variables, chain 2 all but variable 1: both are scored on variables
  // 2 (continuous), 3, 4 (ordinal of 3 and 2 categories) and 5 (nominal of 3).
  const RecordedChain a =
      WithThresholds(ChainKeeping({1, 2, 3, 4, 5}, 30, 11, 5, dir / "a"), dir / "a");
  const RecordedChain b =
      WithThresholds(ChainKeeping({2, 3, 4, 5}, 25, 12, 5, dir / "b"), dir / "b");
  velmora::Layout L;
  L.N = kN;
  L.J = 4;
  L.D = 5;
  L.Q = 1;
  L.G = kG;
  L.CnsIndx = 1;
  L.OrdIndx = 3;
  L.nOrd = 2;
  L.nNom = 1;
  L.maxKord = 3;
  L.Kord = {3, 2};
  L.Knom = {3};
  L.nom_J = {3};
  L.nom_D = {3};
  const DoubleMat data = ReadMatrixText(dir / "a/Input/Y.txt", kN, 5);
  DoubleMat Y(kN, 4);
  for (int i = 0; i < kN; ++i) {
    for (int j = 0; j < 4; ++j) Y[i][j] = data[i][j + 1];
  }
  // Sweep t of `chain` by hand, from its draws as the record files hold them: its latent
  // columns `d_of` and threshold rows `row_of` of the common variables.
  const auto written = [](double x) {
    std::string text;
    AppendDouble(text, x);
    return std::stod(text);
  };
  const auto by_hand = [&](const RecordedChain& chain, std::size_t t, const IntVec& d_of,
                           const IntVec& row_of) {
    DoubleArray3d lambda(kG, DoubleMat(5, 2));
    for (int g = 0; g < kG; ++g) {
      for (int d = 0; d < 5; ++d) {
        lambda[g][d][0] = written(chain.lambda[t][g][2 * d_of[d]]);
        lambda[g][d][1] = written(chain.lambda[t][g][2 * d_of[d] + 1]);
      }
    }
    const DoubleVec inv_psi = {written(chain.precisions[t][d_of[0]]), 1, 1, 1, 1};
    DoubleMat gam(3, 4);
    for (int j = 0; j < 2; ++j) {
      for (int k = 0; k < 4; ++k) gam[1 + j][k] = written(chain.thresholds[t][row_of[j]][k]);
    }
    DoubleVec pi;
    for (double w : chain.weights[t]) pi.push_back(written(w));
    const ObservedLogLikelihood loglik(L, lambda, inv_psi, pi, gam);
    double total = 0.0;
    for (int i = 0; i < kN; ++i) total += loglik(Y[i]);
    return total;
  };
  SummaryOptions o;
  o.output_dirs = {(dir / "a/Output").string(), (dir / "b/Output").string()};
  const RunSummary s = SummariseRuns(o);
  ASSERT_TRUE(s.has_loglik);
  EXPECT_EQ(s.loglik_variables, 4);
  ASSERT_EQ(s.chains[0].loglik.size(), 30u);
  ASSERT_EQ(s.chains[1].loglik.size(), 25u);
  for (std::size_t t : {0u, 7u, 24u}) {
    EXPECT_EQ(s.chains[0].loglik[t], by_hand(a, t, {1, 2, 3, 4, 5}, {2, 3})) << t;
    EXPECT_EQ(s.chains[1].loglik[t], by_hand(b, t, {0, 1, 2, 3, 4}, {1, 2})) << t;
  }
  EXPECT_TRUE(std::isfinite(s.chains[0].mean_loglik));
  // The same on any number of threads; the file holds every sweep, numbered as relabelling.csv.
  o.threads = 3;
  const RunSummary threaded = SummariseRuns(o);
  EXPECT_EQ(threaded.chains[0].loglik, s.chains[0].loglik);
  EXPECT_EQ(threaded.chains[1].loglik, s.chains[1].loglik);
  CsvFiles(s, dir / "csv");
  const CsvTable table = ReadCsvFile(dir / "csv/loglik.csv");
  EXPECT_EQ(table.header, (std::vector<std::string>{"chain", "sweep", "loglik"}));
  ASSERT_EQ(table.rows.size(), 55u);
  EXPECT_EQ(table.rows[31], (std::vector<std::string>{"2", "2", CsvNumber(s.chains[1].loglik[1])}));
  EXPECT_EQ(std::stod(table.rows[7][2]), s.chains[0].loglik[7]);
  // A row of diagnostics per chain and over all chains; the mean per chain in the report.
  int rows = 0;
  for (const DiagnosticRow& row : s.diagnostics) {
    if (row.quantity != "loglik") continue;
    ++rows;
    if (row.chain == 1) {
      EXPECT_DOUBLE_EQ(row.mean, s.chains[0].mean_loglik);
    }
    if (row.chain == 0) {
      EXPECT_FALSE(std::isnan(row.rhat));
    }
  }
  EXPECT_EQ(rows, 3);
  char line[200];
  std::snprintf(line, sizeof line,
                "Log-likelihood of the observed data (4 variables retained in every chain), mean "
                "over the recorded sweeps: chain 1 %.4f, chain 2 %.4f (loglik.csv)\n",
                s.chains[0].mean_loglik, s.chains[1].mean_loglik);
  EXPECT_TRUE(Has(FormatSummary(s), line)) << FormatSummary(s);

  // Records that do not fit the layout are refused, naming the file.
  const struct {
    const char* file;
    const char* text;  ///< appended
    const char* message;
  } bad[] = {
      {"b/Output/GamNew.txt", "0.5\n", "GamNew.txt is malformed: it holds 301 numbers"},
      {"b/Output/lambdaNew.txt", "0.5\n", "lambdaNew.txt is malformed: it holds 1001 numbers"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.file);
    const std::string kept = ReadText(dir / c.file);
    WriteText(dir / c.file, kept + c.text);
    const std::string stop = velmora::testing::StopText([&] { SummariseRuns(o); });
    EXPECT_TRUE(Has(stop, c.message)) << stop;
    WriteText(dir / c.file, kept);
  }
  // One sweep more of thresholds than of labels.
  WriteText(dir / "b/Output/GamNew.txt",
            ReadText(dir / "b/Output/GamNew.txt") + "0 0 0 0\n-inf 0 0.8 inf\n-inf 0 inf 0\n");
  EXPECT_TRUE(Has(velmora::testing::StopText([&] { SummariseRuns(o); }),
                  "The record files of chain 2 disagree"));
}

TEST(tools_SummaryLoglik, GroupPrecisionsAreReadInTheFormRunOptionsNames) {
  // The reference run with --precisions group (tests/golden/group): 3 groups, 2 continuous
  // columns after the selection, 4 recorded sweeps.
  const fs::path golden = fs::path(VELMORA_SOURCE_DIR) / "tests/golden/group";
  TempDir dir;
  fs::create_directories(dir / "run/Output");
  fs::copy(golden / "Input", dir / "run/Input", fs::copy_options::recursive);
  std::istringstream words(ReadText(golden / "options.txt"));
  std::vector<std::string> args;
  for (std::string word; words >> word;) args.push_back(word);
  ASSERT_EQ(RunProgram("src/velmora", args, dir / "run").status, 0);
  const fs::path out = dir / "run/Output";
  const std::string group_records = ReadText(out / "invPsiNew.txt");
  const std::string options = ReadText(out / "RunOptions.txt");
  constexpr int kGroups = 3, kCns = 2, kSweeps = 4;

  // The reader gives group g's precision of column d from place g · CnsIndx + d of each sweep.
  std::vector<double> recorded;
  std::istringstream numbers(group_records);
  for (double x; numbers >> x;) recorded.push_back(x);
  ASSERT_EQ(recorded.size(), static_cast<std::size_t>(kSweeps * kGroups * kCns));
  const ChainLayout own = {40, 10, 14, 2, kGroups, kCns, 6};
  IntVec retained;
  std::istringstream kept(ReadText(out / "VarsRetained.txt"));
  for (int v; kept >> v;) retained.push_back(v);
  const std::vector<char> scored(12, 1);
  const RestrictedModel m =
      RestrictChain(own, retained, scored, {0, 0, 0, 4, 4, 4, 4, 4, 3, 2, 4, 3});
  constexpr std::uintmax_t kWhole = std::numeric_limits<std::uintmax_t>::max();
  SweepModelReader reader(out, own, m, kWhole, kWhole, kWhole);
  EXPECT_EQ(reader.PrecisionGroups(), kGroups);
  for (int t = 0; t < kSweeps; ++t) {
    ASSERT_TRUE(reader.ReadLoadings() && reader.ReadPrecisions(false));
    for (int g = 0; g < kGroups; ++g) {
      for (int d = 0; d < kCns; ++d) {
        EXPECT_EQ(reader.Precision(d, g), recorded[(t * kGroups + g) * kCns + d]);
      }
    }
  }

  // Every group given group 1's precisions, in either form, gives the same log-likelihood, and
  // not that of the groups' own.
  SummaryOptions o;
  o.output_dirs = {out.string()};
  const RunSummary own_precisions = SummariseRuns(o);
  ASSERT_TRUE(own_precisions.has_loglik && own_precisions.has_parameters);
  // parameters.csv's precisions (the run's columns are not standardised): relabelling permutes
  // the groups of a sweep, so their sum over the groups is the recorded sum over groups / T.
  for (int d = 0; d < kCns; ++d) {
    double recorded_sum = 0.0, summarised_sum = 0.0;
    for (int t = 0; t < kSweeps; ++t) {
      for (int g = 0; g < kGroups; ++g) recorded_sum += recorded[(t * kGroups + g) * kCns + d];
    }
    for (const ParameterRow& row : own_precisions.parameters) {
      if (row.latent == d + 1) summarised_sum += row.precision_mean;
    }
    EXPECT_NEAR(summarised_sum, recorded_sum / kSweeps, 1e-9 * summarised_sum);
  }
  for (const ParameterRow& row : own_precisions.parameters) {
    EXPECT_EQ(std::isnan(row.precision_mean), row.latent > kCns) << row.latent;
  }
  std::string first_group, shared;
  for (int t = 0; t < kSweeps; ++t) {
    std::string block;
    for (int d = 0; d < kCns; ++d) block += CsvNumber(recorded[t * kGroups * kCns + d]) + "\n";
    shared += block;
    for (int g = 0; g < kGroups; ++g) first_group += block;
  }
  WriteText(out / "invPsiNew.txt", first_group);
  const RunSummary equal = SummariseRuns(o);
  const std::size_t line = options.find("precisions = group\n");
  ASSERT_NE(line, std::string::npos);
  std::string shared_options = options;
  shared_options.erase(line, std::string("precisions = group\n").size());
  WriteText(out / "RunOptions.txt", shared_options);
  WriteText(out / "invPsiNew.txt", shared);
  const RunSummary shared_form = SummariseRuns(o);
  EXPECT_EQ(shared_form.chains[0].loglik, equal.chains[0].loglik);
  // The group form with the default prior of the precisions gets a note; the shared form none.
  const auto prior_note = [](const RunSummary& s) {
    return std::count_if(s.notes.begin(), s.notes.end(), [](const std::string& note) {
      return note.starts_with(
          "chain 1 ran --precisions group with the default prior of the "
          "precisions (--beta1 7 --beta2 7)");
    });
  };
  EXPECT_EQ(prior_note(own_precisions), 1);
  EXPECT_EQ(prior_note(shared_form), 0);
  EXPECT_NE(own_precisions.chains[0].loglik, equal.chains[0].loglik);

  // Records of the other form than RunOptions.txt says are refused, naming the option.
  WriteText(out / "invPsiNew.txt", group_records);
  EXPECT_TRUE(Has(velmora::testing::StopText([&] { SummariseRuns(o); }),
                  "invPsiNew.txt holds 6 precisions per recorded sweep (the form of --precisions "
                  "group), but the run's RunOptions.txt says precisions = shared, with 2 per "
                  "sweep"));
  WriteText(out / "RunOptions.txt", options);
  WriteText(out / "invPsiNew.txt", shared);
  EXPECT_TRUE(Has(velmora::testing::StopText([&] { SummariseRuns(o); }),
                  "invPsiNew.txt holds 2 precisions per recorded sweep (the form of --precisions "
                  "shared), but the run's RunOptions.txt says precisions = group, with 6 per "
                  "sweep"));
}

TEST(tools_SummaryLoglik, ScoredSweepsAreEvenlySpacedAndEndAtTheLast) {
  const struct {
    int sweeps, k;
    IntVec scored;
  } cases[] = {
      {10, 3, {3, 6, 10}},      {10, 1, {10}},        {10, 5, {2, 4, 6, 8, 10}},
      {30, 4, {7, 15, 22, 30}}, {4, 4, {1, 2, 3, 4}}, {4, 9, {1, 2, 3, 4}},
      {4, 0, {1, 2, 3, 4}},     {1, 1, {1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScoredSweeps(c.sweeps, c.k), c.scored) << c.sweeps << " sweeps, k " << c.k;
  }
}

TEST(tools_SummaryLoglik, PointwiseValuesSweepSubsetsAndVariablesToScoreOn) {
  TempDir dir;
  // Chain 1 kept all five variables, chain 2 all but variable 1.
  WithThresholds(ChainKeeping({1, 2, 3, 4, 5}, 30, 11, 5, dir / "a"), dir / "a");
  WithThresholds(ChainKeeping({2, 3, 4, 5}, 25, 12, 5, dir / "b"), dir / "b");
  SummaryOptions o;
  o.output_dirs = {(dir / "a/Output").string(), (dir / "b/Output").string()};
  const RunSummary all = SummariseRuns(o);
  EXPECT_FALSE(all.has_pointwise);
  EXPECT_EQ(CsvFiles(all, dir / "plain").count("pointwise.csv"), 0u);

  // Each observation's term, in order, sums to the sweep's value; the file round-trips them.
  o.pointwise = true;
  const RunSummary s = SummariseRuns(o);
  ASSERT_TRUE(s.has_pointwise);
  const std::size_t N = kN;
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_EQ(s.chains[c].loglik, all.chains[c].loglik);
    ASSERT_EQ(s.chains[c].pointwise.size(), s.chains[c].loglik.size() * N);
    for (std::size_t t = 0; t < s.chains[c].loglik.size(); ++t) {
      double total = 0.0;
      for (std::size_t i = 0; i < N; ++i) total += s.chains[c].pointwise[t * N + i];
      EXPECT_EQ(total, s.chains[c].loglik[t]) << "chain " << c + 1 << " sweep " << t + 1;
    }
  }
  CsvFiles(s, dir / "csv");
  const CsvTable table = ReadCsvFile(dir / "csv/pointwise.csv");
  ASSERT_EQ(table.header.size(), N + 2);
  EXPECT_EQ(table.header[0], "chain");
  EXPECT_EQ(table.header[1], "sweep");
  EXPECT_EQ(table.header[2], "y1");
  EXPECT_EQ(table.header[N + 1], "y" + std::to_string(N));
  ASSERT_EQ(table.rows.size(), 55u);
  EXPECT_EQ(table.rows[31][0], "2");
  EXPECT_EQ(table.rows[31][1], "2");
  for (std::size_t i = 0; i < N; ++i) {
    EXPECT_EQ(std::stod(table.rows[31][i + 2]), s.chains[1].pointwise[N + i]);
  }

  // --loglik-sweeps: the same values at the evenly spaced sweeps, in both files and the modes;
  // no diagnostics of the log-likelihood, which is no longer a chain's series.
  o.loglik_sweeps = 5;
  const RunSummary some = SummariseRuns(o);
  EXPECT_TRUE(some.loglik_subset);
  double total = 0.0;
  for (std::size_t c = 0; c < 2; ++c) {
    const IntVec expected = c == 0 ? IntVec{6, 12, 18, 24, 30} : IntVec{5, 10, 15, 20, 25};
    EXPECT_EQ(some.chains[c].loglik_sweep, expected);
    for (std::size_t k = 0; k < expected.size(); ++k) {
      const std::size_t t = static_cast<std::size_t>(expected[k] - 1);
      EXPECT_EQ(some.chains[c].loglik[k], all.chains[c].loglik[t]);
      total += some.chains[c].loglik[k];
      for (std::size_t i = 0; i < N; ++i) {
        EXPECT_EQ(some.chains[c].pointwise[k * N + i], s.chains[c].pointwise[t * N + i]);
      }
    }
  }
  ASSERT_EQ(some.modes.size(), 1u);
  EXPECT_DOUBLE_EQ(some.modes[0].mean_loglik, total / 10.0);
  for (const DiagnosticRow& row : some.diagnostics) EXPECT_NE(row.quantity, "loglik");
  const auto files = CsvFiles(some, dir / "some");
  const CsvTable loglik = ReadCsvFile(dir / "some/loglik.csv");
  ASSERT_EQ(loglik.rows.size(), 10u);
  EXPECT_EQ(loglik.rows[6],
            (std::vector<std::string>{"2", "10", CsvNumber(all.chains[1].loglik[9])}));
  EXPECT_EQ(ReadCsvFile(dir / "some/pointwise.csv").rows[6][1], "10");
  EXPECT_TRUE(Has(files.at("summary.txt"), "mean over the scored sweeps (--loglik-sweeps)"));

  // --variables: those retained in every chain give the default; fewer give another value.
  o.loglik_sweeps = 0;
  o.pointwise = false;
  const fs::path list = dir / "variables.txt";
  WriteText(list, "2\n3\n4\n5\n");
  o.variables_file = list.string();
  const RunSummary same = SummariseRuns(o);
  EXPECT_EQ(same.chains[0].loglik, all.chains[0].loglik);
  EXPECT_EQ(same.chains[1].loglik, all.chains[1].loglik);
  WriteText(list, "5\n2\n");
  const RunSummary two = SummariseRuns(o);
  EXPECT_EQ(two.loglik_variables, 2);
  EXPECT_TRUE(std::isfinite(two.chains[1].mean_loglik));
  EXPECT_GT(two.chains[1].mean_loglik, all.chains[1].mean_loglik);
  EXPECT_TRUE(Has(FormatSummary(two), "(2 variables listed by --variables)"));

  // Refusals name the option, the file and what is wrong.
  const struct {
    const char* text;  ///< of the list; null: no file
    const char* message;
  } bad[] = {
      {"2\n1\n", "lists variable 1, but chain 2 ("},
      {"2\n6\n", "a whole number from 1 to 5 is expected"},
      {"2\n2\n", "lists variable 2 twice"},
      {"", "lists no variable"},
      {nullptr, "the file does not exist"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.message);
    fs::remove(list);
    if (c.text != nullptr) WriteText(list, c.text);
    const std::string stop = velmora::testing::StopText([&] { SummariseRuns(o); });
    EXPECT_TRUE(Has(stop, c.message)) << stop;
    EXPECT_TRUE(Has(stop, list.string())) << stop;
  }
  // --pointwise when the log-likelihood cannot be computed.
  o.variables_file.clear();
  o.pointwise = true;
  fs::rename(dir / "a/Input/Y.txt", dir / "Y.txt");
  const std::string stop = velmora::testing::StopText([&] { SummariseRuns(o); });
  EXPECT_TRUE(Has(stop, "--pointwise: the log-likelihood of the observations cannot be computed"))
      << stop;
}

TEST(tools_SummaryLoglik, ProfilesAreTheModelsGroupQuantitiesOverTheSweeps) {
  TempDir dir;
  // The chains of the test above: variable 1 is removed in chain 2; groups 1–3 are never empty,
  // group 4 always.
  const RecordedChain a =
      WithThresholds(ChainKeeping({1, 2, 3, 4, 5}, 30, 11, 5, dir / "a"), dir / "a");
  const RecordedChain b =
      WithThresholds(ChainKeeping({2, 3, 4, 5}, 25, 12, 5, dir / "b"), dir / "b");
  SummaryOptions o;
  o.output_dirs = {(dir / "a/Output").string(), (dir / "b/Output").string()};
  const RunSummary s = SummariseRuns(o);
  ASSERT_EQ(s.pooled_draws, 55);
  const auto row_of = [&](int group, int variable, int category) {
    for (const ProfileRow& row : s.profiles) {
      if (row.group == group && row.variable == variable && row.category == category) return row;
    }
    ADD_FAILURE() << group << " " << variable << " " << category;
    return ProfileRow{};
  };
  const auto files = CsvFiles(s, dir / "csv");
  const CsvTable profiles = ReadCsvFile(dir / "csv/profiles.csv");
  const CsvTable parameters = ReadCsvFile(dir / "csv/parameters.csv");
  for (int g = 1; g <= 3; ++g) {
    SCOPED_TRACE(g);
    // The continuous variable 2: the intercept's summary of parameters.csv (latent column 1).
    const std::size_t p = static_cast<std::size_t>(g - 1) * 5;
    ASSERT_EQ(Cell(parameters, p, "variable"), "2");
    for (std::size_t r = 0; r < profiles.rows.size(); ++r) {
      if (Cell(profiles, r, "group") != std::to_string(g)) continue;
      if (Cell(profiles, r, "variable") == "2") {
        EXPECT_EQ(Cell(profiles, r, "mean"), Cell(parameters, p, "intercept_mean"));
        EXPECT_EQ(Cell(profiles, r, "q05"), Cell(parameters, p, "intercept_q05"));
        EXPECT_EQ(Cell(profiles, r, "q95"), Cell(parameters, p, "intercept_q95"));
      }
      // Variable 1, removed in chain 2: no model quantity, the members' mean still.
      if (Cell(profiles, r, "variable") == "1") {
        EXPECT_EQ(Cell(profiles, r, "mean"), "NA");
        EXPECT_EQ(Cell(profiles, r, "q95"), "NA");
        EXPECT_NE(Cell(profiles, r, "members_mean"), "NA");
      }
    }
    // Each categorical variable's probabilities sum to 1 in every sweep, so their means do.
    for (const auto& [variable, K] : {std::pair{3, 3}, {4, 2}, {5, 3}}) {
      double total = 0.0;
      for (int k = 1; k <= K; ++k) {
        const ProfileRow row = row_of(g, variable, k);
        EXPECT_GT(row.mean, 0.0);
        EXPECT_LE(row.q05, row.mean);
        EXPECT_LE(row.mean, row.q95);
        total += row.mean;
      }
      EXPECT_NEAR(total, 1.0, 1e-9) << variable;
    }
  }
  // The empty group has no model quantity either.
  EXPECT_TRUE(std::isnan(row_of(4, 2, 0).mean));
  EXPECT_TRUE(std::isnan(row_of(4, 3, 1).q05));
  EXPECT_TRUE(Has(FormatSummary(s),
                  "profiles.csv: the model's columns (mean, q05, q95) of 1 "
                  "variables removed in some chain are NA"));

  // P(grade = k | group 2) recomputed with the library from a model of grade alone, over the
  // sweeps of both chains through the summary's relabelling: grade is latent column 3 and
  // threshold row 3 of chain 1, column 2 and row 2 of chain 2.
  const auto written = [](double x) {
    std::string text;
    AppendDouble(text, x);
    return std::stod(text);
  };
  velmora::Layout L;
  L.N = kN;
  L.J = 1;
  L.D = 1;
  L.Q = 1;
  L.G = kG;
  L.OrdIndx = 1;
  L.nOrd = 1;
  L.maxKord = 3;
  L.Kord = {3};
  double sums[3] = {0, 0, 0};
  int sweep = 0;
  for (const auto& [chain, d] : {std::pair{&a, 2}, {&b, 1}}) {
    for (std::size_t t = 0; t < chain->lambda.size(); ++t, ++sweep) {
      DoubleArray3d lambda(kG, DoubleMat(1, 2));
      DoubleVec pi;
      for (int g = 0; g < kG; ++g) {
        lambda[g][0][0] = written(chain->lambda[t][g][2 * d]);
        lambda[g][0][1] = written(chain->lambda[t][g][2 * d + 1]);
        pi.push_back(written(chain->weights[t][g]));
      }
      DoubleMat gam(1, 4);
      for (int k = 0; k < 4; ++k) gam[0][k] = written(chain->thresholds[t][d][k]);
      const ObservedLogLikelihood grade(L, lambda, DoubleVec{1.0}, pi, gam);
      int raw = 0;
      while (s.relabelling[static_cast<std::size_t>(sweep) * kG + raw] != 1) ++raw;
      for (int k = 1; k <= 3; ++k) {
        const double y = k;
        sums[k - 1] += std::exp(grade.GroupLogDensity(&y, raw));
      }
    }
  }
  // The summary's closed form against the likelihood's quadrature.
  for (int k = 1; k <= 3; ++k) EXPECT_NEAR(row_of(2, 3, k).mean, sums[k - 1] / 55, 1e-8) << k;
}

/// A run folder of 12 observations of two continuous variables, the first near 0 for
/// observations 1–6 and near 3 for 7–12, with a chain of G 2 and Q 1 that keeps `labels` in its
/// 20 recorded sweeps: its groups' intercepts are the means of their observations, its
/// loadings 0.2 and its precisions 4.
void KeptPartitionRun(const IntVec& labels, std::uint64_t seed, const fs::path& run) {
  RecordedChain chain = KeptPartition(labels, false, seed);
  double y[12][2];
  std::string text;
  for (int i = 0; i < 12; ++i) {
    y[i][0] = (i < 6 ? 0.0 : 3.0) + 0.1 * (i % 3) - 0.1;
    y[i][1] = 0.2 * ((i * 7) % 5) - 0.4;
    for (double x : y[i]) {
      AppendDouble(text, x);
      text += '\t';
    }
    text += '\n';
  }
  fs::create_directories(run / "Input");
  WriteText(run / "Input/Y.txt", text);
  DoubleMat lambda(2, 4);
  for (int g = 0; g < 2; ++g) {
    for (int v = 0; v < 2; ++v) {
      double sum = 0.0, n = 0.0;
      for (int i = 0; i < 12; ++i) {
        if (labels[i] != g) continue;
        sum += y[i][v];
        n += 1.0;
      }
      lambda[g][2 * v] = sum / n;
      lambda[g][2 * v + 1] = 0.2;
    }
  }
  for (std::size_t t = 0; t < chain.labels.size(); ++t) {
    chain.lambda.push_back(lambda);
    chain.precisions.push_back({4.0, 4.0});
  }
  WriteRecordedChain(chain, run / "Output");
}

/// groups.csv without its last three columns (the R-hat and ESS of the weights, which take every
/// chain whatever the pooling).
std::string WithoutWeightDiagnostics(const std::string& csv) {
  std::string out;
  std::size_t start = 0;
  while (start < csv.size()) {
    const std::size_t end = csv.find('\n', start);
    const std::string line = csv.substr(start, end - start);
    std::size_t cut = line.size();
    for (int k = 0; k < 3; ++k) cut = line.rfind(',', cut - 1);
    out += line.substr(0, cut) + "\n";
    start = end + 1;
  }
  return out;
}

TEST(tools_SummaryModes, TheAnswerComesFromTheModeOfHighestLogLikelihood) {
  // Chain 1 keeps the partition of the data, {1–6}{7–12}; chain 2 one that mixes them, with
  // group means that fit worse. They are two modes; chain 1's is the better.
  const IntVec A = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
  const IntVec B = {0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1};
  TempDir dir;
  KeptPartitionRun(B, 21, dir / "c1");
  KeptPartitionRun(A, 22, dir / "c2");
  SummaryOptions o;
  o.output_dirs = {(dir / "c1/Output").string(), (dir / "c2/Output").string()};
  const RunSummary s = SummariseRuns(o);
  ASSERT_TRUE(s.has_loglik);
  ASSERT_EQ(s.modes.size(), 2u);
  EXPECT_EQ(s.modes[0].chains, IntVec{2});
  EXPECT_EQ(s.modes[1].chains, IntVec{1});
  EXPECT_GT(s.chains[1].mean_loglik, s.chains[0].mean_loglik);
  EXPECT_DOUBLE_EQ(s.modes[0].mean_loglik, s.chains[1].mean_loglik);
  EXPECT_DOUBLE_EQ(s.modes[1].behind_best, s.chains[1].mean_loglik - s.chains[0].mean_loglik);
  EXPECT_TRUE(s.modes[0].pooled);
  EXPECT_FALSE(s.modes[1].pooled);
  EXPECT_FALSE(s.chains[0].pooled);
  EXPECT_EQ(s.pooled_draws, 20);
  EXPECT_EQ(s.point.labels, A);
  // The diagnostics still take both chains, and the text counts both.
  EXPECT_TRUE(Has(FormatSummary(s), "Diagnostics over 2 chains of ")) << FormatSummary(s);
  // The answer is chain 2's alone: the same files but those that are about every chain.
  SummaryOptions alone;
  alone.output_dirs = {o.output_dirs[1]};
  const auto files = CsvFiles(s, dir / "csv"),
             files_alone = CsvFiles(SummariseRuns(alone), dir / "csv-alone");
  for (const char* name : {"membership.csv", "profiles.csv", "parameters.csv"}) {
    EXPECT_EQ(files.at(name), files_alone.at(name)) << name;
  }
  // groups.csv too, but for the R-hat and ESS of the weights, which take every chain.
  EXPECT_EQ(WithoutWeightDiagnostics(files.at("groups.csv")),
            WithoutWeightDiagnostics(files_alone.at("groups.csv")));
  char modes[300];
  std::snprintf(
      modes, sizeof modes,
      "mode,chains,mean_loglik,behind_best,pooled\r\n1,2,%s,0,TRUE\r\n2,1,%s,%s,FALSE\r\n",
      CsvNumber(s.modes[0].mean_loglik).c_str(), CsvNumber(s.modes[1].mean_loglik).c_str(),
      CsvNumber(s.modes[1].behind_best).c_str());
  EXPECT_EQ(files.at("modes.csv"), modes);
  EXPECT_EQ(files_alone.at("modes.csv"), "mode,chains,mean_loglik,behind_best,pooled\r\n1,1," +
                                             CsvNumber(s.chains[1].mean_loglik) + ",0,TRUE\r\n");
  // Every chain is still relabelled and compared.
  EXPECT_TRUE(Has(files.at("relabelling.csv"), "\r\n1,20,1,")) << files.at("relabelling.csv");
  ASSERT_EQ(s.agreement.size(), 1u);
  EXPECT_NEAR(s.agreement[0].ari, -0.1, 1e-12);
  const std::string report = FormatSummary(s);
  EXPECT_EQ(report.rfind("Modes: the chains found 2 different partitions", 0), 0u) << report;
  for (const char* part :
       {"; mode 2 (chain 1) ",
        " below mode 1 (modes.csv)\nThe answer below is mode 1's alone, from chain 2: ",
        "(--pool all pools every chain)\nWARNING: chains have not mixed: chains 1 and 2 found "
        "different groups (adjusted Rand index of their point partitions -0.100): the groups "
        "below are those of mode 1's chains only; run longer",
        "N 12 observations, 20 recorded sweeps of 1 of the 2 chains (2)\n"}) {
    EXPECT_TRUE(Has(report, part)) << part << " in\n" << report;
  }

  // --pool all pools every chain, as a summary without modes does.
  const auto all = RunProgram("tools/velmora-summary",
                              {"--output-dir", "c1/Output", "--output-dir", "c2/Output", "--pool",
                               "all", "--threads", "2", "--write-dir", "csv-all"},
                              dir.path());
  ASSERT_EQ(all.status, 0) << all.out;
  for (const char* part :
       {"The answer below pools every chain (--pool all)", "40 recorded sweeps of 2 chains",
        "the groups below pool partitions that differ"}) {
    EXPECT_TRUE(Has(all.out, part)) << part << " in\n" << all.out;
  }
  const CsvTable pooled = ReadCsvFile(dir / "csv-all/modes.csv");
  ASSERT_EQ(pooled.rows.size(), 2u);
  EXPECT_EQ(Cell(pooled, 0, "pooled"), "TRUE");
  EXPECT_EQ(Cell(pooled, 1, "pooled"), "TRUE");
  o.pool_all = true;
  const RunSummary every = SummariseRuns(o);
  EXPECT_EQ(every.pooled_draws, 40);
  EXPECT_TRUE(every.chains[0].pooled && every.chains[1].pooled);
  EXPECT_EQ(every.modes[1].chains, IntVec{1});
  EXPECT_NE(CsvFiles(every, dir / "csv-every").at("membership.csv"), files.at("membership.csv"));
}

TEST(tools_SummaryStacked, ChainsWeighTheirWeightsOverTheirSweeps) {
  // Chain 1 keeps {1–3, 7–9}{4–6, 10–12}, chains 2 and 3 the partition of the data {1–6}{7–12}
  // (chain 3 a copy of chain 2).
  const IntVec A = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
  const IntVec B = {0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1};
  TempDir dir;
  KeptPartitionRun(B, 21, dir / "c1");
  KeptPartitionRun(A, 22, dir / "c2");
  fs::copy(dir / "c2", dir / "c3", fs::copy_options::recursive);
  const auto outputs = [&](std::initializer_list<int> chains) {
    std::vector<std::string> dirs;
    for (int c : chains) dirs.push_back((dir / ("c" + std::to_string(c)) / "Output").string());
    return dirs;
  };
  const auto stacked = [&](std::initializer_list<int> chains, const std::string& weights) {
    const fs::path file = dir / ("weights" + std::to_string(std::hash<std::string>{}(weights)));
    WriteText(file, weights);
    SummaryOptions o;
    o.output_dirs = outputs(chains);
    o.pool_stacked = true;
    o.chain_weights_file = file.string();
    return SummariseRuns(o);
  };
  const auto plain = [&](std::initializer_list<int> chains, bool pool_all) {
    SummaryOptions o;
    o.output_dirs = outputs(chains);
    o.pool_all = pool_all;
    return SummariseRuns(o);
  };

  // Weights 1 and 0: chain 1's answer alone, exactly.
  const RunSummary first =
      stacked({1, 2}, "chain,weight,elpd_loo,elpd_loo_se\n1,1,-30.5,2.25\n2,0,NA,NA\n");
  const auto files = CsvFiles(first, dir / "csv-first");
  const auto alone = CsvFiles(plain({1}, false), dir / "csv-alone");
  for (const char* name : {"membership.csv", "profiles.csv", "parameters.csv"}) {
    EXPECT_EQ(files.at(name), alone.at(name)) << name;
  }
  EXPECT_EQ(WithoutWeightDiagnostics(files.at("groups.csv")),
            WithoutWeightDiagnostics(alone.at("groups.csv")));
  EXPECT_EQ(first.point.labels, B);
  EXPECT_EQ(files.at("chain_weights.csv"),
            "chain,weight,elpd_loo,elpd_loo_se,sweeps,mode,pooled\r\n"
            "1,1,-30.5,2.25,20,2,TRUE\r\n2,0,NA,NA,20,1,FALSE\r\n");
  EXPECT_EQ(alone.count("chain_weights.csv"), 0u);
  // The modes stay those of every chain; the mode of a chain of weight 0 is not pooled.
  EXPECT_TRUE(Has(files.at("modes.csv"), "\r\n1,2,")) << files.at("modes.csv");
  EXPECT_TRUE(Has(files.at("modes.csv"), ",FALSE\r\n2,1,")) << files.at("modes.csv");
  const std::string report = FormatSummary(first);
  for (const char* part : {"\nChains weighted by stacking: 1 1.00, 2 0.00 (chain_weights.csv): ",
                           "recorded sweeps of 2 chains, weighted by stacking\n",
                           "the groups below pool partitions that differ, weighted by stacking;"}) {
    EXPECT_TRUE(Has(report, part)) << part << " in\n" << report;
  }
  EXPECT_FALSE(Has(report, "The answer below")) << report;

  // Equal weights on chains of equal length are every chain pooled (--pool all).
  const auto half = CsvFiles(stacked({2, 3}, "chain,weight\n1,0.5\n2,0.5\n"), dir / "csv-half");
  const auto all = CsvFiles(plain({2, 3}, true), dir / "csv-all");
  for (const char* name : {"membership.csv", "groups.csv", "profiles.csv", "parameters.csv"}) {
    EXPECT_EQ(half.at(name), all.at(name)) << name;
  }
  // Unequal weights on two copies of one chain: its answer (up to rounding).
  const RunSummary copies = stacked({2, 3}, "chain,weight\n1,0.3\n2,0.7\n");
  const RunSummary own = plain({2}, false);
  EXPECT_FALSE(copies.draw_weight.empty());
  EXPECT_EQ(copies.point.labels, own.point.labels);
  for (int i = 0; i < 12; ++i) {
    for (int g = 0; g < 2; ++g) EXPECT_NEAR(copies.membership[i][g], own.membership[i][g], 1e-12);
  }
  ASSERT_EQ(copies.profiles.size(), own.profiles.size());
  for (std::size_t k = 0; k < own.profiles.size(); ++k) {
    EXPECT_NEAR(copies.profiles[k].members_mean, own.profiles[k].members_mean, 1e-12);
    EXPECT_NEAR(copies.profiles[k].mean, own.profiles[k].mean, 1e-12);
  }
  EXPECT_NEAR(copies.groups[0].weight.mean, own.groups[0].weight.mean, 1e-12);

  // Weights 0.25 and 0.75 on the two modes: the point estimate is the heavier mode's, and each
  // observation is in its group with probability 0.75, plus 0.25 where the other mode agrees.
  const RunSummary mixed = stacked({1, 2}, "chain,weight\n1,0.25\n2,0.75\n");
  EXPECT_EQ(mixed.point.labels, A);
  for (int i = 0; i < 12; ++i) {
    const double p = mixed.membership[i][A[i]];
    EXPECT_TRUE(p == 1.0 || p == 0.75) << "observation " << i + 1 << ": " << p;
    EXPECT_DOUBLE_EQ(mixed.membership[i][0] + mixed.membership[i][1], 1.0);
  }
  const RunSummary one = plain({1}, false), two = plain({2}, false);
  EXPECT_NEAR(mixed.groups[0].weight.mean,
              0.25 * one.groups[B[0]].weight.mean + 0.75 * two.groups[0].weight.mean, 1e-12);
}

TEST(tools_SummaryStacked, BadWeightsAreRefusedNamingFileLineAndColumn) {
  TempDir dir;
  const IntVec A = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
  KeptPartitionRun(A, 21, dir / "c1");
  KeptPartitionRun(A, 22, dir / "c2");
  const struct {
    const char* file;
    const char* message;
  } cases[] = {
      {"chain,w\n1,0.5\n2,0.5\n", "w.csv: the header lacks the column \"weight\""},
      {"chain,weight\n1,1.1\n2,-0.1\n", "w.csv, line 3, column weight: \"-0.1\" is not a weight"},
      {"chain,weight\n1,half\n2,0.5\n", "w.csv, line 2, column weight: \"half\""},
      {"chain,weight\n1,0.5\n3,0.5\n",
       "w.csv, line 3, column chain: \"3\" is not a chain from 1 "
       "to 2"},
      {"chain,weight\n1,0.5\n1,0.5\n", "w.csv, line 3, column chain: chain 1 has a weight"},
      {"chain,weight\n1,1\n", "w.csv: no row for chain 2"},
      {"chain,weight\n1,0.5\n2,0.4\n", "w.csv, column weight: the weights sum to 0.9, not 1"},
      {"chain,weight,elpd_loo\n1,0.5,x\n2,0.5,1\n", "w.csv, line 2, column elpd_loo: \"x\""},
  };
  for (const auto& c : cases) {
    WriteText(dir / "w.csv", c.file);
    const auto result = RunProgram(
        "tools/velmora-summary",
        {"c1", "c2", "--pool", "stacked", "--chain-weights", "w.csv", "--write-dir", "out"},
        dir.path());
    EXPECT_NE(result.status, 0) << c.file;
    EXPECT_TRUE(Has(result.err, c.message)) << c.message << " in\n" << result.err;
    EXPECT_FALSE(fs::exists(dir / "out")) << c.file;
  }
  for (const auto& [args, message] :
       {std::pair<std::vector<std::string>, const char*>{
            {"c1", "c2", "--pool", "stacked"}, "--pool stacked: the chains' weights are needed"},
        {{"c1", "c2", "--chain-weights", "w.csv"}, "is used only with --pool stacked"}}) {
    const auto result = RunProgram("tools/velmora-summary", args, dir.path());
    EXPECT_NE(result.status, 0);
    EXPECT_TRUE(Has(result.err, message)) << message << " in\n" << result.err;
  }
}

TEST(tools_SummaryProgram, HelpListsEveryOption) {
  TempDir dir;
  const auto result = RunProgram("tools/velmora-summary", {"--help"}, dir.path());
  EXPECT_EQ(result.status, 0);
  for (const char* shown :
       {"RUN_DIR TEXT ...", "--output-dir TEXT ... Excludes: RUN_DIR", "--log TEXT ...",
        "--input-dir TEXT ...", "--truth-dir TEXT", "--write-dir TEXT", "--MaxIter INT",
        "--search-starts INT=4", "--seed UINT=1", "--threads INT:POSITIVE=1",
        "--pool TEXT:{best-mode,best,all,stacked}=best-mode", "--chain-weights TEXT", "--pointwise",
        "--loglik-sweeps INT:POSITIVE", "--variables TEXT"}) {
    EXPECT_TRUE(Has(result.out, shown)) << shown << " in\n" << result.out;
  }
  EXPECT_FALSE(Has(result.out, "25000"));
  const auto bad = RunProgram("tools/velmora-summary", {"--MaxIter", "x"}, dir.path());
  EXPECT_NE(bad.status, 0);
}

}  // namespace
}  // namespace velmora::tools
