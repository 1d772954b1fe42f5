// The summary as text for people: the answer first, then the signs on mixing and the notes.
#include "summary/SummaryInternal.h"

#include <algorithm>
#include <cmath>

namespace velmora::tools {

using namespace summary_detail;

namespace {

/// The report's lines on mixing after the answer (the modes' warning leads the report): R-hat,
/// then the effective sample size, then chains whose memberships never move; each names the
/// quantity, its figure and the threshold, the worst first, and says what to do.
std::string FormatMixingSigns(const RunSummary& s) {
  // Grows line by line in the order of the blocks below; agreeing also reads it back to see what
  // has already been said, so moving the R-hat and ESS notes changes their wording.
  std::string text;
  const int C = static_cast<int>(s.chains.size());
  // The signs of a kind: the warnings, or (warning false) the notes.
  const auto of_kind = [&](const char* kind, bool warning = true) {
    // Pointers into s.signs, valid because s outlives the call and is not modified. The order of
    // s.signs is kept and nothing here sorts, so the signs must arrive with the worst of each kind
    // first: the callers take element 0 as the worst.
    std::vector<const MixingSign*> signs;
    for (const MixingSign& sign : s.signs) {
      if (sign.kind == kind && sign.warning == warning) signs.push_back(&sign);
    }
    return signs;
  };
  // The worst sign, and the next few named after it.
  const auto others = [](const std::vector<const MixingSign*>& signs, auto&& figure) {
    std::string list;
    // The cap of 4 includes element 0, which the caller's sentence has already named, so at most
    // three more are listed. With 6 signs, 1 to 3 are named and " and 2 more" follows; with one
    // sign the list stays empty.
    const std::size_t shown = std::min<std::size_t>(signs.size(), 4);
    for (std::size_t k = 1; k < shown; ++k) {
      // A list that is not empty begins with "; ", which suits text inside an open bracket. Code
      // that opens its own bracket drops those two characters, so the separator's length must stay
      // at two.
      list += (k == 1 ? "; also " : ", ") + QuantityWords(signs[k]->quantity, signs[k]->group) +
              " " + figure(*signs[k]);
    }
    if (signs.size() > shown) list += Format(" and %zu more", signs.size() - shown);
    return list;
  };
  // The sign serves as a flag here: the figures come from the summary. With an ess_min of 100, the
  // line would ask for an ESS of 100 per chain and at least 200 sweeps.
  if (const auto few = of_kind("sweeps"); !few.empty()) {
    text += Format(
        "WARNING: chains have not mixed: only %d recorded sweeps per chain, too few to judge "
        "(R-hat and ESS need at least 6; an ESS of %g per chain needs at least %g): run "
        "longer or record more sweeps (--Thin)\n",
        s.diagnostic_sweeps, s.ess_min, 2 * s.ess_min);
  }
  if (const auto rhat = of_kind("rhat"); !rhat.empty()) {
    const MixingSign& worst = *rhat[0];
    const std::string what = QuantityWords(worst.quantity, worst.group);
    // An infinite R-hat is spelled out as "Inf", because printf-style formatting would write it as
    // "inf".
    const std::string also = others(rhat, [](const MixingSign& x) {
      return std::isinf(x.value) ? std::string("Inf") : Format("%.3f", x.value);
    });
    // Two shapes of one sentence. For an infinite R-hat the bracket is already open, so the list
    // goes in with its "; ". Otherwise the list gets its own brackets and loses the first two
    // characters, as in "is 1.200, above 1.1 (also ... 1.150)". The test for empty must guard the
    // + 2, which would point past the end of an empty string.
    text += "WARNING: chains have not mixed: " +
            (std::isinf(worst.value)
                 ? Format("each chain keeps its own value of %s (R-hat Inf, above %g%s)",
                          what.c_str(), s.rhat_max, also.c_str())
                 : Format("R-hat of %s is %.3f, above %g%s%s%s", what.c_str(), worst.value,
                          s.rhat_max, also.empty() ? "" : " (",
                          also.empty() ? "" : also.c_str() + 2, also.empty() ? "" : ")")) +
            ": run longer or compare more chains (diagnostics.csv)\n";
  }
  // The kind of ESS goes before the number, since signs in one list may differ in it. Shared by
  // the warning and by both notes on ESS.
  const auto ess_figure = [](const MixingSign& x) {
    return Format("%s %.0f", x.ess.c_str(), x.value);
  };
  if (const auto ess = of_kind("ess"); !ess.empty()) {
    const MixingSign& worst = *ess[0];
    // The threshold printed is the sign's own total, explained in brackets as ess_min for each of
    // C chains. The strings behind the c_str() calls are temporaries that live until the end of
    // this statement, so the pointers must not be kept beyond it.
    text += Format(
        "WARNING: effective sample size too small: %s ESS of %s is %.0f, below %g (%g per chain "
        "of %d%s): the draws are too autocorrelated for their intervals; at this efficiency "
        "record at least %d sweeps per chain (diagnostics.csv)\n",
        worst.ess.c_str(), QuantityWords(worst.quantity, worst.group).c_str(), worst.value,
        worst.threshold, s.ess_min, C, others(ess, ess_figure).c_str(), s.draws_needed);
  }
  // Chains that agree on the groups and the log-likelihood: the groups' R-hat and ESS as notes,
  // with how far apart the chains' means are.
  const auto agreeing = [&](const std::vector<const MixingSign*>& signs, const std::string& sign,
                            const std::string& advice) {
    // Needs at least one sign; both callers test for that first.
    const MixingSign& worst = *signs[0];
    const std::string what = QuantityWords(worst.quantity, worst.group);
    // Sizes and occupied groups are counts and get a unit after their spread; other quantities are
    // printed as bare numbers.
    const char* unit = worst.quantity == "size"       ? " observations"
                       : worst.quantity == "occupied" ? " groups"
                                                      : "";
    // The long explanation is given once. If the text already holds its opening words, as when the
    // R-hat note came before the ESS note, this one starts with "for the same reason". The phrase
    // searched for must match the opening of the literal below word for word, or the explanation
    // is repeated.
    const std::string why =
        text.find("Note: the chains agree on the groups") != std::string::npos
            ? "Note: for the same reason, " + sign
            : Format(
                  "Note: the chains agree on the groups (adjusted Rand index at least %.1f for "
                  "every pair) and on the log-likelihood (R-hat at most %g), but %s: a few "
                  "observations are grouped differently in each chain",
                  kChainsAgree, s.rhat_max, sign.c_str());
    return why + Format(", and the chains' means of %s differ by %.3g%s%s (diagnostics.csv)\n",
                        what.c_str(), worst.chain_spread, unit, advice.c_str());
  };
  // "the weight of group 1 1.020" after the first: the others' words and figures, in brackets.
  const auto bracketed = [](const std::string& also) {
    // Turns "; also A 1.020, B 1.015" into " (also A 1.020, B 1.015)"; an empty list gives no
    // brackets.
    return also.empty() ? also : " (" + also.substr(2) + ")";
  };
  // From here on the notes are picked, with warning false. Whether a sign is a warning or a note
  // was settled before this function; no agreement between chains is tested here, although the
  // note's wording asserts it.
  if (const auto rhat = of_kind("rhat", false); !rhat.empty()) {
    const MixingSign& worst = *rhat[0];
    const std::string also = others(rhat, [](const MixingSign& x) {
      return std::isinf(x.value) ? std::string("Inf") : Format("%.3f", x.value);
    });
    text += agreeing(
        rhat,
        Format("R-hat of %s is %s, above %g", QuantityWords(worst.quantity, worst.group).c_str(),
               std::isinf(worst.value) ? "Inf" : Format("%.3f", worst.value).c_str(), s.rhat_max) +
            bracketed(also),
        "");
  }
  if (const auto ess = of_kind("ess", false); !ess.empty()) {
    const MixingSign& worst = *ess[0];
    // The advice is passed apart from the sign because it belongs at the end, after the spread of
    // the means. The R-hat note passes an empty string there.
    text += agreeing(
        ess,
        Format("the %s ESS of %s is %.0f, below %g", worst.ess.c_str(),
               QuantityWords(worst.quantity, worst.group).c_str(), worst.value, worst.threshold) +
            bracketed(others(ess, ess_figure)),
        Format("; record at least %d sweeps per chain for tighter intervals of them",
               s.draws_needed));
  }
  // Here the shortage is in the draws, so the sentence leads with the sweeps per chain and gives
  // the ESS found as supporting detail.
  if (const auto few = of_kind("few_draws", false); !few.empty()) {
    const MixingSign& worst = *few[0];
    text += Format(
        "Note: too few recorded draws to judge the effective sample size: %d per chain, where an "
        "ESS of %g per chain needs at least %g (%s ESS of %s is %.0f of %g%s): record at "
        "least %d per chain\n",
        s.diagnostic_sweeps, s.ess_min, 2 * s.ess_min, worst.ess.c_str(),
        QuantityWords(worst.quantity, worst.group).c_str(), worst.value, worst.threshold,
        others(few, ess_figure).c_str(), s.draws_needed);
  }
  // One sign covers all drifting chains through its list, so the first is enough. With several
  // chains its single value is worded as "up to", so it has to be the largest among them.
  if (const auto drift = of_kind("drift", false); !drift.empty()) {
    const MixingSign& sign = *drift[0];
    const bool one = sign.chains.size() == 1;
    text += Format(
        "Note: the log-likelihood drifts within chain%s %s (%s own split R-hat %s%.3f, above %g): "
        "%s had not settled when sampling began; lengthen --Burnin (loglik.csv has each chain's "
        "trace)\n",
        one ? "" : "s", ChainWords(sign.chains).c_str(), one ? "its" : "their", one ? "" : "up to ",
        sign.value, s.rhat_max, one ? "the chain" : "the chains");
  }
  if (const auto stuck = of_kind("stuck", false); !stuck.empty()) {
    const MixingSign& sign = *stuck[0];
    // Compares counts, not the chains themselves, so the list must hold no chain twice. A single
    // chain that is stuck also counts as all chains: 1 equals C, and the wording is "in any
    // chain".
    const bool every = static_cast<int>(sign.chains.size()) == C;
    // Both sentences stop without a full stop or line break, because the advice appended next
    // closes either of them.
    text += every ? std::string(
                        "Note: no observation changed group from one recorded sweep to the next "
                        "in any chain: memberships that never move say nothing about how sure "
                        "they are")
                  : Format(
                        "Note: no observation changed group from one recorded sweep to the next "
                        "in chain%s %s: its memberships say nothing about how sure they are",
                        sign.chains.size() > 1 ? "s" : "", ChainWords(sign.chains).c_str());
    text +=
        " (run longer, try --allocation marginal or collapsed, or compare chains from other "
        "starts)\n";
  }
  return text;
}

/// "1 3 4": the chains of a list.
std::string ChainList(const IntVec& chains) {
  // Numbers are printed as they stand, so callers must pass chains counted from 1; an empty list
  // gives an empty string.
  std::string list;
  for (int c : chains) list += (list.empty() ? "" : " ") + std::to_string(c);
  return list;
}

/// Chains that found different modes: which found which, and how far apart they are.
std::string FormatModes(const RunSummary& s, bool best_only) {
  std::string text;
  // With a single mode, or without a log-likelihood to rank by, there is nothing to tell apart and
  // the text stays empty.
  if (s.has_loglik && s.modes.size() > 1) {
    text += Format(
        "Modes: the chains found %zu different partitions (chains whose point partitions have an "
        "adjusted Rand index of at least %.1f, linked, are one mode), ranked by the mean "
        "log-likelihood of their recorded sweeps:",
        s.modes.size(), kChainsAgree);
    // The position in s.modes is the rank that is printed, so the modes must already be sorted
    // with the best first. Mode 1 has no distance to show; the later ones add how far they lie
    // below it.
    for (std::size_t m = 0; m < s.modes.size(); ++m) {
      const ModeSummary& mode = s.modes[m];
      text += Format("%s mode %zu (chain%s %s) %.4f", m == 0 ? "" : ";", m + 1,
                     mode.chains.size() > 1 ? "s" : "", ChainList(mode.chains).c_str(),
                     mode.mean_loglik);
      if (m > 0) text += Format(", %.4f below mode 1", mode.behind_best);
    }
    text += " (modes.csv)\n";
    // Under stacking the answer is neither mode 1's alone nor an even pooling. FormatChainWeights
    // describes it next, so the sentence on the answer is left out here.
    if (s.pool_stacked) return text;
    text += best_only
                ? "The answer below is mode 1's alone, from chain" +
                      std::string(s.modes[0].chains.size() > 1 ? "s " : " ") +
                      ChainList(s.modes[0].chains) +
                      ": the other chains are left out of the point estimate, memberships, "
                      "groups, profiles and parameters (--pool all pools every chain)\n"
                : std::string(
                      "The answer below pools every chain (--pool all), the modes' partitions "
                      "together\n");
  }
  return text;
}

/// Under --pool stacked: the chains' weights, and what the answer below is.
std::string FormatChainWeights(const RunSummary& s) {
  if (!s.pool_stacked) return "";
  std::string text = "Chains weighted by stacking:";
  // Weights are stored in chain order, so the index plus 1 is the chain's number. Two decimals
  // mean that a small weight can show as 0.00 without being zero.
  for (std::size_t c = 0; c < s.chain_weight.size(); ++c) {
    text += Format("%s %zu %.2f", c == 0 ? "" : ",", c + 1, s.chain_weight[c]);
  }
  text +=
      " (chain_weights.csv): the point estimate, memberships, groups, profiles and parameters "
      "below weigh each recorded sweep by its chain's weight over its chain's sweeps (a chain of "
      "weight 0 is left out); the diagnostics take every chain alike\n";
  return text;
}

/// The groups of the point estimate, their weights and sizes, the uncertain memberships and the
/// point estimate's loss.
std::string FormatGroups(const RunSummary& s, int pooled_chains, bool best_only) {
  std::string text;
  const int C = static_cast<int>(s.chains.size());
  // Says which chains the sweeps come from, and stays empty for a single chain, where there is
  // nothing to add.
  std::string of_chains;
  if (best_only) {
    // Rebuilds the list from the pooled flags, adding 1 to each index for ChainList. With chains 1
    // and 3 pooled out of 4 this gives " of 2 of the 4 chains (1 3)".
    IntVec pooled;
    for (int c = 0; c < C; ++c) {
      if (s.chains[c].pooled) pooled.push_back(c + 1);
    }
    of_chains = Format(" of %d of the %d chains (%s)", pooled_chains, C, ChainList(pooled).c_str());
  } else if (C > 1) {
    of_chains = Format(" of %d chains", C);
  }
  // Comes after the count of chains, as in " of 3 chains, weighted by stacking".
  if (s.pool_stacked) of_chains += ", weighted by stacking";
  text += Format(
      "Groups: %d in the point estimate (the run allows G %d); N %d observations, %d "
      "recorded sweeps%s\n",
      s.point.groups, s.G, s.N, s.pooled_draws, of_chains.c_str());
  text += "  group  estimate  weight (90% interval)     size over sweeps (90% interval)\n";
  // Runs over all G groups the run allows, not just those of the point estimate, so a group can
  // have a row with an estimate of 0. s.groups must hold at least G entries.
  for (int g = 0; g < s.G; ++g) {
    const GroupSummary& gs = s.groups[g];
    text += Format("  %5d  %8d  %.3f (%.3f to %.3f)     %.1f (%.0f to %.0f)\n", g + 1,
                   gs.point_size, gs.weight.mean, gs.weight.q05, gs.weight.q95, gs.size.mean,
                   gs.size.q05, gs.size.q95);
  }
  // Recovers the count from the share. Rounding is needed, since the product can fall just short
  // of a whole number: 0.29 * 100 is 28.999999999999996 in double, which a plain cast would turn
  // into 28.
  const int uncertain = static_cast<int>(std::lround(s.uncertain_share * s.N));
  // The limit of 0.1 is fixed text here, so it has to follow whatever limit uncertain_share was
  // computed with.
  text += Format(
      "Uncertain memberships: %d of %d observations (%.1f%%) have an uncertainty "
      "above 0.1 (1 - their largest group probability)\n",
      uncertain, s.N, 100.0 * s.uncertain_share);
  // Gives both losses of the point estimate beside those of the best single recorded partition;
  // lower is better for each. best_chain and best_sweep are printed without adding 1, so they must
  // already be numbered as the reader should see them.
  text += Format(
      "Point estimate: expected Variation of Information %.4f bits, Binder loss %.4f; "
      "best recorded partition (chain %d, recorded sweep %d): %.4f bits, %.4f\n",
      s.point.loss.vi, s.point.loss.binder, s.best_chain, s.best_sweep, s.point.best.loss.vi,
      s.point.best.loss.binder);
  return text;
}

/// The variables removed and retained, by type; with chains that kept different variables, those
/// retained in every chain, in some and in none.
std::string FormatSelection(const RunSummary& s) {
  std::string text;
  const int C = static_cast<int>(s.chains.size());
  // Index 0 is continuous, 1 ordinal and 2 nominal; the messages below rely on this order.
  int kept[3] = {0, 0, 0}, all[3] = {0, 0, 0};
  for (const VariableInfo& var : s.variables) {
    const int k = var.type == VariableType::kContinuous ? 0
                  : var.type == VariableType::kOrdinal  ? 1
                  : var.type == VariableType::kNominal  ? 2
                                                        : -1;
    // Variables of other types count in neither array, so the three totals can add up to less than
    // J_input.
    if (k < 0) continue;
    ++all[k];
    kept[k] += var.retained ? 1 : 0;
  }
  // When the chains kept the same variables, two lists say it all: removed and retained. Otherwise
  // a variable can also be kept by part of the chains, which needs the third list of the other
  // branch.
  if (s.same_selection) {
    text += Format(
        "Selection: %zu of %d variables removed, %zu retained (continuous %d of %d, "
        "ordinal %d of %d, nominal %d of %d retained)\n",
        s.removed.size(), s.J_input, s.retained.size(), kept[0], all[0], kept[1], all[1], kept[2],
        all[2]);
    text += s.removed.empty() ? std::string("Variables removed: none\n")
                              : "Variables removed (" + std::to_string(s.removed.size()) +
                                    "):" + NameList(s, s.removed, "selection.csv") + "\n";
    text += "Variables retained (" + std::to_string(s.retained.size()) +
            "):" + NameList(s, s.retained, "selection.csv") + "\n";
  } else {
    IntVec none, some;
    for (const VariableInfo& var : s.variables) {
      // Each variable falls in one of three sets. With three chains, one kept by 0 goes to none
      // and one kept by 2 goes to some; one kept by all 3 has retained set and appears in
      // s.retained. The test on retained keeps the last kind out of some.
      if (var.chains_retained == 0) none.push_back(var.number);
      if (var.chains_retained > 0 && !var.retained) some.push_back(var.number);
    }
    std::string kept_by;
    for (int c = 0; c < C; ++c) {
      // The word "kept" is written once, for the first chain: "chain 1 kept 5, chain 2 6".
      kept_by += Format(c == 0 ? "chain %d kept %d" : ", chain %d %d", c + 1, s.chains[c].J);
    }
    text += Format(
        "Selection: the chains disagree (%s of %d variables): %zu retained in every chain "
        "(continuous %d of %d, ordinal %d of %d, nominal %d of %d), %zu in some chains only, "
        "%zu in none\n",
        kept_by.c_str(), s.J_input, s.retained.size(), kept[0], all[0], kept[1], all[1], kept[2],
        all[2], some.size(), none.size());
    text += "Variables retained in some chains only (" + std::to_string(some.size()) +
            "):" + NameList(s, some, "selection.csv") + " (chains_retained in selection.csv)\n";
    text += none.empty() ? std::string("Variables removed in every chain: none\n")
                         : "Variables removed in every chain (" + std::to_string(none.size()) +
                               "):" + NameList(s, none, "selection.csv") + "\n";
    text += "Variables retained in every chain (" + std::to_string(s.retained.size()) +
            "):" + NameList(s, s.retained, "selection.csv") + "\n";
  }
  return text;
}

/// The acceptance of the threshold moves, from the chains' logs.
std::string FormatThresholdMoves(const RunSummary& s) {
  std::string text;
  const int C = static_cast<int>(s.chains.size());
  DoubleVec rates;
  bool any_log = false;
  for (const DiagnosticRow& row : s.diagnostics) {
    // NaN means must stay out, because comparisons with NaN are false and would upset the minimum
    // and maximum. The number of rows taken is printed as a number of variables, so each must
    // stand for a different variable.
    if (row.quantity == "acceptance" && row.chain == 0 && !std::isnan(row.mean)) {
      rates.push_back(row.mean);
    }
  }
  for (const ChainSummary& chain : s.chains) any_log = any_log || chain.has_log;
  // The order of the cases matters: first no log at all, then rates to summarise, then logs that
  // gave no rates. The second test also ensures that the iterators dereferenced below point at an
  // element.
  if (!any_log) {
    text += "Threshold moves: not summarised (no --log, and no velmora.log in the run folder)\n";
  } else if (!rates.empty()) {
    text += Format(
        "Threshold moves accepted per sampling sweep (%zu variables): min %.3f median "
        "%.3f max %.3f\n",
        rates.size(), *std::min_element(rates.begin(), rates.end()), Median(rates),
        *std::max_element(rates.begin(), rates.end()));
  } else {
    bool counts = false;
    for (const ChainSummary& chain : s.chains) counts = counts || !chain.accepted.empty();
    // Without rates there are two cases. If no chain has acceptance counts, there were no
    // threshold moves to report. If some have counts, nothing is said here, and the loop below
    // explains it for the chains whose number of sweeps is unknown.
    if (!counts) {
      text += "Threshold moves: none (no ordinal variable with more than two categories)\n";
    }
  }
  for (int c = 0; c < C; ++c) {
    const ChainSummary& chain = s.chains[c];
    // A MaxIter of 0 stands for an unknown number of sweeps, so counts cannot be turned into
    // rates. This is checked per chain, so the line can also appear beneath rates that were
    // printed above.
    if (chain.MaxIter == 0 && !chain.accepted.empty()) {
      text += Format(
          "Threshold moves%s: %zu acceptance counts in %s, but no rates: the number "
          "of sampling sweeps is unknown (%s has no RunOptions.txt; give --MaxIter)\n",
          C > 1 ? Format(" of chain %d", c + 1).c_str() : "", chain.accepted.size(),
          chain.log.c_str(), chain.output_dir.c_str());
    }
  }
  return text;
}

/// Agreement with a simulation's true groups and separating variables.
std::string FormatTruth(const RunSummary& s) {
  std::string text;
  const int C = static_cast<int>(s.chains.size());
  if (s.has_truth) {
    text += Format(
        "Adjusted Rand index with the true groups: point estimate %.4f; recorded "
        "sweeps %.4f (mean over %d)",
        s.point_ari, s.mean_ari, s.pooled_draws);
    // A single chain's start goes on the same line, as the sweeps' mean there is already that
    // chain's. With several chains each gets its own line below, with its start if it has one.
    if (C == 1 && s.chains[0].has_start) text += Format("; start %.4f", s.chains[0].start_ari);
    text += "\n";
    if (C > 1) {
      for (int c = 0; c < C; ++c) {
        const ChainSummary& chain = s.chains[c];
        text += Format("  chain %d: recorded sweeps %.4f", c + 1, chain.mean_ari);
        if (chain.has_start) text += Format("; start %.4f", chain.start_ari);
        text += "\n";
      }
    }
    // When the chains kept different variables, "kept" and "removed" need a rule, which the
    // bracket states: a variable that even one chain dropped counts as removed.
    text += Format(
        "Selection against the truth%s: non-separating variables removed %d and kept "
        "%d (of %d); separating variables removed %d (of %d)\n",
        s.same_selection ? "" : " (kept: retained in every chain; removed: in some chain)",
        s.removed_nonseparating, s.kept_nonseparating, s.nonseparating, s.removed_separating,
        s.separating);
  }
  return text;
}

/// The run's dimensions after the selection.
std::string FormatRun(const RunSummary& s) {
  std::string text;
  const int C = static_cast<int>(s.chains.size());
  // J, D, CnsIndx and OrdIndx depend on which variables were kept, so one set of figures holds for
  // the run only if the selections match. Otherwise N, Q and G are given once and the rest per
  // chain.
  if (s.same_selection) {
    text += Format(
        "Run: N %d, J %d, D %d, Q %d, G %d, CnsIndx %d, OrdIndx %d after the selection; "
        "%d recorded sweeps\n",
        s.N, s.J, s.D, s.Q, s.G, s.CnsIndx, s.OrdIndx, s.draws);
  } else {
    text += Format("Run: N %d, Q %d, G %d; after the selection", s.N, s.Q, s.G);
    for (int c = 0; c < C; ++c) {
      const ChainSummary& chain = s.chains[c];
      text += Format("%s chain %d J %d, D %d, CnsIndx %d, OrdIndx %d", c == 0 ? "" : ";", c + 1,
                     chain.J, chain.D, chain.CnsIndx, chain.OrdIndx);
    }
    text += Format("; %d recorded sweeps\n", s.draws);
  }
  if (s.has_missing) {
    // The three counts are in the order continuous, ordinal, nominal and their sum is the total.
    // The number for imputed.csv is a separate count, which covers entries of retained variables
    // and so may be smaller than the total.
    text += Format(
        "Missing entries: %d in the data (continuous %d, ordinal %d, nominal %d), drawn in "
        "every sweep; imputed.csv gives the %zu of retained variables (means, category "
        "shares)\n",
        s.missing[0] + s.missing[1] + s.missing[2], s.missing[0], s.missing[1], s.missing[2],
        s.imputed.size());
  }
  return text;
}

}  // namespace

// Joins the sections in reading order: what the answer is based on, the answer, the reasons to
// doubt it, then the details. The helpers return finished lines, or an empty string when they do
// not apply, so they can be joined without tests here.
std::string FormatSummary(const RunSummary& s) {
  std::string text;
  const int C = static_cast<int>(s.chains.size());
  int pooled_chains = 0;
  for (const ChainSummary& chain : s.chains) pooled_chains += chain.pooled ? 1 : 0;
  // True when some chains were left out of the answer for lying outside mode 1, as with 3 pooled
  // chains of 4. Stacking is excluded because it weighs the chains instead, and FormatChainWeights
  // explains that. FormatModes and FormatGroups must get the same value, or their accounts of the
  // answer would conflict.
  const bool best_only = pooled_chains < C && !s.pool_stacked;
  // The modes of the chains, when they differ, come first.
  text += FormatModes(s, best_only);
  text += FormatChainWeights(s);
  // Chains that found different groups make the pooled groups below no answer: said first.
  if (s.groups_differ && best_only) {
    text += "WARNING: chains have not mixed: " + s.mixing_problem +
            ": the groups below are those of mode 1's chains only; run longer or compare more "
            "chains (every pair of chains in chain_agreement.csv)\n";
  } else if (s.groups_differ) {
    text += "WARNING: chains have not mixed: " + s.mixing_problem +
            (s.pool_stacked ? ": the groups below pool partitions that differ, weighted by "
                              "stacking; run longer or compare more chains "
                            : ": the groups below pool partitions that differ; run longer or "
                              "compare more chains ") +
            std::string("(every pair of chains in chain_agreement.csv)\n");
  }
  text += FormatGroups(s, pooled_chains, best_only);
  text += FormatMixingSigns(s);
  for (int c : s.unfinished) {
    // The entries of s.unfinished are indices from 0, unlike the chain numbers in a mode's list,
    // so 1 is added for printing.
    const ChainSummary& chain = s.chains[static_cast<std::size_t>(c)];
    text += Format(
        "WARNING: chain %d (%s) has not finished (its folder holds checkpoint.bin): only its "
        "%d recorded sweeps so far are summarised; continue it with velmora --resume\n",
        c + 1, chain.output_dir.c_str(), chain.sweeps);
  }
  text += FormatSelection(s);
  // These figures cover all C chains, even when the answer above comes from mode 1's chains alone.
  text += Format(
      "Diagnostics over %d chain%s of %d sweeps: largest R-hat %.3f, smallest bulk "
      "ESS %.0f, smallest tail ESS %.0f (diagnostics.csv)\n",
      C, C > 1 ? "s" : "", s.diagnostic_sweeps, s.largest_rhat, s.smallest_bulk, s.smallest_tail);
  if (s.has_loglik) {
    // The bracket tells which variables were scored: an empty loglik_variable means those retained
    // in every chain, otherwise those the user listed. The means are comparable between chains
    // because all are scored on the same variables.
    text += Format(
        "Log-likelihood of the observed data (%d variables %s), mean over %s:", s.loglik_variables,
        s.loglik_variable.empty() ? "retained in every chain" : "listed by --variables",
        s.loglik_subset ? "the scored sweeps (--loglik-sweeps)" : "the recorded sweeps");
    for (int c = 0; c < C; ++c) {
      text += Format("%s chain %d %.4f", c == 0 ? "" : ",", c + 1, s.chains[c].mean_loglik);
    }
    text += " (loglik.csv)\n";
  }
  text += FormatThresholdMoves(s);
  text += FormatTruth(s);
  text += FormatRun(s);
  // Remaining notes come last, one to a line; they must arrive without the "Note: " prefix or a
  // final line break, since both are added here.
  for (const std::string& note : s.notes) text += "Note: " + note + "\n";
  return text;
}

}  // namespace velmora::tools
