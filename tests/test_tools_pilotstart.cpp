// The choice of a start by pilot chains: distinct candidates, the candidate of the higher
// observed-data log-likelihood kept, the same choice on any number of threads, a failing
// candidate passed over and every candidate failing refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "base/RunError.h"
#include "base/StatsBase.h"
#include "common/ToolsCommon.h"
#include "data/Standardise.h"
#include "simulate/Simulate.h"
#include "start/Init.h"
#include "start/PilotStart.h"

namespace velmora::tools {
namespace {

namespace fs = std::filesystem;

TEST(tools_PilotStart, DistinctPartitionsKeepsTheFirstOfEachAndStopsAtTheCap) {
  const IntVec a = {0, 0, 0, 1, 1, 1, 2, 2, 2};
  const IntVec a_relabelled = {2, 2, 2, 0, 0, 0, 1, 1, 1};
  const IntVec b = {0, 1, 2, 0, 1, 2, 0, 1, 2};
  const IntVec c = {0, 0, 1, 1, 2, 2, 0, 1, 2};
  const struct {
    const char* name;
    std::vector<IntVec> partitions;
    int cap;
    std::vector<int> kept;
  } cases[] = {
      {"one partition", {a}, 4, {0}},
      {"the same groups under other labels", {a, a_relabelled, a}, 4, {0}},
      {"a repeat is passed over", {a, a_relabelled, b, a, c}, 4, {0, 2, 4}},
      {"the cap", {a, b, c}, 2, {0, 1}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(DistinctPartitions(k.partitions, k.cap), k.kept);
  }
}

const std::vector<std::string> objectives = {"objective 1", "objective 2"};

/// A small simulated data set, its layout and the states of two candidates: its true groups and
/// a partition that has nothing to do with them.
struct Fixture {
  SimulatedSet set;
  DataLayout layout;
  DoubleMat Y;  ///< continuous columns standardised
  std::vector<IntVec> partitions;
  std::vector<StartingState> states;
  PilotSettings settings;

  Fixture() {
    SimulateOptions sim;
    sim.N = 60;
    sim.J = 8;
    sim.CnsIndx = 3;
    sim.OrdIndx = 6;
    sim.G = 2;
    sim.Q = 1;
    sim.Kord = 3;
    sim.Knom = {3, 2};
    sim.seed = 11;
    set = SimulateData(sim);
    layout = CheckObservedData(set.Y, sim.CnsIndx, sim.OrdIndx, "simulated");
    Y = ApplyScaling(set.Y, ContinuousScaling(set.Y, sim.CnsIndx, true));
    IntVec unrelated(static_cast<std::size_t>(sim.N));
    for (int i = 0; i < sim.N; ++i) unrelated[i] = i % 2;
    partitions = {unrelated, set.groups};
    for (const IntVec& labels : partitions) {
      ToolRng rng(3);
      states.push_back(StateFromGroups(Y, layout, labels, sim.G, sim.Q, rng));
    }
    settings.pilots = 2;
    settings.burnin = 0;
    settings.sampling = 4;
    settings.seed = 9;
    settings.G = sim.G;
    settings.Q = sim.Q;
  }
};

/// Points the system's temporary folder (TMPDIR) at a folder of the test's own for its life.
class OwnTemporaryFolder {
 public:
  OwnTemporaryFolder() {
    const char* before = std::getenv("TMPDIR");
    had_ = before != nullptr;
    if (had_) before_ = before;
    setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~OwnTemporaryFolder() {
    if (had_) {
      setenv("TMPDIR", before_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  bool empty() const { return fs::is_empty(dir_.path()); }

 private:
  velmora::testing::TempDir dir_;
  bool had_ = false;
  std::string before_;
};

TEST(tools_PilotStart, TheCandidateOfTheHigherObservedLikelihoodIsChosenOnAnyNumberOfThreads) {
  Fixture f;
  const std::vector<std::string> names = {"unrelated", "truth"};
  PilotChoice choice;
  {
    // The pilots leave nothing behind.
    const OwnTemporaryFolder temporary;
    choice = ChooseByPilots(f.states, names, f.layout, f.settings);
    EXPECT_TRUE(temporary.empty());
  }
  ASSERT_EQ(choice.scores.size(), 2u);
  EXPECT_EQ(choice.best, 1);
  for (const CandidateScore& score : choice.scores) {
    ASSERT_FALSE(score.failed()) << score.failure;
    ASSERT_EQ(score.pilots.size(), 2u);
    EXPECT_DOUBLE_EQ(score.mean, (score.pilots[0] + score.pilots[1]) / 2.0);
    EXPECT_DOUBLE_EQ(score.spread, std::abs(score.pilots[0] - score.pilots[1]));
  }
  EXPECT_GT(choice.scores[1].mean, choice.scores[0].mean);
  // Each pilot is the chain of its own stream, the same run alone.
  EXPECT_EQ(PilotLogLikelihood(f.states[1], f.layout, f.settings, PilotSeed(f.settings.seed, 1), 1),
            choice.scores[1].pilots[1]);
  EXPECT_NE(choice.scores[1].pilots[0], choice.scores[1].pilots[1]);

  for (const int threads : {2, 5}) {
    PilotSettings settings = f.settings;
    settings.threads = threads;
    const PilotChoice again = ChooseByPilots(f.states, names, f.layout, settings);
    EXPECT_EQ(again.best, choice.best) << threads;
    for (std::size_t c = 0; c < 2; ++c) {
      EXPECT_EQ(again.scores[c].pilots, choice.scores[c].pilots) << threads;
    }
  }

  const std::string report = PilotReport(names, objectives, f.partitions, choice, f.settings);
  EXPECT_NE(report.find("Pilot chains from 2 candidate partitions (2 each, 0 burn-in and 4 "),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\n  unrelated (objective 1): pilots "), std::string::npos) << report;
  EXPECT_NE(report.find("with the chosen\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n  truth (objective 2): pilots "), std::string::npos) << report;
  EXPECT_NE(report.find("adjusted Rand index 1.000 with the chosen: chosen\n"), std::string::npos)
      << report;
}

TEST(tools_PilotStart, UnderGroupPrecisionsThePilotsRunTheRunsModel) {
  // With --precisions group the pilots load each group's own precisions and sample the group
  // model with its prior, as the printed command runs it; the report names those options.
  Fixture f;
  PilotSettings settings = f.settings;
  settings.group_precisions = true;
  std::vector<StartingState> states = f.states;
  for (StartingState& s : states) s.group_precisions = true;
  const std::vector<std::string> names = {"unrelated", "truth"};
  const PilotChoice choice = ChooseByPilots(states, names, f.layout, settings);
  for (const CandidateScore& score : choice.scores) ASSERT_FALSE(score.failed()) << score.failure;
  EXPECT_EQ(choice.best, 1);
  const PilotChoice shared = ChooseByPilots(f.states, names, f.layout, f.settings);
  EXPECT_NE(choice.scores[1].pilots, shared.scores[1].pilots);
  const std::string report = PilotReport(names, objectives, f.partitions, choice, settings);
  EXPECT_NE(report.find("--alpha 1 --precisions group --beta1 1 --beta2 0.1), scored"),
            std::string::npos)
      << report;
  // States of the other form than the settings are refused by the pilots, not run.
  EXPECT_NE(velmora::testing::StopText([&] {
              ChooseByPilots(f.states, names, f.layout, settings);
            }).find("(--precisions group: G = 2 rows of D = 9)"),
            std::string::npos);
}

// The first candidate is the objective's choice: another replaces it only when its pilots beat
// it by more than the range of either's pilots.
TEST(tools_PilotStart, TheObjectivesChoiceIsKeptUnlessThePilotsBeatItClearly) {
  Fixture f;
  IntVec near = f.set.groups;
  near[0] = 1 - near[0];
  near[1] = 1 - near[1];
  ToolRng rng(3);
  const std::vector<StartingState> states = {StateFromGroups(f.Y, f.layout, near, 2, 1, rng),
                                             f.states[1], f.states[0]};
  const std::vector<std::string> names = {"near", "truth", "unrelated"};
  const PilotChoice choice = ChooseByPilots(states, names, f.layout, f.settings);
  const auto& s = choice.scores;
  const int top = s[1].mean >= s[2].mean ? 1 : 2;
  if (s[top].mean - s[0].mean <= std::max(s[top].spread, s[0].spread)) {
    EXPECT_EQ(choice.best, 0);
    EXPECT_EQ(choice.objective_kept, s[top].mean > s[0].mean);
  } else {
    EXPECT_EQ(choice.best, top);
    EXPECT_FALSE(choice.objective_kept);
  }
  // The unrelated partition never wins, and the kept choice is said.
  EXPECT_NE(choice.best, 2);
  const std::vector<std::string> three_objectives = {"objective 1", "objective 2", "objective 3"};
  const std::vector<IntVec> partitions = {near, f.set.groups, f.partitions[0]};
  const std::string report = PilotReport(names, three_objectives, partitions, choice, f.settings);
  EXPECT_EQ(report.find("The objective's choice is kept") != std::string::npos,
            choice.objective_kept)
      << report;
}

TEST(tools_PilotStart, AFailingCandidateIsPassedOverAndEveryOneFailingStops) {
  Fixture f;
  // A state the sampler refuses: a loading that is not a number.
  StartingState broken = f.states[1];
  broken.lambda[0][1] = std::nan("");
  const std::vector<std::string> names = {"unrelated", "broken"};
  const std::vector<StartingState> one_fails = {f.states[0], broken};
  const PilotChoice choice = ChooseByPilots(one_fails, names, f.layout, f.settings);
  EXPECT_EQ(choice.best, 0);
  EXPECT_FALSE(choice.scores[0].failed());
  ASSERT_TRUE(choice.scores[1].failed());
  EXPECT_EQ(choice.scores[1].failure.rfind("pilot 1: ", 0), 0u) << choice.scores[1].failure;
  EXPECT_TRUE(choice.scores[1].pilots.empty());
  const std::string report = PilotReport(names, objectives, f.partitions, choice, f.settings);
  EXPECT_NE(report.find("\n  broken (objective 2): failed, skipped (pilot 1: "), std::string::npos)
      << report;

  const std::vector<StartingState> all_fail = {broken, broken};
  const std::vector<std::string> both = {"EM start 1", "EM start 7"};
  try {
    ChooseByPilots(all_fail, both, f.layout, f.settings);
    FAIL() << "every candidate failed, yet one was chosen";
  } catch (const RunError& error) {
    const std::string text = error.what();
    EXPECT_EQ(text.rfind("The pilot chains failed from every candidate start", 0), 0u) << text;
    EXPECT_NE(text.find("\n  EM start 1: pilot 1: "), std::string::npos) << text;
    EXPECT_NE(text.find("\n  EM start 7: pilot 1: "), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace velmora::tools
