// Moves of many observations at once between two groups: a restricted-Gibbs split–merge
// Metropolis–Hastings move over the allocations, with the factor scores, the intercepts and the
// weights integrated out and the loadings held fixed (--split-merge).
#pragma once

#include <span>
#include <vector>

#include "base/Mem.h"
#include "model/Velmora_structs.h"
#include "random/Stream.h"

namespace velmora {

/// What the pair moves of a run have done. Kept in the run state, so that a run that goes on
/// from a saved state goes on counting.
struct SplitMergeTally {
  long long attempted = 0;  ///< attempts on a pair of groups that held at least one observation
  long long accepted = 0;   ///< accepted proposals that changed at least one group
  bool operator==(const SplitMergeTally&) const = default;
};

/// The density of the latent rows of a set of observations that share one group, given the
/// group's loadings Λ (D × Q) and the precisions Ψ⁻¹, with each observation's factor scores (prior
/// N(0, P⁻¹)) and the group's intercepts (prior N(μ0, 1/τ) each, independent of the loadings)
/// integrated out. Each row is z_i ~ N(m, C) with C = Λ P⁻¹ Λᵀ + Ψ, given the intercepts m, so
/// with y_i = z_i − μ0, ȳ their mean and n their number
///   log p = −((n − 1)D/2) log 2π − ((n − 1)/2) log |C| − (D/2) log n − ½ W + log N(ȳ; 0, E),
/// W = Σ y_iᵀ C⁻¹ y_i − n ȳᵀ C⁻¹ ȳ and E = C/n + I/τ: the scatter about the mean, and the mean
/// about the prior of the intercepts. C⁻¹ and E⁻¹ are taken through the Woodbury identity (E is a
/// diagonal plus Λ P⁻¹ Λᵀ / n, with one diagonal value per distinct precision), so an evaluation
/// costs O(DQ + cQ² + Q³) for c distinct precisions, from the set's sufficient statistics n, Σ y_i
/// and Σ y_iᵀ C⁻¹ y_i; no D × D matrix is formed. The empty set has density 1.
class GroupEvidence {
 public:
  /// `A_g` the group's loadings, `inv_psi` the D precisions, `Iq` the scores' prior precision P,
  /// `mu0` and `tau` the prior mean and precision of each intercept.
  GroupEvidence(const DoubleMat& A_g, std::span<const double> inv_psi, const DoubleMat& Iq,
                double mu0, double tau);

  /// y ᵀ C⁻¹ y for the latent row `z` (D values), y = z − μ0: an observation's term of the
  /// statistic Σ y_iᵀ C⁻¹ y_i.
  double RowQuadratic(const double* z) const;

  /// The log-density of a set of `n` rows whose values sum to `sum_z` (D values, the latent rows
  /// z_i themselves) and whose RowQuadratic values sum to `quad`. 0 for n = 0.
  double operator()(int n, std::span<const double> sum_z, double quad) const;

  /// A draw of the intercepts given the set (as for operator()) with the scores integrated out,
  /// into `m` (D values): for n = 0 from their prior (D normal draws, d increasing); otherwise by
  /// conditioning a draw from the joint distribution, m = m0 + E⁻¹ (ȳ − m0 − ε) / τ with
  /// m0 ~ N(0, I/τ) (D normal draws), ε ~ N(0, C/n) as (Λ L⁻ᵀ u + Ψ^½ v)/√n, L Lᵀ = P (Q normal
  /// draws u, then D normal draws v), plus μ0.
  void DrawIntercepts(int n, std::span<const double> sum_z, std::span<double> m,
                      Stream& stream) const;

 private:
  /// What an evaluation for n rows needs that depends on n alone: the lower Cholesky factor of
  /// K = ΛᵀΔ⁻¹Λ + n P with Δ = diag(1/(n ψ_d⁻¹) + 1/τ), Δ⁻¹ per precision class, and the terms
  /// of the log-density that do not depend on the rows.
  struct SizeTerms {
    bool ready = false;
    std::vector<double> K, inv_e;
    double constant = 0.0;
  };
  /// The terms for n rows, computed at the first call for each n and kept.
  const SizeTerms& TermsFor(int n) const;
  /// E⁻¹ x into `out` (when not empty), and xᵀ E⁻¹ x as the result: Woodbury on Δ + Λ P⁻¹ Λᵀ / n.
  double ApplyMeanPrecision(const SizeTerms& t, std::span<const double> x,
                            std::span<double> out) const;

  int D_ = 0, Q_ = 0;
  double mu0_ = 0.0, tau_ = 1.0;
  DoubleMat A_;        // D × Q: Λ
  DoubleMat V_;        // D × Q: Ψ⁻¹ Λ
  DoubleVec inv_psi_;  // ψ_d⁻¹
  DoubleVec M_;        // Q × Q lower Cholesky factor of M = P + Λᵀ Ψ⁻¹ Λ, row by row
  DoubleVec P_;        // Q × Q: P, row by row
  DoubleVec LP_;       // Q × Q lower Cholesky factor of P
  double log_det_C_ = 0.0, log_det_P_ = 0.0;
  // The distinct precisions, the number of columns and the Gram matrix Σ Λ_d Λ_dᵀ of each, and
  // the class of each column.
  std::vector<double> class_precision_, class_gram_;
  std::vector<int> class_size_, class_of_;
  // The terms of each size met so far, and the work arrays of an evaluation: an object is used
  // by one thread at a time.
  mutable std::vector<SizeTerms> cache_;
  mutable DoubleVec y_, b_;
};

/// `attempts` pair moves in turn, each leaving the distribution of the allocations given the
/// loadings, the precisions and the latent data (scores, intercepts and weights integrated out)
/// invariant; then, when one of them changed the groups, the intercepts of every group whose
/// members changed (GroupEvidence::DrawIntercepts, increasing g), the factor scores of every
/// observation (ThetaFunc) and the weights (PiFunc) from their distributions given the new groups.
/// Together one exact step of the joint posterior. Writes Alloc, ind, ng, lambda's intercepts,
/// theta, theta_til and pi_vec; the group means Mu are left to the sweep, which computes them
/// before reading them. Adds to `tally` when it is given. Needs a prior in which the intercepts are
/// independent of the loadings (invSig_lam[0][q] = 0 for q ≥ 1) and share one mean and precision.
///
/// One attempt, its draws in this order: the pair (a, b), a from G groups and b from the other
/// G − 1, by one uniform each; nothing more when neither holds an observation. Otherwise the
/// members S of both in increasing order: the launch state, each to a or b with probability ½ (one
/// uniform each), then kSplitMergeLaunchScans restricted Gibbs scans of S (one uniform each), each
/// observation given the others from its probability within the pair with the scores and
/// intercepts integrated out; the proposal, one more scan from the launch state (one uniform each);
/// one uniform for the acceptance. The probability of reaching the current groups by that last
/// scan from the same launch state, which the acceptance ratio needs, takes no draw.
void SplitMergeMoves(const Layout& layout, const DoubleMat& Iq, const priors& prior, params& pars,
                     Stream& stream, int attempts, SplitMergeTally* tally = nullptr);

/// Restricted Gibbs scans from a random launch state before the proposal's own scan.
inline constexpr int kSplitMergeLaunchScans = 3;

/// One pair move over `labels` (N groups 0 … G − 1), given the loadings and precisions in `pars`
/// and its latent data Z, with the scores, intercepts and weights integrated out: the draws and the
/// decision of one attempt of SplitMergeMoves, nothing else written. Returns whether the labels
/// changed. `attempted` is set when the pair held an observation.
bool SplitMergeAttempt(const Layout& layout, const DoubleMat& Iq, const priors& prior,
                       const params& pars, std::vector<int>& labels, Stream& stream,
                       bool& attempted);

/// log p(labels | loadings, precisions, Z) up to a constant, with the scores, intercepts and
/// weights integrated out: Σ_g [log Γ(n_g + α_g) + log GroupEvidence of its members]. The target
/// of the pair moves, for the tests.
double SplitMergeLogTarget(const Layout& layout, const DoubleMat& Iq, const priors& prior,
                           const params& pars, const std::vector<int>& labels);

}  // namespace velmora
