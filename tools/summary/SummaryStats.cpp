// The statistics of the relabelled sweeps: the groups' weights and sizes with their
// diagnostics, the chains' agreement, the parameters, the members' profiles, and the agreement
// with a simulation's truth.
#include "summary/SummaryInternal.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <utility>

#include "base/RunError.h"
#include "base/StatsBase.h"
#include "summary/Diagnostics.h"
#include "summary/RecordReader.h"

namespace velmora::tools {

using namespace summary_detail;

namespace {

/// Values held at a time for the quantiles of the profiles.
constexpr std::size_t kProfileValues = std::size_t{8} << 20;

}  // namespace

// Builds text that can follow a label directly, since it opens with a space; an empty list gives
// an empty string. The values are 1-based variable numbers. Names from a columns file are
// separated by commas, the others by spaces. After 20 names the rest are only counted: 23 values
// end in "... and 3 more" with the file that lists them.
std::string summary_detail::NameList(const RunSummary& s, std::span<const int> values,
                                     const char* file) {
  constexpr std::size_t kShown = 20;
  std::string text;
  for (std::size_t k = 0; k < values.size() && k < kShown; ++k) {
    text += (k == 0 ? " " : s.has_columns ? ", " : " ") + s.variables[values[k] - 1].name;
  }
  if (values.size() > kShown) {
    text += " ... and " + std::to_string(values.size() - kShown) + " more (" + file + ")";
  }
  return text;
}

double summary_detail::Median(DoubleVec values) {
  return Quantile(values, 0.5);
}

namespace {

/// The five numbers of `values` weighted by `weights` (the pooled sweeps' weights; the standard
/// deviation with the divisor Σw − Σw² / Σw, n − 1 for equal weights).
DrawSummary Summarise(std::span<const double> values, std::span<const double> weights) {
  DrawSummary s;
  s.mean = WeightedMean(values, weights);
  double W = 0.0, W2 = 0.0, squares = 0.0;
  for (std::size_t t = 0; t < values.size(); ++t) {
    W += weights[t];
    W2 += weights[t] * weights[t];
    squares += weights[t] * (values[t] - s.mean) * (values[t] - s.mean);
  }
  // The scale of the weights cancels between numerator and divisor. Four weights of 1 give W = 4
  // and W2 = 4, so the divisor is 4 − 1 = 3; four weights of 0.5 halve both the squares and the
  // divisor. A single value has no spread and gives NaN.
  s.sd = values.size() > 1 ? std::sqrt(squares / (W - W2 / W)) : kNaN;
  const double probs[] = {0.05, 0.5, 0.95};
  const DoubleVec q = WeightedQuantiles(values, weights, probs);
  s.q05 = q[0];
  s.q50 = q[1];
  s.q95 = q[2];
  return s;
}

DrawSummary Summarise(DoubleVec values) {
  DrawSummary s;
  s.mean = Mean(values);
  s.sd = StandardDeviation(values);
  const double probs[] = {0.05, 0.5, 0.95};
  const DoubleVec q = Quantiles(values, probs);
  s.q05 = q[0];
  s.q50 = q[1];
  s.q95 = q[2];
  return s;
}

}  // namespace

// Divides by the total of the weights used, so they need not sum to 1. Empty input gives NaN
// rather than 0 / 0. There must be at least as many weights as values, in the same order.
double summary_detail::WeightedMean(std::span<const double> values,
                                    std::span<const double> weights) {
  double sum = 0.0, W = 0.0;
  for (std::size_t t = 0; t < values.size(); ++t) {
    sum += weights[t] * values[t];
    W += weights[t];
  }
  return values.empty() ? kNaN : sum / W;
}

// Places each sorted value at the midpoint of its share of the weight, rescales so that the
// smallest lies at 0 and the largest at 1, then interpolates linearly. Equal weights give places k
// / (n − 1). Values 10, 20, 30 with weights 1, 1, 2 lie at 0, 0.4 and 1, so the median is 20 +
// (0.1 / 0.6) · 10 ≈ 21.67.
DoubleVec summary_detail::WeightedQuantiles(std::span<const double> values,
                                            std::span<const double> weights,
                                            std::span<const double> probs) {
  const std::size_t n = values.size();
  DoubleVec q(probs.size(), kNaN);
  if (n == 0) return q;
  std::vector<std::size_t> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  double W = 0.0;
  // The total runs over the whole span of weights, unlike WeightedMean, so the span must be
  // exactly as long as the values or the places no longer end at 1.
  for (double w : weights) W += w;
  const double w0 = weights[order[0]] / W, wn = weights[order[n - 1]] / W;
  DoubleVec place(n);
  double below = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double w = weights[order[k]] / W;
    // The first and last shares together are at most 1 for non-negative weights, so the divisor is
    // at least one half. A single value has no range to rescale and sits at 0.
    place[k] = n > 1 ? (below + w / 2 - w0 / 2) / (1.0 - w0 / 2 - wn / 2) : 0.0;
    below += w;
  }
  for (std::size_t j = 0; j < probs.size(); ++j) {
    const double p = probs[j];
    std::size_t k = 0;
    while (k + 1 < n && place[k + 1] <= p) ++k;
    // A probability at or past the last place takes the largest value, which also covers n = 1.
    // The test for equal places keeps the interpolation below from dividing by zero.
    if (k + 1 >= n || place[k + 1] == place[k]) {
      q[j] = values[order[k]];
    } else {
      const double f = (p - place[k]) / (place[k + 1] - place[k]);
      q[j] = values[order[k]] + f * (values[order[k + 1]] - values[order[k]]);
    }
  }
  return q;
}

// An empty draw_weight means that the pooled sweeps count equally. Otherwise the values must be
// the pooled sweeps alone, in the order of draw_weight.
double summary_detail::PooledMean(const RunSummary& s, std::span<const double> values) {
  return s.draw_weight.empty() ? Mean(values) : WeightedMean(values, s.draw_weight);
}

// Mean, 5% and 95% quantiles of each cell over T sweeps, where values holds one row of cells per
// sweep. NaN entries are left out cell by cell, so each cell is averaged over the sweeps in which
// it has a value. Weights, when given, run parallel to the sweeps.
std::vector<CellStats> summary_detail::SeriesStats(std::span<const double> values,
                                                   std::size_t cells, std::size_t T,
                                                   std::span<const double> weights) {
  constexpr std::size_t kTile = 64;
  std::vector<CellStats> stats(cells);
  DoubleVec tile(kTile * T), present, present_weights;
  const double probs[] = {0.05, 0.95};
  for (std::size_t c0 = 0; c0 < cells; c0 += kTile) {
    const std::size_t width = std::min(kTile, cells - c0);
    for (std::size_t t = 0; t < T; ++t) {
      const double* row = values.data() + t * cells + c0;
      // Transposes up to 64 columns at a time, so that a cell's series lies contiguously while
      // memory stays at 64 · T values however many cells there are. Cell 70 is handled in the
      // second tile, at k = 6.
      for (std::size_t k = 0; k < width; ++k) tile[k * T + t] = row[k];
    }
    for (std::size_t k = 0; k < width; ++k) {
      present.clear();
      present_weights.clear();
      for (std::size_t t = 0; t < T; ++t) {
        if (std::isnan(tile[k * T + t])) continue;
        present.push_back(tile[k * T + t]);
        // A skipped sweep drops its weight too, which keeps the two lists aligned. The weighted
        // statistics divide by the weight that remains, so the gaps do not pull them towards zero.
        if (!weights.empty()) present_weights.push_back(weights[t]);
      }
      // A cell without a value in any sweep keeps the defaults of CellStats.
      if (present.empty()) continue;
      CellStats& cs = stats[c0 + k];
      if (!weights.empty()) {
        cs.mean = WeightedMean(present, present_weights);
        const DoubleVec q = WeightedQuantiles(present, present_weights, probs);
        cs.q05 = q[0];
        cs.q95 = q[1];
        continue;
      }
      cs.mean = Mean(present);
      const DoubleVec q = Quantiles(present, probs);
      cs.q05 = q[0];
      cs.q95 = q[1];
    }
  }
  return stats;
}

// Picks k evenly spaced sweeps, numbered from 1 and ending with the last: 10 sweeps and k = 3 give
// 3, 6 and 10. A k that is not positive, or not below the number of sweeps, selects them all. The
// product is formed in long long because i · sweeps can exceed an int.
IntVec ScoredSweeps(int sweeps, int k) {
  IntVec scored;
  if (k <= 0 || k >= sweeps) k = sweeps;
  for (int i = 1; i <= k; ++i) {
    scored.push_back(static_cast<int>(static_cast<long long>(i) * sweeps / k));
  }
  return scored;
}

// Gives each chain a point partition and scores every pair of chains by the adjusted Rand index.
// Agreement leaves s.mixed and s.groups_differ as they were; only a pair below kChainsAgree
// changes them, and the message names the pair that agrees least. A single chain has no pairs and
// so raises no problem.
void summary_detail::CompareChainPartitions(RunSummary& s,
                                            const std::vector<IntMat>& chain_counts) {
  const int C = static_cast<int>(s.chains.size());
  for (int c = 0; c < C; ++c) {
    IntVec& point = s.chains[c].point;
    point.assign(static_cast<std::size_t>(s.N), 0);
    for (int i = 0; i < s.N; ++i) {
      const auto row = chain_counts[c].row(i);
      // Each row holds an observation's counts by group; the largest wins and a tie goes to the
      // lowest index.
      point[i] = static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin());
    }
  }
  const ChainAgreement* worst = nullptr;
  for (int a = 0; a < C; ++a) {
    for (int b = a + 1; b < C; ++b) {
      s.agreement.push_back(
          {a + 1, b + 1, AdjustedRandIndex(s.chains[a].point, s.chains[b].point)});
    }
  }
  // A separate pass, because worst points into s.agreement and a push_back could move the elements
  // it refers to.
  for (const ChainAgreement& pair : s.agreement) {
    if (pair.ari < kChainsAgree && (worst == nullptr || pair.ari < worst->ari)) worst = &pair;
  }
  if (worst != nullptr) {
    s.mixed = false;
    s.groups_differ = true;
    s.mixing_problem = Format(
        "chains %d and %d found different groups (adjusted Rand index of their point "
        "partitions %.3f)",
        worst->chain_a, worst->chain_b, worst->ari);
  }
}

// Fills weights and sizes with one row per relabelled group and one column per sweep of every
// chain, then derives two things from them: summaries over the first P sweeps, which are the
// pooled ones, and diagnostics over all the chains. The relabelling, the chains' ranges and the
// point partition must be in place before the call.
void summary_detail::SummariseGroups(RunSummary& s, const Records& records,
                                     const Relabelling& relabel, DoubleMat& weights,
                                     DoubleMat& sizes) {
  const int G = s.G, T = s.draws, P = s.pooled_draws;
  weights = DoubleMat(G, T);
  sizes = DoubleMat(G, T);
  DoubleVec occupied(static_cast<std::size_t>(T), 0.0);
  for (int t = 0; t < T; ++t) {
    for (int g = 0; g < G; ++g) {
      // The records are in the sampler's own group order, which can differ between sweeps. If the
      // map sends group 0 of sweep t to 2, its weight and size go to row 2, so a row follows the
      // same group through time.
      const int r = relabel.map[static_cast<std::size_t>(t) * G + g];
      weights[r][t] = records.weights[static_cast<std::size_t>(t) * G + g];
      const int n = records.sizes[static_cast<std::size_t>(t) * G + g];
      sizes[r][t] = n;
      occupied[t] += n > 0 ? 1.0 : 0.0;
    }
  }
  s.groups.assign(static_cast<std::size_t>(G), GroupSummary{});
  // The pooled chains' sweeps come first.
  // Weighted sweeps (--pool stacked) weigh by their chain's weight.
  const auto summarise = [&](std::span<const double> series) {
    return s.draw_weight.empty()
               ? Summarise(DoubleVec(series.begin(), series.begin() + P))
               : Summarise(series.first(static_cast<std::size_t>(P)), s.draw_weight);
  };
  for (int g = 0; g < G; ++g) {
    s.groups[g].weight = summarise(weights.row(g));
    s.groups[g].size = summarise(sizes.row(g));
  }
  s.occupied = summarise(occupied);
  for (int label : s.point.labels) ++s.groups[label].point_size;

  // Diagnostics: each chain alone, then every chain together over the last n sweeps of each
  // (n the shortest chain's length). They describe the chains, so they take every chain even when
  // the answer is from the best mode's chains alone.
  const int C = static_cast<int>(s.chains.size());
  std::vector<int> pool;
  for (int c = 0; c < C; ++c) pool.push_back(c);
  const int Cp = static_cast<int>(pool.size());
  int n = T;
  for (int c : pool) n = std::min(n, s.chains[c].sweeps);
  s.diagnostic_sweeps = n;
  // Fewer than T values in use means that some chain is longer than the shortest. Chains of 100
  // and 80 sweeps give n = 80 and 160 < 180, so the note is added.
  if (n * Cp < T) {
    s.notes.push_back("The chains differ in length: the diagnostics over all chains use the last " +
                      std::to_string(n) + " recorded sweeps of each.");
  }
  // Appends one row per chain, numbered from 1, and a last row with chain 0 for all chains
  // together. The series must cover all T sweeps, since each chain is cut out by its first sweep
  // and length. Group is 1-based, with 0 for a quantity that belongs to no group.
  const auto add = [&](const std::string& quantity, int group, std::span<const double> series) {
    for (int c = 0; c <= C; ++c) {
      DiagnosticRow row;
      row.quantity = quantity;
      row.group = group;
      if (c < C) {
        const ChainSummary& chain = s.chains[c];
        const auto draws = series.subspan(static_cast<std::size_t>(chain.first),
                                          static_cast<std::size_t>(chain.sweeps));
        ChainDraws x(1, chain.sweeps);
        std::copy(draws.begin(), draws.end(), x[0]);
        row.chain = c + 1;
        row.mean = Mean(draws);
        row.rhat = SplitRhat(x);
        row.ess_bulk = BulkEss(x);
        row.ess_tail = TailEss(x);
        row.geweke_z = GewekeZ(draws);
      } else {
        ChainDraws x(Cp, n);
        for (int k = 0; k < Cp; ++k) {
          const ChainSummary& chain = s.chains[pool[k]];
          // Takes the tail of the chain: with first = 100, 80 sweeps and n = 50 it starts at 130.
          // The matrix needs rows of equal length.
          const auto last = series.subspan(static_cast<std::size_t>(chain.first + chain.sweeps - n),
                                           static_cast<std::size_t>(n));
          std::copy(last.begin(), last.end(), x[k]);
        }
        row.chain = 0;
        // The mean covers every sweep of every chain, while the measures beside it use only the
        // last n of each.
        row.mean = Mean(series);
        row.rhat = SplitRhat(x);
        row.ess_bulk = BulkEss(x);
        row.ess_tail = TailEss(x);
        row.geweke_z = kNaN;
        if (quantity == "weight") {
          s.groups[group - 1].weight_rhat = row.rhat;
          s.groups[group - 1].weight_ess_bulk = row.ess_bulk;
          s.groups[group - 1].weight_ess_tail = row.ess_tail;
        }
        // Marks chains that each stand still at one value but not all at the same one, such as one
        // stuck at 5 and another at 7. The first test needs every chain constant, the second some
        // value that differs from the first chain's. A single chain is not marked.
        row.apart = Cp > 1;
        for (int k = 0; k < Cp && row.apart; ++k) {
          row.apart = std::all_of(x[k], x[k] + n, [&](double v) { return v == x[k][0]; });
        }
        row.apart = row.apart && std::any_of(x[0], x[0] + static_cast<std::size_t>(Cp) * n,
                                             [&](double v) { return v != x[0][0]; });
        // Only the rows over all chains reach these extremes, and undefined values do not count.
        // They build on what s already holds.
        if (!std::isnan(row.rhat)) s.largest_rhat = std::max(s.largest_rhat, row.rhat);
        if (!std::isnan(row.ess_bulk)) s.smallest_bulk = std::min(s.smallest_bulk, row.ess_bulk);
        if (!std::isnan(row.ess_tail)) s.smallest_tail = std::min(s.smallest_tail, row.ess_tail);
      }
      s.diagnostics.push_back(row);
    }
  };
  for (int g = 0; g < G; ++g) add("weight", g + 1, weights.row(g));
  for (int g = 0; g < G; ++g) add("size", g + 1, sizes.row(g));
  add("occupied", 0, occupied);
  // A subset of the sweeps (--loglik-sweeps) is not a chain's series: no diagnostics of it.
  if (s.has_loglik && !s.loglik_subset) {
    DoubleVec loglik(static_cast<std::size_t>(T));
    for (const ChainSummary& chain : s.chains) {
      // Lays each chain's values at its own first sweep, the layout that the helper cuts apart
      // again.
      std::copy(chain.loglik.begin(), chain.loglik.end(), loglik.begin() + chain.first);
    }
    add("loglik", 0, loglik);
  }

  // Acceptance rates of the threshold moves, per chain and pooled.
  std::map<int, std::pair<long long, long long>> pooled;  // variable: accepted, sweeps
  // Keeps the order in which the keys first appear. The map sorts them, which would put unknown
  // variables first and in reverse, as −3, −2, −1.
  std::vector<int> order;
  for (std::size_t c = 0; c < s.chains.size(); ++c) {
    const ChainSummary& chain = s.chains[c];
    for (std::size_t k = 0; k < chain.accepted.size(); ++k) {
      DiagnosticRow row;
      row.chain = static_cast<int>(c) + 1;
      row.quantity = "acceptance";
      row.variable = chain.accepted_variable[k];
      row.mean = chain.MaxIter > 0 ? static_cast<double>(chain.accepted[k]) / chain.MaxIter : kNaN;
      row.rhat = row.ess_bulk = row.ess_tail = row.geweke_z = kNaN;
      s.diagnostics.push_back(row);
      // A count of an unknown variable is pooled by its place in the log, which names the same
      // variable in every chain only when the chains kept the same variables.
      if (row.variable == 0 && !s.same_selection) continue;
      // A known variable is keyed by its positive number, an unknown one by its place in the log
      // as −1, −2 and so on, so the two kinds cannot collide.
      const int key = row.variable > 0 ? row.variable : -static_cast<int>(k) - 1;
      if (pooled.count(key) == 0) order.push_back(key);
      auto& [accepted, sweeps] = pooled[key];
      accepted += chain.accepted[k];
      // Once a chain lacks its iteration count the total turns to −1 and stays there, whatever
      // later chains add. Its accepted moves would otherwise enter the rate without their sweeps;
      // the pooled rate becomes NaN instead.
      sweeps = chain.MaxIter > 0 && sweeps >= 0 ? sweeps + chain.MaxIter : -1;
    }
  }
  // By input variable; a variable that some chains removed pools the chains that kept it.
  if (!s.same_selection) std::sort(order.begin(), order.end());
  for (int key : order) {
    const auto [accepted, sweeps] = pooled[key];
    DiagnosticRow row;
    row.chain = 0;
    row.quantity = "acceptance";
    row.variable = key > 0 ? key : 0;
    row.mean = sweeps > 0 ? static_cast<double>(accepted) / static_cast<double>(sweeps) : kNaN;
    row.rhat = row.ess_bulk = row.ess_tail = row.geweke_z = kNaN;
    s.diagnostics.push_back(row);
  }
}

namespace {

/// The latent column d of a chain's reduced model: its input variable and, for a nominal
/// variable, the category it stands for; {0, 0} when unknown.
std::pair<int, int> LatentColumn(const RunSummary& s, const ChainSummary& chain, int d) {
  // The first OrdIndx retained variables own one latent column each, so the column's position is
  // also the variable's.
  if (d < chain.OrdIndx) return {chain.retained[d], 0};
  int first = chain.OrdIndx;
  for (int p = chain.OrdIndx; p < chain.J; ++p) {
    const VariableInfo& var = s.variables[chain.retained[p] - 1];
    if (var.categories < 2) return {0, 0};
    // A nominal variable with m categories owns m − 1 columns, for categories 2 to m; category 1
    // has none. If its columns start at 3 and it has 4 categories, columns 3, 4 and 5 stand for
    // categories 2, 3 and 4, so d = 4 gives 4 − 3 + 2 = 3.
    if (d < first + var.categories - 1) return {var.number, d - first + 2};
    first += var.categories - 1;
  }
  return {0, 0};
}

}  // namespace

// Finds the latent columns present in every chain and maps each chain's own columns to them, with
// −1 for a column that is left out. If chain 1 has A, B, C and chain 2 has A, C, D, the common
// columns are A and C, the places are 0, −1, 1 and 0, 1, −1, and left_out is 2. A non-empty
// problem means there is no usable mapping, so test it first.
CommonColumns summary_detail::MatchLatentColumns(const RunSummary& s) {
  CommonColumns m;
  const std::size_t C = s.chains.size();
  m.place.resize(C);
  // With the same variables in every chain, position alone matches the columns. This path
  // therefore works even where categories are unknown and a column can only be described as {0,
  // 0}.
  if (s.same_selection) {
    for (int d = 0; d < s.chains[0].D; ++d) m.columns.push_back(LatentColumn(s, s.chains[0], d));
    for (std::size_t c = 0; c < C; ++c) {
      for (int d = 0; d < s.chains[c].D; ++d) m.place[c].push_back(d);
    }
    return m;
  }
  std::map<std::pair<int, int>, std::size_t> chains_with;
  std::vector<std::vector<std::pair<int, int>>> columns(C);
  for (std::size_t c = 0; c < C; ++c) {
    const ChainSummary& chain = s.chains[c];
    int owned = chain.OrdIndx;  // latent columns of its variables
    for (int p = chain.OrdIndx; p < chain.J; ++p) {
      const VariableInfo& var = s.variables[chain.retained[p] - 1];
      if (var.categories < 2) {
        m.problem =
            (var.categories == 0 ? "the categories of the nominal variable " + var.name +
                                       " are not known (no columns.csv and no data)"
                                 : "the nominal variable " + var.name + " has a single category") +
            ", so the latent columns of the chains cannot be matched";
        return m;
      }
      owned += var.categories - 1;
    }
    // This check, with the category test above, ensures that LatentColumn finds an owner for each
    // column. Otherwise several columns could share {0, 0} and be counted as one.
    if (owned != chain.D) {
      m.problem = Format(
          "chain %zu's retained variables own %d latent columns, but its FinalIndices.txt gives "
          "D %d, so its latent columns cannot be matched with the other chains'",
          c + 1, owned, chain.D);
      return m;
    }
    for (int d = 0; d < chain.D; ++d) {
      columns[c].push_back(LatentColumn(s, chain, d));
      ++chains_with[columns[c].back()];
    }
  }
  // The common columns keep the order of the first chain; the map only serves to look up their
  // places.
  std::map<std::pair<int, int>, int> common;
  for (const auto& column : columns[0]) {
    if (chains_with[column] == C) {
      common[column] = static_cast<int>(m.columns.size());
      m.columns.push_back(column);
    }
  }
  for (std::size_t c = 0; c < C; ++c) {
    for (const auto& column : columns[c]) {
      const auto it = common.find(column);
      m.place[c].push_back(it != common.end() ? it->second : -1);
    }
  }
  m.left_out = static_cast<int>(chains_with.size() - m.columns.size());
  return m;
}

// Reads loadings and precisions sweep by sweep, moves them to relabelled groups and common
// columns, and summarises the pooled part. A missing file or unmatched columns leave a note and no
// parameters, with has_parameters untouched; files of differing length stop the run.
void summary_detail::SummariseParameters(RunSummary& s, const std::vector<ChainFolder>& folders,
                                         const Relabelling& relabel, const CommonColumns& common) {
  for (const auto& chain : folders) {
    for (const char* name : {"lambdaNew.txt", "invPsiNew.txt"}) {
      if (!IsFile(chain.out / name)) {
        s.notes.push_back(std::string("parameters.csv: not written, because ") +
                          (chain.out / name).string() + " is missing.");
        return;
      }
    }
  }
  if (!common.problem.empty()) {
    s.notes.push_back("parameters.csv: not written, because " + common.problem + ".");
    return;
  }
  const int G = s.G, Q = s.Q, T = s.draws, D = static_cast<int>(common.columns.size());
  const std::size_t cells = static_cast<std::size_t>(G) * D;
  DoubleVec intercepts(cells * T), shares(cells * T), noise_precisions(cells * T), sds(cells * T);
  for (std::size_t c = 0; c < folders.size(); ++c) {
    const ChainSummary& chain = s.chains[c];
    const int Dc = chain.D, C = chain.CnsIndx;
    // Under --precisions group a sweep records G blocks of C precisions, group by group.
    const int blocks = RecordsGroupPrecisions(folders[c].out) ? G : 1;
    DoubleVec block(static_cast<std::size_t>(G) * (Q + 1) * Dc),
        precisions(static_cast<std::size_t>(C) * blocks);
    NumberReader lambda(folders[c].out / "lambdaNew.txt", "the recorded intercepts and loadings",
                        RecordLimit(folders[c], "lambdaNew.txt"));
    NumberReader psi(folders[c].out / "invPsiNew.txt", "the recorded precisions",
                     RecordLimit(folders[c], "invPsiNew.txt"));
    int sweeps = 0, psi_sweeps = 0;
    for (;;) {
      const bool more = lambda.ReadBlock(block, "G (Q+1) D intercepts and loadings per sweep");
      // Without continuous columns there are no precisions to read, so the loadings alone decide
      // when the loop ends, and the count is copied after it.
      const bool more_psi =
          C > 0 ? psi.ReadBlock(precisions, blocks > 1 ? "G CnsIndx precisions per recorded "
                                                         "sweep (--precisions group)"
                                                       : "CnsIndx precisions per recorded sweep")
                : more;
      if (more) ++sweeps;
      if (more_psi && C > 0) ++psi_sweeps;
      // One sweep beyond the expected number is read, so that a file that is too long shows in the
      // counts. The loop must leave before storing it, because its index would fall in the next
      // chain's sweeps or past the end of the arrays.
      if (!more || !more_psi || sweeps > chain.sweeps) break;
      const int t = chain.first + sweeps - 1;
      for (int g = 0; g < G; ++g) {
        const int r = relabel.map[static_cast<std::size_t>(t) * G + g];
        const double* row = block.data() + static_cast<std::size_t>(g) * (Q + 1) * Dc;
        for (int d = 0; d < Dc; ++d) {
          // d is the column in this chain's files and k its place among the common ones: reads use
          // g and d, writes use r and k. Mixing them would assign values to the wrong group or
          // variable.
          const int k = common.place[c][d];
          if (k < 0) continue;
          const double* lam = row + static_cast<std::size_t>(d) * (Q + 1);
          double h = 0.0;
          for (int q = 1; q <= Q; ++q) h += lam[q] * lam[q];
          // Columns past the first C have a fixed noise variance of 1. For loadings 0.6 and 0.8, h
          // = 1; a precision of 4 gives noise 0.25, a share of 1 / 1.25 = 0.8 and a standard
          // deviation of √1.25 ≈ 1.118.
          const double noise =
              d < C ? 1.0 / precisions[static_cast<std::size_t>(blocks > 1 ? g : 0) * C + d] : 1.0;
          const std::size_t cell =
              static_cast<std::size_t>(t) * cells + static_cast<std::size_t>(r) * D + k;
          intercepts[cell] = lam[0];
          shares[cell] = h / (h + noise);
          noise_precisions[cell] = 1.0 / noise;
          sds[cell] = std::sqrt(h + noise);
        }
      }
    }
    if (C == 0) psi_sweeps = sweeps;
    if (sweeps != chain.sweeps || psi_sweeps != chain.sweeps) {
      StopRunF("The record files disagree: %s holds %d recorded sweeps, %s %d and %s %d.\n",
               (folders[c].out / "indNew.txt").c_str(), chain.sweeps,
               (folders[c].out / "lambdaNew.txt").c_str(), sweeps,
               (folders[c].out / "invPsiNew.txt").c_str(), psi_sweeps);
    }
  }
  // Over the pooled chains' sweeps, which come first.
  const std::size_t P = static_cast<std::size_t>(s.pooled_draws);
  const std::vector<CellStats> intercept =
      SeriesStats(std::span<const double>(intercepts).first(cells * P), cells, P, s.draw_weight);
  const std::vector<CellStats> share =
      SeriesStats(std::span<const double>(shares).first(cells * P), cells, P, s.draw_weight);
  const std::vector<CellStats> precision = SeriesStats(
      std::span<const double>(noise_precisions).first(cells * P), cells, P, s.draw_weight);
  const std::vector<CellStats> sd =
      SeriesStats(std::span<const double>(sds).first(cells * P), cells, P, s.draw_weight);
  for (int g = 0; g < G; ++g) {
    for (int d = 0; d < D; ++d) {
      ParameterRow row;
      row.group = g + 1;
      row.latent = d + 1;
      std::tie(row.variable, row.category) = common.columns[d];
      const std::size_t cell = static_cast<std::size_t>(g) * D + d;
      // A continuous column's intercept in the data's units (the scale is positive, so the
      // quantiles carry over).
      const VariableInfo* var = d < s.CnsIndx ? &s.variables[s.retained[d] - 1] : nullptr;
      const auto units = [&](double x) { return var != nullptr ? InDataUnits(*var, x) : x; };
      row.intercept_mean = units(intercept[cell].mean);
      row.intercept_q05 = units(intercept[cell].q05);
      row.intercept_q95 = units(intercept[cell].q95);
      row.share_mean = share[cell].mean;
      row.share_q05 = share[cell].q05;
      row.share_q95 = share[cell].q95;
      // A standard deviation of the standardised column times its scale, a precision over
      // scale², in the data's units (the scale is positive, so the quantiles carry over); none
      // for the other latent columns.
      const double unit = var == nullptr ? std::nan("") : (var->scaled ? var->scale : 1.0);
      const double per_unit = 1.0 / (unit * unit);
      row.precision_mean = precision[cell].mean * per_unit;
      row.precision_q05 = precision[cell].q05 * per_unit;
      row.precision_q95 = precision[cell].q95 * per_unit;
      row.sd_mean = sd[cell].mean * unit;
      row.sd_q05 = sd[cell].q05 * unit;
      row.sd_q95 = sd[cell].q95 * unit;
      s.parameters.push_back(row);
    }
  }
  s.latent_left_out = common.left_out;
  s.has_parameters = true;
}

// Describes each group by its members' means and category shares in every pooled sweep, then
// summarises these over the sweeps. Variables are taken in batches to bound memory, and within a
// batch the sums are updated rather than rebuilt. The sizes must be those from SummariseGroups,
// whose rows follow the same relabelling.
void summary_detail::SummariseProfiles(RunSummary& s, const DoubleMat& Y, const DoubleMat& sizes,
                                       const Relabelling& relabel) {
  // Over the pooled chains' sweeps, which come first.
  const int N = s.N, G = s.G, T = s.pooled_draws, J = s.J_input;
  std::vector<ProfileRow> rows;
  IntVec skipped;
  int v0 = 0;
  while (v0 < J) {
    // Variables v0 … v1 − 1 and their cells (one per continuous variable, one per category).
    IntVec offset = {0};
    int v1 = v0;
    while (v1 < J) {
      const VariableInfo& var = s.variables[v1];
      const int width = var.type == VariableType::kContinuous ? 1
                        : var.type == VariableType::kUnknown  ? 0
                                                              : var.categories;
      // A batch takes at least one variable whatever its width, or the outer loop would not
      // advance. With 10 groups and 2000 sweeps a cell needs 20000 values, so several variables
      // share a batch up to 419 cells.
      if (v1 > v0 && static_cast<std::size_t>(offset.back() + width) * G * T > kProfileValues) {
        break;
      }
      if (var.type == VariableType::kUnknown) skipped.push_back(var.number);
      // A variable of unknown type has width 0 but still gets an offset, so that v − v0 indexes
      // the batch correctly.
      offset.push_back(offset.back() + width);
      ++v1;
    }
    const int cells = offset.back();
    DoubleVec sums(static_cast<std::size_t>(G) * cells, 0.0);
    // A variable with missing entries: its cells are over the group's observed entries, counted
    // in `observed` (variable by variable); the others over the whole group.
    const int span_v = v1 - v0;
    std::vector<char> gaps(static_cast<std::size_t>(span_v), 0);
    for (int v = v0; v < v1; ++v) {
      for (int i = 0; i < N && gaps[v - v0] == 0; ++i) gaps[v - v0] = std::isnan(Y[i][v]) ? 1 : 0;
    }
    DoubleVec observed(static_cast<std::size_t>(G) * span_v, 0.0);
    const std::size_t width = static_cast<std::size_t>(G) * cells;  // values of one sweep
    DoubleVec series(width * T, kNaN);
    // The value −1 means not yet placed, so the first sweep adds every observation. Later sweeps
    // touch only those whose group changed: 12 changes among 1000 observations cost 24 moves.
    IntVec current(static_cast<std::size_t>(N), -1);
    // Adds observation i to group g with sign 1 or takes it out with −1. A missing entry changes
    // neither the sum nor the observed count. Categories are coded from 1, so a 3 is counted in
    // the variable's third cell.
    const auto move = [&](int i, int g, double sign) {
      double* sum = sums.data() + static_cast<std::size_t>(g) * cells;
      for (int v = v0; v < v1; ++v) {
        const VariableInfo& var = s.variables[v];
        const int at = offset[v - v0];
        if (std::isnan(Y[i][v])) continue;
        observed[static_cast<std::size_t>(g) * span_v + (v - v0)] += sign;
        if (var.type == VariableType::kContinuous) {
          sum[at] += sign * Y[i][v];
        } else if (var.type != VariableType::kUnknown) {
          sum[at + static_cast<int>(Y[i][v]) - 1] += sign;
        }
      }
    };
    for (int t = 0; t < T; ++t) {
      for (int i = 0; i < N; ++i) {
        const int g = relabel.at(t, i);
        if (g == current[i]) continue;
        if (current[i] >= 0) move(i, current[i], -1.0);
        move(i, g, 1.0);
        current[i] = g;
      }
      double* out = series.data() + static_cast<std::size_t>(t) * width;
      for (int g = 0; g < G; ++g) {
        const double n = sizes[g][t];
        // An empty group keeps its NaN for this sweep and SeriesStats passes over it; a zero would
        // drag the group's profile down.
        if (n == 0.0) continue;
        const double* sum = sums.data() + static_cast<std::size_t>(g) * cells;
        for (int v = v0; v < v1; ++v) {
          // A variable with gaps is divided by its observed entries in the group, so its category
          // shares still sum to 1. If none of the members has a value, the cell is NaN for this
          // sweep.
          const double m =
              gaps[v - v0] != 0 ? observed[static_cast<std::size_t>(g) * span_v + (v - v0)] : n;
          for (int k = offset[v - v0]; k < offset[v - v0 + 1]; ++k) {
            out[static_cast<std::size_t>(g) * cells + k] = m > 0.0 ? sum[k] / m : kNaN;
          }
        }
      }
    }
    const std::vector<CellStats> stats =
        SeriesStats(series, width, static_cast<std::size_t>(T), s.draw_weight);
    for (int g = 0; g < G; ++g) {
      for (int v = v0; v < v1; ++v) {
        const VariableInfo& var = s.variables[v];
        const bool continuous = var.type == VariableType::kContinuous;
        for (int k = offset[v - v0]; k < offset[v - v0 + 1]; ++k) {
          const CellStats& cs = stats[static_cast<std::size_t>(g) * cells + k];
          ProfileRow row;
          row.group = g + 1;
          row.variable = var.number;
          row.category = continuous ? 0 : k - offset[v - v0] + 1;
          row.members_mean = continuous ? InDataUnits(var, cs.mean) : cs.mean;
          row.members_q05 = continuous ? InDataUnits(var, cs.q05) : cs.q05;
          row.members_q95 = continuous ? InDataUnits(var, cs.q95) : cs.q95;
          rows.push_back(row);
        }
      }
    }
    v0 = v1;
  }
  // The rows come batch by batch, with all groups inside each batch. The stable sort gathers each
  // group while keeping its variables and categories in order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ProfileRow& a, const ProfileRow& b) { return a.group < b.group; });
  s.profiles = std::move(rows);
  s.has_profiles = true;
  if (!skipped.empty()) {
    s.notes.push_back("profiles.csv: " + std::to_string(skipped.size()) +
                      " removed variables of unknown type have no profile (the output folder "
                      "has no RunOptions.txt and the run folder no columns.csv).");
  }
}

// Scores the point partition, the recorded sweeps and any starting partition against the true
// groups, then counts how the selection treated separating variables. truth.starts needs an entry
// for each chain, empty where there is none. Several counters add to what s holds, so a second
// call would count twice.
void summary_detail::CompareWithTruth(RunSummary& s, const Records& records, const Truth& truth) {
  const int N = s.N;
  s.has_truth = true;
  s.point_ari = AdjustedRandIndex(truth.groups, s.point.labels);
  IntVec labels(static_cast<std::size_t>(N));
  double all = 0.0, weighted = 0.0;
  for (std::size_t c = 0; c < s.chains.size(); ++c) {
    ChainSummary& chain = s.chains[c];
    double sum = 0.0;
    for (int t = chain.first; t < chain.first + chain.sweeps; ++t) {
      // The recorded labels are used without relabelling, since the adjusted Rand index does not
      // depend on how groups are numbered.
      for (int i = 0; i < N; ++i) labels[i] = records.labels[static_cast<std::size_t>(t) * N + i];
      sum += AdjustedRandIndex(truth.groups, labels);
    }
    if (chain.pooled) all += sum;
    chain.mean_ari = sum / chain.sweeps;
    if (chain.pooled && !s.chain_weight.empty()) weighted += s.chain_weight[c] * chain.mean_ari;
    if (!truth.starts[c].empty()) {
      chain.start_ari = AdjustedRandIndex(truth.groups, truth.starts[c]);
      chain.has_start = true;
    }
  }
  // Without weights each pooled sweep counts equally, so longer chains count for more. With
  // weights, chain means of 0.8 and 0.4 weighted 0.75 and 0.25 give 0.7; the sum is not divided
  // again, so the chain weights must add up to 1.
  s.mean_ari = s.draw_weight.empty() ? all / s.pooled_draws : weighted;
  for (int v = 1; v <= s.J_input; ++v) s.separating += truth.separates.count(v) != 0 ? 1 : 0;
  s.nonseparating = s.J_input - s.separating;
  for (int v : s.removed) {
    if (truth.separates.count(v) != 0) {
      ++s.removed_separating;
    } else {
      ++s.removed_nonseparating;
    }
  }
  for (int v : s.retained) s.kept_nonseparating += truth.separates.count(v) == 0 ? 1 : 0;
}

// Composes a single note on what can still be pooled when the chains kept different variables. It
// reads has_parameters and latent_left_out, so it has to run after SummariseParameters.
void summary_detail::NoteSelections(RunSummary& s) {
  const int C = static_cast<int>(s.chains.size());
  std::string kept;
  for (int c = 0; c < C; ++c) {
    kept += Format("%schain %d %d", c == 0 ? "" : ", ", c + 1, s.chains[c].J);
  }
  int some = 0;
  for (const VariableInfo& var : s.variables) {
    // Counts variables kept by at least one chain but not by all; with 3 chains, those kept by 1
    // or 2.
    some += var.chains_retained > 0 && var.chains_retained < C ? 1 : 0;
  }
  std::string note = Format(
      "the chains kept different variables (%s of %d; %d retained in some chains only, see "
      "chains_retained in selection.csv): memberships, groups, profiles and the diagnostics of "
      "weights and sizes use every chain",
      kept.c_str(), s.J_input, some);
  if (s.has_parameters) {
    note += Format(
        "; parameters.csv has the %d latent columns retained in every chain and leaves out %d "
        "retained in some chains only",
        s.D, s.latent_left_out);
  }
  bool rates = false, unknown = false;
  for (const ChainSummary& chain : s.chains) {
    rates = rates || !chain.accepted.empty();
    // One unknown variable in any chain switches the wording, matching SummariseGroups, which
    // leaves such counts out of the pooled rates when selections differ.
    for (int v : chain.accepted_variable) unknown = unknown || v == 0;
  }
  if (rates) {
    note += unknown ? "; acceptance rates of threshold moves of unknown variables are given per "
                      "chain only"
                    : "; the acceptance rate of an ordinal variable's threshold moves pools the "
                      "chains that kept it";
  }
  // Goes to the front, ahead of the notes that earlier steps added.
  s.notes.insert(s.notes.begin(), note + ".");
}

}  // namespace velmora::tools
