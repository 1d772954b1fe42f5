// Shared pieces of the test suite: temporary folders, file text, and running the programs.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/Mem.h"
#include "model/Velmora_structs.h"
#include "random/Stream.h"

namespace velmora::testing {

/// A fresh folder below the system's temporary folder, removed with everything in it when the
/// object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// The layout of one observation (N 1) with `cont` continuous columns, an ordinal one of K
/// categories for each K of `kord` and a nominal one for each K of `knom`, in that order (with the
/// layout's placeholder entries where there is no ordinal or no nominal column).
Layout OneRowLayout(int Q, int G, int cont, const std::vector<int>& kord,
                    const std::vector<int>& knom);

/// The whole content of a file ("" when it cannot be read).
std::string ReadText(const std::filesystem::path& file);
/// Writes `text` to `file`, replacing it.
void WriteText(const std::filesystem::path& file, const std::string& text);

/// What a program printed and how it ended.
struct ProgramResult {
  int status = -1;  ///< exit status, or -1 when it did not exit normally
  std::string out;  ///< standard output
  std::string err;  ///< standard error
};

/// The command line `a` with the options of `b`: one that `a` gives already takes b's value in its
/// place (velmora refuses an option given twice), the others follow.
std::vector<std::string> WithOptions(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b);

/// Runs a built program (a path below the build folder, such as "src/velmora") with `args`
/// in the working folder `cwd`, no shell involved.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd);

/// The arguments of the velmora command that velmora-init prints as its last line, without the
/// program (which must be the build's src/velmora) and the redirection of its standard output.
/// Empty when the line is not such a command.
std::vector<std::string> VelmoraArgs(const std::string& command);

/// How a program is started, beyond its arguments.
struct ProgramSetup {
  /// Where its standard output goes, such as "/dev/full"; empty: captured in `out`.
  std::string stdout_path;
  /// Its largest file size in bytes (RLIMIT_FSIZE, with SIGXFSZ ignored, so that a write past
  /// it fails with EFBIG as a write to a full disk fails); negative: no limit.
  long long file_size_limit = -1;
  /// Seconds after which it is killed with SIGKILL, when it is still running; negative: never.
  double kill_after_seconds = -1.0;
};
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd, const ProgramSetup& setup);

/// Starts the program once for each argument list, all of them before waiting for any, and
/// returns what each printed and how it ended.
std::vector<ProgramResult> RunTogether(const std::string& program,
                                       const std::vector<std::vector<std::string>>& arg_lists,
                                       const std::filesystem::path& cwd);

/// A matrix from its rows.
DoubleMat Mat(const std::vector<std::vector<double>>& rows);
IntMat IMat(const std::vector<std::vector<int>>& rows);

/// What `action` prints on standard output.
std::string Printed(const std::function<void()>& action);
/// The text of the stop that `action` ends in ("" when it does not stop).
std::string StopText(const std::function<void()>& action);

/// The first `length` values of the C library's rand() after std::srand(seed): the reference that
/// the program's Stream must reproduce.
std::vector<int> ReferenceStream(unsigned seed, int length);
/// How many stream values `draw` takes from a new Stream seeded with `seed` (-1 when more than
/// 20000).
int ValuesTaken(unsigned seed, const std::function<void(Stream&)>& draw);

/// One chain's recorded sweeps, written as the sampler writes its output folder.
struct RecordedChain {
  int N = 0, J = 0, D = 0, Q = 1, G = 1, CnsIndx = 0, OrdIndx = 0;  ///< after the selection
  IntVec retained, removed;           ///< 1-based numbers in the input data
  std::vector<IntVec> labels;         ///< per sweep: N labels 0 … G − 1
  std::vector<DoubleVec> weights;     ///< per sweep: G
  std::vector<DoubleMat> lambda;      ///< per sweep: G × (Q + 1) · D; none: no lambdaNew.txt
  std::vector<DoubleVec> precisions;  ///< per sweep: CnsIndx (with lambda)
  std::vector<DoubleMat> thresholds;  ///< per sweep: OrdIndx × (maxK + 1); none: no GamNew.txt
  std::string run_options;            ///< the text of RunOptions.txt; empty: none
};

/// Writes FinalIndices.txt, VarsRetained.txt, VarsRm.txt, piNew.txt, ngNew.txt (the sizes
/// counted from the labels), indNew.txt and, where given, lambdaNew.txt, invPsiNew.txt,
/// GamNew.txt and RunOptions.txt into `out`, which is created.
void WriteRecordedChain(const RecordedChain& chain, const std::filesystem::path& out);

/// p-value of the Kolmogorov–Smirnov test of `draws` against the continuous `cdf`.
double KsPValue(std::vector<double> draws, const std::function<double(double)>& cdf);
/// p-value of Pearson's chi-square test of `counts` (one per outcome 0, 1, ...) against the
/// outcome probabilities `probs`; neighbouring outcomes are pooled until each bin expects at
/// least 20 draws.
double ChiSquarePValue(const std::vector<double>& counts, const std::vector<double>& probs);

}  // namespace velmora::testing
