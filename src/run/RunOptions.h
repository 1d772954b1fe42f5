// The options of a run: the built-in configuration, the command line and configuration files,
// the checks of their values, and the text that records them (RunOptions.txt).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "model/SamplerKinds.h"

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
  /// How a sweep draws the groups (--allocation conditional, marginal, collapsed or integrated).
  Allocation allocation = Allocation::kConditional;
  /// Tune each ordinal variable's threshold proposal deviation during the burn-in.
  bool adapt_proposals = false;
  /// Pair moves of the split-merge kind at the start of every sweep (--split-merge); 0 for none.
  int split_merge = 0;
  /// The random stream (--stream design or parallel).
  StreamKind stream = StreamKind::kDesign;
  /// The precisions of the continuous columns (--precisions shared or group).
  Precisions precisions = Precisions::kShared;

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
  /// When ZNew.txt is rewritten (--rewrite-z every, checkpoint or end).
  ZRewrite rewrite_z = ZRewrite::kEvery;
  bool resume = false;  ///< continue the unfinished run of the output folder from its checkpoint

  /// The long names (without "--") of the options given on the command line or in a
  /// configuration file, in the order of --help.
  std::vector<std::string> given;
};

/// How RunOptions.txt records an option.
enum class Recorded {
  kNever,          ///< not at all: it does not shape the chain
  kAlways,         ///< a `name = value` line in every run
  kUnlessDefault,  ///< a line only when it is not the default, so that a run with the defaults
                   ///< records the same text as before the option existed
  kWhenGiven,      ///< a line when it has a value; a comment saying so when it has none
};

/// The member of RunConfig that an option sets; its type is the option's type (a whole number, a
/// real number, a flag, a word of SamplerKinds.h, a path, the seed).
using OptionField =
    std::variant<int RunConfig::*, double RunConfig::*, bool RunConfig::*, Allocation RunConfig::*,
                 StreamKind RunConfig::*, Precisions RunConfig::*, ZRewrite RunConfig::*,
                 std::filesystem::path RunConfig::*, std::optional<unsigned> RunConfig::*>;

inline constexpr int kTrailingSlot = -2;

/// One option of velmora. Its default is the value of its member in RunConfig{}.
struct OptionSpec {
  const char* name;  ///< the long name, without "--"
  OptionField field;
  const char* type;  ///< the type --help shows (INT, FLOAT, KIND, N, TEXT), "" for a flag
  const char* help;
  bool resume_may_change;  ///< a continued run (--resume) may give another value: not the chain's
  Recorded recorded;       ///< in RunOptions.txt
  /// Place in the checkpoint's record of the options; −1: not in it; kTrailingSlot: in the
  /// section after the run state, only when not the default (so that a checkpoint of a run with
  /// the defaults has the bytes it had before the option existed).
  int checkpoint_slot;
  const char* default_shown = nullptr;  ///< --help's default, when it is not a value
};

/// The options of velmora in the order of --help, of RunOptions.txt and of `given`: parsing,
/// RunOptions.txt, the chain options of a resume and the checkpoint all read this table.
std::span<const OptionSpec> RunOptionTable();

/// The value of an option in `config` as text that tells two values apart exactly: a whole
/// number in decimal, a real number in the shortest form that reads back exactly, a flag as true
/// or false, a kind as its word, a path as it stands, the seed in decimal or "" when not given.
std::string OptionValueText(const RunConfig& config, const OptionSpec& option);

/// Copies the value of `option` from `from` into `to`.
void CopyOption(RunConfig& to, const RunConfig& from, const OptionSpec& option);

/// Parses the command line (and a configuration file given with --config) into `config`.
/// Returns the exit status 0 when the program has nothing more to do: --help or --version,
/// which answer whatever else is given. Stops the run with the exit status 2 (StopUsageF) on an
/// unknown or repeated option, a missing value or a value that is not of the option's type.
std::optional<int> ParseOptions(int argc, char** argv, RunConfig& config);

/// Stops the run with the exit status 2 (StopUsageF), naming the option, when a value is out of
/// its range or options do not go together.
void CheckConfig(const RunConfig& config);

/// Caps --threads at the number of processors this process may run on, with a note on standard
/// error: more threads than processors only make the run slower.
void CapThreads(RunConfig& config);

/// The options of a run as a configuration file: one `name = value` line for every option that
/// shapes the chain (run lengths, selection, layout, hyper-parameters, input folder, seed), in
/// the order of --help, with real numbers written so that they read back exactly; the sampler
/// options `allocation`, `adapt-proposals`, `split-merge`, `stream` and `precisions` only when
/// they differ from their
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
