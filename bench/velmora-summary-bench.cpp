// velmora-summary-bench: the time velmora-summary takes on finished runs of realistic size, and
// how it grows with the number of observations N and of recorded sweeps.
//
// A run folder is made as a run leaves it, without running the sampler: the data of
// velmora-simulate (default layout: 738 variables, D 1079 latent columns, Q 2; N observations,
// G 4), and for each chain the record files in the program's own text format: labels that start
// at the true groups, from which an observation moves to another group with probability --move
// per recorded sweep and returns with probability 0.2 (so that about 5 % of the observations are
// away at any time, and 2 % change group per sweep), renamed at random every 100 sweeps (label
// switching); weights near
// the true ones; intercepts and loadings that belong to the true groups with small noise; the
// precisions; RunOptions.txt and a log. The summary (SummariseRuns and WriteSummaryFiles, the
// whole work of the program) is then timed in this process, on one thread.
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ToolsCommon.h"
#include "files/FileOps.h"
#include "simulate/Simulate.h"
#include "summary/Summary.h"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  int reps = 3;
  double move = 0.01;
  std::string work_dir;
  bool skip_growth = false;
};

struct Case {
  int N, chains, sweeps;
};

void WriteFile(const fs::path& fn, const std::string& text) {
  OutFile file(fn.string(), "w");
  file.RequireOpen("Cannot write a benchmark file!\n");
  file.Write(text);
  file.Close();
}

/// Writes RUN/Input/Y.txt, RUN/Input/ind.txt and the chains' output folders RUN/c1 … RUN/cC.
std::vector<std::string> MakeRun(const Case& c, const Options& o, const fs::path& run) {
  tools::SimulateOptions sim;
  sim.N = c.N;
  sim.seed = 1;
  const tools::SimulatedSet set = tools::SimulateData(sim);
  const int N = set.N, J = set.J, D = set.D, Q = set.Q, G = set.G, C = set.CnsIndx;
  fs::create_directories(run / "Input");
  std::string text;
  AppendDoubleMatBlock(text, set.Y);
  WriteFile(run / "Input/Y.txt", text);
  text.clear();
  for (int g : set.groups) text += std::to_string(g) + "\n";
  WriteFile(run / "Input/ind.txt", text);

  std::vector<std::string> dirs;
  for (int chain = 0; chain < c.chains; ++chain) {
    const fs::path out = run / ("c" + std::to_string(chain + 1));
    fs::create_directories(out);
    dirs.push_back(out.string());
    text = "N \t " + std::to_string(N) + " \n J \t " + std::to_string(J) + " \n D \t " +
           std::to_string(D) + " \n Q \t " + std::to_string(Q) + " \n G \t " + std::to_string(G) +
           " \n CnsIndx \t " + std::to_string(set.CnsIndx) + " \n OrdIndx \t " +
           std::to_string(set.OrdIndx) + " \n";
    WriteFile(out / "FinalIndices.txt", text);
    text.clear();
    for (int v = 1; v <= J; ++v) text += std::to_string(v) + " \n";
    WriteFile(out / "VarsRetained.txt", text);
    WriteFile(out / "VarsRm.txt", "");
    WriteFile(out / "RunOptions.txt",
              "MaxIter = " + std::to_string(50 * c.sweeps) +
                  "\nThin = 50\nN = " + std::to_string(N) + "\nJ = " + std::to_string(J) +
                  "\nCnsIndx = " + std::to_string(set.CnsIndx) +
                  "\nOrdIndx = " + std::to_string(set.OrdIndx) + "\nG = " + std::to_string(G) +
                  "\nQ = " + std::to_string(Q) + "\n");
    std::string log = "Sample 0 \n";
    for (int j = set.CnsIndx; j < set.OrdIndx; ++j) {
      if (set.Kord[j - set.CnsIndx] > 2) log += std::to_string(10 * c.sweeps) + " \n";
    }
    WriteFile(out / "velmora.log", log + "done \n");

    tools::ToolRng rng(100 + chain);
    IntVec labels = set.groups;
    std::vector<int> name = rng.Permutation(G);  // true group k has label name[k]
    OutFile pi((out / "piNew.txt").string(), "w"), ng((out / "ngNew.txt").string(), "w");
    OutFile ind((out / "indNew.txt").string(), "w"), lam((out / "lambdaNew.txt").string(), "w");
    OutFile psi((out / "invPsiNew.txt").string(), "w");
    DoubleMat lambda(G, (Q + 1) * D);
    DoubleVec weights(static_cast<std::size_t>(G)), sizes(weights.size()), raw(N);
    DoubleVec precisions(static_cast<std::size_t>(C), 1.0);
    for (int t = 0; t < c.sweeps; ++t) {
      if (t % 100 == 99) name = rng.Permutation(G);
      for (int i = 0; i < N; ++i) {
        const bool home = labels[i] == set.groups[i];
        if (home && rng.Uniform() < o.move)
          labels[i] = (set.groups[i] + 1 + rng.UniformInt(G - 1)) % G;
        if (!home && rng.Uniform() < 0.2) labels[i] = set.groups[i];
      }
      std::fill(sizes.begin(), sizes.end(), 0.0);
      for (int i = 0; i < N; ++i) {
        raw[i] = name[labels[i]];
        sizes[name[labels[i]]] += 1.0;
      }
      double total = 0.0;
      for (int k = 0; k < G; ++k) total += weights[name[k]] = set.pi[k] + 0.02 * rng.Uniform();
      for (double& w : weights) w /= total;
      for (int k = 0; k < G; ++k) {
        double* row = lambda[name[k]];
        for (int d = 0; d < D; ++d) {
          const std::size_t at = static_cast<std::size_t>(d) * (Q + 1);
          row[at] = set.lambda[k * D + d][0] + 0.05 * rng.Normal();
          for (int q = 1; q <= Q; ++q) row[at + q] = set.lambda[k * D + d][q] + 0.05 * rng.Normal();
        }
      }
      for (int j = 0; j < C; ++j) precisions[j] = set.precisions[j] * (1.0 + 0.05 * rng.Uniform());
      DoubleVecToOpenFile(weights, pi);
      DoubleVecToOpenFile(sizes, ng);
      DoubleVecToOpenFile(raw, ind);
      DoubleMatToOpenFile(lambda, lam);
      DoubleVecToOpenFile(precisions, psi);
    }
    for (OutFile* f : {&pi, &ng, &ind, &lam, &psi}) f->Close();
  }
  return dirs;
}

/// CPU seconds (user and system) of this process so far.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

struct Timing {
  double seconds = 0.0, cpu = 0.0;
  std::vector<std::pair<std::string, double>> steps;
  std::size_t lambda_bytes = 0;
};

Timing TimeCase(const Case& c, const Options& o, const fs::path& base) {
  const fs::path run = base / ("N" + std::to_string(c.N) + "-C" + std::to_string(c.chains) + "-S" +
                               std::to_string(c.sweeps));
  std::error_code ec;
  fs::remove_all(run, ec);
  const std::vector<std::string> dirs = MakeRun(c, o, run);
  Timing best;
  std::vector<double> all, cpu;
  for (int r = 0; r < o.reps; ++r) {
    tools::SummaryOptions so;
    so.output_dirs = dirs;
    so.input_dirs = {(run / "Input").string()};
    for (const auto& dir : dirs) so.logs.push_back((fs::path(dir) / "velmora.log").string());
    const double cpu_start = CpuSeconds();
    const auto start = Clock::now();
    const tools::RunSummary s = tools::SummariseRuns(so);
    const auto after = Clock::now();
    tools::WriteSummaryFiles(s, (run / "summary").string());
    const auto end = Clock::now();
    Timing t;
    t.seconds = std::chrono::duration<double>(end - start).count();
    t.cpu = CpuSeconds() - cpu_start;
    t.steps = s.seconds;
    t.steps.emplace_back("writing the CSV files",
                         std::chrono::duration<double>(end - after).count());
    all.push_back(t.seconds);
    cpu.push_back(t.cpu);
    if (r == 0 || t.seconds < best.seconds) best = t;
  }
  for (const auto& dir : dirs) best.lambda_bytes += fs::file_size(fs::path(dir) / "lambdaNew.txt");
  std::sort(all.begin(), all.end());
  std::sort(cpu.begin(), cpu.end());
  best.seconds = all[all.size() / 2];  // medians; the steps are those of the fastest run
  best.cpu = cpu[cpu.size() / 2];
  if (o.work_dir.empty()) fs::remove_all(run, ec);
  return best;
}

void Print(const Case& c, const Timing& t, bool steps) {
  std::printf(
      "N %6d, %d chain%s x %5d sweeps: %7.2f s (CPU %.2f s; lambdaNew.txt %.0f MB in all)\n", c.N,
      c.chains, c.chains > 1 ? "s" : " ", c.sweeps, t.seconds, t.cpu,
      static_cast<double>(t.lambda_bytes) / 1e6);
  if (!steps) return;
  for (const auto& [name, seconds] : t.steps)
    std::printf("    %-36s %7.3f s\n", name.c_str(), seconds);
}

}  // namespace
}  // namespace velmora::bench

namespace {

int Main(int argc, char** argv) {
  using namespace velmora::bench;
  Options o;
  CLI::App app{"Times velmora-summary on synthetic finished runs (see bench/README.md).",
               "velmora-summary-bench"};
  app.add_option("--reps", o.reps, "Repetitions of each summary (the median is shown)");
  app.add_option("--move", o.move, "Chance that an observation changes group per recorded sweep");
  app.add_option("--work-dir", o.work_dir, "Keep the run folders here (default: a temporary one)");
  app.add_flag("--skip-growth", o.skip_growth, "Only the two target cases");
  CLI11_PARSE(app, argc, argv);
  const fs::path base =
      o.work_dir.empty()
          ? fs::temp_directory_path() / ("velmora-summary-bench-" + std::to_string(::getpid()))
          : fs::path(o.work_dir);
  try {
    std::printf("Targets\n");
    for (const Case& c : {Case{500, 4, 500}, Case{10000, 1, 1000}})
      Print(c, TimeCase(c, o, base), true);
    if (!o.skip_growth) {
      std::printf("Growth with N (1 chain of 500 sweeps)\n");
      for (int N : {500, 1000, 2000, 5000, 10000}) {
        const Case c{N, 1, 500};
        Print(c, TimeCase(c, o, base), false);
      }
      std::printf("Growth with the sweeps (N 500, 1 chain)\n");
      for (int S : {250, 500, 1000, 2000, 4000}) {
        const Case c{500, 1, S};
        Print(c, TimeCase(c, o, base), false);
      }
    }
  } catch (const velmora::RunError& error) {
    return velmora::ReportRunError(error);
  }
  if (o.work_dir.empty()) {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return velmora::RunReportingFailures([&] { return Main(argc, argv); });
}
