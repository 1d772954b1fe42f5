// One Gibbs sweep over the mixed-type mixture of factor analysers: every update of
// Velmora_Funcs.h in the fixed order that the chain depends on, on either random stream.
#pragma once

#include <span>

#include "base/Mem.h"
#include "model/SamplerKinds.h"
#include "model/Velmora_structs.h"
#include "random/CounterStream.h"
#include "random/Stream.h"
#include "sampler/IntegratedMove.h"
#include "sampler/SplitMerge.h"

namespace velmora {

/// How the sampler runs, beyond the model.
struct SamplerOptions {
  /// Threads for the computations of a sweep that take no random draw (on the parallel stream,
  /// for every update); the result is the same for every value.
  int threads = 1;
  /// How a sweep draws the groups.
  Allocation allocation = Allocation::kConditional;
  /// Pair moves (SplitMergeMoves) at the start of each sweep; 0 for none.
  int split_merge = 0;
  /// Where the pair moves are counted; none when null.
  SplitMergeTally* split_merge_tally = nullptr;
  /// Where the moves of `Allocation::kIntegrated` are counted; none when null.
  IntegratedTally* integrated_tally = nullptr;
};

/// What a sweep reads (the layout, the hyper-parameters, the prior precision of the scores, the
/// threshold proposal deviations) and what it updates (the sampler state, the thresholds, the
/// accepted threshold proposals): a view of the run's state (RunState::ForSweep).
struct SweepState {
  const Layout& layout;
  const priors& prior;
  const DoubleMat& Iq;
  params& pars;
  DoubleMat& GamMat;
  std::span<const double> sig_MH;
  std::span<int> MHcount;
};

/// One Gibbs sweep in its fixed order, its draws from `stream` in the order its loops give:
/// group means, allocations, labels and sizes, weights, thresholds, latent data (the missing
/// continuous entries last, Missing.h), continuous precisions, factor scores, loadings. With
/// `Allocation::kMarginal` the sweep begins instead with the allocations drawn with the scores
/// integrated out, the labels and sizes, the scores given the new groups and the group means
/// from those scores; the weights and every later step follow unchanged. With
/// `Allocation::kCollapsed` the sweep begins as with kMarginal, and the latent-data update is
/// replaced by `AllocCollapsedFunc` followed by the labels and sizes. With
/// `Allocation::kIntegrated` the sweep begins with the moves of IntegratedMoves, the labels and
/// sizes and the group means from the new scores; the weights and every later step follow
/// unchanged. With `split_merge` > 0 the sweep is preceded by that many pair moves of
/// SplitMergeMoves (and, when one of them changed the groups, their draws of the intercepts,
/// scores and weights).
void SampleParameters(SweepState& state, Stream& stream, const SamplerOptions& options = {});

/// The same sweep with the draws of `counter` (for sweep number counter.sweep, which it then
/// advances by one): the updates, their order, their conditionals and the options are those
/// above; only the source of the draws and the samplers differ: each item of each update (an
/// observation's group, latent values or scores, an ordinal variable's threshold move, a
/// continuous column's precision, a row of loadings) draws from its own place in the stream
/// (DrawStep), and all items of an update are drawn on options.threads threads, so that the chain
/// is the same for every number of threads. The pair moves have no draws on this stream: a
/// `split_merge` > 0 stops the run.
void SampleParameters(SweepState& state, CounterStream& counter,
                      const SamplerOptions& options = {});

}  // namespace velmora
