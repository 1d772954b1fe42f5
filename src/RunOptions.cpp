// The options of a run: CLI11 parses the command line, a strict reader of our own the
// configuration files, and every number is converted and checked here.
#include "RunOptions.h"

#include <sched.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <deque>
#include <istream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FileOps.h"
#include "RunError.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Options

/// A numeric option read as text and converted after parsing.
struct NumberOption {
  const char* name;
  // One of the two targets is set and the other is null; ParseOptions tests int_target to choose
  // between ParseWhole and ParseReal.
  int* int_target;
  double* double_target;
  std::string text;
  // Its count() tells an option that was given from one left out, whose target then keeps the
  // value it had before parsing.
  CLI::Option* option;
};

/// A decimal whole number with an optional sign and nothing else, within the range of T.
template <typename T>
bool ParseWhole(const std::string& text, T& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars takes a minus sign but no plus, so a leading plus is stepped over first.
  if (first != last && *first == '+') ++first;
  T parsed{};
  const auto [end, error] = std::from_chars(first, last, parsed);
  // from_chars stops at the first character that does not fit, so "12.5" and "10x" leave end
  // before last and are refused, and a number too large for T sets error. The caller's value is
  // untouched on failure.
  if (error != std::errc() || end != last || first == last) return false;
  value = parsed;
  return true;
}

/// A number as the input files write it (a plain decimal, or inf or nan), and nothing else.
bool ParseReal(const std::string& text, double& value) {
  return ParseNumber(text, value);
}

// Tests the lower bound alone; the upper bounds that tie OrdIndx to J and CnsIndx to OrdIndx are
// tested in CheckConfig.
void CheckDimension(const char* name, int value, int minimum) {
  if (value < minimum) {
    StopRunF("Error: --%s must be a whole number of at least %d, not %d.\n", name, minimum, value);
  }
}

void CheckTolerance(const char* name, double value) {
  // The condition is written as the negation of what is allowed, so that a NaN, which makes both
  // comparisons false, is refused as well.
  if (!(value > 0.0 && value <= 1.0)) {
    StopRunF("Error: --%s must be above 0 and at most 1, not %g.\n", name, value);
  }
}

void CheckPositive(const char* name, double value) {
  // A NaN already fails the first comparison; isfinite is there for plus infinity, which passes
  // it.
  if (!(value > 0.0 && std::isfinite(value))) {
    StopRunF("Error: --%s must be a positive finite number, not %g.\n", name, value);
  }
}

// The counterpart of the double-quoted form in ReadConfigValue: what is written here reads back as
// the same text. A tab needs no escape, since the reader copies it as it stands. For example, the
// text a\b is written as "a\\b".
std::string QuotedConfigValue(const std::string& value) {
  std::string quoted = "\"";
  for (const char c : value) {
    // A raw line end would break the value over two lines, and StrictConfig reads a file line by
    // line.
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
  // Here k is the index of the closing quote. After it, blanks and then a # or the end of the text
  // are accepted: 'a' # note passes and 'a' b does not.
  const auto only_comment_after = [&](std::size_t k) {
    const std::size_t rest = text.find_first_not_of(" \t\r\v\f", k + 1);
    return rest == std::string::npos || text[rest] == '#';
  };
  if (text.starts_with('\'')) {  // a text in single quotes, as it stands
    // Nothing is escaped in this form, so the next single quote closes the text; a value that
    // contains one must be written in double quotes.
    const std::size_t close = text.find('\'', 1);
    if (close == std::string::npos) return false;
    value = text.substr(1, close - 1);
    return only_comment_after(close);
  }
  if (!text.starts_with('"')) {
    // Without a # the find gives npos and substr takes the whole text. A # cuts the value even
    // with no blank before it, so a bare 5#6 gives 5; quotes are needed to keep it.
    value = text.substr(0, text.find('#'));
    // When nothing but blanks is left, find_last_not_of gives npos, and npos + 1 wraps to 0, which
    // makes the value empty. An empty bare value counts as read, not as an error.
    value = value.substr(0, value.find_last_not_of(" \t\r\v\f") + 1);
    return true;
  }
  // k is declared outside the loop because its final position decides the result: on the closing
  // quote if there is one, or at text.size() if the text ran out first.
  std::size_t k = 1;
  for (; k < text.size() && text[k] != '"'; ++k) {
    // A backslash that ends the text has nothing to escape and is copied; the loop then reaches
    // the end, and the text is refused for its missing quote.
    if (text[k] != '\\' || k + 1 == text.size()) {
      value += text[k];
      continue;
    }
    // Stepping k onto the escaped character keeps the loop condition from seeing it, so an escaped
    // quote does not end the text: "a\"b" gives a"b.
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
        // Both characters are kept, so \d stays \d. A backslash before n, r or t has to be doubled
        // to survive.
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
  // At least one character is known to be kept here, so this search cannot give npos.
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

  // Called by CLI11 with the opened file; the items returned are then applied to the options by
  // name. A faulty line stops the run through StopRunF, whose RunError matches none of the
  // handlers around app.parse in ParseOptions, so the message with its file and line number is not
  // reworded there.
  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    // Asked for once at the start of the call, because FileName moves on to the next file each
    // time it is called.
    const std::string file = FileName();
    std::vector<CLI::ConfigItem> config_items;
    int number = 0;
    for (std::string raw; std::getline(input, raw);) {
      // Counted before blank and comment lines are skipped, so that the number in a message is the
      // line's position in the file, starting from 1.
      ++number;
      const std::string line = Trimmed(raw);
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
      // The first equals sign ends the name, so a value may contain more of them: input-dir = a=b
      // gives the folder a=b.
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos) {
        StopRunF(
            "Error in the configuration file %s, line %d: \"%s\" is not of the form name = "
            "value.\n",
            file.c_str(), number, line.c_str());
      }
      CLI::ConfigItem item;
      item.name = Trimmed(line.substr(0, equals));
      // The name is compared without dashes, so "N = 5" is taken and "--N = 5" is refused.
      if (!IsOption(item.name)) {
        StopRunF(
            "Error in the configuration file %s, line %d: \"%s\" is not an option (velmora "
            "--help lists them).\n",
            file.c_str(), number, item.name.c_str());
      }
      std::string value;
      // The right-hand side is trimmed first because ReadConfigValue looks at the very first
      // character to tell a quoted text from a bare value.
      if (!ReadConfigValue(Trimmed(line.substr(equals + 1)), value)) {
        StopRunF(
            "Error in the configuration file %s, line %d: the value of %s is neither a word nor "
            "a text in double quotes.\n",
            file.c_str(), number, item.name.c_str());
      }
      // The whole value goes in as a single input, so commas and blanks inside it do not split it.
      item.inputs = {value};
      config_items.push_back(std::move(item));
    }
    return config_items;
  }

 private:
  /// CLI11 reads the files of --config from the last to the first, one call each.
  std::string FileName() const {
    const CLI::Option* option = app_.get_config_ptr();
    // Without a --config option the list is empty and the general wording below is used in place
    // of a file name.
    const std::vector<std::string> files =
        option != nullptr ? option->as<std::vector<std::string>>() : std::vector<std::string>{};
    const std::size_t call = calls_++;
    // With the files a and b, call 0 gives b and call 1 gives a. The bound check keeps a further
    // call from indexing outside the list.
    if (call < files.size()) return files[files.size() - 1 - call];
    return "given with --config";
  }

  bool IsOption(const std::string& name) const {
    for (const CLI::Option* option : app_.get_options()) {
      // The options for configuration, help and version act on the command line itself, so a line
      // that names one of them is refused like an unknown name. Flags such as overwrite are
      // ordinary options here and may be set in a file.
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

  // Held by reference, so the App must outlive this reader; ParseOptions hands the reader to the
  // same App it refers to.
  const CLI::App& app_;
  // Mutable because from_config is const in CLI11's interface. The count is not reset, so one
  // StrictConfig serves one parse; in a second parse FileName would no longer match the files.
  mutable std::size_t calls_ = 0;
};

}  // namespace

// -----------------------------------------------------------------------------------------------
// Configuration

std::optional<int> ParseOptions(int argc, char** argv, RunConfig& config) {
  // The work goes in three stages: the options are declared with the values config holds on entry
  // as the defaults shown, the arguments are parsed, and the texts are converted into config. The
  // result is 0 when help or the version was printed and the program should end, and empty when
  // the run should go on. Limits on the numbers are left to CheckConfig.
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
  // The target's present value is used only for the help text; the parser writes to option.text
  // and never to the target, which is changed after parsing and only if the option was given.
  const auto whole = [&](const char* name, int& target, const char* help) {
    numbers.push_back({name, &target, nullptr, {}, nullptr});
    // The element must be in the deque before add_option, because the parser binds to the text
    // member of this very element.
    NumberOption& option = numbers.back();
    option.option = app.add_option(std::string("--") + name, option.text, help)
                        ->type_name("INT")
                        ->default_str(std::to_string(target));
  };
  const auto real = [&](const char* name, double& target, const char* help) {
    numbers.push_back({name, nullptr, &target, {}, nullptr});
    NumberOption& option = numbers.back();
    char shown[32];
    // %g keeps six significant digits, which is enough for the help page; the default itself stays
    // in the target at full precision.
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
        "threads for the work of a sweep that takes no random draw (with --stream parallel, for "
        "every update), for reading the input files and for writing Z (1 or more); the results "
        "are the same for every value");
  real("alpha", config.alpha, "Dirichlet parameter of every group weight (positive)");
  real("beta1", config.beta1, "shape of the gamma prior of each continuous precision (positive)");
  real("beta2", config.beta2, "rate of that gamma prior (positive)");
  real("invSig_lam", config.invSig_lam,
       "diagonal of the prior precision of each row of intercept and loadings (positive)");
  real("sig_MH", config.sig_MH, "standard deviation of the threshold proposals (positive)");
  // This text is compared with the allowed words only when the option was given, so without it
  // config.allocation keeps the value it came in with.
  std::string allocation_text = "conditional";
  CLI::Option* allocation_option =
      app.add_option("--allocation", allocation_text,
                     "how a sweep draws the groups: conditional (each observation's group given "
                     "its factor scores), marginal (with the factor scores integrated out, then "
                     "the scores given the new groups) or collapsed (as marginal, and after the "
                     "thresholds the groups again with the ordinal and nominal latent values "
                     "integrated out, then those values given the new groups)")
          ->type_name("KIND")
          ->default_str("conditional");
  std::string stream_text = "design";
  CLI::Option* stream_option =
      app.add_option("--stream", stream_text,
                     "the random stream: design (one stream of the C library's rand(), every "
                     "draw in one fixed order; the program's chain) or parallel (a counter-based "
                     "stream keyed by --seed, in which every draw has its own place, so that every "
                     "update runs on --threads threads and the chain is the same for every "
                     "number of threads)")
          ->type_name("KIND")
          ->default_str("design");
  app.add_flag("--adapt-proposals", config.adapt_proposals,
               "tune each ordinal variable's threshold proposal deviation during the burn-in "
               "towards an acceptance rate of about 0.375, starting from --sig_MH, then keep it "
               "fixed; the deviations are printed and written to ProposalSD.csv");
  // Bound directly to the integer in config, so CLI11 converts it and it does not pass through
  // numbers; its lower limit is tested in CheckConfig.
  app.add_option("--split-merge", config.split_merge,
                 "pair moves at the start of every sweep (0 or more): each re-divides the members "
                 "of two groups, with whole clusters able to change group, and is accepted or "
                 "rejected so that the posterior is unchanged; the moves accepted are printed at "
                 "the end of the run")
      ->type_name("N")
      ->default_str("0");

  // The folders are parsed as text that starts from config's own values, which is why they can be
  // assigned back below without asking whether they were given.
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

  real("checkpoint-every", config.checkpoint_every,
       "seconds between two checkpoints of the run (checkpoint.bin in the output folder), taken "
       "between sweeps and at the start of each phase; 0 turns them off (an interrupted run still "
       "writes one)");
  app.add_flag("--resume", config.resume,
               "continue the unfinished run of the output folder from its checkpoint, with the "
               "options it started with (only --threads, --checkpoint-every, --Verb and "
               "--input-dir may differ); the finished folder is the one an uninterrupted run "
               "writes");

  // Kept out of numbers because the seed's range goes beyond int, and because leaving it out has a
  // meaning of its own.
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
  // Has to be in place before app.parse, which reads the configuration files; the reader asks the
  // same App which names are options.
  app.config_formatter(std::make_shared<StrictConfig>(app));
  app.set_version_flag("--version", std::string("velmora ") + VELMORA_VERSION,
                       "print the version and stop");

  try {
    // CLI11 reports requests for help and the version as exceptions derived from ParseError, so
    // their handlers must stand before the general one, or --help would end as an error.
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

  // Collects the long names, without dashes, of the options that received a value, whether on the
  // command line or in a configuration file. A repeated option is listed once, and --config itself
  // is left out.
  for (const CLI::Option* option : app.get_options()) {
    if (option->count() == 0 || option == app.get_config_ptr() || option->get_lnames().empty()) {
      continue;
    }
    config.given.push_back(option->get_lnames().front());
  }

  for (const NumberOption& option : numbers) {
    // An option left out has an empty text, which would fail the conversion; skipping it keeps the
    // default.
    if (option.option->count() == 0) continue;
    if (option.int_target != nullptr) {
      // The number goes straight into config through the pointer. Only its form and the range of
      // int are tested here, so a Thin of 0 passes and is stopped later by CheckConfig.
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
    } else if (allocation_text == "collapsed") {
      config.allocation = Allocation::kCollapsed;
    } else {
      StopRunF("Error: --allocation must be conditional, marginal or collapsed, not \"%s\".\n",
               allocation_text.c_str());
    }
  }
  if (stream_option->count() > 0) {
    if (stream_text == "design") {
      config.stream = StreamKind::kDesign;
    } else if (stream_text == "parallel") {
      config.stream = StreamKind::kParallel;
    } else {
      StopRunF("Error: --stream must be design or parallel, not \"%s\".\n", stream_text.c_str());
    }
  }
  config.input_dir = input_dir;
  config.output_dir = output_dir;
  if (seed_option->count() > 0) {
    // long long holds every unsigned value and negative ones too, so 4294967296 or -1 is parsed as
    // written and then refused by the range test instead of wrapping to another seed.
    long long seed = -1;
    if (!ParseWhole(seed_text, seed) || seed < 0 || seed > static_cast<long long>(UINT_MAX)) {
      StopRunF("Error: --seed must be a whole number from 0 to %u, not \"%s\".\n", UINT_MAX,
               seed_text.c_str());
    }
    // The optional is filled only here, so a run without a seed stays distinct from one with seed
    // 0.
    config.seed = static_cast<unsigned>(seed);
  }
  return std::nullopt;
}

// Tests one setting after another and stops at the first that breaks a rule, so a run reports one
// fault at a time. It works on the finished config, wherever the values came from, and changes
// nothing in it.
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
    StopRun(
        "Error: --split-merge draws from the design's stream; it cannot be combined with --stream "
        "parallel.\n");
  }
  CheckDimension("N", config.N, 1);
  CheckDimension("J", config.J, 1);
  CheckDimension("D", config.D, 1);
  CheckDimension("Q", config.Q, 1);
  CheckDimension("G", config.G, 1);
  CheckDimension("CnsIndx", config.CnsIndx, 0);
  CheckDimension("OrdIndx", config.OrdIndx, 0);
  // Together with the next test this keeps 0 <= CnsIndx <= OrdIndx <= J. With J 10, CnsIndx 4 and
  // OrdIndx 7 there are four continuous, three ordinal and three nominal variables; equal bounds
  // simply leave a kind empty.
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
  // CheckPositive cannot be used here because 0 is a valid setting that turns the checkpoints off;
  // a NaN fails the comparison and is refused.
  if (!(config.checkpoint_every >= 0.0 && std::isfinite(config.checkpoint_every))) {
    StopRunF(
        "Error: --checkpoint-every must be 0 or a positive finite number of seconds, not %g.\n",
        config.checkpoint_every);
  }
  // Overwriting would remove the very files a resumed run continues from, and a check writes
  // nothing. When both are set, the message names overwrite.
  if (config.resume && (config.overwrite || config.check_only)) {
    StopRunF(
        "Error: --resume continues the run of the output folder as it stands; it cannot go "
        "with --%s.\n",
        config.overwrite ? "overwrite" : "check");
  }
}

// Lowers config.threads to the number of processors available and never raises it. With 16 threads
// asked for and 4 processors allowed, the run goes on with 4.
void CapThreads(RunConfig& config) {
  int processors = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may run on, which can be fewer than the
  // machine has, for instance under taskset. The call fails when the kernel's mask does not fit
  // the fixed-size set; processors then stays 0 and the next line takes over.
  if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
  // hardware_concurrency may return 0 when the number is unknown; the test below then leaves the
  // thread count as asked.
  if (processors <= 0) processors = static_cast<int>(std::thread::hardware_concurrency());
  if (processors > 0 && config.threads > processors) {
    Warning(stderr,
            "Note: --threads %d is more than the %d processors this run can use; it runs on %d "
            "threads.\n",
            config.threads, processors, processors);
    config.threads = processors;
  }
}

// Gives the settings as text under their option names, so that two runs can be compared entry by
// entry. The thread count, the checkpoint interval, the folders and the switches overwrite, resume
// and check are not in the map. Verb is in it although MayChangeOnResume lets it differ, so a
// comparison has to consult that function as well.
std::map<std::string, std::string> ChainOptionValues(const RunConfig& config) {
  std::map<std::string, std::string> values;
  const auto real = [](double value) {
    char digits[32];
    // to_chars writes the shortest digits that identify the double, so different values never
    // share a text, which %g could not promise. It needs at most 24 characters for a double and
    // adds no terminating zero, hence the string built from the two ends.
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::string(digits, end);
  };
  values["Burnin"] = std::to_string(config.Burnin);
  values["Thin"] = std::to_string(config.Thin);
  values["MaxIter"] = std::to_string(config.MaxIter);
  values["Verb"] = std::to_string(config.Verb);
  values["VarSelIter"] = std::to_string(config.VarSelIter);
  values["VarSelOft"] = std::to_string(config.VarSelOft);
  values["PropTol_cns"] = real(config.PropTol_cns);
  values["PropTol_cat"] = real(config.PropTol_cat);
  values["Jequal"] = std::to_string(config.Jequal);
  values["N"] = std::to_string(config.N);
  values["J"] = std::to_string(config.J);
  values["D"] = std::to_string(config.D);
  values["Q"] = std::to_string(config.Q);
  values["G"] = std::to_string(config.G);
  values["CnsIndx"] = std::to_string(config.CnsIndx);
  values["OrdIndx"] = std::to_string(config.OrdIndx);
  values["alpha"] = real(config.alpha);
  values["beta1"] = real(config.beta1);
  values["beta2"] = real(config.beta2);
  values["invSig_lam"] = real(config.invSig_lam);
  values["sig_MH"] = real(config.sig_MH);
  values["allocation"] = config.allocation == Allocation::kMarginal    ? "marginal"
                         : config.allocation == Allocation::kCollapsed ? "collapsed"
                                                                       : "conditional";
  values["adapt-proposals"] = config.adapt_proposals ? "true" : "false";
  values["stream"] = config.stream == StreamKind::kParallel ? "parallel" : "design";
  values["split-merge"] = std::to_string(config.split_merge);
  // No seed is recorded as an empty text, which differs from the "0" of a run seeded with 0.
  values["seed"] = config.seed ? std::to_string(*config.seed) : "";
  return values;
}

// Expects the long name without dashes, the form ParseOptions stores in config.given. A name not
// listed here gives false, so a new option is fixed on resume until it is added.
bool MayChangeOnResume(const std::string& name) {
  return name == "threads" || name == "checkpoint-every" || name == "Verb" || name == "input-dir";
}

fs::path InputFile(const RunConfig& config, const std::string& name) {
  // The path operator puts in the separator; name should be relative, since an absolute one would
  // replace the folder.
  return config.input_dir / name;
}

fs::path OutputFile(const RunConfig& config, const std::string& name) {
  return config.output_dir / name;
}

// Writes the lines in the form StrictConfig reads back. The output folder, the thread count, the
// checkpoint interval and the switches overwrite, resume and check are left out, so a repeated run
// takes them from its command line or the defaults.
std::string RunOptionsText(const RunConfig& config) {
  std::string text = "# The options of this run: velmora --config with this file repeats it.\n";
  // Takes a long long because the seed also passes through here, and an unsigned seed above
  // 2147483647 would not fit an int.
  const auto whole = [&](const char* name, long long value) {
    text += std::string(name) + " = " + std::to_string(value) + "\n";
  };
  const auto real = [&](const char* name, double value) {
    char digits[32];
    // The shortest digits that identify the double, so that a correctly rounding reader gets
    // exactly the same value back; fewer digits could change the chain of a repeated run.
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
  if (config.allocation == Allocation::kCollapsed) text += "allocation = collapsed\n";
  // A flag is written with an explicit value because a line without an equals sign is refused by
  // StrictConfig.
  if (config.adapt_proposals) text += "adapt-proposals = true\n";
  if (config.split_merge != 0) whole("split-merge", config.split_merge);
  if (config.stream == StreamKind::kParallel) text += "stream = parallel\n";
  // Always quoted, since a bare value is cut at a # and loses blanks at its ends: a folder named
  // runs#2 would come back as runs.
  text += "input-dir = " + QuotedConfigValue(Str(config.input_dir)) + "\n";
  // Tests whether a seed is present, not its value, so seed 0 is written too. Without a seed only
  // a comment line goes out, which the reader skips, and a repeated run is again left without one.
  if (config.seed) {
    whole("seed", *config.seed);
  } else if (config.stream == StreamKind::kParallel) {
    text += "# seed: not given, the parallel stream was keyed by 1\n";
  } else {
    text += "# seed: not given, the random stream was not seeded\n";
  }
  return text;
}

}  // namespace velmora
