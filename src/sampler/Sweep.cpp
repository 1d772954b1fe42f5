// The sweep on the design's stream: every update draws from the one stream in the order its loops
// give (the functions of Velmora_Funcs.h), in the order of SweepSteps.h.
#include "sampler/Sweep.h"

#include "sampler/Missing.h"
#include "sampler/SweepSteps.h"

namespace velmora {

namespace {

/// The draws of each update from the design's stream.
//
// Draws of a sweep, in order: with Allocation::kConditional the N multinomial draws of the groups
// (increasing i); with kMarginal and kCollapsed those N draws with the scores integrated out and
// then the G seeds of the scores. Then the G gamma draws of the weights, the threshold moves (one
// variable after another) and the latent data (with kCollapsed, for each observation in turn its
// multinomial draw, its ordinal latent values and its nominal latent values), the missing
// continuous entries (Missing.h), the precisions, the G seeds of the scores and the G · D seeds of
// the loadings. With kIntegrated the sweep begins with the draws of IntegratedMoves, observation
// by observation, and then goes on as with kConditional from the weights.
class DesignDraws {
 public:
  explicit DesignDraws(Stream& stream) : stream_(stream) {}

  void PairMoves(SweepState& s, int moves, SplitMergeTally* tally) {
    SplitMergeMoves(s.layout, s.Iq, s.prior, s.pars, stream_, moves, tally);
  }
  void Allocations(SweepState& s, int threads) { AllocFunc(s.layout, s.pars, stream_, threads); }
  void MarginalAllocations(SweepState& s, int threads) {
    AllocMarginalFunc(s.layout, s.Iq, s.pars, stream_, threads);
  }
  void BlockedScores(SweepState& s, int) { ThetaFunc(s.layout, s.Iq, s.pars, stream_); }
  void Weights(SweepState& s) { PiFunc(s.layout, s.prior, s.pars, stream_); }
  void ThresholdsAndLatent(SweepState& s, int threads) {
    velmora::ThresholdsAndLatent(s.layout, s.sig_MH, s.MHcount, s.GamMat, s.pars, stream_, threads);
  }
  void Thresholds(SweepState& s, int threads) {
    GammaFunc(s.layout, s.sig_MH, s.MHcount, s.GamMat, s.pars, stream_, threads);
  }
  void CollapsedAllocations(SweepState& s, int threads) {
    AllocCollapsedFunc(s.layout, s.GamMat, s.pars, stream_, threads);
  }
  void IntegratedMoves(SweepState& s, int threads, IntegratedTally* tally) {
    velmora::IntegratedMoves(s.layout, s.GamMat, s.pars, stream_, threads, tally);
  }
  void MissingContinuous(SweepState& s) { MissingContinuousFunc(s.layout, s.pars, stream_); }
  void Precisions(SweepState& s, int) { PsiFunc(s.layout, s.prior, s.pars, stream_); }
  void Scores(SweepState& s, int) { ThetaFunc(s.layout, s.Iq, s.pars, stream_); }
  void Loadings(SweepState& s, int threads) {
    LambdaFunc(s.layout, s.prior, s.pars, stream_, threads);
  }

 private:
  Stream& stream_;
};

}  // namespace

void SampleParameters(SweepState& state, Stream& stream, const SamplerOptions& options) {
  DesignDraws draws(stream);
  SweepSteps(state, draws, options);
}

}  // namespace velmora
