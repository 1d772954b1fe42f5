// The sweep. Every update draws from the one stream in the order its loops give; the order of the
// updates here fixes the order of all draws, and so the chain.
#include "Sweep.h"

#include "ArrayHelpers.h"
#include "Missing.h"
#include "Velmora_Funcs.h"

namespace velmora {

void SampleParameters(const Layout& layout, std::span<const double> sig_MH, std::span<int> MHcount,
                      DoubleMat& GamMat, const DoubleMat& Iq, params& pars, const priors& prior,
                      Stream& stream, const SamplerOptions& options) {
  const int threads = options.threads;
  // Moves of many observations at once, each exact for the posterior on its own (SplitMerge.h),
  // before the sweep: the sweep's first step recomputes the group means they leave stale. Their
  // draws come first, in the order SplitMergeMoves states.
  if (options.split_merge > 0) {
    SplitMergeMoves(layout, Iq, prior, pars, stream, options.split_merge,
                    options.split_merge_tally);
  }
  if (options.allocation != Allocation::kConditional) {
    // A blocked Gibbs draw of (groups, scores) given everything else: the groups from their
    // distribution with the scores integrated out, then the scores from their full conditional
    // given the new groups (ThetaFunc, with the loadings, precisions and latent data it would
    // read anyway). Observations are independent given the parameters, so this is an exact draw
    // from the joint conditional of all groups and scores, and the posterior is invariant. The
    // means are then recomputed from the new scores, before the thresholds, the latent data and
    // the precisions read them; the weights and every later step follow in their usual order.
    // The means of the previous sweep are never read, so they are not computed first.
    //
    // Draws, in this order: the N multinomial draws (increasing i), the G seeds of the scores,
    // then the draws of the usual sweep from the weights on (the G gamma draws of the weights,
    // the threshold moves, the latent data, the precisions, the G seeds of the scores again and
    // the G · D seeds of the loadings).
    AllocMarginalFunc(layout, Iq, pars, stream, threads);
    map(pars.Alloc, pars.ind);
    table(pars.ind, pars.ng);
    ThetaFunc(layout, Iq, pars, stream);
    RebuildThetaTil(pars);
    GroupMeans(layout, pars, threads);
  } else {
    GroupMeans(layout, pars, threads);
    AllocFunc(layout, pars, stream, threads);
    map(pars.Alloc, pars.ind);
    table(pars.ind, pars.ng);
  }
  PiFunc(layout, prior, pars, stream);
  if (options.allocation == Allocation::kCollapsed) {
    // After the threshold move, which judges its proposal with the latent values integrated out,
    // the latent values must be drawn again before anything reads them. Here they are drawn
    // together with the groups: each group from its distribution given the scores with the
    // ordinal and nominal latent values integrated out, then those latent values given the new
    // group. That is one exact draw of (groups, latent values) given everything else, in place
    // of the latent-data update, so an observation is no longer held in its group by latent
    // values drawn around that group's means. The means need no update: they depend on the
    // scores and loadings only.
    //
    // Draws, after the weights': the threshold moves (one variable after another, as usual),
    // then for each observation in turn its multinomial draw, its ordinal latent values and its
    // nominal latent values; then the missing continuous entries (Missing.h), the precisions,
    // scores and loadings as usual. A missing ordinal or nominal entry adds nothing to the
    // allocation probabilities; a missing continuous one enters them with its current value.
    if (layout.CnsIndx != layout.OrdIndx) {
      GammaFunc(layout, sig_MH, MHcount, GamMat, pars, stream, threads);
    }
    AllocCollapsedFunc(layout, GamMat, pars, stream, threads);
    map(pars.Alloc, pars.ind);
    table(pars.ind, pars.ng);
    MissingContinuousFunc(layout, pars, stream);
    if (layout.CnsIndx != 0) PsiFunc(layout, prior, pars, stream);
    ThetaFunc(layout, Iq, pars, stream);
    RebuildThetaTil(pars);
    LambdaFunc(layout, prior, pars, stream, threads);
    RebuildA(pars);
    return;
  }
  ThresholdsAndLatent(layout, sig_MH, MHcount, GamMat, pars, stream, threads);
  // The missing continuous entries complete the latent-data step (no draw without them).
  MissingContinuousFunc(layout, pars, stream);
  if (layout.CnsIndx != 0) PsiFunc(layout, prior, pars, stream);
  ThetaFunc(layout, Iq, pars, stream);
  RebuildThetaTil(pars);
  LambdaFunc(layout, prior, pars, stream, threads);
  RebuildA(pars);
}

}  // namespace velmora
