// The reference run: a small fixed starting state and run lengths, and every file the program
// wrote for them. The chain is fixed by the starting state and the order of the random draws, so
// any change of any output is a change of the chain: a fault, unless it is meant and the
// reference is rebuilt with tests/golden/regenerate.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "TestSupport.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::RunProgram;
using testing::TempDir;

const fs::path kGolden = fs::path(VELMORA_SOURCE_DIR) / "tests" / "golden";

std::vector<std::string> GoldenOptions() {
  std::istringstream words(ReadText(kGolden / "options.txt"));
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

class GoldenChain : public ::testing::TestWithParam<int> {};

TEST_P(GoldenChain, ReproducesEveryOutputOfTheReferenceRun) {
  unsetenv("GSL_RNG_TYPE");
  unsetenv("GSL_RNG_SEED");
  TempDir run;
  fs::copy(kGolden / "Input", run / "Input", fs::copy_options::recursive);
  fs::create_directory(run / "Output");
  std::vector<std::string> args = GoldenOptions();
  args.push_back("--threads=" + std::to_string(GetParam()));

  const testing::ProgramResult result = RunProgram("src/velmora", args, run.path());
  ASSERT_EQ(result.status, 0) << result.out;
  const fs::path expected = kGolden / "expected";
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

INSTANTIATE_TEST_SUITE_P(Threads, GoldenChain, ::testing::Values(1, 3),
                         [](const auto& info) { return std::to_string(info.param) + "Threads"; });

}  // namespace
}  // namespace velmora
