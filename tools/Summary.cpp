/*
 * Turns the recorded sweeps of one or more finished or unfinished sampling chains into a checked
 * summary, a text report and a set of CSV files. SummariseRuns drives it: SummariseChains reads
 * and cross-checks the chain folders, scores the sweeps, relabels them to one point estimate and
 * fills a RunSummary, which FindModes and JudgeMixing then assess. If the chains fall into several
 * modes, SummariseChains may run a second time with the best mode's chains pooled. The steps share
 * the RunSummary and depend on their order: types come before columns.csv and the data, categories
 * before logs and latent columns, and pooled sweeps lie before the others. Input that does not fit
 * together stops the run through StopRunF. FormatSummary and WriteSummaryFiles then work from the
 * finished RunSummary alone, apart from the ids file and the output folder.
 */
#include "Summary.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

#include "Csv.h"
#include "Diagnostics.h"
#include "FileOps.h"
#include "ObservedLikelihood.h"
#include "RecordReader.h"
#include "Relabel.h"
#include "RunOptions.h"
#include "StatsBase.h"
#include "SweepModels.h"
#include "TableInput.h"
#include "ToolsCommon.h"

namespace velmora::tools {

namespace fs = std::filesystem;

namespace {

// Stands for a quantity that is undefined. SeriesStats drops these values before it takes means
// and quantiles, and the minimum and maximum over the diagnostics pass over them, so an undefined
// figure must be NaN and not 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The upper bound, 2^30 = 1073741824, for whole numbers taken from files. It lies below the
// largest 32-bit int, so a number that has passed the bound can be cast to int without overflow.
constexpr int kLargest = 1 << 30;
/// Membership uncertainty above which the report counts an observation as uncertain.
constexpr double kUncertain = 0.1;
/// Values held at a time for the quantiles of the profiles.
constexpr std::size_t kProfileValues = std::size_t{8} << 20;

// Returns the bytes unchanged, which lets SummariseChains compare two files for equality with a
// plain string comparison. A carriage return therefore stays in the text, and the line readers
// remove it with Trim. An empty file gives an empty string; whether that is an error is left to
// the caller.
std::string ReadTextFile(const fs::path& fn, const std::string& what) {
  std::error_code ec;
  // The overload with an error code returns false instead of throwing when the path cannot be
  // examined, so a missing file, a folder and an unreachable path end in the same message.
  if (!fs::is_regular_file(fn, ec)) {
    StopRunF("Cannot read %s: %s is missing or not a file.\n", what.c_str(), fn.c_str());
  }
  std::ifstream in(fn, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !in.is_open()) StopRunF("Cannot read %s: %s.\n", what.c_str(), fn.c_str());
  return text;
}

// The attribute lets the compiler check the arguments against the format string: the format is
// parameter 1 and the variable arguments begin at parameter 2. It has to stand on a declaration,
// which is why there is one ahead of the definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // The text is formatted twice, once to measure and once to write. A va_list is used up by the
  // first vsnprintf, so the second pass needs the copy taken before it.
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  // With a null buffer of size 0, vsnprintf writes nothing and returns the length without the
  // closing zero byte. For "chain 3" that is 7, so the buffer gets 8 characters and pop_back
  // leaves 7.
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A negative length means that formatting failed; it is raised to 0 so that the size stays
  // valid. The extra character makes room for the zero byte that vsnprintf writes, which the
  // pop_back below takes off again.
  std::string text(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.pop_back();
  return text;
}

// A path that is missing or cannot be examined counts as no file, without an exception. Callers
// use this for the optional files of a run, whose absence is a normal case.
bool IsFile(const fs::path& fn) {
  std::error_code ec;
  return fs::is_regular_file(fn, ec);
}

/// The numbers of `fn`, each a whole number from `lowest` to `highest`.
IntVec ReadWholeNumbers(const fs::path& fn, const std::string& what, int lowest, int highest) {
  // The numbers are read as doubles first, so that a fraction such as 2.5 is seen and refused
  // rather than cut to 2.
  const DoubleVec numbers = ReadAllNumbers(fn, what);
  IntVec values;
  values.reserve(numbers.size());
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    const double x = numbers[k];
    // The range is tested before the cast below, because converting a double outside the range of
    // int is undefined behaviour. The position in the message counts from 1 through the whole
    // file, not by line.
    if (!IsWholeNumber(x) || x < lowest || x > highest) {
      StopRunF(
          "%s is malformed: number %zu is %g, but a whole number from %d to %d is expected "
          "(%s).\n",
          fn.c_str(), k + 1, x, lowest, highest, what.c_str());
    }
    values.push_back(static_cast<int>(x));
  }
  return values;
}

/// A whole number written as text, or nothing.
std::optional<long long> ParseWhole(const std::string& text) {
  // from_chars takes no leading blank and no plus sign, and the test of ptr refuses whatever
  // follows the digits: "12" gives 12, while "12a", "1.0", an empty text and a number too large
  // for long long give nothing. A minus sign is accepted, so callers check the range themselves.
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Takes off blanks, tabs and the carriage return that a file with Windows line ends leaves before
// the newline: " N = 5 \r" becomes "N = 5". Blanks inside the text stay.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  // A text of blanks alone has no first character to keep; without this return, substr would be
  // called with a start beyond the text and throw.
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// -----------------------------------------------------------------------------------------------
// One chain's folder

using Layout = ChainLayout;

// What ReadChainFolder learns from one output folder, apart from `input`, which SummariseChains
// fills in afterwards. FindRunFile uses `input`, so it must not be called on a folder before that.
struct ChainFolder {
  // `out` is the output folder as the user gave it, and `run` is the folder that holds it, worked
  // out as an absolute path by ParentFolder.
  fs::path out, run, input;
  Layout layout;
  // Input variable numbers counted from 1. The order of `retained` carries meaning: the place p of
  // a variable in it decides its type through ReducedType and its column in the record files. The
  // order of `removed` does not matter.
  IntVec retained, removed;
  std::map<std::string, std::string> options;  ///< RunOptions.txt, when there
  bool has_options = false;
  /// The run has not finished (its folder holds checkpoint.bin): only the sweeps that every
  /// record file holds whole are read, each record file up to `limits` bytes.
  bool unfinished = false;
  // File name to the byte offset where reading must stop. The map stays empty for a finished
  // chain, and RecordLimit then returns the largest offset, which means the whole file.
  std::map<std::string, std::uintmax_t> limits;
};

/// The bytes of record file `name` to read: all of them, but for an unfinished chain those of
/// the sweeps that every record file holds whole.
std::uintmax_t RecordLimit(const ChainFolder& chain, const std::string& name) {
  const auto it = chain.limits.find(name);
  return it != chain.limits.end() ? it->second : std::numeric_limits<std::uintmax_t>::max();
}

/// The record files of a chain, with the lines of one recorded sweep in each (a vector block
/// writes one value per line, a matrix block one row per line).
std::vector<std::pair<std::string, std::size_t>> RecordFileLines(const Layout& l) {
  // Example: with N 100, G 3, D 5, CnsIndx 2 and OrdIndx 4, one sweep takes 100 lines in
  // indNew.txt, 3 in piNew.txt, 4 in GamNew.txt and 2 in invPsiNew.txt. GamNew.txt is counted with
  // OrdIndx lines, the continuous variables among them, but is expected only when there is an
  // ordinal variable.
  std::vector<std::pair<std::string, std::size_t>> files = {
      {"thetaNew.txt", l.N}, {"piNew.txt", l.G},     {"indNew.txt", l.N},
      {"ngNew.txt", l.G},    {"lambdaNew.txt", l.G}, {"ZbarStore.txt", l.D}};
  if (l.OrdIndx > l.CnsIndx) files.emplace_back("GamNew.txt", l.OrdIndx);
  if (l.CnsIndx > 0) files.emplace_back("invPsiNew.txt", l.CnsIndx);
  return files;
}

/// An unfinished chain's sweeps: those that every record file of its folder holds whole, so
/// that a block still being written, and the blocks that one file holds before the others, are
/// left out.
void FindCompleteSweeps(ChainFolder& chain) {
  // The ends of the whole blocks are collected per file and the smallest count decides. If the
  // files hold 12, 12 and 11 whole blocks, the chain has 11 sweeps and each file is read up to the
  // end of its 11th block, which keeps the files in step.
  std::vector<std::pair<std::string, std::vector<std::uintmax_t>>> ends;
  std::size_t sweeps = std::numeric_limits<std::size_t>::max();
  for (const auto& [name, lines] : RecordFileLines(chain.layout)) {
    // A record file that is absent sets no limit here. Whether its absence matters is decided by
    // the step that needs the file.
    if (!IsFile(chain.out / name)) continue;
    ends.emplace_back(name, BlockEnds(chain.out / name, lines));
    sweeps = std::min(sweeps, ends.back().second.size());
  }
  // Besides giving a clear message, this keeps `sweeps - 1` in the last line from wrapping round
  // when a file has no whole block yet.
  if (ends.empty() || sweeps == 0) {
    StopRunF(
        "%s holds an unfinished run (checkpoint.bin) that has not recorded a whole sweep yet: "
        "there is nothing to summarise.\n",
        chain.out.c_str());
  }
  for (const auto& [name, offsets] : ends) chain.limits[name] = offsets[sweeps - 1];
}

/// Stops unless the record file `fn` of a finished chain ends with a line end: every block ends
/// with one, so a file without it was cut in the middle of a number or a line.
void CheckRecordEnd(const fs::path& fn) {
  // Looks at the last byte alone, so the cost does not grow with the length of the record file.
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(fn, ec);
  // An empty file passes here. The readers of the weights, sizes and labels refuse it themselves
  // with the message that no sweep was recorded.
  if (ec || size == 0) return;
  std::FILE* file = std::fopen(fn.c_str(), "rb");
  // Starts as EOF, which differs from a line end, so a file that cannot be opened or positioned
  // also stops the run below.
  int last = EOF;
  if (file != nullptr && std::fseek(file, -1, SEEK_END) == 0) last = std::fgetc(file);
  if (file != nullptr) std::fclose(file);
  if (last != '\n') {
    StopRunF(
        "%s is damaged: it does not end with a line end, so its last recorded sweep was cut in "
        "the middle of a number or a line (byte %ju), and the run has finished (no "
        "checkpoint.bin).\n",
        fn.c_str(), size);
  }
}

/// The seven dimensions of "FinalIndices.txt": pairs of a name and a whole number.
Layout ReadFinalIndices(const fs::path& fn) {
  // The file is taken word by word, so blanks and line breaks between a name and its number make
  // no difference.
  std::istringstream words(ReadTextFile(fn, "the dimensions after the selection"));
  Layout s;
  // Each name is paired with the member it fills. The loop expects the names in exactly this
  // order; a file with the same pairs in another order is refused as malformed.
  const std::pair<const char*, int*> fields[] = {{"N", &s.N},
                                                 {"J", &s.J},
                                                 {"D", &s.D},
                                                 {"Q", &s.Q},
                                                 {"G", &s.G},
                                                 {"CnsIndx", &s.CnsIndx},
                                                 {"OrdIndx", &s.OrdIndx}};
  for (const auto& [name, value] : fields) {
    std::string word, number;
    if (!(words >> word >> number) || word != name) {
      StopRunF("%s is malformed: expected the line \"%s <number>\".\n", fn.c_str(), name);
    }
    const auto parsed = ParseWhole(number);
    // Zero is allowed for a single dimension, since a layout may have no continuous variables; the
    // joint test after the loop sets the lower bounds of N, G and Q.
    if (!parsed || *parsed < 0 || *parsed > kLargest) {
      StopRunF("%s is malformed: %s is \"%s\", not a whole number.\n", fn.c_str(), name,
               number.c_str());
    }
    *value = static_cast<int>(*parsed);
  }
  // Demands CnsIndx ≤ OrdIndx ≤ J ≤ D, because the places of the retained variables are split by
  // these bounds. With CnsIndx 1, OrdIndx 3 and J 4, place 0 is continuous, places 1 and 2 are
  // ordinal and place 3 is nominal. D may exceed J, since a nominal variable can own several
  // latent columns.
  if (s.N < 1 || s.G < 1 || s.Q < 1 || s.CnsIndx > s.OrdIndx || s.OrdIndx > s.J || s.J > s.D ||
      s.D < s.OrdIndx) {
    StopRunF(
        "%s is malformed: the dimensions N %d, J %d, D %d, Q %d, G %d, CnsIndx %d, OrdIndx "
        "%d do not fit together.\n",
        fn.c_str(), s.N, s.J, s.D, s.Q, s.G, s.CnsIndx, s.OrdIndx);
  }
  // The recorded labels are later cast to Label, so the number of groups is bounded here, before a
  // label is read.
  if (s.G > kMaxLabels) {
    StopRunF("%s: G %d groups; the summary handles at most %d.\n", fn.c_str(), s.G, kMaxLabels);
  }
  return s;
}

/// The `name = value` lines of "RunOptions.txt" ('#' starts a comment line).
std::map<std::string, std::string> ReadRunOptions(const fs::path& fn) {
  std::istringstream lines(ReadTextFile(fn, "the options of the run"));
  std::map<std::string, std::string> options;
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    // Counted before blank and comment lines are skipped, so that the number in the message is the
    // line an editor shows.
    ++number;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // The line is split at its first '=', so a value may itself contain one.
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      StopRunF("%s line %d is malformed: \"name = value\" is expected.\n", fn.c_str(), number);
    }
    // A name given twice keeps its last value. The search for an option's line in ReadChainFolder
    // also ends on the last match, so that the two agree.
    options[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  return options;
}

/// A whole-number option of RunOptions.txt, when the file has it.
std::optional<int> RunOption(const ChainFolder& chain, const char* name) {
  // An absent file and an absent option both give nothing, which callers treat as unknown and skip
  // the check that would need it. An option that is there but is not a whole number from 0 to
  // kLargest stops the run instead.
  if (!chain.has_options) return std::nullopt;
  const auto it = chain.options.find(name);
  if (it == chain.options.end()) return std::nullopt;
  const auto value = ParseWhole(it->second);
  if (!value || *value < 0 || *value > kLargest) {
    StopRunF("%s is malformed: %s is \"%s\", not a whole number.\n",
             (chain.out / "RunOptions.txt").c_str(), name, it->second.c_str());
  }
  return static_cast<int>(*value);
}

/// The folder that holds `dir`: the run folder of an output folder.
fs::path ParentFolder(const std::string& dir) {
  // The path is made absolute first, so that a relative name such as "out" has a parent.
  // Normalising also resolves "." and "..".
  fs::path p = fs::absolute(fs::path(dir)).lexically_normal();
  // A trailing slash leaves an empty last part: "/w/run/out/" is first cut to "/w/run/out", and
  // its parent is then "/w/run". Without this step the parent of the first form would be the
  // output folder itself.
  if (p.filename().empty()) p = p.parent_path();
  return p.parent_path();
}

// Reads in the order in which later steps need earlier ones: the layout first, then the variable
// lists checked against its J, then the options checked against its N, G and Q, and last the
// record files, whose lines per sweep follow from the layout. No recorded value is kept here;
// ReadChainRecords does that.
ChainFolder ReadChainFolder(const std::string& dir) {
  ChainFolder chain;
  chain.out = dir;
  std::error_code ec;
  if (!fs::is_directory(chain.out, ec)) {
    StopRunF("The output folder %s does not exist.\n", chain.out.c_str());
  }
  chain.run = ParentFolder(dir);
  // Without this test such a folder would stop in ReadFinalIndices as if a file had been lost,
  // although the run is merely at an earlier stage.
  if (IsFile(chain.out / "checkpoint.bin") && !IsFile(chain.out / "FinalIndices.txt")) {
    StopRunF(
        "%s holds an unfinished run (checkpoint.bin) that has not ended its selection phase yet "
        "(no FinalIndices.txt): it has recorded no sweep to summarise.\n",
        chain.out.c_str());
  }
  chain.layout = ReadFinalIndices(chain.out / "FinalIndices.txt");
  chain.removed = ReadWholeNumbers(chain.out / "VarsRm.txt", "the removed variables", 1, kLargest);
  chain.retained =
      ReadWholeNumbers(chain.out / "VarsRetained.txt", "the retained variables", 1, kLargest);
  // Later code runs over places 0 to J - 1 of `retained` without a bounds check, so its length
  // must equal J.
  if (chain.retained.size() != static_cast<std::size_t>(chain.layout.J)) {
    StopRunF("%s is malformed: it lists %zu variables, but the run kept J %d.\n",
             (chain.out / "VarsRetained.txt").c_str(), chain.retained.size(), chain.layout.J);
  }
  // The two lists must not overlap, because the number of input variables is taken as the sum of
  // their lengths.
  const std::set<int> retained(chain.retained.begin(), chain.retained.end());
  for (int v : chain.removed) {
    if (retained.count(v) != 0) {
      StopRunF("%s and %s both list variable %d.\n", (chain.out / "VarsRm.txt").c_str(),
               (chain.out / "VarsRetained.txt").c_str(), v);
    }
  }
  // The options are not required. Without them the checks that use them are skipped, and the types
  // have to come from elsewhere (see SetTypes).
  if (IsFile(chain.out / "RunOptions.txt")) {
    chain.options = ReadRunOptions(chain.out / "RunOptions.txt");
    chain.has_options = true;
    // As the sampler reads a configuration file: a name that is no option, or a value with a
    // stray word after it, is refused with its line.
    RunConfig config;
    // A made-up command line hands the file to the sampler's own parser. The parsed `config` is
    // then dropped; the values used later come from the map through RunOption. The pointers in
    // argv point into the strings of `args`, so `args` must be complete before they are taken and
    // must not change afterwards.
    std::vector<std::string> args = {"velmora-summary", "--config",
                                     (chain.out / "RunOptions.txt").string()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    try {
      ParseOptions(static_cast<int>(argv.size()), argv.data(), config);
    } catch (const RunError& error) {
      std::string text = error.what();
      // A message that already speaks of the configuration file is passed on as it is; the others
      // name an option and get the file and line added here.
      if (text.find("configuration file") != std::string::npos) throw;
      if (text.starts_with("Error: ")) text.erase(0, 7);
      // The line of the option the message names ("--alpha must be ...").
      std::string where;
      if (text.starts_with("--")) {
        // For "--alpha must be positive" the first blank is at 7, and 7 - 2 = 5 characters from
        // place 2 give "alpha". If none of the separators occurs, the rest of the text is taken.
        const std::string name = text.substr(2, text.find_first_of(" ,:") - 2);
        // The map of options holds no line numbers, so the file is read once more to find the
        // line. A commented-out option does not match, because the '#' stays part of its name.
        std::istringstream lines(ReadTextFile(chain.out / "RunOptions.txt", "the options"));
        int number = 0;
        for (std::string line; std::getline(lines, line);) {
          ++number;
          const auto eq = line.find('=');
          if (eq != std::string::npos && Trim(line.substr(0, eq)) == name) {
            where = ", line " + std::to_string(number);
          }
        }
      }
      StopRunF("%s%s is malformed: %s", (chain.out / "RunOptions.txt").c_str(), where.c_str(),
               text.c_str());
    }
    // N, G and Q are the same before and after the selection, so they can be held against
    // FinalIndices.txt. J, D, CnsIndx and OrdIndx of the options describe the input data and may
    // rightly differ from the reduced layout.
    for (const auto& [name, value] : {std::pair<const char*, int>{"N", chain.layout.N},
                                      {"G", chain.layout.G},
                                      {"Q", chain.layout.Q}}) {
      const auto option = RunOption(chain, name);
      if (option && *option != value) {
        StopRunF("%s says %s %d, but %s has %s %d: they are not of the same run.\n",
                 (chain.out / "RunOptions.txt").c_str(), name, *option,
                 (chain.out / "FinalIndices.txt").c_str(), name, value);
      }
    }
  }
  chain.unfinished = IsFile(chain.out / "checkpoint.bin");
  if (chain.unfinished) {
    FindCompleteSweeps(chain);
  } else {
    // A finished chain has its record files checked for a cut end; for an unfinished one a cut end
    // is expected, and FindCompleteSweeps leaves it out by its limits.
    for (const auto& [name, lines] : RecordFileLines(chain.layout)) {
      if (IsFile(chain.out / name)) CheckRecordEnd(chain.out / name);
    }
  }
  return chain;
}

/// Stops unless chain c is a run on the data and model of chain 0: the same N, G and Q, the
/// same number of input variables and, where both output folders record it, the same layout of
/// the input data. Returns whether it kept the same variables as chain 0.
bool SameSelection(const std::vector<ChainFolder>& chains, std::size_t c) {
  // The checks run from the general to the particular. Differences in data or model stop the run;
  // a different choice of variables just returns false; and only for the same variables must the
  // reduced layouts match as well.
  const ChainFolder &a = chains[0], &b = chains[c];
  const auto refuse = [&](const std::string& difference) {
    StopRunF(
        "Chains 1 (%s) and %zu (%s) are not runs on the same data and model: %s. Summarise "
        "them separately.\n",
        a.out.c_str(), c + 1, b.out.c_str(), difference.c_str());
  };
  const auto differ = [](const char* file, const char* name, int x, int y) {
    return std::string(file) + " gives " + name + " " + std::to_string(x) + " and " +
           std::to_string(y);
  };
  for (const auto& [name, x, y] : {std::tuple<const char*, int, int>{"N", a.layout.N, b.layout.N},
                                   {"Q", a.layout.Q, b.layout.Q},
                                   {"G", a.layout.G, b.layout.G}}) {
    if (x != y) refuse(differ("FinalIndices.txt", name, x, y));
  }
  // The split between kept and removed may differ from chain to chain, but the total is the number
  // of input variables and may not.
  const std::size_t va = a.retained.size() + a.removed.size();
  const std::size_t vb = b.retained.size() + b.removed.size();
  if (va != vb) {
    refuse("VarsRetained.txt and VarsRm.txt list " + std::to_string(va) + " and " +
           std::to_string(vb) + " input variables");
  }
  // These options describe the input data before the selection. They are compared only when both
  // folders have them, since an output folder may lack RunOptions.txt.
  for (const char* name : {"J", "D", "CnsIndx", "OrdIndx"}) {
    const auto x = RunOption(a, name), y = RunOption(b, name);
    if (x && y && *x != *y) {
      refuse(differ("RunOptions.txt", name, *x, *y) + " (the layout of the input data)");
    }
  }
  // `retained` is compared in order, because a place in it stands for a column of the records,
  // while the removed variables are compared as sets.
  const bool same_variables =
      a.retained == b.retained && std::set<int>(a.removed.begin(), a.removed.end()) ==
                                      std::set<int>(b.removed.begin(), b.removed.end());
  // Lists such as 1, 4, 7 and 4, 1, 7 hold the same variables, but place 0 means a different one
  // in each. Treating the chains as alike would mix the columns of two variables, and treating
  // them as different selections would hide that the layouts do not fit.
  if (!same_variables && std::set<int>(a.retained.begin(), a.retained.end()) ==
                             std::set<int>(b.retained.begin(), b.retained.end())) {
    StopRunF(
        "Chains 1 (%s) and %zu (%s) keep the same variables but have different reduced "
        "layouts: VarsRetained.txt lists them in another order. They are not runs on the same "
        "data and model; summarise them separately.\n",
        a.out.c_str(), c + 1, b.out.c_str());
  }
  if (!same_variables) return false;
  // Equal lists can still be split differently into types, so the bounds of the reduced layout are
  // compared too. After this, column d means the same in both chains, which MatchLatentColumns
  // relies on.
  for (const auto& [name, x, y] : {std::tuple<const char*, int, int>{"J", a.layout.J, b.layout.J},
                                   {"D", a.layout.D, b.layout.D},
                                   {"CnsIndx", a.layout.CnsIndx, b.layout.CnsIndx},
                                   {"OrdIndx", a.layout.OrdIndx, b.layout.OrdIndx}}) {
    if (x != y) {
      StopRunF(
          "Chains 1 (%s) and %zu (%s) keep the same variables but have different reduced "
          "layouts: FinalIndices.txt gives %s %d and %d. They are not runs on the same data "
          "and model; summarise them separately.\n",
          a.out.c_str(), c + 1, b.out.c_str(), name, x, y);
    }
  }
  return true;
}

/// The type that chain `chain`'s reduced layout gives to its retained variable at place p.
VariableType ReducedType(const ChainFolder& chain, int p) {
  // With CnsIndx 2 and OrdIndx 5, place 1 is continuous, place 4 ordinal and place 5 nominal. The
  // place counts from 0 within the retained variables; it is not the input variable's number.
  return p < chain.layout.CnsIndx   ? VariableType::kContinuous
         : p < chain.layout.OrdIndx ? VariableType::kOrdinal
                                    : VariableType::kNominal;
}

// -----------------------------------------------------------------------------------------------
// Recorded sweeps

/// Blocks of `size` values in a record file: their number, at least 1.
int RecordedBlocks(const fs::path& fn, std::size_t count, int size, const char* block) {
  if (count == 0) StopRunF("%s is empty: the run recorded no sweep.\n", fn.c_str());
  // Twelve numbers in blocks of 3 make 4 sweeps; thirteen leave a remainder, so some sweep is
  // incomplete and the file is refused.
  if (count % static_cast<std::size_t>(size) != 0) {
    StopRunF("%s is malformed: it holds %zu numbers, not a whole number of blocks of %d (%s).\n",
             fn.c_str(), count, size, block);
  }
  return static_cast<int>(count / static_cast<std::size_t>(size));
}

/// Everything recorded of the labels, weights and sizes, all chains one after another.
struct Records {
  std::vector<Label> labels;  ///< draws × N
  DoubleVec weights;          ///< draws × G
  IntVec sizes;               ///< draws × G, counted from the labels
};

/// Appends chain `c`'s recorded sweeps to `records`; returns their number.
int ReadChainRecords(const ChainFolder& chain, std::size_t c, Records& records) {
  // Weights and sizes are read whole, since they hold G values per sweep; the labels, with N per
  // sweep, are read block by block. The files are then held against one another, so that later
  // steps may index the three arrays by the same sweep number.
  const int N = chain.layout.N, G = chain.layout.G;
  const fs::path pi_file = chain.out / "piNew.txt", ng_file = chain.out / "ngNew.txt";
  const fs::path ind_file = chain.out / "indNew.txt";
  const DoubleVec pi =
      ReadAllNumbers(pi_file, "the recorded weights", RecordLimit(chain, "piNew.txt"));
  const int sweeps = RecordedBlocks(pi_file, pi.size(), G, "G weights per recorded sweep");
  const DoubleVec ng =
      ReadAllNumbers(ng_file, "the recorded group sizes", RecordLimit(chain, "ngNew.txt"));
  const int ng_sweeps = RecordedBlocks(ng_file, ng.size(), G, "G sizes per recorded sweep");
  for (std::size_t k = 0; k < pi.size(); ++k) {
    // The number given in the message counts from 1 through the file, and with one value per line
    // it is also the line.
    if (!std::isfinite(pi[k]) || pi[k] < 0.0 || pi[k] > 1.0) {
      StopRunF("%s is malformed: number %zu is %g, not a weight from 0 to 1.\n", pi_file.c_str(),
               k + 1, pi[k]);
    }
  }
  // The weights of a sweep sum to 1 but for the rounding of their twelve written decimals.
  const double tolerance = G * (0.5e-12 + 1e-15);
  for (int t = 0; t < sweeps; ++t) {
    double total = 0.0;
    for (int g = 0; g < G; ++g) total += pi[static_cast<std::size_t>(t) * G + g];
    // With G 4 the tolerance is 4 · (0.5e-12 + 1e-15) ≈ 2.0e-12, so a sum off by 1e-12 passes and
    // one off by 1e-6 does not. The negated comparison would also refuse a NaN.
    if (!(std::fabs(total - 1.0) <= tolerance)) {
      StopRunF(
          "%s is damaged: the %d weights of recorded sweep %d (lines %d to %d) sum to %.15g, "
          "not 1.\n",
          pi_file.c_str(), G, t + 1, t * G + 1, (t + 1) * G, total);
    }
  }
  // Without MaxIter in RunOptions.txt the number of sweeps cannot be predicted, and the check is
  // left out.
  const auto max_iter = RunOption(chain, "MaxIter");
  if (max_iter) {
    // An option file that does not mention Thin means the default of RunConfig, so the same
    // default is used here. It must be at least 1 because the next step divides by it.
    const int thin = RunOption(chain, "Thin").value_or(RunConfig{}.Thin);
    if (thin < 1) {
      StopRunF("%s is malformed: Thin is %d; it must be at least 1.\n",
               (chain.out / "RunOptions.txt").c_str(), thin);
    }
    // Division rounded up: MaxIter 10 and Thin 3 give (10 + 2) / 3 = 4 recorded sweeps. The sum is
    // formed in long long, since two large ints could overflow.
    const int expected = static_cast<int>((static_cast<long long>(*max_iter) + thin - 1) / thin);
    // An unfinished chain may have fewer sweeps than planned but not more; a finished one must
    // have exactly the planned number.
    if (chain.unfinished ? sweeps > expected : sweeps != expected) {
      StopRunF(
          "%s records MaxIter %d and Thin %d, which record %d sweeps, but %s holds %d: the "
          "options are not those of these records.\n",
          (chain.out / "RunOptions.txt").c_str(), *max_iter, thin, expected, pi_file.c_str(),
          sweeps);
    }
  }

  NumberReader reader(ind_file, "the recorded group labels 0 ... G-1",
                      RecordLimit(chain, "indNew.txt"));
  DoubleVec block(static_cast<std::size_t>(N));
  // The sweeps that earlier chains have put into `records`. Dividing by this chain's N is right
  // because SameSelection has already made sure that the chains share N.
  const std::size_t start = records.labels.size() / static_cast<std::size_t>(N);
  int ind_sweeps = 0;
  while (reader.ReadBlock(block, "N labels per recorded sweep")) {
    const std::size_t sweep_sizes = records.sizes.size();
    // Adds G zeros for the new sweep, so a group without observations keeps size 0. `sweep_sizes`
    // is the place where this sweep's counts begin.
    records.sizes.resize(sweep_sizes + static_cast<std::size_t>(G), 0);
    for (int i = 0; i < N; ++i) {
      const double x = block[i];
      // The label is used as an index two lines on, so its range has to be checked first.
      if (!IsWholeNumber(x) || x < 0 || x > G - 1) {
        StopRunF(
            "%s is malformed: number %zu is %g, but a whole number from 0 to %d is expected "
            "(the recorded group labels 0 ... G-1).\n",
            ind_file.c_str(), static_cast<std::size_t>(ind_sweeps) * N + i + 1, x, G - 1);
      }
      records.labels.push_back(static_cast<Label>(x));
      ++records.sizes[sweep_sizes + static_cast<std::size_t>(x)];
    }
    ++ind_sweeps;
  }
  if (ind_sweeps == 0) StopRunF("%s is empty: the run recorded no sweep.\n", ind_file.c_str());
  // The three files are written separately, and one of them may have lost whole sweeps without
  // ending in the middle of a line; comparing the counts finds that.
  if (ng_sweeps != sweeps || ind_sweeps != sweeps) {
    StopRunF("The record files disagree: %s holds %d recorded sweeps, %s %d and %s %d.\n",
             pi_file.c_str(), sweeps, ng_file.c_str(), ng_sweeps, ind_file.c_str(), ind_sweeps);
  }
  // The sizes counted from the labels must equal the recorded ones exactly, group by group. This
  // shows files that have the right length but come from different runs or are shifted against
  // each other.
  for (int t = 0; t < sweeps; ++t) {
    for (int g = 0; g < G; ++g) {
      // `start` skips the sweeps of the chains read before, while `ng` holds this chain alone and
      // is indexed from 0.
      const int counted = records.sizes[(start + t) * G + g];
      const double recorded = ng[static_cast<std::size_t>(t) * G + g];
      if (recorded != counted) {
        StopRunF(
            "The record files of chain %zu disagree: %s gives group %d the size %g in recorded "
            "sweep %d, but %s puts %d observations in it.\n",
            c + 1, ng_file.c_str(), g, recorded, t + 1, ind_file.c_str(), counted);
      }
    }
  }
  // Appended last, after the checks have passed. From here on labels, weights and sizes describe
  // the same number of sweeps again, which the next call needs for its `start`.
  records.weights.insert(records.weights.end(), pi.begin(), pi.end());
  return sweeps;
}

/// A note on the groups that hold observations when some recorded sweep leaves a group empty:
/// a run whose groups empty is a result, the model preferring fewer groups.
void NoteOccupiedGroups(RunSummary& s, const Records& records) {
  // Looks at the sweeps of every chain, pooled or not, and counts in each the groups of size above
  // 0. With G 5 and sweeps that occupy 3, 4 and 3 groups, the note says 3 to 4 of G 5.
  const std::size_t T = records.sizes.size() / static_cast<std::size_t>(s.G);
  if (T == 0) return;
  // The starting values are the extremes in the wrong direction, so that the first sweep replaces
  // them if it has to.
  int fewest = s.G, most = 0;
  for (std::size_t t = 0; t < T; ++t) {
    int occupied = 0;
    for (int g = 0; g < s.G; ++g) occupied += records.sizes[t * s.G + g] > 0 ? 1 : 0;
    fewest = std::min(fewest, occupied);
    most = std::max(most, occupied);
  }
  // Nothing is noted when every recorded sweep fills every group.
  if (fewest == s.G) return;
  std::string note = "Groups occupied: " + std::to_string(fewest);
  if (fewest == most) {
    note += " of G " + std::to_string(s.G) + " hold observations in every recorded sweep";
  } else {
    note += " to " + std::to_string(most) + " of G " + std::to_string(s.G) +
            " hold observations in the recorded sweeps";
  }
  if (most < s.G) note += ": the model prefers fewer groups";
  s.notes.push_back(note + ".");
}

// -----------------------------------------------------------------------------------------------
// Names, scaling and data

fs::path FindRunFile(const ChainFolder& chain, const char* name);

/// Stops unless every chain whose columns.csv gives continuous variables has its scaling.csv,
/// with a row for each of them: without it the profiles would be in standardised units.
void CheckScalingPresent(const RunSummary& s, const std::vector<ChainFolder>& folders) {
  // The names and types that this check rests on come from columns.csv; without that file there is
  // no evidence that a scaling ought to exist.
  if (!s.has_columns) return;
  std::string continuous;
  for (const VariableInfo& var : s.variables) {
    if (var.type != VariableType::kContinuous) continue;
    // scaling.csv was found but has no row for this variable. Its profile would then be in
    // standardised units among others in the data's units.
    if (s.has_scaling && !var.scaled) {
      StopRunF("%s gives no centre and scale for the continuous variable %d (%s).\n",
               FindRunFile(folders[0], "scaling.csv").c_str(), var.number, var.name.c_str());
    }
    // The first continuous name is kept for the message, and as the sign that there is a
    // continuous variable at all.
    if (continuous.empty()) continuous = var.name;
  }
  if (continuous.empty()) return;
  for (std::size_t c = 0; c < folders.size(); ++c) {
    const fs::path columns = FindRunFile(folders[c], "columns.csv");
    // A chain is at fault only if it has its own columns.csv and no scaling.csv in either place; a
    // chain with neither file is passed over, since another chain's files may serve.
    if (columns.empty() || !FindRunFile(folders[c], "scaling.csv").empty()) continue;
    StopRunF(
        "%s gives continuous variables (%s, ...), but chain %zu (%s) has no scaling.csv beside "
        "it: the standardisation of its continuous variables is missing, so the profiles would "
        "not be in the data's units. Put back the scaling.csv that velmora-init wrote.\n",
        columns.c_str(), continuous.c_str(), c + 1, folders[c].out.c_str());
  }
}

/// The first of the places where a run-folder file may lie that holds it, or empty.
fs::path FindRunFile(const ChainFolder& chain, const char* name) {
  // The run folder comes first, then the folder that holds the input folder. An empty path means
  // that the file is in neither, and callers test for that with empty().
  if (IsFile(chain.run / name)) return chain.run / name;
  fs::path beside_input = ParentFolder(chain.input.string()) / name;
  if (IsFile(beside_input)) return beside_input;
  return {};
}

// The match is exact, capitals included; an unfamiliar word gives kUnknown, which ReadColumns
// turns into an error with its line.
VariableType ParseType(const std::string& word) {
  if (word == "continuous") return VariableType::kContinuous;
  if (word == "ordinal") return VariableType::kOrdinal;
  if (word == "nominal") return VariableType::kNominal;
  return VariableType::kUnknown;
}

// Callers use the result minus 1 as an index without a further check, so the bound J must be the
// length of the array they index.
int ParseVariable(const std::string& text, const fs::path& fn, int line, int J) {
  const auto v = ParseWhole(Trim(text));
  if (!v || *v < 1 || *v > J) {
    StopRunF("%s line %d: variable \"%s\" is not a variable number from 1 to %d.\n", fn.c_str(),
             line, text.c_str(), J);
  }
  return static_cast<int>(*v);
}

int RequireColumn(const CsvTable& table, const fs::path& fn, const char* name) {
  // CsvColumn gives a negative number for a name that the header lacks. Stopping here lets the
  // readers index their rows by the result directly.
  const int k = CsvColumn(table, name);
  if (k < 0) StopRunF("%s has no column \"%s\" in its header.\n", fn.c_str(), name);
  return k;
}

/// columns.csv (variable,column,type,code,label): names, types and category labels.
void ReadColumns(const fs::path& fn, std::vector<VariableInfo>& variables,
                 std::vector<bool>& typed) {
  const CsvTable table = ReadCsvFile(fn);
  const int J = static_cast<int>(variables.size());
  const int cv = RequireColumn(table, fn, "variable"), cc = RequireColumn(table, fn, "column");
  const int ct = RequireColumn(table, fn, "type"), ck = RequireColumn(table, fn, "code");
  const int cl = RequireColumn(table, fn, "label");
  // The codes and labels of each variable, gathered over its rows. The map is ordered by code,
  // which is how the largest code is found at the end.
  std::vector<std::map<int, std::string>> labels(static_cast<std::size_t>(J));
  // Marks variables already met in this file, as opposed to `typed`, which marks a type known from
  // the layouts or from this file.
  std::vector<bool> named(static_cast<std::size_t>(J), false);
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const auto& row = table.rows[r];
    const int line = table.lines[r];
    const int v = ParseVariable(row[cv], fn, line, J);
    VariableInfo& var = variables[v - 1];
    const VariableType type = ParseType(Trim(row[ct]));
    if (type == VariableType::kUnknown) {
      StopRunF("%s line %d: type \"%s\" is not continuous, ordinal or nominal.\n", fn.c_str(), line,
               row[ct].c_str());
    }
    // A categorical variable takes one row per category, so its name and type come back on several
    // lines and must be the same on each.
    if (named[v - 1] && (var.name != row[cc] || var.type != type)) {
      StopRunF("%s line %d: variable %d had the name \"%s\" and type %s on an earlier line.\n",
               fn.c_str(), line, v, var.name.c_str(), TypeName(var.type));
    }
    // A type taken from the run's layout wins: the file may fill in an unknown type but not
    // contradict a known one.
    if (typed[v - 1] && var.type != type) {
      StopRunF("%s line %d: variable %d is %s, but the run's layout makes it %s.\n", fn.c_str(),
               line, v, TypeName(type), TypeName(var.type));
    }
    var.name = row[cc];
    var.type = type;
    typed[v - 1] = true;
    named[v - 1] = true;
    const std::string code = Trim(row[ck]);
    // The code of a continuous variable is ignored, and a categorical row without a code
    // contributes just its name and type.
    if (type != VariableType::kContinuous && !code.empty()) {
      const auto k = ParseWhole(code);
      if (!k || *k < 1 || *k > kLargest) {
        StopRunF("%s line %d: code \"%s\" is not a category code of at least 1.\n", fn.c_str(),
                 line, row[ck].c_str());
      }
      // emplace does not replace an entry that exists, so a false `second` means that the code
      // occurred before.
      if (!labels[v - 1].emplace(static_cast<int>(*k), row[cl]).second) {
        StopRunF("%s line %d: variable %d has code %lld twice.\n", fn.c_str(), line, v, *k);
      }
    }
  }
  for (int v = 0; v < J; ++v) {
    if (labels[v].empty()) continue;
    // The number of categories is the largest code, not the number of rows. Codes 1 (low) and 3
    // (high) give 3 categories with the labels "low", "2" and "high"; the gap is named by its
    // code.
    const int K = labels[v].rbegin()->first;
    variables[v].categories = K;
    variables[v].labels.assign(static_cast<std::size_t>(K), "");
    for (int k = 1; k <= K; ++k) {
      const auto it = labels[v].find(k);
      variables[v].labels[k - 1] = it != labels[v].end() ? it->second : std::to_string(k);
    }
  }
}

/// scaling.csv (variable,center,scale): the standardisation of the continuous variables.
void ReadScaling(const fs::path& fn, std::vector<VariableInfo>& variables) {
  const CsvTable table = ReadCsvFile(fn);
  const int J = static_cast<int>(variables.size());
  const int cv = RequireColumn(table, fn, "variable"), cc = RequireColumn(table, fn, "center");
  const int cs = RequireColumn(table, fn, "scale");
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const auto& row = table.rows[r];
    const int line = table.lines[r];
    const int v = ParseVariable(row[cv], fn, line, J);
    VariableInfo& var = variables[v - 1];
    // A variable of unknown type is accepted and becomes continuous by being listed here. This is
    // why columns.csv must be read first: afterwards it could no longer supply the type.
    if (var.type != VariableType::kContinuous && var.type != VariableType::kUnknown) {
      StopRunF("%s line %d: variable %d is %s, not continuous.\n", fn.c_str(), line, v,
               TypeName(var.type));
    }
    double center = 0.0, scale = 0.0;
    for (const auto& [text, value] :
         {std::pair<const std::string&, double*>{row[cc], &center}, {row[cs], &scale}}) {
      const std::string t = Trim(text);
      const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), *value);
      // from_chars also reads "inf" and "nan" as numbers, hence the test for a finite value on top
      // of the test that the whole text was used.
      if (ec != std::errc() || ptr != t.data() + t.size() || !std::isfinite(*value)) {
        StopRunF("%s line %d: \"%s\" is not a finite number.\n", fn.c_str(), line, text.c_str());
      }
    }
    // A positive scale keeps the order of values, so a quantile in standardised units can be
    // carried over to the data's units by the same formula. Written as a negation, the test
    // refuses zero as well.
    if (!(scale > 0.0)) {
      StopRunF("%s line %d: the scale of variable %d is %g; it must be positive.\n", fn.c_str(),
               line, v, scale);
    }
    var.type = VariableType::kContinuous;
    var.scaled = true;
    var.center = center;
    var.scale = scale;
  }
}

/// Undoes the standardisation of a continuous variable.
double InDataUnits(const VariableInfo& var, double value) {
  // With scale 2 and centre 10 the value 1.5 becomes 13. A variable without a row in scaling.csv
  // is returned as it is, and a NaN stays NaN.
  return var.scaled ? value * var.scale + var.center : value;
}

/// The numbers of a list; the rest are in the named output file.
std::string NameList(const RunSummary& s, std::span<const int> values, const char* file) {
  // Longer lists are cut at 20 names: for 25 variables the text ends in " ... and 5 more" with the
  // file that has them all.
  constexpr std::size_t kShown = 20;
  std::string text;
  for (std::size_t k = 0; k < values.size() && k < kShown; ++k) {
    // Every entry is preceded by a separator, so callers put the list straight after a colon. Real
    // names are parted by commas; without columns.csv the names are mere numbers and a blank is
    // enough.
    text += (k == 0 ? " " : s.has_columns ? ", " : " ") + s.variables[values[k] - 1].name;
  }
  if (values.size() > kShown) {
    text += " ... and " + std::to_string(values.size() - kShown) + " more (" + file + ")";
  }
  return text;
}

double Median(DoubleVec values) {
  return Quantile(values, 0.5);
}

DrawSummary Summarise(DoubleVec values) {
  DrawSummary s;
  s.mean = Mean(values);
  s.sd = StandardDeviation(values);
  const double probs[] = {0.05, 0.5, 0.95};
  const DoubleVec q = Quantiles(values, probs);
  s.q05 = q[0];
  s.q50 = q[1];
  s.q95 = q[2];
  return s;
}

/// Mean and 5 % and 95 % quantiles of a quantity over the sweeps.
struct CellStats {
  // A quantity that is undefined in every sweep keeps these NaN values, because SeriesStats skips
  // it without writing.
  double mean = kNaN, q05 = kNaN, q95 = kNaN;
};

/// The CellStats of each of `cells` quantities held sweep by sweep (values[t · cells + k]),
/// leaving out NaN (a sweep in which the quantity is undefined). The series are gathered a tile
/// of quantities at a time, so that the values are read in order.
std::vector<CellStats> SeriesStats(std::span<const double> values, std::size_t cells,
                                   std::size_t T) {
  // Reading one quantity at a time would jump `cells` values at each sweep. Instead 64 quantities
  // are copied at once from each sweep's row: 150 quantities go in tiles of 64, 64 and 22.
  constexpr std::size_t kTile = 64;
  std::vector<CellStats> stats(cells);
  DoubleVec tile(kTile * T), present;
  const double probs[] = {0.05, 0.95};
  for (std::size_t c0 = 0; c0 < cells; c0 += kTile) {
    const std::size_t width = std::min(kTile, cells - c0);
    for (std::size_t t = 0; t < T; ++t) {
      const double* row = values.data() + t * cells + c0;
      // Turns the layout round: in the input, one sweep's quantities lie side by side, in the
      // tile, one quantity's T sweeps do.
      for (std::size_t k = 0; k < width; ++k) tile[k * T + t] = row[k];
    }
    for (std::size_t k = 0; k < width; ++k) {
      present.clear();
      for (std::size_t t = 0; t < T; ++t) {
        // Sweeps without a defined value are dropped, so the mean and quantiles are over the
        // remaining ones, not over T.
        if (!std::isnan(tile[k * T + t])) present.push_back(tile[k * T + t]);
      }
      if (present.empty()) continue;
      CellStats& cs = stats[c0 + k];
      cs.mean = Mean(present);
      const DoubleVec q = Quantiles(present, probs);
      cs.q05 = q[0];
      cs.q95 = q[1];
    }
  }
  return stats;
}

}  // namespace

// The function has no default case, which lets a compiler point out an enumerator that is added
// later. kUnknown leaves the switch and shares the final return.
const char* TypeName(VariableType type) {
  switch (type) {
    case VariableType::kContinuous:
      return "continuous";
    case VariableType::kOrdinal:
      return "ordinal";
    case VariableType::kNominal:
      return "nominal";
    case VariableType::kUnknown:
      break;
  }
  return "unknown";
}

// Returns sweep numbers from 1 in rising order; ScoreSweeps depends on that order. Ten sweeps with
// k 3 give 10/3, 20/3 and 30/3 cut down to 3, 6 and 10, so the last sweep is included.
IntVec ScoredSweeps(int sweeps, int k) {
  IntVec scored;
  // Zero or less, and a number not below the sweeps there are, mean all of them. With k at most
  // `sweeps`, no number comes out twice and none is 0.
  if (k <= 0 || k >= sweeps) k = sweeps;
  for (int i = 1; i <= k; ++i) {
    // The product is formed in long long because i · sweeps can exceed an int before the division
    // brings it back into range.
    scored.push_back(static_cast<int>(static_cast<long long>(i) * sweeps / k));
  }
  return scored;
}

// Relies on the shape of the log: the counts stand one per line directly above the line "done".
// For the lines "start", "12", "40", "done" the result is 12 and 40.
IntVec AcceptanceCounts(const std::string& log_text, const std::string& log_name) {
  std::vector<std::string> lines;
  std::istringstream in(log_text);
  for (std::string line; std::getline(in, line);) lines.push_back(Trim(line));
  std::size_t done = lines.size();
  // Searches from the end, so the last "done" counts if the word stands in the log more than once.
  // The loop tests and lowers k in one step because an unsigned counter cannot go below 0.
  for (std::size_t k = lines.size(); k-- > 0;) {
    if (lines[k] == "done") {
      done = k;
      break;
    }
  }
  if (done == lines.size()) {
    StopRunF(
        "The log %s has no \"done\" line: the run did not finish, or this is not its "
        "standard output.\n",
        log_name.c_str());
  }
  std::size_t start = done;
  // Walks up while the lines are digits alone. At most nine digits are taken, up to 999999999,
  // which fits an int, so stoi below cannot overflow. A "done" with no such line above it gives an
  // empty result.
  while (start > 0 && !lines[start - 1].empty() && lines[start - 1].size() < 10 &&
         std::all_of(lines[start - 1].begin(), lines[start - 1].end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
    --start;
  }
  IntVec counts;
  for (std::size_t k = start; k < done; ++k) counts.push_back(std::stoi(lines[k]));
  return counts;
}

namespace {

// -----------------------------------------------------------------------------------------------
// The steps of SummariseRuns

/// The types of the input variables: from the original layout of chain 1's RunOptions.txt,
/// else from the reduced layouts for the retained variables and, for a variable that every
/// chain removed, from its place among them. When the chains kept different variables, every
/// chain's reduced layout must give each variable the type that the others and the original
/// layouts give it.
void SetTypes(RunSummary& s, const std::vector<ChainFolder>& chains, std::vector<bool>& typed) {
  // Fills s.variables[v - 1].type and marks it in `typed`. It needs chains_retained to be set
  // already, and runs before ReadColumns, which uses `typed` to tell a known type from an open
  // one.
  const ChainFolder& chain = chains[0];
  const auto cns = RunOption(chain, "CnsIndx"), ord = RunOption(chain, "OrdIndx");
  const int J = s.J_input;
  // With equal selections SameSelection has already compared the reduced layouts, so this
  // comparison is needed only when the chains kept different variables.
  if (!s.same_selection) {
    // Where each variable's type was first seen: a chain (0-based) and whether from its
    // RunOptions.txt (the layouts of the input data agree, see SameSelection).
    struct Seen {
      VariableType type = VariableType::kUnknown;
      std::size_t chain = 0;
      bool options = false;
    };
    std::vector<Seen> seen(static_cast<std::size_t>(J));
    for (std::size_t c = 0; c < chains.size(); ++c) {
      const auto ccns = RunOption(chains[c], "CnsIndx"), cord = RunOption(chains[c], "OrdIndx");
      // Both bounds are needed to place a variable, so a chain that records just one of them adds
      // nothing.
      if (!ccns || !cord) continue;
      for (int v = 1; v <= J; ++v) {
        // The first chain that gives a type is remembered, so that a later message can name the
        // two sources that disagree.
        if (seen[v - 1].type != VariableType::kUnknown) continue;
        seen[v - 1] = {v <= *ccns   ? VariableType::kContinuous
                       : v <= *cord ? VariableType::kOrdinal
                                    : VariableType::kNominal,
                       c, true};
      }
    }
    for (std::size_t c = 0; c < chains.size(); ++c) {
      for (int p = 0; p < chains[c].layout.J; ++p) {
        const int v = chains[c].retained[p];
        const VariableType type = ReducedType(chains[c], p);
        Seen& first = seen[v - 1];
        if (first.type == VariableType::kUnknown) {
          first = {type, c, false};
        } else if (first.type != type && first.chain == c) {
          // The type was first seen in this same chain, so it comes from its RunOptions.txt and
          // the contradiction lies within a single folder; this case gets its own message.
          StopRunF(
              "The layouts of chain %zu (%s) disagree: RunOptions.txt makes variable %d %s, but "
              "VarsRetained.txt and FinalIndices.txt make it %s.\n",
              c + 1, chains[c].out.c_str(), v, TypeName(first.type), TypeName(type));
        } else if (first.type != type) {
          const std::string where = first.options ? "RunOptions.txt" : "VarsRetained.txt";
          // The smaller chain number is put first in the opening words, while the second half
          // keeps the order of discovery, since it says which file gave which type.
          StopRunF(
              "Chains %zu (%s) and %zu (%s) have different reduced layouts: VarsRetained.txt "
              "lists other variables, and they disagree on their types: chain %zu's %s makes "
              "variable %d %s, chain %zu's VarsRetained.txt and FinalIndices.txt make it %s. "
              "They are not runs on the same data and model; summarise them separately.\n",
              std::min(first.chain, c) + 1, chains[std::min(first.chain, c)].out.c_str(),
              std::max(first.chain, c) + 1, chains[std::max(first.chain, c)].out.c_str(),
              first.chain + 1, where.c_str(), v, TypeName(first.type), c + 1, TypeName(type));
        }
      }
    }
  }
  if (cns && ord) {
    // RunOption has already bounded both values below by 0, so these two tests are enough to make
    // the split of 1 to J valid.
    if (*cns > *ord || *ord > J) {
      StopRunF("%s gives CnsIndx %d and OrdIndx %d, which do not fit J %d.\n",
               (chain.out / "RunOptions.txt").c_str(), *cns, *ord, J);
    }
    // The input variables are numbered by type. CnsIndx 3, OrdIndx 5 and J 8 make 1 to 3
    // continuous, 4 and 5 ordinal and 6 to 8 nominal. This covers the removed variables too, so
    // nothing has to be inferred.
    for (int v = 1; v <= J; ++v) {
      s.variables[v - 1].type = v <= *cns   ? VariableType::kContinuous
                                : v <= *ord ? VariableType::kOrdinal
                                            : VariableType::kNominal;
      typed[v - 1] = true;
    }
    return;
  }
  // The starting values lie outside 1 to J, so that a type no chain retained makes its comparison
  // below fail for every variable.
  int max_cns = 0, min_ord = J + 1, max_ord = 0, min_nom = J + 1;
  for (const ChainFolder& folder : chains) {
    for (int p = 0; p < folder.layout.J; ++p) {
      const int v = folder.retained[p];
      const VariableType type = ReducedType(folder, p);
      s.variables[v - 1].type = type;
      typed[v - 1] = true;
      if (type == VariableType::kContinuous) max_cns = std::max(max_cns, v);
      if (type == VariableType::kOrdinal) {
        min_ord = std::min(min_ord, v);
        max_ord = std::max(max_ord, v);
      }
      if (type == VariableType::kNominal) min_nom = std::min(min_nom, v);
    }
  }
  // A variable that no chain kept is placed by its neighbours. If the largest continuous number is
  // 4, the ordinal ones run from 6 to 9 and the smallest nominal is 12, then 2 is continuous, 7
  // ordinal and 13 nominal, while 5, 10 and 11 could be of either neighbour and stay unknown.
  for (int v = 1; v <= J; ++v) {
    if (s.variables[v - 1].chains_retained > 0) continue;
    VariableType type = VariableType::kUnknown;
    if (v < max_cns) type = VariableType::kContinuous;
    if (v > min_ord && v < max_ord) type = VariableType::kOrdinal;
    if (v > min_nom) type = VariableType::kNominal;
    s.variables[v - 1].type = type;
    // Left false for an unknown type, so that columns.csv may still supply it.
    typed[v - 1] = type != VariableType::kUnknown;
  }
}

/// Reads Y.txt (N rows of the input variables) and takes the categories of the ordinal and
/// nominal variables from it, checking them against columns.csv.
DoubleMat ReadData(RunSummary& s, const fs::path& fn) {
  const int N = s.N, J = s.J_input;
  // NA marks a missing entry (a NaN of Y).
  DoubleMat Y(N, J);
  const ReadResult result = ReadDataMatWithMissing(fn.string(), Y);
  if (result.stopped_by_word) {
    StopRunF(
        "Cannot read the data: %s holds the word \"%s\" after %zu numbers; only numbers and NA "
        "are expected.\n",
        fn.c_str(), result.word.c_str(), result.total);
  }
  // The file has no dimensions of its own, so the count is the one sign that it fits the run: a
  // file of another size would be read with its columns shifted.
  if (result.total != static_cast<std::size_t>(N) * J) {
    StopRunF(
        "%s holds %zu numbers, but the run has N %d observations of %d input variables (%d "
        "retained and %zu removed): it is not the data of this run.\n",
        fn.c_str(), result.total, N, J, s.J, s.removed.size());
  }
  for (int v = 0; v < J; ++v) {
    VariableInfo& var = s.variables[v];
    for (int i = 0; i < N; ++i) {
      if (!std::isnan(Y[i][v])) continue;
      // The three counts are for continuous, ordinal and, last, nominal variables; a variable of
      // unknown type falls under the last.
      const int k = var.type == VariableType::kContinuous ? 0
                    : var.type == VariableType::kOrdinal  ? 1
                                                          : 2;
      ++s.missing[k];
      s.has_missing = true;
    }
  }
  for (int v = 0; v < J; ++v) {
    VariableInfo& var = s.variables[v];
    // The codes are used as indices later on, so they are checked here once. Variables of unknown
    // type have no categories and are passed over.
    if (var.type != VariableType::kOrdinal && var.type != VariableType::kNominal) continue;
    int K = 0;
    for (int i = 0; i < N; ++i) {
      const double y = Y[i][v];
      // A missing entry is stepped over before the test, since NaN is no code and would otherwise
      // stop the run.
      if (std::isnan(y)) continue;
      if (!IsWholeNumber(y) || y < 1 || y > kLargest ||
          (var.categories > 0 && y > var.categories)) {
        StopRunF(
            "%s row %d column %d: %g is not a category code of the %s variable %s (whole "
            "numbers 1 ... %d).\n",
            fn.c_str(), i + 1, v + 1, y, TypeName(var.type), var.name.c_str(),
            var.categories > 0 ? var.categories : kLargest);
      }
      K = std::max(K, static_cast<int>(y));
    }
    // Without codes from columns.csv, the largest code in the data sets the number of categories
    // and the codes serve as labels: codes 1, 2 and 4 give 4 categories named "1" to "4". A number
    // from columns.csv is kept even if the data do not reach it.
    if (var.categories == 0) {
      var.categories = K;
      for (int k = 1; k <= K; ++k) var.labels.push_back(std::to_string(k));
    }
  }
  return Y;
}

/// The missing entries that the chains drew: each chain's imputed.txt (row, input variable, then
/// the mean of a continuous entry or the K shares of a categorical one), pooled over the chains
/// that hold the entry with weights their recorded sweeps; continuous means in the data's units.
void ReadImputed(RunSummary& s, const std::vector<ChainFolder>& folders) {
  // Keyed by observation and variable. The ordered map brings the entries of the chains together
  // and sets the order of the rows in the result.
  std::map<std::pair<int, int>, std::pair<ImputedRow, double>> pooled;  // and the weights' sum
  for (std::size_t c = 0; c < folders.size(); ++c) {
    const fs::path fn = folders[c].out / "imputed.txt";
    // A chain without imputed.txt adds nothing, and neither does one that is left out of the
    // answer.
    if (!IsFile(fn) || !s.chains[c].pooled) continue;
    const double weight = s.chains[c].sweeps;
    std::istringstream lines(ReadTextFile(fn, "the imputed entries"));
    int line_number = 0;
    for (std::string line; std::getline(lines, line);) {
      ++line_number;
      std::istringstream words(line);
      std::vector<double> values;
      for (std::string word; words >> word;) {
        double x = 0.0;
        if (!ParseNumber(word, x)) {
          StopRunF("%s is malformed: line %d holds \"%s\", which is not a number.\n", fn.c_str(),
                   line_number, word.c_str());
        }
        values.push_back(x);
      }
      if (values.empty()) continue;
      // Three values are the least: the observation, the variable and one number for it. Both
      // indices are checked here because they are used for look-up just below.
      const bool whole = values.size() >= 3 && IsWholeNumber(values[0]) &&
                         IsWholeNumber(values[1]) && values[0] >= 1 && values[0] <= s.N &&
                         values[1] >= 1 && values[1] <= s.J_input;
      if (!whole) {
        StopRunF(
            "%s is malformed: line %d does not begin with an observation from 1 to %d and a "
            "variable from 1 to %d followed by its values.\n",
            fn.c_str(), line_number, s.N, s.J_input);
      }
      const int i = static_cast<int>(values[0]), v = static_cast<int>(values[1]);
      const VariableInfo& var = s.variables[static_cast<std::size_t>(v - 1)];
      const std::size_t n = values.size() - 2;
      const bool continuous = var.type == VariableType::kContinuous;
      // A continuous entry has a single mean, a categorical one a share per category. When the
      // number of categories is not known, the number of shares cannot be checked.
      if ((continuous && n != 1) ||
          (!continuous && var.categories > 0 && n != static_cast<std::size_t>(var.categories))) {
        StopRunF("%s is malformed: line %d holds %zu values for the %s variable %s.\n", fn.c_str(),
                 line_number, n, TypeName(var.type), var.name.c_str());
      }
      // The entry is created with zeros the first time an observation and variable occur, and
      // added to after that.
      auto& [row, total] = pooled[{i, v}];
      row.observation = i;
      row.variable = v;
      if (continuous) {
        row.mean += weight * values[2];
      } else {
        // Gives a new entry its zeros and leaves the sums of earlier chains in place when the
        // length is the same.
        row.shares.resize(n, 0.0);
        for (std::size_t k = 0; k < n; ++k) row.shares[k] += weight * values[2 + k];
      }
      total += weight;
    }
  }
  // Turns the sums into weighted averages. A chain of 300 sweeps with mean 2 and one of 100 with
  // mean 4 give (600 + 400) / 400 = 2.5, not 3.
  for (auto& [key, entry] : pooled) {
    auto& [row, total] = entry;
    const VariableInfo& var = s.variables[static_cast<std::size_t>(row.variable - 1)];
    if (total > 0.0) {
      row.mean /= total;
      for (double& share : row.shares) share /= total;
    }
    // The standardisation is undone after averaging; being linear, it gives the same figure as
    // undoing it chain by chain.
    if (var.type == VariableType::kContinuous) row.mean = InDataUnits(var, row.mean);
    s.imputed.push_back(std::move(row));
  }
  if (!s.imputed.empty() && !s.has_data) {
    // Without the data the counts are those of the drawn entries.
    s.has_missing = true;
    for (const ImputedRow& row : s.imputed) {
      const VariableType type = s.variables[static_cast<std::size_t>(row.variable - 1)].type;
      ++s.missing[type == VariableType::kContinuous ? 0 : type == VariableType::kOrdinal ? 1 : 2];
    }
  }
}

/// The acceptance counts of each chain's log, with the ordinal variable of each count.
void ReadLogs(RunSummary& s, const std::vector<ChainFolder>& folders, const SummaryOptions& o) {
  for (std::size_t c = 0; c < folders.size(); ++c) {
    ChainSummary& chain = s.chains[c];
    // The chain's retained ordinal variables with more than two categories: its log has a
    // count for each.
    IntVec moved;
    // Turns false as soon as one retained ordinal variable has an unknown number of categories.
    // The counts can then no longer be matched with certainty to the variables in `moved`.
    bool all_known = true;
    for (int p = chain.CnsIndx; p < chain.OrdIndx; ++p) {
      const VariableInfo& var = s.variables[chain.retained[p] - 1];
      if (var.categories == 0) all_known = false;
      if (var.categories > 2) moved.push_back(var.number);
    }
    const auto max_iter = RunOption(folders[c], "MaxIter");
    // --MaxIter is meant to fill a gap. If the run's own record says something else, the rates
    // would have the wrong denominator.
    if (max_iter && o.MaxIter && *max_iter != *o.MaxIter) {
      StopRunF(
          "--MaxIter %d, but %s records MaxIter %d: leave --MaxIter out (it is for output "
          "folders without RunOptions.txt).\n",
          *o.MaxIter, (folders[c].out / "RunOptions.txt").c_str(), *max_iter);
    }
    // 0 stands for unknown, and the acceptance rates are then NaN. It is set ahead of the exits
    // below, so that chains without a log have it too.
    chain.MaxIter = max_iter ? *max_iter : o.MaxIter.value_or(0);
    // An unfinished run prints its acceptance counts only at the end.
    if (folders[c].unfinished) continue;
    // A log named on the command line takes the place of the velmora.log in the run folder.
    // SummariseChains has checked that there are as many logs as chains, so the index c is valid.
    if (!o.logs.empty()) {
      chain.log = o.logs[c];
    } else if (IsFile(folders[c].run / "velmora.log")) {
      chain.log = (folders[c].run / "velmora.log").string();
    }
    if (chain.log.empty()) continue;
    chain.has_log = true;
    chain.accepted =
        AcceptanceCounts(ReadTextFile(chain.log, "the run's standard output"), chain.log);
    const int nOrd = chain.OrdIndx - chain.CnsIndx;
    // There can be no more counts than ordinal variables, and when the categories are known the
    // number must match exactly. A log of another run is usually caught by this.
    if (chain.accepted.size() > static_cast<std::size_t>(nOrd) ||
        (all_known && chain.accepted.size() != moved.size())) {
      StopRunF(
          "The log %s has %zu acceptance counts before \"done\", but the run kept %zu ordinal "
          "variables with more than two categories (of %d ordinal variables): it is not the "
          "log of %s.\n",
          chain.log.c_str(), chain.accepted.size(), moved.size(), nOrd, folders[c].out.c_str());
    }
    for (std::size_t k = 0; k < chain.accepted.size(); ++k) {
      // A move is accepted at most once per sweep, so a count above the number of sampling sweeps
      // cannot belong to this run. The test is left out when that number is unknown.
      if (chain.MaxIter > 0 && chain.accepted[k] > chain.MaxIter) {
        StopRunF(
            "The log %s has the acceptance count %d, more than the %d sampling sweeps of the "
            "run (%s): it is not the log of this run.\n",
            chain.log.c_str(), chain.accepted[k], chain.MaxIter,
            max_iter ? "RunOptions.txt" : "--MaxIter");
      }
      // 0 means that the variable is not known. With ordinal variables 4, 5 and 6 of 3, 2 and 5
      // categories, `moved` is 4 and 6 and two counts go to them in that order. If the categories
      // are unknown but there is one count per ordinal variable, the place alone decides.
      int variable = 0;
      if (all_known) {
        variable = moved[k];
      } else if (chain.accepted.size() == static_cast<std::size_t>(nOrd)) {
        variable = chain.retained[chain.CnsIndx + static_cast<int>(k)];
      }
      chain.accepted_variable.push_back(variable);
    }
  }
}

// -----------------------------------------------------------------------------------------------
// The observed-data log-likelihood of every recorded sweep

/// A chain's model restricted to the variables retained in every chain, with the data of those
/// columns.
struct RestrictedData : RestrictedModel {
  DoubleMat Y;  ///< N × layout.J
};

/// The categories of each input variable as the sampler counts them: the largest code in the
/// data (0 for a continuous variable).
IntVec DataCategories(const RunSummary& s, const DoubleMat& Y) {
  // May differ from the categories in s.variables, which can come from columns.csv: if that lists
  // 5 codes and the data reach 4, the value here is 4. The cast to int relies on ReadData having
  // checked the codes.
  IntVec K(static_cast<std::size_t>(s.J_input), 0);
  for (int v = 0; v < s.J_input; ++v) {
    if (s.variables[v].type == VariableType::kContinuous) continue;
    for (int i = 0; i < s.N; ++i) {
      if (!std::isnan(Y[i][v])) K[v] = std::max(K[v], static_cast<int>(Y[i][v]));
    }
  }
  return K;
}

/// `scored[v − 1]`: input variable v is scored (retained in every chain, or listed by
/// `--variables`).
RestrictedData RestrictChainData(const ChainFolder& folder, const std::vector<char>& scored,
                                 const IntVec& K, const DoubleMat& Y) {
  const Layout& own = folder.layout;
  RestrictedData m{RestrictChain(own, folder.retained, scored, K), DoubleMat()};
  // The latent columns owned by the chain's variables are counted from the data and must equal the
  // recorded D; otherwise a block of loadings would be cut at the wrong places.
  if (m.chain_D != own.D) {
    StopRunF(
        "%s gives D %d, but the chain's retained variables own %d latent columns (a nominal "
        "variable of K categories owns K - 1; the categories are the largest codes of the "
        "data): its recorded draws do not fit the data.\n",
        (folder.out / "FinalIndices.txt").c_str(), own.D, m.chain_D);
  }
  const velmora::Layout& L = m.layout;
  m.Y = DoubleMat(L.N, L.J);
  for (int i = 0; i < L.N; ++i) {
    // The columns are put in the order of the chain's restricted model, so that column j of the
    // data and variable j of the model belong together. m.variable counts from 1.
    for (int j = 0; j < L.J; ++j) m.Y[i][j] = Y[i][m.variable[j] - 1];
  }
  return m;
}

/// The input variables of `--variables` `fn` (one 1-based number a line, as selection.csv numbers
/// them), each listed once and retained in every chain.
IntVec ReadVariablesToScore(const std::string& fn, int J_input,
                            const std::vector<ChainFolder>& folders) {
  if (!IsFile(fn)) StopRunF("--variables %s: the file does not exist.\n", fn.c_str());
  const std::string what =
      "the input variables to score on, one 1-based number a line as selection.csv numbers them";
  const IntVec listed = ReadWholeNumbers(fn, what, 1, J_input);
  if (listed.empty())
    StopRunF("--variables %s lists no variable (%s).\n", fn.c_str(), what.c_str());
  // One longer than the number of variables, so that a variable number can be the index as it is.
  std::vector<char> seen(static_cast<std::size_t>(J_input) + 1, 0);
  for (int v : listed) {
    if (seen[v] != 0) StopRunF("--variables %s lists variable %d twice.\n", fn.c_str(), v);
    seen[v] = 1;
  }
  // The scores of the chains are compared with one another, which makes sense only on variables
  // for which each chain has parameters.
  for (std::size_t c = 0; c < folders.size(); ++c) {
    const IntVec& kept = folders[c].retained;
    for (int v : listed) {
      if (std::find(kept.begin(), kept.end(), v) == kept.end()) {
        StopRunF(
            "--variables %s lists variable %d, but chain %zu (%s) removed it: every chain must "
            "have retained each variable scored (see selection.csv).\n",
            fn.c_str(), v, c + 1, folders[c].out.c_str());
      }
    }
  }
  return listed;
}

/// Why the log-likelihood cannot be computed (a missing record file), or empty.
std::string LoglikMissing(const RunSummary& s, const std::vector<ChainFolder>& folders) {
  // An empty result is the permission to go on. ScoreSweeps and SummariseModelProfiles both ask
  // here, so that they agree on when the log-likelihood model is available.
  if (!s.has_data) return "there is no data (Y.txt of the input folder)";
  for (std::size_t c = 0; c < folders.size(); ++c) {
    const ChainFolder& chain = folders[c];
    // The loadings are needed for every layout, the precisions only with continuous variables and
    // the thresholds only with ordinal ones.
    std::vector<const char*> needed = {"lambdaNew.txt"};
    if (chain.layout.CnsIndx > 0) needed.push_back("invPsiNew.txt");
    if (chain.layout.OrdIndx > chain.layout.CnsIndx) needed.push_back("GamNew.txt");
    for (const char* name : needed) {
      if (!IsFile(chain.out / name)) return Format("chain %zu has no %s", c + 1, name);
    }
  }
  return "";
}

/// Calls `use(t, model, lambda)` for every recorded sweep t (0-based within the chain) of chain
/// `c` for which `want(t)` holds, with the observed-data model of that sweep restricted as `m` (the
/// chain's recorded intercepts and loadings, precisions, thresholds and weights of the sweep) and
/// the intercepts and loadings it reads (G × m.layout.D × (Q + 1)). The record files must exist
/// (LoglikMissing).
template <class Want, class Use>
void ForEachSweepModel(const RunSummary& s, const ChainFolder& folder, std::size_t c,
                       const RestrictedModel& m, const Records& records, Want want, Use use) {
  const ChainSummary& chain = s.chains[c];
  const int G = s.G;
  SweepModelReader reader(folder.out, folder.layout, m, RecordLimit(folder, "lambdaNew.txt"),
                          RecordLimit(folder, "invPsiNew.txt"), RecordLimit(folder, "GamNew.txt"));
  // The loop has no bound of its own. The three readers move on together by one sweep per turn,
  // and the loop ends when all of them end at the number of sweeps the labels gave.
  for (int t = 0;; ++t) {
    const bool more = reader.ReadLoadings();
    const bool more_psi = reader.ReadPrecisions(more);
    const bool more_gam = reader.ReadThresholds(more);
    // The one regular end: no file has more and t has reached the chain's sweeps. Any other
    // mixture is caught by the next test, and its message tells from t whether there were too few
    // or too many.
    if (!more && !more_psi && !more_gam && t == chain.sweeps) break;
    if (!more || !more_psi || !more_gam || t == chain.sweeps) {
      StopRunF(
          "The record files of chain %zu disagree: %s holds %d recorded sweeps, but %s, %s or %s "
          "holds %s.\n",
          c + 1, (folder.out / "indNew.txt").c_str(), chain.sweeps,
          (folder.out / "lambdaNew.txt").c_str(), (folder.out / "invPsiNew.txt").c_str(),
          (folder.out / "GamNew.txt").c_str(), t < chain.sweeps ? "fewer" : "more");
    }
    // Asked after the sweep has been read, since the files can only be read forwards: a sweep that
    // is not wanted must still be consumed to reach the next one.
    if (!want(t)) continue;
    // Checked just for the sweeps that are used. BadPrecision returns a column number, or a
    // negative one when the precisions are in order.
    if (const int d = reader.BadPrecision(); d >= 0) {
      StopRunF(
          "%s is malformed: recorded sweep %d gives continuous column %d the precision %g; a "
          "positive finite number is expected.\n",
          (folder.out / "invPsiNew.txt").c_str(), t + 1, m.chain_d[d] + 1, reader.Precision(d));
    }
    // The weights lie in the common array of all chains, so the chain's first sweep is added. The
    // span refers to the records without copying them.
    const std::span<const double> pi =
        std::span<const double>(records.weights)
            .subspan(static_cast<std::size_t>(chain.first + t) * G, static_cast<std::size_t>(G));
    const ObservedLogLikelihood model = reader.Model(pi);
    use(t, model, reader.Lambda());
  }
}

/// log p(y_i | Θ) summed over the observations, for the scored recorded sweeps of every chain
/// (all, or `--loglik-sweeps` evenly spaced ones), from the chain's recorded intercepts and
/// loadings, precisions, thresholds and weights of that sweep, on the variables retained in every
/// chain or listed by `--variables` (each chain's parameters of those columns); with
/// `--pointwise` each observation's term is kept too.
void ScoreSweeps(RunSummary& s, const std::vector<ChainFolder>& folders, const Records& records,
                 const DoubleMat& Y, const SummaryOptions& o) {
  // A missing record is a note when the log-likelihood is an extra, but it stops the run when
  // --pointwise asks for it outright.
  if (const std::string missing = LoglikMissing(s, folders); !missing.empty()) {
    if (o.pointwise) {
      StopRunF(
          "--pointwise: the log-likelihood of the observations cannot be computed, because "
          "%s.\n",
          missing.c_str());
    }
    s.notes.push_back("loglik.csv: not written, and chains not ranked by it, because " + missing +
                      ".");
    return;
  }
  std::vector<char> scored(static_cast<std::size_t>(s.J_input), 0);
  for (int v = 1; v <= s.J_input; ++v) scored[v - 1] = s.variables[v - 1].retained ? 1 : 0;
  // A list from --variables replaces the default choice rather than adding to it.
  // ReadVariablesToScore has made sure that every chain has these variables.
  if (!s.loglik_variable.empty()) {
    std::fill(scored.begin(), scored.end(), 0);
    for (int v : s.loglik_variable) scored[v - 1] = 1;
  }
  const IntVec K = DataCategories(s, Y);
  for (std::size_t c = 0; c < folders.size(); ++c) {
    ChainSummary& chain = s.chains[c];
    const RestrictedData m = RestrictChainData(folders[c], scored, K, Y);
    // The three lists of a chain grow together: entry k of loglik, the sweep number k of
    // loglik_sweep and row k of pointwise belong to the same sweep.
    chain.loglik.clear();
    chain.loglik_sweep = ScoredSweeps(chain.sweeps, o.loglik_sweeps);
    chain.pointwise.clear();
    std::size_t next = 0;  // the next scored sweep
    // This test keeps a position and moves it on with every hit, so it must be asked exactly once
    // per sweep and in rising order, as ForEachSweepModel does. With the sweeps 3, 6 and 10 it is
    // true for t 2, 5 and 9.
    const auto want = [&](int t) {
      if (next == chain.loglik_sweep.size() || chain.loglik_sweep[next] != t + 1) return false;
      ++next;
      return true;
    };
    ForEachSweepModel(s, folders[c], c, m, records, want,
                      [&](int, const ObservedLogLikelihood& model, const DoubleArray3d&) {
                        // One log-likelihood term per observation; their sum is the score of the
                        // sweep.
                        const DoubleVec rows = ObservedLogLik(model, m.Y, o.threads);
                        double total = 0.0;
                        for (double x : rows) total += x;
                        chain.loglik.push_back(total);
                        if (o.pointwise) {
                          // Appends one row of N values per scored sweep, so observation i of row
                          // t is found at t · N + i, as pointwise.csv reads it.
                          chain.pointwise.insert(chain.pointwise.end(), rows.begin(), rows.end());
                        }
                      });
    chain.mean_loglik = Mean(chain.loglik);
    // Marks that the scores cover a part of the sweeps, so that SummariseGroups does not take them
    // for a full series.
    if (chain.loglik.size() != static_cast<std::size_t>(chain.sweeps)) s.loglik_subset = true;
  }
  s.has_loglik = true;
  s.has_pointwise = o.pointwise;
  s.loglik_variables = s.loglik_variable.empty() ? s.J : static_cast<int>(s.loglik_variable.size());
}

/// Relabelled labels of every sweep come from the raw ones through each sweep's relabelling.
struct Relabelling {
  int N = 0, G = 0;
  // Points at the labels in Records without owning them; those must outlive this object and must
  // not be added to while it is used.
  const std::vector<Label>* raw = nullptr;
  IntVec map;  ///< draws × G: relabelled group of each raw label
  // t counts the sweeps of all chains together. If the map of sweep t is 2, 0, 1, an observation
  // with raw label 0 is in relabelled group 2.
  int at(int t, int i) const {
    return map[static_cast<std::size_t>(t) * G +
               (*raw)[static_cast<std::size_t>(t) * N + static_cast<std::size_t>(i)]];
  }
};

/// Each chain's own point partition (from its counts of each observation in each relabelled
/// group), and the adjusted Rand index of every pair of them. The index does not depend on the
/// groups' names, so chains whose labels differ only by a permutation agree whatever the
/// relabelling made of them. A pair below kChainsAgree is the
/// worst sign that the chains have not mixed: it is a statement about the answer itself.
void CompareChainPartitions(RunSummary& s, const std::vector<IntMat>& chain_counts) {
  const int C = static_cast<int>(s.chains.size());
  for (int c = 0; c < C; ++c) {
    IntVec& point = s.chains[c].point;
    point.assign(static_cast<std::size_t>(s.N), 0);
    for (int i = 0; i < s.N; ++i) {
      const auto row = chain_counts[c].row(i);
      // The group in which the chain put the observation most often. On a tie max_element returns
      // the first, so the lower group number wins.
      point[i] = static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin());
    }
  }
  const ChainAgreement* worst = nullptr;
  // Visits each unordered pair once, with the lower chain first and both numbers counted from 1. A
  // single chain gives no pairs.
  for (int a = 0; a < C; ++a) {
    for (int b = a + 1; b < C; ++b) {
      s.agreement.push_back(
          {a + 1, b + 1, AdjustedRandIndex(s.chains[a].point, s.chains[b].point)});
    }
  }
  for (const ChainAgreement& pair : s.agreement) {
    // Keeps the lowest index among the pairs below the bar, and the earliest one on a tie.
    if (pair.ari < kChainsAgree && (worst == nullptr || pair.ari < worst->ari)) worst = &pair;
  }
  if (worst != nullptr) {
    s.mixed = false;
    // The report reads this flag to put its warning ahead of the table of groups. JudgeMixing
    // later sets `mixed` and `mixing_problem` anew but leaves this flag alone.
    s.groups_differ = true;
    s.mixing_problem = Format(
        "chains %d and %d found different groups (adjusted Rand index of their point "
        "partitions %.3f)",
        worst->chain_a, worst->chain_b, worst->ari);
  }
}

/// Weights, sizes and the number of occupied groups over the relabelled sweeps; diagnostics
/// per chain and over all chains.
void SummariseGroups(RunSummary& s, const Records& records, const Relabelling& relabel,
                     DoubleMat& weights, DoubleMat& sizes) {
  // T counts the sweeps of every chain and P those of the pooled ones. The group summaries use the
  // first P columns, the diagnostics all T.
  const int G = s.G, T = s.draws, P = s.pooled_draws;
  weights = DoubleMat(G, T);
  sizes = DoubleMat(G, T);
  DoubleVec occupied(static_cast<std::size_t>(T), 0.0);
  for (int t = 0; t < T; ++t) {
    for (int g = 0; g < G; ++g) {
      // The recorded weight and size of raw label g go to the row of its relabelled group, so that
      // row r follows one group through the sweeps even where the raw labels switch.
      const int r = relabel.map[static_cast<std::size_t>(t) * G + g];
      weights[r][t] = records.weights[static_cast<std::size_t>(t) * G + g];
      const int n = records.sizes[static_cast<std::size_t>(t) * G + g];
      sizes[r][t] = n;
      occupied[t] += n > 0 ? 1.0 : 0.0;
    }
  }
  s.groups.assign(static_cast<std::size_t>(G), GroupSummary{});
  // The pooled chains' sweeps come first.
  for (int g = 0; g < G; ++g) {
    s.groups[g].weight = Summarise(DoubleVec(weights.row(g).begin(), weights.row(g).begin() + P));
    s.groups[g].size = Summarise(DoubleVec(sizes.row(g).begin(), sizes.row(g).begin() + P));
  }
  s.occupied = Summarise(DoubleVec(occupied.begin(), occupied.begin() + P));
  for (int label : s.point.labels) ++s.groups[label].point_size;

  // Diagnostics: each chain alone, then every chain together over the last n sweeps of each
  // (n the shortest chain's length). They describe the chains, so they take every chain even when
  // the answer is from the best mode's chains alone.
  const int C = static_cast<int>(s.chains.size());
  std::vector<int> pool;
  for (int c = 0; c < C; ++c) pool.push_back(c);
  const int Cp = static_cast<int>(pool.size());
  int n = T;
  for (int c : pool) n = std::min(n, s.chains[c].sweeps);
  s.diagnostic_sweeps = n;
  // Example: chains of 100 and 80 sweeps give n 80 and 2 · 80 = 160 below T 180, so 20 sweeps go
  // unused and the note is written. Chains of equal length make both sides equal.
  if (n * Cp < T) {
    s.notes.push_back("The chains differ in length: the diagnostics over all chains use the last " +
                      std::to_string(n) + " recorded sweeps of each.");
  }
  // Adds one row per chain and then one over the chains together, stored as chain 0. The series
  // must run over all T sweeps in the order of the records, because the chains' parts are cut out
  // by chain.first.
  const auto add = [&](const std::string& quantity, int group, std::span<const double> series) {
    for (int c = 0; c <= C; ++c) {
      DiagnosticRow row;
      row.quantity = quantity;
      row.group = group;
      if (c < C) {
        const ChainSummary& chain = s.chains[c];
        const auto draws = series.subspan(static_cast<std::size_t>(chain.first),
                                          static_cast<std::size_t>(chain.sweeps));
        ChainDraws x(1, chain.sweeps);
        std::copy(draws.begin(), draws.end(), x[0]);
        row.chain = c + 1;
        row.mean = Mean(draws);
        row.rhat = SplitRhat(x);
        row.ess_bulk = BulkEss(x);
        row.ess_tail = TailEss(x);
        row.geweke_z = GewekeZ(draws);
      } else {
        ChainDraws x(Cp, n);
        for (int k = 0; k < Cp; ++k) {
          const ChainSummary& chain = s.chains[pool[k]];
          // Takes the last n sweeps of a longer chain, since R-hat and ESS need a rectangle of
          // equal chains and the later sweeps are farther from the start.
          const auto last = series.subspan(static_cast<std::size_t>(chain.first + chain.sweeps - n),
                                           static_cast<std::size_t>(n));
          std::copy(last.begin(), last.end(), x[k]);
        }
        row.chain = 0;
        // The mean is over all sweeps of the series, while the R-hat and ESS beside it are over
        // the last n of each chain.
        row.mean = Mean(series);
        row.rhat = SplitRhat(x);
        row.ess_bulk = BulkEss(x);
        row.ess_tail = TailEss(x);
        row.geweke_z = kNaN;
        if (quantity == "weight") {
          s.groups[group - 1].weight_rhat = row.rhat;
          s.groups[group - 1].weight_ess_bulk = row.ess_bulk;
          s.groups[group - 1].weight_ess_tail = row.ess_tail;
        }
        // True when each chain stays at one value but the chains do not share it. Such chains have
        // no variance within them, and JudgeMixing treats the case as an infinite R-hat.
        row.apart = Cp > 1;
        for (int k = 0; k < Cp && row.apart; ++k) {
          row.apart = std::all_of(x[k], x[k] + n, [&](double v) { return v == x[k][0]; });
        }
        // Compares the values of the chains in one pass over the Cp · n draws, which lie one chain
        // after another. If all of them are equal the quantity is constant and nothing is apart.
        row.apart = row.apart && std::any_of(x[0], x[0] + static_cast<std::size_t>(Cp) * n,
                                             [&](double v) { return v != x[0][0]; });
        // NaN means that the figure is undefined, for instance for a quantity that does not
        // change, and must not enter the extremes shown in the report.
        if (!std::isnan(row.rhat)) s.largest_rhat = std::max(s.largest_rhat, row.rhat);
        if (!std::isnan(row.ess_bulk)) s.smallest_bulk = std::min(s.smallest_bulk, row.ess_bulk);
        if (!std::isnan(row.ess_tail)) s.smallest_tail = std::min(s.smallest_tail, row.ess_tail);
      }
      s.diagnostics.push_back(row);
    }
  };
  for (int g = 0; g < G; ++g) add("weight", g + 1, weights.row(g));
  for (int g = 0; g < G; ++g) add("size", g + 1, sizes.row(g));
  add("occupied", 0, occupied);
  // A subset of the sweeps (--loglik-sweeps) is not a chain's series: no diagnostics of it.
  if (s.has_loglik && !s.loglik_subset) {
    DoubleVec loglik(static_cast<std::size_t>(T));
    for (const ChainSummary& chain : s.chains) {
      // Each chain's scores are put at its place among the records, because the chains' order
      // there can differ from their numbers when only some are pooled.
      std::copy(chain.loglik.begin(), chain.loglik.end(), loglik.begin() + chain.first);
    }
    add("loglik", 0, loglik);
  }

  // Acceptance rates of the threshold moves, per chain and pooled.
  std::map<int, std::pair<long long, long long>> pooled;  // variable: accepted, sweeps
  std::vector<int> order;
  for (std::size_t c = 0; c < s.chains.size(); ++c) {
    const ChainSummary& chain = s.chains[c];
    for (std::size_t k = 0; k < chain.accepted.size(); ++k) {
      DiagnosticRow row;
      row.chain = static_cast<int>(c) + 1;
      row.quantity = "acceptance";
      row.variable = chain.accepted_variable[k];
      row.mean = chain.MaxIter > 0 ? static_cast<double>(chain.accepted[k]) / chain.MaxIter : kNaN;
      row.rhat = row.ess_bulk = row.ess_tail = row.geweke_z = kNaN;
      s.diagnostics.push_back(row);
      // A count of an unknown variable is pooled by its place in the log, which names the same
      // variable in every chain only when the chains kept the same variables.
      if (row.variable == 0 && !s.same_selection) continue;
      // Known variables use their number and unknown ones a negative key made from their place in
      // the log, -1 for the first. The two cannot collide, and the sign tells them apart
      // afterwards.
      const int key = row.variable > 0 ? row.variable : -static_cast<int>(k) - 1;
      if (pooled.count(key) == 0) order.push_back(key);
      auto& [accepted, sweeps] = pooled[key];
      accepted += chain.accepted[k];
      // Becomes -1 once a chain with an unknown number of sweeps joins, and stays there, so the
      // pooled rate is NaN rather than too high. Otherwise 300 of 1000 and 500 of 1000 give 800 /
      // 2000 = 0.4.
      sweeps = chain.MaxIter > 0 && sweeps >= 0 ? sweeps + chain.MaxIter : -1;
    }
  }
  // By input variable; a variable that some chains removed pools the chains that kept it.
  if (!s.same_selection) std::sort(order.begin(), order.end());
  for (int key : order) {
    const auto [accepted, sweeps] = pooled[key];
    DiagnosticRow row;
    row.chain = 0;
    row.quantity = "acceptance";
    row.variable = key > 0 ? key : 0;
    row.mean = sweeps > 0 ? static_cast<double>(accepted) / static_cast<double>(sweeps) : kNaN;
    row.rhat = row.ess_bulk = row.ess_tail = row.geweke_z = kNaN;
    s.diagnostics.push_back(row);
  }
}

/// The latent column d of a chain's reduced model: its input variable and, for a nominal
/// variable, the category it stands for; {0, 0} when unknown.
std::pair<int, int> LatentColumn(const RunSummary& s, const ChainSummary& chain, int d) {
  // Up to OrdIndx each variable owns one latent column, so the column number is also the place of
  // the variable.
  if (d < chain.OrdIndx) return {chain.retained[d], 0};
  int first = chain.OrdIndx;
  for (int p = chain.OrdIndx; p < chain.J; ++p) {
    const VariableInfo& var = s.variables[chain.retained[p] - 1];
    if (var.categories < 2) return {0, 0};
    // A nominal variable of K categories owns K - 1 columns, for the categories 2 to K. With
    // OrdIndx 4 and a first nominal variable of 3 categories, column 4 stands for category 2,
    // column 5 for category 3, and the next variable begins at column 6.
    if (d < first + var.categories - 1) return {var.number, d - first + 2};
    first += var.categories - 1;
  }
  return {0, 0};
}

/// Where each chain's latent columns go among those retained in every chain.
struct CommonColumns {
  std::vector<std::pair<int, int>> columns;  ///< variable and category of each common column
  std::vector<IntVec> place;  ///< per chain and latent column: its common column, or −1
  int left_out = 0;           ///< columns of some chains only
  std::string problem;        ///< why the columns cannot be matched; empty when they can
};

/// The latent columns retained in every chain. When the chains kept the same variables these
/// are every chain's columns in their order; else each chain's columns are matched by their
/// input variable and category, which needs the categories of its nominal variables.
CommonColumns MatchLatentColumns(const RunSummary& s) {
  CommonColumns m;
  const std::size_t C = s.chains.size();
  m.place.resize(C);
  // The columns of the chains coincide, so each maps to itself and the categories are not needed.
  // An unknown category then shows as {0, 0} but does not stop the parameters from being
  // summarised.
  if (s.same_selection) {
    for (int d = 0; d < s.chains[0].D; ++d) m.columns.push_back(LatentColumn(s, s.chains[0], d));
    for (std::size_t c = 0; c < C; ++c) {
      for (int d = 0; d < s.chains[c].D; ++d) m.place[c].push_back(d);
    }
    return m;
  }
  // How many chains own each column. Within a chain the pairs of variable and category differ from
  // one another, so a count equal to C means that every chain has the column.
  std::map<std::pair<int, int>, std::size_t> chains_with;
  std::vector<std::vector<std::pair<int, int>>> columns(C);
  for (std::size_t c = 0; c < C; ++c) {
    const ChainSummary& chain = s.chains[c];
    int owned = chain.OrdIndx;  // latent columns of its variables
    for (int p = chain.OrdIndx; p < chain.J; ++p) {
      const VariableInfo& var = s.variables[chain.retained[p] - 1];
      if (var.categories < 2) {
        m.problem =
            (var.categories == 0 ? "the categories of the nominal variable " + var.name +
                                       " are not known (no columns.csv and no data)"
                                 : "the nominal variable " + var.name + " has a single category") +
            ", so the latent columns of the chains cannot be matched";
        return m;
      }
      owned += var.categories - 1;
    }
    // The columns counted from the categories must add up to the recorded D, or the places worked
    // out by LatentColumn would point at other variables.
    if (owned != chain.D) {
      m.problem = Format(
          "chain %zu's retained variables own %d latent columns, but its FinalIndices.txt gives "
          "D %d, so its latent columns cannot be matched with the other chains'",
          c + 1, owned, chain.D);
      return m;
    }
    for (int d = 0; d < chain.D; ++d) {
      columns[c].push_back(LatentColumn(s, chain, d));
      ++chains_with[columns[c].back()];
    }
  }
  std::map<std::pair<int, int>, int> common;
  // Follows chain 1, whose order s.retained also follows; that is what lets SummariseParameters
  // look up the continuous columns by their place. If chain 1 keeps variables 1 and 3 and chain 2
  // keeps 1 and 4, just the column of 1 is common.
  for (const auto& column : columns[0]) {
    if (chains_with[column] == C) {
      common[column] = static_cast<int>(m.columns.size());
      m.columns.push_back(column);
    }
  }
  for (std::size_t c = 0; c < C; ++c) {
    for (const auto& column : columns[c]) {
      const auto it = common.find(column);
      // -1 tells SummariseParameters to read over the column without storing it.
      m.place[c].push_back(it != common.end() ? it->second : -1);
    }
  }
  // All distinct columns less the common ones: with columns 1 and 3 in one chain and 1 and 4 in
  // the other, 3 - 1 = 2 are left out.
  m.left_out = static_cast<int>(chains_with.size() - m.columns.size());
  return m;
}

/// Intercepts and variance shares of every group and latent column retained in every chain,
/// over the relabelled sweeps, from lambdaNew.txt and invPsiNew.txt; each chain's records are
/// read through its own layout.
void SummariseParameters(RunSummary& s, const std::vector<ChainFolder>& folders,
                         const Relabelling& relabel, const CommonColumns& common) {
  // The files are looked for before anything is read. If one is missing a note takes the place of
  // the table, and has_parameters stays false.
  for (const auto& chain : folders) {
    for (const char* name : {"lambdaNew.txt", "invPsiNew.txt"}) {
      if (!IsFile(chain.out / name)) {
        s.notes.push_back(std::string("parameters.csv: not written, because ") +
                          (chain.out / name).string() + " is missing.");
        return;
      }
    }
  }
  if (!common.problem.empty()) {
    s.notes.push_back("parameters.csv: not written, because " + common.problem + ".");
    return;
  }
  const int G = s.G, Q = s.Q, T = s.draws, D = static_cast<int>(common.columns.size());
  const std::size_t cells = static_cast<std::size_t>(G) * D;
  // One value per sweep, group and common column, in that order. The check of the sweep counts
  // after each chain makes sure that the chain's part has been filled completely.
  DoubleVec intercepts(cells * T), shares(cells * T);
  for (std::size_t c = 0; c < folders.size(); ++c) {
    const ChainSummary& chain = s.chains[c];
    const int Dc = chain.D, C = chain.CnsIndx;
    // One sweep of a chain in its own layout: group after group, within it column after column,
    // and for each column the intercept followed by Q loadings.
    DoubleVec block(static_cast<std::size_t>(G) * (Q + 1) * Dc),
        precisions(static_cast<std::size_t>(C));
    NumberReader lambda(folders[c].out / "lambdaNew.txt", "the recorded intercepts and loadings",
                        RecordLimit(folders[c], "lambdaNew.txt"));
    NumberReader psi(folders[c].out / "invPsiNew.txt", "the recorded precisions",
                     RecordLimit(folders[c], "invPsiNew.txt"));
    int sweeps = 0, psi_sweeps = 0;
    for (;;) {
      const bool more = lambda.ReadBlock(block, "G (Q+1) D intercepts and loadings per sweep");
      const bool more_psi =
          C > 0 ? psi.ReadBlock(precisions, "CnsIndx precisions per recorded sweep") : more;
      if (more) ++sweeps;
      if (more_psi && C > 0) ++psi_sweeps;
      // The third condition leaves the loop before a surplus sweep is stored, which would land in
      // another chain's part or beyond the end. The count then differs from chain.sweeps and is
      // reported below.
      if (!more || !more_psi || sweeps > chain.sweeps) break;
      const int t = chain.first + sweeps - 1;
      for (int g = 0; g < G; ++g) {
        const int r = relabel.map[static_cast<std::size_t>(t) * G + g];
        const double* row = block.data() + static_cast<std::size_t>(g) * (Q + 1) * Dc;
        for (int d = 0; d < Dc; ++d) {
          const int k = common.place[c][d];
          if (k < 0) continue;
          const double* lam = row + static_cast<std::size_t>(d) * (Q + 1);
          double h = 0.0;
          for (int q = 1; q <= Q; ++q) h += lam[q] * lam[q];
          // The variance of a continuous column that the loadings leave unexplained is the inverse
          // of its precision; for the other columns it is 1. Loadings 0.6 and 0.8 give h 1, and
          // with precision 2 the share is 1 / (1 + 0.5) ≈ 0.667.
          const double noise = d < C ? 1.0 / precisions[d] : 1.0;
          const std::size_t cell =
              static_cast<std::size_t>(t) * cells + static_cast<std::size_t>(r) * D + k;
          intercepts[cell] = lam[0];
          shares[cell] = h / (h + noise);
        }
      }
    }
    // Without continuous variables there are no precisions to count, so their number is set equal
    // to pass the comparison.
    if (C == 0) psi_sweeps = sweeps;
    if (sweeps != chain.sweeps || psi_sweeps != chain.sweeps) {
      StopRunF("The record files disagree: %s holds %d recorded sweeps, %s %d and %s %d.\n",
               (folders[c].out / "indNew.txt").c_str(), chain.sweeps,
               (folders[c].out / "lambdaNew.txt").c_str(), sweeps,
               (folders[c].out / "invPsiNew.txt").c_str(), psi_sweeps);
    }
  }
  // Over the pooled chains' sweeps, which come first.
  const std::size_t P = static_cast<std::size_t>(s.pooled_draws);
  const std::vector<CellStats> intercept =
      SeriesStats(std::span<const double>(intercepts).first(cells * P), cells, P);
  const std::vector<CellStats> share =
      SeriesStats(std::span<const double>(shares).first(cells * P), cells, P);
  for (int g = 0; g < G; ++g) {
    for (int d = 0; d < D; ++d) {
      ParameterRow row;
      row.group = g + 1;
      row.latent = d + 1;
      std::tie(row.variable, row.category) = common.columns[d];
      const std::size_t cell = static_cast<std::size_t>(g) * D + d;
      // A continuous column's intercept in the data's units (the scale is positive, so the
      // quantiles carry over).
      const VariableInfo* var = d < s.CnsIndx ? &s.variables[s.retained[d] - 1] : nullptr;
      const auto units = [&](double x) { return var != nullptr ? InDataUnits(*var, x) : x; };
      row.intercept_mean = units(intercept[cell].mean);
      row.intercept_q05 = units(intercept[cell].q05);
      row.intercept_q95 = units(intercept[cell].q95);
      row.share_mean = share[cell].mean;
      row.share_q05 = share[cell].q05;
      row.share_q95 = share[cell].q95;
      s.parameters.push_back(row);
    }
  }
  s.latent_left_out = common.left_out;
  s.has_parameters = true;
}

/// For each group and input variable, over the relabelled sweeps in which the group is not
/// empty: the mean of a continuous variable and the share of each category of an ordinal or
/// nominal one among the observations in the group (the members_ columns). Group sums follow the
/// observations that change group from one sweep to the next; the variables go in pieces so that
/// the values kept for the quantiles stay bounded.
void SummariseProfiles(RunSummary& s, const DoubleMat& Y, const DoubleMat& sizes,
                       const Relabelling& relabel) {
  // Over the pooled chains' sweeps, which come first.
  const int N = s.N, G = s.G, T = s.pooled_draws, J = s.J_input;
  // Works through the variables in pieces, and in each piece through the sweeps. For every group
  // it keeps running sums, from which one value per cell and sweep is noted for the quantiles.
  std::vector<ProfileRow> rows;
  IntVec skipped;
  int v0 = 0;
  while (v0 < J) {
    // Variables v0 … v1 − 1 and their cells (one per continuous variable, one per category).
    IntVec offset = {0};
    int v1 = v0;
    while (v1 < J) {
      const VariableInfo& var = s.variables[v1];
      const int width = var.type == VariableType::kContinuous ? 1
                        : var.type == VariableType::kUnknown  ? 0
                                                              : var.categories;
      // The first variable of a piece is taken whatever its size, so that the outer loop moves on.
      // With G 4 and 10000 sweeps a cell needs 40000 values, and 8388608 / 40000 allows 209 cells
      // in a piece.
      if (v1 > v0 && static_cast<std::size_t>(offset.back() + width) * G * T > kProfileValues) {
        break;
      }
      // Has width 0 and so no cells; its number is kept for the note at the end.
      if (var.type == VariableType::kUnknown) skipped.push_back(var.number);
      offset.push_back(offset.back() + width);
      ++v1;
    }
    const int cells = offset.back();
    DoubleVec sums(static_cast<std::size_t>(G) * cells, 0.0);
    // A variable with missing entries: its cells are over the group's observed entries, counted
    // in `observed` (variable by variable); the others over the whole group.
    const int span_v = v1 - v0;
    std::vector<char> gaps(static_cast<std::size_t>(span_v), 0);
    for (int v = v0; v < v1; ++v) {
      for (int i = 0; i < N && gaps[v - v0] == 0; ++i) gaps[v - v0] = std::isnan(Y[i][v]) ? 1 : 0;
    }
    DoubleVec observed(static_cast<std::size_t>(G) * span_v, 0.0);
    const std::size_t width = static_cast<std::size_t>(G) * cells;  // values of one sweep
    // Filled with NaN, so that a sweep in which a group is empty is left out by SeriesStats
    // without being marked.
    DoubleVec series(width * T, kNaN);
    // -1 means not yet in a group, so the first sweep only adds observations and takes none away.
    IntVec current(static_cast<std::size_t>(N), -1);
    // Adds an observation to the sums of a group with sign 1, or takes it out with -1. A missing
    // entry changes neither the sum nor the count, so the count in `observed` matches what the sum
    // contains.
    const auto move = [&](int i, int g, double sign) {
      double* sum = sums.data() + static_cast<std::size_t>(g) * cells;
      for (int v = v0; v < v1; ++v) {
        const VariableInfo& var = s.variables[v];
        const int at = offset[v - v0];
        if (std::isnan(Y[i][v])) continue;
        observed[static_cast<std::size_t>(g) * span_v + (v - v0)] += sign;
        if (var.type == VariableType::kContinuous) {
          sum[at] += sign * Y[i][v];
        } else if (var.type != VariableType::kUnknown) {
          // A category's cell counts the group's members with that code; code 1 belongs to the
          // first cell, hence the -1.
          sum[at + static_cast<int>(Y[i][v]) - 1] += sign;
        }
      }
    };
    for (int t = 0; t < T; ++t) {
      for (int i = 0; i < N; ++i) {
        const int g = relabel.at(t, i);
        // Most of the work is saved here: an observation that stays in its group costs one
        // comparison, and the variables are visited only when it moves.
        if (g == current[i]) continue;
        if (current[i] >= 0) move(i, current[i], -1.0);
        move(i, g, 1.0);
        current[i] = g;
      }
      double* out = series.data() + static_cast<std::size_t>(t) * width;
      for (int g = 0; g < G; ++g) {
        const double n = sizes[g][t];
        if (n == 0.0) continue;
        const double* sum = sums.data() + static_cast<std::size_t>(g) * cells;
        for (int v = v0; v < v1; ++v) {
          // A variable without missing entries can be divided by the group's size; one with gaps
          // needs its own count, or the share would be too low.
          const double m =
              gaps[v - v0] != 0 ? observed[static_cast<std::size_t>(g) * span_v + (v - v0)] : n;
          for (int k = offset[v - v0]; k < offset[v - v0 + 1]; ++k) {
            // A group can have members of which none has the entry observed; its value is then
            // undefined for this sweep.
            out[static_cast<std::size_t>(g) * cells + k] = m > 0.0 ? sum[k] / m : kNaN;
          }
        }
      }
    }
    const std::vector<CellStats> stats = SeriesStats(series, width, static_cast<std::size_t>(T));
    for (int g = 0; g < G; ++g) {
      for (int v = v0; v < v1; ++v) {
        const VariableInfo& var = s.variables[v];
        const bool continuous = var.type == VariableType::kContinuous;
        for (int k = offset[v - v0]; k < offset[v - v0 + 1]; ++k) {
          const CellStats& cs = stats[static_cast<std::size_t>(g) * cells + k];
          ProfileRow row;
          row.group = g + 1;
          row.variable = var.number;
          // 0 marks a continuous variable and becomes NA in the file; categories count from 1.
          row.category = continuous ? 0 : k - offset[v - v0] + 1;
          row.members_mean = continuous ? InDataUnits(var, cs.mean) : cs.mean;
          row.members_q05 = continuous ? InDataUnits(var, cs.q05) : cs.q05;
          row.members_q95 = continuous ? InDataUnits(var, cs.q95) : cs.q95;
          rows.push_back(row);
        }
      }
    }
    v0 = v1;
  }
  // The rows were made piece by piece, with the groups inside each piece. Sorting by group with a
  // stable sort joins the pieces and keeps variables and categories in order within a group.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ProfileRow& a, const ProfileRow& b) { return a.group < b.group; });
  s.profiles = std::move(rows);
  s.has_profiles = true;
  if (!skipped.empty()) {
    s.notes.push_back("profiles.csv: " + std::to_string(skipped.size()) +
                      " removed variables of unknown type have no profile (the output folder "
                      "has no RunOptions.txt and the run folder no columns.csv).");
  }
}

/// The model's profile of each group and input variable retained in every chain, over the
/// pooled chains' relabelled sweeps in which the group is not empty: the group's intercept of a
/// continuous variable (its mean, the scores having mean 0) and P(y = k | group) of category k
/// of an ordinal or nominal one, log p(y | g) of a row whose only observed entry is that one.
/// Fills the mean, q05 and q95 of s.profiles; leaves NaN where there is no such quantity.
void SummariseModelProfiles(RunSummary& s, const std::vector<ChainFolder>& folders,
                            const Records& records, const DoubleMat& Y, const DoubleMat& sizes,
                            const Relabelling& relabel) {
  // Must run after SummariseProfiles, whose rows it completes. On this return those rows keep
  // their default values in the model's columns.
  if (const std::string missing = LoglikMissing(s, folders); !missing.empty()) {
    s.notes.push_back("profiles.csv: the model's columns (mean, q05, q95) are NA, because " +
                      missing + ".");
    return;
  }
  const int G = s.G, J = s.J_input;
  const std::size_t T = static_cast<std::size_t>(s.pooled_draws);
  // The cells of the variables retained in every chain: one per continuous variable, one per
  // category.
  IntVec offset(static_cast<std::size_t>(J), -1);
  int cells = 0, removed = 0;
  for (int v = 0; v < J; ++v) {
    const VariableInfo& var = s.variables[v];
    if (var.type == VariableType::kUnknown) continue;
    if (!var.retained) {
      ++removed;
      continue;
    }
    // The first cell of the variable within a group; -1 remains for one that has no model
    // quantity, and the last loop tests for it.
    offset[v] = cells;
    cells += var.type == VariableType::kContinuous ? 1 : var.categories;
  }
  const std::size_t width = static_cast<std::size_t>(G) * cells;  // values of one sweep
  DoubleVec series(width * T, kNaN);
  const IntVec K = DataCategories(s, Y);
  std::vector<char> retained(static_cast<std::size_t>(J), 0);
  for (int v = 0; v < J; ++v) retained[v] = s.variables[v].retained ? 1 : 0;
  for (std::size_t c = 0; c < folders.size(); ++c) {
    // The series has room for the pooled sweeps alone, and those of the other chains lie beyond
    // it.
    if (!s.chains[c].pooled) continue;
    const int first = s.chains[c].first;
    const RestrictedData m = RestrictChainData(folders[c], retained, K, Y);
    const velmora::Layout& L = m.layout;
    std::vector<double> probabilities;
    ForEachSweepModel(
        s, folders[c], c, m, records, [](int) { return true; },
        [&](int t, const ObservedLogLikelihood& model, const DoubleArray3d& lambda) {
          const std::size_t at = static_cast<std::size_t>(first + t);
          for (int g = 0; g < G; ++g) {
            // The model of a sweep is indexed by the raw label g, the result by the relabelled
            // group r.
            const int r = relabel.map[at * G + g];
            if (sizes[r][static_cast<int>(at)] == 0.0) continue;
            double* out = series.data() + at * width + static_cast<std::size_t>(r) * cells;
            for (int j = 0; j < L.J; ++j) {
              const int v = m.variable[j] - 1;
              if (j < L.CnsIndx) {
                // Entry 0 of a column is its intercept. For the continuous variables, which come
                // first, the variable's place is also its latent column.
                out[offset[v]] = lambda[g][j][0];
                continue;
              }
              const int Kj =
                  j < L.OrdIndx ? static_cast<int>(L.Kord[static_cast<std::size_t>(j - L.CnsIndx)])
                                : static_cast<int>(L.Knom[static_cast<std::size_t>(j - L.OrdIndx)]);
              probabilities.resize(static_cast<std::size_t>(Kj));
              model.CategoryProbabilities(j, g, probabilities);
              // The upper end is the smallest of three counts, which keeps both arrays within
              // bounds. If columns.csv lists 5 categories and the data reach 4, the fifth cell
              // stays NaN.
              for (int k = 1; k <= std::min({K[v], s.variables[v].categories, Kj}); ++k) {
                out[offset[v] + k - 1] = probabilities[static_cast<std::size_t>(k - 1)];
              }
            }
          }
        });
  }
  const std::vector<CellStats> stats = SeriesStats(series, width, T);
  // Finds the cells of each existing row by group, variable and category; a continuous row has
  // category 0 and uses the variable's first cell.
  for (ProfileRow& row : s.profiles) {
    const int v = row.variable - 1;
    if (offset[v] < 0) continue;
    const VariableInfo& var = s.variables[v];
    const CellStats& cs = stats[static_cast<std::size_t>(row.group - 1) * cells + offset[v] +
                                (row.category > 0 ? row.category - 1 : 0)];
    const bool continuous = var.type == VariableType::kContinuous;
    row.mean = continuous ? InDataUnits(var, cs.mean) : cs.mean;
    row.q05 = continuous ? InDataUnits(var, cs.q05) : cs.q05;
    row.q95 = continuous ? InDataUnits(var, cs.q95) : cs.q95;
  }
  if (removed > 0) {
    s.notes.push_back("profiles.csv: the model's columns (mean, q05, q95) of " +
                      std::to_string(removed) +
                      " variables removed in some chain are NA (the model has no group quantity "
                      "of them); members_mean, members_q05 and members_q95 describe them.");
  }
  // Counts groups without an observation in any pooled sweep; for these the sums and the model's
  // series are undefined throughout.
  int empty = 0;
  for (int g = 0; g < G; ++g) {
    bool occupied = false;
    for (std::size_t t = 0; t < T && !occupied; ++t) occupied = sizes[g][static_cast<int>(t)] > 0.0;
    empty += occupied ? 0 : 1;
  }
  if (empty > 0) {
    s.notes.push_back("profiles.csv: " + std::to_string(empty) +
                      " groups are empty in every sweep: their profiles are NA.");
  }
}

/// A simulation's truth, and each chain's start.
struct Truth {
  IntVec groups;
  std::set<int> separates;
  std::vector<IntVec> starts;  ///< per chain; empty without Input/ind.txt
};

/// Reads and checks the truth (before the long work, so that a bad file stops at once).
Truth ReadTruth(const RunSummary& s, const std::vector<ChainFolder>& folders,
                const std::string& truth_dir) {
  const int N = s.N;
  const fs::path dir(truth_dir);
  Truth truth;
  // The names of the true groups are free, since the adjusted Rand index compares partitions and
  // not labels; 0 is therefore allowed as well.
  truth.groups = ReadWholeNumbers(dir / "groups.txt", "the true groups", 0, kLargest);
  if (truth.groups.size() != static_cast<std::size_t>(N)) {
    StopRunF("%s holds %zu groups, but the run has N %d observations.\n",
             (dir / "groups.txt").c_str(), truth.groups.size(), N);
  }
  const IntVec separating =
      ReadWholeNumbers(dir / "separating.txt", "the separating variables", 1, kLargest);
  truth.separates = std::set<int>(separating.begin(), separating.end());
  for (const ChainFolder& folder : folders) {
    const fs::path start = folder.input / "ind.txt";
    // An empty entry is added before the file is looked for, so that starts[c] belongs to chain c
    // even when some chains have no start.
    truth.starts.emplace_back();
    if (!IsFile(start)) continue;
    truth.starts.back() = ReadWholeNumbers(start, "the starting groups 0 ... G-1", 0, s.G - 1);
    if (truth.starts.back().size() != static_cast<std::size_t>(N)) {
      StopRunF("%s holds %zu starting groups, but the run has N %d observations.\n", start.c_str(),
               truth.starts.back().size(), N);
    }
  }
  return truth;
}

/// Agreement with the true groups and the true separating variables.
void CompareWithTruth(RunSummary& s, const Records& records, const Truth& truth) {
  const int N = s.N;
  s.has_truth = true;
  s.point_ari = AdjustedRandIndex(truth.groups, s.point.labels);
  IntVec labels(static_cast<std::size_t>(N));
  double all = 0.0;
  for (std::size_t c = 0; c < s.chains.size(); ++c) {
    ChainSummary& chain = s.chains[c];
    double sum = 0.0;
    for (int t = chain.first; t < chain.first + chain.sweeps; ++t) {
      // The raw labels are enough here, because renaming the groups does not change the index. The
      // copy changes their type to the one the function takes.
      for (int i = 0; i < N; ++i) labels[i] = records.labels[static_cast<std::size_t>(t) * N + i];
      sum += AdjustedRandIndex(truth.groups, labels);
    }
    // The overall mean covers the pooled chains, weighted by their sweeps; each chain's own mean
    // is kept for all of them.
    if (chain.pooled) all += sum;
    chain.mean_ari = sum / chain.sweeps;
    if (!truth.starts[c].empty()) {
      chain.start_ari = AdjustedRandIndex(truth.groups, truth.starts[c]);
      chain.has_start = true;
    }
  }
  s.mean_ari = all / s.pooled_draws;
  // Counts over the input variables rather than taking the size of the set, so that a number
  // beyond them is not counted.
  for (int v = 1; v <= s.J_input; ++v) s.separating += truth.separates.count(v) != 0 ? 1 : 0;
  s.nonseparating = s.J_input - s.separating;
  for (int v : s.removed) {
    // `removed` means not retained in every chain. With differing selections a variable counts as
    // removed even if some chains kept it.
    if (truth.separates.count(v) != 0) {
      ++s.removed_separating;
    } else {
      ++s.removed_nonseparating;
    }
  }
  for (int v : s.retained) s.kept_nonseparating += truth.separates.count(v) == 0 ? 1 : 0;
}

/// The note on chains that kept different variables: which kept how many, how many variables
/// differ, and what that means for the outputs. It comes first among the notes.
void NoteSelections(RunSummary& s) {
  // Runs after SummariseParameters and SummariseGroups, since it speaks of the parameters that
  // were written and of the acceptance counts.
  const int C = static_cast<int>(s.chains.size());
  std::string kept;
  for (int c = 0; c < C; ++c) {
    kept += Format("%schain %d %d", c == 0 ? "" : ", ", c + 1, s.chains[c].J);
  }
  int some = 0;
  for (const VariableInfo& var : s.variables) {
    // Counts the variables kept by at least one chain but not by all.
    some += var.chains_retained > 0 && var.chains_retained < C ? 1 : 0;
  }
  std::string note = Format(
      "the chains kept different variables (%s of %d; %d retained in some chains only, see "
      "chains_retained in selection.csv): memberships, groups, profiles and the diagnostics of "
      "weights and sizes use every chain",
      kept.c_str(), s.J_input, some);
  if (s.has_parameters) {
    note += Format(
        "; parameters.csv has the %d latent columns retained in every chain and leaves out %d "
        "retained in some chains only",
        s.D, s.latent_left_out);
  }
  bool rates = false, unknown = false;
  for (const ChainSummary& chain : s.chains) {
    rates = rates || !chain.accepted.empty();
    for (int v : chain.accepted_variable) unknown = unknown || v == 0;
  }
  if (rates) {
    note += unknown ? "; acceptance rates of threshold moves of unknown variables are given per "
                      "chain only"
                    : "; the acceptance rate of an ordinal variable's threshold moves pools the "
                      "chains that kept it";
  }
  s.notes.insert(s.notes.begin(), note + ".");
}

}  // namespace

namespace {

/// The summary with the answer (point estimate, memberships, groups, profiles, parameters, the
/// diagnostics over all chains) from the chains that `pooled` marks; every chain is read,
/// checked, relabelled and compared. `scored`: the summary whose chains' log-likelihood is
/// already computed, or null.
RunSummary SummariseChains(const SummaryOptions& o, const std::vector<char>& pooled,
                           const RunSummary* scored) {
  const std::size_t C = o.output_dirs.size();
  if (C == 0) StopRun("--output-dir: the run's output folder is needed.\n");
  // The counts of logs and input folders are checked before a file is read, since later steps
  // index them by chain.
  if (!o.logs.empty() && o.logs.size() != C) {
    StopRunF(
        "--log is given %zu times for %zu output folders: give one per --output-dir, in "
        "the same order.\n",
        o.logs.size(), C);
  }
  if (o.input_dirs.size() > 1 && o.input_dirs.size() != C) {
    StopRunF(
        "--input-dir is given %zu times for %zu output folders: give it once, or once per "
        "--output-dir in the same order.\n",
        o.input_dirs.size(), C);
  }
  if (o.MaxIter && *o.MaxIter < 1) {
    StopRunF("--MaxIter %d: the number of sampling sweeps must be at least 1.\n", *o.MaxIter);
  }
  if (o.search_starts < 0) {
    StopRunF("--search-starts %d: the number of starts must be at least 0.\n", o.search_starts);
  }
  if (o.threads < 1) StopRunF("--threads %d: at least 1 thread is needed.\n", o.threads);
  if (o.loglik_sweeps < 0) {
    StopRunF("--loglik-sweeps %d: the number of sweeps to score must be at least 1.\n",
             o.loglik_sweeps);
  }

  RunSummary s;
  auto clock = std::chrono::steady_clock::now();
  // Records the time since the previous call under the given name, then restarts the clock; the
  // names therefore describe what has just ended.
  const auto step = [&](const char* name) {
    const auto now = std::chrono::steady_clock::now();
    s.seconds.emplace_back(name, std::chrono::duration<double>(now - clock).count());
    clock = now;
  };

  // Layouts.
  std::vector<ChainFolder> folders;
  for (std::size_t c = 0; c < C; ++c) {
    folders.push_back(ReadChainFolder(o.output_dirs[c]));
    folders[c].input = o.input_dirs.empty()       ? folders[c].run / "Input"
                       : o.input_dirs.size() == 1 ? fs::path(o.input_dirs[0])
                                                  : fs::path(o.input_dirs[c]);
    // Compared as the chains are read, so that chains that do not belong together stop before the
    // long records are opened. Once false, same_selection is not set back.
    if (c > 0 && !SameSelection(folders, c)) s.same_selection = false;
  }
  const Layout& layout = folders[0].layout;
  s.N = layout.N;
  s.Q = layout.Q;
  s.G = layout.G;
  // The lists of chain 1 do not overlap and SameSelection has compared the totals, so this is the
  // number of input variables for every chain.
  s.J_input = static_cast<int>(folders[0].removed.size() + folders[0].retained.size());
  const auto J_option = RunOption(folders[0], "J");
  if (J_option && *J_option != s.J_input) {
    StopRunF("%s says J %d, but VarsRetained.txt and VarsRm.txt list %d variables.\n",
             (folders[0].out / "RunOptions.txt").c_str(), *J_option, s.J_input);
  }
  for (const ChainFolder& folder : folders) {
    for (const auto& [list, file] :
         {std::pair<const IntVec&, const char*>{folder.removed, "VarsRm.txt"},
          {folder.retained, "VarsRetained.txt"}}) {
      // The numbers have been bounded by kLargest only; arrays of length J_input are indexed by
      // them from here on.
      for (int v : list) {
        if (v > s.J_input) {
          StopRunF("%s lists variable %d, but the run has %d input variables.\n",
                   (folder.out / file).c_str(), v, s.J_input);
        }
      }
    }
  }
  // The variables retained in every chain, in the columns' order, and the others.
  std::vector<int> chains_retained(static_cast<std::size_t>(s.J_input) + 1, 0);
  for (const ChainFolder& folder : folders) {
    for (int v : folder.retained) ++chains_retained[v];
  }
  if (s.same_selection) {
    s.removed = folders[0].removed;
    s.retained = folders[0].retained;
    s.J = layout.J;
    s.D = layout.D;
    s.CnsIndx = layout.CnsIndx;
    s.OrdIndx = layout.OrdIndx;
  } else {
    // Goes through chain 1's order and keeps what every chain retained. A continuous place adds to
    // both CnsIndx and OrdIndx, an ordinal one to OrdIndx alone, so the bounds fit the shortened
    // list. D cannot be known yet and is set after the columns are matched.
    for (int p = 0; p < layout.J; ++p) {
      const int v = folders[0].retained[p];
      if (chains_retained[v] != static_cast<int>(C)) continue;
      s.retained.push_back(v);
      s.CnsIndx += p < layout.CnsIndx ? 1 : 0;
      s.OrdIndx += p < layout.OrdIndx ? 1 : 0;
    }
    for (int v = 1; v <= s.J_input; ++v) {
      if (chains_retained[v] != static_cast<int>(C)) s.removed.push_back(v);
    }
    s.J = static_cast<int>(s.retained.size());
  }
  if (!o.variables_file.empty()) {
    s.loglik_variable = ReadVariablesToScore(o.variables_file, s.J_input, folders);
  }

  // Recorded sweeps: those of the pooled chains first, so that the answer's sweeps are the
  // first pooled_draws.
  Records records;
  s.chains.resize(C);
  std::vector<std::size_t> order;
  // Two passes, the pooled chains first. If only chain 2 of three is pooled and each has 100
  // sweeps, the order is 2, 1, 3, their first sweeps are 0, 100 and 200, and pooled_draws is 100.
  for (int in_pool = 1; in_pool >= 0; --in_pool) {
    for (std::size_t c = 0; c < C; ++c) {
      if ((pooled[c] != 0) == (in_pool != 0)) order.push_back(c);
    }
  }
  for (std::size_t c : order) {
    ChainSummary& chain = s.chains[c];
    chain.output_dir = folders[c].out.string();
    chain.J = folders[c].layout.J;
    chain.D = folders[c].layout.D;
    chain.CnsIndx = folders[c].layout.CnsIndx;
    chain.OrdIndx = folders[c].layout.OrdIndx;
    chain.retained = folders[c].retained;
    chain.pooled = pooled[c] != 0;
    // The running total before this chain is added is the index of its first sweep in the records;
    // the later steps find the chain's part through it.
    chain.first = s.draws;
    chain.sweeps = ReadChainRecords(folders[c], c, records);
    s.draws += chain.sweeps;
    if (chain.pooled) s.pooled_draws += chain.sweeps;
  }
  for (std::size_t c = 0; c < C; ++c) {
    if (folders[c].unfinished) s.unfinished.push_back(static_cast<int>(c));
  }
  NoteOccupiedGroups(s, records);
  step("layouts, labels, weights and sizes");

  // Variables: numbers, types, names, categories, scaling.
  s.variables.resize(static_cast<std::size_t>(s.J_input));
  // The number serves as the name until columns.csv gives a better one.
  for (int v = 1; v <= s.J_input; ++v) {
    s.variables[v - 1].number = v;
    s.variables[v - 1].name = std::to_string(v);
  }
  // SetTypes reads chains_retained, and the matching and scoring steps read `retained`, so both
  // are filled before those are called.
  for (int v = 1; v <= s.J_input; ++v) {
    s.variables[v - 1].chains_retained = chains_retained[v];
    s.variables[v - 1].retained = chains_retained[v] == static_cast<int>(C);
  }
  std::vector<bool> typed(static_cast<std::size_t>(s.J_input), false);
  SetTypes(s, folders, typed);
  // columns.csv comes first: a variable listed in scaling.csv must not have another type by then.
  // The files of chain 1 are the ones read; those of the other chains must have the same bytes.
  for (const char* name : {"columns.csv", "scaling.csv"}) {
    const fs::path first = FindRunFile(folders[0], name);
    for (std::size_t c = 1; c < C && !first.empty(); ++c) {
      const fs::path other = FindRunFile(folders[c], name);
      if (!other.empty() && ReadTextFile(other, name) != ReadTextFile(first, name)) {
        StopRunF("%s and %s differ: the chains are not runs on the same data.\n", first.c_str(),
                 other.c_str());
      }
    }
    if (first.empty()) continue;
    if (std::string(name) == "columns.csv") {
      ReadColumns(first, s.variables, typed);
      s.has_columns = true;
    } else {
      ReadScaling(first, s.variables);
      s.has_scaling = true;
    }
  }
  // Waits until both files have been read, since it compares the types from one with the rows of
  // the other.
  CheckScalingPresent(s, folders);
  DoubleMat Y;
  const fs::path data = folders[0].input / "Y.txt";
  if (IsFile(data)) {
    Y = ReadData(s, data);
    s.has_data = true;
    std::string text;
    for (std::size_t c = 1; c < C; ++c) {
      const fs::path other = folders[c].input / "Y.txt";
      // Chains that share an input folder need no comparison, and one without a Y.txt is not held
      // against the data.
      if (other == data || !IsFile(other)) continue;
      // The data are read as text at most once, and only when there is another file to compare
      // them with.
      if (text.empty()) text = ReadTextFile(data, "the data");
      if (ReadTextFile(other, "the data") != text) {
        StopRunF("%s and %s differ: the chains are not runs on the same data.\n", data.c_str(),
                 other.c_str());
      }
    }
  } else {
    s.notes.push_back("profiles.csv: not written, because there is no data: " + data.string() +
                      " is missing (give --input-dir).");
  }
  // Needs the categories of the ordinal variables, which may have come from the data just read.
  ReadLogs(s, folders, o);
  const CommonColumns common = MatchLatentColumns(s);
  // The columns common to the chains give D when the selections differ; if they cannot be matched
  // D stays as it was.
  if (!s.same_selection && common.problem.empty()) s.D = static_cast<int>(common.columns.size());
  Truth truth;
  if (!o.truth_dir.empty()) truth = ReadTruth(s, folders, o.truth_dir);
  step("names, scaling, data, logs and truth");

  // The scores do not depend on which chains are pooled, so a second pass takes them from the
  // first instead of computing them again.
  if (scored != nullptr) {
    for (std::size_t c = 0; c < C; ++c) {
      s.chains[c].loglik = scored->chains[c].loglik;
      s.chains[c].loglik_sweep = scored->chains[c].loglik_sweep;
      s.chains[c].pointwise = scored->chains[c].pointwise;
      s.chains[c].mean_loglik = scored->chains[c].mean_loglik;
    }
    s.has_loglik = true;
    s.has_pointwise = scored->has_pointwise;
    s.loglik_subset = scored->loglik_subset;
    s.loglik_variables = scored->loglik_variables;
  } else {
    ScoreSweeps(s, folders, records, Y, o);
  }
  step("log-likelihood");

  // The point estimate from the pooled chains' sweeps, and every sweep relabelled to it.
  const PartitionDraws partitions(
      std::span<const Label>(records.labels)
          .first(static_cast<std::size_t>(s.pooled_draws) * static_cast<std::size_t>(s.N)),
      s.N);
  // The search sees only the pooled sweeps, which lie at the front of the labels. Its groups then
  // give the names to which every sweep, pooled or not, is relabelled.
  s.point = SearchPointEstimate(partitions, {s.G, o.search_starts, o.seed});
  for (std::size_t c = 0; c < C; ++c) {
    const ChainSummary& chain = s.chains[c];
    // Turns the index among all draws into a chain and a sweep of that chain, both counted from 1.
    if (s.point.best.draw >= chain.first && s.point.best.draw < chain.first + chain.sweeps) {
      s.best_chain = static_cast<int>(c) + 1;
      s.best_sweep = s.point.best.draw - chain.first + 1;
    }
  }
  step("point estimate");
  Relabelling relabel;
  relabel.N = s.N;
  relabel.G = s.G;
  relabel.raw = &records.labels;
  relabel.map.resize(static_cast<std::size_t>(s.draws) * s.G);
  // How often each observation is in each relabelled group, per chain (the chains' sweeps follow
  // one another) and over all chains.
  IntMat counts(s.N, s.G);
  std::vector<IntMat> chain_counts;
  chain_counts.reserve(s.chains.size());
  for (const ChainSummary& chain : s.chains) {
    IntMat& own = chain_counts.emplace_back(s.N, s.G);
    for (int t = chain.first; t < chain.first + chain.sweeps; ++t) {
      // Returns for each raw label of the sweep its relabelled group. It is stored in the common
      // map before `at` is asked for this sweep.
      const IntVec map = RelabelSweep(
          std::span<const Label>(records.labels).subspan(static_cast<std::size_t>(t) * s.N, s.N),
          std::span<const double>(records.weights).subspan(static_cast<std::size_t>(t) * s.G, s.G),
          s.point.labels, s.point.groups);
      std::copy(map.begin(), map.end(), relabel.map.begin() + static_cast<std::ptrdiff_t>(t) * s.G);
      for (int i = 0; i < s.N; ++i) ++own[i][relabel.at(t, i)];
    }
    // The own counts of a chain are needed for the comparison of the chains in any case; the
    // memberships add up the pooled ones alone.
    if (!chain.pooled) continue;
    for (int i = 0; i < s.N; ++i) {
      for (int g = 0; g < s.G; ++g) counts[i][g] += own[i][g];
    }
  }
  for (ChainSummary& chain : s.chains) {
    chain.moves = 0;
    // Starts at the second sweep of the chain, so the step from one chain to the next is not
    // counted as movement. A chain with one sweep has 0 moves.
    for (int t = chain.first + 1; t < chain.first + chain.sweeps; ++t) {
      for (int i = 0; i < s.N; ++i) chain.moves += relabel.at(t, i) != relabel.at(t - 1, i) ? 1 : 0;
    }
    if (chain.pooled) s.moves += chain.moves;
  }
  s.membership = DoubleMat(s.N, s.G);
  int uncertain = 0;
  for (int i = 0; i < s.N; ++i) {
    double largest = 0.0;
    for (int g = 0; g < s.G; ++g) {
      s.membership[i][g] = static_cast<double>(counts[i][g]) / s.pooled_draws;
      largest = std::max(largest, s.membership[i][g]);
    }
    // The uncertainty is 1 less the largest share: memberships 0.85, 0.10 and 0.05 give 0.15 and
    // count as uncertain, 0.95 and 0.05 do not.
    uncertain += 1.0 - largest > kUncertain ? 1 : 0;
  }
  s.uncertain_share = static_cast<double>(uncertain) / s.N;
  step("relabelling and memberships");

  s.relabelling = relabel.map;
  DoubleMat weights, sizes;
  // Reads has_loglik and the scores, so it must come after the scoring; it also fills `sizes`,
  // which both profile steps use.
  SummariseGroups(s, records, relabel, weights, sizes);
  CompareChainPartitions(s, chain_counts);
  step("groups and diagnostics");
  SummariseParameters(s, folders, relabel, common);
  if (!s.same_selection) NoteSelections(s);
  step("parameters");
  if (s.has_data) {
    // Creates the profile rows that the next call completes, so the two cannot be exchanged.
    SummariseProfiles(s, Y, sizes, relabel);
    SummariseModelProfiles(s, folders, records, Y, sizes, relabel);
  }
  step("profiles");
  ReadImputed(s, folders);
  if (!o.truth_dir.empty()) CompareWithTruth(s, records, truth);
  step("truth");
  return s;
}

/// The modes of the chains: the connected components of the agreement of their point partitions
/// (adjusted Rand index at least kChainsAgree), ranked by the mean log-likelihood of their
/// chains' recorded sweeps, best first (ties, and every mode when the log-likelihood is unknown,
/// by their first chain).
std::vector<ModeSummary> FindModes(const RunSummary& s) {
  const int C = static_cast<int>(s.chains.size());
  // Each chain points to another of its mode, or to itself if it is the root. `find` follows these
  // links and shortens them on the way.
  IntVec root(static_cast<std::size_t>(C));
  for (int c = 0; c < C; ++c) root[c] = c;
  const auto find = [&](int c) {
    while (root[c] != c) c = root[c] = root[root[c]];
    return c;
  };
  for (const ChainAgreement& pair : s.agreement) {
    if (pair.ari >= kChainsAgree) {
      const int a = find(pair.chain_a - 1), b = find(pair.chain_b - 1);
      // The smaller chain number becomes the root. Agreement is passed on: if 1 agrees with 2 and
      // 2 with 3, the three are one mode even where 1 and 3 do not agree directly.
      root[std::max(a, b)] = std::min(a, b);
    }
  }
  std::vector<ModeSummary> modes;
  std::map<int, std::size_t> mode_of_root;
  for (int c = 0; c < C; ++c) {
    // A new root opens the next mode; since the chains are visited in rising order, the modes
    // start out ordered by their first chain.
    const auto [it, added] = mode_of_root.emplace(find(c), modes.size());
    if (added) modes.emplace_back();
    modes[it->second].chains.push_back(c + 1);
  }
  if (s.has_loglik) {
    for (ModeSummary& mode : modes) {
      // Averages over the scored sweeps of the mode and not over its chains' means: 100 sweeps at
      // -10 and 300 at -14 give -13.
      double total = 0.0;
      long long sweeps = 0;
      for (int c : mode.chains) {
        for (double x : s.chains[c - 1].loglik) total += x;
        sweeps += static_cast<long long>(s.chains[c - 1].loglik.size());
      }
      mode.mean_loglik = total / static_cast<double>(sweeps);
    }
    std::stable_sort(modes.begin(), modes.end(), [](const ModeSummary& a, const ModeSummary& b) {
      return a.mean_loglik > b.mean_loglik;
    });
    // The modes are sorted by now, so modes[0] is the best and gets 0; the others get a value of 0
    // or more.
    for (ModeSummary& mode : modes) mode.behind_best = modes[0].mean_loglik - mode.mean_loglik;
  }
  return modes;
}

/// What a diagnostics row measures, in words: "the weight of group 2", "the log-likelihood".
std::string QuantityWords(const std::string& quantity, int group) {
  if (quantity == "occupied") return "the number of occupied groups";
  if (quantity == "loglik") return "the log-likelihood";
  return "the " + quantity + " of group " + std::to_string(group);
}

/// "1", "1 and 3", "1, 2 and 4".
std::string ChainWords(const IntVec& chains) {
  std::string words;
  for (std::size_t k = 0; k < chains.size(); ++k) {
    // The last chain is joined by "and" and the ones before it by commas; a list of one has
    // neither.
    words += (k == 0 ? "" : k + 1 == chains.size() ? " and " : ", ") + std::to_string(chains[k]);
  }
  return words;
}

/// A sign without its words.
MixingSign MakeSign(std::string kind, bool warning, std::string quantity, int group, IntVec chains,
                    double value, double threshold) {
  MixingSign sign;
  sign.kind = std::move(kind);
  sign.warning = warning;
  sign.quantity = std::move(quantity);
  sign.group = group;
  sign.chains = std::move(chains);
  sign.value = value;
  sign.threshold = threshold;
  return sign;
}

}  // namespace

/// The signs that the chains have not mixed, in order of weight, from the chains' agreement and
/// the diagnostics over all chains; sets `signs`, `settled`, `mixed`, `mixing_problem` and
/// `draws_needed`.
///
/// (1) Two chains whose point partitions have an adjusted Rand index below kChainsAgree found
/// different modes: a statement about the answer itself. (2) Fewer than 6 recorded sweeps per
/// chain leave R-hat and ESS undefined. (3) R-hat above `rhat_max` of the label-invariant
/// quantities: the log-likelihood, the number of occupied groups, the weights and sizes of the
/// relabelled groups (infinite when each chain keeps a value of its own). (4) A bulk or tail ESS
/// below `ess_min` per chain. Independent draws give an ESS about their number, with scatter, so
/// a bar is judged only on chains of at least twice as many recorded sweeps; with fewer, a note
/// asks for more instead of a failure. Either way the number asked for is what the draws'
/// efficiency so far needs to reach the bar. (5) A chain in which no observation ever changed
/// group: a note, since its memberships tell nothing about how sure they are. Quantities that
/// never change (R-hat and ESS undefined) are left out. When the chains agree on the groups and
/// the log-likelihood's R-hat is within the bar, (3) and (4) of the groups' sizes, weights and
/// number are notes.
void JudgeMixing(RunSummary& s, const SummaryOptions& o) {
  s.rhat_max = o.rhat_max;
  s.ess_min = o.ess_min;
  // Starts from an empty list, so the signs describe the diagnostics and the agreement that `s`
  // holds at this moment. The agreement must have its final value before the call.
  s.signs.clear();
  s.draws_needed = 0;
  const int C = static_cast<int>(s.chains.size()), n = s.diagnostic_sweeps;
  const ChainAgreement* worst = nullptr;
  for (const ChainAgreement& pair : s.agreement) {
    if (pair.ari < kChainsAgree && (worst == nullptr || pair.ari < worst->ari)) worst = &pair;
  }
  if (worst != nullptr) {
    MixingSign sign = MakeSign("modes", true, "ari", 0, {worst->chain_a, worst->chain_b},
                               worst->ari, kChainsAgree);
    sign.message = Format(
        "chains %d and %d found different groups (adjusted Rand index of their point "
        "partitions %.3f)",
        worst->chain_a, worst->chain_b, worst->ari);
    s.signs.push_back(sign);
  }
  std::vector<const DiagnosticRow*> rows;
  double loglik_rhat = kNaN;
  for (const DiagnosticRow& row : s.diagnostics) {
    // Keeps the rows over all chains. Acceptance rates have no R-hat or ESS and are left out.
    if (row.chain != 0 || row.quantity == "acceptance") continue;
    rows.push_back(&row);
    if (row.quantity == "loglik") {
      // Without a log-likelihood this stays NaN, the comparison for `settled` fails, and the signs
      // of the groups remain warnings.
      loglik_rhat = row.apart ? std::numeric_limits<double>::infinity() : row.rhat;
    }
  }
  // Chains that agree on the groups and on the log-likelihood have found one answer. A few
  // observations that keep a group of their own in each chain still move the R-hat and ESS of the
  // groups' sizes and weights (a size that differs by one observation between chains that each
  // hold it still); those are then notes, with how far the chains' means are apart.
  const bool settled =
      C > 1 && worst == nullptr && !s.agreement.empty() && loglik_rhat <= o.rhat_max;
  s.settled = settled;
  // How far the chains' means of one quantity lie apart. With no row of a single chain the start
  // values remain, hi is below lo, and the result is NaN.
  const auto spread = [&](const DiagnosticRow& all) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const DiagnosticRow& row : s.diagnostics) {
      if (row.chain > 0 && row.quantity == all.quantity && row.group == all.group) {
        lo = std::min(lo, row.mean);
        hi = std::max(hi, row.mean);
      }
    }
    return hi >= lo ? hi - lo : kNaN;
  };
  // With so few sweeps the two tests in the other branch have nothing to work on, so one sign
  // replaces them.
  if (n < 6 && !rows.empty()) {
    MixingSign sign = MakeSign("sweeps", true, "sweeps", 0, {}, static_cast<double>(n), 6.0);
    sign.message = Format("only %d recorded sweeps per chain", n);
    s.signs.push_back(sign);
  } else {
    std::vector<MixingSign> rhat, ess;
    for (const DiagnosticRow* row : rows) {
      const std::string what = QuantityWords(row->quantity, row->group);
      if (row->apart || row->rhat > o.rhat_max) {
        const double value = row->apart ? std::numeric_limits<double>::infinity() : row->rhat;
        // A sign on the groups becomes a note once the chains have settled, but one on the
        // log-likelihood stays a warning.
        MixingSign sign = MakeSign("rhat", !(settled && row->quantity != "loglik"), row->quantity,
                                   row->group, {}, value, o.rhat_max);
        sign.chain_spread = spread(*row);
        sign.message = std::isinf(value) ? "each chain keeps its own value of " + what
                                         : Format("R-hat of %s: %.3f", what.c_str(), row->rhat);
        rhat.push_back(sign);
      }
      // Takes the smaller of the two. The comparison is negated so that an undefined tail ESS
      // selects the bulk one; if that is undefined too, the test below is false and no sign is
      // made.
      const bool bulk = !(row->ess_tail < row->ess_bulk);
      const double smallest = bulk ? row->ess_bulk : row->ess_tail;
      if (smallest < o.ess_min * C) {
        const bool judged = n >= 2.0 * o.ess_min;
        MixingSign sign = MakeSign(judged ? "ess" : "few_draws",
                                   judged && !(settled && row->quantity != "loglik"), row->quantity,
                                   row->group, {}, smallest, o.ess_min * C);
        sign.chain_spread = spread(*row);
        sign.ess = bulk ? "bulk" : "tail";
        sign.message = Format("%s ESS of %s: %.0f", sign.ess.c_str(), what.c_str(), smallest);
        ess.push_back(sign);
        // Draws per chain that reach the bar at this efficiency, and at least twice the bar.
        const double per_draw = smallest / (static_cast<double>(n) * C);
        // Example: bar 100 per chain, 4 chains of 500 sweeps and an ESS of 200. The ESS per draw
        // is 200 / 2000 = 0.1, so 100 / 0.1 = 1000 sweeps per chain are asked for, which is more
        // than twice the bar. The lower limit on per_draw avoids a division by zero.
        const double needed = std::max(2.0 * o.ess_min, o.ess_min / std::max(per_draw, 1e-9));
        // Rounded up to a multiple of 10 and capped before the cast, since a tiny efficiency would
        // give a number beyond int. The largest need among the quantities is kept.
        s.draws_needed =
            std::max(s.draws_needed, static_cast<int>(std::min(1e9, std::ceil(needed / 10) * 10)));
      }
    }
    // The worst first: the largest R-hat, the smallest ESS.
    std::stable_sort(rhat.begin(), rhat.end(),
                     [](const MixingSign& a, const MixingSign& b) { return a.value > b.value; });
    std::stable_sort(ess.begin(), ess.end(),
                     [](const MixingSign& a, const MixingSign& b) { return a.value < b.value; });
    // The order of insertion is the order of weight: the modes are in the list already, R-hat
    // follows, then ESS. The first warning in it becomes the reason given for the whole run.
    s.signs.insert(s.signs.end(), rhat.begin(), rhat.end());
    s.signs.insert(s.signs.end(), ess.begin(), ess.end());
  }
  // A log-likelihood that has not mixed because it still drifts within the chains (their own
  // split R-hat above the bar too): the burn-in was too short, which the note says.
  const bool loglik_warned = std::any_of(s.signs.begin(), s.signs.end(), [](const MixingSign& x) {
    return x.kind == "rhat" && x.warning && x.quantity == "loglik";
  });
  IntVec drifting;
  double drift = 0.0;
  for (const DiagnosticRow& row : s.diagnostics) {
    if (loglik_warned && row.chain > 0 && row.quantity == "loglik" && row.rhat > o.rhat_max) {
      drifting.push_back(row.chain);
      drift = std::max(drift, row.rhat);
    }
  }
  if (!drifting.empty()) {
    MixingSign sign = MakeSign("drift", false, "loglik", 0, drifting, drift, o.rhat_max);
    sign.message = Format("the log-likelihood drifts within chain%s %s (split R-hat up to %.3f)",
                          drifting.size() > 1 ? "s" : "", ChainWords(drifting).c_str(), drift);
    s.signs.push_back(sign);
  }
  IntVec still;
  for (int c = 0; c < C; ++c) {
    // A chain with a single sweep has no step in which an observation could move, so it is not
    // called stuck.
    if (s.chains[c].moves == 0 && s.chains[c].sweeps > 1) still.push_back(c + 1);
  }
  if (!still.empty()) {
    MixingSign sign = MakeSign("stuck", false, "moves", 0, still, 0.0, 0.0);
    sign.message = still.size() == static_cast<std::size_t>(C) && C > 1
                       ? std::string("no observation changed group in any chain")
                       : Format("no observation changed group in chain%s %s",
                                still.size() > 1 ? "s" : "", ChainWords(still).c_str());
    s.signs.push_back(sign);
  }
  // Only warnings make the chains count as not mixed; a list of notes alone leaves `mixed` true
  // and the reason empty.
  s.mixed = true;
  s.mixing_problem.clear();
  for (const MixingSign& sign : s.signs) {
    if (!sign.warning) continue;
    s.mixed = false;
    s.mixing_problem = sign.message;
    break;
  }
}

RunSummary SummariseRuns(const SummaryOptions& o) {
  const std::size_t C = o.output_dirs.size();
  // The first pass pools every chain. It supplies the agreement, the scores and the modes on which
  // the choice below rests.
  RunSummary s = SummariseChains(o, std::vector<char>(C, 1), nullptr);
  s.pool_all = o.pool_all;
  s.modes = FindModes(s);
  // Narrowing the answer needs a ranking, so without a log-likelihood, with a single mode or with
  // --pool all the first pass is the result.
  const bool best_only = !o.pool_all && s.has_loglik && s.modes.size() > 1;
  if (!best_only) {
    for (std::size_t m = 0; m < s.modes.size(); ++m) {
      for (int c : s.modes[m].chains) s.chains[c - 1].mode = static_cast<int>(m) + 1;
    }
    JudgeMixing(s, o);
    return s;
  }
  // The answer again, from the best mode's chains; the chains' comparison, their scores and the
  // modes stay those of every chain pooled, from which the modes were found.
  std::vector<char> pooled(C, 0);
  // The modes are ranked, so the first is the best; its chains count from 1 and the marks from 0.
  for (int c : s.modes[0].chains) pooled[static_cast<std::size_t>(c) - 1] = 1;
  // The records are read again because the pooled chains must lie in front; the scores are handed
  // over through `s`.
  RunSummary best = SummariseChains(o, pooled, &s);
  best.pool_all = false;
  best.modes = std::move(s.modes);
  for (ModeSummary& mode : best.modes) mode.pooled = false;
  best.modes[0].pooled = true;
  for (std::size_t m = 0; m < best.modes.size(); ++m) {
    // Numbers the modes by rank, counted from 1, so mode 1 is the one whose chains make up the
    // answer.
    for (int c : best.modes[m].chains) best.chains[c - 1].mode = static_cast<int>(m) + 1;
  }
  // The second pass compared the chains after relabelling to a different point estimate. The
  // partitions and agreement of the first pass are put back, so that they match the modes derived
  // from them.
  for (std::size_t c = 0; c < C; ++c) best.chains[c].point = s.chains[c].point;
  best.agreement = std::move(s.agreement);
  best.groups_differ = true;
  best.mixed = false;
  best.mixing_problem = s.mixing_problem;
  for (const auto& [name, seconds] : s.seconds) best.seconds.emplace_back(name, seconds);
  // Comes last because it reads the agreement that was just replaced; it also sets `mixed` and
  // `mixing_problem` for good.
  JudgeMixing(best, o);
  return best;
}

// -----------------------------------------------------------------------------------------------
// The report

namespace {

/// The report's lines on mixing after the answer (the modes' warning leads the report): R-hat,
/// then the effective sample size, then chains whose memberships never move; each names the
/// quantity, its figure and the threshold, the worst first, and says what to do.
std::string FormatMixingSigns(const RunSummary& s) {
  std::string text;
  const int C = static_cast<int>(s.chains.size());
  // The signs of a kind: the warnings, or (warning false) the notes.
  const auto of_kind = [&](const char* kind, bool warning = true) {
    std::vector<const MixingSign*> signs;
    for (const MixingSign& sign : s.signs) {
      if (sign.kind == kind && sign.warning == warning) signs.push_back(&sign);
    }
    return signs;
  };
  // The worst sign, and the next few named after it.
  const auto others = [](const std::vector<const MixingSign*>& signs, auto&& figure) {
    std::string list;
    const std::size_t shown = std::min<std::size_t>(signs.size(), 4);
    for (std::size_t k = 1; k < shown; ++k) {
      list += (k == 1 ? "; also " : ", ") + QuantityWords(signs[k]->quantity, signs[k]->group) +
              " " + figure(*signs[k]);
    }
    if (signs.size() > shown) list += Format(" and %zu more", signs.size() - shown);
    return list;
  };
  if (const auto few = of_kind("sweeps"); !few.empty()) {
    text += Format(
        "WARNING: chains have not mixed: only %d recorded sweeps per chain, too few to judge "
        "(R-hat and ESS need at least 6; an ESS of %g per chain needs at least %g): run "
        "longer or record more sweeps (--Thin)\n",
        s.diagnostic_sweeps, s.ess_min, 2 * s.ess_min);
  }
  if (const auto rhat = of_kind("rhat"); !rhat.empty()) {
    const MixingSign& worst = *rhat[0];
    const std::string what = QuantityWords(worst.quantity, worst.group);
    const std::string also = others(rhat, [](const MixingSign& x) {
      return std::isinf(x.value) ? std::string("Inf") : Format("%.3f", x.value);
    });
    // When the figures stand in brackets of their own, the first two characters, "; ", of the list
    // are skipped; for the infinite case they join it to what is already in the brackets.
    text += "WARNING: chains have not mixed: " +
            (std::isinf(worst.value)
                 ? Format("each chain keeps its own value of %s (R-hat Inf, above %g%s)",
                          what.c_str(), s.rhat_max, also.c_str())
                 : Format("R-hat of %s is %.3f, above %g%s%s%s", what.c_str(), worst.value,
                          s.rhat_max, also.empty() ? "" : " (",
                          also.empty() ? "" : also.c_str() + 2, also.empty() ? "" : ")")) +
            ": run longer or compare more chains (diagnostics.csv)\n";
  }
  const auto ess_figure = [](const MixingSign& x) {
    return Format("%s %.0f", x.ess.c_str(), x.value);
  };
  if (const auto ess = of_kind("ess"); !ess.empty()) {
    const MixingSign& worst = *ess[0];
    text += Format(
        "WARNING: effective sample size too small: %s ESS of %s is %.0f, below %g (%g per chain "
        "of %d%s): the draws are too autocorrelated for their intervals; at this efficiency "
        "record at least %d sweeps per chain (diagnostics.csv)\n",
        worst.ess.c_str(), QuantityWords(worst.quantity, worst.group).c_str(), worst.value,
        worst.threshold, s.ess_min, C, others(ess, ess_figure).c_str(), s.draws_needed);
  }
  // Chains that agree on the groups and the log-likelihood: the groups' R-hat and ESS as notes,
  // with how far apart the chains' means are.
  const auto agreeing = [&](const std::vector<const MixingSign*>& signs, const std::string& sign,
                            const std::string& advice) {
    const MixingSign& worst = *signs[0];
    const std::string what = QuantityWords(worst.quantity, worst.group);
    const char* unit = worst.quantity == "size"       ? " observations"
                       : worst.quantity == "occupied" ? " groups"
                                                      : "";
    // The reason is written out in the first note of this sort. A second one finds it in the text
    // so far and refers back to it.
    const std::string why =
        text.find("Note: the chains agree on the groups") != std::string::npos
            ? "Note: for the same reason, " + sign
            : Format(
                  "Note: the chains agree on the groups (adjusted Rand index at least %.1f for "
                  "every pair) and on the log-likelihood (R-hat at most %g), but %s: a few "
                  "observations are grouped differently in each chain",
                  kChainsAgree, s.rhat_max, sign.c_str());
    return why + Format(", and the chains' means of %s differ by %.3g%s%s (diagnostics.csv)\n",
                        what.c_str(), worst.chain_spread, unit, advice.c_str());
  };
  // "the weight of group 1 1.020" after the first: the others' words and figures, in brackets.
  const auto bracketed = [](const std::string& also) {
    // Drops the leading "; " for use inside brackets, and leaves an empty list without brackets.
    return also.empty() ? also : " (" + also.substr(2) + ")";
  };
  if (const auto rhat = of_kind("rhat", false); !rhat.empty()) {
    const MixingSign& worst = *rhat[0];
    const std::string also = others(rhat, [](const MixingSign& x) {
      return std::isinf(x.value) ? std::string("Inf") : Format("%.3f", x.value);
    });
    text += agreeing(
        rhat,
        Format("R-hat of %s is %s, above %g", QuantityWords(worst.quantity, worst.group).c_str(),
               std::isinf(worst.value) ? "Inf" : Format("%.3f", worst.value).c_str(), s.rhat_max) +
            bracketed(also),
        "");
  }
  if (const auto ess = of_kind("ess", false); !ess.empty()) {
    const MixingSign& worst = *ess[0];
    text += agreeing(
        ess,
        Format("the %s ESS of %s is %.0f, below %g", worst.ess.c_str(),
               QuantityWords(worst.quantity, worst.group).c_str(), worst.value, worst.threshold) +
            bracketed(others(ess, ess_figure)),
        Format("; record at least %d sweeps per chain for tighter intervals of them",
               s.draws_needed));
  }
  // These signs come from chains too short for the bar to be judged, so the text asks for more
  // sweeps and does not call the chains unmixed.
  if (const auto few = of_kind("few_draws", false); !few.empty()) {
    const MixingSign& worst = *few[0];
    text += Format(
        "Note: too few recorded draws to judge the effective sample size: %d per chain, where an "
        "ESS of %g per chain needs at least %g (%s ESS of %s is %.0f of %g%s): record at "
        "least %d per chain\n",
        s.diagnostic_sweeps, s.ess_min, 2 * s.ess_min, worst.ess.c_str(),
        QuantityWords(worst.quantity, worst.group).c_str(), worst.value, worst.threshold,
        others(few, ess_figure).c_str(), s.draws_needed);
  }
  // JudgeMixing makes at most one sign of this kind and lists the chains in it, so the first
  // element is enough.
  if (const auto drift = of_kind("drift", false); !drift.empty()) {
    const MixingSign& sign = *drift[0];
    const bool one = sign.chains.size() == 1;
    text += Format(
        "Note: the log-likelihood drifts within chain%s %s (%s own split R-hat %s%.3f, above %g): "
        "%s had not settled when sampling began; lengthen --Burnin (loglik.csv has each chain's "
        "trace)\n",
        one ? "" : "s", ChainWords(sign.chains).c_str(), one ? "its" : "their", one ? "" : "up to ",
        sign.value, s.rhat_max, one ? "the chain" : "the chains");
  }
  if (const auto stuck = of_kind("stuck", false); !stuck.empty()) {
    const MixingSign& sign = *stuck[0];
    // Tells whether the whole set of chains stood still, in which case the sentence needs no list.
    const bool every = static_cast<int>(sign.chains.size()) == C;
    text += every ? std::string(
                        "Note: no observation changed group from one recorded sweep to the next "
                        "in any chain: memberships that never move say nothing about how sure "
                        "they are")
                  : Format(
                        "Note: no observation changed group from one recorded sweep to the next "
                        "in chain%s %s: its memberships say nothing about how sure they are",
                        sign.chains.size() > 1 ? "s" : "", ChainWords(sign.chains).c_str());
    text +=
        " (run longer, try --allocation marginal or collapsed, or compare chains from other "
        "starts)\n";
  }
  return text;
}

}  // namespace

// Builds the report from `s` alone and changes nothing. What could make the answer misleading
// comes ahead of the table of groups; the weaker signs, the selection and the run's dimensions
// follow.
std::string FormatSummary(const RunSummary& s) {
  std::string text;
  const int C = static_cast<int>(s.chains.size());
  int pooled_chains = 0;
  for (const ChainSummary& chain : s.chains) pooled_chains += chain.pooled ? 1 : 0;
  // Worked out from the marks of the chains, so it is true exactly when SummariseRuns narrowed the
  // answer to some of them.
  const bool best_only = pooled_chains < C;
  const auto chain_list = [](const IntVec& chains) {
    std::string list;
    for (int c : chains) list += (list.empty() ? "" : " ") + std::to_string(c);
    return list;
  };
  // Chains that found different modes: which found which, and how far apart they are, first.
  if (s.has_loglik && s.modes.size() > 1) {
    text += Format(
        "Modes: the chains found %zu different partitions (chains whose point partitions have an "
        "adjusted Rand index of at least %.1f, linked, are one mode), ranked by the mean "
        "log-likelihood of their recorded sweeps:",
        s.modes.size(), kChainsAgree);
    for (std::size_t m = 0; m < s.modes.size(); ++m) {
      const ModeSummary& mode = s.modes[m];
      text += Format("%s mode %zu (chain%s %s) %.4f", m == 0 ? "" : ";", m + 1,
                     mode.chains.size() > 1 ? "s" : "", chain_list(mode.chains).c_str(),
                     mode.mean_loglik);
      if (m > 0) text += Format(", %.4f below mode 1", mode.behind_best);
    }
    text += " (modes.csv)\n";
    text += best_only
                ? "The answer below is mode 1's alone, from chain" +
                      std::string(s.modes[0].chains.size() > 1 ? "s " : " ") +
                      chain_list(s.modes[0].chains) +
                      ": the other chains are left out of the point estimate, memberships, "
                      "groups, profiles and parameters (--pool all pools every chain)\n"
                : std::string(
                      "The answer below pools every chain (--pool all), the modes' partitions "
                      "together\n");
  }
  // Chains that found different groups make the pooled groups below no answer: said first.
  if (s.groups_differ && best_only) {
    text += "WARNING: chains have not mixed: " + s.mixing_problem +
            ": the groups below are those of mode 1's chains only; run longer or compare more "
            "chains (every pair of chains in chain_agreement.csv)\n";
  } else if (s.groups_differ) {
    text += "WARNING: chains have not mixed: " + s.mixing_problem +
            ": the groups below pool partitions that differ; run longer or compare more chains "
            "(every pair of chains in chain_agreement.csv)\n";
  }
  std::string of_chains;
  if (best_only) {
    IntVec pooled;
    for (int c = 0; c < C; ++c) {
      if (s.chains[c].pooled) pooled.push_back(c + 1);
    }
    of_chains =
        Format(" of %d of the %d chains (%s)", pooled_chains, C, chain_list(pooled).c_str());
  } else if (C > 1) {
    of_chains = Format(" of %d chains", C);
  }
  text += Format(
      "Groups: %d in the point estimate (the run allows G %d); N %d observations, %d "
      "recorded sweeps%s\n",
      s.point.groups, s.G, s.N, s.pooled_draws, of_chains.c_str());
  text += "  group  estimate  weight (90% interval)     size over sweeps (90% interval)\n";
  for (int g = 0; g < s.G; ++g) {
    const GroupSummary& gs = s.groups[g];
    text += Format("  %5d  %8d  %.3f (%.3f to %.3f)     %.1f (%.0f to %.0f)\n", g + 1,
                   gs.point_size, gs.weight.mean, gs.weight.q05, gs.weight.q95, gs.size.mean,
                   gs.size.q05, gs.size.q95);
  }
  // The share was made by dividing a count by N. Multiplying back can land just below the whole
  // number, so it is rounded and not cut.
  const int uncertain = static_cast<int>(std::lround(s.uncertain_share * s.N));
  text += Format(
      "Uncertain memberships: %d of %d observations (%.1f%%) have an uncertainty "
      "above 0.1 (1 - their largest group probability)\n",
      uncertain, s.N, 100.0 * s.uncertain_share);
  text += Format(
      "Point estimate: expected Variation of Information %.4f bits, Binder loss %.4f; "
      "best recorded partition (chain %d, recorded sweep %d): %.4f bits, %.4f\n",
      s.point.loss.vi, s.point.loss.binder, s.best_chain, s.best_sweep, s.point.best.loss.vi,
      s.point.best.loss.binder);
  text += FormatMixingSigns(s);
  for (int c : s.unfinished) {
    const ChainSummary& chain = s.chains[static_cast<std::size_t>(c)];
    text += Format(
        "WARNING: chain %d (%s) has not finished (its folder holds checkpoint.bin): only its "
        "%d recorded sweeps so far are summarised; continue it with velmora --resume\n",
        c + 1, chain.output_dir.c_str(), chain.sweeps);
  }
  // Selection by type.
  int kept[3] = {0, 0, 0}, all[3] = {0, 0, 0};
  for (const VariableInfo& var : s.variables) {
    const int k = var.type == VariableType::kContinuous ? 0
                  : var.type == VariableType::kOrdinal  ? 1
                  : var.type == VariableType::kNominal  ? 2
                                                        : -1;
    // A variable of unknown type belongs to none of the three pairs of counts, so these can add up
    // to less than the number of input variables.
    if (k < 0) continue;
    ++all[k];
    kept[k] += var.retained ? 1 : 0;
  }
  if (s.same_selection) {
    text += Format(
        "Selection: %zu of %d variables removed, %zu retained (continuous %d of %d, "
        "ordinal %d of %d, nominal %d of %d retained)\n",
        s.removed.size(), s.J_input, s.retained.size(), kept[0], all[0], kept[1], all[1], kept[2],
        all[2]);
    text += s.removed.empty() ? std::string("Variables removed: none\n")
                              : "Variables removed (" + std::to_string(s.removed.size()) +
                                    "):" + NameList(s, s.removed, "selection.csv") + "\n";
    text += "Variables retained (" + std::to_string(s.retained.size()) +
            "):" + NameList(s, s.retained, "selection.csv") + "\n";
  } else {
    // The removed variables are split in two: kept by no chain, and kept by some. Together they
    // are s.removed.
    IntVec none, some;
    for (const VariableInfo& var : s.variables) {
      if (var.chains_retained == 0) none.push_back(var.number);
      if (var.chains_retained > 0 && !var.retained) some.push_back(var.number);
    }
    std::string kept_by;
    for (int c = 0; c < C; ++c) {
      // The first chain carries the word "kept" and the others are shortened: "chain 1 kept 12,
      // chain 2 14".
      kept_by += Format(c == 0 ? "chain %d kept %d" : ", chain %d %d", c + 1, s.chains[c].J);
    }
    text += Format(
        "Selection: the chains disagree (%s of %d variables): %zu retained in every chain "
        "(continuous %d of %d, ordinal %d of %d, nominal %d of %d), %zu in some chains only, "
        "%zu in none\n",
        kept_by.c_str(), s.J_input, s.retained.size(), kept[0], all[0], kept[1], all[1], kept[2],
        all[2], some.size(), none.size());
    text += "Variables retained in some chains only (" + std::to_string(some.size()) +
            "):" + NameList(s, some, "selection.csv") + " (chains_retained in selection.csv)\n";
    text += none.empty() ? std::string("Variables removed in every chain: none\n")
                         : "Variables removed in every chain (" + std::to_string(none.size()) +
                               "):" + NameList(s, none, "selection.csv") + "\n";
    text += "Variables retained in every chain (" + std::to_string(s.retained.size()) +
            "):" + NameList(s, s.retained, "selection.csv") + "\n";
  }
  text += Format(
      "Diagnostics over %d chain%s of %d sweeps: largest R-hat %.3f, smallest bulk "
      "ESS %.0f, smallest tail ESS %.0f (diagnostics.csv)\n",
      pooled_chains, pooled_chains > 1 ? "s" : "", s.diagnostic_sweeps, s.largest_rhat,
      s.smallest_bulk, s.smallest_tail);
  if (s.has_loglik) {
    text += Format(
        "Log-likelihood of the observed data (%d variables %s), mean over %s:", s.loglik_variables,
        s.loglik_variable.empty() ? "retained in every chain" : "listed by --variables",
        s.loglik_subset ? "the scored sweeps (--loglik-sweeps)" : "the recorded sweeps");
    for (int c = 0; c < C; ++c) {
      text += Format("%s chain %d %.4f", c == 0 ? "" : ",", c + 1, s.chains[c].mean_loglik);
    }
    text += " (loglik.csv)\n";
  }
  // Threshold moves.
  DoubleVec rates;
  bool any_log = false;
  for (const DiagnosticRow& row : s.diagnostics) {
    // Takes the rates pooled over the chains, one per variable, and leaves out those without a
    // known number of sweeps.
    if (row.quantity == "acceptance" && row.chain == 0 && !std::isnan(row.mean)) {
      rates.push_back(row.mean);
    }
  }
  for (const ChainSummary& chain : s.chains) any_log = any_log || chain.has_log;
  if (!any_log) {
    text += "Threshold moves: not summarised (no --log, and no velmora.log in the run folder)\n";
  } else if (!rates.empty()) {
    text += Format(
        "Threshold moves accepted per sampling sweep (%zu variables): min %.3f median "
        "%.3f max %.3f\n",
        rates.size(), *std::min_element(rates.begin(), rates.end()), Median(rates),
        *std::max_element(rates.begin(), rates.end()));
  } else {
    // There was a log but no rate. Counts without a rate are explained chain by chain below, so
    // "none" is said only if no chain had a count.
    bool counts = false;
    for (const ChainSummary& chain : s.chains) counts = counts || !chain.accepted.empty();
    if (!counts) {
      text += "Threshold moves: none (no ordinal variable with more than two categories)\n";
    }
  }
  for (int c = 0; c < C; ++c) {
    const ChainSummary& chain = s.chains[c];
    if (chain.MaxIter == 0 && !chain.accepted.empty()) {
      text += Format(
          "Threshold moves%s: %zu acceptance counts in %s, but no rates: the number "
          "of sampling sweeps is unknown (%s has no RunOptions.txt; give --MaxIter)\n",
          C > 1 ? Format(" of chain %d", c + 1).c_str() : "", chain.accepted.size(),
          chain.log.c_str(), chain.output_dir.c_str());
    }
  }
  if (s.has_truth) {
    text += Format(
        "Adjusted Rand index with the true groups: point estimate %.4f; recorded "
        "sweeps %.4f (mean over %d)",
        s.point_ari, s.mean_ari, s.pooled_draws);
    // With one chain the start fits on the same line; with several, each chain gets a line of its
    // own.
    if (C == 1 && s.chains[0].has_start) text += Format("; start %.4f", s.chains[0].start_ari);
    text += "\n";
    if (C > 1) {
      for (int c = 0; c < C; ++c) {
        const ChainSummary& chain = s.chains[c];
        text += Format("  chain %d: recorded sweeps %.4f", c + 1, chain.mean_ari);
        if (chain.has_start) text += Format("; start %.4f", chain.start_ari);
        text += "\n";
      }
    }
    text += Format(
        "Selection against the truth%s: non-separating variables removed %d and kept "
        "%d (of %d); separating variables removed %d (of %d)\n",
        s.same_selection ? "" : " (kept: retained in every chain; removed: in some chain)",
        s.removed_nonseparating, s.kept_nonseparating, s.nonseparating, s.removed_separating,
        s.separating);
  }
  // One set of dimensions describes the run only if the selections agree; otherwise each chain's
  // own reduced layout is given.
  if (s.same_selection) {
    text += Format(
        "Run: N %d, J %d, D %d, Q %d, G %d, CnsIndx %d, OrdIndx %d after the selection; "
        "%d recorded sweeps\n",
        s.N, s.J, s.D, s.Q, s.G, s.CnsIndx, s.OrdIndx, s.draws);
  } else {
    text += Format("Run: N %d, Q %d, G %d; after the selection", s.N, s.Q, s.G);
    for (int c = 0; c < C; ++c) {
      const ChainSummary& chain = s.chains[c];
      text += Format("%s chain %d J %d, D %d, CnsIndx %d, OrdIndx %d", c == 0 ? "" : ";", c + 1,
                     chain.J, chain.D, chain.CnsIndx, chain.OrdIndx);
    }
    text += Format("; %d recorded sweeps\n", s.draws);
  }
  if (s.has_missing) {
    text += Format(
        "Missing entries: %d in the data (continuous %d, ordinal %d, nominal %d), drawn in "
        "every sweep; imputed.csv gives the %zu of retained variables (means, category "
        "shares)\n",
        s.missing[0] + s.missing[1] + s.missing[2], s.missing[0], s.missing[1], s.missing[2],
        s.imputed.size());
  }
  for (const std::string& note : s.notes) text += "Note: " + note + "\n";
  return text;
}

// -----------------------------------------------------------------------------------------------
// The CSV files

namespace {

std::string Whole(int value) {
  return std::to_string(value);
}
std::string WholeOrNA(int value) {
  // 0 is the mark for "does not apply" in groups, variables and categories, which count from 1.
  return value > 0 ? std::to_string(value) : "NA";
}

std::string VariableName(const RunSummary& s, int variable) {
  return variable > 0 ? CsvField(s.variables[variable - 1].name) : "NA";
}

std::string CategoryLabel(const RunSummary& s, int variable, int category) {
  if (variable <= 0 || category <= 0) return "NA";
  const VariableInfo& var = s.variables[variable - 1];
  // A category beyond the known labels is named by its code, so the field is not left empty.
  return category <= static_cast<int>(var.labels.size()) ? CsvField(var.labels[category - 1])
                                                         : Whole(category);
}

}  // namespace

// Builds the files in memory first and writes them afterwards, so an error while a table is put
// together leaves an earlier summary in the folder untouched. Files of an earlier summary that
// this one does not have are removed at the end.
SummaryFiles WriteSummaryFiles(const RunSummary& s, const std::string& dir) {
  const fs::path folder(dir);
  std::error_code ec;
  // The error code is not looked at; the test for a folder below decides, and so one that existed
  // before is as good as a new one.
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder, ec)) {
    StopRunF("--write-dir %s: the folder cannot be created.\n", folder.c_str());
  }
  std::vector<std::pair<std::string, std::string>> files;

  // Each observation's id refers to the user's file (ids.csv of the run folder).
  const std::vector<std::string> ids =
      ReadObservationIds(ParentFolder(s.chains.front().output_dir).string(), s.N);
  std::string text;
  std::vector<std::string> header = {"observation", "id", "point", "uncertainty"};
  for (int g = 1; g <= s.G; ++g) header.push_back("p" + std::to_string(g));
  AppendCsvRecord(text, header);
  for (int i = 0; i < s.N; ++i) {
    const auto p = s.membership.row(i);
    // Groups and observations count from 0 inside the program and from 1 in the files.
    std::vector<std::string> f = {Whole(i + 1), CsvField(ids[i]), Whole(s.point.labels[i] + 1),
                                  CsvNumber(1.0 - *std::max_element(p.begin(), p.end()))};
    for (double x : p) f.push_back(CsvNumber(x));
    AppendCsvRecord(text, f);
  }
  files.emplace_back("membership.csv", std::move(text));

  // The string was moved from just above and its content is unspecified after that; clear gives it
  // a known empty state for the next table.
  text.clear();
  AppendCsvRecord(text, {"group", "weight_mean", "weight_sd", "weight_q05", "weight_q50",
                         "weight_q95", "size_mean", "size_sd", "size_q05", "size_q50", "size_q95",
                         "weight_rhat", "weight_ess_bulk", "weight_ess_tail"});
  for (int g = 0; g < s.G; ++g) {
    const GroupSummary& gs = s.groups[g];
    AppendCsvRecord(text,
                    {Whole(g + 1), CsvNumber(gs.weight.mean), CsvNumber(gs.weight.sd),
                     CsvNumber(gs.weight.q05), CsvNumber(gs.weight.q50), CsvNumber(gs.weight.q95),
                     CsvNumber(gs.size.mean), CsvNumber(gs.size.sd), CsvNumber(gs.size.q05),
                     CsvNumber(gs.size.q50), CsvNumber(gs.size.q95), CsvNumber(gs.weight_rhat),
                     CsvNumber(gs.weight_ess_bulk), CsvNumber(gs.weight_ess_tail)});
  }
  files.emplace_back("groups.csv", std::move(text));

  if (s.has_profiles) {
    text.clear();
    AppendCsvRecord(text, {"group", "variable", "name", "type", "category", "label", "mean", "q05",
                           "q95", "members_mean", "members_q05", "members_q95"});
    for (const ProfileRow& row : s.profiles) {
      AppendCsvRecord(text, {Whole(row.group), Whole(row.variable), VariableName(s, row.variable),
                             TypeName(s.variables[row.variable - 1].type), WholeOrNA(row.category),
                             CategoryLabel(s, row.variable, row.category), CsvNumber(row.mean),
                             CsvNumber(row.q05), CsvNumber(row.q95), CsvNumber(row.members_mean),
                             CsvNumber(row.members_q05), CsvNumber(row.members_q95)});
    }
    files.emplace_back("profiles.csv", std::move(text));
  }

  if (!s.imputed.empty()) {
    text.clear();
    AppendCsvRecord(
        text, {"observation", "id", "variable", "name", "type", "category", "label", "value"});
    for (const ImputedRow& row : s.imputed) {
      const std::string type = TypeName(s.variables[row.variable - 1].type);
      const std::string id = CsvField(ids[static_cast<std::size_t>(row.observation) - 1]);
      // A continuous entry has no shares and takes one row with its mean; a categorical one takes
      // a row per category in the loop below.
      if (row.shares.empty()) {
        AppendCsvRecord(
            text, {Whole(row.observation), id, Whole(row.variable), VariableName(s, row.variable),
                   type, "NA", "NA", CsvNumber(row.mean)});
      }
      for (std::size_t k = 0; k < row.shares.size(); ++k) {
        const int category = static_cast<int>(k) + 1;
        AppendCsvRecord(text, {Whole(row.observation), id, Whole(row.variable),
                               VariableName(s, row.variable), type, Whole(category),
                               CategoryLabel(s, row.variable, category), CsvNumber(row.shares[k])});
      }
    }
    files.emplace_back("imputed.csv", std::move(text));
  }

  if (s.has_parameters) {
    text.clear();
    AppendCsvRecord(text,
                    {"group", "latent", "variable", "name", "category", "label", "intercept_mean",
                     "intercept_q05", "intercept_q95", "share_mean", "share_q05", "share_q95"});
    for (const ParameterRow& row : s.parameters) {
      AppendCsvRecord(
          text, {Whole(row.group), Whole(row.latent), WholeOrNA(row.variable),
                 VariableName(s, row.variable), WholeOrNA(row.category),
                 CategoryLabel(s, row.variable, row.category), CsvNumber(row.intercept_mean),
                 CsvNumber(row.intercept_q05), CsvNumber(row.intercept_q95),
                 CsvNumber(row.share_mean), CsvNumber(row.share_q05), CsvNumber(row.share_q95)});
    }
    files.emplace_back("parameters.csv", std::move(text));
  }

  text.clear();
  AppendCsvRecord(text, {"chain", "quantity", "group", "variable", "name", "mean", "rhat",
                         "ess_bulk", "ess_tail", "geweke_z"});
  for (const DiagnosticRow& row : s.diagnostics) {
    AppendCsvRecord(text,
                    {row.chain > 0 ? Whole(row.chain) : "all", row.quantity, WholeOrNA(row.group),
                     WholeOrNA(row.variable), VariableName(s, row.variable), CsvNumber(row.mean),
                     CsvNumber(row.rhat), CsvNumber(row.ess_bulk), CsvNumber(row.ess_tail),
                     CsvNumber(row.geweke_z)});
  }
  files.emplace_back("diagnostics.csv", std::move(text));

  if (s.chains.size() > 1) {
    text.clear();
    AppendCsvRecord(text, {"chain_a", "chain_b", "ari"});
    for (const ChainAgreement& pair : s.agreement) {
      AppendCsvRecord(text, {Whole(pair.chain_a), Whole(pair.chain_b), CsvNumber(pair.ari)});
    }
    files.emplace_back("chain_agreement.csv", std::move(text));
  }

  if (s.has_loglik) {
    text.clear();
    AppendCsvRecord(text, {"chain", "sweep", "loglik"});
    for (std::size_t c = 0; c < s.chains.size(); ++c) {
      const DoubleVec& loglik = s.chains[c].loglik;
      for (std::size_t t = 0; t < loglik.size(); ++t) {
        // Uses the stored sweep number and not the position t, because with --loglik-sweeps the
        // scores belong to sweeps spread over the chain.
        AppendCsvRecord(text, {Whole(static_cast<int>(c) + 1), Whole(s.chains[c].loglik_sweep[t]),
                               CsvNumber(loglik[t])});
      }
    }
    files.emplace_back("loglik.csv", std::move(text));
  }

  if (s.has_pointwise) {
    text.clear();
    std::vector<std::string> fields = {"chain", "sweep"};
    for (int i = 1; i <= s.N; ++i) fields.push_back("y" + std::to_string(i));
    AppendCsvRecord(text, fields);
    const std::size_t N = static_cast<std::size_t>(s.N);
    for (std::size_t c = 0; c < s.chains.size(); ++c) {
      const ChainSummary& chain = s.chains[c];
      for (std::size_t t = 0; t < chain.loglik_sweep.size(); ++t) {
        fields = {Whole(static_cast<int>(c) + 1), Whole(chain.loglik_sweep[t])};
        for (std::size_t i = 0; i < N; ++i) fields.push_back(CsvNumber(chain.pointwise[t * N + i]));
        AppendCsvRecord(text, fields);
      }
    }
    files.emplace_back("pointwise.csv", std::move(text));
  }

  text.clear();
  AppendCsvRecord(text, {"mode", "chains", "mean_loglik", "behind_best", "pooled"});
  for (std::size_t m = 0; m < s.modes.size(); ++m) {
    const ModeSummary& mode = s.modes[m];
    std::string chains;
    for (int c : mode.chains) chains += (chains.empty() ? "" : " ") + Whole(c);
    AppendCsvRecord(text, {Whole(static_cast<int>(m) + 1), chains, CsvNumber(mode.mean_loglik),
                           CsvNumber(mode.behind_best), mode.pooled ? "TRUE" : "FALSE"});
  }
  files.emplace_back("modes.csv", std::move(text));

  text.clear();
  AppendCsvRecord(text, {"sign", "severity", "kind", "measure", "quantity", "group", "chains",
                         "value", "threshold", "message"});
  for (std::size_t k = 0; k < s.signs.size(); ++k) {
    const MixingSign& sign = s.signs[k];
    // The kinds that speak of a quantity from the diagnostics. For the others the quantity field
    // would just repeat the measure, and it is given as NA.
    const bool of_quantity = sign.kind == "rhat" || sign.kind == "ess" ||
                             sign.kind == "few_draws" || sign.kind == "drift";
    const std::string measure = sign.kind == "modes"                          ? "ari"
                                : sign.kind == "sweeps"                       ? "sweeps"
                                : sign.kind == "stuck"                        ? "moves"
                                : sign.kind == "rhat" || sign.kind == "drift" ? "rhat"
                                                                              : "ess_" + sign.ess;
    std::string chains;
    for (int c : sign.chains) chains += (chains.empty() ? "" : " ") + Whole(c);
    // The threshold of a "stuck" sign is a placeholder set by JudgeMixing, so it is written as NA
    // and not as 0.
    AppendCsvRecord(
        text,
        {Whole(static_cast<int>(k) + 1), sign.warning ? "warning" : "note", sign.kind, measure,
         of_quantity ? sign.quantity : "NA", sign.group > 0 ? Whole(sign.group) : "NA",
         chains.empty() ? "NA" : chains, CsvNumber(sign.value),
         sign.kind == "stuck" ? "NA" : CsvNumber(sign.threshold), CsvField(sign.message)});
  }
  files.emplace_back("warnings.csv", std::move(text));

  // Retained in every chain, and in how many chains.
  text.clear();
  AppendCsvRecord(text, {"variable", "name", "type", "retained", "chains_retained"});
  for (const VariableInfo& var : s.variables) {
    AppendCsvRecord(text, {Whole(var.number), CsvField(var.name), TypeName(var.type),
                           var.retained ? "TRUE" : "FALSE", Whole(var.chains_retained)});
  }
  files.emplace_back("selection.csv", std::move(text));

  text.clear();
  AppendCsvRecord(text, {"chain", "sweep", "label", "group"});
  for (std::size_t c = 0; c < s.chains.size(); ++c) {
    const ChainSummary& chain = s.chains[c];
    for (int t = 0; t < chain.sweeps; ++t) {
      for (int g = 0; g < s.G; ++g) {
        // The row pairs the raw label, counted from 0 as in indNew.txt, with the group counted
        // from 1 as in the other tables. With it a reader can carry the chain's own records over
        // to the summary's groups.
        const int group = s.relabelling[static_cast<std::size_t>(chain.first + t) * s.G + g];
        AppendCsvRecord(text,
                        {Whole(static_cast<int>(c) + 1), Whole(t + 1), Whole(g), Whole(group + 1)});
      }
    }
  }
  files.emplace_back("relabelling.csv", std::move(text));

  // The report for people, beside the files for programs.
  files.emplace_back("summary.txt", FormatSummary(s));

  SummaryFiles done;
  for (const auto& [name, content] : files) {
    // Done in the order in which the tables were added, and each name is noted, since the clean-up
    // below must not touch these.
    WriteFileWhole(folder / name, content);
    done.written.push_back(name);
  }
  // An earlier summary in the folder (of two chains, say, where this one has one) would leave
  // files that no longer belong to the others.
  for (const char* name : kSummaryFiles) {
    if (std::find(done.written.begin(), done.written.end(), name) != done.written.end()) continue;
    const fs::path file = folder / name;
    // Looks at the entry itself and does not follow a link, so a link of that name is removed and
    // its target is left alone.
    const fs::file_status status = fs::symlink_status(file, ec);
    // Nothing to remove, or a folder that happens to have the name; remove would delete an empty
    // folder, which was not made by a summary.
    if (!fs::exists(status) || fs::is_directory(status)) continue;
    fs::remove(file, ec);
    if (ec) {
      StopRunF("--write-dir %s: cannot remove %s of an earlier summary: %s.\n", folder.c_str(),
               file.c_str(), ec.message().c_str());
    }
    done.removed.push_back(name);
  }
  return done;
}

}  // namespace velmora::tools
