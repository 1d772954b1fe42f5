// The chains' observed-data model on their recorded sweeps: the log-likelihood of every sweep
// and the model's profiles of the groups.
#include "summary/SummaryInternal.h"

#include <algorithm>
#include <cmath>

#include "base/RunError.h"
#include "sampler/ObservedLikelihood.h"
#include "summary/Diagnostics.h"
#include "summary/SweepModels.h"

namespace velmora::tools {

using namespace summary_detail;

namespace {

/// A chain's model restricted to the variables retained in every chain, with the data of those
/// columns.
struct RestrictedData : RestrictedModel {
  // Column j holds the input variable numbered `variable[j]`, so the order is that of the
  // restricted layout and not that of the input.
  DoubleMat Y;  ///< N × layout.J
};

/// The categories of each input variable as the sampler counts them: the largest code in the
/// data (0 for a continuous variable).
IntVec DataCategories(const RunSummary& s, const DoubleMat& Y) {
  IntVec K(static_cast<std::size_t>(s.J_input), 0);
  for (int v = 0; v < s.J_input; ++v) {
    if (s.variables[v].type == VariableType::kContinuous) continue;
    for (int i = 0; i < s.N; ++i) {
      // A missing entry is NaN and is skipped, since it has no integer value. Codes 1, 3, NaN, 3
      // give K = 3 although code 2 never occurs; a variable with no observed entry keeps 0.
      if (!std::isnan(Y[i][v])) K[v] = std::max(K[v], static_cast<int>(Y[i][v]));
    }
  }
  return K;
}

/// The chain's model on the scored input variables, with their data: `scored[v − 1]`, input
/// variable v is scored (retained in every chain, or listed by `--variables`). Stops when the
/// chain's records do not fit the categories K of the data.
RestrictedData RestrictChainData(const ChainFolder& folder, const std::vector<char>& scored,
                                 const IntVec& K, const DoubleMat& Y) {
  const Layout& own = folder.layout;
  // Y starts empty because its width, `layout.J`, is known only once the chain has been
  // restricted.
  RestrictedData m{RestrictChain(own, folder.retained, scored, K), DoubleMat()};
  // `chain_D` follows from the categories K of the data, `own.D` from the chain's records. If a
  // nominal variable was sampled with 4 categories (3 latent columns) but the data's largest code
  // is 3 (2 columns), the two differ by one and the columns of the records could not be matched to
  // variables.
  if (m.chain_D != own.D) {
    StopRunF(
        "%s gives D %d, but the chain's retained variables own %d latent columns (a nominal "
        "variable of K categories owns K - 1; the categories are the largest codes of the "
        "data): its recorded draws do not fit the data.\n",
        (folder.out / "FinalIndices.txt").c_str(), own.D, m.chain_D);
  }
  const velmora::Layout& L = m.layout;
  m.Y = DoubleMat(L.N, L.J);
  for (int i = 0; i < L.N; ++i) {
    for (int j = 0; j < L.J; ++j) m.Y[i][j] = Y[i][m.variable[j] - 1];
  }
  return m;
}

/// Why the log-likelihood cannot be computed (a missing record file), or empty.
std::string LoglikMissing(const RunSummary& s, const std::vector<ChainFolder>& folders) {
  if (!s.has_data) return "there is no data (Y.txt of the input folder)";
  for (std::size_t c = 0; c < folders.size(); ++c) {
    const ChainFolder& chain = folders[c];
    std::vector<const char*> needed = {"lambdaNew.txt"};
    // Columns below CnsIndx are continuous and those from CnsIndx up to OrdIndx are ordinal, so
    // precisions and thresholds are required only of a chain that has such columns.
    if (chain.layout.CnsIndx > 0) needed.push_back("invPsiNew.txt");
    if (chain.layout.OrdIndx > chain.layout.CnsIndx) needed.push_back("GamNew.txt");
    for (const char* name : needed) {
      if (!IsFile(chain.out / name)) return Format("chain %zu has no %s", c + 1, name);
    }
  }
  return "";
}

/// Calls `use(t, model, lambda)` for every recorded sweep t (0-based within the chain) of chain
/// `c` for which `want(t)` holds, with the observed-data model of that sweep restricted as `m` (the
/// chain's recorded intercepts and loadings, precisions, thresholds and weights of the sweep) and
/// the intercepts and loadings it reads (G × m.layout.D × (Q + 1)). The record files must exist
/// (LoglikMissing).
template <class Want, class Use>
void ForEachSweepModel(const RunSummary& s, const ChainFolder& folder, std::size_t c,
                       const RestrictedModel& m, const Records& records, Want want, Use use) {
  const ChainSummary& chain = s.chains[c];
  const int G = s.G;
  SweepModelReader reader(folder.out, folder.layout, m, RecordLimit(folder, "lambdaNew.txt"),
                          RecordLimit(folder, "invPsiNew.txt"), RecordLimit(folder, "GamNew.txt"));
  // The loop has no bound of its own: it ends only when all three readers run out exactly at
  // `chain.sweeps`. Every sweep is read, wanted or not, which keeps the three readers on the same
  // sweep and checks the length of the records to their end.
  for (int t = 0;; ++t) {
    const bool more = reader.ReadLoadings();
    const bool more_psi = reader.ReadPrecisions(more);
    const bool more_gam = reader.ReadThresholds(more);
    if (!more && !more_psi && !more_gam && t == chain.sweeps) break;
    // With 100 recorded sweeps, a reader that ends at t = 80 is reported as "fewer", and one that
    // still delivers at t = 100 as "more".
    if (!more || !more_psi || !more_gam || t == chain.sweeps) {
      StopRunF(
          "The record files of chain %zu disagree: %s holds %d recorded sweeps, but %s, %s or %s "
          "holds %s.\n",
          c + 1, (folder.out / "indNew.txt").c_str(), chain.sweeps,
          (folder.out / "lambdaNew.txt").c_str(), (folder.out / "invPsiNew.txt").c_str(),
          (folder.out / "GamNew.txt").c_str(), t < chain.sweeps ? "fewer" : "more");
    }
    // Asked only after the sweep has been read, so skipping it does not put the readers out of
    // step. `want` is called once per sweep with t ascending, which lets a caller keep a cursor in
    // it.
    if (!want(t)) continue;
    // A negative d means that no precision is bad. `d` counts the restricted columns; `chain_d`
    // turns it into the chain's own column, which is the one to look for in the file.
    if (const int d = reader.BadPrecision(); d >= 0) {
      StopRunF(
          "%s is malformed: recorded sweep %d gives continuous column %d the precision %g; a "
          "positive finite number is expected.\n",
          (folder.out / "invPsiNew.txt").c_str(), t + 1, m.chain_d[d] + 1, reader.Precision(d));
    }
    // The weights of all chains lie in one flat array, G per sweep. With G = 4, `chain.first` =
    // 100 and t = 2, the sweep's weights are entries 408 to 411.
    const std::span<const double> pi =
        std::span<const double>(records.weights)
            .subspan(static_cast<std::size_t>(chain.first + t) * G, static_cast<std::size_t>(G));
    const ObservedLogLikelihood model = reader.Model(pi);
    use(t, model, reader.Lambda());
  }
}

}  // namespace

// Fills each chain's log-likelihood series by passing over its records once. Without the needed
// records it leaves a note and returns before `has_loglik` is set, unless pointwise values were
// asked for, in which case the run stops.
void summary_detail::ScoreSweeps(RunSummary& s, const std::vector<ChainFolder>& folders,
                                 const Records& records, const DoubleMat& Y,
                                 const SummaryOptions& o) {
  if (const std::string missing = LoglikMissing(s, folders); !missing.empty()) {
    if (o.pointwise) {
      StopRunF(
          "--pointwise: the log-likelihood of the observations cannot be computed, because "
          "%s.\n",
          missing.c_str());
    }
    s.notes.push_back("loglik.csv: not written, and chains not ranked by it, because " + missing +
                      ".");
    return;
  }
  std::vector<char> scored(static_cast<std::size_t>(s.J_input), 0);
  for (int v = 1; v <= s.J_input; ++v) scored[v - 1] = s.variables[v - 1].retained ? 1 : 0;
  // A list of variables replaces the retained ones rather than adding to them. Its entries are
  // 1-based input numbers.
  if (!s.loglik_variable.empty()) {
    std::fill(scored.begin(), scored.end(), 0);
    for (int v : s.loglik_variable) scored[v - 1] = 1;
  }
  const IntVec K = DataCategories(s, Y);
  for (std::size_t c = 0; c < folders.size(); ++c) {
    ChainSummary& chain = s.chains[c];
    const RestrictedData m = RestrictChainData(folders[c], scored, K, Y);
    chain.loglik.clear();
    chain.loglik_sweep = ScoredSweeps(chain.sweeps, o.loglik_sweeps);
    chain.pointwise.clear();
    std::size_t next = 0;  // the next scored sweep
    const auto want = [&](int t) {
      // `loglik_sweep` is 1-based and has to ascend, since the cursor never goes back. With sweeps
      // 1, 4 and 7, t = 0 matches and moves the cursor to 4, t = 1 and 2 are refused, and t = 3
      // matches. After the last one every sweep is refused.
      if (next == chain.loglik_sweep.size() || chain.loglik_sweep[next] != t + 1) return false;
      ++next;
      return true;
    };
    ForEachSweepModel(s, folders[c], c, m, records, want,
                      [&](int, const ObservedLogLikelihood& model, const DoubleArray3d&) {
                        const DoubleVec rows = ObservedLogLik(model, m.Y, o.threads);
                        double total = 0.0;
                        for (double x : rows) total += x;
                        chain.loglik.push_back(total);
                        if (o.pointwise) {
                          // Rows are appended sweep after sweep, so the values of one scored sweep
                          // are contiguous and in the same order as in `loglik`.
                          chain.pointwise.insert(chain.pointwise.end(), rows.begin(), rows.end());
                        }
                      });
    chain.mean_loglik = Mean(chain.loglik);
    // One chain scored on only some of its sweeps is enough to set the flag; later chains do not
    // clear it.
    if (chain.loglik.size() != static_cast<std::size_t>(chain.sweeps)) s.loglik_subset = true;
  }
  s.has_loglik = true;
  s.has_pointwise = o.pointwise;
  s.loglik_variables = s.loglik_variable.empty() ? s.J : static_cast<int>(s.loglik_variable.size());
}

// Collects, for every pooled draw, the model's value of each profile cell under the relabelled
// groups, then reduces each cell's series to a mean and quantiles and writes these into the
// existing rows of `s.profiles`. When records are missing, the rows are left as they are and a
// note says why.
void summary_detail::SummariseModelProfiles(RunSummary& s, const std::vector<ChainFolder>& folders,
                                            const Records& records, const DoubleMat& Y,
                                            const DoubleMat& sizes, const Relabelling& relabel) {
  if (const std::string missing = LoglikMissing(s, folders); !missing.empty()) {
    s.notes.push_back("profiles.csv: the model's columns (mean, q05, q95) are NA, because " +
                      missing + ".");
    return;
  }
  const int G = s.G, J = s.J_input;
  const std::size_t T = static_cast<std::size_t>(s.pooled_draws);
  // The cells of the variables retained in every chain: one per continuous variable, one per
  // category.
  IntVec offset(static_cast<std::size_t>(J), -1);
  int cells = 0, removed = 0;
  for (int v = 0; v < J; ++v) {
    const VariableInfo& var = s.variables[v];
    // A variable of unknown type gets no cells and is not counted as removed, so the note on
    // removed variables does not include it. Both cases keep offset -1.
    if (var.type == VariableType::kUnknown) continue;
    if (!var.retained) {
      ++removed;
      continue;
    }
    offset[v] = cells;
    // A continuous variable, one of 3 categories, a removed one and one of 2 categories get
    // offsets 0, 1, -1 and 4, with 6 cells in all.
    cells += var.type == VariableType::kContinuous ? 1 : var.categories;
  }
  const std::size_t width = static_cast<std::size_t>(G) * cells;  // values of one sweep
  // Stored draw by draw, then group by group, then cell by cell. NaN marks a cell that no sweep
  // fills.
  DoubleVec series(width * T, kNaN);
  const IntVec K = DataCategories(s, Y);
  std::vector<char> retained(static_cast<std::size_t>(J), 0);
  for (int v = 0; v < J; ++v) retained[v] = s.variables[v].retained ? 1 : 0;
  for (std::size_t c = 0; c < folders.size(); ++c) {
    if (!s.chains[c].pooled) continue;
    const int first = s.chains[c].first;
    const RestrictedData m = RestrictChainData(folders[c], retained, K, Y);
    const velmora::Layout& L = m.layout;
    std::vector<double> probabilities;
    ForEachSweepModel(
        s, folders[c], c, m, records, [](int) { return true; },
        [&](int t, const ObservedLogLikelihood& model, const DoubleArray3d& lambda) {
          // `first` places the chain's sweeps among the pooled draws, so `first + t` must stay
          // below T for a pooled chain.
          const std::size_t at = static_cast<std::size_t>(first + t);
          for (int g = 0; g < G; ++g) {
            // The label g of a recorded group can mean different groups in different sweeps; the
            // map gives its relabelled group r for this draw. Parameters are read at g, while
            // sizes and output are indexed by r.
            const int r = relabel.map[at * G + g];
            // A group without members in this sweep keeps NaN, so its parameters are not recorded
            // as a profile.
            if (sizes[r][static_cast<int>(at)] == 0.0) continue;
            // With 3 groups and 6 cells a draw takes 18 values, so draw 2 and group 1 start at 2 *
            // 18 + 6 = 42.
            double* out = series.data() + at * width + static_cast<std::size_t>(r) * cells;
            for (int j = 0; j < L.J; ++j) {
              const int v = m.variable[j] - 1;
              if (j < L.CnsIndx) {
                // Entry 0 of a row of lambda is the intercept; the loadings follow it.
                out[offset[v]] = lambda[g][j][0];
                continue;
              }
              const int Kj =
                  j < L.OrdIndx ? static_cast<int>(L.Kord[static_cast<std::size_t>(j - L.CnsIndx)])
                                : static_cast<int>(L.Knom[static_cast<std::size_t>(j - L.OrdIndx)]);
              probabilities.resize(static_cast<std::size_t>(Kj));
              model.CategoryProbabilities(j, g, probabilities);
              // The smallest of the three counts keeps the write inside the variable's own cells
              // and the read inside `probabilities`. With 4 declared categories but 3 in the data
              // and the chain, the fourth cell stays NaN.
              for (int k = 1; k <= std::min({K[v], s.variables[v].categories, Kj}); ++k) {
                out[offset[v] + k - 1] = probabilities[static_cast<std::size_t>(k - 1)];
              }
            }
          }
        });
  }
  const std::vector<CellStats> stats = SeriesStats(series, width, T, s.draw_weight);
  for (ProfileRow& row : s.profiles) {
    const int v = row.variable - 1;
    if (offset[v] < 0) continue;
    const VariableInfo& var = s.variables[v];
    // Rows count groups and categories from 1. Category 0 belongs to a row without categories and
    // reads the variable's first cell.
    const CellStats& cs = stats[static_cast<std::size_t>(row.group - 1) * cells + offset[v] +
                                (row.category > 0 ? row.category - 1 : 0)];
    const bool continuous = var.type == VariableType::kContinuous;
    // Continuous intercepts are on the model's scale and are converted to the units of the data;
    // category probabilities need no conversion.
    row.mean = continuous ? InDataUnits(var, cs.mean) : cs.mean;
    row.q05 = continuous ? InDataUnits(var, cs.q05) : cs.q05;
    row.q95 = continuous ? InDataUnits(var, cs.q95) : cs.q95;
  }
  if (removed > 0) {
    s.notes.push_back("profiles.csv: the model's columns (mean, q05, q95) of " +
                      std::to_string(removed) +
                      " variables removed in some chain are NA (the model has no group quantity "
                      "of them); members_mean, members_q05 and members_q95 describe them.");
  }
  int empty = 0;
  for (int g = 0; g < G; ++g) {
    bool occupied = false;
    // The scan of a group stops at its first draw with a member, so only groups empty in all T
    // pooled draws are counted.
    for (std::size_t t = 0; t < T && !occupied; ++t) occupied = sizes[g][static_cast<int>(t)] > 0.0;
    empty += occupied ? 0 : 1;
  }
  if (empty > 0) {
    s.notes.push_back("profiles.csv: " + std::to_string(empty) +
                      " groups are empty in every sweep: their profiles are NA.");
  }
}

}  // namespace velmora::tools
