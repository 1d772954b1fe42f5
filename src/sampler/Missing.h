// Missing entries of the data: "NA" in Y.txt, held as a NaN in Y (the loader makes sure that a
// NaN in Y is always one). The sampler treats them by data augmentation: every sweep draws the
// latent value of a missing entry from its distribution given the rest of the state, and the
// other updates then use it as they use data.
//
// - A missing continuous entry: Z[i][c] from the normal around its group's mean
//   Mu[g][i][c] (intercept plus loadings times scores) with the column's variance 1 / inv_psi[c],
//   drawn by `MissingContinuousFunc` right after the latent data of the ordinal and nominal
//   columns.
// - A missing ordinal entry: its latent value from the untruncated normal around its group's
//   mean with unit variance, in its place among the latent-data draws; it plays no part in the
//   threshold moves.
// - A missing nominal entry: its K − 1 latent values, each from its untruncated unit-variance
//   normal, in increasing order, in its place among the latent-data draws.
//
// With no missing entry nothing here draws, and the chain is the one of complete data.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/Mem.h"
#include "model/Velmora_structs.h"
#include "random/Stream.h"

namespace velmora {

/// An entry of Y is missing exactly when it is a NaN.
inline bool IsMissing(double y) {
  return std::isnan(y);
}

/// Missing entries of Y, by type of variable.
struct MissingCounts {
  std::size_t continuous = 0, ordinal = 0, nominal = 0;
  std::size_t total() const { return continuous + ordinal + nominal; }
};
MissingCounts CountMissing(const Layout& layout, const DoubleMat& Y);

/// Draws Z[i][c] of every missing continuous entry, row by row and within a row in increasing
/// column: Mu[g][i][c] + σ_c · (a standard normal draw), g = ind[i], σ_c = sqrt(1 / inv_psi[c]).
/// Takes no draw when no continuous entry is missing.
void MissingContinuousFunc(const Layout& layout, params& pars, Stream& stream);

/// The category that latent value z implies for an ordinal variable with thresholds gam[0 … K]:
/// the k with gam[k − 1] < z ≤ gam[k].
int ImpliedOrdinalCategory(const double* gam, int K, double z);
/// The category that latent values w imply for a nominal variable: 1 when none is positive,
/// else 2 + the position of the largest.
int ImpliedNominalCategory(std::span<const double> w);

/// The missing entries of the recorded sweeps: for every missing categorical entry, in how many
/// recorded sweeps its latent values implied each category.
struct ImputedEntries {
  struct Entry {
    int row = 0, col = 0;   ///< in Y (col in the current layout)
    int categories = 0;     ///< K, or 0 for a continuous entry
    std::size_t first = 0;  ///< its K counts from here in `counts`
  };
  std::vector<Entry> entries;  ///< row by row, in increasing column within a row
  DoubleVec counts;
};
/// The missing entries of Y in the current layout, every count 0.
ImputedEntries MakeImputedEntries(const Layout& layout, const DoubleMat& Y);
/// Adds this sweep's implied category of every missing categorical entry.
void RecordImputed(const Layout& layout, const DoubleMat& GamMat, const params& pars,
                   ImputedEntries& imputed);
/// The text of "imputed.txt": one line per missing entry, the row (from 1) and the input variable
/// number, then for a continuous entry its value's mean over the recorded sweeps (from `Z_mean`),
/// for a categorical one the share of the `recorded` sweeps in which each of its K categories was
/// implied; tab-separated, "%d" and "%.12lf", a tab after every element.
std::string ImputedText(const ImputedEntries& imputed, std::span<const int> VarNums,
                        const DoubleMat& Z_mean, double recorded);

}  // namespace velmora
