// Groups for new observations: each new row's probability of each of the summary's groups,
//
//   p(g | y) = (1 / T) Σ_t π_h(t) p(y | h(t), Θ_t) / Σ_k π_k(t) p(y | k, Θ_t),  h(t) = σ_t⁻¹(g),
//
// over the T recorded sweeps of the chains in the summary's answer, where σ_t is the summary's
// relabelling of sweep t (relabelling.csv: the sweep's label of each of the summary's groups), so
// that group g means what it means in membership.csv. Each sweep's model is that of the
// observed-data log-likelihood (ObservedLikelihood.h) on the variables retained in every chain,
// the rule of the summary's log-likelihood: the chain's recorded intercepts and loadings,
// precisions, thresholds and weights of that sweep, restricted to those columns; a missing entry
// of a new row is integrated out.
//
// The new rows are read through the run folder's own files: a table by the names, types and
// category labels of columns.csv (a category the run never saw, a word in a continuous column or
// a missing column is refused by name), its continuous values standardised by scaling.csv; a run
// made from a numeric file takes a numeric file of the same columns, in the same units.
#pragma once

#include <string>
#include <vector>

#include "base/Mem.h"

namespace velmora::tools {

struct PredictOptions {
  std::vector<std::string> run_dirs;   ///< a run folder (or its Output/) per chain
  std::string summary_dir;             ///< velmora-summary's --write-dir for those chains
  std::string data;                    ///< the new rows
  std::string write;                   ///< the CSV file to write; empty: standard output
  std::string id;                      ///< the new table's id column; empty: the run's, if there
  std::string delimiter;               ///< as velmora-init's --delimiter
  std::vector<std::string> na_values;  ///< markers of a missing value beside "" and "NA"
  int threads = 1;
  /// Recorded sweeps per chain, evenly spaced as velmora-summary's --loglik-sweeps takes them;
  /// 0: every one.
  int sweeps = 0;
  /// A sweep's row whose bounds put at most this probability outside one group is given that
  /// group with probability 1 without the quadrature (ObservedLogLikelihood::GroupProbabilities);
  /// 0: the quadrature for every row.
  double settle = 1e-7;
};

/// The new rows' group probabilities.
struct Prediction {
  std::vector<std::string> ids;  ///< one per new row
  DoubleMat probability;         ///< rows × G: p(g | y) of the summary's group g + 1
  int chains = 0;                ///< chains whose sweeps were averaged
  int sweeps = 0;                ///< recorded sweeps averaged over
  int variables = 0;             ///< input variables that entered
  bool stacked = false;          ///< the chains weighted by the summary's chain_weights.csv
};

/// Reads and checks the chains, the summary's relabelling and the new rows, then averages the
/// group probabilities over the recorded sweeps (on `threads` threads, the same result for
/// every number). Stops, naming the file, row and column, on any input that does not fit.
Prediction PredictGroups(const PredictOptions& options);

/// The CSV text of a prediction: header `id,point,uncertainty,p1,…,pG`; `point` is the most
/// probable group (the first on a tie), `uncertainty` 1 − its probability.
std::string PredictionCsvText(const Prediction& prediction);

/// The program: predicts, then writes the CSV to `options.write` (and a line for people on
/// standard output) or to standard output.
void RunPredict(const PredictOptions& options);

}  // namespace velmora::tools
