// The model records: the sampler state, the hyper-parameters, the result of a selection test
// and the layout (the dimensions with the mixed-type column layout).
//
// The records hold no dimensions of their own beyond the shapes their arrays carry. Every array
// is created zero-filled by the allocate operation and owned by the record.
#pragma once

#include <span>

#include "base/Mem.h"

namespace velmora {

/// The whole sampler state.
struct params {
  DoubleArray3d lambda;  ///< G × D × (Q + 1): intercept (column 0) and loadings of each column
  DoubleArray3d A;       ///< G × D × Q: the loadings alone, A[g][d][q] = lambda[g][d][q + 1]
  DoubleArray3d Mu;      ///< G × N × D: mean of Z[i][d] were observation i in group g
  DoubleMat Y;           ///< N × J: observed data; category codes 1 … K for ordinal and nominal
  DoubleMat Z;           ///< N × D: latent data; its continuous columns are the data themselves
  DoubleMat theta;       ///< N × Q: factor scores
  DoubleMat theta_til;   ///< N × (Q + 1): row i = (1, theta[i][0], …, theta[i][Q − 1])
  IntMat Alloc;          ///< N × G: allocation indicators, one 1 per row
  DoubleVec pi_vec;      ///< G: group weights
  DoubleVec ind;         ///< N: group of each observation, a whole number held as double
  DoubleVec ng;          ///< G: group sizes, whole numbers held as double
  DoubleVec inv_psi;     ///< D: precisions of the latent columns (the diagonal of Ψ⁻¹)
  /// G × D under --precisions group: row g holds group g's precisions of the latent columns (1
  /// for every ordinal and nominal column); empty under --precisions shared, where every group
  /// has `inv_psi`.
  DoubleMat group_inv_psi;
};

/// The precisions of group g's latent columns: its own row of `group_inv_psi` when the groups
/// have their own, else the shared `inv_psi`.
inline std::span<const double> GroupInvPsi(const params& pars, int g) {
  if (pars.group_inv_psi.rows() == 0) return pars.inv_psi;
  return pars.group_inv_psi.row(g);
}

/// The hyper-parameters.
struct priors {
  DoubleVec alpha;       ///< G: Dirichlet parameters of the weights
  double beta1 = 0.0;    ///< shape of the gamma prior of each continuous precision
  double beta2 = 0.0;    ///< rate of that prior
  DoubleMat invSig_lam;  ///< (Q + 1) × (Q + 1): prior precision of each row of lambda
  DoubleVec mu_lam;      ///< Q + 1: prior mean of each row of lambda
};

/// The result of one selection test.
struct variableSelect {
  DoubleVec VarProp_J;  ///< J: within-group proportion deciding each observed variable
  DoubleVec VarProp_D;  ///< D: within-group proportion of each latent column
  IntVec keep_J;        ///< J: 1 = keep the observed variable
  IntVec keep_D;        ///< D: 1 = keep the latent column
};

/// The dimensions and the mixed-type column layout of the model, in one place: observed columns
/// 0 … CnsIndx − 1 are continuous, CnsIndx … OrdIndx − 1 ordinal and OrdIndx … J − 1 nominal;
/// continuous and ordinal variables keep their index as latent columns, and nominal variable n
/// owns Knom[n] − 1 latent columns from nom_D[n] on. The sweep, the updates and the selection read
/// it; the removal of variables makes a new one. After a removal that leaves a type with no
/// variable, its tables hold one placeholder entry 0.
struct Layout {
  int N = 0, J = 0, D = 0, Q = 0, G = 0;
  int CnsIndx = 0;  ///< continuous variables; the first ordinal column
  int OrdIndx = 0;  ///< continuous and ordinal variables; the first nominal column
  int nOrd = 0;     ///< ordinal variables, OrdIndx − CnsIndx
  int nNom = 0;     ///< nominal variables, J − OrdIndx
  int maxKord = 0;  ///< the most categories of an ordinal variable (0 without ordinal variables)
  DoubleVec Kord;   ///< nOrd: categories of each ordinal variable, whole numbers held as double
  DoubleVec Knom;   ///< nNom: categories of each nominal variable
  IntVec nom_J;     ///< nNom: observed column of each nominal variable
  IntVec nom_D;     ///< nNom: first latent column of each nominal variable
};

/// Creates every array of `temp`, zero-filled, replacing what it held.
void allocate_params(params& temp, int G, int D, int Q, int N, int J);
/// Copies every array of `temp` into `temp_copy`; the two share no storage afterwards.
void copy_params(const params& temp, params& temp_copy);

/// theta_til[i] = (1, theta[i][0], …, theta[i][Q − 1]) for every observation.
void RebuildThetaTil(params& pars);
/// A[g][d][q − 1] = lambda[g][d][q]: the loadings without the intercept.
void RebuildA(params& pars);

/// Creates `alpha` (G) and `mu_lam` (Q + 1). The caller sets `beta1`, `beta2` and attaches
/// `invSig_lam`.
void allocate_priors(priors& temp, int G, int Q);

/// Creates the four arrays of a selection test for J variables and D latent columns.
void allocate_variableSelect(variableSelect& temp, int J, int D);

}  // namespace velmora
