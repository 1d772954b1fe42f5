// velmora-stream-bench: one sampling sweep with the design's stream (SampleParameters) and with
// the parallel stream (SampleParameters on a CounterStream) on 1, 2, 4 and 8 threads (or those of
// --threads), for each --allocation, at the default size or at each size of --N; the speed-up
// is the parallel sweep's on the first number of threads over its own on each; the load average
// of the machine is printed before and after each size.
//
// The data set is velmora-simulate's default one (seed 1; --N observations) with velmora-init's
// k-means starting state, advanced by 5 design sweeps. Every repetition starts from that same state
// and the same streams, so all repetitions make the same draws; the figures are medians, and the
// design and the parallel sweeps of a repetition alternate, so that a ratio compares figures taken
// at the same time. The benchmark checks that the parallel sweep gives the same state on every
// number of threads (exit status 1 otherwise). In a build configured with
// -DVELMORA_REGION_PROFILE=ON,
// --regions prints after each figure the parallel sweep's regions of ParallelFor per sweep.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "base/ParallelFor.h"
#include "run/Velmora_main.h"
#include "sampler/Sweep.h"
#include "simulate/Simulate.h"
#include "start/Init.h"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;

struct Options {
  int reps = 7;
  int sweeps = 3;  ///< sweeps per repetition
  std::vector<int> sizes = {500};
  std::vector<int> threads = {1, 2, 4, 8};
  std::vector<std::string> allocations = {"conditional", "marginal", "collapsed"};
  bool parallel_only = false;
  bool regions = false;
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

/// The load averages of the machine (1, 5 and 15 minutes), as /proc/loadavg gives them.
std::string LoadAverage() {
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  if (file == nullptr) return "unknown";
  double one = 0.0, five = 0.0, fifteen = 0.0;
  const int read = std::fscanf(file, "%lf %lf %lf", &one, &five, &fifteen);
  std::fclose(file);
  if (read != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f, %.2f, %.2f", one, five, fifteen);
  return text;
}

/// The default data set of velmora-simulate with `n` observations (seed 1), velmora-init's
/// k-means starting state, advanced by 5 sweeps of the design's stream.
RunState StartingState(const fs::path& work, int n) {
  {
    tools::SimulateOptions sim;
    sim.N = n;
    const tools::SimulatedSet set = tools::SimulateData(sim);
    const tools::DataLayout layout =
        tools::CheckObservedData(set.Y, set.CnsIndx, set.OrdIndx, "simulated data");
    const tools::StartingState start =
        tools::BuildStartingState(set.Y, layout, set.G, set.Q, 1, 10);
    tools::WriteStartingState(start, layout, (work / "run").string());
  }
  RunConfig config;
  config.N = n;
  config.input_dir = work / "run" / "Input";
  config.output_dir = work / "run" / "Output";
  RunState state = LoadStartingState(config);
  CheckStartingState(config, state);
  RestartStream(state, 1);
  for (int k = 0; k < 5; ++k) FullSweep(state, 1);
  state.counter = CounterStream{1, 5};
  fs::remove_all(work / "run");
  return state;
}

#ifdef VELMORA_REGION_PROFILE
/// The parallel regions of the parallel sweeps since the last call, per sweep: for each call
/// site its calls, wall time and the calling thread's wait for the other threads, then the time
/// outside every region (the serial part).
void PrintRegions(std::vector<region_profile::Site> sites, int sweeps, double sweep_ms) {
  std::sort(sites.begin(), sites.end(),
            [](const auto& a, const auto& b) { return a.seconds > b.seconds; });
  double in_regions = 0.0;
  std::printf("    %-30s %8s %10s %10s %10s\n", "region (file:line)", "calls", "ms", "ms a call",
              "wait ms");
  for (const region_profile::Site& site : sites) {
    const double ms = 1e3 * site.seconds / sweeps;
    in_regions += ms;
    const std::string name =
        fs::path(site.file).filename().string() + ":" + std::to_string(site.line);
    std::printf("    %-30s %8.1f %10.3f %10.4f %10.3f\n", name.c_str(),
                static_cast<double>(site.calls) / sweeps, ms, ms * sweeps / site.calls,
                1e3 * site.wait_seconds / sweeps);
  }
  std::printf("    %-30s %8s %10.3f (%.1f %% of the sweep)\n", "outside the regions", "",
              sweep_ms - in_regions, 100.0 * (sweep_ms - in_regions) / sweep_ms);
}
#endif

int Run(const Options& o) {
#ifndef VELMORA_REGION_PROFILE
  if (o.regions) {
    StopRun(
        "Error: --regions needs a build configured with -DVELMORA_REGION_PROFILE=ON "
        "(bench/threads.sh --regions makes one).\n");
  }
#endif
  fs::path work = o.work_dir;
  const bool remove_work = work.empty();
  if (remove_work) {
    std::string pattern = (fs::temp_directory_path() / "velmora-stream-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) StopRun("Error creating a temporary folder!\n");
    work = pattern;
  }
  const unsigned processors = std::thread::hardware_concurrency();
  bool same = true;
  for (const int n : o.sizes) {
    const RunState start = StartingState(work, n);
    std::printf(
        "velmora-stream-bench: N %d, D %d, G %d, Q %d; CPUs %s; %d repetitions of %d sweeps; "
        "load average %s\n",
        start.layout.N, start.layout.D, start.layout.G, start.layout.Q, CpuList().c_str(), o.reps,
        o.sweeps, LoadAverage().c_str());
    std::printf("milliseconds per sweep (median)\n");
    std::printf("%-11s %7s %10s %10s %18s %20s %10s\n", "allocation", "threads", "design",
                "parallel", "parallel / design", "design 1 t / parallel", "speed-up");
    const Allocation allocations[] = {Allocation::kConditional, Allocation::kMarginal,
                                      Allocation::kCollapsed};
    const char* const names[] = {"conditional", "marginal", "collapsed"};
    for (int a = 0; a < 3; ++a) {
      if (std::find(o.allocations.begin(), o.allocations.end(), names[a]) == o.allocations.end()) {
        continue;
      }
      double design_one = 0.0, parallel_one = 0.0;
      RunState reference;
      for (std::size_t t = 0; t < o.threads.size(); ++t) {
        const int threads = o.threads[t];
        std::vector<double> design, parallel;
        RunState last;
#ifdef VELMORA_REGION_PROFILE
        std::vector<region_profile::Site> sites;
        double parallel_ms = 0.0;
#endif
        for (int r = 0; r < o.reps; ++r) {
          RunState d = start, p = start;
          const auto t0 = Clock::now();
          if (!o.parallel_only) {
            for (int k = 0; k < o.sweeps; ++k) FullSweep(d, threads, allocations[a]);
          }
          const auto t1 = Clock::now();
#ifdef VELMORA_REGION_PROFILE
          region_profile::Take();  // the design's regions
          const auto t1p = Clock::now();
#else
          const auto t1p = t1;
#endif
          for (int k = 0; k < o.sweeps; ++k) ParallelSweep(p, threads, allocations[a]);
          const auto t2 = Clock::now();
          design.push_back(Ms(t0, t1) / o.sweeps);
          parallel.push_back(Ms(t1p, t2) / o.sweeps);
#ifdef VELMORA_REGION_PROFILE
          parallel_ms += Ms(t1p, t2);
          for (const region_profile::Site& site : region_profile::Take()) {
            auto same_site = [&](const region_profile::Site& s) {
              return s.line == site.line && s.file == site.file;
            };
            const auto known = std::find_if(sites.begin(), sites.end(), same_site);
            if (known == sites.end()) {
              sites.push_back(site);
            } else {
              known->calls += site.calls;
              known->seconds += site.seconds;
              known->wait_seconds += site.wait_seconds;
            }
          }
#endif
          last = std::move(p);
        }
        if (t == 0) {
          reference = std::move(last);
        } else if (!SameState(reference, last)) {
          same = false;
        }
        const double dm = o.parallel_only ? 0.0 : Median(design), pm = Median(parallel);
        if (t == 0) design_one = dm, parallel_one = pm;
        const char* const note =
            static_cast<unsigned>(threads) > processors ? "  (more threads than CPUs)" : "";
        if (o.parallel_only) {
          std::printf("%-11s %7d %10s %10.2f %18s %20s %10.2f%s\n", names[a], threads, "-", pm, "-",
                      "-", parallel_one / pm, note);
        } else {
          std::printf("%-11s %7d %10.2f %10.2f %18.3f %20.2f %10.2f%s\n", names[a], threads, dm, pm,
                      pm / dm, design_one / pm, parallel_one / pm, note);
        }
#ifdef VELMORA_REGION_PROFILE
        if (o.regions) {
          PrintRegions(std::move(sites), o.reps * o.sweeps, parallel_ms / (o.reps * o.sweeps));
        }
#endif
      }
    }
    std::printf("load average at the end: %s\n", LoadAverage().c_str());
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
  app.add_option("--N", o.sizes, "numbers of observations of the data sets (default 500)")
      ->check(CLI::PositiveNumber);
  app.add_option("--threads", o.threads, "numbers of threads, the first the reference");
  app.add_flag("--parallel-only", o.parallel_only, "time the parallel stream alone");
  app.add_flag("--regions", o.regions,
               "after each figure, the parallel stream's regions of ParallelFor per sweep "
               "(a build with -DVELMORA_REGION_PROFILE=ON)");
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
