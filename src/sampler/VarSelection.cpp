#include "sampler/VarSelection.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <span>
#include <utility>

#include "base/ArrayHelpers.h"
#include "base/LinAlg.h"

namespace velmora {

namespace {

/// Group labels are whole numbers held as double; as indices they are truncated toward zero.
int Label(double value) {
  return static_cast<int>(value);
}

}  // namespace

int OccupiedGroups(const Layout& layout, const params& pars) {
  int occupied = 0;
  for (int g = 0; g < layout.G; ++g) occupied += pars.ng[static_cast<std::size_t>(g)] > 0.0 ? 1 : 0;
  return occupied;
}

// The selection test between burn-in and sampling, and the removal of the variables it does not
// keep.
//
// The test is a one-way analysis of variance per latent column under the current allocation:
// the within-group proportion is the within-group sum of squares over the total sum of squares.
// A variable is kept when its proportion is strictly below its tolerance, so a proportion equal
// to the tolerance, or one that is not a number (a constant column), drops it. A nominal variable
// is judged by the smallest proportion over its latent columns, and its columns share its mark.

void VarSel(const Layout& layout, double PropTol_cns, double PropTol_cat, const params& pars,
            variableSelect& varSelect) {
  const int G = layout.G, D = layout.D, N = layout.N, CnsIndx = layout.CnsIndx,
            OrdIndx = layout.OrdIndx, J = layout.J;
  const std::span<const double> Knom = layout.Knom;
  const std::span<const int> nom_D = layout.nom_D;
  if (OccupiedGroups(layout, pars) < 2) {
    std::fill(varSelect.VarProp_D.begin(), varSelect.VarProp_D.end(),
              std::numeric_limits<double>::quiet_NaN());
    std::fill(varSelect.VarProp_J.begin(), varSelect.VarProp_J.end(),
              std::numeric_limits<double>::quiet_NaN());
    std::fill(varSelect.keep_D.begin(), varSelect.keep_D.end(), 1);
    std::fill(varSelect.keep_J.begin(), varSelect.keep_J.end(), 1);
    return;
  }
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

  // Per column: the sum of squared deviations from the group means, and the sample variance
  // (the mean first, then the squared deviations, each divided by N − 1). Every sum runs from
  // 0.0 down the column in increasing i, accumulated row by row for all columns at once.
  const std::size_t d_count = static_cast<std::size_t>(D);
  DoubleVec Sdiff2_w(d_count, 0.0), column_sum(d_count, 0.0), var_o(d_count, 0.0);
  for (int i = 0; i < N; ++i) {
    const int g = Label(pars.ind[static_cast<std::size_t>(i)]);
    const double* z = pars.Z[i];
    const double* zbar = Zbar[g];
    for (int d = 0; d < D; ++d) {
      const double diff = z[d] - zbar[d];
      Sdiff2_w[d] += diff * diff;
      column_sum[d] += z[d];
    }
  }
  const double divisor = static_cast<double>(N) - 1.0;
  for (int d = 0; d < D; ++d) column_sum[d] = column_sum[d] / static_cast<double>(N);
  const DoubleVec& column_mean = column_sum;
  for (int i = 0; i < N; ++i) {
    const double* z = pars.Z[i];
    for (int d = 0; d < D; ++d) {
      const double x = z[d], m = column_mean[d];
      var_o[d] += (x - m) * (x - m) / divisor;
    }
  }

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
      varSelect.keep_D[static_cast<std::size_t>(nom_D[k]) + static_cast<std::size_t>(m)] =
          varSelect.keep_J[sj];
    }
  }
}

Layout VarClean(const Layout& layout, DoubleMat& GamMat, IntVec& VarNums, params& pars,
                const variableSelect& varSelect) {
  const int G = layout.G, Q = layout.Q, N = layout.N, J = layout.J, D = layout.D;
  const int CnsIndx = layout.CnsIndx, OrdIndx = layout.OrdIndx, nOrd = layout.nOrd,
            nNom = layout.nNom;
  const std::span<const int> keep_J(varSelect.keep_J);
  const std::span<const int> keep_D(varSelect.keep_D);

  // Counts.
  Layout reduced;
  reduced.N = N;
  reduced.Q = Q;
  reduced.G = G;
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
    reduced.Kord =
        SubVec(std::span<const double>(layout.Kord).first(static_cast<std::size_t>(nOrd)), keep_O);
  } else {
    reduced.Kord = OnedDoubleMemAlloc(1);
  }
  if (nNom_new > 0) {
    const std::span<const int> keep_N =
        keep_J.subspan(static_cast<std::size_t>(OrdIndx), static_cast<std::size_t>(nNom));
    reduced.Knom =
        SubVec(std::span<const double>(layout.Knom).first(static_cast<std::size_t>(nNom)), keep_N);
  } else {
    reduced.Knom = OnedDoubleMemAlloc(1);
  }
  const DoubleVec& Knom = reduced.Knom;

  // OrdIndx_new plus K − 1 latent columns per kept nominal variable.
  const int D_new = static_cast<int>(
      sum(std::span<const double>(Knom).first(static_cast<std::size_t>(nNom_new))) + J_new -
      2 * nNom_new);

  if (nNom_new > 0) {
    IntVec& nom_D = reduced.nom_D;
    nom_D = OnedIntMemAlloc(nNom_new);
    double Knom_sum = 0.0;
    nom_D[0] = OrdIndx_new;
    for (int d = 1; d < nNom_new; ++d) {
      Knom_sum += Knom[static_cast<std::size_t>(d - 1)];
      nom_D[static_cast<std::size_t>(d)] = static_cast<int>(OrdIndx_new + Knom_sum - d);
    }
    reduced.nom_J = OnedIntMemAlloc(nNom_new);
    for (int k = 0; k < nNom_new; ++k) reduced.nom_J[static_cast<std::size_t>(k)] = OrdIndx_new + k;
  } else {
    reduced.nom_D = OnedIntMemAlloc(1);
    reduced.nom_J = OnedIntMemAlloc(1);
  }

  // The reduced state: the kept rows and columns of everything shaped by J or D. Each array is
  // replaced as soon as its reduced form is made, so that at most one array is held twice; the
  // arrays shaped by N, Q and G alone stay as they are.
  auto reduce = [&](DoubleMat& M, std::span<const int> keep, Direction rowcol, int rows, int cols) {
    DoubleMat smaller = TwodDoubleMemAlloc(rows, cols);
    SubMat(M, keep, rowcol, smaller);
    M = std::move(smaller);
  };
  for (int g = 0; g < G; ++g) {
    reduce(pars.lambda[g], keep_D, Direction::kRows, D_new, Q + 1);
    reduce(pars.A[g], keep_D, Direction::kRows, D_new, Q);
    reduce(pars.Mu[g], keep_D, Direction::kColumns, N, D_new);
  }
  reduce(pars.Y, keep_J, Direction::kColumns, N, J_new);
  reduce(pars.Z, keep_D, Direction::kColumns, N, D_new);
  pars.inv_psi = SubVec(pars.inv_psi, keep_D.first(static_cast<std::size_t>(D)));
  if (pars.group_inv_psi.rows() != 0) {
    reduce(pars.group_inv_psi, keep_D, Direction::kColumns, G, D_new);
  }

  // Thresholds: row j still belongs to observed column j, and each kept ordinal row keeps its
  // columns up to its number of categories, infinite ends included.
  if (OrdIndx_new != CnsIndx_new) {
    DoubleMat GamMat_tmp1 = TwodDoubleMemAlloc(OrdIndx_new, layout.maxKord + 1);
    SubMat(GamMat, keep_J.first(static_cast<std::size_t>(OrdIndx)), Direction::kRows, GamMat_tmp1);
    const int maxKord_new = static_cast<int>(
        max(std::span<const double>(reduced.Kord).first(static_cast<std::size_t>(nOrd_new))));
    GamMat = TwodDoubleMemAlloc(OrdIndx_new, maxKord_new + 1);
    DoubleMatCopy(GamMat_tmp1, OrdIndx_new, maxKord_new + 1, GamMat);
    reduced.maxKord = maxKord_new;
  } else {
    GamMat = TwodDoubleMemAlloc(OrdIndx_new > 0 ? OrdIndx_new : 1, 1);
    reduced.maxKord = 0;
  }

  reduced.D = D_new;
  reduced.J = J_new;
  reduced.OrdIndx = OrdIndx_new;
  reduced.CnsIndx = CnsIndx_new;
  reduced.nNom = nNom_new;
  reduced.nOrd = nOrd_new;
  return reduced;
}

}  // namespace velmora
