// The run driver: configuration, loading and checking of the starting state, the burn-in, the
// variable-selection phase, the sampling phase and every output file.
//
// The road of a run: ParseOptions → CheckConfig → CheckStateSize → CheckOutputFolder →
// FolderLock → RefuseEarlierResults → LoadStartingState → CheckStartingState →
// WarnAboutFirstAllocation → (RemoveEarlierResults with --overwrite) → WriteStartingLayout →
// RunBurnin → RunSelection → WriteSelectionResult → RunSampling → WriteFinalFiles. Everything
// that can be refused is refused before the first sweep and before any output file is created.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "FileOps.h"
#include "Mem.h"
#include "Stream.h"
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
  int threads = 1;  ///< threads for the work that takes no random draw
  std::optional<unsigned>
      seed;                 ///< when set, the stream is seeded as std::srand(seed) seeds rand()
  bool check_only = false;  ///< load and check the starting state, then stop
  bool overwrite = false;   ///< remove the files of an earlier run from the output folder
};

/// The state a run carries from phase to phase: the layout that the selection phase shrinks, the
/// sampler state, the hyper-parameters and the tuning arrays.
struct RunState {
  Layout layout;
  DoubleMat GamMat;  ///< OrdIndx × (maxKord + 1) thresholds, ∓∞ at the ends of each ordinal row
  IntVec VarNums;    ///< input-data number (1-based) of the variable behind each current column

  params parameters;
  priors prs;
  DoubleMat Iq;      ///< Q × Q identity: the prior precision of the factor scores
  DoubleVec sig_MH;  ///< threshold proposal deviations; start-up length, empty without ordinals
  IntVec MHcount;    ///< accepted threshold proposals; start-up length, empty without ordinals

  /// The run's random stream: every draw of every phase comes from it (seeded with --seed).
  Stream stream;

  /// What the loader found off the diagonal of InvPsi.txt, for CheckStartingState.
  OffDiagonalEntry psi_off_diagonal;
};

/// Parses the command line (and a configuration file given with --config) into `config`.
/// Returns an exit status when the program has nothing more to do (--help, --version); stops
/// the run on an unknown option or a value that is not a number of the right kind.
std::optional<int> ParseOptions(int argc, char** argv, RunConfig& config);

/// Stops the run, naming the option, when a value is out of its range.
void CheckConfig(const RunConfig& config);

/// Caps --threads at the number of processors this process may run on, with a note on standard
/// error: more threads than processors only make the run slower.
void CapThreads(RunConfig& config);

/// Bytes of memory the state of a run with these dimensions takes: the arrays of the sampler
/// state, the running mean of Z and the rows of lambda.txt while they are read.
double StateBytes(const RunConfig& config);
/// Bytes of memory this process can still take: MemAvailable of /proc/meminfo (the free physical
/// memory where that is missing), less where a memory limit of the process's control group is
/// lower.
double AvailableMemoryBytes();
/// Stops the run, with both figures, when the state of the layout needs more memory than
/// `available` bytes, or when a dimension of it does not fit the program's counts.
void CheckStateSize(const RunConfig& config, double available);

/// The path of an input or output file in its folder.
std::filesystem::path InputFile(const RunConfig& config, const std::string& name);
std::filesystem::path OutputFile(const RunConfig& config, const std::string& name);

/// Reads every input file into a new state and derives the column layout, the thresholds with
/// their infinite ends, the hyper-parameters and the tuning arrays; the state's stream is seeded
/// with --seed, or not seeded. Stops the run when a file
/// is missing, holds a word that is not a number, holds more or fewer numbers than its layout
/// needs, holds them on lines that are not rows of the layout (all on one line and one per line
/// are rows too), or holds a category code that is not a whole number of at least 1.
RunState LoadStartingState(const RunConfig& config);

/// Stops the run when the loaded state is not one the sampler can start from: a variable with
/// fewer than two categories, D not matching the nominal categories, a threshold row out of
/// order, precisions that are not a diagonal with 1 for every ordinal and nominal column,
/// weights that are negative or all zero, or values that are not finite, or (in Y's continuous
/// columns, Z, theta and lambda) larger than kMaxMagnitude in size.
void CheckStartingState(const RunConfig& config, const RunState& state);

/// The largest size of a value whose square does not overflow, with room to spare.
inline constexpr double kMaxMagnitude = 1e150;

/// The groups that the first allocation of the run cannot give an observation: those of weight 0
/// and those that no observation has a chance to join (their means are too far from every
/// observation). Computes the group means the first sweep starts from (it computes the same).
std::vector<int> GroupsLeftEmpty(RunState& state);
/// Warns on standard error, naming the cause, when the first allocation would leave fewer than
/// two groups occupied: the selection test then finds no variable that separates the groups.
void WarnAboutFirstAllocation(const RunConfig& config, RunState& state);

/// Stops the run unless `folder` exists, is a folder and can be written to.
void CheckOutputFolder(const std::filesystem::path& folder);

/// Every file that a run of the program can write in its output folder (whatever its options).
const std::vector<std::string>& RunOutputFiles();
/// The name of the lock file in the output folder.
inline constexpr const char* kLockFile = "velmora.lock";

/// One run per output folder: an exclusive lock (flock) on the lock file of the folder, which
/// holds the process number of the run that holds it. The lock file is removed when the lock is
/// let go; a run that is killed leaves it behind, and the next run takes it over.
class FolderLock {
 public:
  FolderLock() = default;
  /// Takes the lock of `folder`, or stops the run at once, naming the folder and the process
  /// that holds it. Where the file system has no locks, warns on standard error and goes on.
  explicit FolderLock(const std::filesystem::path& folder);
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  /// Removes the lock file, then lets the lock go.
  ~FolderLock();

 private:
  void Release() noexcept;
  std::string path_;
  int fd_ = -1;
};

/// The files of RunOutputFiles() that `folder` holds (anything but a folder of that name).
std::vector<std::string> EarlierResults(const std::filesystem::path& folder);
/// Stops the run when `folder` holds any file that a run writes, so that results are never
/// overwritten silently and a folder never mixes two runs.
void RefuseEarlierResults(const std::filesystem::path& folder);
/// --overwrite: removes those files, and nothing else in the folder.
void RemoveEarlierResults(const std::filesystem::path& folder);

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

/// The streams of the sampling phase, opened ("w") in the output folder: the eight record files
/// (thetaNew, piNew, indNew, ngNew, lambdaNew, GamNew, invPsiNew, ZbarStore, in this order),
/// which grow by one block at each recorded sweep, and "ZNew.txt", rewritten after every sweep.
struct SamplingFiles {
  explicit SamplingFiles(const std::filesystem::path& output_dir);
  RecordFiles records;
  OutFile ZFile;
  /// The position of "GamNew.txt" among the record files.
  static constexpr std::size_t kGamFile = 5;
};

/// After every sampling sweep: "ZNew.txt" holds exactly the latest Z. When that fails it is
/// emptied, so that it never holds parts of two sweeps, and the run stops naming it.
void RewriteZ(const RunConfig& config, const RunState& state, SamplingFiles& files);

/// At a recorded sweep: folds Z into the running mean of the `s` sweeps recorded so far, and
/// appends one block to each record file, each formatted whole and written with one write, so
/// that the record files only ever hold whole blocks, the same number in each.
void RecordSweep(const RunState& state, DoubleMat& Z_mean, double s, SamplingFiles& files);

/// MaxIter sampling sweeps; every Thin-th is recorded in the nine sampling files and folded into
/// the running mean of Z, which is returned.
DoubleMat RunSampling(const RunConfig& config, RunState& state);

/// "Z_mean.txt", "Zlast.txt", "Y_last.txt" and the accepted-move counts of the ordinal
/// variables with more than two categories.
void WriteFinalFiles(const RunConfig& config, const RunState& state, const DoubleMat& Z_mean);

/// Stops the run when standard output has failed (a full device, a closed pipe): pushes what
/// it holds to the device and checks it.
void CheckStandardOutput();

/// The program: parses the options, runs, and returns the exit status.
int VelmoraMain(int argc, char** argv);

}  // namespace velmora
