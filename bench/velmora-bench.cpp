// velmora-bench: the cost of a sampling sweep at the default size, step by step, beside the
// floor that the fixed order of random draws sets; writing Z with the program's formatter beside
// the C library's; a shortened whole run with its peak memory beside the size of the state it
// holds; and loading the starting state.
//
// The data set is velmora-simulate's default one (seed --seed) with the starting state of
// velmora-init --start kmeans --no-standardise, advanced by a few sweeps so that the state is a
// realistic one. Every repetition of a sweep starts from that same state and the same stream
// (a new Stream seeded with --stream-seed), so that all repetitions make the same draws; the
// figures are medians.
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "DrawTape.h"
#include "base/ArrayHelpers.h"
#include "files/FileOps.h"
#include "random/RandVarSim.h"
#include "run/Velmora_main.h"
#include "sampler/Sweep.h"
#include "sampler/Velmora_Funcs.h"
#include "simulate/Simulate.h"
#include "start/Init.h"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;

// Main fills this from the command line and Run only reads it; the values here hold for each
// option that is left out.
struct Options {
  int reps = 7;
  int warmup = 5;
  int run_reps = 3;
  int burnin = 50;
  int maxiter = 200;
  bool skip_run = false;
  bool skip_allocations = false;  ///< leave out the sweeps with --allocation marginal, collapsed
  // Makes the data and the starting state, while `stream_seed` drives the sampler, both here and
  // as --seed of the whole run.
  std::uint64_t seed = 1;
  unsigned stream_seed = 1;
  std::string work_dir;
  std::string velmora = VELMORA_PROGRAM;
  std::vector<int> threads = {1, 2};  ///< thread counts of (a), (a′) and (d)
};

// ---------------------------------------------------------------------------------------------
// The sweep, step by step

enum Step { kMeans, kAlloc, kPi, kGamma, kZ, kPsi, kTheta, kLambda, kSteps };
// Indexed by Step, so the names must stay in the order of the enumerators. kSteps stands last
// there and is therefore the number of steps, 8.
const char* const kStepNames[kSteps] = {
    "group means", "AllocFunc", "PiFunc (with map/table)", "GammaFunc",
    "ZFunc",       "PsiFunc",   "ThetaFunc (+ theta_til)", "LambdaFunc (+ A)"};

/// The steps of SampleParameters, in its order, each timed. `main` checks that the result is the
/// same as SampleParameters'.
void TimedSweep(RunState& s, int threads, double* times, DrawTape* tape = nullptr) {
  params& pars = s.parameters;
  const Layout& layout = s.layout;
  auto t = Clock::now();
  // One clock reading ends a step and begins the next, so no time falls between steps. The mark is
  // set after that reading, so its cost goes to the following step. Eight laps leave eight marks
  // and thus nine tape segments, the last one empty.
  auto lap = [&t, times, tape](Step step) {
    const auto now = Clock::now();
    times[step] = Ms(t, now);
    t = now;
    if (tape != nullptr) tape->Mark();
  };
  GroupMeans(layout, pars, threads);
  lap(kMeans);
  AllocFunc(layout, pars, s.stream, threads);
  lap(kAlloc);
  // ind and ng have to follow the new Alloc before PiFunc runs; their cost is counted in the kPi
  // step.
  map(pars.Alloc, pars.ind);
  table(pars.ind, pars.ng);
  PiFunc(layout, s.prs, pars, s.stream);
  lap(kPi);
  // A step that does not apply to the data is skipped, but its lap still runs. Without that lap,
  // later times and tape segments would move up against kStepNames.
  if (layout.CnsIndx != layout.OrdIndx) {
    GammaFunc(layout, s.sig_MH, s.MHcount, s.GamMat, pars, s.stream, threads);
  }
  lap(kGamma);
  if (layout.CnsIndx != layout.D) ZFunc(layout, s.GamMat, pars, s.stream);
  lap(kZ);
  if (layout.CnsIndx != 0) PsiFunc(layout, s.prs, pars, s.stream);
  lap(kPsi);
  ThetaFunc(layout, s.Iq, pars, s.stream);
  // theta_til is refreshed before LambdaFunc runs, and A after it, each within the lap of the step
  // that changed its source.
  RebuildThetaTil(pars);
  lap(kTheta);
  LambdaFunc(layout, s.prs, pars, s.stream, threads);
  RebuildA(pars);
  lap(kLambda);
}

bool SameState(const RunState& a, const RunState& b) {
  const params& x = a.parameters;
  const params& y = b.parameters;
  // Compares with plain equality and no tolerance, since equal draws must give equal numbers on
  // any thread count. Y, the layout and the stream are left out; the stream position is checked
  // separately in Run.
  return x.lambda == y.lambda && x.A == y.A && x.Mu == y.Mu && x.Z == y.Z && x.theta == y.theta &&
         x.theta_til == y.theta_til && x.Alloc == y.Alloc && x.pi_vec == y.pi_vec &&
         x.ind == y.ind && x.ng == y.ng && x.inv_psi == y.inv_psi && a.GamMat == b.GamMat &&
         a.MHcount == b.MHcount;
}

// ---------------------------------------------------------------------------------------------
// Writes of the sampling phase

/// The nine streams of the sampling phase, on real files.
/// Z with fprintf, one "%.12lf" and a tab per element and a newline per row.
double WriteWithFprintf(const DoubleMat& Z, const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "w");
  if (f == nullptr) StopRunF("Error opening %s for writing!\n", file.c_str());
  // The clock runs from after the open to after the flush, so opening and closing are not counted.
  // The flush belongs inside, as it hands the last buffered text to the system.
  const auto t0 = Clock::now();
  for (int i = 0; i < Z.rows(); ++i) {
    for (int j = 0; j < Z.cols(); ++j) std::fprintf(f, "%.12lf\t", Z[i][j]);
    std::fputc('\n', f);
  }
  std::fflush(f);
  const auto t1 = Clock::now();
  std::fclose(f);
  return Ms(t0, t1);
}

double WriteWithFormatter(const DoubleMat& Z, const fs::path& file, int threads) {
  OutFile out(file.string(), "w");
  // Uses the same bounds as WriteWithFprintf, open before and close after, so that the two times
  // can be compared.
  const auto t0 = Clock::now();
  out.Rewind();
  DoubleMatToOpenFile(Z, out, threads);
  out.Flush();
  const auto t1 = Clock::now();
  out.Close();
  return Ms(t0, t1);
}

std::string FileText(const fs::path& file) {
  // Binary mode keeps every byte as written, which the comparison of the texts relies on.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---------------------------------------------------------------------------------------------
// The whole run

/// Runs the program once, its peak measured while this process is still small.
RunFigures RunProgram(const Options& o, const fs::path& run_dir, int threads) {
  const fs::path out_dir = run_dir / "Output";
  // Each run starts with an empty output folder, so results of an earlier run cannot mix with its
  // own.
  fs::remove_all(out_dir);
  fs::create_directories(out_dir);
  const std::vector<std::string> args = {o.velmora,
                                         "--Burnin",
                                         std::to_string(o.burnin),
                                         "--MaxIter",
                                         std::to_string(o.maxiter),
                                         "--threads",
                                         std::to_string(threads),
                                         "--seed",
                                         std::to_string(o.stream_seed),
                                         "--input-dir",
                                         (run_dir / "Input").string(),
                                         "--output-dir",
                                         out_dir.string()};
  // Only standard output goes to a file, which every run overwrites; error messages still reach
  // the terminal.
  return RunMeasured(args, (run_dir / "stdout.txt").string());
}

/// Writes the data set and its starting state into run_dir/Input from a child process, so that
/// the memory it takes never becomes part of this process.
void MakeRunFolder(const Options& o, const fs::path& run_dir) {
  // The child flushes its streams before it exits, so text still buffered here would be printed
  // twice without this.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) StopRun("Error starting a process!\n");
  if (pid == 0) {
    // Errors have to end inside the child. An exception that left this block would carry on in Run
    // as a second copy of the benchmark.
    try {
      tools::SimulateOptions sim;
      sim.seed = o.seed;
      const tools::SimulatedSet set = tools::SimulateData(sim);
      const tools::DataLayout layout =
          tools::CheckObservedData(set.Y, set.CnsIndx, set.OrdIndx, "simulated data");
      const tools::StartingState start =
          tools::BuildStartingState(set.Y, layout, set.G, set.Q, o.seed, 10);
      tools::WriteStartingState(start, layout, run_dir.string());
    } catch (const RunError& error) {
      ReportRunError(error);
      _exit(1);
    }
    // _exit does not flush the C streams, so this must come first.
    std::fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  // A failed wait, a death by signal and a nonzero exit code all stop the benchmark, since
  // everything after needs the files.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    StopRun("Error making the data set and its starting state!\n");
  }
}

// The order of the sections matters: the whole runs come before any large array is loaded, and the
// sweeps need the state that loading and warm-up leave. The exit code rests on the four
// comparisons alone; times and the status of the whole runs only appear in the table.
int Run(const Options& o) {
  // The data set and its starting state.
  fs::path work = o.work_dir;
  bool remove_work = false;
  if (work.empty()) {
    // mkdtemp writes the final name over the X characters, so it needs a string it can change.
    std::string pattern = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) StopRun("Error creating a temporary folder!\n");
    work = pattern;
    // Only a folder made here is deleted at the end; one given with --work-dir stays.
    remove_work = true;
  }
  const fs::path run_dir = work / "run";
  fs::remove_all(run_dir);
  MakeRunFolder(o, run_dir);
  const std::vector<int>& thread_counts = o.threads;
  const std::size_t T = thread_counts.size();

  // (d) A shortened whole run, first, while this process is small.
  std::vector<std::vector<RunFigures>> runs(T);
  // Read before the whole runs, because this is the resident memory that their measuring processes
  // start from.
  const double own_bytes = OwnResidentBytes();
  if (!o.skip_run) {
    for (int r = 0; r < o.run_reps; ++r) {
      // Thread counts alternate within each repetition, so a slow spell of the machine touches all
      // of them rather than one.
      for (std::size_t t = 0; t < T; ++t)
        runs[t].push_back(RunProgram(o, run_dir, thread_counts[t]));
    }
  }

  RunConfig config;
  config.input_dir = run_dir / "Input";
  config.output_dir = run_dir / "Output";
  // Loaded only now, so that its arrays do not enter the peaks measured above.
  RunState state = LoadStartingState(config);
  CheckStartingState(config, state);
  const StateSize state_size = StateBytes(state);

  // (e) Loading: the input files alone (into arrays of their sizes), then the whole start-up, on
  // each thread count.
  std::vector<std::vector<double>> reads(T), loads(T), checks(T);
  double input_bytes = 0.0;
  for (const auto& entry : fs::directory_iterator(config.input_dir)) {
    input_bytes += static_cast<double>(fs::file_size(entry.path()));
  }
  for (int r = 0; r < o.reps; ++r) {
    for (std::size_t t = 0; t < T; ++t) {
      const params& p = state.parameters;
      // The targets are allocated before the clock starts, which leaves the reading alone in the
      // first figure. lambda is one flat matrix with a row per group and dimension: G = 2, D = 3,
      // Q = 1 gives 6 rows of 2 columns.
      DoubleMat Y(p.Y.rows(), p.Y.cols()), Zr(p.Z.rows(), p.Z.cols()),
          theta(p.theta.rows(), p.theta.cols()),
          lambda(state.layout.G * state.layout.D, state.layout.Q + 1),
          gamma(state.GamMat.rows(), state.GamMat.cols());
      DoubleVec psi(p.inv_psi.size()), pi(p.pi_vec.size()), ind(p.ind.size()), ng(p.ng.size());
      OffDiagonalEntry psi_off_diagonal;
      const auto t0 = Clock::now();
      // Made inside the timed part and shared by the nine reads, so each repetition begins with
      // new buffers.
      ReadBuffers buffers;
      ReadSplit split;
      split.threads = thread_counts[t];
      split.buffers = &buffers;
      ReadDataMat((config.input_dir / "Y.txt").string(), Y, split);
      ReadDataMat((config.input_dir / "Z.txt").string(), Zr, split);
      ReadDataMat((config.input_dir / "theta.txt").string(), theta, split);
      ReadDiagonalMat((config.input_dir / "InvPsi.txt").string(), psi, psi_off_diagonal, split);
      ReadDataVec((config.input_dir / "pi.txt").string(), pi, split);
      ReadDataVec((config.input_dir / "ind.txt").string(), ind, split);
      ReadDataVec((config.input_dir / "ng.txt").string(), ng, split);
      ReadDataMat((config.input_dir / "lambda.txt").string(), lambda, split);
      ReadDataMat((config.input_dir / "Gamma.txt").string(), gamma, split);
      const auto t1 = Clock::now();
      // Only the thread count differs from the configuration used for `state`.
      RunConfig load_config = config;
      load_config.threads = thread_counts[t];
      const RunState loaded = LoadStartingState(load_config);
      const auto t2 = Clock::now();
      CheckStartingState(load_config, loaded);
      const auto t3 = Clock::now();
      reads[t].push_back(Ms(t0, t1));
      loads[t].push_back(Ms(t1, t2));
      checks[t].push_back(Ms(t2, t3));
    }
  }

  // The warm-up uses one thread and a fixed seed, so the same options lead to the same `start`.
  RestartStream(state, o.stream_seed);
  for (int k = 0; k < o.warmup; ++k) FullSweep(state, 1);
  // The sweeps below work on copies of this state. The copy also holds the stream as the warm-up
  // left it, which is why each copy is followed by RestartStream.
  const RunState start = state;

  // The per-step sweep is SampleParameters; the threads give the same result.
  bool same_steps = true;
  // The reference is SampleParameters on one thread, the other side the timed steps on `threads`.
  // One comparison thus covers both the order of the steps and the effect of the thread count.
  for (int threads : thread_counts) {
    RunState a = start, b = start;
    double times[kSteps];
    RestartStream(a, o.stream_seed);
    FullSweep(a, 1);
    RestartStream(b, o.stream_seed);
    TimedSweep(b, threads, times);
    same_steps = same_steps && SameState(a, b);
  }

  // The sweeps with --allocation marginal and collapsed give the same result on every thread
  // count.
  bool same_marginal = true;
  for (const Allocation allocation : {Allocation::kMarginal, Allocation::kCollapsed}) {
    // Leaves same_marginal true, so skipping these sweeps does not change the exit code.
    if (o.skip_allocations) break;
    RunState a = start;
    RestartStream(a, o.stream_seed);
    // One thread gives the reference for this allocation; the two allocations are not compared
    // with each other.
    FullSweep(a, 1, allocation);
    for (int threads : thread_counts) {
      RunState b = start;
      RestartStream(b, o.stream_seed);
      FullSweep(b, threads, allocation);
      same_marginal = same_marginal && SameState(a, b);
    }
  }

  // The draws of one sweep from the start, step by step, for the floor.
  DrawTape tape;
  // The value that the stream gives next after the sweep. A replay that used up the same stream
  // values must give it too.
  int next_after_sweep = 0;
  {
    RunState s = start;
    RestartStream(s, o.stream_seed);
    {
      // The inner block ends the recording before NextRand is called below, so that the tape holds
      // the sweep's draws and nothing else.
      const RecordingScope recording(s.stream, tape);
      double times[kSteps];
      // On one thread, as the tape takes draws from one thread at a time. The times are dropped
      // because they include the cost of recording.
      TimedSweep(s, 1, times, &tape);
    }
    next_after_sweep = s.stream.NextRand();
  }

  // (a) and (b), side by side in every repetition, so that the ratios compare figures taken at
  // the same time: the floor (the draws alone, whole and step by step), then on each thread count
  // the sweep step by step and as SampleParameters, each followed by the rewrite of Z, and the
  // recorded writes.
  const fs::path files_dir = work / "files";
  fs::create_directories(files_dir);
  SamplingFiles files(files_dir);
  RunConfig write_config;
  DoubleMat Z_mean = TwodDoubleMemAlloc(start.layout.N, start.layout.D);
  // One series per step, filled from the marked segments of the replay.
  std::vector<double> replays, segments[kSteps];
  using Series = std::vector<std::vector<double>>;  // [thread count][repetition]
  // Indexed by thread count, then step, then repetition.
  std::vector<std::array<std::vector<double>, kSteps>> steps(T);
  Series sweeps(T), full_sweeps(T), rewrites(T), recordeds(T), totals(T), marginal_sweeps(T),
      marginal_allocs(T), collapsed_sweeps(T);
  bool same_stream = true;
  for (int r = 0; r < o.reps; ++r) {
    // Seeded like the sweeps, so the replay starts from the same stream values as they do.
    Stream replay(o.stream_seed);
    const auto t0 = Clock::now();
    // The tape is played once without inner clock readings for the floor of the whole sweep, then
    // again from a fresh stream for the times of the steps.
    tape.Replay(replay);
    replays.push_back(Ms(t0, Clock::now()));
    same_stream = same_stream && replay.NextRand() == next_after_sweep;
    replay = Stream(o.stream_seed);
    std::vector<double> segment_ms(tape.segments());
    tape.Replay(replay, segment_ms);
    // segment_ms has one entry more than there are steps, for the tail after the last mark; that
    // entry is not used.
    for (int k = 0; k < kSteps; ++k) segments[k].push_back(segment_ms[k]);
    same_stream = same_stream && replay.NextRand() == next_after_sweep;

    for (std::size_t t = 0; t < T; ++t) {
      const int threads = thread_counts[t];
      {
        RunState s = start;
        double times[kSteps];
        // Copying the state and restarting the stream happen before TimedSweep reads its clock, so
        // neither counts as sweep time.
        RestartStream(s, o.stream_seed);
        TimedSweep(s, threads, times);
        double sum = 0.0;
        for (int k = 0; k < kSteps; ++k) {
          steps[t][k].push_back(times[k]);
          sum += times[k];
        }
        // The sum of the laps, which leaves out the bookkeeping around the call.
        sweeps[t].push_back(sum);
      }
      RunState s = start;
      RestartStream(s, o.stream_seed);
      // Four readings bound three pieces of work. With t1 = 0, t2 = 10, t3 = 14 and t4 = 17 ms,
      // the sweep takes 10, the rewrite 4, both together 14 and the recorded writes 3.
      const auto t1 = Clock::now();
      FullSweep(s, threads);
      const auto t2 = Clock::now();
      write_config.threads = threads;
      RewriteZ(write_config, s, files);
      const auto t3 = Clock::now();
      RecordSweep(s, Z_mean, r, files);
      const auto t4 = Clock::now();
      full_sweeps[t].push_back(Ms(t1, t2));
      rewrites[t].push_back(Ms(t2, t3));
      totals[t].push_back(Ms(t1, t3));
      recordeds[t].push_back(Ms(t3, t4));
      // The series of the other allocations then stay empty; Median turns them into 0 and the
      // table leaves out their rows.
      if (o.skip_allocations) continue;
      {
        RunState m = start;
        RestartStream(m, o.stream_seed);
        const auto t5 = Clock::now();
        FullSweep(m, threads, Allocation::kMarginal);
        marginal_sweeps[t].push_back(Ms(t5, Clock::now()));
      }
      {
        // Each allocation gets its own copy of `start`, so no measurement begins from the result
        // of another.
        RunState m = start;
        RestartStream(m, o.stream_seed);
        const auto t7 = Clock::now();
        FullSweep(m, threads, Allocation::kCollapsed);
        collapsed_sweeps[t].push_back(Ms(t7, Clock::now()));
      }
      {
        RunState m = start;
        RestartStream(m, o.stream_seed);
        const auto t6 = Clock::now();
        // Timed in a call of its own on the starting state, not as a lap inside the marginal sweep
        // above.
        AllocMarginalFunc(m.layout, m.Iq, m.parameters, m.stream, threads);
        marginal_allocs[t].push_back(Ms(t6, Clock::now()));
      }
    }
  }
  std::vector<std::array<double, kSteps>> step_ms(T);
  std::vector<double> sweep_ms(T), full_ms(T), rewrite_ms(T), recorded_ms(T), total_ms(T),
      marginal_ms(T), marginal_alloc_ms(T), collapsed_ms(T);
  for (std::size_t t = 0; t < T; ++t) {
    // Medians are taken per series, so the step medians need not add up to the sweep median. Steps
    // of 1, 2, 9 and 5, 1, 1 ms have medians 2 and 1, while their sums 6, 3, 10 have median 6.
    for (int k = 0; k < kSteps; ++k) step_ms[t][k] = Median(steps[t][k]);
    sweep_ms[t] = Median(sweeps[t]);
    full_ms[t] = Median(full_sweeps[t]);
    rewrite_ms[t] = Median(rewrites[t]);
    recorded_ms[t] = Median(recordeds[t]);
    total_ms[t] = Median(totals[t]);
    marginal_ms[t] = Median(marginal_sweeps[t]);
    collapsed_ms[t] = Median(collapsed_sweeps[t]);
    marginal_alloc_ms[t] = Median(marginal_allocs[t]);
  }
  const double floor_ms = Median(replays);
  double floor_step_ms[kSteps];
  for (int k = 0; k < kSteps; ++k) floor_step_ms[k] = Median(segments[k]);

  // (c) Writing Z.
  const DoubleMat& Z = start.parameters.Z;
  std::vector<double> fmt1, fmt2, libc;
  for (int r = 0; r < o.reps; ++r) {
    // The three writers take turns within a repetition and use separate files, so that the texts
    // can be compared afterwards.
    fmt1.push_back(WriteWithFormatter(Z, files_dir / "Z_formatter.txt", 1));
    fmt2.push_back(WriteWithFormatter(Z, files_dir / "Z_formatter2.txt", 2));
    libc.push_back(WriteWithFprintf(Z, files_dir / "Z_fprintf.txt"));
  }
  // Every repetition overwrites its file, so these are the texts of the last one. Both formatter
  // outputs are held against that of fprintf.
  const bool same_text =
      FileText(files_dir / "Z_formatter.txt") == FileText(files_dir / "Z_fprintf.txt") &&
      FileText(files_dir / "Z_formatter2.txt") == FileText(files_dir / "Z_fprintf.txt");
  const double z_mb = static_cast<double>(fs::file_size(files_dir / "Z_fprintf.txt")) / kMiB;

  // The table.
  std::printf("velmora-bench: N %d, J %d, D %d, Q %d, G %d (CnsIndx %d, OrdIndx %d)\n",
              start.layout.N, start.layout.J, start.layout.D, start.layout.Q, start.layout.G,
              start.layout.CnsIndx, start.layout.OrdIndx);
  std::printf("data: velmora-simulate defaults, seed %llu; velmora-init state; %d sweeps before\n",
              static_cast<unsigned long long>(o.seed), o.warmup);
  std::printf("CPUs available: %s; medians of %d repetitions\n\n", CpuList().c_str(), o.reps);

  // One row of figures per thread count, then an optional last column.
  const auto row = [&](const char* name, const std::vector<double>& values, double last = -1.0) {
    std::printf("    %-34s", name);
    for (const double v : values) std::printf(" %9.2f  ", v);
    if (last >= 0.0) std::printf(" %9.2f", last);
    std::printf("\n");
  };
  // Calls `figure` with the index of a thread count, not with the count itself.
  const auto per_thread = [&](auto&& figure) {
    std::vector<double> values(T);
    for (std::size_t t = 0; t < T; ++t) values[t] = figure(t);
    return values;
  };
  std::string thread_list;
  for (const int threads : thread_counts) {
    thread_list += (thread_list.empty() ? "" : ", ") + std::to_string(threads);
  }
  // Column heads over the values of `row`.
  const auto heads = [&](const char* name, const char* last) {
    // The width of 38 is the four spaces and 34 characters that `row` puts before its values; the
    // fields below match its number fields too.
    std::printf("%-38s", name);
    for (const int threads : thread_counts) {
      std::printf(" %9s  ", ("threads " + std::to_string(threads)).c_str());
    }
    std::printf("%s\n", last);
  };
  heads("(a) one sweep, ms", " its draws alone");
  for (int k = 0; k < kSteps; ++k) {
    // The last column is the replay time of the same step's draws, the part that more threads do
    // not shorten.
    row(kStepNames[k], per_thread([&](std::size_t t) { return step_ms[t][k]; }), floor_step_ms[k]);
  }
  row("sweep (sum of the steps)", sweep_ms, floor_ms);
  row("sweep (SampleParameters)", full_ms);
  row("rewrite of Z (ZNew.txt)", rewrite_ms);
  row("SampleParameters + rewrite of Z", total_ms);
  row("recorded writes (a recorded sweep)", recorded_ms);
  // Spreads the cost of one recorded sweep over the 50 sweeps of a thinning interval: 5 ms becomes
  // 0.10 ms per sweep.
  row("  the same per sweep (Thin 50)",
      per_thread([&](std::size_t t) { return recorded_ms[t] / 50; }));
  std::printf("    per-step sweep equals SampleParameters on threads %s: %s\n", thread_list.c_str(),
              same_steps ? "yes" : "NO");
  if (!o.skip_allocations) {
    row("sweep, --allocation marginal", marginal_ms);
    row("  of which AllocMarginalFunc", marginal_alloc_ms);
    // A ratio to the sweep with the default allocation: 30 ms against 20 ms prints 1.50.
    row("  marginal / conditional sweep",
        per_thread([&](std::size_t t) { return marginal_ms[t] / full_ms[t]; }));
    row("sweep, --allocation collapsed", collapsed_ms);
    row("  collapsed / conditional sweep",
        per_thread([&](std::size_t t) { return collapsed_ms[t] / full_ms[t]; }));
    std::printf("    marginal and collapsed sweeps the same on threads %s as on 1: %s\n",
                thread_list.c_str(), same_marginal ? "yes" : "NO");
  }
  std::printf("\n");

  std::printf("(b) floor: the sweep's %zu draws alone, in order  %9.2f ms\n", tape.size(),
              floor_ms);
  std::printf("    ");
  for (int k = 0; k < DrawTape::kKinds; ++k) {
    // Relies on the enumerators of Kind running from 0 to kKinds − 1 without gaps.
    const auto kind = static_cast<DrawTape::Kind>(k);
    std::printf("%s %zu%s", DrawTape::Name(kind), tape.Count(kind),
                k + 1 < DrawTape::kKinds ? ", " : "\n");
  }
  std::printf("    replay takes the same stream values as the sweep: %s\n",
              same_stream ? "yes" : "NO");
  std::printf("    (SampleParameters + rewrite of Z) / floor ");
  for (std::size_t t = 0; t < T; ++t) {
    // How far the sweep and its rewrite lie above the draws alone: 30 ms over a floor of 20 ms
    // prints 1.50, and 1.00 would mean no cost beyond the draws.
    std::printf("  threads %d %5.2f", thread_counts[t], total_ms[t] / floor_ms);
  }
  std::printf("\n    SampleParameters / floor                  ");
  for (std::size_t t = 0; t < T; ++t) {
    std::printf("  threads %d %5.2f", thread_counts[t], full_ms[t] / floor_ms);
  }
  std::printf("\n\n");

  std::printf("(c) writing Z (%d x %d, %.1f MiB of text) to a file, ms\n", Z.rows(), Z.cols(),
              z_mb);
  // The factor is the fprintf time divided by the formatter time, so 120 ms against 15 ms prints
  // 8.0.
  std::printf("    formatter, 1 thread     %9.2f   (%.1f x faster than fprintf)\n", Median(fmt1),
              Median(libc) / Median(fmt1));
  std::printf("    formatter, 2 threads    %9.2f   (%.1f x faster than fprintf)\n", Median(fmt2),
              Median(libc) / Median(fmt2));
  std::printf("    fprintf \"%%.12lf\" + tab  %9.2f\n", Median(libc));
  std::printf("    same text: %s\n\n", same_text ? "yes" : "NO");

  std::printf("(d) whole run --Burnin %d --MaxIter %d (Thin 50), %d repetitions\n", o.burnin,
              o.maxiter, o.run_reps);
  std::printf("    state held: %.1f MiB (params %.1f, Z_mean %.1f, layout %.2f)\n",
              state_size.total() / kMiB, state_size.params / kMiB, state_size.z_mean / kMiB,
              state_size.layout / kMiB);
  // With --skip-run the lists would be empty, and max_element would return an end iterator that
  // must not be dereferenced. The check on --run-reps gives at least one run otherwise.
  for (std::size_t t = 0; t < T && !o.skip_run; ++t) {
    std::vector<double> seconds, rss;
    bool ok = true;
    for (const RunFigures& f : runs[t]) {
      seconds.push_back(f.seconds);
      // Linux reports ru_maxrss in KiB, while the state size is in bytes.
      rss.push_back(static_cast<double>(f.maxrss_kb) * 1024.0);
      ok = ok && f.status == 0;
    }
    // The largest peak of the repetitions, not their median, whereas the wall time shown beside it
    // is a median.
    const double peak = *std::max_element(rss.begin(), rss.end());
    std::printf("    threads %d: wall %7.2f s, peak memory %.1f MiB = %.2f x the state%s\n",
                thread_counts[t], Median(seconds), peak / kMiB, peak / state_size.total(),
                ok ? "" : "  (A RUN FAILED)");
  }
  if (!o.skip_run) {
    std::printf(
        "    (peak: getrusage RUSAGE_CHILDREN of a measuring process whose only child is the run;\n"
        "    it starts from this benchmark's %.1f MiB, below every peak)\n",
        own_bytes / kMiB);
  }

  std::printf("\n(e) loading the starting state (%.1f MiB of text in 9 files), ms\n",
              input_bytes / kMiB);
  heads("", "");
  row("reading the files alone", per_thread([&](std::size_t t) { return Median(reads[t]); }));
  row("LoadStartingState", per_thread([&](std::size_t t) { return Median(loads[t]); }));
  row("CheckStartingState", per_thread([&](std::size_t t) { return Median(checks[t]); }));
  std::printf(
      "    (LoadStartingState: reading, allocating and zero-filling the state, the layout)\n");
  std::fflush(stdout);

  // The sampling files are still open here; Linux lets their names be removed before they are
  // closed.
  if (remove_work) fs::remove_all(work);
  // Any comparison that came out false turns the exit code to 1, so a script can notice it without
  // reading the table.
  return same_steps && same_stream && same_text && same_marginal ? 0 : 1;
}

}  // namespace
}  // namespace velmora::bench

namespace {

// Fills Options from the command line and hands them to Run. Parse errors and run errors are
// caught apart, as each has its own way of printing a message and choosing the exit code.
int Main(int argc, char** argv) {
  velmora::bench::Options o;
  CLI::App app{
      "Measures a sampling sweep at the default size step by step, the floor of its random draws "
      "replayed alone, writing Z, and a shortened whole run with its peak memory. Run it on the "
      "CPUs of the target machine, for instance: taskset -c 0,1 velmora-bench"};
  // Refusing 0 here keeps the series of the measurements from being empty, which would make their
  // medians 0 and the ratios meaningless.
  app.add_option("--reps", o.reps, "repetitions of each measurement (medians)")
      ->check(CLI::PositiveNumber);
  // With 0 the loaded starting state is measured as it is.
  app.add_option("--warmup", o.warmup, "sweeps from the starting state before measuring");
  app.add_option("--run-reps", o.run_reps, "repetitions of the whole run")
      ->check(CLI::PositiveNumber);
  app.add_option("--Burnin", o.burnin, "burn-in sweeps of the whole run");
  app.add_option("--MaxIter", o.maxiter, "sampling sweeps of the whole run");
  app.add_flag("--skip-run", o.skip_run, "leave out the whole run");
  app.add_flag("--skip-allocations", o.skip_allocations,
               "leave out the sweeps with --allocation marginal and collapsed");
  app.add_option("--seed", o.seed, "seed of the simulated data and the starting state");
  app.add_option("--stream-seed", o.stream_seed,
                 "seed of the sampler's stream (as --seed seeds it)");
  app.add_option(
      "--work-dir", o.work_dir,
      "folder for the data and the files (default: a fresh temporary folder, removed after)");
  app.add_option("--velmora", o.velmora, "the program to run for the whole run");
  // The delimiter splits "1,2,4" into three counts, which replace the default pair instead of
  // adding to it.
  app.add_option("--threads", o.threads,
                 "thread counts of the sweeps and the whole run, for instance 1,2,4 (default 1,2)")
      ->delimiter(',')
      ->check(CLI::PositiveNumber);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help also arrives here as a ParseError; exit then prints the help text and returns 0.
    return app.exit(e);
  }
  try {
    return velmora::bench::Run(o);
  } catch (const velmora::RunError& error) {
    return velmora::ReportRunError(error);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Main handles parse errors and RunError itself; other exceptions pass through it to
  // RunReportingFailures.
  return velmora::RunReportingFailures([&] { return Main(argc, argv); });
}
