// The modes of the chains and the signs that they have not mixed.
#include "summary/SummaryInternal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

namespace velmora::tools {

using namespace summary_detail;

std::vector<ModeSummary> summary_detail::FindModes(const RunSummary& s) {
  const int C = static_cast<int>(s.chains.size());
  IntVec root(static_cast<std::size_t>(C));
  for (int c = 0; c < C; ++c) root[c] = c;
  const auto find = [&](int c) {
    while (root[c] != c) c = root[c] = root[root[c]];
    return c;
  };
  for (const ChainAgreement& pair : s.agreement) {
    if (pair.ari >= kChainsAgree) {
      const int a = find(pair.chain_a - 1), b = find(pair.chain_b - 1);
      root[std::max(a, b)] = std::min(a, b);
    }
  }
  std::vector<ModeSummary> modes;
  std::map<int, std::size_t> mode_of_root;
  for (int c = 0; c < C; ++c) {
    const auto [it, added] = mode_of_root.emplace(find(c), modes.size());
    if (added) modes.emplace_back();
    modes[it->second].chains.push_back(c + 1);
  }
  if (s.has_loglik) {
    for (ModeSummary& mode : modes) {
      double total = 0.0;
      long long sweeps = 0;
      for (int c : mode.chains) {
        for (double x : s.chains[c - 1].loglik) total += x;
        sweeps += static_cast<long long>(s.chains[c - 1].loglik.size());
      }
      mode.mean_loglik = total / static_cast<double>(sweeps);
    }
    std::stable_sort(modes.begin(), modes.end(), [](const ModeSummary& a, const ModeSummary& b) {
      return a.mean_loglik > b.mean_loglik;
    });
    for (ModeSummary& mode : modes) mode.behind_best = modes[0].mean_loglik - mode.mean_loglik;
  }
  return modes;
}

std::string summary_detail::QuantityWords(const std::string& quantity, int group) {
  if (quantity == "occupied") return "the number of occupied groups";
  if (quantity == "loglik") return "the log-likelihood";
  return "the " + quantity + " of group " + std::to_string(group);
}

std::string summary_detail::ChainWords(const IntVec& chains) {
  std::string words;
  for (std::size_t k = 0; k < chains.size(); ++k) {
    words += (k == 0 ? "" : k + 1 == chains.size() ? " and " : ", ") + std::to_string(chains[k]);
  }
  return words;
}

namespace {

/// A sign without its words.
MixingSign MakeSign(std::string kind, bool warning, std::string quantity, int group, IntVec chains,
                    double value, double threshold) {
  MixingSign sign;
  sign.kind = std::move(kind);
  sign.warning = warning;
  sign.quantity = std::move(quantity);
  sign.group = group;
  sign.chains = std::move(chains);
  sign.value = value;
  sign.threshold = threshold;
  return sign;
}

}  // namespace

/// The signs that the chains have not mixed, in order of weight, from the chains' agreement and
/// the diagnostics over all chains; sets `signs`, `settled`, `mixed`, `mixing_problem` and
/// `draws_needed`.
///
/// (1) Two chains whose point partitions have an adjusted Rand index below kChainsAgree found
/// different modes: a statement about the answer itself. (2) Fewer than 6 recorded sweeps per
/// chain leave R-hat and ESS undefined. (3) R-hat above `rhat_max` of the label-invariant
/// quantities: the log-likelihood, the number of occupied groups, the weights and sizes of the
/// relabelled groups (infinite when each chain keeps a value of its own). (4) A bulk or tail ESS
/// below `ess_min` per chain. Independent draws give an ESS about their number, with scatter, so
/// a bar is judged only on chains of at least twice as many recorded sweeps; with fewer, a note
/// asks for more instead of a failure. Either way the number asked for is what the draws'
/// efficiency so far needs to reach the bar. (5) A chain in which no observation ever changed
/// group: a note, since its memberships tell nothing about how sure they are. Quantities that
/// never change (R-hat and ESS undefined) are left out. When the chains agree on the groups and
/// the log-likelihood's R-hat is within the bar, (3) and (4) of the groups' sizes, weights and
/// number are notes.
void JudgeMixing(RunSummary& s, const SummaryOptions& o) {
  s.rhat_max = o.rhat_max;
  s.ess_min = o.ess_min;
  s.signs.clear();
  s.draws_needed = 0;
  const int C = static_cast<int>(s.chains.size()), n = s.diagnostic_sweeps;
  const ChainAgreement* worst = nullptr;
  for (const ChainAgreement& pair : s.agreement) {
    if (pair.ari < kChainsAgree && (worst == nullptr || pair.ari < worst->ari)) worst = &pair;
  }
  if (worst != nullptr) {
    MixingSign sign = MakeSign("modes", true, "ari", 0, {worst->chain_a, worst->chain_b},
                               worst->ari, kChainsAgree);
    sign.message = Format(
        "chains %d and %d found different groups (adjusted Rand index of their point "
        "partitions %.3f)",
        worst->chain_a, worst->chain_b, worst->ari);
    s.signs.push_back(sign);
  }
  std::vector<const DiagnosticRow*> rows;
  double loglik_rhat = kNaN;
  for (const DiagnosticRow& row : s.diagnostics) {
    if (row.chain != 0 || row.quantity == "acceptance") continue;
    rows.push_back(&row);
    if (row.quantity == "loglik") {
      loglik_rhat = row.apart ? std::numeric_limits<double>::infinity() : row.rhat;
    }
  }
  // Chains that agree on the groups and on the log-likelihood have found one answer. A few
  // observations that keep a group of their own in each chain still move the R-hat and ESS of the
  // groups' sizes and weights (a size that differs by one observation between chains that each
  // hold it still); those are then notes, with how far the chains' means are apart.
  const bool settled =
      C > 1 && worst == nullptr && !s.agreement.empty() && loglik_rhat <= o.rhat_max;
  s.settled = settled;
  const auto spread = [&](const DiagnosticRow& all) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const DiagnosticRow& row : s.diagnostics) {
      if (row.chain > 0 && row.quantity == all.quantity && row.group == all.group) {
        lo = std::min(lo, row.mean);
        hi = std::max(hi, row.mean);
      }
    }
    return hi >= lo ? hi - lo : kNaN;
  };
  if (n < 6 && !rows.empty()) {
    MixingSign sign = MakeSign("sweeps", true, "sweeps", 0, {}, static_cast<double>(n), 6.0);
    sign.message = Format("only %d recorded sweeps per chain", n);
    s.signs.push_back(sign);
  } else {
    std::vector<MixingSign> rhat, ess;
    for (const DiagnosticRow* row : rows) {
      const std::string what = QuantityWords(row->quantity, row->group);
      if (row->apart || row->rhat > o.rhat_max) {
        const double value = row->apart ? std::numeric_limits<double>::infinity() : row->rhat;
        MixingSign sign = MakeSign("rhat", !(settled && row->quantity != "loglik"), row->quantity,
                                   row->group, {}, value, o.rhat_max);
        sign.chain_spread = spread(*row);
        sign.message = std::isinf(value) ? "each chain keeps its own value of " + what
                                         : Format("R-hat of %s: %.3f", what.c_str(), row->rhat);
        rhat.push_back(sign);
      }
      const bool bulk = !(row->ess_tail < row->ess_bulk);
      const double smallest = bulk ? row->ess_bulk : row->ess_tail;
      if (smallest < o.ess_min * C) {
        const bool judged = n >= 2.0 * o.ess_min;
        MixingSign sign = MakeSign(judged ? "ess" : "few_draws",
                                   judged && !(settled && row->quantity != "loglik"), row->quantity,
                                   row->group, {}, smallest, o.ess_min * C);
        sign.chain_spread = spread(*row);
        sign.ess = bulk ? "bulk" : "tail";
        sign.message = Format("%s ESS of %s: %.0f", sign.ess.c_str(), what.c_str(), smallest);
        ess.push_back(sign);
        // Draws per chain that reach the bar at this efficiency, and at least twice the bar.
        const double per_draw = smallest / (static_cast<double>(n) * C);
        const double needed = std::max(2.0 * o.ess_min, o.ess_min / std::max(per_draw, 1e-9));
        s.draws_needed =
            std::max(s.draws_needed, static_cast<int>(std::min(1e9, std::ceil(needed / 10) * 10)));
      }
    }
    // The worst first: the largest R-hat, the smallest ESS.
    std::stable_sort(rhat.begin(), rhat.end(),
                     [](const MixingSign& a, const MixingSign& b) { return a.value > b.value; });
    std::stable_sort(ess.begin(), ess.end(),
                     [](const MixingSign& a, const MixingSign& b) { return a.value < b.value; });
    s.signs.insert(s.signs.end(), rhat.begin(), rhat.end());
    s.signs.insert(s.signs.end(), ess.begin(), ess.end());
  }
  // A log-likelihood that has not mixed because it still drifts within the chains (their own
  // split R-hat above the bar too): the burn-in was too short, which the note says.
  const bool loglik_warned = std::any_of(s.signs.begin(), s.signs.end(), [](const MixingSign& x) {
    return x.kind == "rhat" && x.warning && x.quantity == "loglik";
  });
  IntVec drifting;
  double drift = 0.0;
  for (const DiagnosticRow& row : s.diagnostics) {
    if (loglik_warned && row.chain > 0 && row.quantity == "loglik" && row.rhat > o.rhat_max) {
      drifting.push_back(row.chain);
      drift = std::max(drift, row.rhat);
    }
  }
  if (!drifting.empty()) {
    MixingSign sign = MakeSign("drift", false, "loglik", 0, drifting, drift, o.rhat_max);
    sign.message = Format("the log-likelihood drifts within chain%s %s (split R-hat up to %.3f)",
                          drifting.size() > 1 ? "s" : "", ChainWords(drifting).c_str(), drift);
    s.signs.push_back(sign);
  }
  IntVec still;
  for (int c = 0; c < C; ++c) {
    if (s.chains[c].moves == 0 && s.chains[c].sweeps > 1) still.push_back(c + 1);
  }
  if (!still.empty()) {
    MixingSign sign = MakeSign("stuck", false, "moves", 0, still, 0.0, 0.0);
    sign.message = still.size() == static_cast<std::size_t>(C) && C > 1
                       ? std::string("no observation changed group in any chain")
                       : Format("no observation changed group in chain%s %s",
                                still.size() > 1 ? "s" : "", ChainWords(still).c_str());
    s.signs.push_back(sign);
  }
  s.mixed = true;
  s.mixing_problem.clear();
  for (const MixingSign& sign : s.signs) {
    if (!sign.warning) continue;
    s.mixed = false;
    s.mixing_problem = sign.message;
    break;
  }
}

}  // namespace velmora::tools
