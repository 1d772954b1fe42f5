// The selection test between burn-in and sampling, and the removal of the variables it does not
// keep.
//
// The test is a one-way analysis of variance per latent column under the current allocation:
// the within-group proportion is the within-group sum of squares over the total sum of squares.
// A variable is kept when its proportion is strictly below its tolerance, so a proportion equal
// to the tolerance, or one that is not a number (a constant column), drops it. A nominal variable
// is judged by the smallest proportion over its latent columns, and its columns share its mark.
#include <cstdio>
#include <span>
#include <utility>

#include "LinAlg.h"
#include "MiscCFuncs.h"
#include "StatsBase.h"
#include "Velmora_Funcs.h"

namespace velmora {

namespace {

/// Group labels are whole numbers held as double; as indices they are truncated toward zero.
int Label(double value) {
  return static_cast<int>(value);
}

double SumReduction(std::span<const double> vec) {
  return sum(vec);
}
double VarReduction(std::span<const double> vec) {
  return varVec(vec);
}

}  // namespace

void VarSel(int G, int D, int N, int CnsIndx, int OrdIndx, double PropTol_cns, double PropTol_cat,
            int J, std::span<const double> Knom, std::span<const int> nom_D, const params& pars,
            variableSelect& varSelect) {
  // Group means, accumulated observation by observation as Z[i] · (1 / ng[g]). The sizes come
  // from ng, not from counting ind.
  DoubleMat Zbar = TwodDoubleMemAlloc(G, D);
  for (int i = 0; i < N; ++i) {
    const int g = Label(pars.ind[static_cast<std::size_t>(i)]);
    const double scale = 1.0 / pars.ng[static_cast<std::size_t>(g)];
    const double* z = pars.Z[i];
    double* zbar = Zbar[g];
    for (int d = 0; d < D; ++d) zbar[d] = zbar[d] + z[d] * scale;
  }

  // Squared deviations from the group means.
  DoubleMat diff2_w = TwodDoubleMemAlloc(N, D);
  for (int i = 0; i < N; ++i) {
    const int g = Label(pars.ind[static_cast<std::size_t>(i)]);
    const double* z = pars.Z[i];
    const double* zbar = Zbar[g];
    double* out = diff2_w[i];
    for (int d = 0; d < D; ++d) {
      const double diff = z[d] - zbar[d];
      out[d] = diff * diff;
    }
  }

  const DoubleVec Sdiff2_w = apply(diff2_w, 2, SumReduction);
  const DoubleVec var_o = apply(pars.Z, 2, VarReduction);
  const DoubleVec Sdiff2_o = DoubleScalarVecMul(var_o, static_cast<double>(N - 1));
  const DoubleVec vpd = DoubleVecDiv(Sdiff2_w, Sdiff2_o);
  DoubleVecCopy(vpd, varSelect.VarProp_D);

  for (int j = 0; j < OrdIndx; ++j) {
    const double tol = j < CnsIndx ? PropTol_cns : PropTol_cat;
    const auto sj = static_cast<std::size_t>(j);
    varSelect.VarProp_J[sj] = varSelect.VarProp_D[sj];
    const int keep = tol > varSelect.VarProp_J[sj] ? 1 : 0;
    varSelect.keep_D[sj] = keep;
    varSelect.keep_J[sj] = keep;
  }

  for (int j = OrdIndx; j < J; ++j) {
    const auto k = static_cast<std::size_t>(j - OrdIndx);
    const int K = static_cast<int>(Knom[k]);
    const std::span<const double> PropVec =
        std::span<const double>(varSelect.VarProp_D)
            .subspan(static_cast<std::size_t>(nom_D[k]), static_cast<std::size_t>(K - 1));
    const auto sj = static_cast<std::size_t>(j);
    varSelect.VarProp_J[sj] = min(PropVec);
    varSelect.keep_J[sj] = PropTol_cat > varSelect.VarProp_J[sj] ? 1 : 0;
    for (int m = 0; m < K - 1; ++m) {
      varSelect.keep_D[static_cast<std::size_t>(nom_D[k] + m)] = varSelect.keep_J[sj];
    }
  }
}

void VarClean(int G, int Q, int N, int& J, int& D, int& CnsIndx, int& OrdIndx, int& nOrd, int& nNom,
              int& maxKord, DoubleVec& Kord, DoubleVec& Knom, IntVec& nom_D, IntVec& nom_J,
              DoubleMat& GamMat, DoubleMat& Id, IntVec& VarNums, params& pars,
              const variableSelect& varSelect) {
  const std::span<const int> keep_J(varSelect.keep_J);
  const std::span<const int> keep_D(varSelect.keep_D);

  // Counts.
  const int J_new = sumBin(keep_J.first(static_cast<std::size_t>(J)));
  const int CnsIndx_new = sumBin(keep_J.first(static_cast<std::size_t>(CnsIndx)));
  const int OrdIndx_new = sumBin(keep_J.first(static_cast<std::size_t>(OrdIndx)));
  const int nNom_new = J_new - OrdIndx_new;
  const int nOrd_new = OrdIndx_new - CnsIndx_new;

  std::printf("OrdIndx_new \t %d \n CnsIndx_new \t %d \n", OrdIndx_new, CnsIndx_new);

  // The input-data numbers of the kept variables, in column order.
  IntVec Num_tmp = OnedIntMemAlloc(J_new);
  int c = 0;
  for (int j = 0; j < J; ++j) {
    if (keep_J[static_cast<std::size_t>(j)] != 0) {
      Num_tmp[static_cast<std::size_t>(c++)] = VarNums[static_cast<std::size_t>(j)];
    }
  }
  VarNums = std::move(Num_tmp);

  // Categories of the kept ordinal and nominal variables; a type with none left keeps a
  // one-entry placeholder holding 0.
  if (nOrd_new > 0) {
    const std::span<const int> keep_O =
        keep_J.subspan(static_cast<std::size_t>(CnsIndx), static_cast<std::size_t>(nOrd));
    Kord = SubVec(std::span<const double>(Kord).first(static_cast<std::size_t>(nOrd)), keep_O);
  } else {
    Kord = OnedDoubleMemAlloc(1);
  }
  if (nNom_new > 0) {
    const std::span<const int> keep_N =
        keep_J.subspan(static_cast<std::size_t>(OrdIndx), static_cast<std::size_t>(nNom));
    Knom = SubVec(std::span<const double>(Knom).first(static_cast<std::size_t>(nNom)), keep_N);
  } else {
    Knom = OnedDoubleMemAlloc(1);
  }

  // OrdIndx_new plus K − 1 latent columns per kept nominal variable.
  const int D_new = static_cast<int>(
      sum(std::span<const double>(Knom).first(static_cast<std::size_t>(nNom_new))) + J_new -
      2 * nNom_new);

  if (nNom_new > 0) {
    nom_D = OnedIntMemAlloc(nNom_new);
    double Knom_sum = 0.0;
    nom_D[0] = OrdIndx_new;
    for (int d = 1; d < nNom_new; ++d) {
      Knom_sum += Knom[static_cast<std::size_t>(d - 1)];
      nom_D[static_cast<std::size_t>(d)] = static_cast<int>(OrdIndx_new + Knom_sum - d);
    }
    nom_J = OnedIntMemAlloc(nNom_new);
    for (int k = 0; k < nNom_new; ++k) nom_J[static_cast<std::size_t>(k)] = OrdIndx_new + k;
  } else {
    nom_D = OnedIntMemAlloc(1);
    nom_J = OnedIntMemAlloc(1);
  }

  // The reduced state: the kept rows and columns of everything shaped by J or D.
  params temp_par;
  allocate_params(temp_par, G, D_new, Q, N, J_new);
  for (int g = 0; g < G; ++g) {
    SubMat(pars.lambda[g], keep_D, 1, temp_par.lambda[g]);
    SubMat(pars.A[g], keep_D, 1, temp_par.A[g]);
    SubMat(pars.Mu[g], keep_D, 2, temp_par.Mu[g]);
  }
  SubMat(pars.Y, keep_J, 2, temp_par.Y);
  SubMat(pars.Z, keep_D, 2, temp_par.Z);
  {
    DoubleMat temp_ipsi = TwodDoubleMemAlloc(D_new, D);
    SubMat(pars.inv_psi, keep_D, 1, temp_ipsi);
    SubMat(temp_ipsi, keep_D, 2, temp_par.inv_psi);
  }
  DoubleMatCopy(pars.theta, N, Q, temp_par.theta);
  DoubleMatCopy(pars.theta_til, N, Q + 1, temp_par.theta_til);
  IntMatCopy(pars.Alloc, N, G, temp_par.Alloc);
  DoubleVecCopy(pars.pi_vec, temp_par.pi_vec);
  DoubleVecCopy(pars.ind, temp_par.ind);
  DoubleVecCopy(pars.ng, temp_par.ng);
  pars = std::move(temp_par);

  Id = Identity(D_new);

  // Thresholds: row j still belongs to observed column j, and each kept ordinal row keeps its
  // columns up to its number of categories, infinite ends included.
  if (OrdIndx_new != CnsIndx_new) {
    DoubleMat GamMat_tmp1 = TwodDoubleMemAlloc(OrdIndx_new, maxKord + 1);
    SubMat(GamMat, keep_J.first(static_cast<std::size_t>(OrdIndx)), 1, GamMat_tmp1);
    const int maxKord_new = static_cast<int>(
        max(std::span<const double>(Kord).first(static_cast<std::size_t>(nOrd_new))));
    GamMat = TwodDoubleMemAlloc(OrdIndx_new, maxKord_new + 1);
    DoubleMatCopy(GamMat_tmp1, OrdIndx_new, maxKord_new + 1, GamMat);
    maxKord = maxKord_new;
  } else {
    GamMat = TwodDoubleMemAlloc(OrdIndx_new > 0 ? OrdIndx_new : 1, 1);
    maxKord = 0;
  }

  D = D_new;
  J = J_new;
  OrdIndx = OrdIndx_new;
  CnsIndx = CnsIndx_new;
  nNom = nNom_new;
  nOrd = nOrd_new;
}

}  // namespace velmora
