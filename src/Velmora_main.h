// The run driver: configuration, loading and checking of the starting state, the burn-in, the
// variable-selection phase, the sampling phase and every output file.
//
// The road of a run: ParseOptions → CheckConfig → CheckOutputFolder → LoadStartingState →
// CheckStartingState → WriteStartingLayout → RunBurnin → RunSelection → WriteSelectionResult →
// RunSampling → WriteFinalFiles. Everything that can be refused is refused before the first
// sweep and before any output file is created.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "FileOps.h"
#include "Mem.h"
#include "Velmora_Funcs.h"
#include "Velmora_structs.h"

namespace velmora {

/// Everything that shapes a run. The defaults are the program's built-in configuration; the
/// command line and a configuration file override them under the same names.
struct RunConfig {
  int Burnin = 5000;          ///< burn-in sweeps
  int Thin = 50;              ///< a sampling sweep whose index is a multiple of Thin is recorded
  int MaxIter = 25000;        ///< sampling sweeps
  int Verb = 100;             ///< a progress line before every sweep whose index is a multiple
  int VarSelIter = 1;         ///< largest number of sweeps of the selection phase
  int VarSelOft = 1;          ///< a selection test after every sweep whose index is a multiple
  double PropTol_cns = 0.95;  ///< selection tolerance of continuous variables
  double PropTol_cat = 0.99;  ///< selection tolerance of ordinal and nominal variables
  int Jequal = 4;             ///< the selection ends once this many recorded counts are equal

  int N = 500;        ///< observations
  int J = 738;        ///< observed variables
  int D = 1079;       ///< latent columns
  int Q = 2;          ///< factors
  int G = 4;          ///< groups
  int CnsIndx = 26;   ///< continuous variables; first ordinal column
  int OrdIndx = 397;  ///< first nominal column

  double alpha = 40.0;      ///< Dirichlet parameter of every group weight
  double beta1 = 7.0;       ///< shape of the gamma prior of each continuous precision
  double beta2 = 7.0;       ///< rate of that prior
  double invSig_lam = 0.2;  ///< diagonal of the prior precision of each row of loadings
  double sig_MH = 0.02;     ///< standard deviation of every threshold proposal
  /// How a sweep draws the groups (--allocation conditional or marginal).
  Allocation allocation = Allocation::kConditional;
  /// Tune each ordinal variable's threshold proposal deviation during the burn-in.
  bool adapt_proposals = false;

  std::filesystem::path input_dir = "Input";
  std::filesystem::path output_dir = "Output";
  int threads = 1;               ///< threads for the work that takes no random draw
  std::optional<unsigned> seed;  ///< when set, std::srand(seed) before anything draws
  bool check_only = false;       ///< load and check the starting state, then stop
};

/// The state a run carries from phase to phase: the dimensions and column layout that the
/// selection phase shrinks, the sampler state, the hyper-parameters and the tuning arrays.
struct RunState {
  int N = 0, J = 0, D = 0, Q = 0, G = 0;
  int CnsIndx = 0;  ///< continuous columns are 0 … CnsIndx − 1
  int OrdIndx = 0;  ///< ordinal columns are CnsIndx … OrdIndx − 1, nominal ones OrdIndx … J − 1
  int nOrd = 0;
  int nNom = 0;
  int maxKord = 0;

  DoubleVec Kord;    ///< categories of each ordinal variable
  DoubleMat GamMat;  ///< OrdIndx × (maxKord + 1) thresholds, ∓∞ at the ends of each ordinal row
  DoubleVec Knom;    ///< categories of each nominal variable
  IntVec nom_J;      ///< observed column of each nominal variable
  IntVec nom_D;      ///< first latent column of each nominal variable
  IntVec VarNums;    ///< input-data number (1-based) of the variable behind each current column

  params parameters;
  priors prs;
  DoubleMat Iq;      ///< Q × Q identity: the prior precision of the factor scores
  DoubleMat Id;      ///< D × D identity, kept in step with D
  DoubleVec sig_MH;  ///< threshold proposal deviations; start-up length, empty without ordinals
  IntVec MHcount;    ///< accepted threshold proposals; start-up length, empty without ordinals
};

/// Parses the command line (and a configuration file given with --config) into `config`.
/// Returns an exit status when the program has nothing more to do (--help, --version); stops
/// the run on an unknown option or a value that is not a number of the right kind.
std::optional<int> ParseOptions(int argc, char** argv, RunConfig& config);

/// Stops the run, naming the option, when a value is out of its range.
void CheckConfig(const RunConfig& config);

/// The path of an input or output file in its folder.
std::filesystem::path InputFile(const RunConfig& config, const std::string& name);
std::filesystem::path OutputFile(const RunConfig& config, const std::string& name);

/// Reads every input file into a new state and derives the column layout, the thresholds with
/// their infinite ends, the hyper-parameters and the tuning arrays. Stops the run when a file
/// is missing, holds too few numbers, holds a word that is not a number, or holds a category
/// code that is not a whole number of at least 1.
RunState LoadStartingState(const RunConfig& config);

/// Stops the run when the loaded state is not one the sampler can start from: a variable with
/// fewer than two categories, D not matching the nominal categories, a threshold row out of
/// order, precisions that are not a diagonal with 1 for every ordinal and nominal column,
/// weights that are negative or all zero, or values that are not finite.
void CheckStartingState(const RunConfig& config, const RunState& state);

/// Stops the run unless `folder` exists, is a folder and can be written to.
void CheckOutputFolder(const std::filesystem::path& folder);

/// The options of a run as a configuration file: one `name = value` line for every option that
/// shapes the chain (run lengths, selection, layout, hyper-parameters, input folder, seed), in
/// the order of --help, with real numbers written so that they read back exactly; the sampler
/// options `allocation` and `adapt-proposals` only when they differ from their defaults, so that
/// a default run records the same text as before they existed. `velmora --config` on this text
/// repeats the run. --threads is left out: it does not change the result.
std::string RunOptionsText(const RunConfig& config);

/// Writes "RunOptions.txt" (the options of the run), "GamMat.txt" (when there are ordinal
/// variables) and prints one "Knom" line per nominal variable.
void WriteStartingLayout(const RunConfig& config, const RunState& state);

/// One sweep of the sampler over the current state.
void Sweep(const RunConfig& config, RunState& state);

/// Sweeps per batch of the tuning of the threshold proposals (--adapt-proposals).
inline constexpr int kAdaptBatch = 20;
/// The acceptance rate the tuning aims at.
inline constexpr double kAdaptTarget = 0.375;
/// Bounds of a tuned deviation.
inline constexpr double kAdaptMinSD = 1e-4, kAdaptMaxSD = 10.0;

/// One Robbins–Monro step of the tuning, after batch number `batch` (1, 2, …) of kAdaptBatch
/// sweeps in which ordinal variable j accepted `accepted[j]` threshold proposals: log sig_MH[j]
/// moves by 2 · batch^−0.6 · (accepted[j] / kAdaptBatch − kAdaptTarget), and the deviation is
/// kept within [kAdaptMinSD, kAdaptMaxSD]. A variable with two categories has no free threshold
/// and keeps its deviation.
void AdaptProposalDeviations(std::span<double> sig_MH, std::span<const int> accepted,
                             std::span<const double> Kord, int batch);

/// Burnin sweeps, then "IndBurn.txt" with the final allocations. With --adapt-proposals the
/// threshold proposal deviations are tuned after every batch of kAdaptBatch burn-in sweeps,
/// then printed and written to "ProposalSD.csv"; from then on they never change.
void RunBurnin(const RunConfig& config, RunState& state);

/// "ProposalSD.csv": one line per ordinal variable of the current model, in column order, with
/// its input-data number, its number of categories and its threshold proposal deviation.
void WriteProposalDeviations(const RunConfig& config, const RunState& state);

/// The selection phase: sweeps, tests and removals until the last Jequal recorded variable
/// counts agree or VarSelIter sweeps have run (only when G > 1), with "VarsRm.txt" and
/// "Jfile.txt". Stops the run when a test would remove every variable.
void RunSelection(const RunConfig& config, RunState& state);

/// "VarsRetained.txt" and "FinalIndices.txt" for the model the sampling phase runs on.
void WriteSelectionResult(const RunConfig& config, const RunState& state);

/// Z_mean ← (1 / (s + 1)) · ((s · Z_mean) + Z), element by element: after k calls with s = 0,
/// 1, …, k − 1 it is the mean of the k matrices.
void UpdateRunningMean(DoubleMat& Z_mean, const DoubleMat& Z, double s);

/// The nine streams of the sampling phase, opened ("w") in this order in the output folder.
struct SamplingFiles {
  explicit SamplingFiles(const std::filesystem::path& output_dir);
  OutFile thetaFile, piFile, indFile, ngFile, lambdaFile, GamFile, ZFile, invPsiFile, ZbarFile;
  std::array<OutFile*, 9> streams() {
    return {&thetaFile, &piFile, &indFile,    &ngFile,  &lambdaFile,
            &GamFile,   &ZFile,  &invPsiFile, &ZbarFile};
  }
};

/// After every sampling sweep: "ZNew.txt" holds exactly the latest Z.
void RewriteZ(const RunConfig& config, const RunState& state, SamplingFiles& files);

/// At a recorded sweep: folds Z into the running mean of the `s` sweeps recorded so far, appends
/// one block to each record file and flushes them, so that an interrupted run leaves whole
/// blocks only.
void RecordSweep(const RunState& state, DoubleMat& Z_mean, double s, SamplingFiles& files);

/// MaxIter sampling sweeps; every Thin-th is recorded in the nine sampling files and folded into
/// the running mean of Z, which is returned.
DoubleMat RunSampling(const RunConfig& config, RunState& state);

/// "Z_mean.txt", "Zlast.txt", "Y_last.txt" and the accepted-move counts of the ordinal
/// variables with more than two categories.
void WriteFinalFiles(const RunConfig& config, const RunState& state, const DoubleMat& Z_mean);

/// The program: parses the options, runs, and returns the exit status.
int VelmoraMain(int argc, char** argv);

}  // namespace velmora
