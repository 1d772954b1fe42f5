// One Gibbs sweep over the mixed-type mixture of factor analysers: every update of
// Velmora_Funcs.h in the fixed order that the chain depends on.
#pragma once

#include <span>

#include "Mem.h"
#include "SplitMerge.h"
#include "Stream.h"
#include "Velmora_structs.h"

namespace velmora {

/// How a sweep draws the groups.
enum class Allocation {
  /// Each observation's group given its factor scores (the program's default step).
  kConditional,
  /// Each observation's group with its factor scores integrated out, then the scores given the
  /// new groups: one blocked draw of (groups, scores).
  kMarginal,
  /// As kMarginal, and after the thresholds each observation's group again, given its factor
  /// scores with the latent values of its ordinal and nominal columns integrated out, then those
  /// latent values given the new group: a second blocked draw, of (groups, latent values), which
  /// takes the place of the latent-data update.
  kCollapsed,
};

/// How the sampler runs, beyond the model.
struct SamplerOptions {
  /// Threads for the computations of a sweep that take no random draw; the draws stay in the one
  /// stream, in their order, and the result is the same for every value.
  int threads = 1;
  /// How a sweep draws the groups.
  Allocation allocation = Allocation::kConditional;
  /// Pair moves (SplitMergeMoves) at the start of each sweep; 0 for none.
  int split_merge = 0;
  /// Where the pair moves are counted; none when null.
  SplitMergeTally* split_merge_tally = nullptr;
};

/// One Gibbs sweep in its fixed order: group means, allocations, labels and sizes, weights,
/// thresholds, latent data (the missing continuous entries last, Missing.h), continuous
/// precisions, factor scores, loadings. With
/// `Allocation::kMarginal` the sweep begins instead with the allocations drawn with the scores
/// integrated out, the labels and sizes, the scores given the new groups and the group means
/// from those scores; the weights and every later step follow unchanged. With
/// `Allocation::kCollapsed` the sweep begins as with kMarginal, and the latent-data update is
/// replaced by `AllocCollapsedFunc` followed by the labels and sizes. With `split_merge` > 0 the
/// sweep is preceded by that many pair moves of SplitMergeMoves (and, when one of them changed the
/// groups, their draws of the intercepts, scores and weights).
void SampleParameters(const Layout& layout, std::span<const double> sig_MH, std::span<int> MHcount,
                      DoubleMat& GamMat, const DoubleMat& Iq, params& pars, const priors& prior,
                      Stream& stream, const SamplerOptions& options = {});

}  // namespace velmora
