// Pieces shared by the companion programs: their own random stream, reading whole number files,
// option parsing with one way of reporting a bad option, and small checks.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Mem.h"
#include "base/RunError.h"

namespace velmora::tools {

/// The tools' random stream: a 64-bit Mersenne Twister with uniform and normal draws computed
/// here, so that a seed gives the same numbers with every C++ library (the distributions of
/// <random> are not fixed by the standard). It never touches std::rand, the sampler's stream.
class ToolRng {
 public:
  explicit ToolRng(std::uint64_t seed) : engine_(seed) {}

  /// Uniform on [0, 1), 53 random bits.
  double Uniform();
  /// Uniform on [lower, upper).
  double Uniform(double lower, double upper) { return lower + (upper - lower) * Uniform(); }
  /// Standard normal, by the Box–Muller transform (one value per pair of uniforms).
  double Normal();
  /// Uniform on 0 … n − 1 (n ≥ 1), without modulo bias.
  int UniformInt(int n);
  /// A uniformly random order of 0 … n − 1 (Fisher–Yates).
  std::vector<int> Permutation(int n);

 private:
  std::mt19937_64 engine_;
};

/// Every number of `fn`, in order. Stops the run, naming `what` and the file, when the file is
/// missing or cannot be read, or when it holds a word that is not a number.
DoubleVec ReadNumberFile(const std::filesystem::path& fn, const std::string& what);

/// True when x is finite and has no fractional part.
bool IsWholeNumber(double x);

/// `path` as a shell word: as it stands when it needs no quoting, otherwise in single quotes.
std::string ShellWord(const std::string& path);

/// The output folder of a chain given by its run folder (RUN/Output, as velmora-init lays it
/// out) or by the output folder itself (a folder that holds FinalIndices.txt and no Output/).
std::string ChainOutputFolder(const std::string& dir);

/// How to call the sampler velmora that belongs with the running tool: "velmora" when the PATH
/// finds that very program, else its full path (beside the tool when installed, src/ of the build
/// folder in a build), else "velmora".
std::string VelmoraProgram();

/// Stops the run when `dir` exists and holds anything.
void RequireEmptyOrMissing(const std::filesystem::path& dir, const std::string& why);

/// Sets the common behaviour of a tool's options: every default shown in --help, and --version.
void ConfigureToolApp(CLI::App& app);

/// Stops unless the layout options describe a data set: N ≥ 2 observations, J ≥ 1 variables,
/// 0 ≤ CnsIndx ≤ OrdIndx ≤ J, Q ≥ 1 factors and G ≥ 1 groups.
void CheckLayoutOptions(int N, int J, int CnsIndx, int OrdIndx, int Q, int G);

/// Parses the options by the convention of every Velmora program. Returns −1 when the tool
/// should go on; otherwise the exit status. `--help` and `--version` answer on standard output
/// with status 0 whatever else is given. A usage error (an unknown option, an option given twice
/// or without its value, a bad value, a missing required option) is one line on standard error
/// naming the option and ending "see --help", with status 2; unknown and repeated options are
/// found before anything else. Options marked required are checked here, after the others.
int ParseToolOptions(CLI::App& app, int argc, char** argv);

/// Prints the usage error `what` as ParseToolOptions does and returns the status 2.
int ReportUsageError(const CLI::App& app, const std::string& what);

/// Prints a failure's text on standard error and returns the exit status 1.
int ReportToolFailure(const std::string& text) noexcept;

/// Runs a tool's `body` (which returns its exit status) and turns every failure into one report
/// on standard error and the exit status 1: a stop as it stands, running out of memory as the
/// allocation failure, any other exception of the C++ library as "Error: " and its text.
template <typename Body>
int RunTool(Body&& body) noexcept {
  try {
    try {
      return body();
    } catch (const RunError& error) {
      return ReportToolFailure(error.what());
    } catch (const std::bad_alloc&) {
      return ReportToolFailure("Error allocating memory!\n");
    } catch (const std::exception& error) {
      return ReportToolFailure(std::string("Error: ") + error.what() + "\n");
    }
  } catch (...) {
    std::fputs("Error: the program failed and could not say why!\n", stderr);
    return 1;
  }
}

/// Writes `text` as the whole of file `fn`; stops when the file cannot be written.
void WriteTextFile(const std::string& fn, std::string_view text);

/// Writes one whole number and a newline per element ("%d\n").
void IntVecToFile(std::span<const int> values, const std::string& fn);

/// Writes a data matrix as the program reads Y.txt: the text of DoubleMatToFile, with "NA" for a
/// missing entry (a NaN).
void DataMatToFile(const DoubleMat& Y, const std::string& fn);

}  // namespace velmora::tools
