// A short report on a finished run: posterior mean group sizes and weights, acceptance of the
// threshold moves, the variables removed and retained and, against a known truth, the
// agreement of the recorded allocations with the true groups and of the removals with the true
// non-separating variables.
#pragma once

#include <span>
#include <string>

#include "Mem.h"
#include "StatsBase.h"

namespace velmora::tools {

/// The acceptance counts of the threshold moves in a run's standard output: the lines that hold
/// a single whole number right before the last "done" line. Stops when there is no "done" line.
IntVec AcceptanceCounts(const std::string& log_text, const std::string& log_name);

struct SummaryOptions {
  std::string output_dir;
  std::string truth_dir;  ///< empty: no truth
  std::string log;        ///< empty: no acceptance rates
  int MaxIter = 25000;    ///< sampling sweeps of the run
};

struct RunSummary {
  int N = 0, J = 0, D = 0, Q = 0, G = 0, CnsIndx = 0, OrdIndx = 0;  ///< after the selection
  int sweeps = 0;                                                   ///< recorded sweeps
  DoubleVec mean_ng, mean_pi;
  bool has_log = false;
  DoubleVec acceptance;      ///< rate of each ordinal variable with more than two categories
  IntVec removed, retained;  ///< 1-based numbers in the input data
  bool has_truth = false;
  double mean_ari = 0.0;          ///< mean over the recorded sweeps of the per-sweep index
  int removed_nonseparating = 0;  ///< removed variables that do not separate the groups
  int retained_separating = 0;    ///< retained variables that separate the groups
  int separating = 0;             ///< number of separating variables in the truth
};

/// Reads and checks the output folder (and the truth and the log, when given). Stops the run
/// with a message naming the file when one is missing or malformed.
RunSummary SummariseRun(const SummaryOptions& options);

/// The report, a few lines of text.
std::string FormatSummary(const RunSummary& summary);

}  // namespace velmora::tools
