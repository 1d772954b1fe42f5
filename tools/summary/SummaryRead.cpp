// Reading and checking a run's folders: each chain's dimensions, options and record files, the
// recorded labels, weights and sizes, the names and scaling of the variables, the data, the
// imputed entries, the logs and a simulation's truth.
#include "summary/SummaryInternal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

#include "base/RunError.h"
#include "common/Csv.h"
#include "common/ToolsCommon.h"
#include "files/FileOps.h"
#include "run/RunOptions.h"
#include "summary/RecordReader.h"

namespace velmora::tools {

using namespace summary_detail;

namespace {

// Upper bound, 1073741824, for the options, dimensions, variable numbers and category codes that
// come from files. It fits an int, so a value checked against it can be cast to int without loss.
constexpr int kLargest = 1 << 30;

}  // namespace

// Returns the whole file as one string, bytes unchanged, and stops the run if it cannot. An empty
// file is no error and gives an empty string. The error_code form makes a path that cannot be
// examined count as missing instead of throwing.
std::string summary_detail::ReadTextFile(const fs::path& fn, const std::string& what) {
  std::error_code ec;
  if (!fs::is_regular_file(fn, ec)) {
    StopRunF("Cannot read %s: %s is missing or not a file.\n", what.c_str(), fn.c_str());
  }
  std::ifstream in(fn, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // This has to come after the read, because bad() reports an error met while the characters were
  // being pulled in. A failed open shows up in is_open().
  if (in.bad() || !in.is_open()) StopRunF("Cannot read %s: %s.\n", what.c_str(), fn.c_str());
  return text;
}

// Formats as printf does, in two passes: the first only measures, the second writes into a string
// of that size. For "%d" and 123 the length is 3, the buffer holds 4 characters with the closing
// null, and pop_back leaves "123".
std::string summary_detail::Format(const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  // The measuring pass uses up args, so the writing pass needs its own copy, and each of the two
  // lists needs its own va_end.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // vsnprintf returns a negative length on an encoding error. Taking at least 0 keeps the size
  // from wrapping round to a huge number, and the buffer always has room for the null.
  std::string text(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.pop_back();
  return text;
}

bool summary_detail::IsFile(const fs::path& fn) {
  std::error_code ec;
  return fs::is_regular_file(fn, ec);
}

namespace {

/// The numbers of `fn`, each a whole number from `lowest` to `highest`.
IntVec ReadWholeNumbers(const fs::path& fn, const std::string& what, int lowest, int highest) {
  const DoubleVec numbers = ReadAllNumbers(fn, what);
  IntVec values;
  values.reserve(numbers.size());
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    const double x = numbers[k];
    // The bounds are ints, so a number that passes can be cast below without overflow. The message
    // counts numbers from 1, hence k + 1.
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
  long long value = 0;
  const char* end = text.data() + text.size();
  // from_chars accepts no leading blank and no plus sign, and the ptr test refuses anything left
  // over: "12" gives 12, while "12x", "" and a number too large for long long give nothing. Text
  // that may carry blanks has to go through Trim first.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Removes blanks at both ends, including the carriage return that getline leaves on a line ended
// in the Windows way. Blanks inside the text stay.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// One chain's folder

std::uintmax_t summary_detail::RecordLimit(const ChainFolder& chain, const std::string& name) {
  // Only FindCompleteSweeps enters limits, so a finished chain, or a file that was absent then,
  // gets the largest value, which means the file is read to its end.
  const auto it = chain.limits.find(name);
  return it != chain.limits.end() ? it->second : std::numeric_limits<std::uintmax_t>::max();
}

namespace {

/// The record files of a chain, with the lines of one recorded sweep in each (a vector block
/// writes one value per line, a matrix block one row per line).
std::vector<std::pair<std::string, std::size_t>> RecordFileLines(const Layout& l,
                                                                 bool group_precisions) {
  std::vector<std::pair<std::string, std::size_t>> files = {
      {"thetaNew.txt", l.N}, {"piNew.txt", l.G},     {"indNew.txt", l.N},
      {"ngNew.txt", l.G},    {"lambdaNew.txt", l.G}, {"ZbarStore.txt", l.D}};
  // A file is expected only when the layout has variables for it: this one needs at least one
  // ordinal variable, and invPsiNew.txt at least one continuous one.
  if (l.OrdIndx > l.CnsIndx) files.emplace_back("GamNew.txt", l.OrdIndx);
  if (l.CnsIndx > 0) {
    // With CnsIndx 4 and G 3, a sweep takes 12 lines when each group has its own precisions and 4
    // when the groups share them.
    files.emplace_back("invPsiNew.txt",
                       static_cast<std::size_t>(l.CnsIndx) * (group_precisions ? l.G : 1));
  }
  return files;
}

/// An unfinished chain's sweeps: those that every record file of its folder holds whole, so
/// that a block still being written, and the blocks that one file holds before the others, are
/// left out.
void FindCompleteSweeps(ChainFolder& chain) {
  std::vector<std::pair<std::string, std::vector<std::uintmax_t>>> ends;
  // Starts at the largest value so that the first file found sets the minimum. A record file that
  // does not exist is passed over and does not lower the count.
  std::size_t sweeps = std::numeric_limits<std::size_t>::max();
  for (const auto& [name, lines] :
       RecordFileLines(chain.layout, RecordsGroupPrecisions(chain.out))) {
    if (!IsFile(chain.out / name)) continue;
    ends.emplace_back(name, BlockEnds(chain.out / name, lines));
    sweeps = std::min(sweeps, ends.back().second.size());
  }
  // The test for no files must stand beside the test for zero: without any file, sweeps still
  // holds its huge starting value and would look like a success.
  if (ends.empty() || sweeps == 0) {
    StopRunF(
        "%s holds an unfinished run (checkpoint.bin) that has not recorded a whole sweep yet: "
        "there is nothing to summarise.\n",
        chain.out.c_str());
  }
  // Every file is cut at the same sweep. If three files hold 12, 11 and 12 whole blocks, sweeps is
  // 11 and each limit is the end of its own 11th block, offsets[10]. The readers get these limits
  // through RecordLimit.
  for (const auto& [name, offsets] : ends) chain.limits[name] = offsets[sweeps - 1];
}

/// Stops unless the record file `fn` of a finished chain ends with a line end: every block ends
/// with one, so a file without it was cut in the middle of a number or a line.
void CheckRecordEnd(const fs::path& fn) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(fn, ec);
  // An empty file has no last byte to look at. For the weights, sizes and labels, ReadChainRecords
  // reports that no sweep was recorded.
  if (ec || size == 0) return;
  std::FILE* file = std::fopen(fn.c_str(), "rb");
  // EOF differs from a line end, so a file that cannot be opened or positioned is stopped below as
  // well.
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

/// The lines of a file.
std::uintmax_t CountLines(const fs::path& fn) {
  std::FILE* file = std::fopen(fn.c_str(), "rb");
  if (file == nullptr) return 0;
  std::uintmax_t lines = 0;
  char piece[1 << 16];
  // Reads 64 KiB at a time, so that a long record file is never held in memory as a whole. Only
  // line ends are counted; ReadChainFolder has run CheckRecordEnd before, so the last line has
  // one.
  for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, file)) > 0;) {
    lines += static_cast<std::uintmax_t>(std::count(piece, piece + n, '\n'));
  }
  std::fclose(file);
  return lines;
}

/// Stops when a finished chain's invPsiNew.txt holds the precisions of the other form than the
/// run's --precisions (RunOptions.txt) says: as many recorded sweeps of the other form as
/// piNew.txt holds weights, and not of its own.
void CheckPrecisionsForm(const ChainFolder& chain) {
  const Layout& l = chain.layout;
  const fs::path psi = chain.out / "invPsiNew.txt", pi = chain.out / "piNew.txt";
  // With a single group both forms have the same number of lines and cannot be told apart, and
  // without continuous variables there are no precisions to compare.
  if (l.CnsIndx == 0 || l.G < 2 || !IsFile(psi) || !IsFile(pi)) return;
  const bool group = RecordsGroupPrecisions(chain.out);
  // piNew.txt has one line per weight, so its lines divided by G are the recorded sweeps. With 100
  // sweeps, CnsIndx 4 and G 3, the group form has 1200 lines and the shared form 400.
  const std::uintmax_t sweeps = CountLines(pi) / static_cast<std::uintmax_t>(l.G);
  const std::uintmax_t own = static_cast<std::uintmax_t>(l.CnsIndx) * (group ? l.G : 1);
  const std::uintmax_t other = static_cast<std::uintmax_t>(l.CnsIndx) * (group ? 1 : l.G);
  const std::uintmax_t lines = CountLines(psi);
  // Only a count that fits the other form exactly is refused here. A count that fits neither form
  // says nothing about the option, so it passes this check.
  if (lines == sweeps * own || lines != sweeps * other) return;
  StopRunF(
      "%s holds %ju precisions per recorded sweep (the form of --precisions %s), but the run's "
      "RunOptions.txt says precisions = %s, with %ju per sweep: the records are not of this "
      "run.\n",
      psi.c_str(), other, group ? "shared" : "group", group ? "group" : "shared", own);
}

/// The seven dimensions of "FinalIndices.txt": pairs of a name and a whole number.
Layout ReadFinalIndices(const fs::path& fn) {
  std::istringstream words(ReadTextFile(fn, "the dimensions after the selection"));
  Layout s;
  const std::pair<const char*, int*> fields[] = {{"N", &s.N},
                                                 {"J", &s.J},
                                                 {"D", &s.D},
                                                 {"Q", &s.Q},
                                                 {"G", &s.G},
                                                 {"CnsIndx", &s.CnsIndx},
                                                 {"OrdIndx", &s.OrdIndx}};
  // The names must come in this order, each followed by its number. The pointers lead into s, so
  // storing through value fills the layout that is returned.
  for (const auto& [name, value] : fields) {
    std::string word, number;
    if (!(words >> word >> number) || word != name) {
      StopRunF("%s is malformed: expected the line \"%s <number>\".\n", fn.c_str(), name);
    }
    const auto parsed = ParseWhole(number);
    if (!parsed || *parsed < 0 || *parsed > kLargest) {
      StopRunF("%s is malformed: %s is \"%s\", not a whole number.\n", fn.c_str(), name,
               number.c_str());
    }
    *value = static_cast<int>(*parsed);
  }
  // Requires CnsIndx <= OrdIndx <= J <= D, with negative numbers already refused above: 2, 5, 7
  // and 11 pass. ReducedType relies on this order. N and G must be at least 1 because the record
  // readers divide by them.
  if (s.N < 1 || s.G < 1 || s.Q < 1 || s.CnsIndx > s.OrdIndx || s.OrdIndx > s.J || s.J > s.D ||
      s.D < s.OrdIndx) {
    StopRunF(
        "%s is malformed: the dimensions N %d, J %d, D %d, Q %d, G %d, CnsIndx %d, OrdIndx "
        "%d do not fit together.\n",
        fn.c_str(), s.N, s.J, s.D, s.Q, s.G, s.CnsIndx, s.OrdIndx);
  }
  // Checked here, before ReadChainRecords casts label values up to G - 1 to the type Label.
  if (s.G > kMaxLabels) {
    StopRunF("%s: G %d groups; the summary handles at most %d.\n", fn.c_str(), s.G, kMaxLabels);
  }
  return s;
}

}  // namespace

// Gives nothing both when the folder has no RunOptions.txt and when the file lacks the option, and
// callers then skip the comparison or use a default. An option that is present but negative, too
// large or not a whole number stops the run.
std::optional<int> summary_detail::RunOption(const ChainFolder& chain, const char* name) {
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

fs::path summary_detail::ParentFolder(const std::string& dir) {
  fs::path p = fs::absolute(fs::path(dir)).lexically_normal();
  // A trailing slash leaves an empty last part, and the parent of "/w/out/run1/" would be
  // "/w/out/run1" itself. Dropping that part first makes "out/run1" and "out/run1/" both give
  // "/w/out".
  if (p.filename().empty()) p = p.parent_path();
  return p.parent_path();
}

// Reads what describes a chain and checks that its files belong together, leaving the recorded
// values to ReadChainRecords. The order matters: the dimensions come first because the variable
// lists, the options and the record files are all checked against them. The input member is not
// assigned here, though FindRunFile and ReadTruth use it.
ChainFolder summary_detail::ReadChainFolder(const std::string& dir) {
  ChainFolder chain;
  chain.out = dir;
  std::error_code ec;
  if (!fs::is_directory(chain.out, ec)) {
    StopRunF("The output folder %s does not exist.\n", chain.out.c_str());
  }
  chain.run = ParentFolder(dir);
  // Must come before ReadFinalIndices, which would stop with a plain message about a missing file
  // instead of saying that the run is still selecting its variables.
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
  // Position p in this list is the variable at place p of the reduced layout. Equal lengths let
  // later code index retained with any p below J.
  if (chain.retained.size() != static_cast<std::size_t>(chain.layout.J)) {
    StopRunF("%s is malformed: it lists %zu variables, but the run kept J %d.\n",
             (chain.out / "VarsRetained.txt").c_str(), chain.retained.size(), chain.layout.J);
  }
  const std::set<int> retained(chain.retained.begin(), chain.retained.end());
  for (int v : chain.removed) {
    // SameSelection adds the lengths of the two lists to get the number of input variables, so a
    // variable in both would be counted twice.
    if (retained.count(v) != 0) {
      StopRunF("%s and %s both list variable %d.\n", (chain.out / "VarsRm.txt").c_str(),
               (chain.out / "VarsRetained.txt").c_str(), v);
    }
  }
  if (IsFile(chain.out / "RunOptions.txt")) {
    chain.options = ReadRunOptions(chain.out / "RunOptions.txt");
    chain.has_options = true;
    // As the sampler reads a configuration file: a name that is no option, or a value with a
    // stray word after it, is refused with its line.
    RunConfig config;
    std::vector<std::string> args = {"velmora-summary", "--config",
                                     (chain.out / "RunOptions.txt").string()};
    // argv points into the strings of args, so args must stay alive and unchanged until
    // ParseOptions has returned.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    try {
      ParseOptions(static_cast<int>(argv.size()), argv.data(), config);
    } catch (const RunError& error) {
      std::string text = error.what();
      // A message that already speaks of the configuration file is passed on as it is. Other
      // messages are rewritten below so that they name RunOptions.txt and, where possible, the
      // line.
      if (text.find("configuration file") != std::string::npos) throw;
      // The 7 characters are "Error: ", removed so that the text reads on after "is malformed: ".
      if (text.starts_with("Error: ")) text.erase(0, 7);
      // The line of the option the message names ("--alpha must be ...").
      std::string where;
      if (text.starts_with("--")) {
        // For "--alpha must be ..." the first blank is at position 7, so 5 characters from
        // position 2 give "alpha". If no separator is found, the length is huge and substr takes
        // the rest of the text.
        const std::string name = text.substr(2, text.find_first_of(" ,:") - 2);
        std::istringstream lines(ReadTextFile(chain.out / "RunOptions.txt", "the options"));
        int number = 0;
        for (std::string line; std::getline(lines, line);) {
          ++number;
          const auto eq = line.find('=');
          // The loop does not end at the first match, so when an option is given more than once
          // the last of its lines is named.
          if (eq != std::string::npos && Trim(line.substr(0, eq)) == name) {
            where = ", line " + std::to_string(number);
          }
        }
      }
      StopRunF("%s%s is malformed: %s", (chain.out / "RunOptions.txt").c_str(), where.c_str(),
               text.c_str());
    }
    // A default-constructed RunConfig supplies the default beta1 and beta2. The flag is true only
    // for group precisions with both at these values, whether they were left out of the file or
    // written there.
    const RunConfig defaults;
    chain.group_with_default_prior = config.precisions == Precisions::kGroup &&
                                     config.beta1 == defaults.beta1 &&
                                     config.beta2 == defaults.beta2;
    // Only N, G and Q are compared, because the selection leaves them as they are. J, D, CnsIndx
    // and OrdIndx in the options describe the input data, whereas FinalIndices.txt gives them
    // after variables were removed.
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
  // checkpoint.bin marks a run still in progress. Its files may end in the middle of a block and
  // are limited to whole common sweeps, whereas a finished run's files must end cleanly and are
  // refused if they do not.
  chain.unfinished = IsFile(chain.out / "checkpoint.bin");
  if (chain.unfinished) {
    FindCompleteSweeps(chain);
  } else {
    for (const auto& [name, lines] :
         RecordFileLines(chain.layout, RecordsGroupPrecisions(chain.out))) {
      if (IsFile(chain.out / name)) CheckRecordEnd(chain.out / name);
    }
    CheckPrecisionsForm(chain);
  }
  return chain;
}

// Compares chain c (0-based) with the first chain. True means the same variables in the same order
// and the same reduced layout, and false means the same kind of run with another selection. Chains
// that cannot come from the same data and model stop the run instead of returning.
bool summary_detail::SameSelection(const std::vector<ChainFolder>& chains, std::size_t c) {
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
  // Chains may split the input variables differently, but the total must agree: 8 retained and 2
  // removed match 7 and 3.
  const std::size_t va = a.retained.size() + a.removed.size();
  const std::size_t vb = b.retained.size() + b.removed.size();
  if (va != vb) {
    refuse("VarsRetained.txt and VarsRm.txt list " + std::to_string(va) + " and " +
           std::to_string(vb) + " input variables");
  }
  for (const char* name : {"J", "D", "CnsIndx", "OrdIndx"}) {
    const auto x = RunOption(a, name), y = RunOption(b, name);
    // Compared only when both chains recorded the option, so folders without RunOptions.txt are
    // not refused for that.
    if (x && y && *x != *y) {
      refuse(differ("RunOptions.txt", name, *x, *y) + " (the layout of the input data)");
    }
  }
  // The retained lists are compared in order, since the order gives each variable its place in the
  // reduced layout. The removed lists are compared as sets, as their order has no such meaning.
  const bool same_variables =
      a.retained == b.retained && std::set<int>(a.removed.begin(), a.removed.end()) ==
                                      std::set<int>(b.removed.begin(), b.removed.end());
  if (!same_variables && std::set<int>(a.retained.begin(), a.retained.end()) ==
                             std::set<int>(b.retained.begin(), b.retained.end())) {
    StopRunF(
        "Chains 1 (%s) and %zu (%s) keep the same variables but have different reduced "
        "layouts: VarsRetained.txt lists them in another order. They are not runs on the same "
        "data and model; summarise them separately.\n",
        a.out.c_str(), c + 1, b.out.c_str());
  }
  if (!same_variables) return false;
  // Equal lists of variables can still be divided differently into continuous, ordinal and nominal
  // places, or take another number of dimensions, so the layout is compared as well.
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

namespace {

/// The type that chain `chain`'s reduced layout gives to its retained variable at place p.
VariableType ReducedType(const ChainFolder& chain, int p) {
  // Places count from 0 and run through the continuous, then the ordinal, then the nominal
  // variables. With CnsIndx 2 and OrdIndx 5, places 0 and 1 are continuous, 2 to 4 ordinal and the
  // rest nominal.
  return p < chain.layout.CnsIndx   ? VariableType::kContinuous
         : p < chain.layout.OrdIndx ? VariableType::kOrdinal
                                    : VariableType::kNominal;
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Recorded sweeps

namespace {

/// Blocks of `size` values in a record file: their number, at least 1.
int RecordedBlocks(const fs::path& fn, std::size_t count, int size, const char* block) {
  // An empty file needs its own test, since 0 divides evenly by any size and would pass as zero
  // blocks. With a size of 3, 300 numbers give 100 blocks and 301 stop the run.
  if (count == 0) StopRunF("%s is empty: the run recorded no sweep.\n", fn.c_str());
  if (count % static_cast<std::size_t>(size) != 0) {
    StopRunF("%s is malformed: it holds %zu numbers, not a whole number of blocks of %d (%s).\n",
             fn.c_str(), count, size, block);
  }
  return static_cast<int>(count / static_cast<std::size_t>(size));
}

}  // namespace

int summary_detail::ReadChainRecords(const ChainFolder& chain, std::size_t c, Records& records) {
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
    // isfinite is needed because a NaN fails both comparisons and would otherwise pass.
    if (!std::isfinite(pi[k]) || pi[k] < 0.0 || pi[k] > 1.0) {
      StopRunF("%s is malformed: number %zu is %g, not a weight from 0 to 1.\n", pi_file.c_str(),
               k + 1, pi[k]);
    }
  }
  // The weights of a sweep sum to 1 but for the rounding of their twelve written decimals.
  const double tolerance = G * (0.5e-12 + 1e-15);
  // Each weight can be off by half a unit in its twelfth decimal, and a little is added for the
  // summation itself. For G 4 the sum may therefore differ from 1 by about 2e-12.
  for (int t = 0; t < sweeps; ++t) {
    double total = 0.0;
    for (int g = 0; g < G; ++g) total += pi[static_cast<std::size_t>(t) * G + g];
    if (!(std::fabs(total - 1.0) <= tolerance)) {
      StopRunF(
          "%s is damaged: the %d weights of recorded sweep %d (lines %d to %d) sum to %.15g, "
          "not 1.\n",
          pi_file.c_str(), G, t + 1, t * G + 1, (t + 1) * G, total);
    }
  }
  const auto max_iter = RunOption(chain, "MaxIter");
  if (max_iter) {
    // An options file that does not mention Thin means the default of RunConfig.
    const int thin = RunOption(chain, "Thin").value_or(RunConfig{}.Thin);
    // A Thin of 0 would divide by zero in the next step.
    if (thin < 1) {
      StopRunF("%s is malformed: Thin is %d; it must be at least 1.\n",
               (chain.out / "RunOptions.txt").c_str(), thin);
    }
    // Rounds MaxIter / Thin up: MaxIter 1000 and Thin 3 give 1002 / 3 = 334 sweeps. The sum is
    // formed in long long because MaxIter plus Thin can exceed an int.
    const int expected = static_cast<int>((static_cast<long long>(*max_iter) + thin - 1) / thin);
    // An unfinished chain may hold fewer sweeps than its options call for, but not more. A
    // finished chain must hold exactly that many.
    if (chain.unfinished ? sweeps > expected : sweeps != expected) {
      StopRunF(
          "%s records MaxIter %d and Thin %d, which record %d sweeps, but %s holds %d: the "
          "options are not those of these records.\n",
          (chain.out / "RunOptions.txt").c_str(), *max_iter, thin, expected, pi_file.c_str(),
          sweeps);
    }
  }

  // The labels are read one sweep at a time, not as a whole like the weights, since a sweep has N
  // of them and only the compact Label form is kept.
  NumberReader reader(ind_file, "the recorded group labels 0 ... G-1",
                      RecordLimit(chain, "indNew.txt"));
  DoubleVec block(static_cast<std::size_t>(N));
  // The number of sweeps that earlier chains have already put into records. It must be taken
  // before this chain's labels are added, because it locates this chain's sizes in the comparison
  // below.
  const std::size_t start = records.labels.size() / static_cast<std::size_t>(N);
  int ind_sweeps = 0;
  while (reader.ReadBlock(block, "N labels per recorded sweep")) {
    const std::size_t sweep_sizes = records.sizes.size();
    // Adds a row of G zeros for this sweep, which the loop fills while it stores the labels. With
    // G 3, the labels 0 0 2 1 0 give the sizes 3, 1 and 1.
    records.sizes.resize(sweep_sizes + static_cast<std::size_t>(G), 0);
    for (int i = 0; i < N; ++i) {
      const double x = block[i];
      // Both the cast to Label and the index into sizes depend on this range check.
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
  // The three counts must agree before the loop below, which uses sweeps to index both the sizes
  // read and the sizes counted.
  if (ng_sweeps != sweeps || ind_sweeps != sweeps) {
    StopRunF("The record files disagree: %s holds %d recorded sweeps, %s %d and %s %d.\n",
             pi_file.c_str(), sweeps, ng_file.c_str(), ng_sweeps, ind_file.c_str(), ind_sweeps);
  }
  for (int t = 0; t < sweeps; ++t) {
    for (int g = 0; g < G; ++g) {
      // sizes is pooled over the chains and needs the offset start, while ng holds this chain
      // alone and is indexed from its own sweep 0.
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
  // Weights join the pool only after all checks, which keeps them in step with the labels and
  // sizes: the same sweep index fits all three.
  records.weights.insert(records.weights.end(), pi.begin(), pi.end());
  return sweeps;
}

// Adds a note when at least one pooled sweep left a group empty. It finds the fewest and the most
// occupied groups over the sweeps of all the records passed in.
void summary_detail::NoteOccupiedGroups(RunSummary& s, const Records& records) {
  const std::size_t T = records.sizes.size() / static_cast<std::size_t>(s.G);
  if (T == 0) return;
  // Both start at the opposite extreme, so the first sweep sets them.
  int fewest = s.G, most = 0;
  for (std::size_t t = 0; t < T; ++t) {
    int occupied = 0;
    for (int g = 0; g < s.G; ++g) occupied += records.sizes[t * s.G + g] > 0 ? 1 : 0;
    fewest = std::min(fewest, occupied);
    most = std::max(most, occupied);
  }
  // If even the poorest sweep fills all G groups, there is nothing to remark on.
  if (fewest == s.G) return;
  std::string note = "Groups occupied: " + std::to_string(fewest);
  if (fewest == most) {
    note += " of G " + std::to_string(s.G) + " hold observations in every recorded sweep";
  } else {
    note += " to " + std::to_string(most) + " of G " + std::to_string(s.G) +
            " hold observations in the recorded sweeps";
  }
  // Added only when no sweep filled all groups. With G 5, a range of 3 to 4 gets this ending,
  // while 3 to 5 does not, because some sweep did use every group.
  if (most < s.G) note += ": the model prefers fewer groups";
  s.notes.push_back(note + ".");
}

// -----------------------------------------------------------------------------------------------
// Names, scaling and data

void summary_detail::CheckScalingPresent(const RunSummary& s,
                                         const std::vector<ChainFolder>& folders) {
  // Works on the variables and flags already in s, so the names and the scaling must have been
  // read before. Without column information nothing says that a scaling file should exist.
  if (!s.has_columns) return;
  std::string continuous;
  for (const VariableInfo& var : s.variables) {
    if (var.type != VariableType::kContinuous) continue;
    // Once a scaling has been read it must cover every continuous variable. Otherwise InDataUnits
    // would return some profiles in standardised units without a word.
    if (s.has_scaling && !var.scaled) {
      StopRunF("%s gives no centre and scale for the continuous variable %d (%s).\n",
               FindRunFile(folders[0], "scaling.csv").c_str(), var.number, var.name.c_str());
    }
    // Keeps the first name as an example for the message. If it is still empty after the loop
    // there is no continuous variable, and no scaling is needed.
    if (continuous.empty()) continuous = var.name;
  }
  if (continuous.empty()) return;
  for (std::size_t c = 0; c < folders.size(); ++c) {
    const fs::path columns = FindRunFile(folders[c], "columns.csv");
    // A chain is refused only when it has its own columns.csv and no scaling.csv. Chains without a
    // columns.csv make no statement about their variables and are passed over.
    if (columns.empty() || !FindRunFile(folders[c], "scaling.csv").empty()) continue;
    StopRunF(
        "%s gives continuous variables (%s, ...), but chain %zu (%s) has no scaling.csv beside "
        "it: the standardisation of its continuous variables is missing, so the profiles would "
        "not be in the data's units. Put back the scaling.csv that velmora-init wrote.\n",
        columns.c_str(), continuous.c_str(), c + 1, folders[c].out.c_str());
  }
}

// Looks in the run's folder first and then in the folder that contains the chain's input folder,
// so a copy in the run's folder wins. An empty path means that neither has the file, and callers
// test for it with empty().
fs::path summary_detail::FindRunFile(const ChainFolder& chain, const char* name) {
  if (IsFile(chain.run / name)) return chain.run / name;
  fs::path beside_input = ParentFolder(chain.input.string()) / name;
  if (IsFile(beside_input)) return beside_input;
  return {};
}

namespace {

// Returns the 1-based number, so callers subtract 1 to index their vectors, which the range check
// makes valid for vectors of J entries.
int ParseVariable(const std::string& text, const fs::path& fn, int line, int J) {
  const auto v = ParseWhole(Trim(text));
  if (!v || *v < 1 || *v > J) {
    StopRunF("%s line %d: variable \"%s\" is not a variable number from 1 to %d.\n", fn.c_str(),
             line, text.c_str(), J);
  }
  return static_cast<int>(*v);
}

// Columns are found by their header name, so their order in the file is free and further columns
// do no harm.
int RequireColumn(const CsvTable& table, const fs::path& fn, const char* name) {
  const int k = CsvColumn(table, name);
  if (k < 0) StopRunF("%s has no column \"%s\" in its header.\n", fn.c_str(), name);
  return k;
}

}  // namespace

// Takes names, types and category labels from the file. A variable with categories has a row for
// each code, so its rows are gathered in a map first and turned into a list once all are read. An
// entry of typed that is true on entry marks a type known from the run's layout, which the file
// may confirm but not change.
void summary_detail::ReadColumns(const fs::path& fn, std::vector<VariableInfo>& variables,
                                 std::vector<bool>& typed) {
  const CsvTable table = ReadCsvFile(fn);
  const int J = static_cast<int>(variables.size());
  const int cv = RequireColumn(table, fn, "variable"), cc = RequireColumn(table, fn, "column");
  const int ct = RequireColumn(table, fn, "type"), ck = RequireColumn(table, fn, "code");
  const int cl = RequireColumn(table, fn, "label");
  std::vector<std::map<int, std::string>> labels(static_cast<std::size_t>(J));
  // Separate from typed, which can be true before the first row is read. named is true only once a
  // row of this file has described the variable.
  std::vector<bool> named(static_cast<std::size_t>(J), false);
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const auto& row = table.rows[r];
    const int line = table.lines[r];
    const int v = ParseVariable(row[cv], fn, line, J);
    VariableInfo& var = variables[v - 1];
    const VariableType type = ParseVariableType(Trim(row[ct]));
    if (type == VariableType::kUnknown) {
      StopRunF("%s line %d: type \"%s\" is not continuous, ordinal or nominal.\n", fn.c_str(), line,
               row[ct].c_str());
    }
    // Tested before the layout, so that two rows contradicting each other are reported as such.
    if (named[v - 1] && (var.name != row[cc] || var.type != type)) {
      StopRunF("%s line %d: variable %d had the name \"%s\" and type %s on an earlier line.\n",
               fn.c_str(), line, v, var.name.c_str(), VariableTypeName(var.type));
    }
    if (typed[v - 1] && var.type != type) {
      StopRunF("%s line %d: variable %d is %s, but the run's layout makes it %s.\n", fn.c_str(),
               line, v, VariableTypeName(type), VariableTypeName(var.type));
    }
    var.name = row[cc];
    var.type = type;
    typed[v - 1] = true;
    named[v - 1] = true;
    const std::string code = Trim(row[ck]);
    // A code on a continuous variable's row is ignored, and a blank code on another row sets the
    // name and type without adding a category.
    if (type != VariableType::kContinuous && !code.empty()) {
      const auto k = ParseWhole(code);
      if (!k || *k < 1 || *k > kLargest) {
        StopRunF("%s line %d: code \"%s\" is not a category code of at least 1.\n", fn.c_str(),
                 line, row[ck].c_str());
      }
      // emplace leaves an existing entry alone and reports false, which is how a repeated code is
      // noticed.
      if (!labels[v - 1].emplace(static_cast<int>(*k), row[cl]).second) {
        StopRunF("%s line %d: variable %d has code %lld twice.\n", fn.c_str(), line, v, *k);
      }
    }
  }
  for (int v = 0; v < J; ++v) {
    if (labels[v].empty()) continue;
    // The map is ordered, so its last key is the largest code and becomes the number of
    // categories. Codes in between without a row get their number as label: 1 "low" and 3 "high"
    // give three categories, "low", "2" and "high".
    const int K = labels[v].rbegin()->first;
    variables[v].categories = K;
    variables[v].labels.assign(static_cast<std::size_t>(K), "");
    for (int k = 1; k <= K; ++k) {
      const auto it = labels[v].find(k);
      variables[v].labels[k - 1] = it != labels[v].end() ? it->second : std::to_string(k);
    }
  }
}

// Stores the centre and scale that InDataUnits later uses. Only continuous variables may have
// them, and a variable of unknown type that appears here becomes continuous.
void summary_detail::ReadScaling(const fs::path& fn, std::vector<VariableInfo>& variables) {
  const CsvTable table = ReadCsvFile(fn);
  const int J = static_cast<int>(variables.size());
  const int cv = RequireColumn(table, fn, "variable"), cc = RequireColumn(table, fn, "center");
  const int cs = RequireColumn(table, fn, "scale");
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const auto& row = table.rows[r];
    const int line = table.lines[r];
    const int v = ParseVariable(row[cv], fn, line, J);
    VariableInfo& var = variables[v - 1];
    if (var.type != VariableType::kContinuous && var.type != VariableType::kUnknown) {
      StopRunF("%s line %d: variable %d is %s, not continuous.\n", fn.c_str(), line, v,
               VariableTypeName(var.type));
    }
    double center = 0.0, scale = 0.0;
    for (const auto& [text, value] :
         {std::pair<const std::string&, double*>{row[cc], &center}, {row[cs], &scale}}) {
      const std::string t = Trim(text);
      const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), *value);
      // from_chars also reads "inf" and "nan", so isfinite has to refuse them. The ptr test
      // refuses text left after the number, and an empty cell fails as an error.
      if (ec != std::errc() || ptr != t.data() + t.size() || !std::isfinite(*value)) {
        StopRunF("%s line %d: \"%s\" is not a finite number.\n", fn.c_str(), line, text.c_str());
      }
    }
    // InDataUnits multiplies by the scale: 0 would turn every value into the centre, and a
    // negative scale would reverse the order of the values.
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

// Undoes the standardisation (value - center) / scale. With center 50 and scale 10, 1.5 becomes
// 65. A variable without scaling is returned unchanged.
double summary_detail::InDataUnits(const VariableInfo& var, double value) {
  return var.scaled ? value * var.scale + var.center : value;
}

// Collects the unbroken run of whole-number lines directly above the last "done" line, in the
// order of the log. A log ending in "sweep", "12", "40", "done" gives 12 and 40. No such line is
// not an error here and gives an empty list, which ReadLogs checks against the variables.
IntVec AcceptanceCounts(const std::string& log_text, const std::string& log_name) {
  std::vector<std::string> lines;
  std::istringstream in(log_text);
  for (std::string line; std::getline(in, line);) lines.push_back(Trim(line));
  // lines.size() stands for "not found", as it is no valid index.
  std::size_t done = lines.size();
  // Searches from the end, so that an earlier "done" does not count. The decrement sits in the
  // condition because an unsigned k can never fall below 0.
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
  // Fewer than 10 digits means at most 999999999, which std::stoi can return as an int without
  // throwing. The first line going upwards that is empty, longer or not purely digits ends the
  // block.
  while (start > 0 && !lines[start - 1].empty() && lines[start - 1].size() < 10 &&
         std::all_of(lines[start - 1].begin(), lines[start - 1].end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
    --start;
  }
  IntVec counts;
  for (std::size_t k = start; k < done; ++k) counts.push_back(std::stoi(lines[k]));
  return counts;
}

// -----------------------------------------------------------------------------------------------
// Types, data, imputed entries and logs

void summary_detail::SetTypes(RunSummary& s, const std::vector<ChainFolder>& chains,
                              std::vector<bool>& typed) {
  const ChainFolder& chain = chains[0];
  // The first chain's recorded layout of the input data is the preferred source, because it types
  // every variable, including the removed ones. Without it the types come from the places of the
  // retained variables.
  const auto cns = RunOption(chain, "CnsIndx"), ord = RunOption(chain, "OrdIndx");
  const int J = s.J_input;
  // Chains with the same selection were found by SameSelection to have the same layout. With
  // different selections nothing has yet compared the types, so that is done first.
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
      if (!ccns || !cord) continue;
      for (int v = 1; v <= J; ++v) {
        // The first chain that recorded both limits fills every entry, so later chains add nothing
        // in this loop.
        if (seen[v - 1].type != VariableType::kUnknown) continue;
        seen[v - 1] = {v <= *ccns   ? VariableType::kContinuous
                       : v <= *cord ? VariableType::kOrdinal
                                    : VariableType::kNominal,
                       c, true};
      }
    }
    // Now each chain's own reduced layout is held against the type first seen. A variable without
    // a type yet takes the one given here, which later chains must match.
    for (std::size_t c = 0; c < chains.size(); ++c) {
      for (int p = 0; p < chains[c].layout.J; ++p) {
        const int v = chains[c].retained[p];
        const VariableType type = ReducedType(chains[c], p);
        Seen& first = seen[v - 1];
        if (first.type == VariableType::kUnknown) {
          first = {type, c, false};
        } else if (first.type != type && first.chain == c) {
          StopRunF(
              "The layouts of chain %zu (%s) disagree: RunOptions.txt makes variable %d %s, but "
              "VarsRetained.txt and FinalIndices.txt make it %s.\n",
              c + 1, chains[c].out.c_str(), v, VariableTypeName(first.type),
              VariableTypeName(type));
        } else if (first.type != type) {
          // The type first seen may come from a later chain than c: chain 3 may be the first with
          // options while chain 1's lists disagree with them. Hence the min and max below, which
          // name the two chains in ascending order.
          const std::string where = first.options ? "RunOptions.txt" : "VarsRetained.txt";
          StopRunF(
              "Chains %zu (%s) and %zu (%s) have different reduced layouts: VarsRetained.txt "
              "lists other variables, and they disagree on their types: chain %zu's %s makes "
              "variable %d %s, chain %zu's VarsRetained.txt and FinalIndices.txt make it %s. "
              "They are not runs on the same data and model; summarise them separately.\n",
              std::min(first.chain, c) + 1, chains[std::min(first.chain, c)].out.c_str(),
              std::max(first.chain, c) + 1, chains[std::max(first.chain, c)].out.c_str(),
              first.chain + 1, where.c_str(), v, VariableTypeName(first.type), c + 1,
              VariableTypeName(type));
        }
      }
    }
  }
  if (cns && ord) {
    // The limits must be in order and within the input variables, as the loop below sorts every
    // number from 1 to J by them.
    if (*cns > *ord || *ord > J) {
      StopRunF("%s gives CnsIndx %d and OrdIndx %d, which do not fit J %d.\n",
               (chain.out / "RunOptions.txt").c_str(), *cns, *ord, J);
    }
    for (int v = 1; v <= J; ++v) {
      s.variables[v - 1].type = v <= *cns   ? VariableType::kContinuous
                                : v <= *ord ? VariableType::kOrdinal
                                            : VariableType::kNominal;
      typed[v - 1] = true;
    }
    return;
  }
  // Input variables are ordered continuous, ordinal, nominal, so the retained ones show where each
  // type lies. The starting values 0 and J + 1 make the tests below fail for a type that no
  // retained variable has.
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
  for (int v = 1; v <= J; ++v) {
    // Variables retained by some chain already have their type; the rest are judged by their
    // neighbours. If the retained continuous ones reach 3, the ordinal ones span 5 to 7 and the
    // nominal ones start at 9, then a removed 2 is continuous, 6 ordinal and 10 nominal, while 4
    // and 8 stay unknown. chains_retained must be set before.
    if (s.variables[v - 1].chains_retained > 0) continue;
    VariableType type = VariableType::kUnknown;
    if (v < max_cns) type = VariableType::kContinuous;
    if (v > min_ord && v < max_ord) type = VariableType::kOrdinal;
    if (v > min_nom) type = VariableType::kNominal;
    s.variables[v - 1].type = type;
    typed[v - 1] = type != VariableType::kUnknown;
  }
}

DoubleMat summary_detail::ReadData(RunSummary& s, const fs::path& fn) {
  const int N = s.N, J = s.J_input;
  // NA marks a missing entry (a NaN of Y).
  DoubleMat Y(N, J);
  const ReadResult result = ReadDataMatWithMissing(fn.string(), Y);
  // Tested before the count, since reading ends at such a word and the count would then come out
  // short and hide the real cause.
  if (result.stopped_by_word) {
    StopRunF(
        "Cannot read the data: %s holds the word \"%s\" after %zu numbers; only numbers and NA "
        "are expected.\n",
        fn.c_str(), result.word.c_str(), result.total);
  }
  // The product is formed in size_t, because N times J can exceed an int.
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
      // Slot 0 of missing counts continuous, 1 ordinal and 2 nominal entries, the order
      // ReadImputed uses too. A variable of unknown type is counted in slot 2.
      const int k = var.type == VariableType::kContinuous ? 0
                    : var.type == VariableType::kOrdinal  ? 1
                                                          : 2;
      ++s.missing[k];
      s.has_missing = true;
    }
  }
  for (int v = 0; v < J; ++v) {
    VariableInfo& var = s.variables[v];
    // Only variables known to hold category codes are checked; the types must therefore be settled
    // before the data are read.
    if (var.type != VariableType::kOrdinal && var.type != VariableType::kNominal) continue;
    int K = 0;
    for (int i = 0; i < N; ++i) {
      const double y = Y[i][v];
      if (std::isnan(y)) continue;
      // The range check comes before the cast to int. If the categories are already known, a code
      // above their number is refused too, as it would have no label.
      if (!IsWholeNumber(y) || y < 1 || y > kLargest ||
          (var.categories > 0 && y > var.categories)) {
        StopRunF(
            "%s row %d column %d: %g is not a category code of the %s variable %s (whole "
            "numbers 1 ... %d).\n",
            fn.c_str(), i + 1, v + 1, y, VariableTypeName(var.type), var.name.c_str(),
            var.categories > 0 ? var.categories : kLargest);
      }
      K = std::max(K, static_cast<int>(y));
    }
    // Without known categories the largest code seen sets their number, and each code is its own
    // label: the codes 1, 2 and 4 give four categories "1" to "4". A variable with no observed
    // entry keeps 0.
    if (var.categories == 0) {
      var.categories = K;
      for (int k = 1; k <= K; ++k) var.labels.push_back(std::to_string(k));
    }
  }
  return Y;
}

void summary_detail::ReadImputed(RunSummary& s, const std::vector<ChainFolder>& folders) {
  // The key is observation, then variable, so the ordered map brings together the same entry from
  // several chains and leaves s.imputed sorted that way.
  std::map<std::pair<int, int>, std::pair<ImputedRow, double>> pooled;  // and the weights' sum
  for (std::size_t c = 0; c < folders.size(); ++c) {
    const fs::path fn = folders[c].out / "imputed.txt";
    // Chains without the file and chains left out of the pool add neither values nor weight.
    if (!IsFile(fn) || !s.chains[c].pooled) continue;
    // Each chain weighs its recorded sweeps, or its own weight under --pool stacked.
    const double weight = s.draw_weight.empty() ? s.chains[c].sweeps : s.chain_weight[c];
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
      // An empty line is skipped, but line_number has already counted it, so messages give the
      // true line.
      if (values.empty()) continue;
      // The length is tested first because the rest reads values[0] and values[1]. Three numbers
      // are the least possible: observation, variable and one value.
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
      // A continuous entry has one value, its mean; another has one share per category. If the
      // number of categories is unknown, any number of shares is accepted.
      if ((continuous && n != 1) ||
          (!continuous && var.categories > 0 && n != static_cast<std::size_t>(var.categories))) {
        StopRunF("%s is malformed: line %d holds %zu values for the %s variable %s.\n", fn.c_str(),
                 line_number, n, VariableTypeName(var.type), var.name.c_str());
      }
      // A new key starts with a value-initialised row and a total of 0, so the sums below need no
      // separate first case.
      auto& [row, total] = pooled[{i, v}];
      row.observation = i;
      row.variable = v;
      if (continuous) {
        row.mean += weight * values[2];
      } else {
        // Existing sums are kept and only new places are set to 0, so a later chain adds to what
        // earlier chains left.
        row.shares.resize(n, 0.0);
        for (std::size_t k = 0; k < n; ++k) row.shares[k] += weight * values[2 + k];
      }
      total += weight;
    }
  }
  for (auto& [key, entry] : pooled) {
    auto& [row, total] = entry;
    const VariableInfo& var = s.variables[static_cast<std::size_t>(row.variable - 1)];
    // Turns the sums into weighted means: 0.2 from 100 sweeps and 0.6 from 300 give (20 + 180) /
    // 400 = 0.5. The test avoids dividing by zero when all the weights are 0.
    if (total > 0.0) {
      row.mean /= total;
      for (double& share : row.shares) share /= total;
    }
    // Converting once after averaging gives the same result as converting each chain's mean,
    // because the change of units is linear. Shares have no unit and stay as they are. The scaling
    // must already be in s.
    if (var.type == VariableType::kContinuous) row.mean = InDataUnits(var, row.mean);
    s.imputed.push_back(std::move(row));
  }
  // When the data were read, ReadData has counted the missing entries already, and counting here
  // as well would double them.
  if (!s.imputed.empty() && !s.has_data) {
    // Without the data the counts are those of the drawn entries.
    s.has_missing = true;
    for (const ImputedRow& row : s.imputed) {
      const VariableType type = s.variables[static_cast<std::size_t>(row.variable - 1)].type;
      ++s.missing[type == VariableType::kContinuous ? 0 : type == VariableType::kOrdinal ? 1 : 2];
    }
  }
}

void summary_detail::ReadLogs(RunSummary& s, const std::vector<ChainFolder>& folders,
                              const SummaryOptions& o) {
  for (std::size_t c = 0; c < folders.size(); ++c) {
    ChainSummary& chain = s.chains[c];
    // The chain's retained ordinal variables with more than two categories: its log has a
    // count for each.
    IntVec moved;
    // Turns false when an ordinal variable has no known number of categories. moved may then be
    // too short, and the log can be checked and matched only loosely.
    bool all_known = true;
    for (int p = chain.CnsIndx; p < chain.OrdIndx; ++p) {
      const VariableInfo& var = s.variables[chain.retained[p] - 1];
      if (var.categories == 0) all_known = false;
      if (var.categories > 2) moved.push_back(var.number);
    }
    const auto max_iter = RunOption(folders[c], "MaxIter");
    if (max_iter && o.MaxIter && *max_iter != *o.MaxIter) {
      StopRunF(
          "--MaxIter %d, but %s records MaxIter %d: leave --MaxIter out (it is for output "
          "folders without RunOptions.txt).\n",
          *o.MaxIter, (folders[c].out / "RunOptions.txt").c_str(), *max_iter);
    }
    // 0 means that the number of sweeps is unknown, and the check of the acceptance counts against
    // it is then skipped.
    chain.MaxIter = max_iter ? *max_iter : o.MaxIter.value_or(0);
    // An unfinished run prints its acceptance counts only at the end.
    if (folders[c].unfinished) continue;
    // Logs named in the options take precedence over velmora.log in the run's folder. The list, if
    // not empty, must have an entry for each chain, as it is indexed by chain number. Without
    // either log the chain is left without acceptance counts.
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
    // With all category numbers known, the log must have exactly one count per entry of moved.
    // Otherwise the number of ordinal variables is the only limit that can be tested.
    if (chain.accepted.size() > static_cast<std::size_t>(nOrd) ||
        (all_known && chain.accepted.size() != moved.size())) {
      StopRunF(
          "The log %s has %zu acceptance counts before \"done\", but the run kept %zu ordinal "
          "variables with more than two categories (of %d ordinal variables): it is not the "
          "log of %s.\n",
          chain.log.c_str(), chain.accepted.size(), moved.size(), nOrd, folders[c].out.c_str());
    }
    for (std::size_t k = 0; k < chain.accepted.size(); ++k) {
      // A count of accepted proposals above the number of sampling sweeps shows that the log
      // belongs to another run.
      if (chain.MaxIter > 0 && chain.accepted[k] > chain.MaxIter) {
        StopRunF(
            "The log %s has the acceptance count %d, more than the %d sampling sweeps of the "
            "run (%s): it is not the log of this run.\n",
            chain.log.c_str(), chain.accepted[k], chain.MaxIter,
            max_iter ? "RunOptions.txt" : "--MaxIter");
      }
      // 0 means that the count cannot be assigned to a variable. It is kept all the same, so that
      // accepted and accepted_variable stay equally long.
      int variable = 0;
      // The sizes were found equal above, so moved[k] exists. If categories are unknown but there
      // are as many counts as ordinal variables, each has one, and with CnsIndx 2 the count k = 1
      // belongs to retained[3].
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
// The variables to score on, and the truth

IntVec summary_detail::ReadVariablesToScore(const std::string& fn, int J_input,
                                            const std::vector<ChainFolder>& folders) {
  // Tested here so that the message names the --variables option.
  if (!IsFile(fn)) StopRunF("--variables %s: the file does not exist.\n", fn.c_str());
  const std::string what =
      "the input variables to score on, one 1-based number a line as selection.csv numbers them";
  const IntVec listed = ReadWholeNumbers(fn, what, 1, J_input);
  if (listed.empty())
    StopRunF("--variables %s lists no variable (%s).\n", fn.c_str(), what.c_str());
  // Indexed directly by the 1-based number, so it has J_input + 1 entries and place 0 stays
  // unused. ReadWholeNumbers has already kept the numbers within that range.
  std::vector<char> seen(static_cast<std::size_t>(J_input) + 1, 0);
  for (int v : listed) {
    if (seen[v] != 0) StopRunF("--variables %s lists variable %d twice.\n", fn.c_str(), v);
    seen[v] = 1;
  }
  for (std::size_t c = 0; c < folders.size(); ++c) {
    const IntVec& kept = folders[c].retained;
    for (int v : listed) {
      // A variable that one chain removed is refused even if the others kept it.
      if (std::find(kept.begin(), kept.end(), v) == kept.end()) {
        StopRunF(
            "--variables %s lists variable %d, but chain %zu (%s) removed it: every chain must "
            "have retained each variable scored (see selection.csv).\n",
            fn.c_str(), v, c + 1, folders[c].out.c_str());
      }
    }
  }
  // The order is that of the file; nothing is sorted.
  return listed;
}

Truth summary_detail::ReadTruth(const RunSummary& s, const std::vector<ChainFolder>& folders,
                                const std::string& truth_dir) {
  const int N = s.N;
  const fs::path dir(truth_dir);
  Truth truth;
  // The upper limit is not G - 1, because a simulation may have more or fewer true groups than the
  // run was given. The starting groups below are the run's own and are held to G - 1.
  truth.groups = ReadWholeNumbers(dir / "groups.txt", "the true groups", 0, kLargest);
  if (truth.groups.size() != static_cast<std::size_t>(N)) {
    StopRunF("%s holds %zu groups, but the run has N %d observations.\n",
             (dir / "groups.txt").c_str(), truth.groups.size(), N);
  }
  const IntVec separating =
      ReadWholeNumbers(dir / "separating.txt", "the separating variables", 1, kLargest);
  // As a set, repeated numbers collapse and the order in the file does not matter.
  truth.separates = std::set<int>(separating.begin(), separating.end());
  for (const ChainFolder& folder : folders) {
    const fs::path start = folder.input / "ind.txt";
    // An entry is added before the file is looked for, so that starts has one per chain and the
    // same index fits both. An empty one means that the chain has no ind.txt.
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

}  // namespace velmora::tools
