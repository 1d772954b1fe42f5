// The reference runs: a small fixed starting state and run lengths, and every file the program
// wrote for them, with the default sampler options (tests/golden/), with --allocation marginal
// --adapt-proposals (tests/golden/marginal/) and with --allocation collapsed --adapt-proposals
// (tests/golden/collapsed/), with the default options on data with missing entries, NA in
// Y.txt (tests/golden/missing/), with --stream parallel --seed 21 (tests/golden/parallel/),
// whose outputs must also be the same on every number of threads, and with --precisions group
// --allocation marginal --adapt-proposals (tests/golden/group/). The chain is fixed by the
// starting state and the order of the random draws (on the parallel stream, by the place of each
// draw), so any change of any output is a change of the chain: a fault, unless it is meant and
// the reference is rebuilt with tests/golden/regenerate.sh.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <tuple>

#include "TestSupport.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::RunProgram;
using testing::TempDir;

const fs::path kGolden = fs::path(VELMORA_SOURCE_DIR) / "tests" / "golden";

std::vector<std::string> GoldenOptions(const fs::path& reference) {
  std::istringstream words(ReadText(reference / "options.txt"));
  std::vector<std::string> options;
  for (std::string word; words >> word;) options.push_back(word);
  return options;
}

/// The first line where two texts differ, for a readable failure.
std::string FirstDifference(const std::string& expected, const std::string& actual) {
  std::istringstream a(expected), b(actual);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) return "no difference";
    if (la != lb || more_a != more_b) {
      return "line " + std::to_string(line) + ": expected \"" + (more_a ? la : "<end>") +
             "\", got \"" + (more_b ? lb : "<end>") + "\"";
    }
  }
}

/// A reference (its folder below tests/golden) and a number of threads.
class GoldenChain : public ::testing::TestWithParam<std::tuple<const char*, int>> {};

TEST_P(GoldenChain, ReproducesEveryOutputOfTheReferenceRun) {
  unsetenv("GSL_RNG_TYPE");
  unsetenv("GSL_RNG_SEED");
  const fs::path golden = kGolden / std::get<0>(GetParam());
  TempDir run;
  fs::copy(golden / "Input", run / "Input", fs::copy_options::recursive);
  fs::create_directory(run / "Output");
  std::vector<std::string> args = GoldenOptions(golden);
  args.push_back("--threads=" + std::to_string(std::get<1>(GetParam())));

  const testing::ProgramResult result = RunProgram("src/velmora", args, run.path());
  ASSERT_EQ(result.status, 0) << result.out;
  const fs::path expected = golden / "expected";
  EXPECT_EQ(result.out, ReadText(expected / "stdout.txt"))
      << FirstDifference(ReadText(expected / "stdout.txt"), result.out);

  std::set<std::string> written, reference;
  for (const auto& entry : fs::directory_iterator(run / "Output")) {
    written.insert(entry.path().filename().string());
  }
  for (const auto& entry : fs::directory_iterator(expected)) {
    if (entry.path().filename() != "stdout.txt") reference.insert(entry.path().filename().string());
  }
  EXPECT_EQ(written, reference);
  for (const std::string& name : reference) {
    const std::string want = ReadText(expected / name);
    const std::string got = ReadText(run / "Output" / name);
    EXPECT_TRUE(got == want) << name << ": " << FirstDifference(want, got);
  }
}

INSTANTIATE_TEST_SUITE_P(References, GoldenChain,
                         ::testing::Combine(::testing::Values(".", "marginal", "collapsed",
                                                              "missing", "parallel", "group"),
                                            ::testing::Values(1, 3)),
                         [](const auto& test) {
                           std::string name = std::get<0>(test.param);
                           name = name == "." ? "Default" : name;
                           name[0] = static_cast<char>(std::toupper(name[0]));
                           return name + std::to_string(std::get<1>(test.param)) + "Threads";
                         });

}  // namespace
}  // namespace velmora
