/*
 * Compares candidate starting states by running short sampler chains from each and averaging the
 * observed-data log-likelihood over the scored sweeps. A state travels through files: it is
 * written to a temporary folder, PilotConfig points the sampler there, and RunPilot loads it,
 * burns in and scores. ChooseByPilots spreads all candidate and pilot pairs over the threads, then
 * reduces the results in order on the calling thread. DistinctPartitions thins out near-identical
 * partitions, and PilotReport puts the finished choice into words.
 */
#include "start/PilotStart.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/ParallelFor.h"
#include "base/RunError.h"
#include "base/StatsBase.h"
#include "common/Recommended.h"
#include "common/ToolsCommon.h"
#include "run/RunOptions.h"
#include "run/RunPhases.h"
#include "run/RunState.h"
#include "run/StartingState.h"
#include "sampler/ObservedLikelihood.h"

namespace velmora::tools {

namespace fs = std::filesystem;

namespace {

/// One Gauss–Hermite node per score dimension (the Laplace approximation at the integrand's
/// mode): on the default data set it is within 0.06 of the full rule's log-likelihood, summed
/// over the 500 observations, far below the spread of the pilots, at a fraction of the cost.
constexpr int kPilotLikelihoodNodes = 1;

/// A folder of its own under the system's temporary folder, removed with everything in it when
/// the object goes.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    std::string pattern = ((ec ? fs::path("/tmp") : base) / "velmora-pilot-XXXXXX").string();
    // mkdtemp creates the folder and overwrites the X's in place, so the string needs a writable
    // buffer and afterwards holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) {
      StopRunF("Cannot create a temporary folder for the pilot chains (%s): %s.\n", pattern.c_str(),
               std::strerror(errno));
    }
    path_ = pattern;
  }
  // Two objects owning one path would each remove it, the first while the other still needs it.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem error, which must not
    // escape a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

/// The sampler's configuration of a pilot from the state written in `folder`: the recommended
/// options (Recommended.h) on the parallel stream.
RunConfig PilotConfig(const fs::path& folder, const DataLayout& layout,
                      const PilotSettings& settings, unsigned stream_seed, int threads) {
  RunConfig config;
  config.N = layout.N;
  config.J = layout.J;
  config.D = layout.D;
  config.CnsIndx = layout.CnsIndx;
  config.OrdIndx = layout.OrdIndx;
  config.G = settings.G;
  config.Q = settings.Q;
  config.Burnin = settings.burnin;
  config.MaxIter = settings.sampling;
  // Applied before the stream, seed, threads and folders are set, so that those assignments stand
  // whatever the recommended options contain.
  ApplyRecommendedOptions(config, settings.group_precisions);
  config.stream = StreamKind::kParallel;
  config.seed = stream_seed;
  config.threads = threads;
  config.input_dir = folder / "Input";
  config.output_dir = folder / "Output";
  return config;
}

/// One pilot from the state in config.input_dir: the burn-in sweeps with the tuning of the
/// threshold proposals (as the program's burn-in tunes them), then the sampling sweeps, each
/// scored. Nothing is written.
double RunPilot(const RunConfig& config) {
  RunState state = LoadStartingState(config);
  CheckStartingState(config, state);
  // Held by value from before the first sweep, so every scored sweep is evaluated against the
  // matrix as loaded.
  const DoubleMat Y = state.parameters.Y;
  const bool adapt = state.layout.nOrd > 0;
  IntVec batch_start = state.MHcount;
  int batch = 0;
  for (int sweep = 0; sweep < config.Burnin; ++sweep) {
    Sweep(config, state);
    // Tuning happens in the burn-in only, so the scored sweeps run without further adaptation.
    // batch_start and batch carry its bookkeeping from one sweep to the next.
    if (adapt) TuneAfterBurninSweep(sweep, state, batch_start, batch);
  }
  double total = 0.0;
  for (int sweep = 0; sweep < config.MaxIter; ++sweep) {
    Sweep(config, state);
    // Built anew after each sweep, because the sweep has moved the parameters and thresholds it is
    // built from.
    const ObservedLogLikelihood loglik(state.layout, state.parameters, state.GamMat,
                                       kPilotLikelihoodNodes);
    double sum = 0.0;
    for (double value : ObservedLogLik(loglik, Y, config.threads)) sum += value;
    // Stopping here makes the pilot a reported failure; a NaN carried into the mean would make
    // every later comparison with it false.
    if (!std::isfinite(sum)) {
      StopRunF("the observed-data log-likelihood after sampling sweep %d is %g.\n", sweep, sum);
    }
    total += sum;
  }
  // The mean of the sweep totals: scores of −1200 and −1190 return −1195. CheckPilotSettings
  // guarantees a divisor of at least 1.
  return total / config.MaxIter;
}

// Error messages end in a newline, which would break the lines they are later embedded in.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

void CheckPilotSettings(const PilotSettings& s) {
  // The pilot count is also a divisor, both in splitting job numbers and in averaging, so 0 must
  // stop here.
  if (s.pilots < 1) StopRunF("--pilots %d: at least one pilot chain is needed.\n", s.pilots);
  if (s.burnin < 0 || s.sampling < 1) {
    StopRunF(
        "--pilot-sweeps %d,%d: the burn-in takes 0 or more sweeps and the scored part at least "
        "1.\n",
        s.burnin, s.sampling);
  }
}

std::vector<int> DistinctPartitions(const std::vector<IntVec>& partitions, int cap) {
  std::vector<int> kept;
  for (int k = 0; k < static_cast<int>(partitions.size()) && static_cast<int>(kept.size()) < cap;
       ++k) {
    // Greedy in input order: each partition is compared only with those already kept, and the
    // first passes because all_of is true on an empty list. If 1 resembles 0, and 2 resembles 1
    // but not 0, the result is {0, 2}. The values returned are indices into partitions.
    const bool distinct = std::all_of(kept.begin(), kept.end(), [&](int other) {
      return AdjustedRandIndex(partitions[k], partitions[other]) < kSameCandidate;
    });
    if (distinct) kept.push_back(k);
  }
  return kept;
}

unsigned PilotSeed(std::uint64_t seed, int pilot) {
  // splitmix64 of the seed and the pilot's number, cut to the sampler's 32-bit seed.
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL * (static_cast<std::uint64_t>(pilot) + 1);
  // The seed depends on the pilot's number and not on the candidate, so pilot p starts from the
  // same stream seed for every candidate. Unsigned arithmetic wraps around, which the mixing
  // relies on.
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<unsigned>((z ^ (z >> 31)) >> 32);
}

double PilotLogLikelihood(const StartingState& state, const DataLayout& layout,
                          const PilotSettings& settings, unsigned stream_seed, int threads) {
  CheckPilotSettings(settings);
  // Must outlive RunPilot, which reads the state back from this folder; it is removed on return or
  // when an error passes through.
  const TemporaryFolder folder;
  WriteStartingState(state, layout, folder.path().string());
  return RunPilot(PilotConfig(folder.path(), layout, settings, stream_seed, threads));
}

PilotChoice ChooseByPilots(std::span<const StartingState> states,
                           std::span<const std::string> names, const DataLayout& layout,
                           const PilotSettings& settings) {
  CheckPilotSettings(settings);
  const int candidates = static_cast<int>(states.size());
  const int pilots = settings.pilots;
  // Constructed at full size because the folders cannot be copied. All pilots of a candidate load
  // the same Input, written here before any worker starts.
  std::vector<TemporaryFolder> folders(static_cast<std::size_t>(candidates));
  for (int c = 0; c < candidates; ++c) {
    WriteStartingState(states[c], layout, folders[c].path().string());
  }
  // The pilots share out the threads: one each while there are more pilots than threads.
  const int jobs = candidates * pilots;
  // With 8 threads, 3 candidates and 2 pilots there are 6 jobs, so 6 workers run with one inner
  // thread each. A single job gets one worker and all 8 threads inside the chain.
  const int workers = std::max(1, std::min(settings.threads, jobs));
  const int inner = workers > 1 ? 1 : settings.threads;
  DoubleVec means(static_cast<std::size_t>(jobs));
  std::vector<std::string> failures(static_cast<std::size_t>(jobs));
  ParallelFor(workers, 0, jobs, [&](int begin, int end) {
    for (int k = begin; k < end; ++k) {
      // Jobs are numbered candidate by candidate: with 3 pilots, job 7 is pilot 1 of candidate 2,
      // both counted from 0. Each job writes only its own slot of means and failures, so no lock
      // is needed.
      const int c = k / pilots, p = k % pilots;
      try {
        means[k] = RunPilot(
            PilotConfig(folders[c].path(), layout, settings, PilotSeed(settings.seed, p), inner));
      } catch (const RunError& error) {
        // Caught inside the worker, so one failed chain leaves the other jobs running and its text
        // is kept for the report.
        failures[k] = Trimmed(error.what());
      }
    }
  });

  PilotChoice choice;
  choice.scores.resize(static_cast<std::size_t>(candidates));
  for (int c = 0; c < candidates; ++c) {
    CandidateScore& score = choice.scores[c];
    // One failed pilot rules out the whole candidate, so means are compared only between
    // candidates with the full number of pilots. The first failure in pilot order is the one
    // recorded, whichever finished first.
    for (int p = 0; p < pilots && !score.failed(); ++p) {
      const std::string& failure = failures[c * pilots + p];
      if (!failure.empty()) score.failure = "pilot " + std::to_string(p + 1) + ": " + failure;
    }
    if (score.failed()) continue;
    score.pilots.assign(means.begin() + c * pilots, means.begin() + (c + 1) * pilots);
    double sum = 0.0;
    for (double m : score.pilots) sum += m;
    score.mean = sum / pilots;
    const auto [low, high] = std::minmax_element(score.pilots.begin(), score.pilots.end());
    // With a single pilot the range is 0, so below any gain in the mean is enough to replace the
    // first candidate.
    score.spread = *high - *low;
    // The strict comparison leaves ties with the earlier candidate.
    if (choice.best < 0 || score.mean > choice.scores[choice.best].mean) choice.best = c;
  }
  // The first candidate is the objective's own choice: another replaces it only when its pilots
  // beat it by more than the range of either's pilots.
  if (choice.best > 0 && !choice.scores[0].failed()) {
    const CandidateScore &top = choice.scores[choice.best], &first = choice.scores[0];
    // If the first candidate scores −1000 with range 6 and the top −996 with range 3, the gain of
    // 4 is within 6 and the first is kept; with ranges 2 and 3 the top would win. Only the top is
    // tested, and a failed first candidate has no such preference.
    if (top.mean - first.mean <= std::max(top.spread, first.spread)) {
      choice.best = 0;
      choice.objective_kept = true;
    }
  }
  if (choice.best < 0) {
    std::string text = "The pilot chains failed from every candidate start, so none is chosen:\n";
    for (int c = 0; c < candidates; ++c) {
      // Names may be fewer than the states here; the rest are numbered from 1.
      const std::string name =
          c < static_cast<int>(names.size()) ? names[c] : "candidate " + std::to_string(c + 1);
      text += "  " + name + ": " + choice.scores[c].failure + "\n";
    }
    text += "Check the data and the layout, or choose by the objective (--select objective).\n";
    StopRun(text);
  }
  return choice;
}

std::string PilotReport(std::span<const std::string> names, std::span<const std::string> objectives,
                        std::span<const IntVec> partitions, const PilotChoice& choice,
                        const PilotSettings& settings) {
  // names, objectives and partitions must run parallel to choice.scores, and choice.best must be a
  // valid index, as it is whenever ChooseByPilots returns.
  const int candidates = static_cast<int>(choice.scores.size());
  // Reused for each formatted piece; snprintf cuts longer text, such as a long failure message, to
  // fit.
  char line[1024];
  std::snprintf(line, sizeof line,
                "Pilot chains from %d candidate partitions (%d each, %d burn-in and %d scored "
                "sweeps, on the parallel stream with%s), scored by the mean observed-data "
                "log-likelihood of the scored sweeps:\n",
                candidates, settings.pilots, settings.burnin, settings.sampling,
                RecommendedOptions(settings.group_precisions).c_str());
  std::string text = line;
  const CandidateScore& best = choice.scores[choice.best];
  for (int c = 0; c < candidates; ++c) {
    const CandidateScore& score = choice.scores[c];
    if (score.failed()) {
      std::snprintf(line, sizeof line, "  %s (%s): failed, skipped (%s)\n", names[c].c_str(),
                    objectives[c].c_str(), score.failure.c_str());
    } else {
      std::snprintf(line, sizeof line,
                    "  %s (%s): pilots %.2f (range %.2f), adjusted Rand index %.3f with the "
                    "chosen%s\n",
                    names[c].c_str(), objectives[c].c_str(), score.mean, score.spread,
                    AdjustedRandIndex(partitions[c], partitions[choice.best]),
                    c == choice.best ? ": chosen" : "");
    }
    text += line;
  }
  if (choice.objective_kept) {
    text +=
        "The objective's choice is kept: no candidate's pilots beat it by more than their "
        "range.\n";
  }
  for (int c = 0; c < candidates; ++c) {
    const CandidateScore& score = choice.scores[c];
    if (c == choice.best || score.failed()) continue;
    // Negative only when the first candidate was kept against a higher mean, and then the note
    // says "above". A chosen −1000 with range 5 and another at −1003 with range 2 give a gap of 3,
    // within 5, so the note reads "3.00 below".
    const double gap = best.mean - score.mean;
    const double spread = std::max(best.spread, score.spread);
    if (gap > spread) continue;
    std::snprintf(line, sizeof line,
                  "Note: %s comes within the pilots' range of the chosen %s (%.2f %s it, "
                  "range %.2f): the choice between them is uncertain; longer pilots "
                  "(--pilot-sweeps) or more of them (--pilots) tell them apart better.\n",
                  names[c].c_str(), names[choice.best].c_str(), std::fabs(gap),
                  gap >= 0.0 ? "below" : "above", spread);
    text += line;
  }
  return text;
}

}  // namespace velmora::tools
