// The options of a run: CLI11 parses the command line, a strict reader of our own the
// configuration files, and every number is converted and checked here.
#include "run/RunOptions.h"

#include <sched.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <istream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/RunError.h"
#include "files/FileOps.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Options

/// A decimal whole number with an optional sign and nothing else, within the range of T.
template <typename T>
bool ParseWhole(const std::string& text, T& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over by hand: "+12"
  // is read as 12.
  if (first != last && *first == '+') ++first;
  T parsed{};
  const auto [end, error] = std::from_chars(first, last, parsed);
  // Refused here are a text without digits, a number outside the range of T (an error, not a
  // wrapped value), and anything left after the digits: for "12abc" `end` stops at the a and is
  // not `last`. `value` is assigned after this test, so a refused text leaves it as it was.
  if (error != std::errc() || end != last || first == last) return false;
  value = parsed;
  return true;
}

/// A number as the input files write it (a plain decimal, or inf or nan), and nothing else.
bool ParseReal(const std::string& text, double& value) {
  return ParseNumber(text, value);
}

// The bound is inclusive: with a minimum of 1, 1 passes and 0 stops the run. `name` comes without
// its dashes, which the message adds; the two checks below follow the same convention.
void CheckDimension(const char* name, int value, int minimum) {
  if (value < minimum) {
    StopUsageF("Error: --%s must be a whole number of at least %d, not %d", name, minimum, value);
  }
}

void CheckTolerance(const char* name, double value) {
  // Written as a negated range so that nan is refused too: ParseReal lets it through, and both
  // comparisons are false for it. 0 is outside the range and 1 inside.
  if (!(value > 0.0 && value <= 1.0)) {
    StopUsageF("Error: --%s must be above 0 and at most 1, not %g", name, value);
  }
}

void CheckPositive(const char* name, double value) {
  // inf is above 0, so the comparison alone would let it pass; isfinite stops it.
  if (!(value > 0.0 && std::isfinite(value))) {
    StopUsageF("Error: --%s must be a positive finite number, not %g", name, value);
  }
}

// The inverse of the double-quote branch of ReadConfigValue, so that a path written by
// RunOptionsText reads back unchanged. Quotes and backslashes get a backslash before them: a"b\c
// becomes "a\"b\\c".
std::string QuotedConfigValue(const std::string& value) {
  std::string quoted = "\"";
  for (const char c : value) {
    // StrictConfig reads its file line by line, so a raw line end inside the quotes would cut the
    // value in two; it has to be written as an escape. A tab does no such harm and is copied as it
    // is.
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
  // `k` is the index of the closing quote. After it, blanks and then a # or the end of the text
  // are accepted: "a" # note passes, "a" b does not. When the quote is the last character, the
  // search starts at the end of the text and finds nothing, which counts as the end.
  const auto only_comment_after = [&](std::size_t k) {
    const std::size_t rest = text.find_first_not_of(" \t\r\v\f", k + 1);
    return rest == std::string::npos || text[rest] == '#';
  };
  if (text.starts_with('\'')) {  // a text in single quotes, as it stands
    // The search starts after the opening quote. For '' it finds index 1, so the value is the
    // empty text of length 0. As there are no escapes here, the first single quote found closes
    // the text, and such a value cannot hold one.
    const std::size_t close = text.find('\'', 1);
    if (close == std::string::npos) return false;
    value = text.substr(1, close - 1);
    return only_comment_after(close);
  }
  if (!text.starts_with('"')) {
    // Without a # find gives npos and substr takes the whole text. With one, the blanks before it
    // are left over and cut by the next line: 5 # note gives "5 " and then "5".
    value = text.substr(0, text.find('#'));
    // For a value that is empty or all blanks, find_last_not_of gives npos, and npos + 1 wraps to
    // 0, so the result is the empty text. That is returned as a value, not as a fault; the
    // conversion of the option decides about it later.
    value = value.substr(0, value.find_last_not_of(" \t\r\v\f") + 1);
    return true;
  }
  std::size_t k = 1;
  for (; k < text.size() && text[k] != '"'; ++k) {
    // A backslash that is the last character has nothing to escape and is kept; the loop then runs
    // off the end and the text is refused as not closed.
    if (text[k] != '\\' || k + 1 == text.size()) {
      value += text[k];
      continue;
    }
    // Advancing `k` here makes the loop condition skip the escaped character, so that \" does not
    // end the text.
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
        // An unknown escape keeps its backslash: "a\dir" gives a\dir. A backslash before n, r or t
        // must be doubled to stand for itself, as QuotedConfigValue does.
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
  // For a text of blanks alone `first` is npos, and substr would throw for a start beyond the end.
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
    // Taken once per call, before any line is read: FileName advances a counter, so a second call
    // here would name the wrong file in the messages.
    const std::string file = FileName();
    std::vector<CLI::ConfigItem> config_items;
    int number = 0;
    for (std::string raw; std::getline(input, raw);) {
      // Blank and comment lines are counted as well, so that the number in a message is the line's
      // place in the file.
      ++number;
      const std::string line = Trimmed(raw);
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
      // The name ends at the first "=", so a value may itself contain one: input-dir = a=b gives
      // the value a=b. A section header such as [run] has no "=" and is refused.
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos) {
        StopUsageF(
            "Error in the configuration file %s, line %d: \"%s\" is not of the form name = "
            "value",
            file.c_str(), number, line.c_str());
      }
      CLI::ConfigItem item;
      item.name = Trimmed(line.substr(0, equals));
      if (!IsOption(item.name)) {
        StopUsageF("Error in the configuration file %s, line %d: \"%s\" is not an option",
                   file.c_str(), number, item.name.c_str());
      }
      std::string value;
      if (!ReadConfigValue(Trimmed(line.substr(equals + 1)), value)) {
        StopUsageF(
            "Error in the configuration file %s, line %d: the value of %s is neither a word nor "
            "a text in double quotes",
            file.c_str(), number, item.name.c_str());
      }
      // The value is handed over as a single input, so a comma in it does not split it. It is
      // still text here; ParseOptions converts it by the same path as a value from the command
      // line.
      item.inputs = {value};
      config_items.push_back(std::move(item));
    }
    return config_items;
  }

 private:
  /// CLI11 reads the files of --config from the last to the first, one call each.
  std::string FileName() const {
    const CLI::Option* option = app_.get_config_ptr();
    const std::vector<std::string> files =
        option != nullptr ? option->as<std::vector<std::string>>() : std::vector<std::string>{};
    // Counts the files read so far. With files a and b, the first call gives index 1 (b) and the
    // second index 0 (a). A call beyond the list falls through to a general wording instead of
    // reading outside the vector.
    const std::size_t call = calls_++;
    if (call < files.size()) return files[files.size() - 1 - call];
    return "given with --config";
  }

  bool IsOption(const std::string& name) const {
    for (const CLI::Option* option : app_.get_options()) {
      // The options that CLI11 handles itself are passed over, so a configuration file can neither
      // name a further configuration file nor ask for the help or the version; such a line is
      // refused as not an option.
      if (option == app_.get_config_ptr() || option == app_.get_help_ptr() ||
          option == app_.get_help_all_ptr() || option == app_.get_version_ptr()) {
        continue;
      }
      // CLI11 keeps long names without their dashes, so a line reads N = 100 and not --N = 100.
      for (const std::string& long_name : option->get_lnames()) {
        if (long_name == name) return true;
      }
    }
    return false;
  }

  // A plain reference: the parser holds this reader, so it must not be used after the parser is
  // gone. The option list is looked up at reading time, not copied at construction.
  const CLI::App& app_;
  // Mutable because CLI11 calls from_config as a const method, while the file name depends on how
  // many calls came before.
  mutable std::size_t calls_ = 0;
};

}  // namespace

// -----------------------------------------------------------------------------------------------
// The options

namespace {

using R = RunConfig;

// One row per option, from which parsing, the defaults in the help, the recorded options file and
// the comparison on resuming are driven. The order of the rows is the order of the lines in
// RunOptionsText. The true or false after the help text is `resume_may_change`, and it must agree
// with the list in the help of --resume. Ranges are not in the table: a new option that has one
// needs its own check in CheckConfig.
constexpr OptionSpec kOptions[] = {
    {"Burnin", &R::Burnin, "INT", "burn-in sweeps (0 or more)", false, Recorded::kAlways, 0},
    {"Thin", &R::Thin, "INT",
     "record every sampling sweep whose index is a multiple of Thin (1 or more)", false,
     Recorded::kAlways, 1},
    {"MaxIter", &R::MaxIter, "INT",
     "sampling sweeps (0 or more; with 0 the sampling files stay empty and Z_mean.txt holds "
     "zeros)",
     false, Recorded::kAlways, 2},
    {"Verb", &R::Verb, "INT",
     "print a progress line before every sweep whose index is a multiple of Verb (1 or more)", true,
     Recorded::kAlways, 3},
    {"VarSelIter", &R::VarSelIter, "INT",
     "largest number of sweeps of the selection phase (1 or more)", false, Recorded::kAlways, 4},
    {"VarSelOft", &R::VarSelOft, "INT",
     "test the variables after every selection sweep whose index is a multiple of VarSelOft "
     "(1 or more)",
     false, Recorded::kAlways, 5},
    {"PropTol_cns", &R::PropTol_cns, "FLOAT",
     "keep a continuous variable when its within-group proportion is below this (above 0, at "
     "most 1)",
     false, Recorded::kAlways, 15},
    {"PropTol_cat", &R::PropTol_cat, "FLOAT",
     "keep an ordinal or nominal variable when its within-group proportion is below this "
     "(above 0, at most 1)",
     false, Recorded::kAlways, 16},
    {"Jequal", &R::Jequal, "INT",
     "end the selection phase once this many recorded variable counts are equal (1 or more)", false,
     Recorded::kAlways, 6},
    {"N", &R::N, "INT", "observations: rows of the input data (1 or more)", false,
     Recorded::kAlways, 7},
    {"J", &R::J, "INT", "observed variables: columns of Y.txt (1 or more)", false,
     Recorded::kAlways, 8},
    {"D", &R::D, "INT", "latent columns: columns of Z.txt (1 or more)", false, Recorded::kAlways,
     9},
    {"Q", &R::Q, "INT", "factors (1 or more)", false, Recorded::kAlways, 10},
    {"G", &R::G, "INT", "groups (1 or more)", false, Recorded::kAlways, 11},
    {"CnsIndx", &R::CnsIndx, "INT",
     "continuous variables, the first columns of Y.txt (0 to OrdIndx)", false, Recorded::kAlways,
     12},
    {"OrdIndx", &R::OrdIndx, "INT",
     "continuous and ordinal variables; the nominal ones follow (CnsIndx to J)", false,
     Recorded::kAlways, 13},
    {"threads", &R::threads, "INT",
     "threads for the work of a sweep that takes no random draw (with --stream parallel, for "
     "every update), for reading the input files and for writing Z (1 or more); the results "
     "are the same for every value",
     true, Recorded::kNever, 14},
    {"alpha", &R::alpha, "FLOAT", "Dirichlet parameter of every group weight (positive)", false,
     Recorded::kAlways, 17},
    {"beta1", &R::beta1, "FLOAT",
     "shape of the gamma prior of each continuous precision (positive)", false, Recorded::kAlways,
     18},
    {"beta2", &R::beta2, "FLOAT", "rate of that gamma prior (positive)", false, Recorded::kAlways,
     19},
    {"invSig_lam", &R::invSig_lam, "FLOAT",
     "diagonal of the prior precision of each row of intercept and loadings (positive)", false,
     Recorded::kAlways, 20},
    {"sig_MH", &R::sig_MH, "FLOAT", "standard deviation of the threshold proposals (positive)",
     false, Recorded::kAlways, 21},
    {"allocation", &R::allocation, "KIND",
     "how a sweep draws the groups: conditional (each observation's group given its factor "
     "scores), marginal (with the factor scores integrated out, then the scores given the new "
     "groups), collapsed (as marginal, and after the thresholds the groups again with the "
     "ordinal and nominal latent values integrated out, then those values given the new groups) "
     "or integrated (for each observation a Metropolis-Hastings move of its group, scores and "
     "latent values together, the group proposed with the scores and latent values integrated "
     "out)",
     false, Recorded::kUnlessDefault, 23},
    {"adapt-proposals", &R::adapt_proposals, "",
     "tune each ordinal variable's threshold proposal deviation during the burn-in towards an "
     "acceptance rate of about 0.375, starting from --sig_MH, then keep it fixed; the deviations "
     "are printed and written to ProposalSD.csv",
     false, Recorded::kUnlessDefault, 24},
    {"split-merge", &R::split_merge, "N",
     "pair moves at the start of every sweep (0 or more): each re-divides the members of two "
     "groups, with whole clusters able to change group, and is accepted or rejected so that the "
     "posterior is unchanged; the moves accepted are printed at the end of the run",
     false, Recorded::kUnlessDefault, 26},
    {"stream", &R::stream, "KIND",
     "the random stream: design (one stream of the C library's rand(), every draw in one fixed "
     "order; the program's chain) or parallel (a counter-based stream keyed by --seed, in which "
     "every draw has its own place, so that every update runs on --threads threads and the chain "
     "is the same for every number of threads)",
     false, Recorded::kUnlessDefault, 25},
    {"precisions", &R::precisions, "KIND",
     "the precisions of the continuous columns: shared (one per column, the same in every "
     "group) or group (one per column and group, each with the gamma prior of --beta1 and "
     "--beta2); needs a continuous variable",
     false, Recorded::kUnlessDefault, kTrailingSlot},
    {"input-dir", &R::input_dir, "TEXT", "folder of the input files", true, Recorded::kAlways, 28},
    {"output-dir", &R::output_dir, "TEXT",
     "folder of the output files; it must exist and must not hold the files of an earlier run "
     "(see --overwrite). One run at a time: a second run into the same folder is refused while "
     "the first runs",
     false, Recorded::kNever, -1},
    {"overwrite", &R::overwrite, "",
     "remove the files of an earlier run from the output folder before writing (only the files "
     "a run writes; nothing else in the folder is touched)",
     false, Recorded::kNever, -1},
    {"checkpoint-every", &R::checkpoint_every, "FLOAT",
     "seconds between two checkpoints of the run (checkpoint.bin in the output folder), taken "
     "between sweeps and at the start of each phase; 0 turns them off (an interrupted run still "
     "writes one)",
     true, Recorded::kNever, 22},
    {"rewrite-z", &R::rewrite_z, "KIND",
     "when ZNew.txt (the latent data of the last sampling sweep) is rewritten: every (after every "
     "sampling sweep), checkpoint (when a checkpoint is written in the sampling phase, and at its "
     "end) or end (only at the end of the sampling phase); the finished file is the same under "
     "each, and a continued run needs only the checkpoint. Not kept in the checkpoint: a "
     "continued run rewrites it after every sweep unless given it again",
     true, Recorded::kNever, -1},
    {"resume", &R::resume, "",
     "continue the unfinished run of the output folder from its checkpoint, with the options it "
     "started with (only --threads, --checkpoint-every, --rewrite-z, --Verb and --input-dir may "
     "differ); the "
     "finished folder is the one an uninterrupted run writes",
     false, Recorded::kNever, -1},
    {"seed", &R::seed, "INT",
     "seed the random stream as std::srand seeds the C library's rand() (0 to 4294967295); "
     "without it the stream is not seeded",
     false, Recorded::kWhenGiven, 27, "not seeded"},
    {"check", &R::check_only, "",
     "load and check the starting state, print whether it is consistent, and stop without "
     "writing anything",
     false, Recorded::kNever, -1},
};

// Joins several lambdas into one callable for std::visit, which picks by the type of the member
// pointer. An exact non-template match wins over a template, so int, double, bool, path and seed
// fields reach their own lambdas, and the templated one on Kind takes the remaining types, the
// word-valued options.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the lambda types be deduced from the braces, since a lambda's type cannot be written out.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

std::string ExactReal(double value) {
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, end);
}

/// "a, b or c": the words of a kind, for messages.
template <typename Kind>
std::string WordList() {
  const auto& words = KindWords<Kind>::words;
  std::string list;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k > 0) list += k + 1 == words.size() ? " or " : ", ";
    list += words[k];
  }
  return list;
}

/// Sets the option from the text of the command line or a configuration file; stops the run
/// (StopUsageF) on a text that is not a value of the option's type. Flags are set by the parser.
void SetFromText(RunConfig& config, const OptionSpec& option, const std::string& text) {
  const char* name = option.name;
  std::visit(
      Overloaded{
          [&](int R::*field) {
            if (!ParseWhole(text, config.*field)) {
              StopUsageF("Error: --%s must be a whole number (at most %d), not \"%s\"", name,
                         INT_MAX, text.c_str());
            }
          },
          [&](double R::*field) {
            if (!ParseReal(text, config.*field)) {
              StopUsageF("Error: --%s must be a number, not \"%s\"", name, text.c_str());
            }
          },
          [&](bool R::*) {},
          [&]<typename Kind>(Kind R::*field) {
            const std::optional<Kind> kind = KindNamed<Kind>(text);
            if (!kind) {
              StopUsageF("Error: --%s must be %s, not \"%s\"", name, WordList<Kind>().c_str(),
                         text.c_str());
            }
            config.*field = *kind;
          },
          [&](fs::path R::*field) { config.*field = text; },
          [&](std::optional<unsigned> R::*field) {
            // Parsed in a type wider than unsigned, so that -1 and 4294967296 arrive as themselves
            // and are refused by the range test rather than wrapped into a valid seed.
            long long seed = -1;
            if (!ParseWhole(text, seed) || seed < 0 || seed > static_cast<long long>(UINT_MAX)) {
              StopUsageF("Error: --%s must be a whole number from 0 to %u, not \"%s\"", name,
                         UINT_MAX, text.c_str());
            }
            config.*field = static_cast<unsigned>(seed);
          },
      },
      option.field);
}

/// The default that --help shows: the option's value before parsing.
std::string ShownDefault(const RunConfig& config, const OptionSpec& option) {
  // The seed has no value before parsing, and its text would be empty; the row supplies the words
  // to show instead.
  if (option.default_shown != nullptr) return option.default_shown;
  // `field` points to a member pointer inside the variant, hence the two stars. Reals are shown
  // with %g, at most six significant digits, because this text is for reading; the exact form is
  // left to OptionValueText.
  if (const auto* field = std::get_if<double R::*>(&option.field)) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%g", config.**field);
    return shown;
  }
  return OptionValueText(config, option);
}

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const OptionSpec> RunOptionTable() {
  return kOptions;
}

// The single text form of an option, shared by the recorded file, the resume comparison and most
// defaults in the help. An unset seed gives the empty text, which differs from "0" for a seed of
// 0; RunOptionsText relies on that to tell the two apart.
std::string OptionValueText(const RunConfig& config, const OptionSpec& option) {
  return std::visit(
      Overloaded{
          [&](int R::*field) { return std::to_string(config.*field); },
          [&](double R::*field) { return ExactReal(config.*field); },
          [&](bool R::*field) { return std::string(config.*field ? "true" : "false"); },
          [&]<typename Kind>(Kind R::*field) { return std::string(KindWord(config.*field)); },
          [&](fs::path R::*field) { return Str(config.*field); },
          [&](std::optional<unsigned> R::*field) {
            const std::optional<unsigned>& value = config.*field;
            return value ? std::to_string(*value) : std::string();
          },
      },
      option.field);
}

// Both sides use the same member pointer, so one generic lambda serves every field type, flags and
// the optional seed included; an unset seed in `from` clears the one in `to`.
void CopyOption(RunConfig& to, const RunConfig& from, const OptionSpec& option) {
  std::visit([&](auto field) { to.*field = from.*field; }, option.field);
}

// -----------------------------------------------------------------------------------------------
// Configuration

std::optional<int> ParseOptions(int argc, char** argv, RunConfig& config) {
  CLI::App app{
      "Fits a Bayesian mixture of factor analysers to continuous, ordinal and nominal data by "
      "Gibbs sampling. Between burn-in and sampling it keeps the variables that separate the "
      "groups and removes the others. Reads the starting state from the input folder and writes "
      "the recorded draws to the output folder.",
      "velmora"};
  // A repeated option is refused below, with its name.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  // Values are taken as text and converted here, strictly: decimal whole numbers for counts
  // (no octal or hexadecimal surprises, nothing after the digits), and a number with nothing
  // after it for the real-valued options.
  const std::span<const OptionSpec> table = RunOptionTable();
  // Sized once, before any option is added: growing the vector later could move the strings and
  // leave the parser's references dangling. `texts`, `parsed` and the table share the index k.
  std::vector<std::string> texts(table.size());  // the parser holds references to them
  std::vector<CLI::Option*> parsed(table.size());
  for (std::size_t k = 0; k < table.size(); ++k) {
    const OptionSpec& option = table[k];
    const std::string flag = std::string("--") + option.name;
    // A flag is bound straight to its field in `config`, so the parser sets it and SetFromText is
    // not needed. The other options are bound to a text, and their fields change only after the
    // whole command line has parsed.
    if (const auto* field = std::get_if<bool R::*>(&option.field)) {
      parsed[k] = app.add_flag(flag, config.**field, option.help);
    } else {
      // default_str affects what the help shows and does not fill the text. An option that is not
      // given therefore keeps the value already in `config`.
      parsed[k] = app.add_option(flag, texts[k], option.help)
                      ->type_name(option.type)
                      ->default_str(ShownDefault(config, option));
    }
  }
  app.set_config("--config", "",
                 "read options from this file, one name = value per line (# starts a comment); "
                 "a line of another form or an unknown name is refused");
  // Replaces CLI11's own reader of configuration files; without this line the stricter rules of
  // StrictConfig would not apply.
  app.config_formatter(std::make_shared<StrictConfig>(app));
  const std::string version = std::string("velmora ") + VELMORA_VERSION;
  app.set_version_flag("--version", version, "print the version and stop");

  // --help and --version answer whatever else the command line holds.
  for (int k = 1; k < argc; ++k) {
    // The raw arguments are scanned before parsing, because a fault elsewhere on the command line
    // would otherwise stop the run first. By now the options are registered, so the help lists
    // them. The returned 0 is an exit status: the caller is to stop, whereas nullopt at the end
    // means go on.
    const std::string_view arg = argv[k];
    if (arg == "--help" || arg == "-h") {
      std::fputs(app.help().c_str(), stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s\n", version.c_str());
      return 0;
    }
  }
  try {
    // The handlers are tried in order, and ExtrasError and ArgumentMismatch are both kinds of
    // ParseError, so the general handler has to come last or it would take their cases too.
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError& error) {
    // "The following arguments were not expected: 1 --bogus": the first option among them named.
    const std::string what = error.what();
    const std::size_t colon = what.find(": ");
    std::istringstream words(colon == std::string::npos ? what : what.substr(colon + 2));
    std::string extra, word;
    while (words >> word) {
      // Keeps the first word until one that starts with a dash appears, then keeps that. For "1
      // --bogus --x", `extra` goes from "1" to "--bogus" and stays there. With no dashed word the
      // first stray argument is named.
      if (extra.empty() || (extra[0] != '-' && word[0] == '-')) extra = word;
    }
    StopUsageF("Error: unknown option %s", extra.c_str());
  } catch (const CLI::ArgumentMismatch& error) {
    // "--seed: 1 required INT missing".
    const std::string what = error.what();
    StopUsageF("Error: %s needs a value", what.substr(0, what.find(':')).c_str());
  } catch (const CLI::ParseError& error) {
    StopUsageF("Error in the options: %s", error.what());
  }

  for (std::size_t k = 0; k < table.size(); ++k) {
    const OptionSpec& option = table[k];
    // Not given on the command line or in a file: the default stays, and the name is not added to
    // `given`.
    if (parsed[k]->count() == 0) continue;
    // TakeLast lets the parser accept a repeated option, but count still tells how often it was
    // given, so the repeat is caught here with a message that names it.
    if (parsed[k]->count() > 1) StopUsageF("Error: --%s is given more than once", option.name);
    config.given.emplace_back(option.name);
    if (!std::holds_alternative<bool R::*>(option.field)) SetFromText(config, option, texts[k]);
  }
  return std::nullopt;
}

// Checks what the conversion cannot: ranges, and options that exclude one another. The first fault
// stops the run, so the order of the checks decides which message appears when there are several.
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
  CheckDimension("split-merge", config.split_merge, 0);
  if (config.split_merge > 0 && config.stream == StreamKind::kParallel) {
    StopUsageF(
        "Error: --split-merge draws from the design's stream; it cannot be combined with --stream "
        "parallel");
  }
  // Runs before the range check of CnsIndx; a negative value passes here and is refused by that
  // check further down.
  if (config.precisions == Precisions::kGroup && config.CnsIndx == 0) {
    StopUsageF(
        "Error: --precisions group gives each group its own precisions of the continuous "
        "columns; this run has none (--CnsIndx 0)");
  }
  CheckDimension("N", config.N, 1);
  CheckDimension("J", config.J, 1);
  CheckDimension("D", config.D, 1);
  CheckDimension("Q", config.Q, 1);
  CheckDimension("G", config.G, 1);
  CheckDimension("CnsIndx", config.CnsIndx, 0);
  CheckDimension("OrdIndx", config.OrdIndx, 0);
  // Together with the lower bounds above, this and the next test keep 0 <= CnsIndx <= OrdIndx <=
  // J, so that none of the three kinds gets a negative count. With J 10, CnsIndx 4 and OrdIndx 7
  // there are 4 continuous, 3 ordinal and 3 nominal variables.
  if (config.OrdIndx > config.J) {
    StopUsageF("Error: --OrdIndx must be at most --J (%d), not %d", config.J, config.OrdIndx);
  }
  if (config.CnsIndx > config.OrdIndx) {
    StopUsageF("Error: --CnsIndx must be at most --OrdIndx (%d), not %d", config.OrdIndx,
               config.CnsIndx);
  }
  CheckPositive("alpha", config.alpha);
  CheckPositive("beta1", config.beta1);
  CheckPositive("beta2", config.beta2);
  CheckPositive("invSig_lam", config.invSig_lam);
  CheckPositive("sig_MH", config.sig_MH);
  // Not CheckPositive, because 0 is a valid value here and turns the timed checkpoints off. nan
  // fails the comparison and inf the second test.
  if (!(config.checkpoint_every >= 0.0 && std::isfinite(config.checkpoint_every))) {
    StopUsageF("Error: --checkpoint-every must be 0 or a positive finite number of seconds, not %g",
               config.checkpoint_every);
  }
  if (config.resume && (config.overwrite || config.check_only)) {
    StopUsageF(
        "Error: --resume continues the run of the output folder as it stands; it cannot go "
        "with --%s",
        config.overwrite ? "overwrite" : "check");
  }
}

// Lowers `threads` in place, with a note, when it exceeds the processors this process may use: 16
// on 4 processors becomes 4. The results do not depend on the number of threads, so this affects
// speed alone.
void CapThreads(RunConfig& config) {
  int processors = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process is allowed to run on, which can be fewer
  // than the machine has. The call can fail, for instance when the system's mask is larger than
  // cpu_set_t; the next line then asks the standard library.
  if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
  if (processors <= 0) processors = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 for "unknown"; the requested number is then left alone.
  if (processors > 0 && config.threads > processors) {
    Warning(stderr,
            "Note: --threads %d is more than the %d processors this run can use; it runs on %d "
            "threads.\n",
            config.threads, processors, processors);
    config.threads = processors;
  }
}

// The options that shape the chain, as texts keyed by name, for comparing two runs. Unlike
// RunOptionsText it includes options that stand at their default and an unset seed (as an empty
// text), so the set of names is the same for every configuration.
std::map<std::string, std::string> ChainOptionValues(const RunConfig& config) {
  std::map<std::string, std::string> values;
  for (const OptionSpec& option : RunOptionTable()) {
    // Two conditions, because neither is enough: Verb and input-dir are recorded but may change,
    // while output-dir and overwrite are marked as not changeable but are not recorded, as they do
    // not belong to the chain.
    if (option.recorded != Recorded::kNever && !option.resume_may_change) {
      values[option.name] = OptionValueText(config, option);
    }
  }
  return values;
}

// False also for a name that is not in the table, and for output-dir, overwrite, resume and check,
// whose rows hold false; a caller has to treat those itself.
bool MayChangeOnResume(const std::string& name) {
  for (const OptionSpec& option : RunOptionTable()) {
    if (option.name == name) return option.resume_may_change;
  }
  return false;
}

fs::path InputFile(const RunConfig& config, const std::string& name) {
  return config.input_dir / name;
}

fs::path OutputFile(const RunConfig& config, const std::string& name) {
  return config.output_dir / name;
}

// Writes the options in the form StrictConfig reads, so the two must change together. The output
// folder is not recorded, so a run that repeats the file does not take it from there.
std::string RunOptionsText(const RunConfig& config) {
  static const RunConfig defaults;
  std::string text = "# The options of this run: velmora --config with this file repeats it.\n";
  for (const OptionSpec& option : RunOptionTable()) {
    const std::string value = OptionValueText(config, option);
    switch (option.recorded) {
      // continue goes to the next option and writes no line, while a break in this switch merely
      // leaves the switch and reaches the line that writes the value.
      case Recorded::kNever:
        continue;
      case Recorded::kAlways:
        break;
      case Recorded::kUnlessDefault:
        // Left out when the text equals that of an untouched RunConfig. Reading the file back then
        // gives the same value, as long as the default itself stays the same; changing such a
        // default changes what older files mean.
        if (value == OptionValueText(defaults, option)) continue;
        break;
      case Recorded::kWhenGiven:
        // An unset seed is recorded as a comment, which the reader skips, so a repeated run is
        // unseeded as well. A line with an empty value would be refused by SetFromText as not a
        // whole number.
        if (value.empty()) {
          text += std::string("# ") + option.name + ": not given, " +
                  (config.stream == StreamKind::kParallel ? "the parallel stream was keyed by 1"
                                                          : "the random stream was not seeded") +
                  "\n";
          continue;
        }
        break;
    }
    // Paths are quoted because they may contain a #, quotes or blanks at the ends, which a bare
    // value would lose: a folder named runs #2 would come back as runs. The other values are
    // numbers, true or false, or the fixed word of a kind.
    const bool path = std::holds_alternative<fs::path R::*>(option.field);
    text += std::string(option.name) + " = " + (path ? QuotedConfigValue(value) : value) + "\n";
  }
  return text;
}

}  // namespace velmora
