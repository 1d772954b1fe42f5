// velmora-stream-bench: one sampling sweep at the default size with the design's stream
// (SampleParameters) and with the parallel stream (SampleParameters on a CounterStream) on 1, 2, 4
// and 8 threads (those the machine lets this process use), for each --allocation.
//
// The data set is velmora-simulate's default one (seed 1) with velmora-init's k-means starting
// state, advanced by 5 design sweeps. Every repetition starts from that same state and the same
// streams, so all repetitions make the same draws; the figures are medians, and the design and
// the parallel sweeps of a repetition alternate, so that a ratio compares figures taken at the
// same time. The benchmark checks that the parallel sweep gives the same state on every number
// of threads (exit status 1 otherwise).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Init.h"
#include "Simulate.h"
#include "Sweep.h"
#include "Velmora_main.h"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;

struct Options {
  int reps = 7;
  int sweeps = 3;  ///< sweeps per repetition
  std::vector<int> threads = {1, 2, 4, 8};
  std::vector<std::string> allocations = {"conditional", "marginal", "collapsed"};
  std::string work_dir;
};

void ParallelSweep(RunState& s, int threads, Allocation allocation) {
  SweepState state = s.ForSweep();
  SampleParameters(state, s.counter, {threads, allocation});
}

bool SameState(const RunState& a, const RunState& b) {
  const params &p = a.parameters, &q = b.parameters;
  auto same = [](const auto& x, const auto& y) {
    return std::equal(x.elements().begin(), x.elements().end(), y.elements().begin(),
                      y.elements().end());
  };
  bool ok = same(p.Z, q.Z) && same(p.theta, q.theta) && same(a.GamMat, b.GamMat) &&
            p.pi_vec == q.pi_vec && p.ind == q.ind && p.inv_psi == q.inv_psi &&
            a.MHcount == b.MHcount;
  for (int g = 0; g < a.layout.G; ++g) ok = ok && same(p.lambda[g], q.lambda[g]);
  return ok;
}

int Run(const Options& o) {
  fs::path work = o.work_dir;
  const bool remove_work = work.empty();
  if (remove_work) {
    std::string pattern = (fs::temp_directory_path() / "velmora-stream-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) StopRun("Error creating a temporary folder!\n");
    work = pattern;
  }
  {
    tools::SimulateOptions sim;
    const tools::SimulatedSet set = tools::SimulateData(sim);
    const tools::DataLayout layout =
        tools::CheckObservedData(set.Y, set.CnsIndx, set.OrdIndx, "simulated data");
    const tools::StartingState start =
        tools::BuildStartingState(set.Y, layout, set.G, set.Q, 1, 10);
    tools::WriteStartingState(start, layout, (work / "run").string());
  }
  RunConfig config;
  config.input_dir = work / "run" / "Input";
  config.output_dir = work / "run" / "Output";
  RunState state = LoadStartingState(config);
  CheckStartingState(config, state);
  RestartStream(state, 1);
  for (int k = 0; k < 5; ++k) FullSweep(state, 1);
  state.counter = CounterStream{1, 5};
  const RunState start = state;

  const unsigned processors = std::thread::hardware_concurrency();
  std::printf(
      "velmora-stream-bench: N %d, D %d, G %d, Q %d; CPUs %s; %d repetitions of %d sweeps\n",
      start.layout.N, start.layout.D, start.layout.G, start.layout.Q, CpuList().c_str(), o.reps,
      o.sweeps);
  std::printf("milliseconds per sweep (median)\n");
  std::printf("%-11s %7s %10s %10s %18s %20s\n", "allocation", "threads", "design", "parallel",
              "parallel / design", "design 1 t / parallel");
  bool same = true;
  const Allocation allocations[] = {Allocation::kConditional, Allocation::kMarginal,
                                    Allocation::kCollapsed};
  const char* const names[] = {"conditional", "marginal", "collapsed"};
  for (int a = 0; a < 3; ++a) {
    if (std::find(o.allocations.begin(), o.allocations.end(), names[a]) == o.allocations.end()) {
      continue;
    }
    double design_one = 0.0;
    RunState reference;
    for (std::size_t t = 0; t < o.threads.size(); ++t) {
      const int threads = o.threads[t];
      if (threads > 1 && static_cast<unsigned>(threads) > processors) continue;
      std::vector<double> design, parallel;
      RunState last;
      for (int r = 0; r < o.reps; ++r) {
        RunState d = start, p = start;
        const auto t0 = Clock::now();
        for (int k = 0; k < o.sweeps; ++k) FullSweep(d, threads, allocations[a]);
        const auto t1 = Clock::now();
        for (int k = 0; k < o.sweeps; ++k) ParallelSweep(p, threads, allocations[a]);
        const auto t2 = Clock::now();
        design.push_back(Ms(t0, t1) / o.sweeps);
        parallel.push_back(Ms(t1, t2) / o.sweeps);
        last = std::move(p);
      }
      if (t == 0) {
        reference = std::move(last);
      } else if (!SameState(reference, last)) {
        same = false;
      }
      const double dm = Median(design), pm = Median(parallel);
      if (t == 0) design_one = dm;
      std::printf("%-11s %7d %10.2f %10.2f %18.3f %20.2f\n", names[a], threads, dm, pm, pm / dm,
                  design_one / pm);
    }
  }
  std::printf("parallel sweeps give the same state on every number of threads: %s\n",
              same ? "yes" : "NO");
  if (remove_work) fs::remove_all(work);
  return same ? 0 : 1;
}

int Main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "Times one sampling sweep at the default size with the design's stream and with the "
      "parallel stream on several numbers of threads, for each --allocation."};
  app.add_option("--reps", o.reps, "repetitions (medians)")->check(CLI::PositiveNumber);
  app.add_option("--sweeps", o.sweeps, "sweeps per repetition")->check(CLI::PositiveNumber);
  app.add_option("--threads", o.threads, "numbers of threads, the first the reference");
  app.add_option("--allocation", o.allocations,
                 "allocation steps to time (conditional, marginal, "
                 "collapsed)");
  app.add_option("--work-dir", o.work_dir,
                 "folder for the data (default: a fresh temporary folder, removed after)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return Run(o);
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  return velmora::RunReportingFailures([&] { return velmora::bench::Main(argc, argv); });
}
