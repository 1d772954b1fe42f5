// The Gibbs sweep over the mixed-type mixture of factor analysers, its full-conditional
// updates, and the variable selection between burn-in and sampling.
#pragma once

#include <span>

#include "Mem.h"
#include "Velmora_structs.h"

namespace velmora {

/// One Gibbs sweep in its fixed order: group means, allocations, labels and sizes, weights,
/// thresholds, latent data, continuous precisions, factor scores, loadings.
///
/// `threads` > 1 runs the computations that take no random draw on that many threads; the draws
/// stay in the one stream, in their order, and the result is the same for every value.
void SampleParameters(int G, int D, int Q, int N, int CnsIndx, int OrdIndx, int nOrd,
                      std::span<const double> Kord, std::span<const double> Knom,
                      std::span<const double> sig_MH, std::span<int> MHcount, DoubleMat& GamMat,
                      const DoubleMat& Iq, int nNom, std::span<const int> nom_D,
                      std::span<const int> nom_J, params& pars, const priors& prior,
                      int threads = 1);

/// The sweep's first step: Mu[g][i][d] = Σ_{q=0..Q} theta_til[i][q] · lambda[g][d][q], the mean
/// of latent value (i, d) were observation i in group g.
void GroupMeans(int G, int D, int Q, int N, params& pars, int threads = 1);

/// Latent values of the ordinal and nominal columns.
void ZFunc(int N, int D, int CnsIndx, int OrdIndx, const DoubleMat& GamMat, int nNom,
           std::span<const double> Knom, std::span<const int> nom_D, std::span<const int> nom_J,
           params& pars);
/// The K − 1 latent values of one nominal observation in category y, given the current values
/// `vec` and their means.
DoubleVec ZNomSim(std::span<const double> vec, int y, std::span<const double> vecMean,
                  double vecVar);
/// One Metropolis–Hastings move of the free thresholds of every ordinal variable.
void GammaFunc(int N, int nOrd, int CnsIndx, int OrdIndx, std::span<const double> Kord,
               std::span<const double> sig_MH, std::span<int> MHcount, DoubleMat& GamMat,
               params& pars, int threads = 1);
/// Factor scores, group by group.
void ThetaFunc(int Q, int D, int N, int G, const DoubleMat& Iq, params& pars);
/// Intercepts and loadings of every latent column of every group.
void LambdaFunc(int D, int Q, int N, int G, const priors& prior, params& pars,
                int threads = 1);
/// Precisions of the continuous columns.
void PsiFunc(int CnsIndx, int N, int D, const priors& prior, params& pars);
/// log N(x; 0, σ²) with σ = sqrt(1 / precision), evaluated directly rather than as the log of
/// the density, so that it stays finite where the density underflows to 0.
class NormalLogDensity {
 public:
  explicit NormalLogDensity(double precision);
  double operator()(double x) const { return log_norm_ - x * x * half_prec_; }

 private:
  double log_norm_;   // −log σ − ½ log 2π
  double half_prec_;  // 1 / (2σ²)
};

/// Group allocations of every observation.
void AllocFunc(int D, int N, int G, params& pars, int threads = 1);
/// Group weights.
void PiFunc(int G, const priors& prior, params& pars);

/// Marks each observed variable and latent column as kept (1) or removed (0) by its
/// within-group proportion; a nominal variable is judged by the smallest over its columns.
void VarSel(int G, int D, int N, int CnsIndx, int OrdIndx, double PropTol_cns, double PropTol_cat,
            int J, std::span<const double> Knom, std::span<const int> nom_D, const params& pars,
            variableSelect& varSelect);

/// Shrinks the dimensions, the column layout, the thresholds, the identity of the latent
/// dimension, the variable numbers and every array of the state to what `varSelect` keeps.
/// G, Q and N never change. A type that loses every variable gets one-entry placeholders.
void VarClean(int G, int Q, int N, int& J, int& D, int& CnsIndx, int& OrdIndx, int& nOrd, int& nNom,
              int& maxKord, DoubleVec& Kord, DoubleVec& Knom, IntVec& nom_D, IntVec& nom_J,
              DoubleMat& GamMat, DoubleMat& Id, IntVec& VarNums, params& pars,
              const variableSelect& varSelect);

}  // namespace velmora
