// The allocation move of `--allocation integrated`: for each observation in turn, an independence
// Metropolis–Hastings move of its group, its factor scores and the latent values of its ordinal
// and nominal columns together, proposed from the observed-data likelihood (ObservedLikelihood.h)
// with the scores and latent values integrated out, so that neither the scores nor the latent
// values drawn around the current group hold the observation there.
//
// Target, for observation i given the parameters Θ (loadings, intercepts, precisions,
// thresholds, weights) and the observed entries y of its row:
//
//   p(g, θ, z | y, Θ) ∝ π_g N(θ; 0, I) p(y_c | θ, g) p(z | θ, g) 1[z in the region of y_cat],
//
// y_c the continuous entries (a missing one enters with its current value Z[i][c], as in the
// other allocation steps: the move is conditional on it), z the latent values of the ordinal and
// nominal columns (a missing entry's region is everything). Proposal, independent of the current
// state:
//
//   q(g, θ, z) = q(g) · r_g(θ) · p(z | θ, g, y_cat),
//   q(g) = π_g p̂(y | g) / Σ_h π_h p̂(y | h)    (the observed-data likelihood by quadrature),
//   r_g  = N(m_g, V_g) when the row has no observed ordinal or nominal entry (then the scores'
//          conditional is that normal exactly), else the t of ν = kProposalDegrees degrees of
//          freedom with centre m_g and scale V_g: m_g the mode of the scores' conditional and V_g
//          the inverse of its curvature there (the Laplace approximation that the quadrature of
//          the observed-data likelihood is centred on); the t's tails are heavier than the
//          conditional's, whose log-density is at most quadratic,
//   p(z | θ, g, y_cat): the exact truncated normals of the latent values given the group and the
//          scores, p(z | θ, g) 1[z in the region] / P(y_cat | θ, g).
//
// The ratio of target to proposal is then
//
//   π_g N(θ; 0, I) p(y_c | θ, g) P(y_cat | θ, g) / (q(g) r_g(θ)) = w(g, θ):
//
// the latent values cancel, and the move's acceptance probability is min(1, w(g', θ') / w(g, θ)).
// With q(g) = π_g p̂(y | g) / S the weights cancel too, and so does S (the same for both states):
//
//   log w(g, θ) = log p(θ, y | g, Θ) − log p̂(y | g) − log r_g(θ) + const,
//
// log p(θ, y | g, Θ) being ObservedLogLikelihood::ScoreJointLogDensity. When r_g is exact,
// p(θ, y | g) / r_g(θ) = p(y | g) = p̂(y | g) and every move is accepted. The latent values do not
// enter the acceptance, so they are drawn only when the move is accepted. Observations are
// independent given Θ, so the moves of all observations leave the joint posterior invariant.
#pragma once

#include <span>
#include <vector>

#include "base/Mem.h"
#include "model/Velmora_structs.h"
#include "random/CounterStream.h"
#include "random/Stream.h"
#include "sampler/ObservedLikelihood.h"

namespace velmora {

/// The degrees of freedom of the t proposal of the scores.
inline constexpr double kProposalDegrees = 4.0;

/// The moves of `--allocation integrated` over a run.
struct IntegratedTally {
  long long proposed = 0;  ///< moves proposed (one per observation per sweep)
  long long accepted = 0;  ///< moves accepted
  long long changed = 0;   ///< accepted moves that changed the observation's group
  bool operator==(const IntegratedTally&) const = default;
};

/// What observation i's move needs that takes no draw: the proposal of its group and of its
/// scores, and the log weight of its current state.
struct IntegratedProposal {
  std::vector<double> row;        ///< the row y, a missing continuous entry replaced by its Z
  std::vector<double> log_joint;  ///< G values: log π_g + log p̂(y | g) (JointLogDensities)
  std::vector<double> log_pi;     ///< G values: log π_g
  std::vector<double> log_q;      ///< G values: log q(g), −∞ where π_g is 0
  std::vector<ObservedLogLikelihood::ScoreApproximation> scores;  ///< G values
  double log_w_current = 0.0;  ///< log w(g, θ) of the current state; NaN when π_g is 0
};

/// The row of observation i as the move reads it: Y[i], each missing continuous entry replaced
/// by its current latent value Z[i][c].
std::vector<double> IntegratedRow(const Layout& layout, const params& pars, int i);

/// log r_g(θ) of `approx` (normal when exact, else the t of kProposalDegrees).
double ScoreProposalLogDensity(const ObservedLogLikelihood::ScoreApproximation& approx,
                               std::span<const double> theta);

/// The proposal of observation i and the log weight of its current state (group ind[i], scores
/// theta[i]).
IntegratedProposal PrepareIntegratedMove(const Layout& layout, const ObservedLogLikelihood& loglik,
                                         const params& pars, int i);

/// log w(g, θ) of the row of `proposal` (the comment at the top), up to the constant shared by
/// every state of the observation.
double IntegratedLogWeight(const ObservedLogLikelihood& loglik, const IntegratedProposal& proposal,
                           int g, std::span<const double> theta);

/// The moves of every observation, on the design's stream in increasing i: the proposals (no
/// draw) on `threads` threads first; then for each observation its group (one multinomial draw),
/// its Q score deviates (rnorm) and, unless its proposal is exact, one gamma variate; one uniform;
/// and when accepted its latent values as AllocCollapsedFunc draws them (ordinal columns in
/// increasing column, then nominal variables). Writes Alloc, theta and the latent columns of Z
/// (the missing continuous entries are left as they are); ind, ng and the means are left stale.
/// Counts into `tally` when not null.
void IntegratedMoves(const Layout& layout, const DoubleMat& GamMat, params& pars, Stream& stream,
                     int threads, IntegratedTally* tally);
/// The same on the parallel stream, observation i's draws from (DrawStep::kAllocation, i), the
/// place of its group in the other allocation steps, in the same order; all observations on
/// `threads` threads.
void IntegratedMoves(const Layout& layout, const DoubleMat& GamMat, params& pars,
                     const CounterStream& counter, int threads, IntegratedTally* tally);

}  // namespace velmora
