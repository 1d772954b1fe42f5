// The choice of a start among candidate partitions by the sampler's own model.
//
// The objectives of the EM and k-means starts are not the likelihood of the sampler's model: on
// simulated data EM's best optimum is at times a wrong partition that the sampler's model ranks
// far below the truth. So velmora-init gathers the distinct partitions among its best starts
// (DistinctPartitions), builds each one's starting state as it would build the chosen one's,
// runs short pilot chains from each (the sampler in process, on the parallel stream, with the
// recommended options of Recommended.h: marginal allocation, tuned threshold proposals, weight
// prior 1, and the run's precisions) and
// keeps the candidate whose pilots reach the highest mean observed-data log-likelihood
// (ObservedLikelihood.h: groups, factor scores and latent values integrated out) over their
// sampling sweeps. Several pilots per candidate, because one chain's mean varies by more than
// the gap between two candidates at times.
//
// Pilot k of every candidate runs on the same stream (derived from the seed and k), and the
// pilots share out the threads (a chain and its log-likelihood are the same on any number), so
// the choice is the same for every --threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/Mem.h"
#include "data/ObservedData.h"
#include "start/StartFiles.h"

namespace velmora::tools {

/// velmora-init's pilot chains per candidate, and their burn-in and scored sweeps, by default.
/// A scored sweep costs several sweeps (the log-likelihood finds its mode over the scores for
/// every observation and group); pilots run only when the starts leave more than one candidate.
inline constexpr int kDefaultPilots = 2;
inline constexpr int kDefaultPilotBurnin = 40;
inline constexpr int kDefaultPilotSampling = 10;
/// Partitions whose adjusted Rand index reaches this are the same candidate.
inline constexpr double kSameCandidate = 0.95;

struct PilotSettings {
  int pilots = kDefaultPilots;           ///< chains per candidate, each on its own stream
  int burnin = kDefaultPilotBurnin;      ///< sweeps before the scored ones (the proposals tuned)
  int sampling = kDefaultPilotSampling;  ///< scored sweeps
  std::uint64_t seed = 1;                ///< the pilots' streams derive from it
  int threads = 1;                       ///< the result is the same for every value
  int G = 1, Q = 1;
  bool group_precisions = false;  ///< the run's --precisions group (and its prior)
};

/// The indices of `partitions` (in their order, best first) kept as candidates: each one whose
/// adjusted Rand index with every one kept before it is below kSameCandidate, at most `cap`.
std::vector<int> DistinctPartitions(const std::vector<IntVec>& partitions, int cap);

/// The stream (a --seed of the sampler) of pilot chain `pilot` (0, 1, …).
unsigned PilotSeed(std::uint64_t seed, int pilot);

/// The mean observed-data log-likelihood, summed over the observations, of the sampling sweeps
/// of one pilot chain from `state` on the stream `stream_seed`, with `threads` threads. The
/// state is written to a temporary folder (removed again) and loaded and checked as the
/// program velmora does; nothing else is written. Throws (RunError) when the state is refused
/// or the chain stops.
double PilotLogLikelihood(const StartingState& state, const DataLayout& layout,
                          const PilotSettings& settings, unsigned stream_seed, int threads);

/// What the pilots of one candidate gave.
struct CandidateScore {
  DoubleVec pilots;     ///< each pilot's mean log-likelihood; empty when the candidate failed
  double mean = 0.0;    ///< their mean
  double spread = 0.0;  ///< their range (largest − smallest)
  std::string failure;  ///< why a pilot stopped (the sampler's message); empty when none did
  bool failed() const { return !failure.empty(); }
};

struct PilotChoice {
  std::vector<CandidateScore> scores;  ///< one per candidate
  int best = -1;                       ///< the chosen candidate
  bool objective_kept = false;         ///< the first candidate kept though another's mean is higher
};

/// Runs settings.pilots pilots from every state and keeps the candidate of the highest mean
/// (the first on a tie), unless the first candidate (the objective's choice) comes within the
/// range of either's pilots of it: then the first is kept, since the pilots do not tell them
/// apart. A candidate whose pilot stops is scored as failed and passed over.
/// Stops the run, naming each candidate by `names` and its failure, when every candidate fails;
/// Stops the run, naming the option, when the number of pilots or their sweeps are out of range.
void CheckPilotSettings(const PilotSettings& settings);

/// stops when a value of `settings` is out of range.
PilotChoice ChooseByPilots(std::span<const StartingState> states,
                           std::span<const std::string> names, const DataLayout& layout,
                           const PilotSettings& settings);

/// The lines that report a choice: a heading; one line per candidate with its name, its
/// objective (`objectives`, as text), its pilots' mean log-likelihood and their range, and its
/// adjusted Rand index with the chosen partition (or its failure); and a note for each other
/// candidate whose mean comes within the pilots' range (the larger of the two candidates') of
/// the chosen one's.
std::string PilotReport(std::span<const std::string> names, std::span<const std::string> objectives,
                        std::span<const IntVec> partitions, const PilotChoice& choice,
                        const PilotSettings& settings);

}  // namespace velmora::tools
