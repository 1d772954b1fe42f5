// The starting state of a run: the memory it needs, the loading of the input files, and the
// checks that refuse a state the sampler cannot start from, before anything is written.
#pragma once

#include <vector>

#include "run/RunOptions.h"
#include "run/RunState.h"

namespace velmora {

/// Bytes of memory the state of a run with these dimensions takes: the arrays of the sampler
/// state, the running mean of Z and the rows of lambda.txt while they are read.
double StateBytes(const RunConfig& config);
/// Bytes of memory this process can still take: MemAvailable of /proc/meminfo (the free physical
/// memory where that is missing), less where a memory limit of the process's control group is
/// lower.
double AvailableMemoryBytes();
/// Stops the run, with both figures, when the state of the layout needs more memory than
/// `available` bytes, or when a dimension of it does not fit the program's counts.
void CheckStateSize(const RunConfig& config, double available);

/// Reads every input file into a new state and derives the column layout, the thresholds with
/// their infinite ends, the hyper-parameters and the tuning arrays; the state's stream is seeded
/// with --seed, or not seeded. Stops the run when a file
/// is missing, holds a word that is not a number, holds more or fewer numbers than its layout
/// needs, holds them on lines that are not rows of the layout (all on one line and one per line
/// are rows too), or holds a category code that is not a whole number of at least 1.
RunState LoadStartingState(const RunConfig& config);

/// Stops the run when the loaded state is not one the sampler can start from: a variable with
/// fewer than two categories, D not matching the nominal categories, a threshold row out of
/// order, precisions that are not a diagonal with 1 for every ordinal and nominal column,
/// weights that are negative or all zero, or values that are not finite, or (in Y's continuous
/// columns, Z, theta and lambda) larger than kMaxMagnitude in size.
void CheckStartingState(const RunConfig& config, const RunState& state);

/// The largest size of a value whose square does not overflow, with room to spare.
inline constexpr double kMaxMagnitude = 1e150;

/// The groups that the first allocation of the run cannot give an observation: those of weight 0
/// and those that no observation has a chance to join (their means are too far from every
/// observation). Computes the group means the first sweep starts from (it computes the same).
/// The same result on any number of threads.
std::vector<int> GroupsLeftEmpty(RunState& state, int threads = 1);
/// Warns on standard error, naming the cause, when the first allocation would leave fewer than
/// two groups occupied: the selection test then finds no variable that separates the groups.
void WarnAboutFirstAllocation(const RunConfig& config, RunState& state);

}  // namespace velmora
