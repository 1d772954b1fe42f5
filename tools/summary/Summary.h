// The answer of a finished run, from one or more chains on the same data and model: a point
// estimate of the partition, every recorded sweep relabelled to it, each observation's
// membership probabilities, the groups' weights, sizes, profiles and parameters, convergence
// diagnostics, the selection of variables and, against a known truth, the agreement with the
// true groups and the true separating variables.
//
// Chains may keep different variables (each chain selects its own between burn-in and
// sampling): what does not depend on the selection (memberships, groups, profiles, the
// diagnostics of weights and sizes) uses every chain; parameters.csv holds the latent columns
// retained in every chain, mapped through each chain's own layout; the acceptance rate of an
// ordinal variable's threshold moves pools the chains that kept it.
//
// Steps: the layouts of the chains are read and compared; the recorded labels, weights and
// sizes of every chain are read and checked; the point estimate minimises the expected
// Variation of Information over all recorded sweeps of all chains (Partition.h); every sweep is
// relabelled to it (Relabel.h), and the same relabelling is applied to its weights, sizes,
// intercepts and loadings; summaries and diagnostics (Diagnostics.h) are computed over the
// relabelled sweeps. Each chain's own point partition is compared with every other chain's by
// the adjusted Rand index, which does not depend on the groups' labels: chains that found
// different groups (a pooled answer would hide them) have not mixed, however alike their
// weights and sizes. Every recorded sweep is scored by the observed-data log-likelihood
// (ObservedLikelihood.h) on the variables retained in every chain; chains whose point partitions
// agree, linked, form a mode, modes are ranked by their chains' mean log-likelihood, and unless
// every chain is pooled the answer comes from the best mode's chains alone (every chain is still
// relabelled to it and compared); with `--pool stacked` it comes from every chain of positive
// weight, each recorded sweep weighing its chain's weight over the chain's recorded sweeps.
// Variables are named by the run folder's columns.csv when it is there, and values of continuous
// variables are given in the data's own units by undoing the scaling of its scaling.csv.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/Mem.h"
#include "base/StatsBase.h"
#include "common/VariableType.h"
#include "summary/Partition.h"

namespace velmora::tools {

/// The acceptance counts of the threshold moves in a run's standard output: the lines that hold
/// a single whole number right before the last "done" line. Stops when there is no "done" line.
IntVec AcceptanceCounts(const std::string& log_text, const std::string& log_name);

struct SummaryOptions {
  std::vector<std::string> output_dirs;  ///< one output folder per chain
  std::vector<std::string> logs;         ///< none, or one saved standard output per chain
  std::vector<std::string> input_dirs;   ///< none, one for every chain, or one per chain
  std::string truth_dir;                 ///< empty: no truth
  std::string write_dir;                 ///< empty: no CSV files
  std::optional<int> MaxIter;            ///< sampling sweeps, for folders without RunOptions.txt
  int search_starts = 4;                 ///< random starts of the point-estimate search
  std::uint64_t seed = 1;                ///< of the search's random orders
  int threads = 1;                       ///< for the log-likelihood; results do not depend on it
  /// When the chains found different modes: the answer from the best mode's chains only (false)
  /// or from every chain (true, `--pool all`).
  bool pool_all = false;
  /// `--pool stacked`: the answer from every chain, each sweep weighing its chain's weight (of
  /// `chain_weights_file`) over the chain's recorded sweeps.
  bool pool_stacked = false;
  /// `--chain-weights`: CSV `chain,weight`, one row per chain, weights ≥ 0 summing to 1.
  std::string chain_weights_file;
  /// Recorded sweeps scored by the log-likelihood per chain, evenly spaced (`--loglik-sweeps`;
  /// 0: every one).
  int loglik_sweeps = 0;
  /// Also keep each observation's log-likelihood of every scored sweep (`--pointwise`,
  /// pointwise.csv).
  bool pointwise = false;
  /// A file of the input variables to score on, one 1-based number a line (`--variables`);
  /// empty: those retained in every chain.
  std::string variables_file;
  /// The mixing warnings' thresholds: R-hat above `rhat_max` (`--rhat-max`), a bulk or tail ESS
  /// below `ess_min` per chain (`--ess-min`).
  double rhat_max = 1.01;
  double ess_min = 100.0;
};

/// The recorded sweeps 1 … `sweeps` that `--loglik-sweeps` `k` scores: ⌊i · sweeps / k⌋ for
/// i = 1 … k, evenly spaced and ending at the last; every sweep when k is 0 or at least `sweeps`.
IntVec ScoredSweeps(int sweeps, int k);

/// A variable of the input data.
struct VariableInfo {
  int number = 0;    ///< 1-based, as VarsRm.txt numbers it
  std::string name;  ///< its column name (columns.csv), else its number
  VariableType type = VariableType::kUnknown;
  bool retained = false;            ///< retained in every chain
  int chains_retained = 0;          ///< the number of chains that retained it
  int categories = 0;               ///< K of an ordinal or nominal variable; 0 when unknown
  std::vector<std::string> labels;  ///< label of each code 1 … K (the code when unnamed)
  bool scaled = false;              ///< continuous, standardised: data = value · scale + center
  double center = 0.0, scale = 1.0;
};

/// Five numbers of a quantity over the recorded sweeps.
struct DrawSummary {
  double mean = 0.0, sd = 0.0, q05 = 0.0, q50 = 0.0, q95 = 0.0;
};

struct ChainSummary {
  std::string output_dir;
  std::string log;            ///< the log used, or empty
  int first = 0, sweeps = 0;  ///< its recorded sweeps among all: first … first + sweeps − 1
  int MaxIter = 0;            ///< sampling sweeps; 0 when unknown
  int J = 0, D = 0, CnsIndx = 0, OrdIndx = 0;  ///< its layout after the selection
  IntVec retained;                             ///< its retained variables, in its column order
  IntVec accepted;                             ///< acceptance counts of the log
  IntVec accepted_variable;                    ///< the input variable of each count; 0 when unknown
  bool has_log = false;
  double mean_ari = 0.0;   ///< with a truth: mean over its sweeps
  double start_ari = 0.0;  ///< with a truth and Input/ind.txt: of the start
  bool has_start = false;
  /// Its own point partition: each observation's most frequent relabelled group 0 … G − 1 over
  /// its recorded sweeps (the lower group on a tie).
  IntVec point;
  /// The observed-data log-likelihood of each recorded sweep, on the variables retained in every
  /// chain (empty when it could not be computed), and its mean.
  DoubleVec loglik;
  IntVec loglik_sweep;  ///< the recorded sweep (1-based) of each value of `loglik`
  /// With `--pointwise`: log p(y_i | Θ) of each scored sweep and observation, scored sweeps × N.
  DoubleVec pointwise;
  double mean_loglik = std::numeric_limits<double>::quiet_NaN();
  /// Changes of relabelled group between its consecutive recorded sweeps, over the observations.
  long long moves = 0;
  int mode = 1;        ///< 1-based mode (modes are ranked best first)
  bool pooled = true;  ///< in the answer: memberships, groups, profiles, parameters
};

/// Chains whose point partitions agree, linked: the connected components of "adjusted Rand
/// index at least kChainsAgree" (one line of modes.csv).
struct ModeSummary {
  IntVec chains;  ///< 1-based, increasing
  double mean_loglik =
      std::numeric_limits<double>::quiet_NaN();  ///< over its chains' scored sweeps
  double behind_best = std::numeric_limits<double>::quiet_NaN();  ///< the best's mean minus this
  bool pooled = true;
};

/// Chains whose point partitions have a smaller adjusted Rand index found different groups.
inline constexpr double kChainsAgree = 0.9;

/// The agreement of two chains' own point partitions (one line of chain_agreement.csv).
struct ChainAgreement {
  int chain_a = 0, chain_b = 0;  ///< 1-based, chain_a < chain_b
  double ari = 0.0;              ///< adjusted Rand index of their point partitions
};

struct GroupSummary {
  int point_size = 0;  ///< observations in this group of the point estimate
  DrawSummary weight, size;
  double weight_rhat = 0.0, weight_ess_bulk = 0.0, weight_ess_tail = 0.0;
};

/// One line of diagnostics.csv.
struct DiagnosticRow {
  int chain = 0;         ///< 1-based; 0 for all chains together
  std::string quantity;  ///< "weight", "size", "occupied", "loglik" or "acceptance"
  int group = 0;         ///< 1-based for a weight or a size
  int variable = 0;      ///< the input variable of an acceptance rate (0 when unknown)
  double mean = 0.0, rhat = 0.0, ess_bulk = 0.0, ess_tail = 0.0, geweke_z = 0.0;
  /// Over all chains: each chain keeps one value of its own, not all the same (whatever R-hat
  /// makes of it; it is left undefined when the folded draws are constant).
  bool apart = false;
};

/// A sign that the chains have not mixed (a warning) or of what the records are too few to tell
/// (a note): one line of warnings.csv. Signs come in order of weight: chains that found different
/// modes, too few recorded sweeps to judge anything, R-hat, effective sample size, chains whose
/// memberships never move.
struct MixingSign {
  /// "modes", "sweeps", "rhat", "ess", "few_draws" (the ESS bar cannot be judged on so few draws),
  /// "drift" (a log-likelihood that has not mixed drifts within chains too) or "stuck".
  std::string kind;
  bool warning = true;  ///< a warning; false for a note
  /// "ari" (modes), "loglik", "occupied", "weight", "size" (rhat, ess, few_draws), "sweeps" or
  /// "moves".
  std::string quantity;
  int group = 0;  ///< 1-based for a weight or a size
  IntVec chains;  ///< the chains it concerns (1-based); empty for all
  double value = 0.0, threshold = 0.0;
  std::string ess;  ///< "bulk" or "tail" for an ESS
  /// Of an R-hat or ESS: the largest difference between the chains' means of the quantity.
  double chain_spread = std::numeric_limits<double>::quiet_NaN();
  std::string message;  ///< the sign in words, figure and threshold
};

struct ProfileRow {
  int group = 0, variable = 0;
  int category = 0;  ///< code 1 … K of an ordinal or nominal variable; 0 for a continuous one
  /// The model's quantity over the sweeps in which the group is not empty: the group's intercept
  /// of a continuous variable (in its units), P(y = category | group) of an ordinal or nominal
  /// one; NaN where there is none (a variable removed in some chain, a group always empty).
  double mean = std::numeric_limits<double>::quiet_NaN(), q05 = mean, q95 = mean;
  /// The same sweeps' mean of the group's members (continuous) or share of the category among
  /// them.
  double members_mean = 0.0, members_q05 = 0.0, members_q95 = 0.0;
};

/// A missing entry of the data, as the chains drew it (imputed.txt of each chain, the chains that
/// hold it pooled by their recorded sweeps).
struct ImputedRow {
  int observation = 0, variable = 0;  ///< 1-based; the variable's input number
  double mean = 0.0;                  ///< continuous: the mean of its draws, in the data's units
  std::vector<double> shares;         ///< ordinal or nominal: the share of each category 1 … K
};

struct ParameterRow {
  int group = 0;
  int latent = 0;    ///< 1-based latent column among those retained in every chain
  int variable = 0;  ///< its input variable (0 when unknown)
  int category = 0;  ///< for a nominal variable's latent column, the category it stands for
  double intercept_mean = 0.0, intercept_q05 = 0.0, intercept_q95 = 0.0;
  double share_mean = 0.0, share_q05 = 0.0, share_q95 = 0.0;
  /// A continuous column's residual precision (1 / its noise variance) in the data's units; NaN
  /// for the latent columns of ordinal and nominal variables, whose noise variance is fixed at 1.
  double precision_mean = 0.0, precision_q05 = 0.0, precision_q95 = 0.0;
  /// A continuous column's standard deviation within the group in the model, in the data's
  /// units: sqrt(Σ loadings² + noise variance) · scale; NaN for the other latent columns.
  double sd_mean = 0.0, sd_q05 = 0.0, sd_q95 = 0.0;
};

struct RunSummary {
  /// After the selection, of the variables retained in every chain (D 0 when unknown).
  int N = 0, J = 0, D = 0, Q = 0, G = 0, CnsIndx = 0, OrdIndx = 0;
  int J_input = 0;  ///< variables in the input data
  int draws = 0;    ///< recorded sweeps of all chains
  /// Recorded sweeps of the chains in the answer (all of them unless the chains found different
  /// modes and only the best mode's chains are pooled).
  int pooled_draws = 0;
  std::vector<ChainSummary> chains;
  std::vector<VariableInfo> variables;  ///< variable v is variables[v − 1]
  /// 1-based numbers in the input data: retained in every chain (in the columns' order), and
  /// the others (as VarsRm.txt lists them when every chain kept the same variables).
  IntVec removed, retained;
  bool same_selection = true;  ///< every chain kept the same variables
  int latent_left_out = 0;     ///< latent columns retained in some chains only
  bool has_columns = false, has_scaling = false, has_data = false;

  PointEstimate point;  ///< groups 0 … K − 1; relabelled group k ≤ K is point group k
  int best_chain = 0, best_sweep = 0;  ///< the best recorded partition, 1-based
  IntVec relabelling;  ///< draws × G: the relabelled group 0 … G − 1 of each label of a sweep
  DoubleMat membership;          ///< N × G posterior probabilities of the groups
  double uncertain_share = 0.0;  ///< observations with uncertainty above 0.1
  long long moves = 0;  ///< changes of relabelled group between consecutive sweeps of a chain
  std::vector<GroupSummary> groups;  ///< G, relabelled
  DrawSummary occupied;              ///< number of non-empty groups
  std::vector<DiagnosticRow> diagnostics;
  int diagnostic_sweeps = 0;  ///< sweeps per chain in the diagnostics over all chains
  bool mixed = true;
  std::string mixing_problem;  ///< what shows that the chains have not mixed
  /// Every sign, in order of weight (JudgeMixing).
  std::vector<MixingSign> signs;
  double rhat_max = 1.01, ess_min = 100.0;  ///< the thresholds judged by
  /// The chains agree on the groups and on the log-likelihood: the R-hat and ESS of the groups'
  /// sizes and weights are notes.
  bool settled = false;
  /// Recorded sweeps per chain to ask for, when the effective sample size is short.
  int draws_needed = 0;
  /// Every pair of chains, in the order (1, 2), (1, 3), … (2, 3), …; none with one chain.
  std::vector<ChainAgreement> agreement;
  /// The modes, best first (by their chains' mean log-likelihood; by their first chain when it
  /// is unknown); one with one chain.
  std::vector<ModeSummary> modes;
  bool pool_all = false;      ///< --pool all
  bool pool_stacked = false;  ///< --pool stacked
  /// With --pool stacked: each chain's weight (of --chain-weights), summing to 1.
  DoubleVec chain_weight;
  /// With --pool stacked: each chain's elpd_loo and its standard error, when the weights file
  /// gives them (else NaN).
  DoubleVec chain_elpd_loo, chain_elpd_loo_se;
  /// Weight of each pooled sweep (chain weight / chain's recorded sweeps, summing to 1), in the
  /// order of the pooled sweeps; empty when every pooled sweep weighs the same, and the answer
  /// is that of the unweighted pooled sweeps.
  DoubleVec draw_weight;
  bool has_loglik = false;     ///< every chain's log-likelihood was computed
  int loglik_variables = 0;    ///< the variables it is computed on (retained in every chain)
  IntVec loglik_variable;      ///< their input numbers, when `--variables` gives them
  bool loglik_subset = false;  ///< some chain's scored sweeps are not all its recorded sweeps
  bool has_pointwise = false;  ///< `--pointwise`: each chain's `pointwise` is filled
  /// Some pair's adjusted Rand index is below kChainsAgree: the mixing problem names the worst.
  bool groups_differ = false;
  /// Chains whose output folder holds the checkpoint of a run that has not finished.
  std::vector<int> unfinished;
  double largest_rhat = 0.0;  ///< over the diagnostics of all chains together
  double smallest_bulk = std::numeric_limits<double>::infinity();
  double smallest_tail = std::numeric_limits<double>::infinity();

  /// Missing entries of the data (NA in Y.txt) that the chains drew, and how many there are of
  /// each type (continuous, ordinal, nominal), including those of removed variables when the
  /// data are at hand.
  std::vector<ImputedRow> imputed;
  int missing[3] = {0, 0, 0};
  bool has_missing = false;

  bool has_profiles = false, has_parameters = false;
  std::vector<ProfileRow> profiles;
  std::vector<ParameterRow> parameters;
  std::vector<std::string> notes;  ///< what could not be computed, and why
  /// Seconds taken by each step, in order (for the benchmark).
  std::vector<std::pair<std::string, double>> seconds;

  bool has_truth = false;
  double point_ari = 0.0, mean_ari = 0.0;
  int separating = 0, nonseparating = 0;
  int removed_nonseparating = 0, kept_nonseparating = 0, removed_separating = 0;
};

/// The chains' weights of `--chain-weights`, and each chain's leave-one-out estimate when the
/// file gives it (NaN otherwise).
struct ChainWeights {
  DoubleVec weight, elpd_loo, elpd_loo_se;
};

/// The chains' weights of `--chain-weights` `fn` (CSV `chain,weight`, optionally `elpd_loo` and
/// `elpd_loo_se`, as the R package's write_chain_weights() writes it): one row per chain
/// 1 … `chains`, weights ≥ 0 summing to 1 within 1e-6. Stops naming the file, line and column of
/// a bad value.
ChainWeights ReadChainWeights(const std::string& fn, int chains);

/// Reads and checks every chain (and the data, the names, the scaling, the logs and the truth
/// where given) and computes the summary. Stops with a message naming the file (and the chain)
/// when one is missing, malformed or does not fit the others.
RunSummary SummariseRuns(const SummaryOptions& options);

/// The signs that the chains have not mixed, in order of weight, from the chains' agreement, the
/// diagnostics over all chains (`chain` 0) and each chain's moves: sets `signs`, `settled`,
/// `mixed`, `mixing_problem` and `draws_needed` (SummariseRuns calls it; see the README, "Reading
/// the results", for the rules).
void JudgeMixing(RunSummary& summary, const SummaryOptions& options);

/// The report for people: the answer first, a few lines.
std::string FormatSummary(const RunSummary& summary);

/// Every file that WriteSummaryFiles may write, in the order it writes them: the files of an
/// earlier summary in the same folder are these names, and no other file is touched.
inline constexpr std::array<const char*, 16> kSummaryFiles = {
    "membership.csv", "groups.csv",      "profiles.csv",        "imputed.csv",
    "parameters.csv", "diagnostics.csv", "chain_agreement.csv", "loglik.csv",
    "pointwise.csv",  "modes.csv",       "chain_weights.csv",   "warnings.csv",
    "selection.csv",  "truth.csv",       "relabelling.csv",     "summary.txt"};

/// The names of the files a summary wrote, and of those of an earlier summary that it removed.
struct SummaryFiles {
  std::vector<std::string> written;
  std::vector<std::string> removed;
};

/// Writes membership.csv, groups.csv, profiles.csv (with the data), parameters.csv (with the
/// loadings), imputed.csv (with missing entries), diagnostics.csv, chain_agreement.csv (with two
/// or more chains), loglik.csv (with the log-likelihood), pointwise.csv (with `--pointwise`),
/// modes.csv, warnings.csv, selection.csv, truth.csv (with a truth), relabelling.csv and the report
/// of FormatSummary as summary.txt into `dir`, creating it when missing; then removes the files of
/// kSummaryFiles that this summary does not write, so that none of an earlier summary is left
/// beside the new ones.
SummaryFiles WriteSummaryFiles(const RunSummary& summary, const std::string& dir);

}  // namespace velmora::tools
