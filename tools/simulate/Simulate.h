// Simulation of a mixed-type data set from the mixture of factor analysers itself, with a known
// truth: the group of every observation, the variables that separate the groups, and every
// parameter.
//
// The model. Observation i falls in group g with probability pi[g]; its factor scores are
// theta_i ~ N(0, I_Q); its latent row is z_i = lambda_g[., 0] + lambda_g[., 1..Q] theta_i + e_i,
// with e_i normal, of variance 1 / precision in a continuous column and 1 in an ordinal or a
// nominal latent column. A continuous variable shows its latent value; an ordinal variable with
// K categories shows k when gamma_{k-1} < z <= gamma_k (gamma_0 = -inf, gamma_1 = 0,
// gamma_K = +inf); a nominal variable with K categories owns K - 1 latent columns and shows 1
// when all are negative, y >= 2 when column y - 2 of its block is positive and the largest.
//
// Separation. In every block (continuous, ordinal, nominal) the share `separating` of the
// variables (rounded) separates the groups: each of their latent columns has group intercepts
// base + separation * sd * (p(g) - (G - 1) / 2), with p a random order of the groups drawn for
// that column and sd the column's noise standard deviation, so neighbouring groups lie
// `separation` noise deviations apart. The other variables have the intercept `base` in every
// group. The base is a standard normal draw for a continuous column, the middle of the finite
// thresholds for an ordinal column (so that its categories are all well filled) and 0 for a
// nominal column. Loadings are N(0, loading_sd^2), group by group.
//
// Every ordinal and nominal variable shows each of its categories 1 ... K in the data: when a
// draw leaves one empty, the noise of that variable is drawn again (the data are drawn given that
// event), so that the observed layout is the one asked for.
//
// Missing entries. With a missing rate P, every entry of Y is made missing with probability P,
// independently of everything (completely at random), from a stream of its own, so that the
// complete data are those of the same seed without missing entries. A column whose observed
// entries would not show every category (or, continuous, would all be missing) has its entries
// drawn again, so that the layout stays the one asked for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Mem.h"

namespace velmora::tools {

struct SimulateOptions {
  int N = 500;
  int J = 738;
  int CnsIndx = 26;   ///< number of continuous variables
  int OrdIndx = 397;  ///< CnsIndx + number of ordinal variables
  int Q = 2;
  int G = 4;
  /// Categories of the ordinal variables: the first has `Kord`, the next Kord − 1, … down to 2,
  /// then again from `Kord`.
  int Kord = 5;
  /// Categories of the nominal variables: one value for all, or one per nominal variable.
  std::vector<int> Knom = {3};
  /// Group weights (normalised); empty for equal weights.
  std::vector<double> weights;
  double separating = 0.5;
  double separation = 2.0;
  double loading_sd = 0.5;
  /// Share of the entries of Y made missing ("NA"), each independently (completely at random).
  double missing_rate = 0.0;
  std::uint64_t seed = 1;
  std::string output_dir;
};

/// A simulated data set and its truth.
struct SimulatedSet {
  int N = 0, J = 0, D = 0, Q = 0, G = 0, CnsIndx = 0, OrdIndx = 0;
  IntVec Kord;           ///< categories of each ordinal variable
  IntVec Knom;           ///< categories of each nominal variable
  DoubleMat Y;           ///< N × J observed data
  IntVec groups;         ///< true group 0 … G − 1 of each observation
  IntVec separating;     ///< 1-based numbers of the separating variables, increasing
  DoubleVec pi;          ///< G weights
  DoubleMat lambda;      ///< G · D rows of Q + 1: row g · D + d is intercept and loadings
  DoubleMat Gamma;       ///< OrdIndx × (max Kord + 1), the layout of the starting thresholds
  DoubleVec precisions;  ///< noise precision of each continuous column
  DoubleMat theta;       ///< N × Q factor scores
  /// With a missing rate: Y before its entries were made missing (Y holds NaN for them).
  DoubleMat Y_complete;
};

/// Stops the run, naming the option, when a value is out of range or the options disagree.
void CheckSimulateOptions(const SimulateOptions& options);

/// The data set of `options` (checked first); deterministic for a given seed.
SimulatedSet SimulateData(const SimulateOptions& options);

/// Writes "Y.txt" into `output_dir` and the truth into `output_dir`/truth: "groups.txt",
/// "separating.txt" (one whole number a line), "pi.txt", "lambda.txt", "Gamma.txt",
/// "precisions.txt" and "theta.txt" (the program's text format), and with missing entries "NA"
/// in Y.txt and the complete data in truth/"Y_complete.txt". Creates the folders.
void WriteSimulatedSet(const SimulatedSet& set, const std::string& output_dir);

/// The program: checks, simulates, writes, and prints the layout with the D that follows.
void RunSimulate(const SimulateOptions& options);

}  // namespace velmora::tools
