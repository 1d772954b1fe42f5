// velmora-scaling: how a sweep, the load of a starting state and the peak memory grow with the
// number of observations N and the number of variables J, and the growth exponents that the
// figures give.
//
// Along each axis a data set is simulated with velmora-simulate (G 4, Q 2, and the default
// shares of continuous, ordinal and nominal variables) and its starting state built with
// velmora-init, both as programs. For each size it measures, from child processes so that this
// process stays small: velmora --check (load and check the whole state: wall time and peak
// memory); a short whole run (--Burnin 3 --VarSelIter 1 --MaxIter 3 --Thin 1 by default: wall
// time and peak memory); and, in a child that loads the state itself, the load alone, the size
// of the state it holds, and the median time of a sweep (SampleParameters) and of a sampling
// sweep (the sweep and the rewrite of ZNew.txt). The growth exponent of a figure along an axis is
// the slope of the least-squares line of log(figure) on log(size).
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "base/Mem.h"
#include "run/Velmora_main.h"
#include "simulate/Simulate.h"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;

// The three limits that Run prints as goals, each met when the figure is at most the limit. This
// one bounds a peak in bytes divided by the bytes of the state held, and is judged on the size
// with the largest ratio.
constexpr double kGoalPeakRatio = 1.5;
// Slightly above 1, which is linear growth: at 1.05, doubling N or J multiplies a figure by
// 2^1.05, about 2.07.
constexpr double kGoalExponent = 1.05;
// Compared with the median wall time of velmora --check at the simulator's default N and J only,
// so process start-up counts towards it.
constexpr double kGoalLoadSeconds = 0.05;

struct Options {
  std::vector<int> N_sizes = {500, 1000, 2000, 4000};
  std::vector<int> J_sizes = {738, 1476, 2952};
  // The reps of one child that loads the state once, whereas run_reps below starts a new process
  // each time.
  int reps = 3;      ///< timed sweeps (median)
  int warmup = 1;    ///< sweeps before the timed ones
  int run_reps = 1;  ///< runs of --check and of the short run
  int threads = 1;
  int burnin = 3;
  int maxiter = 3;
  std::uint64_t seed = 1;
  // Kept apart from seed: seed fixes the data and the starting state, this one only the random
  // stream of the short run and of the timed sweeps.
  unsigned stream_seed = 1;
  // Empty means a temporary folder that is emptied size by size and removed at the end.
  std::string keep;
  std::string csv;
  // The three program paths are set when the benchmark is built; --velmora, --simulate and --init
  // replace them.
  std::string velmora = VELMORA_PROGRAM;
  std::string simulate = VELMORA_SIMULATE_PROGRAM;
  std::string init = VELMORA_INIT_PROGRAM;
};

// The --full values replace an option's default only where that option was not given on the
// command line (see Main).
const std::vector<int> kFullN = {500, 1000, 2000, 5000, 10000, 20000};
const std::vector<int> kFullJ = {738, 1500, 3000, 6000, 10000};
constexpr int kFullReps = 5;
constexpr int kFullRunReps = 3;

/// A data set's layout: J variables in the default shares of the three types.
struct Size {
  // OrdIndx is cumulative: it counts the continuous and the ordinal variables together, so the
  // ordinal ones number OrdIndx - CnsIndx and the nominal ones J - OrdIndx.
  int N = 0, J = 0, CnsIndx = 0, OrdIndx = 0;
  // Stays 0 until MeasureSize has run velmora-init and parsed its output; LayoutArgs must not be
  // used before that.
  int D = 0;  ///< from velmora-init
  // Both are true for the smallest N with the smallest J, which is measured once and serves as a
  // point of both fits.
  bool on_N_axis = false, on_J_axis = false;
};

// Scales the simulator's default counts by J over the default J: at the default J the share is 1
// and the defaults come back unchanged, at twice that J both counts double.
Size LayoutOf(int N, int J) {
  const tools::SimulateOptions defaults;
  const double share = static_cast<double>(J) / defaults.J;
  Size s;
  s.N = N;
  s.J = J;
  s.CnsIndx = static_cast<int>(std::lround(defaults.CnsIndx * share));
  // The ordinal count is rounded by itself and added to the rounded continuous count, so that
  // OrdIndx stays cumulative and rounding cannot put it below CnsIndx.
  s.OrdIndx =
      s.CnsIndx + static_cast<int>(std::lround((defaults.OrdIndx - defaults.CnsIndx) * share));
  return s;
}

/// The figures of the child that loads the state and sweeps.
struct SweepFigures {
  // Covers LoadStartingState and CheckStartingState inside the child, without process start-up.
  // The struct must keep to plain numbers: its raw bytes cross a pipe between processes, and a
  // string or vector member would arrive as pointers that mean nothing in the parent.
  double load_s = 0.0;
  double sweep_s = 0.0;     ///< SampleParameters
  double rewrite_s = 0.0;   ///< the rewrite of ZNew.txt after it
  // The median of the per-repetition sums, which need not equal sweep_s + rewrite_s: sweeps of 1,
  // 2, 9 and rewrites of 5, 1, 1 have medians 2 and 1, but their sums 6, 3, 10 have median 6.
  double sampling_s = 0.0;  ///< the two together
  // Taken right after the load, before any sweep. Bytes are held as doubles so that the peaks can
  // be divided by them directly.
  double state_bytes = 0.0, inv_psi_bytes = 0.0, Mu_bytes = 0.0;
};

struct SizeFigures {
  // The copy that MeasureSize completed, with D filled in; the entries of Run's own list of sizes
  // keep D at 0.
  Size size;
  double simulate_s = 0.0, init_s = 0.0;
  double check_s = 0.0, check_peak = 0.0;  ///< median wall time; largest peak, bytes
  double run_s = 0.0, run_peak = 0.0;
  SweepFigures sweep;
};

// A file that cannot be opened gives an empty string and no error, so callers have to treat empty
// text as a possible result.
std::string TextOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The last `count` lines of `text`.
std::string LastLines(const std::string& text, int count) {
  // Walks back one newline per line wanted. For "a\nb\nc\n" and a count of 2, start goes from 6 to
  // 5 (the final newline ends a line and does not begin one), then to 3, then to 1, and the text
  // from 2 on, "b\nc\n", is returned.
  std::size_t start = text.size();
  if (start > 0 && text[start - 1] == '\n') --start;
  // The test start > 0 keeps start - 1 from wrapping round to the largest size_t.
  for (int n = 0; n < count && start > 0; ++n) {
    start = text.rfind('\n', start - 1);
    // Fewer lines than asked for: all of the text is returned.
    if (start == std::string::npos) return text;
  }
  // start is the newline before the first line kept, hence the + 1. The case 0 includes empty
  // text, where substr(1) would throw.
  return text.substr(start == 0 ? 0 : start + 1);
}

// For error messages only: arguments are joined by spaces without quoting, and the result is never
// executed.
std::string CommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
  return line;
}

/// Runs a program measured, its output in `log`.out and `log`.err; stops, showing the end of its
/// output, unless it exits with status 0.
RunFigures RunStep(const std::vector<std::string>& args, const fs::path& log) {
  // log is a path prefix, not a file: "dir/check" gives dir/check.out and dir/check.err, which
  // other functions then read by name.
  const std::string out = log.string() + ".out", err = log.string() + ".err";
  const RunFigures figures = RunMeasured(args, out, err);
  // Status 127, the shell's convention for a command that was not found, is reported below as a
  // program that could not be started.
  if (figures.status != 0) {
    // The end of both streams is shown, since a program may report its error on either one.
    const std::string said = LastLines(TextOf(out), 10) + LastLines(TextOf(err), 10);
    // The last argument evens out the ending: output with or without a final newline is followed
    // by one blank line.
    StopRunF("Error: %s %s (exit status %d):\n%s\n%s", CommandLine(args).c_str(),
             figures.status == 127 ? "could not be started" : "failed", figures.status,
             said.c_str(), said.empty() || said.back() == '\n' ? "" : "\n");
  }
  return figures;
}

/// Whether the program's --help names `option`.
bool HasOption(const std::string& program, const std::string& option, const fs::path& work) {
  // RunStep stops the benchmark if --help does not exit with 0, so a false result means the help
  // was read and does not name the option.
  RunStep({program, "--help"}, work / "help");
  return TextOf(work / "help.out").find(option) != std::string::npos;
}

/// The number after " --D " in velmora-init's command line.
int ParseD(const fs::path& init_out) {
  const std::string text = TextOf(init_out);
  // The last occurrence is used, and the blanks on both sides keep a longer option that starts
  // with --D from matching.
  const std::size_t at = text.rfind(" --D ");
  int D = 0;
  // The npos test has to come first, as at + 5 is only meaningful after a match; 5 is the length
  // of " --D ". With " --D 93 --Q 2" the scan starts at "93" and D becomes 93. A D below 1 is
  // rejected like a missing one.
  if (at == std::string::npos || std::sscanf(text.c_str() + at + 5, "%d", &D) != 1 || D < 1) {
    StopRunF("Error: no \"--D\" in the command line that velmora-init printed to %s.\n",
             init_out.c_str());
  }
  return D;
}

std::vector<std::string> LayoutArgs(const Size& s, const fs::path& run_dir) {
  // Q and G are the simulator's defaults, the same values that MeasureSize passes to the simulator
  // and to velmora-init; the layout given here must describe the state those two built.
  const tools::SimulateOptions defaults;
  return {"--N",       std::to_string(s.N),        "--J",         std::to_string(s.J),
          "--D",       std::to_string(s.D),        "--Q",         std::to_string(defaults.Q),
          "--G",       std::to_string(defaults.G), "--CnsIndx",   std::to_string(s.CnsIndx),
          "--OrdIndx", std::to_string(s.OrdIndx),  "--input-dir", (run_dir / "Input").string()};
}

/// Loads the state and sweeps in a child process, so that none of it stays in this one.
SweepFigures MeasureSweeps(const Options& o, const Size& size, const fs::path& run_dir) {
  int channel[2];
  // channel[0] is the read end, kept by the parent; channel[1] is the write end, kept by the
  // child.
  if (pipe(channel) != 0) StopRun("Error creating a pipe!\n");
  // Flushes all output streams before the fork. Text still buffered would be copied into the child
  // and printed a second time when the child flushes.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) StopRun("Error starting a process!\n");
  if (pid == 0) {
    close(channel[0]);
    // Failure is assumed until the figures have been written in full, so every path through a
    // catch block ends with status 1.
    int code = 1;
    // Exceptions must be caught inside the child. One that left this function would unwind the
    // child's copy of Run and its WorkFolder, deleting the temporary folder that the parent is
    // still using.
    try {
      const tools::SimulateOptions defaults;
      RunConfig config;
      config.N = size.N;
      config.J = size.J;
      config.D = size.D;
      config.Q = defaults.Q;
      config.G = defaults.G;
      config.CnsIndx = size.CnsIndx;
      config.OrdIndx = size.OrdIndx;
      config.threads = o.threads;
      config.input_dir = run_dir / "Input";
      // A folder of its own, so the files rewritten here do not mix with the short run's Output
      // folder.
      config.output_dir = run_dir / "sweeps";
      SweepFigures figures;
      const auto t0 = Clock::now();
      RunState state = LoadStartingState(config);
      CheckStartingState(config, state);
      figures.load_s = Ms(t0, Clock::now()) / 1000.0;
      // Measured before the sweeps, so the ratios in the report refer to the starting state.
      const StateSize bytes = StateBytes(state);
      figures.state_bytes = bytes.total();
      figures.inv_psi_bytes = bytes.inv_psi;
      figures.Mu_bytes = bytes.Mu;

      // The folder has to exist before SamplingFiles is constructed on it.
      fs::create_directories(config.output_dir);
      SamplingFiles files(config.output_dir);
      // Each size starts its sweeps from the same stream seed, whatever the load did with the
      // state's stream.
      RestartStream(state, o.stream_seed);
      // Untimed, so that one-off costs such as the first touch of memory stay out of the medians.
      for (int k = 0; k < o.warmup; ++k) FullSweep(state, o.threads);
      std::vector<double> sweeps, rewrites, samplings;
      for (int r = 0; r < o.reps; ++r) {
        // Three clock readings per repetition share t2, so a repetition's sweep and rewrite times
        // add up to its sampling time with no gap between them.
        const auto t1 = Clock::now();
        FullSweep(state, o.threads);
        const auto t2 = Clock::now();
        RewriteZ(config, state, files);
        const auto t3 = Clock::now();
        sweeps.push_back(Ms(t1, t2) / 1000.0);
        rewrites.push_back(Ms(t2, t3) / 1000.0);
        samplings.push_back(Ms(t1, t3) / 1000.0);
      }
      figures.sweep_s = Median(sweeps);
      figures.rewrite_s = Median(rewrites);
      figures.sampling_s = Median(samplings);
      // Seven doubles, 56 bytes where a double takes 8, fit well within a pipe's buffer, so the
      // write does not wait for the parent. A short or failed write leaves code at 1.
      if (write(channel[1], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures)) {
        code = 0;
      }
    } catch (const RunError& error) {
      // Printed by the child because the exception cannot reach the parent, which sees only the
      // exit status.
      ReportRunError(error);
    } catch (const std::exception& error) {
      std::printf("Error: %s\n", error.what());
    }
    // _exit runs no exit handlers and flushes no streams, so without this line the error messages
    // above could be lost.
    std::fflush(nullptr);
    _exit(code);
  }
  // The parent must close its copy of the write end before reading. Otherwise, if the child died
  // without writing, the read would never see end of file and would wait for ever.
  close(channel[1]);
  SweepFigures figures;
  // Blocks until the child has written its figures or has ended; in the latter case got is 0 and
  // the check below fails.
  const ssize_t got = read(channel[0], &figures, sizeof figures);
  close(channel[0]);
  int status = 0;
  // The figures count only if the child was reaped, ended by itself rather than by a signal,
  // returned 0 and sent the whole struct.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      got != static_cast<ssize_t>(sizeof figures)) {
    StopRunF("Error: loading and sweeping the state in %s failed.\n", (run_dir / "Input").c_str());
  }
  return figures;
}

double MaxOf(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

// Runs the steps in the order they depend on one another: simulate writes data/Y.txt, velmora-init
// turns it into run/Input and prints D, and the check, the short run and the sweeps all load that
// state. size is taken by value because D is filled in here.
SizeFigures MeasureSize(const Options& o, Size size, const fs::path& dir,
                        const std::vector<std::string>& start_option) {
  const tools::SimulateOptions defaults;
  const fs::path data = dir / "data", run = dir / "run";
  fs::create_directories(dir);
  SizeFigures f;
  // Progress goes to stderr, which leaves stdout to the report.
  std::fprintf(stderr, "N %d, J %d: simulate", size.N, size.J);
  f.simulate_s =
      RunStep({o.simulate, "--N", std::to_string(size.N), "--J", std::to_string(size.J),
               "--CnsIndx", std::to_string(size.CnsIndx), "--OrdIndx", std::to_string(size.OrdIndx),
               "--G", std::to_string(defaults.G), "--Q", std::to_string(defaults.Q), "--seed",
               std::to_string(o.seed), "--output-dir", data.string()},
              dir / "simulate")
          .seconds;
  std::fprintf(stderr, " %.1f s, init", f.simulate_s);
  std::vector<std::string> init = {o.init,
                                   "--data",
                                   (data / "Y.txt").string(),
                                   "--N",
                                   std::to_string(size.N),
                                   "--J",
                                   std::to_string(size.J),
                                   "--CnsIndx",
                                   std::to_string(size.CnsIndx),
                                   "--OrdIndx",
                                   std::to_string(size.OrdIndx),
                                   "--G",
                                   std::to_string(defaults.G),
                                   "--Q",
                                   std::to_string(defaults.Q),
                                   "--seed",
                                   std::to_string(o.seed),
                                   "--run-dir",
                                   run.string()};
  // start_option is either empty or the pair --start kmeans.
  init.insert(init.end(), start_option.begin(), start_option.end());
  f.init_s = RunStep(init, dir / "init").seconds;
  // Must come before LayoutArgs, which passes D on to velmora.
  size.D = ParseD(dir / "init.out");
  std::fprintf(stderr, " %.1f s (D %d), check", f.init_s, size.D);

  std::vector<std::string> check = {o.velmora, "--check"};
  const std::vector<std::string> layout = LayoutArgs(size, run);
  check.insert(check.end(), layout.begin(), layout.end());
  std::vector<double> check_s, check_peak, run_s, run_peak;
  for (int r = 0; r < o.run_reps; ++r) {
    const RunFigures c = RunStep(check, dir / "check");
    check_s.push_back(c.seconds);
    // From KiB to bytes, the unit of the state's size: 2048 becomes 2097152.
    check_peak.push_back(static_cast<double>(c.maxrss_kb) * 1024.0);
  }
  std::fprintf(stderr, ", run");
  const fs::path out_dir = run / "Output";
  std::vector<std::string> short_run = {o.velmora,
                                        "--Burnin",
                                        std::to_string(o.burnin),
                                        "--VarSelIter",
                                        "1",
                                        "--MaxIter",
                                        std::to_string(o.maxiter),
                                        "--Thin",
                                        "1",
                                        "--threads",
                                        std::to_string(o.threads),
                                        "--seed",
                                        std::to_string(o.stream_seed),
                                        "--output-dir",
                                        out_dir.string()};
  short_run.insert(short_run.end(), layout.begin(), layout.end());
  for (int r = 0; r < o.run_reps; ++r) {
    // Every repetition starts with an empty output folder, so no run meets the files of the one
    // before; the folder is recreated outside the timed step.
    fs::remove_all(out_dir);
    fs::create_directories(out_dir);
    const RunFigures c = RunStep(short_run, dir / "run");
    run_s.push_back(c.seconds);
    run_peak.push_back(static_cast<double>(c.maxrss_kb) * 1024.0);
  }
  std::fprintf(stderr, ", sweeps");
  // Times take the median, which a single disturbed run hardly moves. Peaks take the maximum,
  // because the memory goal has to hold for every repetition.
  f.check_s = Median(check_s);
  f.check_peak = MaxOf(check_peak);
  f.run_s = Median(run_s);
  f.run_peak = MaxOf(run_peak);
  f.sweep = MeasureSweeps(o, size, run);
  f.size = size;
  std::fprintf(stderr, " %.3f s each\n", f.sweep.sweep_s);
  return f;
}

/// The slope of the least-squares line of log(y) on log(x); empty with fewer than two sizes.
std::optional<double> GrowthExponent(const std::vector<double>& x, const std::vector<double>& y) {
  const std::size_t n = x.size();
  if (n < 2) return std::nullopt;
  double mx = 0.0, my = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    // Written as !(x > 0) so that NaN is refused together with zero and negative values, none of
    // which has a usable logarithm. One such figure leaves the whole axis without an exponent.
    if (!(x[k] > 0.0) || !(y[k] > 0.0)) return std::nullopt;
    mx += std::log(x[k]);
    my += std::log(y[k]);
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double sxy = 0.0, sxx = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double dx = std::log(x[k]) - mx;
    sxy += dx * (std::log(y[k]) - my);
    sxx += dx * dx;
  }
  // Sizes that are all equal have no spread, and dividing by sxx would be meaningless.
  if (!(sxx > 0.0)) return std::nullopt;
  // For sizes 500 and 1000 with figures 1 and 4, the centred logs are ±0.347 and ±0.693, so sxy is
  // 0.480, sxx is 0.240 and the exponent is 2: doubling the size quadruples the figure.
  return sxy / sxx;
}

/// A figure of every size, and its growth exponents along the two axes.
struct Growth {
  const char* name;
  // Each entry sets one of the two member pointers: direct for a field of SizeFigures, swept for a
  // field of the child's figures inside it. Of reads swept when direct is null, so an entry with
  // neither would dereference a null member pointer.
  double SizeFigures::*direct = nullptr;
  double SweepFigures::*swept = nullptr;
  bool goal = true;  ///< the exponent goal applies
  double Of(const SizeFigures& f) const { return direct != nullptr ? f.*direct : f.sweep.*swept; }
};

// Run goes through this table twice, for the goal rows and for the exponents, so a new entry
// appears in both. The state's size is marked false and is listed among the exponents only.
const Growth kGrowths[] = {
    {"sweep (SampleParameters)", nullptr, &SweepFigures::sweep_s},
    {"sampling sweep (+ rewrite of Z)", nullptr, &SweepFigures::sampling_s},
    {"load (velmora --check)", &SizeFigures::check_s, nullptr},
    {"peak memory of the run", &SizeFigures::run_peak, nullptr},
    {"peak memory of --check", &SizeFigures::check_peak, nullptr},
    {"state held", nullptr, &SweepFigures::state_bytes, false},
};

std::optional<double> ExponentAlong(const std::vector<SizeFigures>& all, const Growth& g,
                                    bool N_axis) {
  std::vector<double> x, y;
  for (const SizeFigures& f : all) {
    // The smallest size passes this test for either axis and so provides a point to both fits.
    if (N_axis ? !f.size.on_N_axis : !f.size.on_J_axis) continue;
    x.push_back(N_axis ? f.size.N : f.size.J);
    y.push_back(g.Of(f));
  }
  return GrowthExponent(x, y);
}

std::string Exponent(const std::optional<double>& e) {
  if (!e) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", *e);
  return text;
}

const char* Met(bool met) {
  return met ? "yes" : "NO";
}

std::string ListOf(const std::vector<int>& v) {
  std::string text;
  for (int x : v) text += (text.empty() ? "" : " ") + std::to_string(x);
  return text;
}

void WriteCsv(const std::vector<SizeFigures>& all, const std::string& file) {
  std::ofstream out(file);
  if (!out) StopRunF("Error opening %s for writing!\n", file.c_str());
  // The columns must stay in the order of the format and arguments below, 19 of each.
  out << "N,J,D,CnsIndx,OrdIndx,on_N_axis,on_J_axis,state_mib,inv_psi_mib,sweep_s,rewrite_z_s,"
         "sampling_sweep_s,check_s,load_in_process_s,check_peak_mib,run_peak_mib,run_s,simulate_s,"
         "init_s\n";
  char line[512];
  for (const SizeFigures& f : all) {
    const Size& s = f.size;
    std::snprintf(line, sizeof line,
                  "%d,%d,%d,%d,%d,%d,%d,%.3f,%.3f,%.6f,%.6f,%.6f,%.6f,%.6f,%.3f,%.3f,%.3f,%.3f,"
                  "%.3f\n",
                  s.N, s.J, s.D, s.CnsIndx, s.OrdIndx, s.on_N_axis ? 1 : 0, s.on_J_axis ? 1 : 0,
                  f.sweep.state_bytes / kMiB, f.sweep.inv_psi_bytes / kMiB, f.sweep.sweep_s,
                  f.sweep.rewrite_s, f.sweep.sampling_s, f.check_s, f.sweep.load_s,
                  f.check_peak / kMiB, f.run_peak / kMiB, f.run_s, f.simulate_s, f.init_s);
    out << line;
  }
  // Closed before the test, so that a failure to write out the last buffered data, on a full disk
  // for instance, is noticed too.
  out.close();
  if (!out) StopRunF("Error writing %s!\n", file.c_str());
}

/// Removes the temporary folder at the end, also when the benchmark stops on an error.
struct WorkFolder {
  fs::path path;
  bool remove = false;
  ~WorkFolder() {
    if (!remove) return;
    // The overload with an error code does not report failures by throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void Prepare(std::vector<int>& sizes, const char* option) {
  // Sorting serves two purposes: unique removes only neighbouring duplicates, and Run takes
  // front() as the base size of each axis. The list 2000,500,500 becomes 500,2000.
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  // Has to come before the next test, since front() of an empty vector is undefined.
  if (sizes.empty()) StopRunF("Error: --%s needs at least one size.\n", option);
  if (sizes.front() < 1) StopRunF("Error: --%s: sizes must be positive.\n", option);
}

int Run(Options o) {
  Prepare(o.N_sizes, "N-sizes");
  Prepare(o.J_sizes, "J-sizes");
  // Checked before any folder is made or anything is simulated, so a wrong path fails at once.
  // access takes the path as it stands and does not search PATH, so a bare name refers to the
  // current folder.
  for (const std::string& program : {o.velmora, o.simulate, o.init}) {
    if (access(program.c_str(), X_OK) != 0) {
      StopRunF("Error: %s is not a program that can be run.\n", program.c_str());
    }
  }
  WorkFolder work;
  if (o.keep.empty()) {
    std::string pattern = (fs::temp_directory_path() / "velmora-scaling-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so pattern holds the real name afterwards.
    // remove is set only once the folder exists.
    if (mkdtemp(pattern.data()) == nullptr) StopRun("Error creating a temporary folder!\n");
    work.path = pattern;
    work.remove = true;
  } else {
    work.path = o.keep;
    // A folder with contents is refused, so that existing files are neither overwritten nor mixed
    // with the benchmark's.
    if (fs::exists(work.path) && !(fs::is_directory(work.path) && fs::is_empty(work.path))) {
      StopRunF("Error: --keep %s must be a missing or empty folder.\n", o.keep.c_str());
    }
    fs::create_directories(work.path);
  }

  // The sizes: the N axis at the smallest J, the J axis at the smallest N.
  const int base_N = o.N_sizes.front(), base_J = o.J_sizes.front();
  // The default lists give 4 + 3 - 1 = 6 sizes, as the base size is shared by the two axes.
  std::vector<Size> sizes;
  for (int N : o.N_sizes) {
    Size s = LayoutOf(N, base_J);
    s.on_N_axis = true;
    s.on_J_axis = N == base_N;
    sizes.push_back(s);
  }
  for (int J : o.J_sizes) {
    // Already added by the loop over N, with on_J_axis set.
    if (J == base_J) continue;
    Size s = LayoutOf(base_N, J);
    s.on_J_axis = true;
    sizes.push_back(s);
  }

  // Needs work.path to exist, since the help text is written there. The option is passed only to a
  // velmora-init that knows it.
  const bool has_start = HasOption(o.init, "--start", work.path);
  const std::vector<std::string> start_option =
      has_start ? std::vector<std::string>{"--start", "kmeans"} : std::vector<std::string>{};
  const double own_bytes = OwnResidentBytes();

  std::vector<SizeFigures> all;
  for (const Size& s : sizes) {
    const fs::path dir = work.path / ("N" + std::to_string(s.N) + "-J" + std::to_string(s.J));
    all.push_back(MeasureSize(o, s, dir, start_option));
    // Without --keep the disk holds the data of one size at a time.
    if (work.remove) fs::remove_all(dir);
  }

  // Goals first, then the sizes, then the exponents.
  const tools::SimulateOptions defaults;
  std::printf("velmora-scaling: a sweep, the load and the peak memory as N and J grow\n");
  std::printf(
      "data: velmora-simulate (seed %llu; G %d, Q %d; continuous, ordinal and nominal variables "
      "in the shares %d : %d : %d of J %d)\n",
      static_cast<unsigned long long>(o.seed), defaults.G, defaults.Q, defaults.CnsIndx,
      defaults.OrdIndx - defaults.CnsIndx, defaults.J - defaults.OrdIndx, defaults.J);
  std::printf("start: velmora-init%s\n",
              has_start ? " --start kmeans" : " (k-means; this velmora-init has no --start)");
  std::printf("N axis at J %d: N %s; J axis at N %d: J %s\n", base_J, ListOf(o.N_sizes).c_str(),
              base_N, ListOf(o.J_sizes).c_str());
  std::printf("CPUs available: %s; %d thread%s; sweeps: the median of %d after %d\n",
              CpuList().c_str(), o.threads, o.threads == 1 ? "" : "s", o.reps, o.warmup);
  std::printf(
      "velmora --check and the short run (--Burnin %d --VarSelIter 1 --MaxIter %d --Thin 1): "
      "%d each,\nthe median wall time and the largest peak\n\n",
      o.burnin, o.maxiter, o.run_reps);

  double worst_run = 0.0, worst_check = 0.0;
  // These pointers refer to elements of all, which must not grow from here on. It holds at least
  // the base size, so both worst pointers are set after the loop.
  const SizeFigures* worst_run_at = nullptr;
  const SizeFigures* worst_check_at = nullptr;
  const SizeFigures* default_set = nullptr;
  for (const SizeFigures& f : all) {
    const double run_ratio = f.run_peak / f.sweep.state_bytes;
    const double check_ratio = f.check_peak / f.sweep.state_bytes;
    // The null test accepts the first size whatever its ratio.
    if (worst_run_at == nullptr || run_ratio > worst_run) {
      worst_run = run_ratio;
      worst_run_at = &f;
    }
    if (worst_check_at == nullptr || check_ratio > worst_check) {
      worst_check = check_ratio;
      worst_check_at = &f;
    }
    // Stays null when the chosen sizes do not include the simulator's default N and J together;
    // the load goal is then reported as not measured.
    if (f.size.N == defaults.N && f.size.J == defaults.J) default_set = &f;
  }

  // Buffers shared by all the goal rows: each row fills both and then calls row, which prints what
  // they hold at that moment.
  char goal[128], figure[128];
  auto row = [&goal, &figure](const char* met) {
    std::printf("  %-58s %-31s %s\n", goal, figure, met);
  };
  std::printf("  %-58s %-31s %s\n", "Goal", "measured", "met");
  std::snprintf(goal, sizeof goal, "peak of the run <= %.1f x the state, every size",
                kGoalPeakRatio);
  std::snprintf(figure, sizeof figure, "%.2f x (largest, N %d J %d)", worst_run,
                worst_run_at->size.N, worst_run_at->size.J);
  row(Met(worst_run <= kGoalPeakRatio));
  std::snprintf(goal, sizeof goal, "peak of --check <= %.1f x the state, every size",
                kGoalPeakRatio);
  std::snprintf(figure, sizeof figure, "%.2f x (largest, N %d J %d)", worst_check,
                worst_check_at->size.N, worst_check_at->size.J);
  row(Met(worst_check <= kGoalPeakRatio));
  for (const bool N_axis : {true, false}) {
    for (const Growth& g : kGrowths) {
      if (!g.goal) continue;
      const std::optional<double> e = ExponentAlong(all, g, N_axis);
      std::snprintf(goal, sizeof goal, "%s: exponent in %s <= %.2f", g.name, N_axis ? "N" : "J",
                    kGoalExponent);
      std::snprintf(figure, sizeof figure, "%s", Exponent(e).c_str());
      // With fewer than two sizes on the axis, or a figure that is not positive, there is no
      // exponent, and the goal counts as neither met nor missed.
      row(e ? Met(*e <= kGoalExponent) : "n/a");
    }
  }
  std::snprintf(goal, sizeof goal, "load of the default set (N %d J %d) <= %.2f s", defaults.N,
                defaults.J, kGoalLoadSeconds);
  if (default_set != nullptr) {
    // The goal is judged on the wall time of the whole velmora --check process; the load timed
    // inside the child is shown beside it for comparison.
    std::snprintf(figure, sizeof figure, "%.3f s (%.3f s in process)", default_set->check_s,
                  default_set->sweep.load_s);
    row(Met(default_set->check_s <= kGoalLoadSeconds));
  } else {
    std::snprintf(figure, sizeof figure, "not measured");
    row("n/a");
  }

  std::printf("\n%-20s | %-15s | %-16s | %-18s | %-29s | %s\n", "Sizes", "state, MiB", "sweep, s",
              "load, s", "peak, MiB (x the state)", "run");
  std::printf("%6s %6s %6s | %6s %8s | %6s %9s | %7s %10s | %14s %16s | %6s\n", "N", "J", "D",
              "total", "inv_psi", "sweep", "+rewrite", "--check", "in process", "--check", "run",
              "wall s");
  for (const SizeFigures& f : all) {
    const Size& s = f.size;
    const double state = f.sweep.state_bytes;
    std::printf(
        "%6d %6d %6d | %6.1f %8.1f | %6.3f %9.3f | %7.3f %10.3f | %6.1f (%5.2f) %8.1f (%5.2f) | "
        "%6.2f\n",
        s.N, s.J, s.D, state / kMiB, f.sweep.inv_psi_bytes / kMiB, f.sweep.sweep_s,
        f.sweep.sampling_s, f.check_s, f.sweep.load_s, f.check_peak / kMiB, f.check_peak / state,
        f.run_peak / kMiB, f.run_peak / state, f.run_s);
  }

  std::printf("\n%-52s %6s %6s\n", "Growth exponents (log-log least squares)", "in N", "in J");
  for (const Growth& g : kGrowths) {
    std::printf("  %-50s %6s %6s\n", g.name, Exponent(ExponentAlong(all, g, true)).c_str(),
                Exponent(ExponentAlong(all, g, false)).c_str());
  }
  std::printf(
      "\nState: the arrays of params, Z_mean and the layout arrays at the start. Peaks: "
      "getrusage\nRUSAGE_CHILDREN of a measuring process whose only child is the program; it "
      "starts from\nthis benchmark's %.1f MiB, below every peak.\n",
      own_bytes / kMiB);
  if (!o.keep.empty()) std::printf("Data, states and outputs kept in %s\n", o.keep.c_str());
  // The report is flushed before the CSV is written, so it is already out if the file cannot be
  // opened. The return value below does not depend on the goals: a missed goal still ends with 0.
  std::fflush(stdout);
  if (!o.csv.empty()) WriteCsv(all, o.csv);
  return 0;
}

}  // namespace
}  // namespace velmora::bench

namespace {

int Main(int argc, char** argv) {
  velmora::bench::Options o;
  bool full = false;
  CLI::App app{
      "Measures how a sweep, the load of a starting state (velmora --check) and the peak memory "
      "of a short run and of --check grow with N (at the smallest J) and with J (at the "
      "smallest N), on data simulated with velmora-simulate and states built with velmora-init, "
      "and fits their growth exponents. The data go to a temporary folder, removed as each size "
      "is done, unless --keep. Run it on the CPUs of the target machine, for instance: "
      "taskset -c 0,1 velmora-scaling"};
  // Must come before the options are added, because only options added later inherit the setting;
  // it makes --help show the current default values.
  app.option_defaults()->always_capture_default();
  // The option pointers are kept so that the --full branch can ask after parsing whether the user
  // gave the option.
  auto* N_sizes =
      app.add_option("--N-sizes", o.N_sizes, "observations, comma-separated")->delimiter(',');
  auto* J_sizes =
      app.add_option("--J-sizes", o.J_sizes, "variables, comma-separated")->delimiter(',');
  app.add_flag("--full", full,
               "the full set: N 500,1000,2000,5000,10000,20000 and J 738,1500,3000,6000,10000, "
               "--reps 5, --run-reps 3 (options given beside it win); takes gigabytes of disk "
               "and memory at the largest sizes, and an hour or more");
  auto* reps = app.add_option("--reps", o.reps, "timed sweeps of each size (median)")
                   ->check(CLI::PositiveNumber);
  app.add_option("--warmup", o.warmup, "sweeps before the timed ones")
      ->check(CLI::NonNegativeNumber);
  auto* run_reps =
      app.add_option("--run-reps", o.run_reps, "runs of velmora --check and of the short run")
          ->check(CLI::PositiveNumber);
  app.add_option("--threads", o.threads, "threads of the sweeps and the short run")
      ->check(CLI::PositiveNumber);
  app.add_option("--Burnin", o.burnin, "burn-in sweeps of the short run")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--MaxIter", o.maxiter, "sampling sweeps of the short run")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--seed", o.seed, "seed of the simulated data and of velmora-init");
  app.add_option("--stream-seed", o.stream_seed, "--seed of the runs and the sweeps' stream");
  app.add_option("--keep", o.keep,
                 "keep the data, states and outputs in this folder (missing or empty)");
  app.add_option("--csv", o.csv, "also write the figures of every size to this CSV file");
  app.add_option("--velmora", o.velmora, "the program");
  app.add_option("--simulate", o.simulate, "the data simulator");
  app.add_option("--init", o.init, "the starting-state builder");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also signals --help through this exception; app.exit prints the matching text and
    // returns the status, 0 for help.
    return app.exit(e);
  }
  // Can only be resolved after parsing. With --full --reps 3, the count of --reps is not 0, so 3
  // stays while the other three options take their full values.
  if (full) {
    if (N_sizes->count() == 0) o.N_sizes = velmora::bench::kFullN;
    if (J_sizes->count() == 0) o.J_sizes = velmora::bench::kFullJ;
    if (reps->count() == 0) o.reps = velmora::bench::kFullReps;
    if (run_reps->count() == 0) o.run_reps = velmora::bench::kFullRunReps;
  }
  try {
    return velmora::bench::Run(o);
  } catch (const velmora::RunError& error) {
    return velmora::ReportRunError(error);
  } catch (const std::exception& error) {
    // Catches errors of the standard library, such as those that the filesystem calls throw when a
    // folder cannot be created.
    std::printf("Error: %s\n", error.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  return velmora::RunReportingFailures([&] { return Main(argc, argv); });
}
