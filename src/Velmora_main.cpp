// The run driver.
//
// A run: the configuration (built-in values, overridden by a configuration file and by the
// command line), the starting state read from the input folder and checked as a whole, the
// burn-in, the variable-selection phase, the thinned sampling phase, and the end-of-run files.
// Nothing is created in the output folder before every check has passed, but the lock file that
// keeps other runs out of it (removed again at the end). Standard output carries the progress
// and result lines of the run and nothing else; a progress bar, warnings and notes go to
// standard error.
#include "Velmora_main.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ArrayHelpers.h"
#include "FileOps.h"
#include "LinAlg.h"
#include "Velmora_Funcs.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Progress on standard error

/// A progress line on standard error, rewritten in place a few times a second: phase, sweeps
/// done, rate and time left. Silent unless standard error is a terminal.
class Progress {
 public:
  Progress(const char* phase, int total)
      : phase_(phase),
        total_(total),
        enabled_(total > 0 && isatty(STDERR_FILENO) == 1),
        stdout_is_terminal_(isatty(STDOUT_FILENO) == 1),
        start_(Clock::now()),
        last_(start_) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { Clear(); }

  /// After `done` sweeps of the phase.
  void Update(int done) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    if (now - last_ < std::chrono::milliseconds(250) && done < total_) return;
    last_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double rate = elapsed > 0.0 ? done / elapsed : 0.0;
    const long left = rate > 0.0 ? std::lround((total_ - done) / rate) : 0;
    const int written =
        std::fprintf(stderr, "\r%s: sweep %d of %d, %.1f sweeps/s, %ldh%02ldm%02lds left ", phase_,
                     done, total_, rate, left / 3600, left / 60 % 60, left % 60);
    if (written > width_) width_ = written;
    std::fflush(stderr);
  }

  /// Removes the line before standard output prints on the same terminal.
  void ClearForOutput() {
    if (stdout_is_terminal_) Clear();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Clear() {
    if (!enabled_ || width_ == 0) return;
    std::fprintf(stderr, "\r%*s\r", width_, "");
    std::fflush(stderr);
    width_ = 0;
  }

  const char* phase_;
  int total_;
  bool enabled_;
  bool stdout_is_terminal_;
  Clock::time_point start_;
  Clock::time_point last_;
  int width_ = 0;
};

/// Prints a line of the run's standard output and pushes it to the device at once, so that a
/// log read while the run goes on is up to date and a failed write stops the run.
__attribute__((format(printf, 1, 2))) void PrintLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  CheckStandardOutput();
}

// ---------------------------------------------------------------------------------------------
// Options

/// A numeric option read as text and converted after parsing.
struct NumberOption {
  const char* name;
  int* int_target;
  double* double_target;
  std::string text;
  CLI::Option* option;
};

/// A decimal whole number with an optional sign and nothing else, within the range of T.
template <typename T>
bool ParseWhole(const std::string& text, T& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  T parsed{};
  const auto [end, error] = std::from_chars(first, last, parsed);
  if (error != std::errc() || end != last || first == last) return false;
  value = parsed;
  return true;
}

/// A number as the input files write it (a plain decimal, or inf or nan), and nothing else.
bool ParseReal(const std::string& text, double& value) {
  return ParseNumber(text, value);
}

void CheckDimension(const char* name, int value, int minimum) {
  if (value < minimum) {
    StopRunF("Error: --%s must be a whole number of at least %d, not %d.\n", name, minimum, value);
  }
}

void CheckTolerance(const char* name, double value) {
  if (!(value > 0.0 && value <= 1.0)) {
    StopRunF("Error: --%s must be above 0 and at most 1, not %g.\n", name, value);
  }
}

void CheckPositive(const char* name, double value) {
  if (!(value > 0.0 && std::isfinite(value))) {
    StopRunF("Error: --%s must be a positive finite number, not %g.\n", name, value);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading with checks

std::string Str(const fs::path& path) {
  return path.string();
}

/// A count with a comma between groups of three digits: 2,400.
std::string Count(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t k = digits.size(); k > 3; k -= 3) digits.insert(k - 3, ",");
  return digits;
}

/// The layout of an input file, for its messages: `rows` rows of `cols` numbers, named as the
/// options name them (cols 0: a vector of `rows` numbers).
struct FileShape {
  int rows;
  const char* rows_name;
  int cols;
  const char* cols_name;

  std::size_t needed() const {
    return static_cast<std::size_t>(rows) * static_cast<std::size_t>(std::max(cols, 1));
  }
  std::string text() const {
    std::string out = std::string(rows_name) + " = " + Count(static_cast<std::size_t>(rows));
    if (cols > 0) out += std::string(" rows of ") + cols_name + " = " + Count(cols);
    return out;
  }
};

/// Stops the run when `result` shows a word that is not a number, a count of numbers other than
/// the layout's, or (in a file whose numbers are on several lines, not one to a line) a line
/// that does not hold one row of the layout. A word is placed at a row and column of a matrix,
/// otherwise at an entry of a vector.
void CheckReadResult(const fs::path& file, const ReadResult& result, const FileShape& shape) {
  const std::size_t cols = static_cast<std::size_t>(shape.cols);
  if (result.stopped_by_word) {
    if (cols > 0) {
      StopRunF(
          "Error in file %s: the entry for row %zu, column %zu is \"%s\", which is not a "
          "number.\n",
          Str(file).c_str(), result.total / cols + 1, result.total % cols + 1, result.word.c_str());
    }
    StopRunF("Error in file %s: entry %zu is \"%s\", which is not a number.\n", Str(file).c_str(),
             result.total + 1, result.word.c_str());
  }
  if (result.total != shape.needed()) {
    StopRunF("Error in file %s: it holds %s %s but the layout needs %s (%s).\n", Str(file).c_str(),
             Count(result.total).c_str(), result.total == 1 ? "number" : "numbers",
             Count(shape.needed()).c_str(), shape.text().c_str());
  }
  if (cols > 0 && result.lines > 1 && !result.one_per_line && result.odd_line != 0) {
    StopRunF(
        "Error in file %s: line %zu holds %s numbers but each row of the layout holds %s (%s = "
        "%s).\n",
        Str(file).c_str(), result.odd_line, Count(result.odd_width).c_str(), Count(cols).c_str(),
        shape.cols_name, Count(cols).c_str());
  }
}

void ReadMatrixChecked(const fs::path& file, DoubleMat& DataMat, const char* rows_name,
                       const char* cols_name) {
  const ReadResult result = ReadDataMat(Str(file), DataMat);
  CheckReadResult(file, result, {DataMat.rows(), rows_name, DataMat.cols(), cols_name});
}

void ReadVectorChecked(const fs::path& file, std::span<double> DataVec, const char* name) {
  const ReadResult result = ReadDataVec(Str(file), DataVec);
  CheckReadResult(file, result, {static_cast<int>(DataVec.size()), name, 0, ""});
}

/// Largest category code: keeps the number of categories, and one more, an int.
constexpr double kMaxCategory = 2147483646.0;

const char* VariableKind(const RunState& state, int j) {
  if (j < state.layout.CnsIndx) return "a continuous variable";
  if (j < state.layout.OrdIndx) return "an ordinal variable";
  return "a nominal variable";
}

/// Ordinal and nominal codes must be whole numbers of at least 1 before they can count
/// categories.
void CheckCategoryCodes(const fs::path& file, const RunState& state) {
  const DoubleMat& Y = state.parameters.Y;
  for (int i = 0; i < state.layout.N; ++i) {
    for (int j = state.layout.CnsIndx; j < state.layout.J; ++j) {
      const double y = Y[i][j];
      if (!(y >= 1.0 && y <= kMaxCategory && y == std::floor(y))) {
        StopRunF(
            "Error in file %s: the entry for row %d, column %d (%s) is %g; category codes "
            "must be whole numbers from 1 to %.0f.\n",
            Str(file).c_str(), i + 1, j + 1, VariableKind(state, j), y, kMaxCategory);
      }
    }
  }
}

/// Stops the run unless `v` is finite and, with `bounded`, at most kMaxMagnitude in size.
void CheckValue(const fs::path& file, int row, int col, double v, bool bounded) {
  if (!std::isfinite(v)) {
    StopRunF("Error in file %s: the entry for row %d, column %d is %g; it must be finite.\n",
             Str(file).c_str(), row + 1, col + 1, v);
  }
  if (bounded && !(std::fabs(v) <= kMaxMagnitude)) {
    StopRunF(
        "Error in file %s: the entry for row %d, column %d is %g; it must lie between -1e150 and "
        "1e150, or its square overflows.\n",
        Str(file).c_str(), row + 1, col + 1, v);
  }
}

void CheckFinite(const fs::path& file, const DoubleMat& M, int first_col, int end_col,
                 bool bounded) {
  for (int i = 0; i < M.rows(); ++i) {
    for (int j = first_col; j < end_col; ++j) CheckValue(file, i, j, M[i][j], bounded);
  }
}

/// Largest value of column j of Y, from a column copy as the layout is defined.
double ColumnMax(DoubleMat& Y, int j) {
  const RowColVec column = RowCol(Y, j, Direction::kColumns);
  return max(column);
}

// ---------------------------------------------------------------------------------------------
// Output helpers

/// Opens a file that the driver writes line by line; a failure stops the run naming it.
OutFile OpenLineFile(const fs::path& file) {
  OutFile out(Str(file), "w");
  if (!out.is_open()) StopRunF("Error opening file %s for writing!\n", Str(file).c_str());
  return out;
}

/// Writes `text` as the whole of `file`. When that fails the file is emptied again, so that it
/// never holds part of its text, and the run stops naming it.
void WriteLineFile(const fs::path& file, const std::string& text) {
  OutFile out = OpenLineFile(file);
  try {
    out.Write(text);
    out.Close();
  } catch (const RunError&) {
    const int saved = errno;
    out.CutTo(0);
    errno = saved;
    throw;
  }
}

/// A text value of a configuration file: in double quotes, with a quote or backslash escaped
/// by a backslash and a line end or carriage return written as \n or \r, as ReadConfigValue
/// reads it back.
std::string QuotedConfigValue(const std::string& value) {
  std::string quoted = "\"";
  for (const char c : value) {
    if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\r') {
      quoted += "\\r";
    } else {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
  }
  return quoted + "\"";
}

/// The value of a configuration line, after its "=" and trimmed: a text in double quotes (in
/// which \" \\ \n \r and \t stand for a quote, a backslash, a line end, a carriage return
/// and a tab, and any other backslash for itself), a text in single quotes as it stands, or a
/// bare value up to a # that starts a comment. False for a quote that is not closed, something
/// other than a comment after it, or a zero byte.
bool ReadConfigValue(const std::string& text, std::string& value) {
  if (text.find('\0') != std::string::npos) return false;
  value.clear();
  const auto only_comment_after = [&](std::size_t k) {
    const std::size_t rest = text.find_first_not_of(" \t\r\v\f", k + 1);
    return rest == std::string::npos || text[rest] == '#';
  };
  if (text.starts_with('\'')) {  // a text in single quotes, as it stands
    const std::size_t close = text.find('\'', 1);
    if (close == std::string::npos) return false;
    value = text.substr(1, close - 1);
    return only_comment_after(close);
  }
  if (!text.starts_with('"')) {
    value = text.substr(0, text.find('#'));
    value = value.substr(0, value.find_last_not_of(" \t\r\v\f") + 1);
    return true;
  }
  std::size_t k = 1;
  for (; k < text.size() && text[k] != '"'; ++k) {
    if (text[k] != '\\' || k + 1 == text.size()) {
      value += text[k];
      continue;
    }
    const char next = text[++k];
    switch (next) {
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      case '"':
      case '\\':
        value += next;
        break;
      default:
        value += '\\';
        value += next;
    }
  }
  if (k == text.size()) return false;  // no closing quote
  return only_comment_after(k);
}

/// Strips blanks, tabs and a carriage return from both ends.
std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\v\f");
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t\r\v\f");
  return text.substr(first, last - first + 1);
}

/// The configuration files of --config: one `name = value` per line (ReadConfigValue), # or ;
/// at the start of a line for a comment. Read here rather than by CLI11's reader, which would
/// pass over some faults silently (a line without "=" taken as a flag, a name that is no option
/// ignored, a value cut at a # inside quotes or split at a comma) and reads escapes in quoted
/// values only in some cases; each fault is refused with its line number.
class StrictConfig : public CLI::ConfigBase {
 public:
  explicit StrictConfig(const CLI::App& app) : app_(app) {}

  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    const std::string file = FileName();
    std::vector<CLI::ConfigItem> items;
    int number = 0;
    for (std::string raw; std::getline(input, raw);) {
      ++number;
      const std::string line = Trimmed(raw);
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos) {
        StopRunF(
            "Error in the configuration file %s, line %d: \"%s\" is not of the form name = "
            "value.\n",
            file.c_str(), number, line.c_str());
      }
      CLI::ConfigItem item;
      item.name = Trimmed(line.substr(0, equals));
      if (!IsOption(item.name)) {
        StopRunF(
            "Error in the configuration file %s, line %d: \"%s\" is not an option (velmora "
            "--help lists them).\n",
            file.c_str(), number, item.name.c_str());
      }
      std::string value;
      if (!ReadConfigValue(Trimmed(line.substr(equals + 1)), value)) {
        StopRunF(
            "Error in the configuration file %s, line %d: the value of %s is neither a word nor "
            "a text in double quotes.\n",
            file.c_str(), number, item.name.c_str());
      }
      item.inputs = {value};
      items.push_back(std::move(item));
    }
    return items;
  }

 private:
  /// CLI11 reads the files of --config from the last to the first, one call each.
  std::string FileName() const {
    const CLI::Option* option = app_.get_config_ptr();
    const std::vector<std::string> files =
        option != nullptr ? option->as<std::vector<std::string>>() : std::vector<std::string>{};
    const std::size_t call = calls_++;
    if (call < files.size()) return files[files.size() - 1 - call];
    return "given with --config";
  }

  bool IsOption(const std::string& name) const {
    for (const CLI::Option* option : app_.get_options()) {
      if (option == app_.get_config_ptr() || option == app_.get_help_ptr() ||
          option == app_.get_help_all_ptr() || option == app_.get_version_ptr()) {
        continue;
      }
      for (const std::string& long_name : option->get_lnames()) {
        if (long_name == name) return true;
      }
    }
    return false;
  }

  const CLI::App& app_;
  mutable std::size_t calls_ = 0;
};

}  // namespace

// -----------------------------------------------------------------------------------------------
// Configuration

std::optional<int> ParseOptions(int argc, char** argv, RunConfig& config) {
  CLI::App app{
      "Fits a Bayesian mixture of factor analysers to continuous, ordinal and nominal data by "
      "Gibbs sampling. Between burn-in and sampling it keeps the variables that separate the "
      "groups and removes the others. Reads the starting state from the input folder and writes "
      "the recorded draws to the output folder.",
      "velmora"};
  // The last of repeated options wins, so that a command line can override what came before.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  // Numbers are taken as text and converted here, strictly: decimal whole numbers for counts
  // (no octal or hexadecimal surprises, nothing after the digits), and a number with nothing
  // after it for the real-valued options.
  std::deque<NumberOption> numbers;  // stays in place: the parser holds references to `text`
  const auto whole = [&](const char* name, int& target, const char* help) {
    numbers.push_back({name, &target, nullptr, {}, nullptr});
    NumberOption& option = numbers.back();
    option.option = app.add_option(std::string("--") + name, option.text, help)
                        ->type_name("INT")
                        ->default_str(std::to_string(target));
  };
  const auto real = [&](const char* name, double& target, const char* help) {
    numbers.push_back({name, nullptr, &target, {}, nullptr});
    NumberOption& option = numbers.back();
    char shown[32];
    std::snprintf(shown, sizeof shown, "%g", target);
    option.option = app.add_option(std::string("--") + name, option.text, help)
                        ->type_name("FLOAT")
                        ->default_str(shown);
  };

  whole("Burnin", config.Burnin, "burn-in sweeps (0 or more)");
  whole("Thin", config.Thin,
        "record every sampling sweep whose index is a multiple of Thin (1 or more)");
  whole("MaxIter", config.MaxIter,
        "sampling sweeps (0 or more; with 0 the sampling files stay empty and Z_mean.txt holds "
        "zeros)");
  whole("Verb", config.Verb,
        "print a progress line before every sweep whose index is a multiple of Verb (1 or more)");
  whole("VarSelIter", config.VarSelIter,
        "largest number of sweeps of the selection phase (1 or more)");
  whole("VarSelOft", config.VarSelOft,
        "test the variables after every selection sweep whose index is a multiple of VarSelOft "
        "(1 or more)");
  real("PropTol_cns", config.PropTol_cns,
       "keep a continuous variable when its within-group proportion is below this (above 0, at "
       "most 1)");
  real("PropTol_cat", config.PropTol_cat,
       "keep an ordinal or nominal variable when its within-group proportion is below this "
       "(above 0, at most 1)");
  whole("Jequal", config.Jequal,
        "end the selection phase once this many recorded variable counts are equal (1 or more)");
  whole("N", config.N, "observations: rows of the input data (1 or more)");
  whole("J", config.J, "observed variables: columns of Y.txt (1 or more)");
  whole("D", config.D, "latent columns: columns of Z.txt (1 or more)");
  whole("Q", config.Q, "factors (1 or more)");
  whole("G", config.G, "groups (1 or more)");
  whole("CnsIndx", config.CnsIndx,
        "continuous variables, the first columns of Y.txt (0 to OrdIndx)");
  whole("OrdIndx", config.OrdIndx,
        "continuous and ordinal variables; the nominal ones follow (CnsIndx to J)");
  whole("threads", config.threads,
        "threads for the work of a sweep that takes no random draw, and for writing Z (1 or "
        "more); the draws stay in one stream, so the results are the same for every value");
  real("alpha", config.alpha, "Dirichlet parameter of every group weight (positive)");
  real("beta1", config.beta1, "shape of the gamma prior of each continuous precision (positive)");
  real("beta2", config.beta2, "rate of that gamma prior (positive)");
  real("invSig_lam", config.invSig_lam,
       "diagonal of the prior precision of each row of intercept and loadings (positive)");
  real("sig_MH", config.sig_MH, "standard deviation of the threshold proposals (positive)");
  std::string allocation_text = "conditional";
  CLI::Option* allocation_option =
      app.add_option("--allocation", allocation_text,
                     "how a sweep draws the groups: conditional (each observation's group given "
                     "its factor scores) or marginal (with the factor scores integrated out, then "
                     "the scores given the new groups)")
          ->type_name("KIND")
          ->default_str("conditional");
  app.add_flag("--adapt-proposals", config.adapt_proposals,
               "tune each ordinal variable's threshold proposal deviation during the burn-in "
               "towards an acceptance rate of about 0.375, starting from --sig_MH, then keep it "
               "fixed; the deviations are printed and written to ProposalSD.csv");

  std::string input_dir = Str(config.input_dir);
  std::string output_dir = Str(config.output_dir);
  app.add_option("--input-dir", input_dir, "folder of the input files")->default_str(input_dir);
  app.add_option("--output-dir", output_dir,
                 "folder of the output files; it must exist and must not hold the files of an "
                 "earlier run (see --overwrite). One run at a time: a second run into the same "
                 "folder is refused while the first runs")
      ->default_str(output_dir);
  app.add_flag("--overwrite", config.overwrite,
               "remove the files of an earlier run from the output folder before writing (only "
               "the files a run writes; nothing else in the folder is touched)");

  std::string seed_text;
  CLI::Option* seed_option =
      app.add_option("--seed", seed_text,
                     "seed the random stream as std::srand seeds the C library's rand() (0 to "
                     "4294967295); without it the stream is not seeded")
          ->type_name("INT")
          ->default_str("not seeded");
  app.add_flag("--check", config.check_only,
               "load and check the starting state, print whether it is consistent, and stop "
               "without writing anything");
  app.set_config("--config", "",
                 "read options from this file, one name = value per line (# starts a comment); "
                 "a line of another form or an unknown name is refused");
  app.config_formatter(std::make_shared<StrictConfig>(app));
  app.set_version_flag("--version", std::string("velmora ") + VELMORA_VERSION,
                       "print the version and stop");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& version) {
    std::printf("%s\n", version.what());
    return 0;
  } catch (const CLI::ParseError& error) {
    StopRunF("Error in the options: %s\n", error.what());
  }

  for (const NumberOption& option : numbers) {
    if (option.option->count() == 0) continue;
    if (option.int_target != nullptr) {
      if (!ParseWhole(option.text, *option.int_target)) {
        StopRunF("Error: --%s must be a whole number (at most %d), not \"%s\".\n", option.name,
                 INT_MAX, option.text.c_str());
      }
    } else if (!ParseReal(option.text, *option.double_target)) {
      StopRunF("Error: --%s must be a number, not \"%s\".\n", option.name, option.text.c_str());
    }
  }
  if (allocation_option->count() > 0) {
    if (allocation_text == "conditional") {
      config.allocation = Allocation::kConditional;
    } else if (allocation_text == "marginal") {
      config.allocation = Allocation::kMarginal;
    } else {
      StopRunF("Error: --allocation must be conditional or marginal, not \"%s\".\n",
               allocation_text.c_str());
    }
  }
  config.input_dir = input_dir;
  config.output_dir = output_dir;
  if (seed_option->count() > 0) {
    long long seed = -1;
    if (!ParseWhole(seed_text, seed) || seed < 0 || seed > static_cast<long long>(UINT_MAX)) {
      StopRunF("Error: --seed must be a whole number from 0 to %u, not \"%s\".\n", UINT_MAX,
               seed_text.c_str());
    }
    config.seed = static_cast<unsigned>(seed);
  }
  return std::nullopt;
}

void CheckConfig(const RunConfig& config) {
  CheckDimension("Burnin", config.Burnin, 0);
  CheckDimension("Thin", config.Thin, 1);
  CheckDimension("MaxIter", config.MaxIter, 0);
  CheckDimension("Verb", config.Verb, 1);
  CheckDimension("VarSelIter", config.VarSelIter, 1);
  CheckDimension("VarSelOft", config.VarSelOft, 1);
  CheckTolerance("PropTol_cns", config.PropTol_cns);
  CheckTolerance("PropTol_cat", config.PropTol_cat);
  CheckDimension("Jequal", config.Jequal, 1);
  CheckDimension("threads", config.threads, 1);
  CheckDimension("N", config.N, 1);
  CheckDimension("J", config.J, 1);
  CheckDimension("D", config.D, 1);
  CheckDimension("Q", config.Q, 1);
  CheckDimension("G", config.G, 1);
  CheckDimension("CnsIndx", config.CnsIndx, 0);
  CheckDimension("OrdIndx", config.OrdIndx, 0);
  if (config.OrdIndx > config.J) {
    StopRunF("Error: --OrdIndx must be at most --J (%d), not %d.\n", config.J, config.OrdIndx);
  }
  if (config.CnsIndx > config.OrdIndx) {
    StopRunF("Error: --CnsIndx must be at most --OrdIndx (%d), not %d.\n", config.OrdIndx,
             config.CnsIndx);
  }
  CheckPositive("alpha", config.alpha);
  CheckPositive("beta1", config.beta1);
  CheckPositive("beta2", config.beta2);
  CheckPositive("invSig_lam", config.invSig_lam);
  CheckPositive("sig_MH", config.sig_MH);
}

void CapThreads(RunConfig& config) {
  int processors = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
  if (processors <= 0) processors = static_cast<int>(std::thread::hardware_concurrency());
  if (processors > 0 && config.threads > processors) {
    Warning(stderr,
            "Note: --threads %d is more than the %d processors this run can use; it runs on %d "
            "threads.\n",
            config.threads, processors, processors);
    config.threads = processors;
  }
}

double StateBytes(const RunConfig& config) {
  const double N = config.N, J = config.J, D = config.D, Q = config.Q, G = config.G;
  const double doubles = G * D * (Q + 1.0)   // lambda
                         + G * D * Q         // A
                         + G * N * D         // Mu
                         + N * J             // Y
                         + N * D             // Z
                         + N * Q             // theta
                         + N * (Q + 1.0)     // theta_til
                         + 2.0 * G + N       // pi_vec, ng, ind
                         + D                 // inv_psi
                         + N * D             // the running mean of Z
                         + G * D * (Q + 1);  // the rows of lambda.txt while they are read
  const double ints = N * G;                 // Alloc
  return 8.0 * doubles + 4.0 * ints;
}

double AvailableMemoryBytes() {
  double available = -1.0;
  {
    std::ifstream meminfo("/proc/meminfo");
    for (std::string key; meminfo >> key;) {
      double kib = 0.0;
      meminfo >> kib;
      if (key == "MemAvailable:") {
        available = kib * 1024.0;
        break;
      }
      meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
  }
  if (available < 0.0) {
    const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) available = static_cast<double>(pages) * static_cast<double>(page);
  }
  // A memory limit of the process's control group (version 2), as a batch system sets one.
  std::ifstream cgroup("/proc/self/cgroup");
  for (std::string line; std::getline(cgroup, line);) {
    if (!line.starts_with("0::")) continue;
    const fs::path dir = fs::path("/sys/fs/cgroup") / fs::path(line.substr(3)).relative_path();
    std::ifstream max_file(dir / "memory.max"), current_file(dir / "memory.current");
    double limit = 0.0, current = 0.0;
    if (max_file >> limit && current_file >> current && limit > current) {
      available = available < 0.0 ? limit - current : std::min(available, limit - current);
    }
  }
  return available;
}

namespace {

/// A size in bytes for people: "24.1 GB", "512.0 MB".
std::string Bytes(double bytes) {
  char text[64];
  if (bytes >= 1e9) {
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  }
  return text;
}

}  // namespace

void CheckStateSize(const RunConfig& config, double available) {
  const double needed = StateBytes(config);
  if (available >= 0.0 && needed > available) {
    StopRunF(
        "Error: this layout (N %d, J %d, D %d, Q %d, G %d) needs %s of memory; %s are "
        "available.\n",
        config.N, config.J, config.D, config.Q, config.G, Bytes(needed).c_str(),
        Bytes(available).c_str());
  }
  // The rows of lambda.txt and the values of a line of lambdaNew.txt are counted in int.
  const double rows = static_cast<double>(config.G) * config.D;
  const double values = (static_cast<double>(config.Q) + 1.0) * config.D;
  if (rows > INT_MAX || values > INT_MAX) {
    StopRunF(
        "Error: this layout (D %d, Q %d, G %d) is too large: G·D = %.0f rows of lambda.txt and "
        "(Q + 1)·D = %.0f values of a loadings line must both be at most %d.\n",
        config.D, config.Q, config.G, rows, values, INT_MAX);
  }
}

fs::path InputFile(const RunConfig& config, const std::string& name) {
  return config.input_dir / name;
}

fs::path OutputFile(const RunConfig& config, const std::string& name) {
  return config.output_dir / name;
}

// -----------------------------------------------------------------------------------------------
// Starting state

RunState LoadStartingState(const RunConfig& config) {
  RunState state;
  state.layout.N = config.N;
  state.layout.J = config.J;
  state.layout.D = config.D;
  state.layout.Q = config.Q;
  state.layout.G = config.G;
  state.layout.CnsIndx = config.CnsIndx;
  state.layout.OrdIndx = config.OrdIndx;
  const int N = state.layout.N, J = state.layout.J, D = state.layout.D, Q = state.layout.Q,
            G = state.layout.G;

  if (config.seed) state.stream = Stream(*config.seed);

  state.VarNums = OnedIntMemAlloc(J);
  for (int j = 0; j < J; ++j) state.VarNums[static_cast<std::size_t>(j)] = j + 1;

  params& pars = state.parameters;
  allocate_params(pars, G, D, Q, N, J);
  ReadMatrixChecked(InputFile(config, "Y.txt"), pars.Y, "N", "J");
  ReadMatrixChecked(InputFile(config, "Z.txt"), pars.Z, "N", "D");
  ReadMatrixChecked(InputFile(config, "theta.txt"), pars.theta, "N", "Q");
  RebuildThetaTil(pars);

  state.Iq = Identity(Q);

  {
    // D × D numbers, of which only the diagonal is kept.
    const fs::path file = InputFile(config, "InvPsi.txt");
    const ReadResult result = ReadDiagonalMat(Str(file), pars.inv_psi, state.psi_off_diagonal);
    CheckReadResult(file, result, {D, "D", D, "D"});
  }
  ReadVectorChecked(InputFile(config, "pi.txt"), pars.pi_vec, "G");
  ReadVectorChecked(InputFile(config, "ind.txt"), pars.ind, "N");
  ReadVectorChecked(InputFile(config, "ng.txt"), pars.ng, "G");

  // lambda.txt: G · D rows of Q + 1, group outermost, intercept first.
  {
    DoubleMat lambda_rows = TwodDoubleMemAlloc(G * D, Q + 1);
    ReadMatrixChecked(InputFile(config, "lambda.txt"), lambda_rows, "G·D", "Q + 1");
    for (int g = 0; g < G; ++g) {
      for (int d = 0; d < D; ++d) {
        const double* row = lambda_rows[g * D + d];
        for (int c = 0; c <= Q; ++c) pars.lambda[g][d][c] = row[c];
      }
    }
    RebuildA(pars);
  }

  CheckCategoryCodes(InputFile(config, "Y.txt"), state);

  // Ordinal layout and thresholds.
  state.layout.nOrd = state.layout.OrdIndx - state.layout.CnsIndx;
  state.layout.Kord = OnedDoubleMemAlloc(state.layout.nOrd);
  state.layout.maxKord = 0;
  if (state.layout.nOrd > 0) {
    for (int j = state.layout.CnsIndx; j < state.layout.OrdIndx; ++j) {
      state.layout.Kord[static_cast<std::size_t>(j - state.layout.CnsIndx)] = ColumnMax(pars.Y, j);
    }
    state.layout.maxKord = static_cast<int>(max(state.layout.Kord));
  }
  state.GamMat = TwodDoubleMemAlloc(state.layout.OrdIndx, state.layout.maxKord + 1);
  if (state.layout.nOrd > 0) {
    ReadMatrixChecked(InputFile(config, "Gamma.txt"), state.GamMat, "OrdIndx", "maxK + 1");
    const double inf = std::numeric_limits<double>::infinity();
    for (int j = state.layout.CnsIndx; j < state.layout.OrdIndx; ++j) {
      state.GamMat[j][0] = -inf;
      state.GamMat[j][static_cast<int>(
          state.layout.Kord[static_cast<std::size_t>(j - state.layout.CnsIndx)])] = inf;
    }
  }

  // Nominal layout: variable n owns Knom[n] − 1 latent columns from nom_D[n] on.
  state.layout.nNom = J - state.layout.OrdIndx;
  state.layout.Knom = OnedDoubleMemAlloc(state.layout.nNom);
  state.layout.nom_D = OnedIntMemAlloc(state.layout.nNom);
  state.layout.nom_J = OnedIntMemAlloc(state.layout.nNom);
  if (state.layout.nNom > 0) {
    for (int j = state.layout.OrdIndx; j < J; ++j) {
      state.layout.Knom[static_cast<std::size_t>(j - state.layout.OrdIndx)] = ColumnMax(pars.Y, j);
    }
    for (int n = 0; n < state.layout.nNom; ++n)
      state.layout.nom_J[static_cast<std::size_t>(n)] = state.layout.OrdIndx + n;
    state.layout.nom_D[0] = state.layout.OrdIndx;
    double Knom_sum = 0.0;
    for (int n = 1; n < state.layout.nNom; ++n) {
      Knom_sum += state.layout.Knom[static_cast<std::size_t>(n - 1)];
      state.layout.nom_D[static_cast<std::size_t>(n)] =
          static_cast<int>(state.layout.OrdIndx + Knom_sum - n);
    }
  }

  // Hyper-parameters.
  priors& prior = state.prs;
  allocate_priors(prior, G, Q);
  for (double& a : prior.alpha) a = config.alpha;
  prior.beta1 = config.beta1;
  prior.beta2 = config.beta2;
  prior.invSig_lam = DoubleScalarMatMul(Identity(Q + 1), config.invSig_lam);
  for (double& m : prior.mu_lam) m = 0.0;

  // Threshold-move tuning, only with ordinal variables.
  if (state.layout.nOrd > 0) {
    state.sig_MH.assign(static_cast<std::size_t>(state.layout.nOrd), config.sig_MH);
    state.MHcount = OnedIntMemAlloc(state.layout.nOrd);
  }
  return state;
}

void CheckStartingState(const RunConfig& config, const RunState& state) {
  const params& pars = state.parameters;
  const fs::path Y_file = InputFile(config, "Y.txt");

  CheckFinite(Y_file, pars.Y, 0, state.layout.CnsIndx, true);
  for (int j = state.layout.CnsIndx; j < state.layout.J; ++j) {
    const double K = j < state.layout.OrdIndx
                         ? state.layout.Kord[static_cast<std::size_t>(j - state.layout.CnsIndx)]
                         : state.layout.Knom[static_cast<std::size_t>(j - state.layout.OrdIndx)];
    if (K < 2.0) {
      StopRunF(
          "Error in file %s: column %d (%s) holds only category 1; every ordinal and nominal "
          "variable needs at least two categories.\n",
          Str(Y_file).c_str(), j + 1, VariableKind(state, j));
    }
  }

  // One latent column per continuous and ordinal variable, K − 1 per nominal one.
  double D_needed = state.layout.OrdIndx;
  for (double K : state.layout.Knom) D_needed += K - 1.0;
  if (D_needed != static_cast<double>(state.layout.D)) {
    StopRunF(
        "Error: --D is %d, but the data in %s need %.0f latent columns: one for each of the %d "
        "continuous and ordinal variables and K - 1 for each nominal variable with K "
        "categories.\n",
        state.layout.D, Str(Y_file).c_str(), D_needed, state.layout.OrdIndx);
  }

  CheckFinite(InputFile(config, "Z.txt"), pars.Z, 0, state.layout.D, true);
  CheckFinite(InputFile(config, "theta.txt"), pars.theta, 0, state.layout.Q, true);

  // InvPsi.txt entry by entry in reading order: the first entry off the diagonal that is not 0,
  // or the first diagonal entry that is not a precision of its column.
  const fs::path psi_file = InputFile(config, "InvPsi.txt");
  const OffDiagonalEntry& off = state.psi_off_diagonal;
  const std::size_t D = static_cast<std::size_t>(state.layout.D);
  for (std::size_t d = 0; d < D; ++d) {
    // An entry off the diagonal comes before diagonal entry d when it is above the diagonal in an
    // earlier row or left of it in row d.
    if (off.found && off.row * D + off.col < d * D + d) {
      StopRunF(
          "Error in file %s: the entry for row %zu, column %zu is %g; the precisions must be 0 "
          "off the diagonal.\n",
          Str(psi_file).c_str(), off.row + 1, off.col + 1, off.value);
    }
    const double v = pars.inv_psi[d];
    if (d < static_cast<std::size_t>(state.layout.CnsIndx)) {
      if (!(v > 0.0 && std::isfinite(v))) {
        StopRunF(
            "Error in file %s: the diagonal entry for column %zu (a continuous variable) is %g; "
            "it must be positive and finite.\n",
            Str(psi_file).c_str(), d + 1, v);
      }
    } else if (v != 1.0) {
      StopRunF(
          "Error in file %s: the diagonal entry for column %zu (an ordinal or nominal latent "
          "column) is %g; it must be 1.\n",
          Str(psi_file).c_str(), d + 1, v);
    }
  }

  const fs::path pi_file = InputFile(config, "pi.txt");
  bool any_weight = false;
  for (std::size_t g = 0; g < pars.pi_vec.size(); ++g) {
    const double w = pars.pi_vec[g];
    if (!(w >= 0.0 && std::isfinite(w))) {
      StopRunF(
          "Error in file %s: entry %zu is %g; group weights must be finite and not "
          "negative.\n",
          Str(pi_file).c_str(), g + 1, w);
    }
    if (w > 0.0) any_weight = true;
  }
  if (!any_weight) StopRunF("Error in file %s: every group weight is 0.\n", Str(pi_file).c_str());

  const fs::path lambda_file = InputFile(config, "lambda.txt");
  for (int g = 0; g < state.layout.G; ++g) {
    for (int d = 0; d < state.layout.D; ++d) {
      for (int c = 0; c <= state.layout.Q; ++c) {
        CheckValue(lambda_file, g * state.layout.D + d, c, pars.lambda[g][d][c], true);
      }
    }
  }

  // Threshold rows: gamma_1 = 0 and gamma_1 <= gamma_2 <= ... <= gamma_{K-1}, all finite; the
  // ends 0 and K were replaced by -inf and +inf.
  const fs::path gamma_file = InputFile(config, "Gamma.txt");
  for (int j = state.layout.CnsIndx; j < state.layout.OrdIndx; ++j) {
    const int K =
        static_cast<int>(state.layout.Kord[static_cast<std::size_t>(j - state.layout.CnsIndx)]);
    const double* row = state.GamMat[j];
    if (K >= 2 && row[1] != 0.0) {
      StopRunF(
          "Error in file %s: row %d (an ordinal variable with %d categories) holds %g in "
          "column 2; its first threshold must be 0.\n",
          Str(gamma_file).c_str(), j + 1, K, row[1]);
    }
    for (int k = 2; k < K; ++k) {
      if (!std::isfinite(row[k]) || !(row[k] >= row[k - 1])) {
        StopRunF(
            "Error in file %s: row %d (an ordinal variable with %d categories) holds %g in "
            "column %d after %g; its thresholds must be finite and increasing.\n",
            Str(gamma_file).c_str(), j + 1, K, row[k], k + 1, row[k - 1]);
      }
    }
  }
}

std::vector<int> GroupsLeftEmpty(RunState& state) {
  params& pars = state.parameters;
  const int N = state.layout.N, D = state.layout.D, G = state.layout.G;
  GroupMeans(state.layout, pars);
  std::vector<NormalLogDensity> log_density;
  log_density.reserve(static_cast<std::size_t>(D));
  for (int d = 0; d < D; ++d) log_density.emplace_back(pars.inv_psi[d]);
  // A group has a chance for observation i unless exp of its log-probability less the largest
  // one is 0 in double precision (below about e^-745).
  std::vector<char> reachable(static_cast<std::size_t>(G), 0);
  DoubleVec log_p = OnedDoubleMemAlloc(G);
  for (int i = 0; i < N; ++i) {
    const double* z = pars.Z[i];
    double top = -std::numeric_limits<double>::infinity();
    for (int g = 0; g < G; ++g) {
      double sum = std::log(pars.pi_vec[static_cast<std::size_t>(g)]);
      const double* mu = pars.Mu[g][i];
      for (int d = 0; d < D; ++d) sum += log_density[static_cast<std::size_t>(d)](z[d] - mu[d]);
      log_p[static_cast<std::size_t>(g)] = sum;
      top = std::max(top, sum);
    }
    for (int g = 0; g < G; ++g) {
      if (std::exp(log_p[static_cast<std::size_t>(g)] - top) > 0.0) {
        reachable[static_cast<std::size_t>(g)] = 1;
      }
    }
  }
  std::vector<int> empty;
  for (int g = 0; g < G; ++g) {
    if (reachable[static_cast<std::size_t>(g)] == 0) empty.push_back(g);
  }
  return empty;
}

void WarnAboutFirstAllocation(const RunConfig& config, RunState& state) {
  if (state.layout.G < 2) return;
  const std::vector<int> empty = GroupsLeftEmpty(state);
  if (static_cast<int>(empty.size()) < state.layout.G - 1) return;
  int occupied = 0;
  while (std::find(empty.begin(), empty.end(), occupied) != empty.end()) ++occupied;
  std::string causes;
  for (const int g : empty) {
    char cause[512];
    if (state.parameters.pi_vec[static_cast<std::size_t>(g)] == 0.0) {
      std::snprintf(cause, sizeof cause, "group %d has weight 0 (entry %d of %s)", g, g + 1,
                    Str(InputFile(config, "pi.txt")).c_str());
    } else {
      std::snprintf(cause, sizeof cause,
                    "group %d is too far from every observation (its means from %s and %s)", g,
                    Str(InputFile(config, "lambda.txt")).c_str(),
                    Str(InputFile(config, "theta.txt")).c_str());
    }
    causes += (causes.empty() ? "" : "; ") + std::string(cause);
  }
  Warning(stderr,
          "Warning: the first sweep can put observations in group %d only: %s. With one occupied "
          "group no variable separates the groups, and the selection test may remove them "
          "all.\n",
          occupied, causes.c_str());
}

void CheckOutputFolder(const fs::path& folder) {
  std::error_code error;
  const fs::file_status status = fs::status(folder, error);
  if (!fs::exists(status)) {
    StopRunF("Error: the output folder %s does not exist.\n", Str(folder).c_str());
  }
  if (!fs::is_directory(status)) {
    StopRunF("Error: the output folder %s is not a folder.\n", Str(folder).c_str());
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    StopRunF("Error: the output folder %s cannot be written to.\n", Str(folder).c_str());
  }
}

const std::vector<std::string>& RunOutputFiles() {
  static const std::vector<std::string> files = {
      "RunOptions.txt",   "GamMat.txt",       "IndBurn.txt",  "VarsRm.txt", "Jfile.txt",
      "VarsRetained.txt", "FinalIndices.txt", "thetaNew.txt", "piNew.txt",  "indNew.txt",
      "ngNew.txt",        "lambdaNew.txt",    "GamNew.txt",   "ZNew.txt",   "invPsiNew.txt",
      "ZbarStore.txt",    "Z_mean.txt",       "Zlast.txt",    "Y_last.txt", "ProposalSD.csv"};
  return files;
}

namespace {

/// The process number written in a lock file; 0 when it holds none (yet).
long ReadLockHolder(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  return std::strtol(text, nullptr, 10);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

FolderLock::FolderLock(const fs::path& folder) : path_(Str(folder / kLockFile)) {
  for (;;) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      StopRunF("Error: cannot create the lock file %s: %s.\n", path_.c_str(), std::strerror(errno));
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EINTR) {
        ::close(std::exchange(fd_, -1));
        continue;
      }
      if (error == EWOULDBLOCK) {
        // The holder writes its number right after it takes the lock: give it a moment.
        long holder = ReadLockHolder(fd_);
        for (int tries = 0; holder == 0 && tries < 50; ++tries) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          holder = ReadLockHolder(fd_);
        }
        ::close(std::exchange(fd_, -1));
        path_.clear();
        if (holder > 0) {
          StopRunF(
              "Error: another run (process %ld) is writing to the output folder %s; wait for it "
              "to end or use another folder.\n",
              holder, Str(folder).c_str());
        }
        StopRunF(
            "Error: another run is writing to the output folder %s; wait for it to end or use "
            "another folder.\n",
            Str(folder).c_str());
      }
      Warning(stderr,
              "Warning: the output folder %s cannot be locked (%s); make sure that no other run "
              "writes to it.\n",
              Str(folder).c_str(), std::strerror(error));
      ::close(std::exchange(fd_, -1));
      std::error_code ignored;
      fs::remove(path_, ignored);
      path_.clear();
      return;
    }
    // The holder before us may have removed the file after we opened it: then the lock is on a
    // file that no other run can find, and the one at the path is the one to take.
    struct stat held {
    }, named{};
    if (fstat(fd_, &held) == 0 && stat(path_.c_str(), &named) == 0 && SameFile(held, named)) break;
    ::close(std::exchange(fd_, -1));
  }
  const std::string pid = std::to_string(static_cast<long>(getpid())) + "\n";
  if (ftruncate(fd_, 0) != 0 ||
      pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int error = errno;
    Release();
    StopRunF("Error: cannot write the lock file %s: %s.\n", Str(folder / kLockFile).c_str(),
             std::strerror(error));
  }
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  other.path_.clear();
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    other.path_.clear();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  Release();
}

void FolderLock::Release() noexcept {
  if (fd_ < 0) return;
  // Removed while the lock is held, and only when it is still this lock's file: a run waiting on
  // the removed file finds it gone and takes the one at the path.
  struct stat held {
  }, named{};
  if (fstat(fd_, &held) == 0 && stat(path_.c_str(), &named) == 0 && SameFile(held, named)) {
    unlink(path_.c_str());
  }
  ::close(std::exchange(fd_, -1));
}

std::vector<std::string> EarlierResults(const fs::path& folder) {
  std::vector<std::string> found;
  for (const std::string& name : RunOutputFiles()) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(folder / name, error);
    if (fs::exists(status) && !fs::is_directory(status)) found.push_back(name);
  }
  return found;
}

void RefuseEarlierResults(const fs::path& folder) {
  const std::vector<std::string> found = EarlierResults(folder);
  if (found.empty()) return;
  std::string names;
  for (std::size_t k = 0; k < found.size() && k < 3; ++k) names += (k > 0 ? ", " : "") + found[k];
  if (found.size() > 3) names += " and " + std::to_string(found.size() - 3) + " more";
  StopRunF(
      "Error: the output folder %s holds the results of an earlier run (%s); use another folder "
      "or --overwrite.\n",
      Str(folder).c_str(), names.c_str());
}

void RemoveEarlierResults(const fs::path& folder) {
  for (const std::string& name : EarlierResults(folder)) {
    std::error_code error;
    fs::remove(folder / name, error);
    if (error) {
      StopRunF("Error: cannot remove %s: %s.\n", Str(folder / name).c_str(),
               error.message().c_str());
    }
  }
}

std::string RunOptionsText(const RunConfig& config) {
  std::string text = "# The options of this run: velmora --config with this file repeats it.\n";
  const auto whole = [&](const char* name, long long value) {
    text += std::string(name) + " = " + std::to_string(value) + "\n";
  };
  const auto real = [&](const char* name, double value) {
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text += std::string(name) + " = " + std::string(digits, end) + "\n";
  };
  whole("Burnin", config.Burnin);
  whole("Thin", config.Thin);
  whole("MaxIter", config.MaxIter);
  whole("Verb", config.Verb);
  whole("VarSelIter", config.VarSelIter);
  whole("VarSelOft", config.VarSelOft);
  real("PropTol_cns", config.PropTol_cns);
  real("PropTol_cat", config.PropTol_cat);
  whole("Jequal", config.Jequal);
  whole("N", config.N);
  whole("J", config.J);
  whole("D", config.D);
  whole("Q", config.Q);
  whole("G", config.G);
  whole("CnsIndx", config.CnsIndx);
  whole("OrdIndx", config.OrdIndx);
  real("alpha", config.alpha);
  real("beta1", config.beta1);
  real("beta2", config.beta2);
  real("invSig_lam", config.invSig_lam);
  real("sig_MH", config.sig_MH);
  // Options added to the program later are written only when they differ from their defaults,
  // so that a run with the defaults records the same text as before them.
  if (config.allocation == Allocation::kMarginal) text += "allocation = marginal\n";
  if (config.adapt_proposals) text += "adapt-proposals = true\n";
  text += "input-dir = " + QuotedConfigValue(Str(config.input_dir)) + "\n";
  if (config.seed) {
    whole("seed", *config.seed);
  } else {
    text += "# seed: not given, the random stream was not seeded\n";
  }
  return text;
}

void WriteStartingLayout(const RunConfig& config, const RunState& state) {
  WriteLineFile(OutputFile(config, "RunOptions.txt"), RunOptionsText(config));
  if (state.layout.nOrd > 0) DoubleMatToFile(state.GamMat, Str(OutputFile(config, "GamMat.txt")));
  for (int n = 0; n < state.layout.nNom; ++n) {
    PrintLine("Knom %d %lf \n", n, state.layout.Knom[static_cast<std::size_t>(n)]);
  }
}

// -----------------------------------------------------------------------------------------------
// Phases

void Sweep(const RunConfig& config, RunState& state) {
  SampleParameters(state.layout, state.sig_MH, state.MHcount, state.GamMat, state.Iq,
                   state.parameters, state.prs, state.stream, {config.threads, config.allocation});
}

// Tuning of the threshold proposals. The deviations change only between burn-in sweeps, after
// each full batch, so the selection and sampling phases run a chain whose kernel never changes:
// a proper Markov chain, whose draws are recorded only after the tuning has ended.
void AdaptProposalDeviations(std::span<double> sig_MH, std::span<const int> accepted,
                             std::span<const double> Kord, int batch) {
  const double step = 2.0 * std::pow(static_cast<double>(batch), -0.6);
  for (std::size_t j = 0; j < Kord.size(); ++j) {
    if (Kord[j] <= 2.0) continue;
    const double rate = static_cast<double>(accepted[j]) / kAdaptBatch;
    const double log_sd = std::log(sig_MH[j]) + step * (rate - kAdaptTarget);
    sig_MH[j] = std::clamp(std::exp(log_sd), kAdaptMinSD, kAdaptMaxSD);
  }
}

void WriteProposalDeviations(const RunConfig& config, const RunState& state) {
  std::string text = "variable,categories,proposal_sd\n";
  for (int j = 0; j < state.layout.nOrd; ++j) {
    const auto sj = static_cast<std::size_t>(j);
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, state.sig_MH[sj]).ptr;
    text += std::to_string(state.VarNums[static_cast<std::size_t>(state.layout.CnsIndx + j)]) +
            "," + std::to_string(static_cast<int>(state.layout.Kord[sj])) + "," +
            std::string(digits, end) + "\n";
  }
  OutFile file = OpenLineFile(OutputFile(config, "ProposalSD.csv"));
  file.Write(text);
  file.Close();
}

namespace {

/// The tuned deviations on standard output, one line per ordinal variable.
void PrintProposalDeviations(const RunState& state) {
  std::printf("Threshold proposal deviations tuned in the burn-in (also in ProposalSD.csv):\n");
  for (int j = 0; j < state.layout.nOrd; ++j) {
    const auto sj = static_cast<std::size_t>(j);
    const int K = static_cast<int>(state.layout.Kord[sj]);
    const int number = state.VarNums[static_cast<std::size_t>(state.layout.CnsIndx + j)];
    if (K > 2) {
      std::printf("  variable %d (%d categories): %.4g\n", number, K, state.sig_MH[sj]);
    } else {
      std::printf("  variable %d (2 categories, no free threshold): %.4g\n", number,
                  state.sig_MH[sj]);
    }
  }
}

}  // namespace

void RunBurnin(const RunConfig& config, RunState& state) {
  const bool adapt = config.adapt_proposals && state.layout.nOrd > 0;
  IntVec batch_start;  // MHcount at the start of the current batch
  if (adapt) batch_start = state.MHcount;
  IntVec accepted(state.MHcount.size(), 0);
  int batch = 0;
  {
    Progress progress("burn-in", config.Burnin);
    for (int iter = 0; iter < config.Burnin; ++iter) {
      if (iter % config.Verb == 0) {
        progress.ClearForOutput();
        PrintLine("Burn %d \n", iter);
      }
      Sweep(config, state);
      if (adapt && (iter + 1) % kAdaptBatch == 0) {
        for (std::size_t j = 0; j < accepted.size(); ++j) {
          accepted[j] = state.MHcount[j] - batch_start[j];
        }
        AdaptProposalDeviations(state.sig_MH, accepted, state.layout.Kord, ++batch);
        batch_start = state.MHcount;
      }
      progress.Update(iter + 1);
    }
  }
  IntMatToFile(state.parameters.Alloc, Str(OutputFile(config, "IndBurn.txt")));
  if (config.adapt_proposals) {
    PrintProposalDeviations(state);
    WriteProposalDeviations(config, state);
  }
}

namespace {

/// The groups that hold no observation, as "0 and 2" or "1, 2 and 3"; empty when at least two
/// groups hold observations.
std::string EmptyGroupsWhenFewerThanTwoOccupied(const RunState& state) {
  std::vector<int> empty;
  for (int g = 0; g < state.layout.G; ++g) {
    if (!(state.parameters.ng[static_cast<std::size_t>(g)] > 0.0)) empty.push_back(g);
  }
  if (static_cast<int>(empty.size()) < state.layout.G - 1) return "";
  std::string text;
  for (std::size_t k = 0; k < empty.size(); ++k) {
    if (k > 0) text += k + 1 == empty.size() ? " and " : ", ";
    text += std::to_string(empty[k]);
  }
  return text;
}

std::string CountLine(int value) {
  std::string line;
  AppendInt(line, value);
  return line + " \n";
}

}  // namespace

void RunSelection(const RunConfig& config, RunState& state) {
  // Both files grow at each test; as record files they always hold the same tests.
  RecordFiles files({{Str(OutputFile(config, "VarsRm.txt")), nullptr},
                     {Str(OutputFile(config, "Jfile.txt")), nullptr}});
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (!files.file(k).is_open()) {
      StopRunF("Error opening file %s for writing!\n", files.file(k).name().c_str());
    }
  }
  files.Append(std::vector<std::string>{"", CountLine(state.layout.J)});

  if (state.layout.G > 1) {
    // Ring buffer of the counts after each test, zero-filled, so that the phase cannot end by
    // the rule before Jequal tests have been recorded.
    DoubleVec Jstore = OnedDoubleMemAlloc(config.Jequal);
    int Jcount = 0;
    double Jmax = 0.0, Jmin = 0.0;
    Progress progress("selection", config.VarSelIter);
    for (int iter = 0; iter < config.VarSelIter; ++iter) {
      if (iter % config.Verb == 0) {
        progress.ClearForOutput();
        PrintLine("VarSel %d \n", iter);
      }
      Sweep(config, state);
      if (iter % config.VarSelOft == 0) {
        progress.ClearForOutput();
        PrintLine("J is %d \n", state.layout.J);
        variableSelect variSel;
        allocate_variableSelect(variSel, state.layout.J, state.layout.D);
        VarSel(state.layout, config.PropTol_cns, config.PropTol_cat, state.parameters, variSel);
        if (sumBin(variSel.keep_J) == 0) {
          const std::string empty = EmptyGroupsWhenFewerThanTwoOccupied(state);
          if (!empty.empty()) {
            StopRunF(
                "Error: the selection test after sweep %d of the selection phase removes every "
                "variable; nothing would be left to sample. Group%s %s %s empty, so no variable "
                "separates the groups: start from a state whose weights and means give at least "
                "two groups observations.\n",
                iter, empty.find(' ') == std::string::npos ? "" : "s", empty.c_str(),
                empty.find(' ') == std::string::npos ? "is" : "are");
          }
          StopRunF(
              "Error: the selection test after sweep %d of the selection phase removes every "
              "variable; nothing would be left to sample. Raise --PropTol_cns or "
              "--PropTol_cat.\n",
              iter);
        }
        std::string removed;
        for (int j = 0; j < state.layout.J; ++j) {
          if (variSel.keep_J[static_cast<std::size_t>(j)] == 0) {
            removed += CountLine(state.VarNums[static_cast<std::size_t>(j)]);
          }
        }
        // Entry j of the proposal deviations belongs to the j-th remaining ordinal variable:
        // the kept variables' entries move to the front, in order (the length stays).
        int kept = 0;
        for (int j = 0; j < state.layout.nOrd; ++j) {
          if (variSel.keep_J[static_cast<std::size_t>(state.layout.CnsIndx + j)] != 0) {
            state.sig_MH[static_cast<std::size_t>(kept++)] =
                state.sig_MH[static_cast<std::size_t>(j)];
          }
        }
        state.layout =
            VarClean(state.layout, state.GamMat, state.VarNums, state.parameters, variSel);
        CheckStandardOutput();  // VarClean prints the new layout
        files.Append(std::vector<std::string>{removed, CountLine(state.layout.J)});
        Jstore[static_cast<std::size_t>(Jcount % config.Jequal)] = state.layout.J;
        ++Jcount;
        Jmax = max(Jstore);
        Jmin = min(Jstore);
      }
      progress.Update(iter + 1);
      if (Jmin == Jmax) break;
    }
  }

  files.Close();
}

void WriteSelectionResult(const RunConfig& config, const RunState& state) {
  std::string text;
  for (int j = 0; j < state.layout.J; ++j) {
    AppendInt(text, state.VarNums[static_cast<std::size_t>(j)]);
    text += " \n";
  }
  WriteLineFile(OutputFile(config, "VarsRetained.txt"), text);

  char buffer[512];
  std::snprintf(buffer, sizeof buffer,
                "N \t %d \n J \t %d \n D \t %d \n Q \t %d \n G \t %d \n CnsIndx \t %d \n OrdIndx "
                "\t %d \n",
                state.layout.N, state.layout.J, state.layout.D, state.layout.Q, state.layout.G,
                state.layout.CnsIndx, state.layout.OrdIndx);
  WriteLineFile(OutputFile(config, "FinalIndices.txt"), buffer);
}

void UpdateRunningMean(DoubleMat& Z_mean, const DoubleMat& Z, double s) {
  const double scale = 1.0 / (s + 1.0);
  const std::span<double> mean = Z_mean.elements();
  const std::span<const double> z = Z.elements();
  for (std::size_t k = 0; k < mean.size(); ++k) {
    const double Zmean1 = s * mean[k];
    const double Zmean2 = Zmean1 + z[k];
    mean[k] = scale * Zmean2;
  }
}

SamplingFiles::SamplingFiles(const fs::path& output_dir)
    : records({{Str(output_dir / "thetaNew.txt"), kMatrixOpenError},
               {Str(output_dir / "piNew.txt"), kVectorOpenError},
               {Str(output_dir / "indNew.txt"), kVectorOpenError},
               {Str(output_dir / "ngNew.txt"), kVectorOpenError},
               {Str(output_dir / "lambdaNew.txt"), kMatrixOpenError},
               {Str(output_dir / "GamNew.txt"), kMatrixOpenError},
               {Str(output_dir / "invPsiNew.txt"), kVectorOpenError},
               {Str(output_dir / "ZbarStore.txt"), kVectorOpenError}}),
      ZFile(Str(output_dir / "ZNew.txt"), "w") {}

void RewriteZ(const RunConfig& config, const RunState& state, SamplingFiles& files) {
  files.ZFile.RequireOpen(kMatrixOpenError);
  try {
    files.ZFile.Rewind();
    DoubleMatToOpenFile(state.parameters.Z, files.ZFile, config.threads);
    files.ZFile.Flush();
  } catch (const RunError&) {
    const int saved = errno;
    files.ZFile.CutTo(0);
    errno = saved;
    throw;
  }
}

void RecordSweep(const RunState& state, DoubleMat& Z_mean, double s, SamplingFiles& files) {
  const params& pars = state.parameters;
  const int N = state.layout.N, D = state.layout.D, G = state.layout.G, Q = state.layout.Q;
  UpdateRunningMean(Z_mean, pars.Z, s);

  // Column means of Z: each column summed in row order, then divided by N.
  DoubleVec Zbar_store = OnedDoubleMemAlloc(D);
  for (int i = 0; i < N; ++i) {
    const double* z = pars.Z[i];
    for (int d = 0; d < D; ++d) Zbar_store[static_cast<std::size_t>(d)] += z[d];
  }
  for (double& v : Zbar_store) v = v / N;

  DoubleMat LamDecomp = TwodDoubleMemAlloc(G, (Q + 1) * D);
  ArrayDecomp(pars.lambda, LamDecomp, Direction::kRows);

  const std::span<const double> inv_psi_store =
      std::span<const double>(pars.inv_psi).first(static_cast<std::size_t>(state.layout.CnsIndx));

  // The blocks of this sweep, in the order of the record files.
  std::vector<std::string> blocks(files.records.size());
  AppendDoubleMatBlock(blocks[0], pars.theta);
  AppendDoubleVecBlock(blocks[1], pars.pi_vec);
  AppendDoubleVecBlock(blocks[2], pars.ind);
  AppendDoubleVecBlock(blocks[3], pars.ng);
  AppendDoubleMatBlock(blocks[4], LamDecomp);
  if (state.layout.OrdIndx != state.layout.CnsIndx) AppendDoubleMatBlock(blocks[5], state.GamMat);
  AppendDoubleVecBlock(blocks[6], inv_psi_store);
  AppendDoubleVecBlock(blocks[7], Zbar_store);
  files.records.Append(blocks);
}

DoubleMat RunSampling(const RunConfig& config, RunState& state) {
  SamplingFiles files(config.output_dir);

  // A stream that will never receive a block reports a failed open now, naming its file; the
  // others report it at their first write with the writers' message.
  const bool records_thresholds = state.layout.OrdIndx != state.layout.CnsIndx;
  for (std::size_t k = 0; k <= files.records.size(); ++k) {
    const OutFile& stream = k < files.records.size() ? files.records.file(k) : files.ZFile;
    const bool receives_blocks =
        config.MaxIter > 0 && (k != SamplingFiles::kGamFile || records_thresholds);
    if (!receives_blocks && !stream.is_open()) {
      StopRunF("Error opening file %s for writing!\n", stream.name().c_str());
    }
  }

  DoubleMat Z_mean = TwodDoubleMemAlloc(state.layout.N, state.layout.D);
  double s = 0.0;
  for (int& count : state.MHcount) count = 0;

  Progress progress("sampling", config.MaxIter);
  for (int iter = 0; iter < config.MaxIter; ++iter) {
    if (iter % config.Verb == 0) {
      progress.ClearForOutput();
      PrintLine("Sample %d \n", iter);
    }
    Sweep(config, state);
    RewriteZ(config, state, files);
    if (iter % config.Thin == 0) {
      RecordSweep(state, Z_mean, s, files);
      s = s + 1.0;
    }
    progress.Update(iter + 1);
  }

  files.records.Close();
  files.ZFile.Close();
  return Z_mean;
}

void WriteFinalFiles(const RunConfig& config, const RunState& state, const DoubleMat& Z_mean) {
  DoubleMatToFile(Z_mean, Str(OutputFile(config, "Z_mean.txt")));
  DoubleMatToFile(state.parameters.Z, Str(OutputFile(config, "Zlast.txt")));
  DoubleMatToFile(state.parameters.Y, Str(OutputFile(config, "Y_last.txt")));
  for (int j = 0; j < state.layout.nOrd; ++j) {
    if (state.layout.Kord[static_cast<std::size_t>(j)] > 2) {
      PrintLine("%d \n", state.MHcount[static_cast<std::size_t>(j)]);
    }
  }
}

// -----------------------------------------------------------------------------------------------
// The program

void CheckStandardOutput() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    const int error = errno;
    std::clearerr(stdout);
    StopRunF("Error writing to standard output: %s!\n", std::strerror(error));
  }
}

int VelmoraMain(int argc, char** argv) {
  try {
    RunConfig config;
    if (const std::optional<int> status = ParseOptions(argc, argv, config)) {
      CheckStandardOutput();
      return *status;
    }
    CheckConfig(config);
    CapThreads(config);
    CheckStateSize(config, AvailableMemoryBytes());

    // One run per folder, and never over the files of an earlier one: checked before anything
    // is read, and the lock is held to the end.
    FolderLock lock;
    if (!config.check_only) {
      CheckOutputFolder(config.output_dir);
      lock = FolderLock(config.output_dir);
      if (!config.overwrite) RefuseEarlierResults(config.output_dir);
    }
    RunState state = LoadStartingState(config);
    CheckStartingState(config, state);
    WarnAboutFirstAllocation(config, state);
    if (config.check_only) {
      std::puts("Starting state is consistent.");
      CheckStandardOutput();
      return 0;
    }

    if (config.overwrite) RemoveEarlierResults(config.output_dir);
    WriteStartingLayout(config, state);
    RunBurnin(config, state);
    RunSelection(config, state);
    WriteSelectionResult(config, state);
    const DoubleMat Z_mean = RunSampling(config, state);
    WriteFinalFiles(config, state, Z_mean);
    PrintLine("done \n");
    return 0;
  } catch (const RunError& error) {
    return ReportRunError(error);
  } catch (const std::bad_alloc&) {
    return ReportRunError(RunError("Error allocating memory!\n"));
  }
}

}  // namespace velmora
