/*
 * Finds the NaN entries of Y, draws latent values for the continuous ones, and tallies the
 * categories implied by the latent values of the others. MakeImputedEntries gives each categorical
 * entry its own range in one flat count array, RecordImputed adds one to that range per call, and
 * ImputedText turns the counts into shares. Entries store column positions, so the layout, VarNums
 * and Z_mean passed later must keep the column order used to build them.
 */
#include "sampler/Missing.h"

#include "files/FileOps.h"
#include "random/RandVarSim.h"

namespace velmora {

MissingCounts CountMissing(const Layout& layout, const DoubleMat& Y) {
  MissingCounts counts;
  for (int i = 0; i < layout.N; ++i) {
    const double* y = Y[i];
    for (int j = 0; j < layout.J; ++j) {
      if (!IsMissing(y[j])) continue;
      if (j < layout.CnsIndx) {
        ++counts.continuous;
      } else if (j < layout.OrdIndx) {
        ++counts.ordinal;
      } else {
        ++counts.nominal;
      }
    }
  }
  return counts;
}

void MissingContinuousFunc(const Layout& layout, params& pars, Stream& stream) {
  const int N = layout.N, CnsIndx = layout.CnsIndx;
  for (int i = 0; i < N; ++i) {
    const double* y = pars.Y[i];
    // The loop order decides which draw each entry gets, so swapping the loops would change the
    // results for the same stream.
    for (int c = 0; c < CnsIndx; ++c) {
      if (!IsMissing(y[c])) continue;
      const int g = static_cast<int>(pars.ind[i]);
      const double mean = pars.Mu[g][i][c];
      const double sigma = std::sqrt(1.0 / GroupInvPsi(pars, g)[c]);
      pars.Z[i][c] = mean + sigma * rnorm(stream);
    }
  }
}

int ImpliedOrdinalCategory(const double* gam, int K, double z) {
  // Stopping at K puts every z above gam[K - 1] in the last category without reading gam[K]. With
  // K = 3, gam[1] = 0 and gam[2] = 1.2, z = 0.7 gives 2 and z = 1.2 also gives 2.
  int k = 1;
  while (k < K && z > gam[k]) ++k;
  return k;
}

int ImpliedNominalCategory(std::span<const double> w) {
  int top = -1;
  for (std::size_t k = 0; k < w.size(); ++k) {
    if (w[k] > 0.0 && (top < 0 || w[k] > w[static_cast<std::size_t>(top)])) {
      top = static_cast<int>(k);
    }
  }
  // Category 1 has no latent value of its own, hence the shift by 2: {-0.3, 0.8, 0.5} has top = 1
  // and gives category 3.
  return top < 0 ? 1 : top + 2;
}

ImputedEntries MakeImputedEntries(const Layout& layout, const DoubleMat& Y) {
  ImputedEntries imputed;
  std::size_t next = 0;
  for (int i = 0; i < layout.N; ++i) {
    for (int j = 0; j < layout.J; ++j) {
      if (!IsMissing(Y[i][j])) continue;
      int K = 0;
      if (j >= layout.OrdIndx) {
        K = static_cast<int>(layout.Knom[static_cast<std::size_t>(j - layout.OrdIndx)]);
      } else if (j >= layout.CnsIndx) {
        K = static_cast<int>(layout.Kord[static_cast<std::size_t>(j - layout.CnsIndx)]);
      }
      imputed.entries.push_back({i, j, K, next});
      // Continuous entries have K = 0 and take no slots: K of 3, 0, 4 gives first = 0, 3, 3 and 7
      // counts in all.
      next += static_cast<std::size_t>(K);
    }
  }
  imputed.counts.assign(next, 0.0);
  return imputed;
}

void RecordImputed(const Layout& layout, const DoubleMat& GamMat, const params& pars,
                   ImputedEntries& imputed) {
  for (const ImputedEntries::Entry& e : imputed.entries) {
    if (e.categories == 0) continue;
    const double* z = pars.Z[e.row];
    int category = 0;
    if (e.col < layout.OrdIndx) {
      category = ImpliedOrdinalCategory(GamMat[e.col], e.categories, z[e.col]);
    } else {
      const std::size_t n = static_cast<std::size_t>(e.col - layout.OrdIndx);
      const int first = layout.nom_D[n];
      category = ImpliedNominalCategory({z + first, static_cast<std::size_t>(e.categories - 1)});
    }
    imputed.counts[e.first + static_cast<std::size_t>(category - 1)] += 1.0;
  }
}

std::string ImputedText(const ImputedEntries& imputed, std::span<const int> VarNums,
                        const DoubleMat& Z_mean, double recorded) {
  std::string text;
  for (const ImputedEntries::Entry& e : imputed.entries) {
    AppendInt(text, e.row + 1);
    text += '\t';
    AppendInt(text, VarNums[static_cast<std::size_t>(e.col)]);
    text += '\t';
    if (e.categories == 0) {
      AppendDouble(text, Z_mean[e.row][e.col]);
      text += '\t';
    } else {
      for (int k = 0; k < e.categories; ++k) {
        const double count = imputed.counts[e.first + static_cast<std::size_t>(k)];
        // With no recorded sweeps the shares are written as 0 instead of dividing by zero.
        AppendDouble(text, recorded > 0.0 ? count / recorded : 0.0);
        text += '\t';
      }
    }
    text += '\n';
  }
  return text;
}

}  // namespace velmora
