// velmora-init: a consistent starting state on simulated data, the standardisation and its
// record, the k-means start as it always was, the thresholds and the k-means step on known
// cases, the check by the driver, and the refusal of bad data.
#include <gtest/gtest.h>

#include <gsl/gsl_cdf.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "base/StatsBase.h"
#include "common/ToolsCommon.h"
#include "simulate/Simulate.h"
#include "start/Init.h"
#include "summary/Summary.h"

namespace velmora::tools {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadText;
using velmora::testing::RunProgram;
using velmora::testing::TempDir;
using velmora::testing::VelmoraArgs;
using velmora::testing::WriteText;

// The outer cut points of an ordinal variable, compared exactly with what Gamma.txt and
// OrdinalThresholds hold.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Gives the sampler command, which velmora-init prints last. Trailing newlines are dropped first;
// when no newline precedes the line, start + 1 wraps from npos to 0 and the count end + 1 keeps
// the whole text.
std::string LastLine(const std::string& text) {
  const auto end = text.find_last_not_of('\n');
  const auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start + 1));
}

/// Simulates `sim` into dir/sim and runs velmora-init on it into dir/run, with `extra` options
/// (an option given already takes the new value); returns its output.
velmora::testing::ProgramResult SimulateAndInit(const TempDir& dir, SimulateOptions sim,
                                                const std::string& run = "run",
                                                const std::vector<std::string>& extra = {}) {
  // sim is a copy, so the caller's options keep their own output folder. Calling again in the same
  // directory writes the same simulated set anew, and only the run folder has to differ.
  sim.output_dir = (dir / "sim").string();
  WriteSimulatedSet(SimulateData(sim), sim.output_dir);
  std::vector<std::string> args = {"--data",    "sim/Y.txt",
                                   "--N",       std::to_string(sim.N),
                                   "--J",       std::to_string(sim.J),
                                   "--CnsIndx", std::to_string(sim.CnsIndx),
                                   "--OrdIndx", std::to_string(sim.OrdIndx),
                                   "--G",       std::to_string(sim.G),
                                   "--Q",       std::to_string(sim.Q),
                                   "--seed",    "5",
                                   "--run-dir", run};
  // Options come in name and value pairs. A lone last word is dropped, so a flag without a value
  // cannot be passed this way.
  for (std::size_t k = 0; k + 1 < extra.size(); k += 2) {
    const auto given = std::find(args.begin(), args.end(), extra[k]);
    if (given != args.end()) {
      // Replaces the value in place so that no option appears twice: {"--seed", "6"} turns the "5"
      // above into "6".
      given[1] = extra[k + 1];
    } else {
      args.insert(args.end(), {extra[k], extra[k + 1]});
    }
  }
  return RunProgram("tools/velmora-init", args, dir.path());
}

// Two continuous, three ordinal and four nominal columns. The nominal ones take 2 − 1, 3 − 1, 5 −
// 1 and 4 − 1 latent columns, so D is 5 + 1 + 2 + 4 + 3 = 15 when every category occurs in the
// data.
SimulateOptions SmallMixed() {
  SimulateOptions mixed;
  mixed.N = 40;
  mixed.J = 9;
  mixed.CnsIndx = 2;
  mixed.OrdIndx = 5;
  mixed.G = 3;
  mixed.Kord = 4;
  mixed.Knom = {2, 3, 5, 4};
  return mixed;
}

/// Checks every file of run/Input against the layout and against each other.
void ExpectConsistentState(const fs::path& run, int N, int J, int Q, int G, int CnsIndx,
                           int OrdIndx) {
  // A failed ASSERT returns from this helper only, and the calling test goes on after it. The
  // sizes are asserted before the lambdas index into the data, since those do no bounds check.
  const fs::path in = run / "Input";
  const DoubleVec Y = ReadNumberFile(in / "Y.txt", "Y");
  ASSERT_EQ(Y.size(), static_cast<std::size_t>(N) * J);
  auto y = [&](int i, int j) { return Y[static_cast<std::size_t>(i) * J + j]; };
  // The number of categories is the largest code seen in the column, so this holds for data
  // without NA and for categorical columns only.
  auto K = [&](int j) {
    double k = 0.0;
    for (int i = 0; i < N; ++i) k = std::max(k, y(i, j));
    return static_cast<int>(k);
  };
  // A continuous or ordinal column has one latent column with the same index; a nominal one with K
  // categories has K − 1, laid out after them in column order.
  int D = OrdIndx, maxKord = 0;
  for (int j = OrdIndx; j < J; ++j) D += K(j) - 1;
  for (int j = CnsIndx; j < OrdIndx; ++j) maxKord = std::max(maxKord, K(j));

  const DoubleVec Z = ReadNumberFile(in / "Z.txt", "Z");
  ASSERT_EQ(Z.size(), static_cast<std::size_t>(N) * D);
  auto z = [&](int i, int d) { return Z[static_cast<std::size_t>(i) * D + d]; };
  EXPECT_EQ(ReadNumberFile(in / "theta.txt", "theta").size(), static_cast<std::size_t>(N) * Q);
  const DoubleVec lambda = ReadNumberFile(in / "lambda.txt", "lambda");
  // Each latent column of each group has an intercept followed by Q loadings. With G 3, D 15 and Q
  // 2 that is 3 × 15 × 3 = 135 numbers.
  ASSERT_EQ(lambda.size(), static_cast<std::size_t>(G) * D * (Q + 1));
  for (double v : lambda) ASSERT_TRUE(std::isfinite(v));

  // The precisions' diagonal alone.
  const DoubleVec InvPsi = ReadNumberFile(in / "InvPsi.txt", "InvPsi");
  ASSERT_EQ(InvPsi.size(), static_cast<std::size_t>(D));
  for (int d = 0; d < D; ++d) {
    const double v = InvPsi[static_cast<std::size_t>(d)];
    // Only continuous columns have a precision of their own. Those of the ordinal and nominal
    // latent columns are fixed at exactly 1, so they are compared without a tolerance.
    if (d < CnsIndx) {
      ASSERT_TRUE(v > 0.0 && std::isfinite(v)) << d;
    } else {
      ASSERT_EQ(v, 1.0) << d;
    }
  }

  const DoubleVec pi = ReadNumberFile(in / "pi.txt", "pi");
  const DoubleVec ind = ReadNumberFile(in / "ind.txt", "ind");
  const DoubleVec ng = ReadNumberFile(in / "ng.txt", "ng");
  ASSERT_EQ(pi.size(), static_cast<std::size_t>(G));
  ASSERT_EQ(ind.size(), static_cast<std::size_t>(N));
  ASSERT_EQ(ng.size(), static_cast<std::size_t>(G));
  double pi_sum = 0.0;
  for (double p : pi) {
    EXPECT_GT(p, 0.0);
    pi_sum += p;
  }
  // The proportions are read back from text and added up, so the sum may miss 1 by rounding.
  EXPECT_NEAR(pi_sum, 1.0, 1e-9);
  DoubleVec counted(static_cast<std::size_t>(G));
  for (double g : ind) {
    // The labels start at 0 and are used as an index on the next line, so a fractional or
    // out-of-range one has to stop the check here.
    ASSERT_TRUE(IsWholeNumber(g) && g >= 0 && g < G) << g;
    counted[static_cast<std::size_t>(g)] += 1.0;
  }
  // Recounting the labels must give ng.txt exactly; counts are small whole numbers, which a double
  // holds without error.
  EXPECT_EQ(counted, ng);

  if (CnsIndx < OrdIndx) {
    const DoubleVec Gamma = ReadNumberFile(in / "Gamma.txt", "Gamma");
    // A variable with K categories has K + 1 cut points, numbered 0 to K. All rows are as wide as
    // the variable with the most categories needs.
    const int cols = maxKord + 1;
    ASSERT_EQ(Gamma.size(), static_cast<std::size_t>(OrdIndx) * cols);
    // The table also has rows for the continuous columns, so that row j belongs to data column j;
    // these hold zeros.
    for (int c = 0; c < CnsIndx; ++c) {
      for (int k = 0; k < cols; ++k) EXPECT_EQ(Gamma[c * cols + k], 0.0);
    }
    for (int j = CnsIndx; j < OrdIndx; ++j) {
      const double* gamma = &Gamma[static_cast<std::size_t>(j) * cols];
      const int k_top = K(j);
      EXPECT_EQ(gamma[0], -kInf);
      // The first inner cut point is fixed at 0 and the outer ones are infinite, so a variable
      // with K categories has K − 2 cut points left to vary.
      EXPECT_EQ(gamma[1], 0.0);
      EXPECT_EQ(gamma[k_top], kInf);
      for (int k = 1; k <= k_top; ++k) EXPECT_LT(gamma[k - 1], gamma[k]) << j << " " << k;
      // Entries beyond the variable's own last cut point are padding in a row of common width;
      // they only have to be finite.
      for (int k = k_top + 1; k < cols; ++k) EXPECT_TRUE(std::isfinite(gamma[k]));
      for (int i = 0; i < N; ++i) {
        const int k = static_cast<int>(y(i, j));
        // Code k lies strictly between cut points k − 1 and k: code 1 needs a negative latent
        // value, code 2 one between 0 and the next cut point. The data column j also indexes Z,
        // because ordinal columns have one latent column each.
        ASSERT_TRUE(gamma[k - 1] < z(i, j) && z(i, j) < gamma[k]) << i << " " << j;
      }
    }
  } else {
    EXPECT_FALSE(fs::exists(in / "Gamma.txt"));
  }
  for (int i = 0; i < N; ++i) {
    // A continuous value is its own latent value, so the two files must agree exactly, on whatever
    // scale Y.txt was written.
    for (int j = 0; j < CnsIndx; ++j) ASSERT_EQ(z(i, j), y(i, j));
  }
  // first is where the block of variable j begins in Z. It has to advance by the width of j before
  // j itself moves on; the other way round it would take the next variable's width and, at the
  // end, read past the last column.
  for (int j = OrdIndx, first = OrdIndx; j < J; first += K(j) - 1, ++j) {
    const int L = K(j) - 1;
    for (int i = 0; i < N; ++i) {
      const int category = static_cast<int>(y(i, j));
      const double* w = &Z[static_cast<std::size_t>(i) * D + first];
      const double largest = *std::max_element(w, w + L);
      // Category 1 is the reference and has no latent column: its rows have only negative values.
      // Any other code c owns entry c − 2, which must be positive and the single largest. With K 4
      // and code 3, w[1] has to exceed w[0] and w[2].
      if (category == 1) {
        ASSERT_LT(largest, 0.0) << i << " " << j;
      } else {
        ASSERT_GT(w[category - 2], 0.0) << i << " " << j;
        // Without this count a tie for the largest value would pass the comparison below, although
        // a tie does not determine the category.
        ASSERT_EQ(std::count(w, w + L, largest), 1);
        ASSERT_EQ(w[category - 2], largest) << i << " " << j;
      }
    }
  }
  EXPECT_TRUE(fs::is_directory(run / "Output"));
  // Output has to exist for the sampler to write to, and nothing may be in it before the first
  // run.
  EXPECT_TRUE(fs::is_empty(run / "Output"));
}

TEST(tools_InitProgram, DefaultConfigurationGivesAConsistentState) {
  TempDir dir;
  // One EM start (from a k-means run) keeps the test short.
  const auto result = SimulateAndInit(dir, SimulateOptions{}, "run", {"--restarts", "1"});
  ASSERT_EQ(result.status, 0) << result.out;
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(result.out.rfind("EM start: log-likelihood ", 0), 0u) << result.out;
  // The command runs as printed: the build's velmora, the recommended options, the saved log.
  EXPECT_EQ(LastLine(result.out), std::string(VELMORA_BINARY_DIR) +
                                      "/src/velmora --input-dir run/Input --output-dir run/Output "
                                      "--N 500 --J 738 --D 1079 --Q 2 --G 4 --CnsIndx 26 --OrdIndx "
                                      "397 --allocation marginal --adapt-proposals --alpha 1 "
                                      "--seed 5 > run/velmora.log");
  ExpectConsistentState(dir / "run", 500, 738, 2, 4, 26, 397);
}

TEST(tools_InitProgram, SmallConfigurationsGiveConsistentAndRepeatableStates) {
  const SimulateOptions mixed = SmallMixed();
  // With OrdIndx equal to CnsIndx the ordinal range is empty, so no Gamma.txt may be written. The
  // 7 remaining columns are nominal, and the single Knom value serves them all.
  SimulateOptions no_ordinal = mixed;
  no_ordinal.OrdIndx = no_ordinal.CnsIndx;
  no_ordinal.Knom = {3};
  SimulateOptions no_nominal = mixed;
  // J equal to OrdIndx leaves no nominal column, so D equals J.
  no_nominal.J = no_nominal.OrdIndx;
  no_nominal.Knom = {3};
  SimulateOptions categorical_one_group = mixed;
  // Without continuous columns the first five are all ordinal and every precision is 1; one group
  // with one factor is the smallest model tried here.
  categorical_one_group.CnsIndx = 0;
  categorical_one_group.G = 1;
  categorical_one_group.Q = 1;
  categorical_one_group.Knom = {3};
  const struct {
    const char* name;
    SimulateOptions sim;
  } cases[] = {{"mixed", mixed},
               {"no ordinal", no_ordinal},
               {"no nominal", no_nominal},
               {"categorical, one group", categorical_one_group}};
  for (const auto& c : cases) {
    for (const char* start : {"em", "kmeans"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + start);
      // Each run needs a fresh directory, because velmora-init refuses a run folder whose Input is
      // not empty.
      TempDir dir;
      const auto result = SimulateAndInit(dir, c.sim, "run", {"--start", start});
      ASSERT_EQ(result.status, 0) << result.out;
      const SimulateOptions& s = c.sim;
      ExpectConsistentState(dir / "run", s.N, s.J, s.Q, s.G, s.CnsIndx, s.OrdIndx);
    }
  }

  // The same seed gives the same files, on any number of threads.
  TempDir dir;
  ASSERT_EQ(SimulateAndInit(dir, mixed, "first").status, 0);
  // The data, the seed and the options are those of the first run, so a difference between the
  // files could only come from the threads. The files are compared as text, down to the last
  // digit.
  ASSERT_EQ(SimulateAndInit(dir, mixed, "second", {"--threads", "3"}).status, 0);
  for (const char* file : {"Y.txt", "Z.txt", "theta.txt", "lambda.txt", "ind.txt", "ng.txt",
                           "pi.txt", "InvPsi.txt", "Gamma.txt"}) {
    EXPECT_EQ(ReadText(dir / "first/Input" / file), ReadText(dir / "second/Input" / file)) << file;
  }
  EXPECT_EQ(ReadText(dir / "first/scaling.csv"), ReadText(dir / "second/scaling.csv"));
  // Another seed runs as well (its groups may or may not differ).
  ASSERT_EQ(SimulateAndInit(dir, mixed, "third", {"--seed", "6"}).status, 0);
  ExpectConsistentState(dir / "third", mixed.N, mixed.J, mixed.Q, mixed.G, mixed.CnsIndx,
                        mixed.OrdIndx);
}

/// The rows of a CSV file after its header, split at the commas.
std::vector<std::vector<std::string>> CsvRows(const fs::path& file, std::string& header) {
  std::istringstream in(ReadText(file));
  // The header leaves through the reference parameter, so that the rows returned hold data only.
  std::getline(in, header);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    // getline yields no field after a trailing comma, so a row that ends in an empty cell comes
    // out one field short; the caller checks the width before it indexes.
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    rows.push_back(fields);
  }
  return rows;
}

TEST(tools_InitProgram, ContinuousColumnsAreStandardisedAndTheScalingIsRecorded) {
  SimulateOptions sim = SmallMixed();
  sim.CnsIndx = 3;
  sim.OrdIndx = 5;
  TempDir dir;
  // Raw units far from the unit scale: a column in the thousands, one of tiny values.
  sim.output_dir = (dir / "sim").string();
  // The values are changed between simulating and writing, which is why SimulateAndInit does not
  // serve here.
  SimulatedSet set = SimulateData(sim);
  for (int i = 0; i < sim.N; ++i) {
    set.Y[i][0] = 4000.0 + 800.0 * set.Y[i][0];
    set.Y[i][2] = 1e-3 * set.Y[i][2];
  }
  WriteSimulatedSet(set, sim.output_dir);
  // The raw values are read back from the file rather than taken from set, so that the comparisons
  // use the very numbers velmora-init read, including any rounding in the written text.
  const DoubleVec raw = ReadNumberFile(dir / "sim/Y.txt", "data");
  const int N = sim.N, J = sim.J;
  const std::vector<std::string> layout = {"--data",    "sim/Y.txt",
                                           "--N",       std::to_string(N),
                                           "--J",       std::to_string(J),
                                           "--CnsIndx", "3",
                                           "--OrdIndx", "5",
                                           "--G",       "3"};

  for (const bool standardise : {true, false}) {
    SCOPED_TRACE(standardise ? "standardised" : "raw units");
    const std::string run = standardise ? "std" : "raw";
    std::vector<std::string> args = layout;
    args.insert(args.end(), {"--run-dir", run});
    // The flag takes no value, so it goes on alone.
    if (!standardise) args.push_back("--no-standardise");
    const auto result = RunProgram("tools/velmora-init", args, dir.path());
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find(run + "/scaling.csv"), std::string::npos) << result.out;

    std::string header;
    const auto rows = CsvRows(dir / run / "scaling.csv", header);
    EXPECT_EQ(header, "variable,center,scale");
    ASSERT_EQ(rows.size(), 3u);
    const DoubleVec Y = ReadNumberFile(dir / run / "Input/Y.txt", "Y");
    ASSERT_EQ(Y.size(), raw.size());
    for (int j = 0; j < 3; ++j) {
      ASSERT_EQ(rows[j].size(), 3u);
      // The file numbers the variables from 1, while j starts at 0.
      EXPECT_EQ(rows[j][0], std::to_string(j + 1));
      const double center = std::stod(rows[j][1]), scale = std::stod(rows[j][2]);
      DoubleVec column(static_cast<std::size_t>(N));
      for (int i = 0; i < N; ++i) column[i] = raw[static_cast<std::size_t>(i) * J + j];
      if (standardise) {
        // The mean and the sample standard deviation, written so that they read back exactly.
        EXPECT_EQ(center, meanVec(column));
        EXPECT_EQ(scale, std::sqrt(varVec(column)));
      } else {
        // In raw units the file is still written, with a centre and scale that change nothing, so
        // a reader can apply it without asking which way the run was made.
        EXPECT_EQ(center, 0.0);
        EXPECT_EQ(scale, 1.0);
      }
      // The written data times the scale plus the centre give back the input data.
      for (int i = 0; i < N; ++i) {
        const double back = Y[static_cast<std::size_t>(i) * J + j] * scale + center;
        // The first part covers the rounding of the written value once multiplied by the scale,
        // the second that of a large value itself. A scale of 800 and a value of 4000 allow 8e-9 +
        // 4e-9 = 1.2e-8.
        ASSERT_NEAR(back, column[i], 1e-11 * scale + 1e-12 * std::abs(column[i])) << i << " " << j;
      }
    }
    // Categorical codes pass as they are.
    for (int i = 0; i < N; ++i) {
      for (int j = 3; j < J; ++j) {
        ASSERT_EQ(Y[static_cast<std::size_t>(i) * J + j], raw[static_cast<std::size_t>(i) * J + j]);
      }
    }
    ExpectConsistentState(dir / run, N, J, sim.Q, sim.G, 3, 5);
  }
  // The groups come from the data as they are, so both runs find the same ones.
  EXPECT_EQ(ReadText(dir / "std/Input/ind.txt"), ReadText(dir / "raw/Input/ind.txt"));
}

TEST(tools_InitProgram, KMeansStartInRawUnitsIsTheOneItAlwaysWas) {
  // The golden chain's starting state was made by the k-means start, chosen by its objective:
  // the same call with --start kmeans --select objective --no-standardise rebuilds it byte for
  // byte.
  TempDir dir;
  const auto sim = RunProgram(
      "tools/velmora-simulate",
      {"--N",          "40",  "--J",    "12", "--CnsIndx",    "3",   "--OrdIndx", "8",
       "--Q",          "2",   "--G",    "3",  "--Kord",       "4",   "--Knom",    "3,2,4,3",
       "--separating", "0.5", "--seed", "7",  "--output-dir", "data"},
      dir.path());
  ASSERT_EQ(sim.status, 0) << sim.out;
  // The options common to both runs below; only the run folder and the standardisation differ
  // between them.
  const std::vector<std::string> init = {
      "--data", "data/Y.txt", "--N",     "40",     "--J",      "12",       "--CnsIndx",
      "3",      "--OrdIndx",  "8",       "--G",    "3",        "--Q",      "2",
      "--seed", "7",          "--start", "kmeans", "--select", "objective"};
  std::vector<std::string> raw = init;
  raw.insert(raw.end(), {"--no-standardise", "--run-dir", "raw"});
  const auto result = RunProgram("tools/velmora-init", raw, dir.path());
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("k-means groups (best of 10 runs"), std::string::npos) << result.out;
  const fs::path golden = fs::path(VELMORA_SOURCE_DIR) / "tests/golden/Input";
  // The files are compared as text, so a change in number formatting fails this as much as a
  // change in a value. InvPsi.txt is left out because its shape differs from the reference's.
  for (const char* file :
       {"Y.txt", "Z.txt", "theta.txt", "pi.txt", "ind.txt", "ng.txt", "lambda.txt", "Gamma.txt"}) {
    EXPECT_EQ(ReadText(dir / "raw/Input" / file), ReadText(golden / file)) << file;
  }
  // InvPsi.txt holds the diagonal of the reference's D × D matrix.
  const DoubleVec diagonal = ReadNumberFile(dir / "raw/Input/InvPsi.txt", "InvPsi");
  const DoubleVec matrix = ReadNumberFile(golden / "InvPsi.txt", "InvPsi");
  const std::size_t D = diagonal.size();
  ASSERT_EQ(matrix.size(), D * D);
  // Entry (d, d) of the row-major matrix is at d · D + d. Here D is 8 + 2 + 1 + 3 + 2 = 16, so
  // entry (2, 2) is number 34.
  for (std::size_t d = 0; d < D; ++d) EXPECT_EQ(diagonal[d], matrix[d * D + d]) << d;
  // Standardised, the k-means groups and loadings are the same.
  std::vector<std::string> standardised = init;
  standardised.insert(standardised.end(), {"--run-dir", "std"});
  ASSERT_EQ(RunProgram("tools/velmora-init", standardised, dir.path()).status, 0);
  // Only files that do not depend on the units of the data are compared. Y.txt changes with the
  // standardisation, and Z.txt with it, since it repeats the continuous values.
  EXPECT_EQ(ReadText(dir / "std/Input/ind.txt"), ReadText(golden / "ind.txt"));
  EXPECT_EQ(ReadText(dir / "std/Input/theta.txt"), ReadText(golden / "theta.txt"));
}

/// The lines of `text` that start with `prefix`.
std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix) {
  // Keeps the lines in their order, so two results can be compared whole.
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

TEST(tools_InitProgram, PilotChainsChooseAmongTheCandidatesTheSameWayOnAnyNumberOfThreads) {
  const char* const files[] = {"Y.txt",  "Z.txt",  "theta.txt",  "lambda.txt", "ind.txt",
                               "ng.txt", "pi.txt", "InvPsi.txt", "Gamma.txt"};
  // The EM start's candidates include the best k-means partition.
  const struct {
    const char* start;
    const char* origin;
  } cases[] = {{"em", "  "}, {"kmeans", "  k-means run "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    TempDir dir;
    // The two numbers are the burn-in and the scored sweeps of each pilot chain, as the heading
    // below reports them.
    const std::vector<std::string> options = {"--start", c.start, "--pilot-sweeps", "2,3"};
    const auto result = SimulateAndInit(dir, SmallMixed(), "pilot", options);
    ASSERT_EQ(result.status, 0) << result.out;
    const auto heading = LinesStarting(result.out, "Pilot chains from ");
    ASSERT_EQ(heading.size(), 1u) << result.out;
    EXPECT_NE(heading[0].find("(2 each, 2 burn-in and 3 scored sweeps"), std::string::npos);
    const auto lines = LinesStarting(result.out, c.origin);
    ASSERT_GE(lines.size(), 2u) << result.out;
    // The count in the heading must equal the number of candidate lines. It is checked by building
    // the heading again with that number in front of its own tail; a heading without the phrase
    // makes substr throw, which fails the test.
    EXPECT_EQ(heading[0], "Pilot chains from " + std::to_string(lines.size()) +
                              heading[0].substr(heading[0].find(" candidate partitions")));
    int chosen = 0;
    for (const std::string& line : lines) {
      EXPECT_NE(line.find("): pilots "), std::string::npos) << line;
      // The bool adds 0 or 1, so the total counts the lines marked as chosen, and it must be
      // exactly one.
      chosen += line.ends_with(": chosen");
    }
    EXPECT_EQ(chosen, 1) << result.out;
    ExpectConsistentState(dir / "pilot", 40, 9, 2, 3, 2, 5);

    // The same seed chooses the same start on other numbers of threads.
    std::vector<std::string> threads = options;
    threads.insert(threads.end(), {"--threads", "3"});
    const auto again = SimulateAndInit(dir, SmallMixed(), "threads", threads);
    ASSERT_EQ(again.status, 0) << again.out;
    // Whole lines are compared, so the figures printed for each candidate have to agree as well as
    // the choice.
    EXPECT_EQ(LinesStarting(again.out, c.origin), lines);
    for (const char* file : files) {
      EXPECT_EQ(ReadText(dir / "pilot/Input" / file), ReadText(dir / "threads/Input" / file))
          << file;
    }

    // One candidate runs no pilot and writes the state that the objective chooses.
    std::vector<std::string> one = options;
    // With a single candidate there is nothing for pilots to decide, so the files must match those
    // of --select objective, run next on the same data and seed.
    one.insert(one.end(), {"--candidates", "1"});
    const auto single = SimulateAndInit(dir, SmallMixed(), "one", one);
    ASSERT_EQ(single.status, 0) << single.out;
    // The leading newline lets the search demand a whole line even if the message is the first
    // thing printed.
    EXPECT_NE(("\n" + single.out)
                  .find("\nOne distinct candidate partition among the starts: no pilot "
                        "chains run.\n"),
              std::string::npos)
        << single.out;
    std::vector<std::string> objective = options;
    objective.insert(objective.end(), {"--select", "objective"});
    const auto by_objective = SimulateAndInit(dir, SmallMixed(), "objective", objective);
    ASSERT_EQ(by_objective.status, 0) << by_objective.out;
    EXPECT_TRUE(LinesStarting(by_objective.out, "Pilot chains").empty()) << by_objective.out;
    for (const char* file : files) {
      EXPECT_EQ(ReadText(dir / "one/Input" / file), ReadText(dir / "objective/Input" / file))
          << file;
    }
  }

  // Options out of range are refused before anything is written.
  const std::vector<std::vector<std::string>> refused = {{"--select", "best"},
                                                         {"--candidates", "0"},
                                                         {"--pilots", "0"},
                                                         {"--pilot-sweeps", "5"},
                                                         {"--pilot-sweeps", "5,0"}};
  // "5" lacks the second of the two sweep counts, and "5,0" would leave no scored sweep to compare
  // candidates by. The message has to name the option, on either output stream.
  for (const auto& option : refused) {
    SCOPED_TRACE(option[0] + " " + option[1]);
    TempDir dir;
    const auto result = SimulateAndInit(dir, SmallMixed(), "run", option);
    EXPECT_NE(result.status, 0);
    EXPECT_NE((result.out + result.err).find(option[0]), std::string::npos)
        << result.out << result.err;
    EXPECT_FALSE(fs::exists(dir / "run"));
  }
}

TEST(tools_InitProgram, VelmoraCheckAcceptsTheState) {
  TempDir dir;
  SimulateOptions sim;
  sim.N = 40;
  sim.J = 9;
  sim.CnsIndx = 2;
  sim.OrdIndx = 5;
  sim.G = 3;
  sim.Knom = {2, 3, 5, 4};
  const auto result = SimulateAndInit(dir, sim);
  ASSERT_EQ(result.status, 0) << result.out;
  std::vector<std::string> args = VelmoraArgs(LastLine(result.out));
  ASSERT_FALSE(args.empty()) << result.out;
  // Under --check the driver reads the printed command's options and the state but leaves Output
  // empty, as the last expectation requires.
  args.insert(args.begin(), "--check");
  const auto check = RunProgram("src/velmora", args, dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_TRUE(fs::is_empty(dir / "run/Output"));
}

TEST(tools_InitProgram, MissingKeepWritesNAAndStartsTheirLatentValuesAtTheGroupMeans) {
  TempDir dir;
  SimulateOptions sim = SmallMixed();
  sim.N = 80;
  // 80 × 9 = 720 entries at this rate give about 108 missing ones, spread over all three kinds of
  // column.
  sim.missing_rate = 0.15;
  // Without --missing keep, NA is a word that is not a number.
  const auto refused = SimulateAndInit(dir, sim, "refused");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("\"NA\" is not a number (with --missing keep, NA marks a missing "
                             "value)"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(dir / "refused/Input/Y.txt"));

  const auto result = SimulateAndInit(dir, sim, "run", {"--missing", "keep"});
  ASSERT_EQ(result.status, 0) << result.out;
  const std::string y_sim = ReadText(dir / "sim/Y.txt"), y_run = ReadText(dir / "run/Input/Y.txt");
  // Each NA has one capital N and a written number has none, so counting the letter counts the
  // missing entries.
  const std::size_t missing = static_cast<std::size_t>(std::count(y_sim.begin(), y_sim.end(), 'N'));
  EXPECT_EQ(static_cast<std::size_t>(std::count(y_run.begin(), y_run.end(), 'N')), missing);
  EXPECT_NE(result.out.find(std::to_string(missing) + " missing entries kept as NA"),
            std::string::npos)
      << result.out;

  // Each missing entry's latent values are its group's intercepts (the scores are 0).
  const int N = sim.N, J = sim.J;
  // Maps each data column to its block of latent columns. For the Knom values 2, 3, 5, 4 the
  // nominal columns 5 to 8 begin at 5, 6, 8 and 12 with widths 1, 2, 4 and 3, and D ends at 15.
  std::vector<int> first_of(static_cast<std::size_t>(J)), width_of(static_cast<std::size_t>(J), 1);
  int D = sim.OrdIndx;
  for (int j = 0; j < J; ++j) {
    if (j < sim.OrdIndx) {
      first_of[j] = j;
      continue;
    }
    first_of[j] = D;
    width_of[j] = sim.Knom[static_cast<std::size_t>(j - sim.OrdIndx)] - 1;
    D += width_of[j];
  }
  std::istringstream words(y_run);
  std::vector<std::string> entries;
  for (std::string w; words >> w;) entries.push_back(w);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(N) * J);
  const DoubleVec Z = ReadNumberFile(dir / "run/Input/Z.txt", "Z");
  const DoubleVec ind = ReadNumberFile(dir / "run/Input/ind.txt", "ind");
  const DoubleVec lambda = ReadNumberFile(dir / "run/Input/lambda.txt", "lambda");
  // The widths above come from the simulator's Knom, while velmora-init finds the categories in
  // the data, so this size also requires that the top category of each nominal column was
  // observed.
  ASSERT_EQ(Z.size(), static_cast<std::size_t>(N) * D);
  std::size_t checked = 0;
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < J; ++j) {
      if (entries[static_cast<std::size_t>(i) * J + j] != "NA") continue;
      const int first = first_of[j], width = width_of[j];
      const int g = static_cast<int>(ind[static_cast<std::size_t>(i)]);
      for (int d = first; d < first + width; ++d) {
        // The intercept is the first of the Q + 1 numbers of a group and latent column: for g 1, d
        // 3, D 15 and Q 2 it is entry (15 + 3) · 3 = 54. A missing nominal entry has its whole
        // block set, not one column.
        EXPECT_EQ(Z[static_cast<std::size_t>(i) * D + d],
                  lambda[(static_cast<std::size_t>(g) * D + d) * (sim.Q + 1)])
            << "row " << i + 1 << " column " << j + 1;
      }
      ++checked;
    }
  }
  // Shows that the loop met every missing entry, since a count of zero would let the comparisons
  // above pass without testing anything.
  EXPECT_EQ(checked, missing);

  std::vector<std::string> args = VelmoraArgs(LastLine(result.out));
  ASSERT_FALSE(args.empty()) << result.out;
  args.insert(args.begin(), "--check");
  const auto check = RunProgram("src/velmora", args, dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("Missing entries (NA) in run/Input/Y.txt: "), std::string::npos)
      << check.out;
}

TEST(tools_Init, ThresholdsAreTheShiftedQuantilesOfTheCumulativeProportions) {
  // Counts 1, 2, 1 give cumulative proportions 0.25 and 0.75 with normal quantiles of about −0.674
  // and 0.674. Shifting both so that the first becomes 0 puts the second at about 1.349.
  const double q25 = gsl_cdf_ugaussian_Pinv(0.25), q75 = gsl_cdf_ugaussian_Pinv(0.75);
  const DoubleVec three = OrdinalThresholds(std::vector<int>{1, 2, 1});
  ASSERT_EQ(three.size(), 4u);
  EXPECT_EQ(three[0], -kInf);
  EXPECT_EQ(three[1], 0.0);
  EXPECT_NEAR(three[2], q75 - q25, 1e-12);
  EXPECT_EQ(three[3], kInf);
  // With two categories the only inner cut point is the one fixed at 0, so the proportions 0.75
  // and 0.25 leave no trace in the result.
  EXPECT_EQ(OrdinalThresholds(std::vector<int>{3, 1}), (DoubleVec{-kInf, 0.0, kInf}));
  // Empty categories still get increasing thresholds, finite ones between the ends.
  for (const std::vector<int>& counts :
       {std::vector<int>{2, 0, 2}, std::vector<int>{0, 2, 2}, std::vector<int>{2, 0, 0, 2}}) {
    const DoubleVec gamma = OrdinalThresholds(counts);
    // Plain quantiles would break the order here: counts 2, 0, 2 have the cumulative proportion
    // 0.5 twice, and 0, 2, 2 begins at proportion 0, whose quantile is −infinity. The first inner
    // cut point must still be 0 and the rest finite and strictly rising.
    EXPECT_EQ(gamma[1], 0.0);
    for (std::size_t k = 1; k < gamma.size(); ++k) EXPECT_LT(gamma[k - 1], gamma[k]);
    for (std::size_t k = 1; k + 1 < gamma.size(); ++k) EXPECT_TRUE(std::isfinite(gamma[k]));
  }
}

TEST(tools_Init, KMeansFindsSeparatedGroupsAndLeavesNoneEmpty) {
  // The centres lie at least 10 apart, far more than the noise added to them, so an exact recovery
  // can be demanded.
  const double centres[3][2] = {{0.0, 0.0}, {10.0, 0.0}, {0.0, 10.0}};
  DoubleMat X(30, 2);
  IntVec truth(30);
  ToolRng noise(3);
  for (int i = 0; i < 30; ++i) {
    truth[i] = i % 3;
    for (int f = 0; f < 2; ++f) X[i][f] = centres[i % 3][f] + noise.Normal();
  }
  ToolRng rng(1);
  // The index compares partitions, not label numbers, so k-means may number the groups in another
  // order than truth.
  EXPECT_EQ(AdjustedRandIndex(KMeans(X, 3, 5, rng).labels, truth), 1.0);

  // Three identical rows in three groups: one each.
  DoubleMat same(3, 2);
  // All distances tie here, so assigning each row to its nearest centre could put them all in one
  // group. Sorting the labels leaves open which row gets which group.
  IntVec labels = KMeans(same, 3, 2, rng).labels;
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (IntVec{0, 1, 2}));
}

TEST(tools_Init, KMeansKeepsTheRestartWithTheSmallestWithinGroupSumOfSquares) {
  // Uniform points in the square and six groups: k-means++ starts end in different local optima.
  DoubleMat X(60, 2);
  ToolRng points(8);
  for (int i = 0; i < X.rows(); ++i) {
    for (int f = 0; f < 2; ++f) X[i][f] = points.Uniform();
  }
  const int restarts = 8;
  // One restart at a time from the same stream: the runs that KMeans compares.
  ToolRng one_at_a_time(21);
  std::vector<KMeansResult> runs;
  runs.reserve(restarts);
  for (int r = 0; r < restarts; ++r) runs.push_back(KMeans(X, 6, 1, one_at_a_time));
  std::size_t smallest = 0, largest = 0;
  for (std::size_t r = 1; r < runs.size(); ++r) {
    if (runs[r].wss < runs[smallest].wss) smallest = r;
    if (runs[r].wss > runs[largest].wss) largest = r;
  }
  // These two are conditions on the example, not on KMeans: if all runs ended alike, or the first
  // were the best, a version that just kept its first run would pass too.
  ASSERT_LT(runs[smallest].wss, runs[largest].wss) << "the restarts must differ";
  ASSERT_NE(smallest, 0u) << "the first run must not be the best";
  ToolRng together(21);
  const KMeansResult best = KMeans(X, 6, restarts, together);
  // The same draws and the same arithmetic lead to the same double, so no tolerance is needed.
  EXPECT_EQ(best.wss, runs[smallest].wss);
  EXPECT_EQ(best.labels, runs[smallest].labels);
}

TEST(tools_InitProgram, BadDataIsRefusedWithAMessageAndNothingWritten) {
  // Columns: continuous, ordinal, nominal.
  const std::string good = "0.5 1 1\n1.5 2 2\n-0.3 3 1\n2.0 1 3\n";
  const std::vector<std::string> layout = {"--N", "4",         "--J", "3",   "--CnsIndx",
                                           "1",   "--OrdIndx", "2",   "--G", "2"};
  // message is a part of the expected error text. The overflow cases rest on the double range,
  // which ends near 1.8e308: 1e200 squared is beyond it, and so is 1e308 + 1.7e308. Squared
  // deviations of values near 1e-320 become 0, and such tiny values keep few digits, hence
  // 1.99998e-320 in the message.
  const struct {
    const char* name;
    std::string data;
    std::vector<std::string> extra;
    const char* message;
  } cases[] = {
      {"code not whole",
       "0.5 1 1\n1.5 2.5 2\n-0.3 3 1\n2.0 1 3\n",
       {},
       "row 2, column 2 (ordinal): the category code 2.5 is not a whole number of at least 1"},
      {"code below 1",
       "0.5 1 1\n1.5 2 0\n-0.3 3 1\n2.0 1 3\n",
       {},
       "row 2, column 3 (nominal): the category code 0 is not"},
      {"constant continuous",
       "1 1 1\n1 2 2\n1 3 1\n1 1 3\n",
       {},
       "column 1 (continuous): the column is constant"},
      {"one ordinal category",
       "0.5 2 1\n1.5 2 2\n-0.3 2 1\n2.0 2 3\n",
       {},
       "column 2 (ordinal): fewer than two categories"},
      {"one nominal category",
       "0.5 1 2\n1.5 2 2\n-0.3 3 2\n2.0 1 2\n",
       {},
       "column 3 (nominal): fewer than two categories"},
      {"too few numbers",
       "0.5 1 1\n1.5 2 2\n-0.3 3 1\n2.0 1\n",
       {},
       "holds 11 numbers, but --N 4 rows of --J 3 columns are 12"},
      {"too many numbers", good + "7\n", {}, "holds 13 numbers"},
      {"a word",
       "0.5 1 1\n1.5 two 2\n-0.3 3 1\n2.0 1 3\n",
       {},
       "row 2, column 2: \"two\" is not a number"},
      {"a word after the data", good + "end\n", {}, "\"end\" after the 12 numbers"},
      {"the right count in lines of another width",
       "0.5 1 1 1.5\n2 2 -0.3 3\n1 2.0 1 3\n",
       {},
       "line 1 holds 4 numbers, but each row of the data is one line of --J 3 numbers"},
      {"a row split over two lines",
       "0.5 1 1\n1.5 2\n2\n-0.3 3 1\n2.0 1 3\n",
       {},
       "line 2 holds 2 numbers"},
      {"unknown start", good, {"--start", "best"}, "--start"},
      {"no restarts", good, {"--restarts", "0"}, "--restarts 0"},
      {"no threads", good, {"--threads", "0"}, "--threads 0"},
      {"not finite",
       "0.5 1 1\nnan 2 2\n-0.3 3 1\n2.0 1 3\n",
       {},
       "row 2, column 1: nan is not a finite number"},
      // Continuous values that double precision cannot standardise.
      {"a value whose square overflows",
       "0.5 1 1\n1e200 2 2\n-0.3 3 1\n2.0 1 3\n",
       {},
       "Y.txt, row 2, column 1 (continuous): the column cannot be standardised with the value "
       "1e+200 (its standard deviation is not a finite positive number); rescale the column.\n"},
      {"a sum that overflows",
       "1e308 1 1\n1.7e308 2 2\n1.5e308 3 1\n1.1e308 1 3\n",
       {},
       "Y.txt, row 2, column 1 (continuous): the column cannot be standardised with the value "
       "1.7e+308 (its mean is not a finite number)"},
      {"a spread that underflows",
       "1e-320 1 1\n2e-320 2 2\n1e-320 3 1\n2e-320 1 3\n",
       {},
       "Y.txt, row 2, column 1 (continuous): the column cannot be standardised with the value "
       "1.99998e-320 (its standard deviation is not a finite positive number)"},
      {"fewer observations than groups", good, {"--G", "5"}, "fewer observations than groups"},
      {"layout beyond J", good, {"--OrdIndx", "4"}, "--OrdIndx 4"},
      {"missing file", "", {"--data", "none.txt"}, "none.txt is missing"},
      {"unknown option", good, {"--bogus", "1"}, "--bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The file is written for every case, also for the one that names another file, where --data
    // is replaced below.
    WriteText(dir / "Y.txt", c.data);
    std::vector<std::string> args = {"--data", "Y.txt", "--run-dir", "run"};
    args.insert(args.end(), layout.begin(), layout.end());
    // An extra option replaces the value given above, or is added.
    for (std::size_t k = 0; k + 1 < c.extra.size(); k += 2) {
      const auto given = std::find(args.begin(), args.end(), c.extra[k]);
      if (given != args.end()) {
        // Overwriting keeps each option single, so the error comes from the value under test and
        // not from a repeated option.
        given[1] = c.extra[k + 1];
      } else {
        args.insert(args.end(), {c.extra[k], c.extra[k + 1]});
      }
    }
    const auto result = RunProgram("tools/velmora-init", args, dir.path());
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.out << result.err;
    // A single newline means a single line of error text; a second message, or a usage text after
    // it, would fail here.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(dir / "run"));
  }

  // The good data pass, also with blank lines around them; a second start in the same folder
  // is refused, and so is a folder that holds an earlier scaling.csv.
  TempDir dir;
  // Blank lines before and after the data are no rows and must not count against --N or the line
  // widths.
  WriteText(dir / "Y.txt", "\n" + good + "\n\n");
  std::vector<std::string> args = {"--data", "Y.txt", "--run-dir", "run"};
  args.insert(args.end(), layout.begin(), layout.end());
  const auto first = RunProgram("tools/velmora-init", args, dir.path());
  ASSERT_EQ(first.status, 0) << first.out;
  const auto again = RunProgram("tools/velmora-init", args, dir.path());
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("run/Input is not empty"), std::string::npos) << again.err;
  // Removing both folders leaves only scaling.csv of the first run, so the third run gets past the
  // check on Input and meets the one on that file.
  fs::remove_all(dir / "run/Input");
  fs::remove_all(dir / "run/Output");
  const auto scaling = RunProgram("tools/velmora-init", args, dir.path());
  EXPECT_NE(scaling.status, 0);
  EXPECT_NE(scaling.err.find("run/scaling.csv exists"), std::string::npos) << scaling.err;
  EXPECT_FALSE(fs::exists(dir / "run/Input"));
}

TEST(tools_InitProgram, AStateThatDoesNotFitOrAFailedWriteLeavesNothing) {
  // The sizes against the free disk and memory.
  DataLayout tall;
  // Y.txt and Z.txt then hold 200000 × 1000 numbers each, 4e8 together, and the 6.4 GB of the
  // message come to about 16 bytes a number.
  tall.N = 200000;
  tall.J = tall.D = tall.CnsIndx = tall.OrdIndx = 1000;
  // Each of the first two cases makes one resource short and the other plentiful. A negative
  // figure stands for one that could not be found out, and the check then lets the state pass.
  const struct {
    const char* name;
    double disk, memory;
    const char* message;  ///< "" when it fits
  } cases[] = {
      {"disk", 1e9, 1e12,
       "The starting state of this layout (N 200000, J 1000, D 1000, Q 1, G 2) takes about 6.4 GB "
       "on disk, but the file system of run has 1.0 GB free; nothing was written.\n"},
      {"memory", 1e12, 1e6, "of memory, but 1.0 MB are available"},
      {"fits", 1e12, 1e12, ""},
      {"unknown figures", -1.0, -1.0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments after the layout are G and Q, in that order, as the message "Q 1, G 2" shows.
    // No file of this size is made; the check works from the layout alone.
    const std::string stop = velmora::testing::StopText(
        [&] { CheckStartingStateFits(tall, 2, 1, "run", c.disk, c.memory); });
    if (c.message[0] == '\0') {
      EXPECT_EQ(stop, "");
    } else {
      EXPECT_NE(stop.find(c.message), std::string::npos) << stop;
    }
  }

  // A wide table writes the precisions' diagonal alone (a D x D file of D 30,000 would be 13.5
  // GB), and the estimate of the written bytes is near what is written.
  TempDir dir;
  const int J = 30000;
  std::string row;
  for (int rows = 0; rows < 3; ++rows) {
    // In each column exactly one of the three rows has code 1 and the other two have code 2, so no
    // column is refused for having fewer than two categories.
    for (int j = 0; j < J; ++j) row += (j + rows) % 3 == 0 ? "1 " : "2 ";
    row += "\n";
  }
  WriteText(dir / "wide.txt", row);
  const auto wide =
      RunProgram("tools/velmora-init", {"--data",    "wide.txt",  "--run-dir",  "run",
                                        "--N",       "3",         "--J",        std::to_string(J),
                                        "--CnsIndx", "0",         "--OrdIndx",  std::to_string(J),
                                        "--G",       "2",         "--Q",        "1",
                                        "--select",  "objective", "--restarts", "2"},
                 dir.path());
  ASSERT_EQ(wide.status, 0) << wide.out << wide.err;
  // 20 bytes for each of the 30000 entries make 600 kB, while a full matrix would have 9e8
  // entries.
  EXPECT_LT(fs::file_size(dir / "run/Input/InvPsi.txt"), 20u * J);
  double written = 0.0;
  // Adds up all files of Input, to set against the one figure that the estimate gives for them
  // together.
  for (const auto& entry : fs::directory_iterator(dir / "run/Input")) {
    written += static_cast<double>(entry.file_size());
  }
  DataLayout layout;
  // The layout is filled in by hand to match the command above: all columns are ordinal, so D
  // equals J, and the codes go up to 2.
  layout.N = 3;
  layout.J = layout.D = layout.OrdIndx = J;
  layout.maxKord = 2;
  // An estimate that errs above, by little.
  const double estimate = StartingStateFileBytes(layout, 2, 1);
  // The estimate may not fall below the real size, or a state could be started that the disk
  // cannot hold. The upper bound keeps it from refusing states that would fit.
  EXPECT_GE(estimate, written);
  EXPECT_LE(estimate, 1.25 * written);

  // A write that fails (a file-size limit, as a full disk) leaves no partial Input/ and no
  // temporary folder.
  WriteText(dir / "Y.txt", "0.5 1 1\n1.5 2 2\n-0.3 3 1\n2.0 1 3\n");
  velmora::testing::ProgramSetup small;
  // 60 bytes are too few for the files of even this small state, so a write fails partway. The
  // input was written by the test itself and is not under the limit.
  small.file_size_limit = 60;
  const auto failed =
      velmora::testing::RunProgram("tools/velmora-init",
                                   {"--data", "Y.txt", "--run-dir", "small", "--N", "4", "--J", "3",
                                    "--CnsIndx", "1", "--OrdIndx", "2", "--G", "2"},
                                   dir.path(), small);
  EXPECT_EQ(failed.status, 1) << failed.out;
  // The run folder itself may remain, as long as it is empty.
  EXPECT_TRUE(!fs::exists(dir / "small") || fs::is_empty(dir / "small")) << failed.out;
}

TEST(tools_InitProgram, IrisShapedFileIsRefusedNamingTheLine) {
  // 150 rows of 4 measurements, given as 200 rows of 3: the count fits, the lines do not.
  TempDir dir;
  std::string text;
  ToolRng rng(2);
  for (int i = 0; i < 150; ++i) {
    // 150 × 4 and 200 × 3 are both 600, so the number of values cannot reveal the mistake; only
    // the width of the lines does.
    for (int j = 0; j < 4; ++j) text += std::to_string(5.0 + rng.Normal()) + (j < 3 ? " " : "\n");
  }
  WriteText(dir / "iris.txt", text);
  const auto result = RunProgram("tools/velmora-init",
                                 {"--data", "iris.txt", "--N", "200", "--J", "3", "--CnsIndx", "3",
                                  "--OrdIndx", "3", "--G", "3", "--run-dir", "run"},
                                 dir.path());
  EXPECT_NE(result.status, 0);
  // The whole text is compared, so nothing else may be printed to the error stream.
  EXPECT_EQ(result.err,
            "iris.txt, line 1 holds 4 numbers, but each row of the data is one line of --J 3 "
            "numbers: the file holds the numbers of --N 200 rows of --J 3 in lines of another "
            "width.\n");
  EXPECT_FALSE(fs::exists(dir / "run"));
}

TEST(tools_InitProgram, GroupPrecisionsStartFromEachGroupsOwnSpread) {
  // --precisions group: InvPsi.txt holds a row per group, its continuous entries 1 / the group's
  // within-group variance (divisor n_g − 1) of the modelled values (Z.txt), 1 elsewhere; the
  // command gives the option, and velmora accepts the state under it.
  TempDir dir;
  const SimulateOptions sim = SmallMixed();
  const auto result = SimulateAndInit(dir, sim, "run", {"--precisions", "group"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const std::string command = LastLine(result.out);
  // The spaces at both ends make sure that whole options are matched. Both beta values have to be
  // handed on in the command along with the choice of group precisions.
  EXPECT_NE(command.find(" --precisions group --beta1 1 --beta2 0.1 "), std::string::npos)
      << command;
  const fs::path in = dir / "run/Input";
  const DoubleVec Z = ReadNumberFile(in / "Z.txt", "Z");
  const DoubleVec ind = ReadNumberFile(in / "ind.txt", "ind");
  const DoubleVec psi = ReadNumberFile(in / "InvPsi.txt", "InvPsi");
  const int N = sim.N, G = sim.G;
  // D is derived from the size of Z.txt, because the nominal columns add latent ones that sim does
  // not count directly.
  const int D = static_cast<int>(Z.size()) / N;
  // One row of D entries per group, where the default mode writes a single row for all groups.
  ASSERT_EQ(psi.size(), static_cast<std::size_t>(G) * D);
  for (int g = 0; g < G; ++g) {
    for (int d = 0; d < D; ++d) {
      if (d >= sim.CnsIndx) {
        EXPECT_EQ(psi[g * D + d], 1.0);
        continue;
      }
      // Two passes over the group's rows: the first finds the count and the sum, the second the
      // squared deviations from their mean.
      double n = 0, sum = 0, squares = 0;
      for (int i = 0; i < N; ++i) {
        if (static_cast<int>(ind[i]) != g) continue;
        n += 1, sum += Z[i * D + d];
      }
      for (int i = 0; i < N; ++i) {
        if (static_cast<int>(ind[i]) == g) squares += std::pow(Z[i * D + d] - sum / n, 2);
      }
      // The inverse of the sample variance: values 1, 2, 3 have squares 2 and give (3 − 1) / 2 =
      // 1. The tolerance is relative because the size of a precision depends on the spread. A
      // group of a single row would make this 0 / 0 and fail.
      EXPECT_NEAR(psi[g * D + d], (n - 1) / squares, 1e-9 * psi[g * D + d]) << g << " " << d;
    }
  }
  std::vector<std::string> args = VelmoraArgs(command);
  // The state has G rows in InvPsi.txt, so the driver can accept it only because the printed
  // command carries --precisions group.
  args.insert(args.begin(), "--check");
  const auto check = RunProgram("src/velmora", args, dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  // Data without a continuous variable are refused, and nothing is written.
  SimulateOptions categorical = SmallMixed();
  // The first five columns are then all ordinal, with precisions fixed at 1, so group precisions
  // would have nothing to describe.
  categorical.CnsIndx = 0;
  const auto refused = SimulateAndInit(dir, categorical, "none", {"--precisions", "group"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("--precisions group"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(dir / "none"));
}

TEST(tools_InitProgram, HelpListsEveryOptionWithItsDefault) {
  TempDir dir;
  const auto result = RunProgram("tools/velmora-init", {"--help"}, dir.path());
  // --help has to succeed although the required --data and --run-dir are not given.
  EXPECT_EQ(result.status, 0);
  // The default of --restarts depends on the start, so both numbers are listed. The layout
  // defaults are the same numbers that the default simulated set puts into the printed sampler
  // command.
  for (const char* shown :
       {"--data TEXT REQUIRED", "--N INT=500", "--J INT=738", "--CnsIndx INT=26",
        "--OrdIndx INT=397", "--G INT=4", "--Q INT=2", "--seed UINT=1",
        "--start TEXT:{em,kmeans}=em", "--restarts INT=50 (em), 10 (kmeans)", "--no-standardise",
        "--threads INT=1", "--run-dir TEXT REQUIRED"}) {
    EXPECT_NE(result.out.find(shown), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace velmora::tools
