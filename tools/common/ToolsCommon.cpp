/*
 * Gives the companion programs their random draws, file reading and writing, path lookup and
 * command-line handling. The draws of a ToolRng all come from its one engine, so the order of
 * calls decides what a seed produces. A tool calls ConfigureToolApp before it adds its options,
 * then ParseToolOptions, which checks the words itself before CLI11 does and sends mistakes
 * through ReportUsageError with status 2. Other failures go through StopRunF, which the code
 * relies on not to return; ReportToolFailure prints a failure's text and gives status 1.
 */
#include "common/ToolsCommon.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <system_error>

#include "files/FileOps.h"

namespace velmora::tools {

namespace fs = std::filesystem;

double ToolRng::Uniform() {
  // The shift drops 11 of the 64 bits and leaves an integer below 2^53, which a double holds
  // exactly; the largest result is therefore 1 − 2^-53, never 1.
  return static_cast<double>(engine_() >> 11) * 0x1.0p-53;
}

double ToolRng::Normal() {
  // 1 − u lies in (0, 1], so the logarithm is finite.
  const double u1 = 1.0 - Uniform();
  // Drawn in its own statement after u1, which fixes the order of the two engine calls; within one
  // expression the compiler could choose it, and a seed could give other numbers elsewhere.
  const double u2 = Uniform();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

int ToolRng::UniformInt(int n) {
  const std::uint64_t range = static_cast<std::uint64_t>(n);
  // Reject the top partial block of the 64-bit range so that every value is equally likely.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % range;
  // limit is a multiple of range, so 0 … limit − 1 holds each remainder equally often. For n = 10
  // the 64-bit maximum ends in 5, limit ends in 0, and the six top values are drawn again.
  std::uint64_t x = engine_();
  while (x >= limit) x = engine_();
  return static_cast<int>(x % range);
}

std::vector<int> ToolRng::Permutation(int n) {
  std::vector<int> order(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
  // Position i swaps with one of 0 … i, itself included; leaving i out would make some orders
  // impossible. With n = 0 or 1 the loop does not run and no number is drawn.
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
  // The vector was sized for the most numbers the bytes could hold: the 6 bytes of "1 2 3" and a
  // newline give 4 slots, cut here to the 3 that were read.
  numbers.resize(read.count);
  return numbers;
}

bool IsWholeNumber(double x) {
  // The finite test is needed because the floor of an infinity equals that infinity.
  return std::isfinite(x) && std::floor(x) == x;
}

std::string ShellWord(const std::string& path) {
  // An empty path is not plain: it becomes '', since an unquoted empty word would vanish from the
  // command.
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
      // A single quote cannot stand inside single quotes, so close, escape and reopen: it's
      // becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string VelmoraProgram() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "velmora";
  fs::path program;
  for (const fs::path& candidate :
       {self.parent_path() / "velmora", self.parent_path().parent_path() / "src" / "velmora"}) {
    if (fs::is_regular_file(candidate, ec)) {
      program = candidate;
      break;
    }
  }
  if (program.empty()) return "velmora";
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "";
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    // An empty PATH entry gives the relative path velmora, that is the current folder, which is
    // also how a shell reads it.
    const fs::path found = fs::path(std::string(folders.substr(0, colon))) / "velmora";
    if (fs::is_regular_file(found, ec)) {
      // The first velmora on the PATH is the one a shell runs.
      return fs::equivalent(found, program, ec) ? "velmora" : program.string();
    }
    folders = colon == std::string_view::npos ? "" : folders.substr(colon + 1);
  }
  return program.string();
}

std::string ChainOutputFolder(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) StopRunF("The run folder %s does not exist.\n", dir.c_str());
  const fs::path output = fs::path(dir) / "Output";
  // Only a folder without Output/ but with FinalIndices.txt is returned as given; otherwise the
  // Output path is returned even when it does not exist.
  if (!fs::is_directory(output, ec) &&
      fs::is_regular_file(fs::path(dir) / "FinalIndices.txt", ec)) {
    return dir;
  }
  return output.string();
}

void RequireEmptyOrMissing(const fs::path& dir, const std::string& why) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return;
  if (!fs::is_directory(dir, ec)) {
    StopRunF("%s exists and is not a folder; %s.\n", dir.c_str(), why.c_str());
  }
  if (!fs::is_empty(dir, ec)) StopRunF("%s is not empty; %s.\n", dir.c_str(), why.c_str());
}

// The two indices are cumulative bounds: J = 10, CnsIndx = 4 and OrdIndx = 7 mean 4 continuous
// variables, 3 ordinal ones and 3 others. J and CnsIndx are checked first because the later tests
// use them as bounds.
void CheckLayoutOptions(int N, int J, int CnsIndx, int OrdIndx, int Q, int G) {
  if (N < 2) StopRunF("--N %d: at least 2 observations are needed.\n", N);
  if (J < 1) StopRunF("--J %d: at least one variable is needed.\n", J);
  if (CnsIndx < 0 || CnsIndx > J) {
    StopRunF("--CnsIndx %d: the number of continuous variables must lie between 0 and --J %d.\n",
             CnsIndx, J);
  }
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
  // CLI11 copies these defaults into an option when it is added, so options added before this call
  // do not get them.
  app.option_defaults()->always_capture_default();
  // Listed in --help; ParseToolOptions answers it before anything else.
  app.set_version_flag("--version", app.get_name() + " " + VELMORA_VERSION,
                       "Print the program's version and exit");
}

namespace {

/// Whether a command-line word is an option's name (with its value after "=", perhaps) rather
/// than a value: "--name" or "-x"; "-1" and "-" are values.
bool IsOptionWord(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  if (word[1] == '-') return word.size() > 2;
  return !(std::isdigit(static_cast<unsigned char>(word[1])) || word[1] == '.');
}

/// Whether the option takes the words after it as its values (not a flag).
bool TakesValue(const CLI::Option& option) {
  return option.get_type_size_max() > 0 && option.get_expected_min() > 0;
}

/// Whether the option may be given more than once: it collects values (once per chain, say).
bool Repeatable(const CLI::Option& option) {
  return option.get_items_expected_max() > 1 ||
         option.get_multi_option_policy() != CLI::MultiOptionPolicy::Throw || !TakesValue(option);
}

/// The text of a parse error of CLI11 without its trailing full stop.
std::string ParseErrorText(const CLI::ParseError& error) {
  std::string text = error.what();
  while (!text.empty() && (text.back() == '.' || text.back() == '\n')) text.pop_back();
  {
    const std::string prefix = "The following argument was not expected: ";
    const std::string prefixes = "The following arguments were not expected: ";
    if (text.starts_with(prefix)) return "unexpected argument " + text.substr(prefix.size());
    if (text.starts_with(prefixes)) return "unexpected arguments " + text.substr(prefixes.size());
  }
  {
    // A validator's range: "--threads: Value 0 not in range 0.000000 to 1.79e308".
    const std::size_t range = text.find(": Value ");
    if (range != std::string::npos && text.find(" not in range ", range) != std::string::npos) {
      // Skips the 8 characters of ": Value ", so that the value runs from here to the next blank.
      const std::size_t start = range + 8;
      const std::string value = text.substr(start, text.find(' ', start) - start);
      return text.substr(0, range) + ": bad value " + value + " (a positive number is needed)";
    }
  }
  {
    // "Could not convert: --G = abc"
    const std::string prefix = "Could not convert: ";
    if (text.starts_with(prefix)) {
      const std::string rest = text.substr(prefix.size());
      const std::size_t equals = rest.find(" = ");
      if (equals != std::string::npos) {
        return rest.substr(0, equals) + ": bad value " + rest.substr(equals + 3);
      }
    }
  }
  return text;
}

}  // namespace

int ReportUsageError(const CLI::App& app, const std::string& what) {
  std::fprintf(stderr, "%s: %s; see --help\n", app.get_name().c_str(), what.c_str());
  std::fflush(stderr);
  return 2;
}

int ReportToolFailure(const std::string& text) noexcept {
  // Flushed first so that, when both streams go to one place, the report comes after the output
  // already printed.
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  if (!text.empty() && text.back() != '\n') std::fputc('\n', stderr);
  std::fflush(stderr);
  return 1;
}

int ParseToolOptions(CLI::App& app, int argc, char** argv) {
  std::vector<std::string_view> words(argv + 1, argv + argc);
  // Words after "--" are positional by convention, so neither the search for --help nor the option
  // checks look past it.
  const auto end = std::find(words.begin(), words.end(), std::string_view("--"));
  if (std::any_of(words.begin(), end,
                  [](std::string_view w) { return w == "--help" || w == "-h"; })) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  }
  if (std::find(words.begin(), end, std::string_view("--version")) != end) {
    std::printf("%s %s\n", app.get_name().c_str(), VELMORA_VERSION);
    return 0;
  }
  // Unknown, repeated and valueless options first, in the order given.
  std::vector<const CLI::Option*> given;
  for (auto word = words.begin(); word != end; ++word) {
    if (!IsOptionWord(*word)) continue;
    const std::size_t equals = word->find('=');
    const std::string name(word->substr(0, equals));
    const CLI::Option* option = app.get_option_no_throw(name);
    if (option == nullptr || option->get_positional()) {
      return ReportUsageError(app, "unknown option " + name);
    }
    // Compares the options and not their names, so the short and the long name of one option count
    // as a repeat.
    if (!Repeatable(*option) && std::find(given.begin(), given.end(), option) != given.end()) {
      return ReportUsageError(app, name + " is given more than once");
    }
    given.push_back(option);
    // A word at the end, or right before "--", has no value after it; testing this first also
    // keeps the next word from being read past the end.
    const bool last = std::next(word) == end;
    if (TakesValue(*option) && equals == std::string_view::npos &&
        (last || IsOptionWord(*std::next(word)))) {
      return ReportUsageError(app, name + " needs a value");
    }
  }
  // CLI11 checks required options before it looks at stray words; here they come last.
  std::vector<CLI::Option*> required;
  for (CLI::Option* option : app.get_options()) {
    if (option->get_required()) {
      required.push_back(option);
      // Switched off for the parse, so that a stray word or a bad value is reported before a
      // missing option; the flag is not set back afterwards.
      option->required(false);
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return ReportUsageError(app, ParseErrorText(error));
  }
  for (const CLI::Option* option : required) {
    if (option->count() == 0) return ReportUsageError(app, option->get_name() + " is required");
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
      // The tab follows the last entry of a row too, so a row of two missing entries is NA, tab,
      // NA, tab, newline.
      text.push_back('\t');
    }
    text.push_back('\n');
  }
  WriteTextFile(fn, text);
}

}  // namespace velmora::tools
