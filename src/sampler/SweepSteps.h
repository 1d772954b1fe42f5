// The order of the updates of a sweep, written once for both random streams. A draw source (the
// design's stream in Sweep.cpp, the counter-based stream in SweepParallel.cpp) makes the draws
// of each update; the steps that take no draw are made here. The order of the updates fixes the
// order of all draws, and so the chain.
#pragma once

#include <concepts>

#include "base/ArrayHelpers.h"
#include "base/RunError.h"
#include "sampler/Sweep.h"
#include "sampler/Velmora_Funcs.h"

namespace velmora {

/// What a sweep asks of a source of draws: one call per update, each drawing what that update
/// draws. `MissingContinuous` completes the latent-data update with the missing continuous
/// entries (a source that draws them with each observation's latent values does nothing there).
template <typename Source>
concept SweepDrawSource = requires(Source source, SweepState& s, int threads, int moves,
                                   SplitMergeTally* tally, IntegratedTally* integrated) {
  source.PairMoves(s, moves, tally);
  source.Allocations(s, threads);
  source.MarginalAllocations(s, threads);
  source.BlockedScores(s, threads);
  source.Weights(s);
  source.ThresholdsAndLatent(s, threads);
  source.Thresholds(s, threads);
  source.CollapsedAllocations(s, threads);
  source.IntegratedMoves(s, threads, integrated);
  source.MissingContinuous(s);
  source.Precisions(s, threads);
  source.Scores(s, threads);
  source.Loadings(s, threads);
};

/// Labels and sizes of the groups from the allocation matrix.
inline void LabelsAndSizes(params& pars) {
  map(pars.Alloc, pars.ind);
  table(pars.ind, pars.ng);
}

/// The sweep's first steps with `Allocation::kMarginal` and `kCollapsed`: a blocked Gibbs draw of
/// (groups, scores) given everything else. The groups come from their distribution with the
/// scores integrated out, then the scores from their full conditional given the new groups (with
/// the loadings, precisions and latent data they would read anyway). Observations are independent
/// given the parameters, so this is an exact draw from the joint conditional of all groups and
/// scores, and the posterior is invariant. The means are then recomputed from the new scores,
/// before the thresholds, the latent data and the precisions read them. The means of the
/// previous sweep are never read, so they are not computed first.
template <SweepDrawSource Source>
void BlockedGroupsAndScores(SweepState& s, Source& draws, int threads) {
  draws.MarginalAllocations(s, threads);
  LabelsAndSizes(s.pars);
  draws.BlockedScores(s, threads);
  RebuildThetaTil(s.pars);
  GroupMeans(s.layout, s.pars, threads);
}

/// One sweep with the draws of `draws`; see SampleParameters.
template <SweepDrawSource Source>
void SweepSteps(SweepState& s, Source& draws, const SamplerOptions& options) {
  const Layout& layout = s.layout;
  params& pars = s.pars;
  const int threads = options.threads;
  // Moves of many observations at once, each exact for the posterior on its own (SplitMerge.h),
  // before the sweep: the sweep's first step recomputes the group means they leave stale. Their
  // draws come first, in the order SplitMergeMoves states.
  if (options.split_merge > 0) draws.PairMoves(s, options.split_merge, options.split_merge_tally);
  switch (options.allocation) {
    case Allocation::kConditional:
      GroupMeans(layout, pars, threads);
      draws.Allocations(s, threads);
      LabelsAndSizes(pars);
      draws.Weights(s);
      draws.ThresholdsAndLatent(s, threads);
      break;
    case Allocation::kMarginal:
      BlockedGroupsAndScores(s, draws, threads);
      draws.Weights(s);
      draws.ThresholdsAndLatent(s, threads);
      break;
    case Allocation::kCollapsed:
      BlockedGroupsAndScores(s, draws, threads);
      draws.Weights(s);
      // After the threshold move, which judges its proposal with the latent values integrated
      // out, the latent values must be drawn again before anything reads them. Here they are
      // drawn together with the groups: each group from its distribution given the scores with
      // the ordinal and nominal latent values integrated out, then those latent values given the
      // new group. That is one exact draw of (groups, latent values) given everything else, in
      // place of the latent-data update, so an observation is no longer held in its group by
      // latent values drawn around that group's means. The means need no update: they depend on
      // the scores and loadings only. A missing ordinal or nominal entry adds nothing to the
      // allocation probabilities; a missing continuous one enters them with its current value.
      if (layout.CnsIndx != layout.OrdIndx) draws.Thresholds(s, threads);
      draws.CollapsedAllocations(s, threads);
      LabelsAndSizes(pars);
      break;
    case Allocation::kIntegrated:
      // The moves replace the allocation step; each leaves the posterior invariant on its own
      // (IntegratedMove.h), so the sweep is the conditional one with its allocation step
      // swapped. They change the scores, so the means are computed after them, from the new
      // scores, before the thresholds and the latent data read them. The latent values they draw
      // are drawn again there, given the new thresholds.
      draws.IntegratedMoves(s, threads, options.integrated_tally);
      LabelsAndSizes(pars);
      RebuildThetaTil(pars);
      GroupMeans(layout, pars, threads);
      draws.Weights(s);
      draws.ThresholdsAndLatent(s, threads);
      break;
  }
  // The missing continuous entries complete the latent-data step, given the groups just drawn.
  draws.MissingContinuous(s);
  if (layout.CnsIndx != 0) draws.Precisions(s, threads);
  draws.Scores(s, threads);
  RebuildThetaTil(pars);
  draws.Loadings(s, threads);
  RebuildA(pars);
}

}  // namespace velmora
