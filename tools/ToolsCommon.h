// Pieces shared by the companion programs: their own random stream, reading whole number files,
// option parsing with one way of reporting a bad option, and small checks.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Mem.h"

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

/// Stops the run when `dir` exists and holds anything.
void RequireEmptyOrMissing(const std::filesystem::path& dir, const std::string& why);

/// Sets the common behaviour of a tool's options: every default shown in --help.
void ConfigureToolApp(CLI::App& app);

/// Stops unless the layout options describe a data set: N ≥ 2 observations, J ≥ 1 variables,
/// 0 ≤ CnsIndx ≤ OrdIndx ≤ J, Q ≥ 1 factors and G ≥ 1 groups.
void CheckLayoutOptions(int N, int J, int CnsIndx, int OrdIndx, int Q, int G);

/// Parses the options. Returns −1 when the tool should go on; otherwise the exit status, after
/// printing the help (status 0) or one line naming the bad option or value (status 2) on
/// standard output.
int ParseToolOptions(CLI::App& app, int argc, char** argv);

/// Writes `text` as the whole of file `fn`; stops when the file cannot be written.
void WriteTextFile(const std::string& fn, std::string_view text);

/// Writes one whole number and a newline per element ("%d\n").
void IntVecToFile(std::span<const int> values, const std::string& fn);

/// Writes a data matrix as the program reads Y.txt: the text of DoubleMatToFile, with "NA" for a
/// missing entry (a NaN).
void DataMatToFile(const DoubleMat& Y, const std::string& fn);

}  // namespace velmora::tools
