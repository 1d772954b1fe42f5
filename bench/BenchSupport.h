// What the benchmarks share: timing and medians, a program run from a measuring child process
// with its wall time and peak resident memory, the size of the state a run holds, and the CPUs
// this process may run on.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "run/Velmora_main.h"
#include "sampler/Sweep.h"

namespace velmora::bench {

using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;

/// Milliseconds from a to b.
double Ms(Clock::time_point a, Clock::time_point b);

/// The median of `v`; 0 when it is empty.
double Median(std::vector<double> v);

/// A program's run: wall time, peak resident memory and exit status (−1 when it did not exit
/// normally or could not be measured).
struct RunFigures {
  double seconds = 0.0;
  long maxrss_kb = 0;
  int status = -1;
};

/// Runs `args` (args[0] is the program's path) with standard output sent to `stdout_file` and
/// standard error to `stderr_file` (inherited when empty), from a measuring child that has no
/// other child, so that its getrusage(RUSAGE_CHILDREN) peak is the program's. A forked process
/// starts with the resident memory of its parent, and that start counts in its peak: call this
/// while the calling process is small. Exit status 127: the program could not be started.
RunFigures RunMeasured(const std::vector<std::string>& args, const std::string& stdout_file,
                       const std::string& stderr_file = "");

/// The resident memory of this process now, from /proc/self/statm.
double OwnResidentBytes();

/// Bytes of the state a run holds: the arrays of params, Z_mean (N × D), and the layout arrays,
/// at the dimensions of `s`, counted from the arrays themselves.
struct StateSize {
  double params = 0.0, z_mean = 0.0, layout = 0.0;
  double inv_psi = 0.0;  ///< of params: the precisions
  double Mu = 0.0;       ///< of params: the group means
  double total() const { return params + z_mean + layout; }
};

StateSize StateBytes(const RunState& s);

/// "count (list)" of the CPUs this process may run on; the list is cut after 16.
std::string CpuList();

/// A new stream seeded with `seed` for `s`: the same draws again.
void RestartStream(RunState& s, unsigned seed);

/// One sweep of the sampler (SampleParameters) on `s`.
void FullSweep(RunState& s, int threads, Allocation allocation = Allocation::kConditional);

}  // namespace velmora::bench
