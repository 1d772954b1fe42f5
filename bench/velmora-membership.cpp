// velmora-membership: how freely observations move between groups, for each allocation step
// (conditional, marginal, collapsed, integrated), on simulated data whose groups overlap.
//
// One data set from velmora-simulate's model with a low --separation; for each allocation step,
// --chains chains, chain c started from velmora-init's state with seed c (continuous columns
// standardised; groups from the EM start, the k-means start or a random partition, --start) and
// run with the random stream seeded with c: --burnin sweeps (with the threshold proposals tuned
// as --adapt-proposals tunes them, unless --fixed-proposals), then --sweeps sweeps whose labels
// are all kept (no selection phase, no files). Per chain: the label changes per sweep, the share
// of observations that change group at least once, the mean adjusted Rand index (ARI) of the
// sweeps' labels against the truth, and the point partition (each observation's most frequent
// label), with --split-merge the pair moves accepted and with the integrated step its moves
// accepted. Across chains: the pairwise ARI of the
// point partitions. Over all chains: the stated membership probability (the share of sweeps with
// the modal label) against the share of observations whose modal label is the true group once the
// labels are matched to the truth.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "base/StatsBase.h"
#include "data/Standardise.h"
#include "random/RandVarSim.h"
#include "run/Velmora_main.h"
#include "sampler/Velmora_Funcs.h"
#include "simulate/Simulate.h"
#include "start/EmStart.h"
#include "start/Init.h"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  int N = 300, J = 60, CnsIndx = 6, OrdIndx = 30, G = 3, Q = 2, Kord = 4;
  double separation = 1.0;
  int chains = 4, burnin = 500, sweeps = 1000, threads = 1;
  std::uint64_t seed = 1;
  std::string work_dir;
  std::string start = "em";  // em, kmeans or random
  double alpha = 1.0;
  bool fixed_proposals = false;
  std::vector<std::string> steps = {"conditional", "marginal", "collapsed"};
  std::vector<int> split_merge = {0};  // pair moves per sweep, each value run with each step
  int restarts = 0;   // EM starts or k-means runs of each chain's start; 0: as velmora-init
  int data_sets = 1;  // simulated data sets, seeds seed, seed + 1, ...
};

Allocation StepNamed(const std::string& name) {
  if (const std::optional<Allocation> step = KindNamed<Allocation>(name)) return *step;
  StopRunF("Error: --steps takes conditional, marginal, collapsed and integrated, not \"%s\".\n",
           name.c_str());
}

struct Chain {
  double changes_per_sweep = 0.0;
  double moved = 0.0;       // share of observations that changed group at least once
  double ari_sweeps = 0.0;  // mean ARI of the sweeps' labels against the truth
  double ari_point = 0.0;   // ARI of the point partition against the truth
  double seconds = 0.0;
  SplitMergeTally moves;       // pair moves of the whole chain (burn-in and kept sweeps)
  IntegratedTally integrated;  // moves of the integrated step, the whole chain
  // At the end of the chain, given its loadings, precisions and latent data: the log-probability
  // of its groups less that of the true groups (labelled as they best match its own), with the
  // scores, intercepts and weights integrated out (the pair moves' target).
  double log_target_over_truth = 0.0;
  IntVec point;                   // modal label of each observation
  std::vector<double> certainty;  // share of sweeps with the modal label
};

IntVec Labels(const params& pars) {
  IntVec labels(pars.ind.size());
  for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<int>(pars.ind[i]);
  return labels;
}

Chain RunChain(const Options& o, int D, const fs::path& input_dir, Allocation allocation,
               int split_merge, unsigned seed, const IntVec& truth) {
  RunConfig config;
  config.N = o.N;
  config.J = o.J;
  config.D = D;
  config.Q = o.Q;
  config.G = o.G;
  config.CnsIndx = o.CnsIndx;
  config.OrdIndx = o.OrdIndx;
  config.input_dir = input_dir;
  config.threads = o.threads;
  config.allocation = allocation;
  config.split_merge = split_merge;
  config.alpha = o.alpha;
  RunState state = LoadStartingState(config);
  CheckStartingState(config, state);
  state.stream = Stream(seed);

  const auto t0 = Clock::now();
  IntVec batch_start = state.MHcount, accepted(state.MHcount.size(), 0);
  int batch = 0;
  for (int s = 0; s < o.burnin; ++s) {
    Sweep(config, state);
    if (!o.fixed_proposals && state.layout.nOrd > 0 && (s + 1) % kAdaptBatch == 0) {
      for (std::size_t j = 0; j < accepted.size(); ++j) {
        accepted[j] = state.MHcount[j] - batch_start[j];
      }
      AdaptProposalDeviations(state.sig_MH, accepted, state.layout.Kord, ++batch);
      batch_start = state.MHcount;
    }
  }
  const std::size_t N = static_cast<std::size_t>(o.N);
  IntMat counts(o.N, o.G);
  std::vector<bool> moved(N, false);
  IntVec previous = Labels(state.parameters);
  long changes = 0;
  Chain chain;
  for (int s = 0; s < o.sweeps; ++s) {
    Sweep(config, state);
    const IntVec labels = Labels(state.parameters);
    for (std::size_t i = 0; i < N; ++i) {
      counts[static_cast<int>(i)][labels[i]] += 1;
      if (labels[i] != previous[i]) {
        ++changes;
        moved[i] = true;
      }
    }
    chain.ari_sweeps += AdjustedRandIndex(truth, labels) / o.sweeps;
    previous = labels;
  }
  chain.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  chain.moves = state.split_merge;
  chain.integrated = state.integrated;
  {
    const IntVec now = Labels(state.parameters);
    std::vector<int> perm(static_cast<std::size_t>(o.G)), best_perm;
    std::iota(perm.begin(), perm.end(), 0);
    long best = -1;
    do {
      long hits = 0;
      for (std::size_t i = 0; i < now.size(); ++i) hits += perm[truth[i]] == now[i];
      if (hits > best) best = hits, best_perm = perm;
    } while (std::next_permutation(perm.begin(), perm.end()));
    std::vector<int> current(now.begin(), now.end()), true_groups(now.size());
    for (std::size_t i = 0; i < now.size(); ++i) true_groups[i] = best_perm[truth[i]];
    chain.log_target_over_truth =
        SplitMergeLogTarget(state.layout, state.Iq, state.prs, state.parameters, current) -
        SplitMergeLogTarget(state.layout, state.Iq, state.prs, state.parameters, true_groups);
  }
  chain.changes_per_sweep = static_cast<double>(changes) / o.sweeps;
  chain.moved = static_cast<double>(std::count(moved.begin(), moved.end(), true)) / o.N;
  chain.point.resize(N);
  chain.certainty.resize(N);
  for (std::size_t i = 0; i < N; ++i) {
    const int* row = counts[static_cast<int>(i)];
    const int best = static_cast<int>(std::max_element(row, row + o.G) - row);
    chain.point[i] = best;
    chain.certainty[i] = static_cast<double>(row[best]) / o.sweeps;
  }
  chain.ari_point = AdjustedRandIndex(truth, chain.point);
  return chain;
}

/// Whether each observation's label is its true group under the relabelling that makes the
/// most of them so (every permutation of the G labels is tried).
std::vector<bool> Correct(const IntVec& labels, const IntVec& truth, int G) {
  std::vector<int> perm(static_cast<std::size_t>(G));
  std::iota(perm.begin(), perm.end(), 0);
  std::vector<bool> best;
  long best_hits = -1;
  do {
    std::vector<bool> hit(labels.size());
    long hits = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      hit[i] = perm[static_cast<std::size_t>(labels[i])] == truth[i];
      hits += hit[i];
    }
    if (hits > best_hits) best_hits = hits, best = hit;
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

/// One simulated data set with each chain's starting state.
struct DataSet {
  std::uint64_t seed = 0;
  tools::SimulatedSet set;
  std::vector<fs::path> inputs;  // chain c's starting state, Input folder
  std::vector<IntVec> starts;    // chain c's starting groups
};

DataSet MakeDataSet(const Options& o, std::uint64_t data_seed, const fs::path& work) {
  DataSet data;
  data.seed = data_seed;
  tools::SimulateOptions sim;
  sim.N = o.N;
  sim.J = o.J;
  sim.CnsIndx = o.CnsIndx;
  sim.OrdIndx = o.OrdIndx;
  sim.G = o.G;
  sim.Q = o.Q;
  sim.Kord = o.Kord;
  sim.separation = o.separation;
  sim.seed = data_seed;
  data.set = tools::SimulateData(sim);
  const tools::SimulatedSet& set = data.set;
  const tools::DataLayout layout =
      tools::CheckObservedData(set.Y, set.CnsIndx, set.OrdIndx, "simulated data");
  const tools::Scaling scaling = tools::ContinuousScaling(set.Y, layout.CnsIndx, true);
  const DoubleMat Y_scaled = tools::ApplyScaling(set.Y, scaling);
  for (int c = 1; c <= o.chains; ++c) {
    const fs::path run_dir =
        work / ("data" + std::to_string(data_seed) + "-start" + std::to_string(c));
    fs::remove_all(run_dir);
    // As velmora-init --seed c builds it: the groups from the data, the state from the
    // standardised data.
    const auto seed = static_cast<std::uint64_t>(c);
    tools::ToolRng rng(seed);
    IntVec labels;
    if (o.start == "kmeans") {
      labels = tools::KMeans(tools::KMeansFeatures(set.Y, layout), o.G, o.restarts, rng).labels;
    } else if (o.start == "random") {
      labels.resize(static_cast<std::size_t>(o.N));
      const std::vector<int> order = rng.Permutation(o.N);
      for (int i = 0; i < o.N; ++i) labels[order[i]] = i % o.G;
    } else {
      tools::EmSettings settings;
      settings.seed = seed;
      settings.threads = o.threads;
      settings.restarts = o.restarts;
      labels = tools::EmStart(tools::EmFeatures(set.Y, layout), o.G, o.Q, settings).best.labels;
    }
    const tools::StartingState start =
        tools::StateFromGroups(Y_scaled, layout, labels, o.G, o.Q, rng);
    tools::WriteStartingState(start, layout, run_dir.string());
    data.inputs.push_back(run_dir / "Input");
    data.starts.push_back(labels);
  }
  return data;
}

/// Pairs of point partitions (of starts or of chains) whose ARI is at least 0.9.
struct Agreement {
  int pairs = 0, agree = 0;
  double sum = 0.0, min = 1.0;
  void Add(const std::vector<IntVec>& partitions) {
    for (std::size_t a = 0; a < partitions.size(); ++a) {
      for (std::size_t b = a + 1; b < partitions.size(); ++b) {
        const double ari = AdjustedRandIndex(partitions[a], partitions[b]);
        sum += ari;
        min = std::min(min, ari);
        agree += ari >= 0.9;
        ++pairs;
      }
    }
  }
};

/// Observations of every chain binned by their stated probability of the modal group, against
/// the share whose modal group is right. A bin's share right has the binomial standard error
/// sqrt(p (1 − p) / n); a bin needs about 50 observations before a gap of 0.1 stands out from
/// that noise, so the largest gap is taken over those bins (the others are printed).
struct Calibration {
  static constexpr int kBins = 5;
  static constexpr int kSmallestBin = 50;
  static constexpr double kEdges[kBins + 1] = {0.0, 0.5, 0.7, 0.9, 0.99, 1.0 + 1e-12};
  std::vector<double> stated = std::vector<double>(kBins, 0.0);
  std::vector<double> right = std::vector<double>(kBins, 0.0);
  std::vector<double> count = std::vector<double>(kBins, 0.0);
  void Add(const Chain& chain, const IntVec& truth, int G) {
    const std::vector<bool> hit = Correct(chain.point, truth, G);
    for (std::size_t i = 0; i < hit.size(); ++i) {
      int b = 0;
      while (b + 1 < kBins && chain.certainty[i] >= kEdges[b + 1]) ++b;
      stated[b] += chain.certainty[i];
      right[b] += hit[i] ? 1.0 : 0.0;
      count[b] += 1.0;
    }
  }
  void Print() const {
    std::printf("  stated probability of the modal group against the share right:\n");
    double largest_gap = -1.0;
    for (int b = 0; b < kBins; ++b) {
      if (count[b] == 0) continue;
      const double p = right[b] / count[b], q = stated[b] / count[b];
      const double gap = std::fabs(p - q);
      if (count[b] >= kSmallestBin) largest_gap = std::max(largest_gap, gap);
      std::printf(
          "    [%.2f, %.2f)  %6.0f observations  stated %.3f  right %.3f (standard error %.3f)%s\n",
          kEdges[b], std::min(kEdges[b + 1], 1.0), count[b], q, p,
          std::sqrt(p * (1.0 - p) / count[b]), count[b] >= kSmallestBin ? "" : "  (too few)");
    }
    if (largest_gap < 0.0) {
      std::printf("  no bin holds %d observations\n", kSmallestBin);
    } else {
      std::printf(
          "  largest gap between stated and right over bins of at least %d observations: %.3f "
          "(calibrated: at most 0.1)\n",
          kSmallestBin, largest_gap);
    }
  }
};

void PrintChains(const Options& o, const DataSet& data, const std::vector<Chain>& chains) {
  std::printf(
      "  chain  changes/sweep  moved  ARI(sweeps)  ARI(point)  s/1000 sweeps  pair moves "
      "accepted  integrated moves accepted  log p(own groups) - log p(true groups) at the "
      "end\n");
  for (std::size_t c = 0; c < chains.size(); ++c) {
    const Chain& ch = chains[c];
    std::printf("  %5zu  %13.2f  %5.3f  %11.3f  %10.3f  %13.2f  %lld of %lld  %.3f  %.1f\n", c + 1,
                ch.changes_per_sweep, ch.moved, ch.ari_sweeps, ch.ari_point,
                ch.seconds * 1000.0 / (o.burnin + o.sweeps), ch.moves.accepted, ch.moves.attempted,
                ch.integrated.proposed > 0 ? static_cast<double>(ch.integrated.accepted) /
                                                 static_cast<double>(ch.integrated.proposed)
                                           : 0.0,
                ch.log_target_over_truth);
  }
  // Where each chain's point partition puts the true groups: for each of its groups, how many
  // observations of each true group it holds.
  std::printf("  point partition against the truth (per chain group: counts of true groups):\n");
  for (std::size_t c = 0; c < chains.size(); ++c) {
    std::printf("  %5zu ", c + 1);
    for (int g = 0; g < o.G; ++g) {
      std::printf(" [");
      for (int t = 0; t < o.G; ++t) {
        int count = 0;
        for (std::size_t i = 0; i < chains[c].point.size(); ++i) {
          count += chains[c].point[i] == g && data.set.groups[i] == t;
        }
        std::printf(t == 0 ? "%d" : " %d", count);
      }
      std::printf("]");
    }
    std::printf("\n");
  }
}

int Run(const Options& o) {
  fs::path work = o.work_dir;
  bool remove_work = false;
  if (work.empty()) {
    std::string pattern = (fs::temp_directory_path() / "velmora-membership-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) StopRun("Error creating a temporary folder!\n");
    work = pattern;
    remove_work = true;
  }

  std::vector<DataSet> data_sets;
  for (int k = 0; k < o.data_sets; ++k) {
    data_sets.push_back(MakeDataSet(o, o.seed + static_cast<std::uint64_t>(k), work));
  }
  const int D = data_sets.front().set.D;
  std::printf(
      "velmora-membership: N %d, J %d (%d continuous, %d ordinal, %d nominal), D %d, G %d, Q %d, "
      "separation %g, %d data set%s from seed %llu\n",
      o.N, o.J, o.CnsIndx, o.OrdIndx - o.CnsIndx, o.J - o.OrdIndx, D, o.G, o.Q, o.separation,
      o.data_sets, o.data_sets == 1 ? "" : "s", static_cast<unsigned long long>(o.seed));
  std::printf(
      "%d chains per step and data set, %d burn-in and %d kept sweeps each, no selection phase; "
      "start %s (%d %s), --alpha %g, %s\n",
      o.chains, o.burnin, o.sweeps, o.start.c_str(), o.restarts,
      o.start == "kmeans" ? "k-means runs" : "EM starts", o.alpha,
      o.fixed_proposals ? "fixed threshold proposals" : "threshold proposals tuned in the burn-in");
  Agreement start_agreement;
  for (const DataSet& data : data_sets) {
    std::printf("data set %llu, starts: ARI against the truth",
                static_cast<unsigned long long>(data.seed));
    for (const IntVec& start : data.starts) {
      std::printf(" %.3f", AdjustedRandIndex(data.set.groups, start));
    }
    Agreement agreement;
    agreement.Add(data.starts);
    start_agreement.Add(data.starts);
    std::printf("; %d of %d pairs of starts agree (ARI >= 0.9)\n", agreement.agree,
                agreement.pairs);
  }
  std::printf("\n");

  for (const std::string& step : o.steps) {
    for (const int split_merge : o.split_merge) {
      const Allocation allocation = StepNamed(step);
      std::printf("--allocation %s --split-merge %d\n", step.c_str(), split_merge);
      Agreement chain_agreement;
      Calibration calibration;
      int sets_agreeing = 0;
      // Means over every chain of every data set.
      double changes = 0.0, moved = 0.0, ms_per_sweep = 0.0, n_chains = 0.0;
      IntegratedTally integrated;
      for (const DataSet& data : data_sets) {
        std::vector<Chain> chains;
        std::vector<IntVec> points;
        for (int c = 1; c <= o.chains; ++c) {
          chains.push_back(RunChain(o, D, data.inputs[static_cast<std::size_t>(c - 1)], allocation,
                                    split_merge, static_cast<unsigned>(c), data.set.groups));
          points.push_back(chains.back().point);
          calibration.Add(chains.back(), data.set.groups, o.G);
          const Chain& ch = chains.back();
          changes += ch.changes_per_sweep;
          moved += ch.moved;
          ms_per_sweep += ch.seconds * 1000.0 / (o.burnin + o.sweeps);
          n_chains += 1.0;
          integrated.proposed += ch.integrated.proposed;
          integrated.accepted += ch.integrated.accepted;
          integrated.changed += ch.integrated.changed;
        }
        if (o.data_sets > 1) {
          std::printf(" data set %llu\n", static_cast<unsigned long long>(data.seed));
        }
        PrintChains(o, data, chains);
        Agreement agreement;
        agreement.Add(points);
        chain_agreement.Add(points);
        sets_agreeing += agreement.agree == agreement.pairs;
        std::printf(
            "  point partitions of two chains: ARI mean %.3f, min %.3f; %d of %d pairs >= 0.9\n",
            agreement.sum / agreement.pairs, agreement.min, agreement.agree, agreement.pairs);
        std::fflush(stdout);
      }
      if (o.data_sets > 1) {
        std::printf(
            " all data sets: %d of %d pairs of chains agree (mean ARI %.3f, min %.3f); every "
            "pair agrees in %d of %d data sets\n",
            chain_agreement.agree, chain_agreement.pairs,
            chain_agreement.sum / chain_agreement.pairs, chain_agreement.min, sets_agreeing,
            o.data_sets);
      }
      std::printf(
          " every chain: %.3f changes per sweep, %.3f moved at least once, %.2f ms per sweep "
          "(means)",
          changes / n_chains, moved / n_chains, ms_per_sweep / n_chains);
      if (integrated.proposed > 0) {
        std::printf(
            "; integrated moves %.3f accepted, %.4f changed the group",
            static_cast<double>(integrated.accepted) / static_cast<double>(integrated.proposed),
            static_cast<double>(integrated.changed) / static_cast<double>(integrated.proposed));
      }
      std::printf("\n");
      calibration.Print();
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  if (remove_work) fs::remove_all(work);
  return 0;
}

}  // namespace
}  // namespace velmora::bench

namespace {

int Main(int argc, char** argv) {
  velmora::bench::Options o;
  CLI::App app{
      "Measures how often observations change group during sampling and how far chains from "
      "different seeds agree, with --allocation conditional, marginal, collapsed and integrated, "
      "on "
      "simulated "
      "data whose groups overlap."};
  app.add_option("--N", o.N, "observations");
  app.add_option("--J", o.J, "variables");
  app.add_option("--CnsIndx", o.CnsIndx, "continuous variables");
  app.add_option("--OrdIndx", o.OrdIndx, "continuous and ordinal variables");
  app.add_option("--G", o.G, "groups");
  app.add_option("--Q", o.Q, "factors");
  app.add_option("--Kord", o.Kord, "largest number of categories of an ordinal variable");
  app.add_option("--separation", o.separation,
                 "distance between neighbouring group intercepts, in noise deviations");
  app.add_option("--chains", o.chains, "chains per allocation step")->check(CLI::PositiveNumber);
  app.add_option("--burnin", o.burnin, "burn-in sweeps of each chain");
  app.add_option("--sweeps", o.sweeps, "kept sweeps of each chain")->check(CLI::PositiveNumber);
  app.add_option("--threads", o.threads, "threads of each sweep")->check(CLI::PositiveNumber);
  app.add_option("--seed", o.seed, "seed of the simulated data");
  app.add_option("--start", o.start,
                 "the groups of the starts: em, kmeans or random (a random "
                 "partition into equal groups)")
      ->check(CLI::IsMember({"em", "kmeans", "random"}));
  app.add_option("--alpha", o.alpha, "Dirichlet parameter of every group weight");
  app.add_flag("--fixed-proposals", o.fixed_proposals,
               "keep the threshold proposal deviation at 0.02 (default: tuned in the burn-in)");
  app.add_option("--steps", o.steps,
                 "allocation steps to run, in order (default conditional,marginal,collapsed; "
                 "integrated too on request)")
      ->delimiter(',');
  app.add_option("--split-merge", o.split_merge,
                 "pair moves per sweep (velmora --split-merge), a list run with every step in "
                 "order (default 0)")
      ->delimiter(',');
  app.add_option(
         "--restarts", o.restarts,
         "EM starts (--start em) or k-means runs (--start kmeans) of each chain's start, as "
         "velmora-init --restarts takes them (default: velmora-init's, 50 EM starts or 10 "
         "k-means runs)")
      ->check(CLI::PositiveNumber);
  app.add_option("--data-sets", o.data_sets,
                 "simulated data sets, from seeds --seed, --seed + 1, ...; agreement and "
                 "calibration are pooled over them")
      ->check(CLI::PositiveNumber);
  app.add_option("--work-dir", o.work_dir,
                 "folder for the starting states (default: a fresh temporary folder, removed "
                 "after)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  try {
    if (o.restarts == 0) o.restarts = velmora::tools::DefaultRestarts(o.start);
    return velmora::bench::Run(o);
  } catch (const velmora::RunError& error) {
    return velmora::ReportRunError(error);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return velmora::RunReportingFailures([&] { return Main(argc, argv); });
}
