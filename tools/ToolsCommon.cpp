/*
 * Shared helpers for command-line tools: seeded random draws, option parsing and range checks,
 * number input and text output. Every draw ends at one engine, so the order and number of calls
 * decide what a seed yields; a normal takes two engine values, while a bounded integer may take
 * more than one. Failed checks and unusable files end in StopRunF with a message naming the option
 * or path, whereas parse errors come back as an exit status. The writers build their whole text in
 * memory before opening the output.
 */
#include "ToolsCommon.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <system_error>

#include "FileOps.h"

namespace velmora::tools {

namespace fs = std::filesystem;

double ToolRng::Uniform() {
  // Dropping 11 of 64 bits leaves an integer below 2^53, which a double holds exactly, so the
  // largest result is 1 − 2^-53 and never rounds up to 1.
  return static_cast<double>(engine_() >> 11) * 0x1.0p-53;
}

double ToolRng::Normal() {
  // 1 − u lies in (0, 1], so the logarithm is finite.
  const double u1 = 1.0 - Uniform();
  // Drawn in its own statement so that the order of the two draws is fixed; within one expression
  // the compiler could choose it.
  const double u2 = Uniform();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

int ToolRng::UniformInt(int n) {
  const std::uint64_t range = static_cast<std::uint64_t>(n);
  // Reject the top partial block of the 64-bit range so that every value is equally likely.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % range;
  // For n = 6 the maximum leaves remainder 3, so the top four values are redrawn and the accepted
  // count is a multiple of 6.
  std::uint64_t x = engine_();
  while (x >= limit) x = engine_();
  return static_cast<int>(x % range);
}

std::vector<int> ToolRng::Permutation(int n) {
  std::vector<int> order(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
  // UniformInt(i + 1) can return i itself, so an element may keep its place; leaving i out would
  // make some orders impossible.
  for (int i = n - 1; i > 0; --i) {
    std::swap(order[static_cast<std::size_t>(i)],
              order[static_cast<std::size_t>(UniformInt(i + 1))]);
  }
  return order;
}

DoubleVec ReadNumberFile(const fs::path& fn, const std::string& what) {
  std::error_code ec;
  if (!fs::is_regular_file(fn, ec)) {
    StopRunF("Cannot read %s: %s is missing or not a file.\n", what.c_str(), fn.c_str());
  }
  const auto bytes = fs::file_size(fn, ec);
  if (ec) StopRunF("Cannot read %s: %s: %s.\n", what.c_str(), fn.c_str(), ec.message().c_str());
  // Every number but the last needs at least one character and one separator.
  DoubleVec numbers(static_cast<std::size_t>(bytes / 2 + 1));
  const ReadResult read = ReadDataVec(fn.string(), numbers);
  if (read.stopped_by_word) {
    StopRunF(
        "Cannot read %s: %s holds the word \"%s\" after %zu numbers; only numbers are "
        "expected.\n",
        what.c_str(), fn.c_str(), read.word.c_str(), read.count);
  }
  // The buffer was sized as an upper bound: "1 2 3" has 5 bytes and gets 3 slots, while an empty
  // file gets 1 and is cut to none here.
  numbers.resize(read.count);
  return numbers;
}

bool IsWholeNumber(double x) {
  // Infinity equals its own floor, so the finiteness test is what rejects it.
  return std::isfinite(x) && std::floor(x) == x;
}

std::string ShellWord(const std::string& path) {
  // An empty path must be quoted as '', or the shell would see no word at all.
  bool plain = !path.empty();
  for (char c : path) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' ||
                      c == ':' || c == '@' || c == '%';
    if (!safe) plain = false;
  }
  if (plain) return path;
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') {
      // No escape works inside single quotes, so this closes the quote, adds an escaped one and
      // reopens: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

void RequireEmptyOrMissing(const fs::path& dir, const std::string& why) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return;
  if (!fs::is_directory(dir, ec)) {
    StopRunF("%s exists and is not a folder; %s.\n", dir.c_str(), why.c_str());
  }
  if (!fs::is_empty(dir, ec)) StopRunF("%s is not empty; %s.\n", dir.c_str(), why.c_str());
}

void CheckLayoutOptions(int N, int J, int CnsIndx, int OrdIndx, int Q, int G) {
  if (N < 2) StopRunF("--N %d: at least 2 observations are needed.\n", N);
  if (J < 1) StopRunF("--J %d: at least one variable is needed.\n", J);
  if (CnsIndx < 0 || CnsIndx > J) {
    StopRunF("--CnsIndx %d: the number of continuous variables must lie between 0 and --J %d.\n",
             CnsIndx, J);
  }
  // Both indexes are cumulative ends: with J = 10, CnsIndx = 4 and OrdIndx = 7 there are 4
  // continuous, 3 ordinal and 3 nominal variables.
  if (OrdIndx < CnsIndx || OrdIndx > J) {
    StopRunF(
        "--OrdIndx %d: it is --CnsIndx plus the number of ordinal variables, so it must lie "
        "between --CnsIndx %d and --J %d.\n",
        OrdIndx, CnsIndx, J);
  }
  if (Q < 1) StopRunF("--Q %d: at least one factor is needed.\n", Q);
  if (G < 1) StopRunF("--G %d: at least one group is needed.\n", G);
}

void ConfigureToolApp(CLI::App& app) {
  // Options copy these defaults when they are added, so call this before adding any.
  app.option_defaults()->always_capture_default();
}

int ParseToolOptions(CLI::App& app, int argc, char** argv) {
  try {
    // CallForHelp derives from ParseError, so its handler must stay first or --help would be
    // reported as an error with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& error) {
    std::printf("%s: %s. Run with --help for the options.\n", app.get_name().c_str(), error.what());
    return 2;
  }
  return -1;
}

void WriteTextFile(const std::string& fn, std::string_view text) {
  OutFile file(fn, "w");
  if (!file.is_open()) StopRunF("Cannot open %s for writing.\n", fn.c_str());
  file.Write(text);
  file.Close();
}

void IntVecToFile(std::span<const int> values, const std::string& fn) {
  std::string text;
  for (int v : values) {
    AppendInt(text, v);
    text.push_back('\n');
  }
  WriteTextFile(fn, text);
}

void DataMatToFile(const DoubleMat& Y, const std::string& fn) {
  const std::span<const double> all = Y.elements();
  if (std::none_of(all.begin(), all.end(), [](double v) { return std::isnan(v); })) {
    DoubleMatToFile(Y, fn);
    return;
  }
  std::string text;
  for (int i = 0; i < Y.rows(); ++i) {
    for (int j = 0; j < Y.cols(); ++j) {
      if (std::isnan(Y[i][j])) {
        text += "NA";
      } else {
        AppendDouble(text, Y[i][j]);
      }
      // A tab follows every entry, including the last of a row.
      text.push_back('\t');
    }
    text.push_back('\n');
  }
  WriteTextFile(fn, text);
}

}  // namespace velmora::tools
