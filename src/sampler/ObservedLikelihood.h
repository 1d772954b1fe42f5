// The observed-data log-likelihood of the model: the density of an observation's data given one
// sweep's parameters, with its group, its factor scores and every latent value integrated out,
//
//   log p(y_i | Θ) = log Σ_g π_g p(y_i | g, Θ),
//   p(y_i | g, Θ) = ∫ N(θ; 0, I_Q) Π_c N(y_ic; m_gc + Λ_gc θ, ψ_c) Π_j P_j(y_ij | m_gj + Λ_gj θ)
//   dθ,
//
// c over the continuous columns, j over the ordinal and nominal variables: an ordinal variable's
// probability of its category's interval between its thresholds (unit-variance latent value), a
// nominal variable's probability of its category's region (K − 1 unit-variance latent values).
// Given the group and the scores the variables are independent, so a missing entry is left out
// of the product.
//
// The continuous part integrates over the scores in closed form: y_c ~ N(m_c, Λ_c Λ_cᵀ + Ψ_c),
// and θ | y_c ~ N(M⁻¹ b, M⁻¹) with M = I + Λ_cᵀ Ψ_c⁻¹ Λ_c, b = Λ_cᵀ Ψ_c⁻¹ (y_c − m_c) (Woodbury
// identity and determinant lemma: no C × C matrix). The categorical part, the expectation of
// Π_j P_j under that conditional, is taken by adaptive Gauss–Hermite quadrature (Liu and Pierce
// 1994, "A note on Gauss–Hermite quadrature", Biometrika 81, 624–629): the integrand's mode θ*
// is found by Newton steps on its logarithm (concave: every P_j is the probability of a convex
// region under a normal whose mean is affine in θ), and the product rule of `nodes` points per
// dimension is centred at θ* and scaled by the Cholesky factor of the inverse curvature there.
#pragma once

#include <span>
#include <vector>

#include "base/Mem.h"
#include "model/Velmora_structs.h"

namespace velmora {

/// The most Gauss–Hermite nodes per dimension of the score integral for Q scores: 64 for Q 1,
/// 32 for Q 2, 16 for Q 3, 8 beyond. By default the likelihood takes product rules of 2, 4, 8,
/// … nodes per dimension in turn, up to this, and stops at the first rule that agrees with the
/// one before within 1e-4 (in the logarithm).
int MaxLikelihoodNodes(int Q);

/// The observed-data log-likelihood given one sweep's parameters. Built once per sweep (the
/// per-group set-up costs O(C Q² + Q³), C continuous columns); each evaluation is independent
/// of the others and takes no draw, so rows may be evaluated on any number of threads.
class ObservedLogLikelihood {
 public:
  /// `layout`: the model's layout (the columns of `lambda`, `inv_psi` and `GamMat`).
  /// `lambda`: G × D × (Q + 1), intercepts (column 0) and loadings of every latent column.
  /// `inv_psi`: D values; the precisions of the continuous columns 0 … CnsIndx − 1 are read
  /// (ordinal and nominal latent values have unit variance). `pi_vec`: G weights.
  /// `GamMat`: OrdIndx × (maxKord + 1) thresholds, row d of ordinal column d from −∞ to +∞.
  /// `nodes`: Gauss–Hermite points per score dimension of one fixed rule; 0 (the default): the
  /// sequence of rules of MaxLikelihoodNodes.
  /// `lambda` and `GamMat` are read, not copied: they must outlive the object.
  /// Stops the run (RunError) when a shape disagrees with the layout, a precision is not positive
  /// and finite, or a weight is negative.
  ObservedLogLikelihood(const Layout& layout, const DoubleArray3d& lambda,
                        std::span<const double> inv_psi, std::span<const double> pi_vec,
                        const DoubleMat& GamMat, int nodes = 0);
  /// The same with each group's own precisions: row g of `group_inv_psi` (G × D) holds group
  /// g's, read as `inv_psi` is.
  ObservedLogLikelihood(const Layout& layout, const DoubleArray3d& lambda,
                        const DoubleMat& group_inv_psi, std::span<const double> pi_vec,
                        const DoubleMat& GamMat, int nodes = 0);
  /// The same from a sampler state, with its groups' own precisions when it has them.
  ObservedLogLikelihood(const Layout& layout, const params& pars, const DoubleMat& GamMat,
                        int nodes = 0);

  /// log p(y | g, Θ) for the observed row `y` (J values in the layout's columns; a missing
  /// entry is a NaN; categories are whole numbers 1 … K).
  double GroupLogDensity(const double* y, int g) const;
  /// log π_g + log p(y | g, Θ) for every group, into `out` (G values). A group more than 30
  /// below the best keeps the value of the first rule of the sequence, centred where the search
  /// for its mode came within about 0.5 of the maximum: its share of the mixture is below
  /// e^−30, so the mixture's value keeps its accuracy.
  void JointLogDensities(const double* y, std::span<double> out) const;
  /// p(g | y, Θ) = π_g p(y | g, Θ) / Σ_k π_k p(y | k, Θ) of every group, into `out` (G values);
  /// false when no group has a finite density. `settle` 0: from JointLogDensities. `settle` > 0,
  /// for prediction, where only these ratios matter: first bounds on the groups' log densities
  /// from a few Newton steps towards each mode, without quadrature (see the .cpp); once they show
  /// that the groups other than the one of the highest lower bound hold together at most
  /// `settle` of the probability, that group has probability 1 and the others 0 (within
  /// `settle` of the exact values). A row they do not settle takes JointLogDensities.
  /// `start`: empty, or G × Q factor scores (by group) to start each group's search from, a NaN
  /// first value for none; each group searched leaves its last scores there (the start of the
  /// same row in the next sweep, whose modes lie near).
  bool GroupProbabilities(const double* y, std::span<double> out, double settle = 0.0,
                          std::span<double> start = {}) const;
  /// The Gaussian approximation of the factor scores' conditional given the row and group g,
  /// N(mode, (Uᵀ U)⁻¹): the mode of the integrand of the score integral and its curvature there,
  /// the centre and the scale of the quadrature. `exact`: the row has no observed ordinal or
  /// nominal entry, and the approximation is the conditional itself.
  struct ScoreApproximation {
    std::vector<double> mode;  ///< Q values
    std::vector<double> U;     ///< Q × Q by rows, upper triangular
    bool exact = false;
  };
  /// JointLogDensities, the same values, and for every group the approximation of the scores'
  /// conditional that its integral was centred on, into `scores` (G values): the mode where the
  /// search for it ended (for a group more than 30 below the best, where it came within about
  /// 0.5 of the maximum).
  void JointLogDensities(const double* y, std::span<double> out,
                         std::span<ScoreApproximation> scores) const;
  /// log p(θ, y | g, Θ) = log N(θ; 0, I) + Σ_c log N(y_c; m_gc + Λ_gc θ, ψ_c) +
  /// Σ_j log P_j(y_j | m_gj + Λ_gj θ): the joint density of the scores `theta` (Q values) and the
  /// observed entries of `y`, missing entries left out.
  double ScoreJointLogDensity(const double* y, int g, std::span<const double> theta) const;
  /// log p(y | Θ) = log Σ_g π_g p(y | g, Θ).
  double operator()(const double* y) const;
  /// The probability of each category 1 … K of the categorical variable j (a column of the
  /// layout, CnsIndx ≤ j < J) in group g, the factor scores integrated out, into `out` (K
  /// values): an ordinal variable and a nominal one of 2 or 3 categories in closed form (the
  /// interval of a normal; an orthant of a bivariate normal, Genz's algorithm), one of 4 or more
  /// by GroupLogDensity of a row that holds that variable alone. Stops the run when j is not
  /// categorical, g is not a group or `out` does not hold K values.
  void CategoryProbabilities(int j, int g, std::span<double> out) const;

  int G() const { return G_; }

 private:
  Layout layout_;
  /// A product rule: its points (one row each) and each point's log weight plus |x|².
  struct ProductRule {
    DoubleMat x;
    DoubleVec log_w;
  };
  static ProductRule MakeProductRule(int n, int Q);
  class GroupIntegral;
  bool SettledProbabilities(const double* y, std::span<double> out, double settle,
                            std::span<double> start) const;
  void JointLogDensitiesWith(const double* y, std::span<double> out,
                             std::span<ScoreApproximation> scores) const;

  int G_ = 0, Q_ = 0;
  const DoubleArray3d* lambda_;
  DoubleMat inv_psi_;  ///< G × D: row g the precisions of group g
  DoubleVec log_pi_;
  const DoubleMat* GamMat_;
  std::vector<ProductRule> rules_;  ///< the rules in the order they are tried
};

/// log p(y_i | Θ) of every row i of `Y`, on `threads` threads with the same values for every
/// thread count.
DoubleVec ObservedLogLik(const ObservedLogLikelihood& loglik, const DoubleMat& Y, int threads = 1);

}  // namespace velmora
