/*
 * Summarises the recorded sweeps of one or more chains into a RunSummary: point estimate,
 * memberships, groups, parameters, profiles and diagnostics. SummariseRuns runs SummariseChains
 * once with every chain pooled and finds the modes from that. It may then run it a second time
 * with only the chosen chains pooled, handing over the first pass's log-likelihoods. Within a
 * pass, one RunSummary and one Records are filled step by step, and the order matters: layouts,
 * records, variables, scores, point estimate, relabelling, then what is built on the relabelled
 * groups. Pooled chains are stored first, so a prefix of the sweeps is the answer's sample.
 */
#include "summary/Summary.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <tuple>
#include <utility>

#include "base/RunError.h"
#include "common/Csv.h"
#include "common/Recommended.h"
#include "common/ToolsCommon.h"
#include "files/FileOps.h"
#include "run/RunOptions.h"
#include "summary/Relabel.h"
#include "summary/SummaryInternal.h"

namespace velmora::tools {

using namespace summary_detail;

namespace {

/// Membership uncertainty above which the report counts an observation as uncertain.
constexpr double kUncertain = 0.1;

/// Stops at an option out of its range, or a number of --log or --input-dir that does not fit
/// the output folders.
void CheckOptions(const SummaryOptions& o) {
  const std::size_t C = o.output_dirs.size();
  if (C == 0) StopRun("--output-dir: the run's output folder is needed.\n");
  // An empty list is accepted. Otherwise the lists are matched by position, so their lengths must
  // agree.
  if (!o.logs.empty() && o.logs.size() != C) {
    StopRunF(
        "--log is given %zu times for %zu output folders: give one per --output-dir, in "
        "the same order.\n",
        o.logs.size(), C);
  }
  // With one folder every chain shares it; with none ReadLayouts falls back to each run's own
  // Input folder. The check here is what lets ReadLayouts index input_dirs by chain without a
  // bounds test.
  if (o.input_dirs.size() > 1 && o.input_dirs.size() != C) {
    StopRunF(
        "--input-dir is given %zu times for %zu output folders: give it once, or once per "
        "--output-dir in the same order.\n",
        o.input_dirs.size(), C);
  }
  if (o.MaxIter && *o.MaxIter < 1) {
    StopRunF("--MaxIter %d: the number of sampling sweeps must be at least 1.\n", *o.MaxIter);
  }
  if (o.search_starts < 0) {
    StopRunF("--search-starts %d: the number of starts must be at least 0.\n", o.search_starts);
  }
  if (o.threads < 1) StopRunF("--threads %d: at least 1 thread is needed.\n", o.threads);
  // The two options are valid only together: stacking needs the weights, and a weights file
  // without stacking stops the run instead of being ignored.
  if (o.pool_stacked && o.chain_weights_file.empty()) {
    StopRun(
        "--pool stacked: the chains' weights are needed: give --chain-weights FILE (as the R "
        "package's write_chain_weights() writes it).\n");
  }
  if (!o.pool_stacked && !o.chain_weights_file.empty()) {
    StopRunF("--chain-weights %s is used only with --pool stacked.\n",
             o.chain_weights_file.c_str());
  }
  if (o.loglik_sweeps < 0) {
    StopRunF("--loglik-sweeps %d: the number of sweeps to score must be at least 1.\n",
             o.loglik_sweeps);
  }
}

/// Every chain's folder, checked against chain 1's; sets the dimensions, the variables retained
/// in every chain and the others, and the variables to score on. Returns the folders and, for
/// each input variable v, the number of chains that retained it (chains_retained[v]).
std::vector<ChainFolder> ReadLayouts(RunSummary& s, const SummaryOptions& o,
                                     std::vector<int>& chains_retained) {
  const std::size_t C = o.output_dirs.size();
  std::vector<ChainFolder> folders;
  for (std::size_t c = 0; c < C; ++c) {
    folders.push_back(ReadChainFolder(o.output_dirs[c]));
    // Three cases: no --input-dir gives the run's own Input folder, a single one serves every
    // chain, and several are taken by chain index.
    folders[c].input = o.input_dirs.empty()       ? folders[c].run / "Input"
                       : o.input_dirs.size() == 1 ? fs::path(o.input_dirs[0])
                                                  : fs::path(o.input_dirs[c]);
    // Chain c is compared as soon as its folder is in the list. One differing chain clears the
    // flag for the whole summary, which selects the intersection branch further down.
    if (c > 0 && !SameSelection(folders, c)) s.same_selection = false;
  }
  // Chain numbers in messages count from 1, hence the + 1; the vector index c counts from 0.
  IntVec default_prior;
  for (std::size_t c = 0; c < C; ++c) {
    if (folders[c].group_with_default_prior) default_prior.push_back(static_cast<int>(c) + 1);
  }
  if (!default_prior.empty()) {
    const RunConfig defaults;
    s.notes.push_back(Format(
        "chain%s %s ran --precisions group with the default prior of the precisions (--beta1 %g "
        "--beta2 %g), which holds each group's precision near 1 + n_g / %g however tight the "
        "group; velmora-init gives --precisions group with %s, which fitted every measured data "
        "set with continuous columns better (README).",
        default_prior.size() > 1 ? "s" : "", ChainWords(default_prior).c_str(), defaults.beta1,
        defaults.beta2, 2.0 * defaults.beta2, GroupPrecisionPriorOptions().c_str()));
  }
  const Layout& layout = folders[0].layout;
  s.N = layout.N;
  s.Q = layout.Q;
  s.G = layout.G;
  // Chain 1's two lists together make up the input variables: 3 removed and 7 retained give
  // J_input = 10. If the run also recorded an option J, it has to agree with that sum.
  s.J_input = static_cast<int>(folders[0].removed.size() + folders[0].retained.size());
  const auto J_option = RunOption(folders[0], "J");
  if (J_option && *J_option != s.J_input) {
    StopRunF("%s says J %d, but VarsRetained.txt and VarsRm.txt list %d variables.\n",
             (folders[0].out / "RunOptions.txt").c_str(), *J_option, s.J_input);
  }
  for (const ChainFolder& folder : folders) {
    for (const auto& [list, file] :
         {std::pair<const IntVec&, const char*>{folder.removed, "VarsRm.txt"},
          {folder.retained, "VarsRetained.txt"}}) {
      // This upper bound must be checked before the counting below, which uses v as an index into
      // chains_retained, a vector of J_input + 1 entries. Entry 0 is unused because variables are
      // numbered from 1.
      for (int v : list) {
        if (v > s.J_input) {
          StopRunF("%s lists variable %d, but the run has %d input variables.\n",
                   (folder.out / file).c_str(), v, s.J_input);
        }
      }
    }
  }
  // The variables retained in every chain, in the columns' order, and the others.
  chains_retained.assign(static_cast<std::size_t>(s.J_input) + 1, 0);
  for (const ChainFolder& folder : folders) {
    for (int v : folder.retained) ++chains_retained[v];
  }
  // With equal selections chain 1's layout holds for every chain and is copied whole. Otherwise
  // only the intersection is kept, and s.D is left for SummariseChains to set once the latent
  // columns are matched.
  if (s.same_selection) {
    s.removed = folders[0].removed;
    s.retained = folders[0].retained;
    s.J = layout.J;
    s.D = layout.D;
    s.CnsIndx = layout.CnsIndx;
    s.OrdIndx = layout.OrdIndx;
  } else {
    // CnsIndx and OrdIndx are boundaries in column order, so each is recounted as the number of
    // kept columns that lay before it. With retained 5, 2, 9, 4, CnsIndx 2 and OrdIndx 3, dropping
    // variable 2 keeps positions 0, 2 and 3: CnsIndx becomes 1 and OrdIndx becomes 2.
    for (int p = 0; p < layout.J; ++p) {
      const int v = folders[0].retained[p];
      if (chains_retained[v] != static_cast<int>(C)) continue;
      s.retained.push_back(v);
      s.CnsIndx += p < layout.CnsIndx ? 1 : 0;
      s.OrdIndx += p < layout.OrdIndx ? 1 : 0;
    }
    // Here "removed" means missing from at least one chain, so a variable that some chains
    // retained can be listed too.
    for (int v = 1; v <= s.J_input; ++v) {
      if (chains_retained[v] != static_cast<int>(C)) s.removed.push_back(v);
    }
    s.J = static_cast<int>(s.retained.size());
  }
  if (!o.variables_file.empty()) {
    s.loglik_variable = ReadVariablesToScore(o.variables_file, s.J_input, folders);
  }
  return folders;
}

/// The recorded sweeps of every chain: those of the pooled chains first, so that the answer's
/// sweeps are the first pooled_draws.
Records ReadRecords(RunSummary& s, const std::vector<ChainFolder>& folders,
                    const std::vector<char>& pooled) {
  const std::size_t C = folders.size();
  Records records;
  s.chains.resize(C);
  // Two passes over the chains, pooled ones first, keep the chain order within each part: pooled
  // marks 0, 1, 1 give the order 1, 2, 0. FindPointEstimate relies on this when it takes a prefix
  // of the labels.
  std::vector<std::size_t> order;
  for (int in_pool = 1; in_pool >= 0; --in_pool) {
    for (std::size_t c = 0; c < C; ++c) {
      if ((pooled[c] != 0) == (in_pool != 0)) order.push_back(c);
    }
  }
  for (std::size_t c : order) {
    // Summaries stay indexed by chain number while the records are appended in `order`, so
    // s.chains[c] always belongs to output folder c, wherever its sweeps lie.
    ChainSummary& chain = s.chains[c];
    chain.output_dir = folders[c].out.string();
    chain.J = folders[c].layout.J;
    chain.D = folders[c].layout.D;
    chain.CnsIndx = folders[c].layout.CnsIndx;
    chain.OrdIndx = folders[c].layout.OrdIndx;
    chain.retained = folders[c].retained;
    chain.pooled = pooled[c] != 0;
    // Must be taken before s.draws grows: the chain's sweeps are then the global indices from
    // first up to, but not including, first + sweeps.
    chain.first = s.draws;
    chain.sweeps = ReadChainRecords(folders[c], c, records);
    s.draws += chain.sweeps;
    if (chain.pooled) s.pooled_draws += chain.sweeps;
  }
  // Under --pool stacked each pooled sweep weighs its chain's weight over the chain's sweeps;
  // when every pooled sweep weighs the same the answer is the unweighted one.
  if (!s.chain_weight.empty()) {
    // Walking `order` again lines up draw_weight with the pooled sweeps, one entry per sweep. A
    // chain of weight 0.6 with 300 sweeps gives each of them 0.002.
    for (std::size_t c : order) {
      if (!s.chains[c].pooled) continue;
      s.draw_weight.insert(s.draw_weight.end(), static_cast<std::size_t>(s.chains[c].sweeps),
                           s.chain_weight[c] / s.chains[c].sweeps);
    }
    // The comparison is exact. Two chains of weight 0.5 with 500 sweeps each give 0.001
    // throughout, and the vector is emptied; later steps take an empty draw_weight as the sign to
    // count sweeps equally, even though chain_weight is still set.
    if (std::all_of(s.draw_weight.begin(), s.draw_weight.end(),
                    [&](double w) { return w == s.draw_weight[0]; })) {
      s.draw_weight.clear();
    }
  }
  // These indices count from 0, unlike the chain numbers collected for the notes in ReadLayouts.
  for (std::size_t c = 0; c < C; ++c) {
    if (folders[c].unfinished) s.unfinished.push_back(static_cast<int>(c));
  }
  NoteOccupiedGroups(s, records);
  return records;
}

/// The input variables: numbers, types, names, categories and scaling; returns the data (Y.txt),
/// empty when there is none.
DoubleMat ReadVariables(RunSummary& s, const std::vector<ChainFolder>& folders,
                        const std::vector<int>& chains_retained) {
  const std::size_t C = folders.size();
  s.variables.resize(static_cast<std::size_t>(s.J_input));
  // The number serves as the name until a columns.csv, read below, can supply more.
  for (int v = 1; v <= s.J_input; ++v) {
    s.variables[v - 1].number = v;
    s.variables[v - 1].name = std::to_string(v);
  }
  for (int v = 1; v <= s.J_input; ++v) {
    s.variables[v - 1].chains_retained = chains_retained[v];
    s.variables[v - 1].retained = chains_retained[v] == static_cast<int>(C);
  }
  std::vector<bool> typed(static_cast<std::size_t>(s.J_input), false);
  SetTypes(s, folders, typed);
  // Chain 1's copy is the reference: another chain's file must have the same text, a chain without
  // the file is passed over, and when chain 1 has none the file is skipped altogether.
  for (const char* name : {"columns.csv", "scaling.csv"}) {
    const fs::path first = FindRunFile(folders[0], name);
    for (std::size_t c = 1; c < C && !first.empty(); ++c) {
      const fs::path other = FindRunFile(folders[c], name);
      if (!other.empty() && ReadTextFile(other, name) != ReadTextFile(first, name)) {
        StopRunF("%s and %s differ: the chains are not runs on the same data.\n", first.c_str(),
                 other.c_str());
      }
    }
    if (first.empty()) continue;
    if (std::string(name) == "columns.csv") {
      ReadColumns(first, s.variables, typed);
      s.has_columns = true;
    } else {
      ReadScaling(first, s.variables);
      s.has_scaling = true;
    }
  }
  CheckScalingPresent(s, folders);
  DoubleMat Y;
  const fs::path data = folders[0].input / "Y.txt";
  if (IsFile(data)) {
    Y = ReadData(s, data);
    s.has_data = true;
    std::string text;
    for (std::size_t c = 1; c < C; ++c) {
      const fs::path other = folders[c].input / "Y.txt";
      // Chains that share an input folder have the same path and need no comparison. Chain 1's
      // text is loaded only when a different file turns up, then kept for the remaining chains.
      if (other == data || !IsFile(other)) continue;
      if (text.empty()) text = ReadTextFile(data, "the data");
      if (ReadTextFile(other, "the data") != text) {
        StopRunF("%s and %s differ: the chains are not runs on the same data.\n", data.c_str(),
                 other.c_str());
      }
    }
  } else {
    s.notes.push_back("profiles.csv: not written, because there is no data: " + data.string() +
                      " is missing (give --input-dir).");
  }
  return Y;
}

/// The log-likelihood of every chain, from the summary that computed it.
void CopyScores(RunSummary& s, const RunSummary& scored) {
  // Both summaries index their chains by output folder, so scores can be copied by position even
  // though the two passes may store the sweeps in a different order.
  const std::size_t C = s.chains.size();
  for (std::size_t c = 0; c < C; ++c) {
    s.chains[c].loglik = scored.chains[c].loglik;
    s.chains[c].loglik_sweep = scored.chains[c].loglik_sweep;
    s.chains[c].pointwise = scored.chains[c].pointwise;
    s.chains[c].mean_loglik = scored.chains[c].mean_loglik;
  }
  s.has_loglik = true;
  s.has_pointwise = scored.has_pointwise;
  s.loglik_subset = scored.loglik_subset;
  s.loglik_variables = scored.loglik_variables;
}

/// The point estimate from the pooled chains' sweeps, and the chain and sweep of its partition.
void FindPointEstimate(RunSummary& s, const Records& records, const SummaryOptions& o) {
  const std::size_t C = s.chains.size();
  // The first pooled_draws × N labels are exactly the pooled sweeps, because ReadRecords stored
  // those chains first. Sweeps of the other chains take no part in the search.
  const auto labels =
      std::span<const Label>(records.labels)
          .first(static_cast<std::size_t>(s.pooled_draws) * static_cast<std::size_t>(s.N));
  const PartitionDraws partitions = s.draw_weight.empty()
                                        ? PartitionDraws(labels, s.N)
                                        : PartitionDraws(labels, s.N, s.draw_weight);
  s.point = SearchPointEstimate(partitions, {s.G, o.search_starts, o.seed});
  // Turns the global sweep index into a chain and a sweep, both counted from 1. With first = 500
  // and 500 sweeps in the chain, draw 620 is that chain's sweep 121.
  for (std::size_t c = 0; c < C; ++c) {
    const ChainSummary& chain = s.chains[c];
    if (s.point.best.draw >= chain.first && s.point.best.draw < chain.first + chain.sweeps) {
      s.best_chain = static_cast<int>(c) + 1;
      s.best_sweep = s.point.best.draw - chain.first + 1;
    }
  }
}

/// Every sweep relabelled to the point estimate, each chain's counts of each observation in each
/// relabelled group (`chain_counts`), the moves between groups, and the memberships.
Relabelling RelabelSweeps(RunSummary& s, const Records& records,
                          std::vector<IntMat>& chain_counts) {
  Relabelling relabel;
  relabel.N = s.N;
  relabel.G = s.G;
  relabel.raw = &records.labels;
  relabel.map.resize(static_cast<std::size_t>(s.draws) * s.G);
  // How often each observation is in each relabelled group, per chain (the chains' sweeps follow
  // one another) and over all chains.
  IntMat counts(s.N, s.G);
  // Filled in the order of s.chains, so chain_counts[c] belongs to chain c. Chains outside the
  // pool get their matrix too, which CompareChainPartitions receives; only pooled ones are added
  // to `counts`.
  chain_counts.reserve(s.chains.size());
  for (const ChainSummary& chain : s.chains) {
    IntMat& own = chain_counts.emplace_back(s.N, s.G);
    for (int t = chain.first; t < chain.first + chain.sweeps; ++t) {
      // Each sweep is matched to the point estimate on its own, from its N labels and G weights,
      // so the result does not depend on the sweeps handled before it.
      const IntVec map = RelabelSweep(
          std::span<const Label>(records.labels).subspan(static_cast<std::size_t>(t) * s.N, s.N),
          std::span<const double>(records.weights).subspan(static_cast<std::size_t>(t) * s.G, s.G),
          s.point.labels, s.point.groups);
      // Row t of the map, G entries long, has to be in place before relabel.at(t, i) is asked for
      // this sweep in the next statement.
      std::copy(map.begin(), map.end(), relabel.map.begin() + static_cast<std::ptrdiff_t>(t) * s.G);
      for (int i = 0; i < s.N; ++i) ++own[i][relabel.at(t, i)];
    }
    if (!chain.pooled) continue;
    for (int i = 0; i < s.N; ++i) {
      for (int g = 0; g < s.G; ++g) counts[i][g] += own[i][g];
    }
  }
  for (ChainSummary& chain : s.chains) {
    chain.moves = 0;
    // Starting at first + 1 compares only neighbouring sweeps of the same chain; the step from one
    // chain's last sweep to the next chain's first is not a move.
    for (int t = chain.first + 1; t < chain.first + chain.sweeps; ++t) {
      for (int i = 0; i < s.N; ++i) chain.moves += relabel.at(t, i) != relabel.at(t - 1, i) ? 1 : 0;
    }
    if (chain.pooled) s.moves += chain.moves;
  }
  s.membership = DoubleMat(s.N, s.G);
  // A chain of weight 0.25 that has an observation in group g in 150 of its 300 sweeps adds 0.125
  // to that membership. Without draw weights the matrix is filled in the next loop from the pooled
  // counts.
  if (!s.draw_weight.empty()) {
    // Weighted: each pooled chain's shares of its sweeps, times its weight.
    for (std::size_t c = 0; c < s.chains.size(); ++c) {
      const ChainSummary& chain = s.chains[c];
      if (!chain.pooled) continue;
      for (int i = 0; i < s.N; ++i) {
        for (int g = 0; g < s.G; ++g) {
          s.membership[i][g] +=
              s.chain_weight[c] * static_cast<double>(chain_counts[c][i][g]) / chain.sweeps;
        }
      }
    }
  }
  // An observation is uncertain when the share outside its likeliest group exceeds kUncertain: a
  // largest membership of 0.85 leaves 0.15 and counts, 0.95 leaves 0.05 and does not.
  int uncertain = 0;
  for (int i = 0; i < s.N; ++i) {
    double largest = 0.0;
    for (int g = 0; g < s.G; ++g) {
      if (s.draw_weight.empty()) {
        s.membership[i][g] = static_cast<double>(counts[i][g]) / s.pooled_draws;
      }
      largest = std::max(largest, s.membership[i][g]);
    }
    uncertain += 1.0 - largest > kUncertain ? 1 : 0;
  }
  s.uncertain_share = static_cast<double>(uncertain) / s.N;
  return relabel;
}

/// The summary with the answer (point estimate, memberships, groups, profiles, parameters, the
/// diagnostics over all chains) from the chains that `pooled` marks; every chain is read,
/// checked, relabelled and compared. `scored`: the summary whose chains' log-likelihood is
/// already computed, or null. `chain_weight`: each chain's weight (--pool stacked; the pooled
/// chains are those of positive weight), or empty.
RunSummary SummariseChains(const SummaryOptions& o, const std::vector<char>& pooled,
                           const RunSummary* scored, const DoubleVec& chain_weight = {}) {
  CheckOptions(o);
  RunSummary s;
  s.chain_weight = chain_weight;
  auto clock = std::chrono::steady_clock::now();
  // Books the time since the previous call under `name`, so each call has to come directly after
  // the work it names.
  const auto step = [&](const char* name) {
    const auto now = std::chrono::steady_clock::now();
    s.seconds.emplace_back(name, std::chrono::duration<double>(now - clock).count());
    clock = now;
  };

  std::vector<int> chains_retained;
  const std::vector<ChainFolder> folders = ReadLayouts(s, o, chains_retained);
  const Records records = ReadRecords(s, folders, pooled);
  step("layouts, labels, weights and sizes");

  const DoubleMat Y = ReadVariables(s, folders, chains_retained);
  ReadLogs(s, folders, o);
  const CommonColumns common = MatchLatentColumns(s);
  // Completes what ReadLayouts left open for differing selections: D becomes the number of latent
  // columns matched across the chains, provided the matching reported no problem.
  if (!s.same_selection && common.problem.empty()) s.D = static_cast<int>(common.columns.size());
  Truth truth;
  if (!o.truth_dir.empty()) truth = ReadTruth(s, folders, o.truth_dir);
  step("names, scaling, data, logs and truth");

  // A second pass reuses the first pass's scores, as pooling changes which sweeps form the answer
  // but not a chain's own log-likelihood.
  if (scored != nullptr) {
    CopyScores(s, *scored);
  } else {
    ScoreSweeps(s, folders, records, Y, o);
  }
  step("log-likelihood");

  // The point estimate has to exist before the relabelling, whose reference partition it is.
  FindPointEstimate(s, records, o);
  step("point estimate");
  std::vector<IntMat> chain_counts;
  const Relabelling relabel = RelabelSweeps(s, records, chain_counts);
  step("relabelling and memberships");
  s.relabelling = relabel.map;
  DoubleMat weights, sizes;
  // Fills `weights` and `sizes`; the profile steps below need `sizes`, so they cannot move above
  // this call.
  SummariseGroups(s, records, relabel, weights, sizes);
  CompareChainPartitions(s, chain_counts);
  step("groups and diagnostics");
  SummariseParameters(s, folders, relabel, common);
  if (!s.same_selection) NoteSelections(s);
  step("parameters");
  if (s.has_data) {
    SummariseProfiles(s, Y, sizes, relabel);
    SummariseModelProfiles(s, folders, records, Y, sizes, relabel);
  }
  step("profiles");
  ReadImputed(s, folders);
  if (!o.truth_dir.empty()) CompareWithTruth(s, records, truth);
  step("truth");
  return s;
}

}  // namespace

// Reads one row per chain, in whatever row order, into vectors indexed by chain − 1. NaN marks an
// entry not yet set, which is how both a repeated chain and a chain without a row are found. Each
// fault stops the run with the file, and the line where one applies.
ChainWeights ReadChainWeights(const std::string& fn, int chains) {
  if (!IsFile(fn)) StopRunF("--chain-weights %s: the file does not exist.\n", fn.c_str());
  const CsvTable table = ReadCsvFile(fn);
  const int cc = CsvColumn(table, "chain"), cw = CsvColumn(table, "weight");
  if (cc < 0 || cw < 0) {
    StopRunF("%s: the header lacks the column \"%s\" (a chain,weight table is needed).\n",
             fn.c_str(), cc < 0 ? "chain" : "weight");
  }
  // These two columns are optional. A missing column, or a cell holding NA, leaves the chain's
  // entry NaN.
  const int ce = CsvColumn(table, "elpd_loo"), cs = CsvColumn(table, "elpd_loo_se");
  const std::size_t C = static_cast<std::size_t>(chains);
  ChainWeights read{DoubleVec(C, kNaN), DoubleVec(C, kNaN), DoubleVec(C, kNaN)};
  DoubleVec& weights = read.weight;
  double sum = 0.0;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const std::vector<std::string>& row = table.rows[r];
    const int line = table.lines[r];
    double chain = 0.0, weight = 0.0;
    // The range test comes before the conversion to an index, so chain 3 becomes index 2 and
    // neither 0 nor a fraction gets that far.
    if (!ParseNumber(row[cc], chain) || !IsWholeNumber(chain) || chain < 1 || chain > chains) {
      StopRunF("%s, line %d, column chain: \"%s\" is not a chain from 1 to %d.\n", fn.c_str(), line,
               row[cc].c_str(), chains);
    }
    const std::size_t c = static_cast<std::size_t>(chain) - 1;
    if (!std::isnan(weights[c])) {
      StopRunF("%s, line %d, column chain: chain %d has a weight already.\n", fn.c_str(), line,
               static_cast<int>(chain));
    }
    // Zero is a valid weight: SummariseRuns then leaves that chain out of the stacked pool.
    if (!ParseNumber(row[cw], weight) || !std::isfinite(weight) || weight < 0.0) {
      StopRunF("%s, line %d, column weight: \"%s\" is not a weight (a number at least 0).\n",
               fn.c_str(), line, row[cw].c_str());
    }
    weights[c] = weight;
    sum += weight;
    for (const auto& [column, name, values] :
         {std::tuple{ce, "elpd_loo", &read.elpd_loo}, {cs, "elpd_loo_se", &read.elpd_loo_se}}) {
      if (column < 0 || row[column] == "NA") continue;
      double x = 0.0;
      if (!ParseNumber(row[column], x) || !std::isfinite(x)) {
        StopRunF("%s, line %d, column %s: \"%s\" is not a number.\n", fn.c_str(), line, name,
                 row[column].c_str());
      }
      (*values)[c] = x;
    }
  }
  for (int c = 0; c < chains; ++c) {
    if (std::isnan(weights[c])) {
      StopRunF("%s: no row for chain %d; one row per chain 1 to %d is needed.\n", fn.c_str(), c + 1,
               chains);
    }
  }
  // The tolerance admits rounded weights: three of 0.3333333 sum to 0.9999999 and pass, three of
  // 0.333 sum to 0.999 and stop the run. The weights are used as read, without rescaling.
  if (std::abs(sum - 1.0) > 1e-6) {
    StopRunF("%s, column weight: the weights sum to %.9g, not 1.\n", fn.c_str(), sum);
  }
  return read;
}

// The first pass pools every chain with equal weight per sweep, and the modes come from it. The
// answer is then that pass itself, a second pass over the chains of positive weight, or a second
// pass over the best mode's chains. A second pass takes over the first one's scores, modes,
// agreement and per-chain point estimates.
RunSummary SummariseRuns(const SummaryOptions& o) {
  const std::size_t C = o.output_dirs.size();
  CheckOptions(o);
  const ChainWeights read =
      o.pool_stacked ? ReadChainWeights(o.chain_weights_file, static_cast<int>(C)) : ChainWeights{};
  const DoubleVec& chain_weight = read.weight;
  RunSummary s = SummariseChains(o, std::vector<char>(C, 1), nullptr);
  s.pool_all = o.pool_all;
  s.modes = FindModes(s);
  if (o.pool_stacked) {
    // The answer again, from every chain of positive weight, each sweep weighted; the chains'
    // comparison, scores and modes stay those of every chain pooled unweighted.
    std::vector<char> pooled(C, 0);
    // The weights are non-negative and sum to about 1, so at least one chain is marked and the
    // pool cannot be empty.
    for (std::size_t c = 0; c < C; ++c) pooled[c] = chain_weight[c] > 0.0 ? 1 : 0;
    RunSummary stacked = SummariseChains(o, pooled, &s, chain_weight);
    stacked.pool_stacked = true;
    stacked.chain_elpd_loo = read.elpd_loo;
    stacked.chain_elpd_loo_se = read.elpd_loo_se;
    stacked.modes = std::move(s.modes);
    // Modes list their chains from 1, hence the c - 1. A mode counts as pooled as soon as one of
    // its chains has positive weight, so several modes can be pooled at once.
    for (std::size_t m = 0; m < stacked.modes.size(); ++m) {
      ModeSummary& mode = stacked.modes[m];
      mode.pooled = std::any_of(mode.chains.begin(), mode.chains.end(),
                                [&](int c) { return chain_weight[c - 1] > 0.0; });
      for (int c : mode.chains) stacked.chains[c - 1].mode = static_cast<int>(m) + 1;
    }
    for (std::size_t c = 0; c < C; ++c) stacked.chains[c].point = s.chains[c].point;
    stacked.agreement = std::move(s.agreement);
    stacked.groups_differ = s.groups_differ;
    stacked.mixed = s.mixed;
    stacked.mixing_problem = s.mixing_problem;
    // The first pass's timings are appended, so each step name appears once for either pass.
    for (const auto& [name, seconds] : s.seconds) stacked.seconds.emplace_back(name, seconds);
    JudgeMixing(stacked, o);
    return stacked;
  }
  // Restricting the answer to one mode needs more than one mode and log-likelihoods to rank them
  // by. In the other cases the first pass is already the answer and only the mode numbers remain
  // to be filled in.
  const bool best_only = !o.pool_all && s.has_loglik && s.modes.size() > 1;
  if (!best_only) {
    for (std::size_t m = 0; m < s.modes.size(); ++m) {
      for (int c : s.modes[m].chains) s.chains[c - 1].mode = static_cast<int>(m) + 1;
    }
    JudgeMixing(s, o);
    return s;
  }
  // The answer again, from the best mode's chains; the chains' comparison, their scores and the
  // modes stay those of every chain pooled, from which the modes were found.
  std::vector<char> pooled(C, 0);
  // modes[0] is the best mode. Its chains are numbered from 1 and become the only marked entries
  // of `pooled`.
  for (int c : s.modes[0].chains) pooled[static_cast<std::size_t>(c) - 1] = 1;
  RunSummary best = SummariseChains(o, pooled, &s);
  best.pool_all = false;
  best.modes = std::move(s.modes);
  // Clear every mode first, then mark the best: exactly one mode is pooled here, in contrast to
  // stacking.
  for (ModeSummary& mode : best.modes) mode.pooled = false;
  best.modes[0].pooled = true;
  for (std::size_t m = 0; m < best.modes.size(); ++m) {
    for (int c : best.modes[m].chains) best.chains[c - 1].mode = static_cast<int>(m) + 1;
  }
  for (std::size_t c = 0; c < C; ++c) best.chains[c].point = s.chains[c].point;
  best.agreement = std::move(s.agreement);
  // This branch is reached only with more than one mode, so the flags are set outright instead of
  // being copied from the first pass as the stacked branch does.
  best.groups_differ = true;
  best.mixed = false;
  best.mixing_problem = s.mixing_problem;
  for (const auto& [name, seconds] : s.seconds) best.seconds.emplace_back(name, seconds);
  // Comes last, once the modes, the agreement and the flags of the first pass have replaced those
  // of the second.
  JudgeMixing(best, o);
  return best;
}

}  // namespace velmora::tools
