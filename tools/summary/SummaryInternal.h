// What the files of the summary share: a chain's folder and records as read, the relabelling,
// and the steps that SummariseRuns takes (SummaryRead.cpp, SummaryStats.cpp, SummaryModel.cpp,
// SummaryMixing.cpp; the text and the CSV files in SummaryText.cpp and SummaryWrite.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/Mem.h"
#include "base/StatsBase.h"
#include "summary/Partition.h"
#include "summary/Summary.h"
#include "summary/SweepModels.h"

namespace velmora::tools::summary_detail {

namespace fs = std::filesystem;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Layout = ChainLayout;

// -----------------------------------------------------------------------------------------------
// Reading the folders and records (SummaryRead.cpp)

std::string ReadTextFile(const fs::path& fn, const std::string& what);

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

bool IsFile(const fs::path& fn);

struct ChainFolder {
  fs::path out, run, input;
  Layout layout;
  IntVec retained, removed;
  std::map<std::string, std::string> options;  ///< RunOptions.txt, when there
  bool has_options = false;
  /// RunOptions.txt says --precisions group with the default prior of the precisions.
  bool group_with_default_prior = false;
  /// The run has not finished (its folder holds checkpoint.bin): only the sweeps that every
  /// record file holds whole are read, each record file up to `limits` bytes.
  bool unfinished = false;
  std::map<std::string, std::uintmax_t> limits;
};

/// The bytes of record file `name` to read: all of them, but for an unfinished chain those of
/// the sweeps that every record file holds whole.
std::uintmax_t RecordLimit(const ChainFolder& chain, const std::string& name);

/// A whole-number option of RunOptions.txt, when the file has it.
std::optional<int> RunOption(const ChainFolder& chain, const char* name);

/// The folder that holds `dir`: the run folder of an output folder.
fs::path ParentFolder(const std::string& dir);

ChainFolder ReadChainFolder(const std::string& dir);

/// Stops unless chain c is a run on the data and model of chain 0: the same N, G and Q, the
/// same number of input variables and, where both output folders record it, the same layout of
/// the input data. Returns whether it kept the same variables as chain 0.
bool SameSelection(const std::vector<ChainFolder>& chains, std::size_t c);

/// Everything recorded of the labels, weights and sizes, all chains one after another.
struct Records {
  std::vector<Label> labels;  ///< draws × N
  DoubleVec weights;          ///< draws × G
  IntVec sizes;               ///< draws × G, counted from the labels
};

/// Appends chain `c`'s recorded sweeps to `records`; returns their number.
int ReadChainRecords(const ChainFolder& chain, std::size_t c, Records& records);

/// A note on the groups that hold observations when some recorded sweep leaves a group empty:
/// a run whose groups empty is a result, the model preferring fewer groups.
void NoteOccupiedGroups(RunSummary& s, const Records& records);

/// Stops unless every chain whose columns.csv gives continuous variables has its scaling.csv,
/// with a row for each of them: without it the profiles would be in standardised units.
void CheckScalingPresent(const RunSummary& s, const std::vector<ChainFolder>& folders);

/// The first of the places where a run-folder file may lie that holds it, or empty.
fs::path FindRunFile(const ChainFolder& chain, const char* name);

/// columns.csv (variable,column,type,code,label): names, types and category labels.
void ReadColumns(const fs::path& fn, std::vector<VariableInfo>& variables,
                 std::vector<bool>& typed);

/// scaling.csv (variable,center,scale): the standardisation of the continuous variables.
void ReadScaling(const fs::path& fn, std::vector<VariableInfo>& variables);

/// Undoes the standardisation of a continuous variable.
double InDataUnits(const VariableInfo& var, double value);

/// The types of the input variables: from the original layout of chain 1's RunOptions.txt,
/// else from the reduced layouts for the retained variables and, for a variable that every
/// chain removed, from its place among them. When the chains kept different variables, every
/// chain's reduced layout must give each variable the type that the others and the original
/// layouts give it.
void SetTypes(RunSummary& s, const std::vector<ChainFolder>& chains, std::vector<bool>& typed);

/// Reads Y.txt (N rows of the input variables) and takes the categories of the ordinal and
/// nominal variables from it, checking them against columns.csv.
DoubleMat ReadData(RunSummary& s, const fs::path& fn);

/// The missing entries that the chains drew: each chain's imputed.txt (row, input variable, then
/// the mean of a continuous entry or the K shares of a categorical one), pooled over the chains
/// that hold the entry with weights their recorded sweeps; continuous means in the data's units.
void ReadImputed(RunSummary& s, const std::vector<ChainFolder>& folders);

/// The acceptance counts of each chain's log, with the ordinal variable of each count.
void ReadLogs(RunSummary& s, const std::vector<ChainFolder>& folders, const SummaryOptions& o);

/// The input variables of `--variables` `fn` (one 1-based number a line, as selection.csv numbers
/// them), each listed once and retained in every chain.
IntVec ReadVariablesToScore(const std::string& fn, int J_input,
                            const std::vector<ChainFolder>& folders);

/// A simulation's truth, and each chain's start.
struct Truth {
  IntVec groups;
  std::set<int> separates;
  std::vector<IntVec> starts;  ///< per chain; empty without Input/ind.txt
};

/// Reads and checks the truth (before the long work, so that a bad file stops at once).
Truth ReadTruth(const RunSummary& s, const std::vector<ChainFolder>& folders,
                const std::string& truth_dir);

// -----------------------------------------------------------------------------------------------
// The statistics of the relabelled sweeps (SummaryStats.cpp)

/// The numbers of a list; the rest are in the named output file.
std::string NameList(const RunSummary& s, std::span<const int> values, const char* file);

double Median(DoubleVec values);

/// Mean and 5 % and 95 % quantiles of a quantity over the sweeps.
struct CellStats {
  double mean = kNaN, q05 = kNaN, q95 = kNaN;
};

/// The CellStats of each of `cells` quantities held sweep by sweep (values[t · cells + k]),
/// leaving out NaN (a sweep in which the quantity is undefined). The series are gathered a tile
/// of quantities at a time, so that the values are read in order. With `weights` (one per sweep,
/// the pooled sweeps' `draw_weight` of --pool stacked) the mean and quantiles are weighted.
std::vector<CellStats> SeriesStats(std::span<const double> values, std::size_t cells, std::size_t T,
                                   std::span<const double> weights = {});

/// The weighted mean of `values` (weights > 0, one per value): Σ w x / Σ w.
double WeightedMean(std::span<const double> values, std::span<const double> weights);

/// The p-quantiles of `values` under `weights` (> 0, one per value): the values sorted, value k
/// (0-based) placed at (W_k + w_k / 2 − w_0 / 2) / (1 − w_0 / 2 − w_last / 2) with W_k the
/// weight below it (weights summed to 1), and linear interpolation between the places; with
/// equal weights the places are k / (n − 1), type 7 (Quantile). NaN for no values.
DoubleVec WeightedQuantiles(std::span<const double> values, std::span<const double> weights,
                            std::span<const double> probs);

/// The weighted mean of series `values` (sweep by sweep) under the pooled sweeps' weights
/// `s.draw_weight`, or the plain mean when it is empty.
double PooledMean(const RunSummary& s, std::span<const double> values);

/// Relabelled labels of every sweep come from the raw ones through each sweep's relabelling.
struct Relabelling {
  int N = 0, G = 0;
  const std::vector<Label>* raw = nullptr;
  IntVec map;  ///< draws × G: relabelled group of each raw label
  int at(int t, int i) const {
    return map[static_cast<std::size_t>(t) * G +
               (*raw)[static_cast<std::size_t>(t) * N + static_cast<std::size_t>(i)]];
  }
};

/// Each chain's own point partition (from its counts of each observation in each relabelled
/// group), and the adjusted Rand index of every pair of them. The index does not depend on the
/// groups' names, so chains whose labels differ only by a permutation agree whatever the
/// relabelling made of them. A pair below kChainsAgree is the
/// worst sign that the chains have not mixed: it is a statement about the answer itself.
void CompareChainPartitions(RunSummary& s, const std::vector<IntMat>& chain_counts);

/// Weights, sizes and the number of occupied groups over the relabelled sweeps; diagnostics
/// per chain and over all chains.
void SummariseGroups(RunSummary& s, const Records& records, const Relabelling& relabel,
                     DoubleMat& weights, DoubleMat& sizes);

/// Where each chain's latent columns go among those retained in every chain.
struct CommonColumns {
  std::vector<std::pair<int, int>> columns;  ///< variable and category of each common column
  std::vector<IntVec> place;  ///< per chain and latent column: its common column, or −1
  int left_out = 0;           ///< columns of some chains only
  std::string problem;        ///< why the columns cannot be matched; empty when they can
};

/// The latent columns retained in every chain. When the chains kept the same variables these
/// are every chain's columns in their order; else each chain's columns are matched by their
/// input variable and category, which needs the categories of its nominal variables.
CommonColumns MatchLatentColumns(const RunSummary& s);

/// Intercepts and variance shares of every group and latent column retained in every chain,
/// over the relabelled sweeps, from lambdaNew.txt and invPsiNew.txt; each chain's records are
/// read through its own layout.
void SummariseParameters(RunSummary& s, const std::vector<ChainFolder>& folders,
                         const Relabelling& relabel, const CommonColumns& common);

/// For each group and input variable, over the relabelled sweeps in which the group is not
/// empty: the mean of a continuous variable and the share of each category of an ordinal or
/// nominal one among the observations in the group (the members_ columns). Group sums follow the
/// observations that change group from one sweep to the next; the variables go in pieces so that
/// the values kept for the quantiles stay bounded.
void SummariseProfiles(RunSummary& s, const DoubleMat& Y, const DoubleMat& sizes,
                       const Relabelling& relabel);

/// Agreement with the true groups and the true separating variables.
void CompareWithTruth(RunSummary& s, const Records& records, const Truth& truth);

/// The note on chains that kept different variables: which kept how many, how many variables
/// differ, and what that means for the outputs. It comes first among the notes.
void NoteSelections(RunSummary& s);

// -----------------------------------------------------------------------------------------------
// The model on the recorded sweeps (SummaryModel.cpp)

/// log p(y_i | Θ) summed over the observations, for the scored recorded sweeps of every chain
/// (all, or `--loglik-sweeps` evenly spaced ones), from the chain's recorded intercepts and
/// loadings, precisions, thresholds and weights of that sweep, on the variables retained in every
/// chain or listed by `--variables` (each chain's parameters of those columns); with
/// `--pointwise` each observation's term is kept too.
void ScoreSweeps(RunSummary& s, const std::vector<ChainFolder>& folders, const Records& records,
                 const DoubleMat& Y, const SummaryOptions& o);

/// The model's profile of each group and input variable retained in every chain, over the
/// pooled chains' relabelled sweeps in which the group is not empty: the group's intercept of a
/// continuous variable (its mean, the scores having mean 0) and P(y = k | group) of category k
/// of an ordinal or nominal one, log p(y | g) of a row whose only observed entry is that one.
/// Fills the mean, q05 and q95 of s.profiles; leaves NaN where there is no such quantity.
void SummariseModelProfiles(RunSummary& s, const std::vector<ChainFolder>& folders,
                            const Records& records, const DoubleMat& Y, const DoubleMat& sizes,
                            const Relabelling& relabel);

// -----------------------------------------------------------------------------------------------
// Modes and mixing (SummaryMixing.cpp)

/// The modes of the chains: the connected components of the agreement of their point partitions
/// (adjusted Rand index at least kChainsAgree), ranked by the mean log-likelihood of their
/// chains' recorded sweeps, best first (ties, and every mode when the log-likelihood is unknown,
/// by their first chain).
std::vector<ModeSummary> FindModes(const RunSummary& s);

/// What a diagnostics row measures, in words: "the weight of group 2", "the log-likelihood".
std::string QuantityWords(const std::string& quantity, int group);

/// "1", "1 and 3", "1, 2 and 4".
std::string ChainWords(const IntVec& chains);

}  // namespace velmora::tools::summary_detail
