// The options of a run: the built-in configuration, the command line and configuration files,
// the checks of their values, and the text that records them (RunOptions.txt).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SamplerKinds.h"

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
  /// How a sweep draws the groups (--allocation conditional, marginal or collapsed).
  Allocation allocation = Allocation::kConditional;
  /// Tune each ordinal variable's threshold proposal deviation during the burn-in.
  bool adapt_proposals = false;
  /// Pair moves of the split-merge kind at the start of every sweep (--split-merge); 0 for none.
  int split_merge = 0;
  /// The random stream (--stream design or parallel).
  StreamKind stream = StreamKind::kDesign;

  std::filesystem::path input_dir = "Input";
  std::filesystem::path output_dir = "Output";
  int threads =
      1;  ///< threads for the work that takes no draw (every update on the parallel stream)
  std::optional<unsigned>
      seed;                 ///< when set, the stream is seeded as std::srand(seed) seeds rand()
  bool check_only = false;  ///< load and check the starting state, then stop
  bool overwrite = false;   ///< remove the files of an earlier run from the output folder
  /// Seconds between two checkpoints (checkpoint.bin) at sweep boundaries; 0: none but the one
  /// an interruption writes.
  double checkpoint_every = 60.0;
  bool resume = false;  ///< continue the unfinished run of the output folder from its checkpoint

  /// The long names (without "--") of the options given on the command line or in a
  /// configuration file, in the order of --help.
  std::vector<std::string> given;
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

/// The options of a run as a configuration file: one `name = value` line for every option that
/// shapes the chain (run lengths, selection, layout, hyper-parameters, input folder, seed), in
/// the order of --help, with real numbers written so that they read back exactly; the sampler
/// options `allocation`, `adapt-proposals` and `split-merge` only when they differ from their
/// defaults, so that a default run records the same text as before they existed. `velmora --config`
/// on this text repeats the run. --threads is left out: it does not change the result.
std::string RunOptionsText(const RunConfig& config);

/// The value of every option that shapes the chain (those of RunOptionsText, and the sampler
/// options whatever their value; `seed` is "" when the stream is not seeded), by long name, as
/// text that tells two values apart exactly.
std::map<std::string, std::string> ChainOptionValues(const RunConfig& config);

/// The options that a continued run (--resume) may give with other values than its run started
/// with: they do not change the chain.
bool MayChangeOnResume(const std::string& name);

/// The path of an input or output file in its folder.
std::filesystem::path InputFile(const RunConfig& config, const std::string& name);
std::filesystem::path OutputFile(const RunConfig& config, const std::string& name);

/// The text of a path, for messages.
inline std::string Str(const std::filesystem::path& path) {
  return path.string();
}

}  // namespace velmora
