// The Gibbs sweep over the mixed-type mixture of factor analysers, its full-conditional
// updates, and the variable selection between burn-in and sampling.
#pragma once

#include <span>

#include "Mem.h"
#include "Velmora_structs.h"

namespace velmora {

/// One Gibbs sweep in its fixed order: group means, allocations, labels and sizes, weights,
/// thresholds, latent data, continuous precisions, factor scores, loadings.
void SampleParameters(int G, int D, int Q, int N, int CnsIndx, int OrdIndx, int nOrd,
                      std::span<const double> Kord, std::span<const double> Knom,
                      std::span<const double> sig_MH, std::span<int> MHcount, DoubleMat& GamMat,
                      const DoubleMat& Iq, int nNom, std::span<const int> nom_D,
                      std::span<const int> nom_J, params& pars, const priors& prior);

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
               params& pars);
/// Factor scores, group by group.
void ThetaFunc(int Q, int D, int N, int G, const DoubleMat& Iq, params& pars);
/// Intercepts and loadings of every latent column of every group.
void LambdaFunc(int D, int Q, int N, int G, const priors& prior, params& pars);
/// Precisions of the continuous columns.
void PsiFunc(int CnsIndx, int N, int D, const priors& prior, params& pars);
/// Group allocations of every observation.
void AllocFunc(int D, int N, int G, params& pars);
/// Group weights.
void PiFunc(int G, const priors& prior, params& pars);

}  // namespace velmora
