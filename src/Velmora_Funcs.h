// The full-conditional updates of the Gibbs sampler over the mixed-type mixture of factor
// analysers; Sweep.h runs them in their fixed order.
#pragma once

#include <span>

#include "Mem.h"
#include "Stream.h"
#include "Velmora_structs.h"

namespace velmora {

/// The sweep's first step: Mu[g][i][d] = Σ_{q=0..Q} theta_til[i][q] · lambda[g][d][q], the mean
/// of latent value (i, d) were observation i in group g.
void GroupMeans(const Layout& layout, params& pars, int threads = 1);

/// Latent values of the ordinal and nominal columns.
void ZFunc(const Layout& layout, const DoubleMat& GamMat, params& pars, Stream& stream);
/// The K − 1 latent values of one nominal observation in category y, given the current values
/// `vec` and their means.
DoubleVec ZNomSim(std::span<const double> vec, int y, std::span<const double> vecMean,
                  double vecVar, Stream& stream);
/// One Metropolis–Hastings move of the free thresholds of every ordinal variable.
void GammaFunc(const Layout& layout, std::span<const double> sig_MH, std::span<int> MHcount,
               DoubleMat& GamMat, params& pars, Stream& stream, int threads = 1);
/// The sweep's threshold moves (GammaFunc, with ordinal variables) and then its latent data (ZFunc,
/// with ordinal or nominal variables). On two threads or more the threshold likelihoods, which
/// take no draw, are computed beside the latent-data draws; the draws and the result are those of
/// the two steps one after the other.
void ThresholdsAndLatent(const Layout& layout, std::span<const double> sig_MH,
                         std::span<int> MHcount, DoubleMat& GamMat, params& pars, Stream& stream,
                         int threads = 1);
/// Factor scores, group by group.
void ThetaFunc(const Layout& layout, const DoubleMat& Iq, params& pars, Stream& stream);
/// Intercepts and loadings of every latent column of every group.
void LambdaFunc(const Layout& layout, const priors& prior, params& pars, Stream& stream,
                int threads = 1);
/// Precisions of the continuous columns.
void PsiFunc(const Layout& layout, const priors& prior, params& pars, Stream& stream);
/// log N(x; 0, σ²) with σ = sqrt(1 / precision), evaluated directly rather than as the log of
/// the density, so that it stays finite where the density underflows to 0. The precision must be
/// positive and finite.
class NormalLogDensity {
 public:
  explicit NormalLogDensity(double precision);
  double operator()(double x) const { return log_norm_ - x * x * half_prec_; }

 private:
  double log_norm_;   // −log σ − ½ log 2π
  double half_prec_;  // 1 / (2σ²)
};

/// Group allocations of every observation.
void AllocFunc(const Layout& layout, params& pars, Stream& stream, int threads = 1);

/// log N(z; m_g, Λ_g P⁻¹ Λ_gᵀ + Ψ): the density of a latent row in group g with its Q factor
/// scores, of prior N(0, P⁻¹), integrated out. m_g are the intercepts `lambda_g[d][0]`, Λ_g the
/// loadings `A_g` (D × Q), Ψ = diag(1 / `inv_psi`[d]), P = `Iq`.
///
/// With M = P + Λ_gᵀ Ψ⁻¹ Λ_g (Q × Q) and r = z − m_g, the Woodbury identity gives
/// rᵀ C⁻¹ r = rᵀ Ψ⁻¹ r − bᵀ M⁻¹ b with b = Λ_gᵀ Ψ⁻¹ r, and the matrix determinant lemma
/// log |C| = log |Ψ| + log |M| − log |P|. The set-up costs O(DQ² + Q³) and each evaluation
/// O(DQ + Q²); no D × D matrix is formed.
class IntegratedLogDensity {
 public:
  IntegratedLogDensity(const DoubleMat& lambda_g, const DoubleMat& A_g,
                       std::span<const double> inv_psi, const DoubleMat& Iq);
  /// The log-density at the latent row `z` (D values).
  double operator()(const double* z) const;

 private:
  int D_ = 0, Q_ = 0;
  DoubleMat W_;          // D × (Q + 1): row d is (m_d, ψ_d⁻¹ Λ_d1, …, ψ_d⁻¹ Λ_dQ)
  DoubleVec inv_psi_;    // ψ_d⁻¹
  DoubleMat U_;          // upper Cholesky factor of M: Uᵀ U = M
  double constant_ = 0;  // −(D/2) log 2π − ½ log |Ψ| − ½ log |M| + ½ log |P|
};

/// The N × G allocation probabilities with the factor scores integrated out:
/// Prob[i][g] ∝ π_g · N(z_i; m_g, Λ_g Iq⁻¹ Λ_gᵀ + Ψ). Observations are independent given the
/// parameters, so they are computed on `threads` threads with the same result for every value.
DoubleMat AllocMarginalProb(const Layout& layout, const DoubleMat& Iq, const params& pars,
                            int threads = 1);
/// Group allocations of every observation with the factor scores integrated out: the
/// probabilities of `AllocMarginalProb`, then one multinomial draw per observation in increasing
/// order, as `AllocFunc` takes them.
void AllocMarginalFunc(const Layout& layout, const DoubleMat& Iq, params& pars, Stream& stream,
                       int threads = 1);
/// Group weights.
void PiFunc(const Layout& layout, const priors& prior, params& pars, Stream& stream);

}  // namespace velmora
