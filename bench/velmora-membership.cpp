// velmora-membership: how freely observations move between groups, for each allocation step
// (conditional, marginal, collapsed), on simulated data whose groups overlap.
//
// One data set from velmora-simulate's model with a low --separation; for each allocation step,
// --chains chains, chain c started from velmora-init's state with seed c (continuous columns
// standardised; groups from the EM start, the k-means start or a random partition, --start) and
// run with the random stream seeded with c: --burnin sweeps (with the threshold proposals tuned
// as --adapt-proposals tunes them, unless --fixed-proposals), then --sweeps sweeps whose labels
// are all kept (no selection phase, no files). Per chain: the label changes per sweep, the share
// of observations that change group at least once, the mean adjusted Rand index (ARI) of the
// sweeps' labels against the truth, and the point partition (each observation's most frequent
// label), and with --split-merge the pair moves accepted. Across chains: the pairwise ARI of the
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
#include <string>
#include <vector>

#include "EmStart.h"
#include "Init.h"
#include "RandVarSim.h"
#include "Simulate.h"
#include "Standardise.h"
#include "StatsBase.h"
#include "Velmora_Funcs.h"
#include "Velmora_main.h"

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
};

Allocation StepNamed(const std::string& name) {
  if (name == "marginal") return Allocation::kMarginal;
  if (name == "collapsed") return Allocation::kCollapsed;
  if (name == "conditional") return Allocation::kConditional;
  StopRunF("Error: --steps takes conditional, marginal and collapsed, not \"%s\".\n", name.c_str());
}

struct Chain {
  double changes_per_sweep = 0.0;
  double moved = 0.0;       // share of observations that changed group at least once
  double ari_sweeps = 0.0;  // mean ARI of the sweeps' labels against the truth
  double ari_point = 0.0;   // ARI of the point partition against the truth
  double seconds = 0.0;
  SplitMergeTally moves;  // pair moves of the whole chain (burn-in and kept sweeps)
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

int Run(const Options& o) {
  fs::path work = o.work_dir;
  bool remove_work = false;
  if (work.empty()) {
    std::string pattern = (fs::temp_directory_path() / "velmora-membership-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) StopRun("Error creating a temporary folder!\n");
    work = pattern;
    remove_work = true;
  }

  tools::SimulateOptions sim;
  sim.N = o.N;
  sim.J = o.J;
  sim.CnsIndx = o.CnsIndx;
  sim.OrdIndx = o.OrdIndx;
  sim.G = o.G;
  sim.Q = o.Q;
  sim.Kord = o.Kord;
  sim.separation = o.separation;
  sim.seed = o.seed;
  const tools::SimulatedSet set = tools::SimulateData(sim);
  const tools::DataLayout layout =
      tools::CheckObservedData(set.Y, set.CnsIndx, set.OrdIndx, "simulated data");
  std::vector<fs::path> inputs;
  std::vector<IntVec> starts;
  const tools::Scaling scaling = tools::ContinuousScaling(set.Y, layout.CnsIndx, true);
  const DoubleMat Y_scaled = tools::ApplyScaling(set.Y, scaling);
  for (int c = 1; c <= o.chains; ++c) {
    const fs::path run_dir = work / ("start" + std::to_string(c));
    fs::remove_all(run_dir);
    // As velmora-init --seed c builds it: the groups from the data, the state from the
    // standardised data.
    const auto seed = static_cast<std::uint64_t>(c);
    tools::ToolRng rng(seed);
    IntVec labels;
    if (o.start == "kmeans") {
      labels = tools::KMeans(tools::KMeansFeatures(set.Y, layout), o.G, 10, rng).labels;
    } else if (o.start == "random") {
      labels.resize(static_cast<std::size_t>(o.N));
      const std::vector<int> order = rng.Permutation(o.N);
      for (int i = 0; i < o.N; ++i) labels[order[i]] = i % o.G;
    } else {
      tools::EmSettings settings;
      settings.seed = seed;
      settings.threads = o.threads;
      labels = tools::EmStart(tools::EmFeatures(set.Y, layout), o.G, o.Q, settings).best.labels;
    }
    const tools::StartingState start =
        tools::StateFromGroups(Y_scaled, layout, labels, o.G, o.Q, rng);
    tools::WriteStartingState(start, layout, run_dir.string());
    inputs.push_back(run_dir / "Input");
    starts.push_back(labels);
  }

  std::printf(
      "velmora-membership: N %d, J %d (%d continuous, %d ordinal, %d nominal), D %d, G %d, Q %d, "
      "separation %g, seed %llu\n",
      o.N, o.J, o.CnsIndx, o.OrdIndx - o.CnsIndx, o.J - o.OrdIndx, set.D, o.G, o.Q, o.separation,
      static_cast<unsigned long long>(o.seed));
  std::printf(
      "%d chains per step, %d burn-in and %d kept sweeps each, no selection phase; start %s, "
      "--alpha %g, %s\n",
      o.chains, o.burnin, o.sweeps, o.start.c_str(), o.alpha,
      o.fixed_proposals ? "fixed threshold proposals" : "threshold proposals tuned in the burn-in");
  std::printf("starts: ARI against the truth");
  for (const IntVec& start : starts) std::printf(" %.3f", AdjustedRandIndex(set.groups, start));
  int start_pairs = 0, start_agree = 0;
  for (std::size_t a = 0; a < starts.size(); ++a) {
    for (std::size_t b = a + 1; b < starts.size(); ++b) {
      start_agree += AdjustedRandIndex(starts[a], starts[b]) >= 0.9;
      ++start_pairs;
    }
  }
  std::printf("; %d of %d pairs of starts agree (ARI >= 0.9)\n\n", start_agree, start_pairs);

  for (const std::string& step : o.steps) {
    for (const int split_merge : o.split_merge) {
      const Allocation allocation = StepNamed(step);
      const char* name = step.c_str();
      std::vector<Chain> chains;
      for (int c = 1; c <= o.chains; ++c) {
        chains.push_back(RunChain(o, set.D, inputs[static_cast<std::size_t>(c - 1)], allocation,
                                  split_merge, static_cast<unsigned>(c), set.groups));
      }
      std::printf("--allocation %s --split-merge %d\n", name, split_merge);
      std::printf(
          "  chain  changes/sweep  moved  ARI(sweeps)  ARI(point)  s/1000 sweeps  pair moves "
          "accepted  log p(own groups) - log p(true groups) at the end\n");
      for (std::size_t c = 0; c < chains.size(); ++c) {
        const Chain& ch = chains[c];
        std::printf("  %5zu  %13.2f  %5.3f  %11.3f  %10.3f  %13.2f  %lld of %lld  %.1f\n", c + 1,
                    ch.changes_per_sweep, ch.moved, ch.ari_sweeps, ch.ari_point,
                    ch.seconds * 1000.0 / (o.burnin + o.sweeps), ch.moves.accepted,
                    ch.moves.attempted, ch.log_target_over_truth);
      }
      // Where each chain's point partition puts the true groups: for each of its groups, how many
      // observations of each true group it holds.
      std::printf(
          "  point partition against the truth (per chain group: counts of true groups):\n");
      for (std::size_t c = 0; c < chains.size(); ++c) {
        std::printf("  %5zu ", c + 1);
        for (int g = 0; g < o.G; ++g) {
          std::printf(" [");
          for (int t = 0; t < o.G; ++t) {
            int count = 0;
            for (std::size_t i = 0; i < chains[c].point.size(); ++i) {
              count += chains[c].point[i] == g && set.groups[i] == t;
            }
            std::printf(t == 0 ? "%d" : " %d", count);
          }
          std::printf("]");
        }
        std::printf("\n");
      }
      double pair_sum = 0.0, pair_min = 1.0;
      int pairs = 0, agree = 0;
      for (std::size_t a = 0; a < chains.size(); ++a) {
        for (std::size_t b = a + 1; b < chains.size(); ++b) {
          const double ari = AdjustedRandIndex(chains[a].point, chains[b].point);
          pair_sum += ari;
          pair_min = std::min(pair_min, ari);
          agree += ari >= 0.9;
          ++pairs;
        }
      }
      if (pairs > 0) {
        std::printf(
            "  point partitions of two chains: ARI mean %.3f, min %.3f; %d of %d pairs >= 0.9\n",
            pair_sum / pairs, pair_min, agree, pairs);
      }
      // Calibration: observations of every chain binned by their stated probability.
      const double edges[] = {0.0, 0.5, 0.7, 0.9, 0.99, 1.0 + 1e-12};
      const int bins = 5;
      std::vector<double> stated(bins, 0.0), right(bins, 0.0), count(bins, 0.0);
      for (const Chain& ch : chains) {
        const std::vector<bool> hit = Correct(ch.point, set.groups, o.G);
        for (std::size_t i = 0; i < hit.size(); ++i) {
          int b = 0;
          while (b + 1 < bins && ch.certainty[i] >= edges[b + 1]) ++b;
          stated[b] += ch.certainty[i];
          right[b] += hit[i] ? 1.0 : 0.0;
          count[b] += 1.0;
        }
      }
      std::printf("  stated probability of the modal group against the share right:\n");
      double largest_gap = 0.0;
      for (int b = 0; b < bins; ++b) {
        if (count[b] == 0) continue;
        const double gap = std::fabs(right[b] / count[b] - stated[b] / count[b]);
        largest_gap = std::max(largest_gap, gap);
        std::printf("    [%.2f, %.2f)  %6.0f observations  stated %.3f  right %.3f\n", edges[b],
                    std::min(edges[b + 1], 1.0), count[b], stated[b] / count[b],
                    right[b] / count[b]);
      }
      std::printf("  largest gap between stated and right: %.3f (calibrated: at most 0.1)\n",
                  largest_gap);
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
      "different seeds agree, with --allocation conditional, marginal and collapsed, on simulated "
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
  app.add_option("--steps", o.steps, "allocation steps to run, in order")->delimiter(',');
  app.add_option("--split-merge", o.split_merge,
                 "pair moves per sweep (velmora --split-merge), a list run with every step in "
                 "order (default 0)")
      ->delimiter(',');
  app.add_option("--work-dir", o.work_dir,
                 "folder for the starting states (default: a fresh temporary folder, removed "
                 "after)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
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
  return velmora::RunReportingFailures([&] { return Main(argc, argv); });
}
