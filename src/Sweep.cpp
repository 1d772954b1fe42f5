// The sweep. Every update draws from the one stream in the order its loops give; the order of the
// updates here fixes the order of all draws, and so the chain.
#include "Sweep.h"

#include "ArrayHelpers.h"
#include "Velmora_Funcs.h"

namespace velmora {

void SampleParameters(const Layout& layout, std::span<const double> sig_MH, std::span<int> MHcount,
                      DoubleMat& GamMat, const DoubleMat& Iq, params& pars, const priors& prior,
                      Stream& stream, const SamplerOptions& options) {
  const int threads = options.threads;
  if (options.allocation == Allocation::kMarginal) {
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
  ThresholdsAndLatent(layout, sig_MH, MHcount, GamMat, pars, stream, threads);
  if (layout.CnsIndx != 0) PsiFunc(layout, prior, pars, stream);
  ThetaFunc(layout, Iq, pars, stream);
  RebuildThetaTil(pars);
  LambdaFunc(layout, prior, pars, stream, threads);
  RebuildA(pars);
}

}  // namespace velmora
