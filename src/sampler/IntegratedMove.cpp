// The allocation move of `--allocation integrated` (IntegratedMove.h has the target, the
// proposal and the derivation of the acceptance ratio).
#include "sampler/IntegratedMove.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/ArrayHelpers.h"
#include "base/Checks.h"
#include "base/ParallelFor.h"
#include "random/RandVarSim.h"
#include "sampler/Missing.h"
#include "sampler/Velmora_Funcs.h"

namespace velmora {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

/// Group labels and categories are whole numbers held as double; as indices they are truncated
/// toward zero.
int Label(double value) {
  return static_cast<int>(value);
}

// The variates of the move from either stream.
double NormalDraw(Stream& stream) {
  return rnorm(stream);
}
double NormalDraw(CounterDraws& draws) {
  return draws.Normal();
}
double UniformDraw(Stream& stream) {
  return runif(0.0, 1.0, stream);
}
double UniformDraw(CounterDraws& draws) {
  return draws.Uniform();
}
double GammaDraw(double a, double scale, Stream& stream) {
  return rgamma(a, scale, stream);
}
double GammaDraw(double a, double scale, CounterDraws& draws) {
  return draws.Gamma(a, scale);
}
double TruncatedNormalDraw(double mean, double lo, double hi, Stream& stream) {
  return rtruncn(mean, 1.0, lo, hi, stream);
}
double TruncatedNormalDraw(double mean, double lo, double hi, CounterDraws& draws) {
  return draws.TruncatedNormal(mean, 1.0, lo, hi);
}
int CategoricalDraw(std::span<const double> prob, Stream& stream) {
  std::vector<int> count(prob.size(), 0);
  rmultinom(1, prob, count, stream);
  return static_cast<int>(std::find(count.begin(), count.end(), 1) - count.begin());
}
int CategoricalDraw(std::span<const double> prob, CounterDraws& draws) {
  return draws.Categorical(prob);
}

/// The current group of observation i: its label, which every update of the sweep reads.
int CurrentGroup(const params& pars, int i) {
  return Label(pars.ind[i]);
}

/// Solves U x = v in place (back substitution), U upper triangular Q × Q by rows.
void SolveUpper(std::span<const double> U, int Q, std::span<double> v) {
  for (int q = Q - 1; q >= 0; --q) {
    double x = v[q];
    for (int k = q + 1; k < Q; ++k) x -= U[q * Q + k] * v[k];
    v[q] = x / U[q * Q + q];
  }
}

/// The latent values of observation i's ordinal and nominal columns given group g and its
/// scores (theta[i] already the new ones): ordinal columns in increasing column, each within its
/// category's thresholds (untruncated when missing), then the nominal variables in turn, an
/// observed one by NominalLatentDraw, a missing one from its untruncated normals.
template <typename Draws>
void DrawLatentGivenScores(const Layout& layout, const DoubleMat& GamMat, params& pars, int i,
                           int g, Draws& draws) {
  const int Q = layout.Q, D = layout.D, CnsIndx = layout.CnsIndx, OrdIndx = layout.OrdIndx;
  const int n_nominal = OrdIndx != D ? layout.nNom : 0;
  std::vector<double> mu(static_cast<std::size_t>(D), 0.0);
  const DoubleMat& lambda = pars.lambda[g];
  const double* theta = pars.theta[i];
  for (int d = CnsIndx; d < D; ++d) {
    double m = lambda[d][0];
    for (int q = 0; q < Q; ++q) m += lambda[d][q + 1] * theta[q];
    mu[static_cast<std::size_t>(d)] = m;
  }
  const double* y = pars.Y[i];
  double* z = pars.Z[i];
  for (int d = CnsIndx; d < OrdIndx; ++d) {
    const double m = mu[static_cast<std::size_t>(d)];
    if (IsMissing(y[d])) {
      z[d] = m + NormalDraw(draws);
      continue;
    }
    const int cat = Label(y[d]);
    z[d] = TruncatedNormalDraw(m, GamMat[d][cat - 1], GamMat[d][cat], draws);
  }
  for (int n = 0; n < n_nominal; ++n) {
    const std::size_t L = static_cast<std::size_t>(Label(layout.Knom[n]) - 1);
    const int c = layout.nom_D[n];
    const double value = y[layout.nom_J[n]];
    if (IsMissing(value)) {
      for (std::size_t k = 0; k < L; ++k) z[c + k] = mu[c + k] + NormalDraw(draws);
      continue;
    }
    NominalLatentDraw({mu.data() + c, L}, Label(value), {z + c, L}, draws);
  }
}

/// Observation i's move from its prepared proposal; true when accepted, and then `changed` says
/// whether its group changed.
template <typename Draws>
bool MoveObservation(const Layout& layout, const ObservedLogLikelihood& loglik,
                     const DoubleMat& GamMat, params& pars, int i,
                     const IntegratedProposal& proposal, Draws& draws, bool& changed) {
  const int Q = layout.Q, G = layout.G;
  std::vector<double> prob(static_cast<std::size_t>(G));
  for (int g = 0; g < G; ++g) prob[g] = std::exp(proposal.log_q[g]);
  const int g_new = CategoricalDraw(prob, draws);
  const ObservedLogLikelihood::ScoreApproximation& approx = proposal.scores[g_new];
  // θ' = m + s U⁻¹ e: e standard normal, s = 1 for the normal, 1/√(χ²_ν/ν) for the t.
  std::vector<double> theta(static_cast<std::size_t>(Q));
  for (int q = 0; q < Q; ++q) theta[q] = NormalDraw(draws);
  SolveUpper(approx.U, Q, theta);
  const double scale =
      approx.exact
          ? 1.0
          : 1.0 / std::sqrt(GammaDraw(0.5 * kProposalDegrees, 2.0 / kProposalDegrees, draws));
  for (int q = 0; q < Q; ++q) theta[q] = approx.mode[q] + scale * theta[q];
  const double log_w_new = IntegratedLogWeight(loglik, proposal, g_new, theta);
  const double log_u = std::log(UniformDraw(draws));
  // A current state of weight π_g = 0 has no mass: any proposal of finite weight replaces it.
  const bool accept = std::isfinite(proposal.log_w_current)
                          ? log_u < log_w_new - proposal.log_w_current
                          : std::isfinite(log_w_new);
  const int g_old = CurrentGroup(pars, i);
  // The row of Alloc from the group the observation keeps or takes, so that the labels made from
  // it after the moves are those that the move read.
  std::span<int> alloc = pars.Alloc.row(i);
  std::fill(alloc.begin(), alloc.end(), 0);
  alloc[accept ? g_new : g_old] = 1;
  if (!accept) return false;
  changed = g_new != g_old;
  std::copy(theta.begin(), theta.end(), pars.theta[i]);
  DrawLatentGivenScores(layout, GamMat, pars, i, g_new, draws);
  return true;
}

/// Adds the outcomes (0 rejected, 1 accepted, 2 accepted with a new group) to `tally`.
void Count(const std::vector<char>& outcome, IntegratedTally* tally) {
  if (tally == nullptr) return;
  for (char o : outcome) {
    tally->proposed += 1;
    tally->accepted += o > 0 ? 1 : 0;
    tally->changed += o == 2 ? 1 : 0;
  }
}

}  // namespace

std::vector<double> IntegratedRow(const Layout& layout, const params& pars, int i) {
  std::vector<double> row(pars.Y[i], pars.Y[i] + layout.J);
  for (int c = 0; c < layout.CnsIndx; ++c) {
    if (IsMissing(row[c])) row[c] = pars.Z[i][c];
  }
  return row;
}

// The multivariate t of ν degrees of freedom, centre m and scale V = (Uᵀ U)⁻¹:
//   log Γ((ν + Q)/2) − log Γ(ν/2) − (Q/2) log(νπ) + log |U| − ((ν + Q)/2) log(1 + |U(θ − m)|²/ν);
// the normal: −(Q/2) log 2π + log |U| − |U(θ − m)|²/2.
double ScoreProposalLogDensity(const ObservedLogLikelihood::ScoreApproximation& approx,
                               std::span<const double> theta) {
  const int Q = static_cast<int>(approx.mode.size());
  CheckSize("ScoreProposalLogDensity", "theta", theta.size(), approx.mode.size());
  double log_det = 0.0, norm2 = 0.0;
  for (int q = 0; q < Q; ++q) {
    log_det += std::log(approx.U[q * Q + q]);
    double r = 0.0;
    for (int k = q; k < Q; ++k) r += approx.U[q * Q + k] * (theta[k] - approx.mode[k]);
    norm2 += r * r;
  }
  if (approx.exact) return -0.5 * Q * std::log(2.0 * std::numbers::pi) + log_det - 0.5 * norm2;
  const double nu = kProposalDegrees;
  return std::lgamma(0.5 * (nu + Q)) - std::lgamma(0.5 * nu) -
         0.5 * Q * std::log(nu * std::numbers::pi) + log_det -
         0.5 * (nu + Q) * std::log1p(norm2 / nu);
}

IntegratedProposal PrepareIntegratedMove(const Layout& layout, const ObservedLogLikelihood& loglik,
                                         const params& pars, int i) {
  const int G = layout.G, Q = layout.Q;
  IntegratedProposal p;
  p.row = IntegratedRow(layout, pars, i);
  p.log_joint.assign(static_cast<std::size_t>(G), 0.0);
  p.log_pi.assign(static_cast<std::size_t>(G), 0.0);
  p.scores.resize(static_cast<std::size_t>(G));
  loglik.JointLogDensities(p.row.data(), p.log_joint, p.scores);
  for (int g = 0; g < G; ++g) p.log_pi[g] = std::log(pars.pi_vec[g]);
  const double log_sum = logsum(p.log_joint);
  p.log_q.resize(static_cast<std::size_t>(G));
  for (int g = 0; g < G; ++g) p.log_q[g] = p.log_joint[g] - log_sum;
  const int g = CurrentGroup(pars, i);
  p.log_w_current = IntegratedLogWeight(loglik, p, g, {pars.theta[i], static_cast<std::size_t>(Q)});
  return p;
}

// log w(g, θ) = log π_g + log p(θ, y | g) − log q(g) − log r_g(θ), with log q(g) taken as
// log π_g + log p̂(y | g) (the normalising sum is the same for every state and cancels).
double IntegratedLogWeight(const ObservedLogLikelihood& loglik, const IntegratedProposal& proposal,
                           int g, std::span<const double> theta) {
  if (proposal.log_pi[g] == kNegInf) return std::numeric_limits<double>::quiet_NaN();
  return proposal.log_pi[g] + loglik.ScoreJointLogDensity(proposal.row.data(), g, theta) -
         proposal.log_joint[g] - ScoreProposalLogDensity(proposal.scores[g], theta);
}

void IntegratedMoves(const Layout& layout, const DoubleMat& GamMat, params& pars, Stream& stream,
                     int threads, IntegratedTally* tally) {
  const int N = layout.N;
  const ObservedLogLikelihood loglik(layout, pars, GamMat);
  std::vector<IntegratedProposal> proposals(static_cast<std::size_t>(N));
  ParallelFor(threads, 0, N, [&](int first, int last) {
    for (int i = first; i < last; ++i)
      proposals[i] = PrepareIntegratedMove(layout, loglik, pars, i);
  });
  std::vector<char> outcome(static_cast<std::size_t>(N), 0);
  for (int i = 0; i < N; ++i) {
    bool changed = false;
    if (MoveObservation(layout, loglik, GamMat, pars, i, proposals[i], stream, changed)) {
      outcome[i] = changed ? 2 : 1;
    }
  }
  Count(outcome, tally);
}

void IntegratedMoves(const Layout& layout, const DoubleMat& GamMat, params& pars,
                     const CounterStream& counter, int threads, IntegratedTally* tally) {
  const int N = layout.N;
  const ObservedLogLikelihood loglik(layout, pars, GamMat);
  std::vector<char> outcome(static_cast<std::size_t>(N), 0);
  ParallelFor(threads, 0, N, [&](int first, int last) {
    for (int i = first; i < last; ++i) {
      const IntegratedProposal proposal = PrepareIntegratedMove(layout, loglik, pars, i);
      CounterDraws draws(counter, DrawStep::kAllocation, static_cast<std::uint32_t>(i));
      bool changed = false;
      if (MoveObservation(layout, loglik, GamMat, pars, i, proposal, draws, changed)) {
        outcome[i] = changed ? 2 : 1;
      }
    }
  });
  Count(outcome, tally);
}

}  // namespace velmora
