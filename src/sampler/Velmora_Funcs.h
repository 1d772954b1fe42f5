// The full-conditional updates of the Gibbs sampler over the mixed-type mixture of factor
// analysers; Sweep.h runs them in their fixed order.
//
// Every update draws from the one random stream in the order its loops give, and every sum of
// products starts from 0.0 and adds its terms in ascending order of the summation index: both
// orders are part of the chain. The precisions Ψ⁻¹ are diagonal (the run driver refuses a starting
// state whose InvPsi.txt is not), so they are held as the vector `inv_psi` of the diagonal, and
// every product with Ψ⁻¹ multiplies by it: for finite values the same numbers as the products
// with the whole matrix.
#pragma once

#include <span>
#include <vector>

#include "base/Mem.h"
#include "model/Velmora_structs.h"
#include "random/CounterStream.h"
#include "random/Stream.h"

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
/// The factor scores' full conditional in a group of loadings `A_g` (D × Q), before its
/// inversion: ATiPs = A_gᵀ Ψ⁻¹ (Q × D) and ATiPsAIq = A_gᵀ Ψ⁻¹ A_g + Iq (Q × Q), whose inverse is
/// the scores' covariance, each sum over d in increasing order.
void ScorePrecision(const DoubleMat& A_g, std::span<const double> inv_psi, const DoubleMat& Iq,
                    DoubleMat& ATiPs, DoubleMat& ATiPsAIq);
/// Factor scores, group by group.
void ThetaFunc(const Layout& layout, const DoubleMat& Iq, params& pars, Stream& stream);
/// The full conditionals of the rows of intercepts and loadings: the distinct covariances `var`,
/// the one of group g and column d at var_of[g · D + d], and the means, row g · D + d of `mean`.
struct LoadingMoments {
  std::vector<DoubleMat> var;
  std::vector<std::size_t> var_of;
  DoubleMat mean;
};
LoadingMoments LambdaMoments(const Layout& layout, const priors& prior, const params& pars,
                             int threads = 1);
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

/// The N × G allocation probabilities given the factor scores: Prob[i][g] ∝ π_g ·
/// N(z_i; Mu[g][i], Ψ), on `threads` threads with the same result for every value.
DoubleMat AllocProb(const Layout& layout, const params& pars, int threads = 1);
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

/// log(Φ(hi − mu) − Φ(lo − mu)): the log-probability that a unit-variance normal value around
/// `mu` falls between `lo` and `hi` (either may be infinite), computed from the nearer tail so
/// that it stays accurate far from the interval. `lo` and `hi` must be numbers, `mu` finite.
double OrdinalLogProbability(double lo, double hi, double mu);

/// The log-probability of category y (1 … L + 1) of a nominal variable whose L latent values are
/// independent N(mu_k, 1): Σ_k log Φ(−mu_k) for y = 1; for y ≥ 2, with p = y − 2,
/// log ∫_0^∞ φ(t − mu_p) Π_{k≠p} Φ(t − mu_k) dt. The integrand is log-concave with curvature at
/// least 1; the integral is taken by Gauss–Legendre quadrature on either side of its mode, over
/// the range where the integrand is within e^−36 of its largest value (checked against direct
/// integration in the tests: within 10⁻⁸ of its logarithm, the categories' probabilities summing
/// to 1 within 10⁻¹¹). Closed form Φ(mu_0) when L = 1. L ≥ 1, and y from 1 to L + 1.
double NominalLogProbability(std::span<const double> mu, int y);

/// NominalLogProbability with its gradient `grad` (L values) and Hessian `hess` (L × L, by rows)
/// in mu, from the same nodes: each derivative of the integrand is the integrand times a factor
/// in t, so the derivatives of the logarithm are ratios of integrals on one set of nodes.
double NominalLogProbabilityDerivatives(std::span<const double> mu, int y, std::span<double> grad,
                                        std::span<double> hess);

/// log Φ(x), the standard normal distribution function's logarithm, accurate in both tails.
double LogPhi(double x);
/// φ(x) / Φ(x), the inverse Mills ratio of the lower tail.
double Mills(double x);

/// An exact draw of the L latent values of a nominal observation in category y from
/// N(mu, I) restricted to the region of y, into `w`. y = 1: each value from its normal truncated
/// to (−∞, 0), k increasing. y ≥ 2, p = y − 2: w_p = t from the density ∝ φ(t − mu_p) Π_{k≠p}
/// Φ(t − mu_k) on t > 0 by rejection from N(t*, 1) truncated to (0, ∞), t* the density's mode
/// (each try one truncated normal and one uniform draw), then the others, k increasing, from
/// their normals truncated to (−∞, t). Unlike ZNomSim, the draw does not depend on the current
/// values. L ≥ 1, y from 1 to L + 1, and `w` holds L values.
void NominalLatentDraw(std::span<const double> mu, int y, std::span<double> w, Stream& stream);
/// The same draw from the parallel stream, with its truncated normals and uniforms.
void NominalLatentDraw(std::span<const double> mu, int y, std::span<double> w, CounterDraws& draws);

/// The N × G allocation probabilities given the factor scores, with the latent values of the
/// ordinal and nominal columns integrated out: Prob[i][g] ∝ π_g · Π_{continuous c}
/// N(z_ic; Mu[g][i][c], 1 / inv_psi[c]) · Π_{ordinal d} (Φ(γ_{d,y} − Mu[g][i][d]) −
/// Φ(γ_{d,y−1} − Mu[g][i][d])) · Π_{nominal} NominalLogProbability(Mu[g][i] block, y). Computed
/// on `threads` threads with the same result for every value.
DoubleMat AllocCollapsedProb(const Layout& layout, const DoubleMat& GamMat, const params& pars,
                             int threads = 1);

/// One blocked draw of every observation's group and the latent values of its ordinal and
/// nominal columns, given the factor scores (the means Mu), the thresholds and the other
/// parameters: the probabilities of AllocCollapsedProb, then for each observation in increasing
/// order its multinomial draw, its ordinal latent values in column order (each from the normal
/// around its new group's mean truncated to its category's interval) and its nominal latent
/// values variable by variable (NominalLatentDraw). Writes Alloc and the latent columns of Z;
/// the caller rebuilds ind and ng.
void AllocCollapsedFunc(const Layout& layout, const DoubleMat& GamMat, params& pars, Stream& stream,
                        int threads = 1);

/// Group weights.
void PiFunc(const Layout& layout, const priors& prior, params& pars, Stream& stream);

}  // namespace velmora
