#include "Summary.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "ToolsCommon.h"

namespace velmora::tools {

namespace fs = std::filesystem;

namespace {

std::string ReadTextFile(const fs::path& fn, const std::string& what) {
  std::error_code ec;
  if (!fs::is_regular_file(fn, ec)) {
    StopRunF("Cannot read %s: %s is missing or not a file.\n", what.c_str(), fn.c_str());
  }
  std::ifstream in(fn, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !in.is_open()) StopRunF("Cannot read %s: %s.\n", what.c_str(), fn.c_str());
  return text;
}

/// The numbers of `fn`, each a whole number from `lowest` to `highest`.
IntVec ReadWholeNumbers(const fs::path& fn, const std::string& what, int lowest, int highest) {
  const DoubleVec numbers = ReadNumberFile(fn, what);
  IntVec values;
  values.reserve(numbers.size());
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    const double x = numbers[k];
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

/// The seven dimensions of "FinalIndices.txt": pairs of a name and a whole number.
void ReadFinalIndices(const fs::path& fn, RunSummary& s) {
  std::istringstream words(ReadTextFile(fn, "the dimensions after the selection"));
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
    std::size_t used = 0;
    int parsed = -1;
    try {
      parsed = std::stoi(number, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != number.size() || parsed < 0) {
      StopRunF("%s is malformed: %s is \"%s\", not a whole number.\n", fn.c_str(), name,
               number.c_str());
    }
    *value = parsed;
  }
  if (s.N < 1 || s.G < 1 || s.Q < 1 || s.CnsIndx > s.OrdIndx || s.OrdIndx > s.J || s.J > s.D ||
      s.D < s.OrdIndx) {
    StopRunF(
        "%s is malformed: the dimensions N %d, J %d, D %d, Q %d, G %d, CnsIndx %d, OrdIndx "
        "%d do not fit together.\n",
        fn.c_str(), s.N, s.J, s.D, s.Q, s.G, s.CnsIndx, s.OrdIndx);
  }
}

/// Blocks of `size` values in a record file: their number, at least 1.
int RecordedBlocks(const fs::path& fn, std::size_t count, int size, const char* block) {
  if (count == 0) StopRunF("%s is empty: the run recorded no sweep.\n", fn.c_str());
  if (count % static_cast<std::size_t>(size) != 0) {
    StopRunF("%s is malformed: it holds %zu numbers, not a whole number of blocks of %d (%s).\n",
             fn.c_str(), count, size, block);
  }
  return static_cast<int>(count / static_cast<std::size_t>(size));
}

/// The first numbers of a list; the rest are in the named output file.
std::string NumberList(std::span<const int> values, const char* file) {
  constexpr std::size_t kShown = 20;
  std::string text;
  for (std::size_t k = 0; k < values.size() && k < kShown; ++k) {
    text += " " + std::to_string(values[k]);
  }
  if (values.size() > kShown) {
    text += " ... and " + std::to_string(values.size() - kShown) + " more (" + file + ")";
  }
  return text;
}

double Median(DoubleVec values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace

IntVec AcceptanceCounts(const std::string& log_text, const std::string& log_name) {
  std::vector<std::string> lines;
  std::istringstream in(log_text);
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t\r");
    const auto last = line.find_last_not_of(" \t\r");
    lines.push_back(first == std::string::npos ? "" : line.substr(first, last - first + 1));
  }
  std::size_t done = lines.size();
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
  while (start > 0 && !lines[start - 1].empty() && lines[start - 1].size() < 10 &&
         std::all_of(lines[start - 1].begin(), lines[start - 1].end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
    --start;
  }
  IntVec counts;
  for (std::size_t k = start; k < done; ++k) counts.push_back(std::stoi(lines[k]));
  return counts;
}

RunSummary SummariseRun(const SummaryOptions& o) {
  if (o.output_dir.empty()) StopRun("--output-dir: the run's output folder is needed.\n");
  if (!o.log.empty() && o.MaxIter < 1) {
    StopRunF("--MaxIter %d: the number of sampling sweeps must be at least 1.\n", o.MaxIter);
  }
  const fs::path out(o.output_dir);
  std::error_code ec;
  if (!fs::is_directory(out, ec)) StopRunF("The output folder %s does not exist.\n", out.c_str());
  RunSummary s;
  ReadFinalIndices(out / "FinalIndices.txt", s);
  const int N = s.N, G = s.G;

  const fs::path pi_file = out / "piNew.txt", ng_file = out / "ngNew.txt";
  const fs::path ind_file = out / "indNew.txt";
  const DoubleVec pi = ReadNumberFile(pi_file, "the recorded weights");
  s.sweeps = RecordedBlocks(pi_file, pi.size(), G, "G weights per recorded sweep");
  const DoubleVec ng = ReadNumberFile(ng_file, "the recorded group sizes");
  const IntVec ind = ReadWholeNumbers(ind_file, "the recorded group labels 0 ... G-1", 0, G - 1);
  const int ng_sweeps = RecordedBlocks(ng_file, ng.size(), G, "G sizes per recorded sweep");
  const int ind_sweeps = RecordedBlocks(ind_file, ind.size(), N, "N labels per recorded sweep");
  if (ng_sweeps != s.sweeps || ind_sweeps != s.sweeps) {
    StopRunF("The record files disagree: %s holds %d recorded sweeps, %s %d and %s %d.\n",
             pi_file.c_str(), s.sweeps, ng_file.c_str(), ng_sweeps, ind_file.c_str(), ind_sweeps);
  }
  s.mean_ng.assign(static_cast<std::size_t>(G), 0.0);
  s.mean_pi.assign(static_cast<std::size_t>(G), 0.0);
  for (int t = 0; t < s.sweeps; ++t) {
    for (int g = 0; g < G; ++g) {
      s.mean_ng[g] += ng[static_cast<std::size_t>(t) * G + g] / s.sweeps;
      s.mean_pi[g] += pi[static_cast<std::size_t>(t) * G + g] / s.sweeps;
    }
  }

  constexpr int kLargest = 1 << 30;
  s.removed = ReadWholeNumbers(out / "VarsRm.txt", "the removed variables", 1, kLargest);
  s.retained = ReadWholeNumbers(out / "VarsRetained.txt", "the retained variables", 1, kLargest);
  if (s.retained.size() != static_cast<std::size_t>(s.J)) {
    StopRunF("%s is malformed: it lists %zu variables, but the run kept J %d.\n",
             (out / "VarsRetained.txt").c_str(), s.retained.size(), s.J);
  }
  const std::set<int> retained(s.retained.begin(), s.retained.end());
  for (int v : s.removed) {
    if (retained.count(v) != 0) {
      StopRunF("%s and %s both list variable %d.\n", (out / "VarsRm.txt").c_str(),
               (out / "VarsRetained.txt").c_str(), v);
    }
  }

  if (!o.log.empty()) {
    s.has_log = true;
    const IntVec counts = AcceptanceCounts(ReadTextFile(o.log, "the run's standard output"), o.log);
    if (counts.size() > static_cast<std::size_t>(s.OrdIndx - s.CnsIndx)) {
      StopRunF(
          "The log %s has %zu acceptance counts before \"done\", but the run kept %d "
          "ordinal variables.\n",
          o.log.c_str(), counts.size(), s.OrdIndx - s.CnsIndx);
    }
    for (int c : counts) {
      if (c > o.MaxIter) {
        StopRunF(
            "The log %s has the acceptance count %d, more than --MaxIter %d sampling sweeps: "
            "give the run's --MaxIter.\n",
            o.log.c_str(), c, o.MaxIter);
      }
      s.acceptance.push_back(static_cast<double>(c) / o.MaxIter);
    }
  }

  if (!o.truth_dir.empty()) {
    s.has_truth = true;
    const fs::path truth(o.truth_dir);
    const IntVec groups = ReadWholeNumbers(truth / "groups.txt", "the true groups", 0, kLargest);
    if (groups.size() != static_cast<std::size_t>(N)) {
      StopRunF("%s holds %zu groups, but the run has N %d observations.\n",
               (truth / "groups.txt").c_str(), groups.size(), N);
    }
    const IntVec separating =
        ReadWholeNumbers(truth / "separating.txt", "the separating variables", 1, kLargest);
    const std::set<int> separates(separating.begin(), separating.end());
    s.separating = static_cast<int>(separates.size());
    double ari = 0.0;
    for (int t = 0; t < s.sweeps; ++t) {
      ari += AdjustedRandIndex(
          groups, std::span<const int>(ind).subspan(static_cast<std::size_t>(t) * N, N));
    }
    s.mean_ari = ari / s.sweeps;
    for (int v : s.removed) s.removed_nonseparating += separates.count(v) == 0 ? 1 : 0;
    for (int v : s.retained) s.retained_separating += separates.count(v) != 0 ? 1 : 0;
  }
  return s;
}

std::string FormatSummary(const RunSummary& s) {
  std::string text;
  char line[512];
  std::snprintf(line, sizeof line,
                "Run: N %d, J %d, D %d, Q %d, G %d, CnsIndx %d, OrdIndx %d after the selection; "
                "%d recorded sweeps\n",
                s.N, s.J, s.D, s.Q, s.G, s.CnsIndx, s.OrdIndx, s.sweeps);
  text += line;
  text += "Posterior mean group sizes:";
  for (double n : s.mean_ng) {
    std::snprintf(line, sizeof line, " %.2f", n);
    text += line;
  }
  text += "\nPosterior mean weights:";
  for (double p : s.mean_pi) {
    std::snprintf(line, sizeof line, " %.4f", p);
    text += line;
  }
  text += "\n";
  if (!s.has_log) {
    text += "Threshold moves: not summarised (no --log)\n";
  } else if (s.acceptance.empty()) {
    text += "Threshold moves: none (no ordinal variable with more than two categories)\n";
  } else {
    std::snprintf(line, sizeof line,
                  "Threshold moves accepted per sampling sweep (%zu variables): min %.3f median "
                  "%.3f max %.3f\n",
                  s.acceptance.size(), *std::min_element(s.acceptance.begin(), s.acceptance.end()),
                  Median(s.acceptance),
                  *std::max_element(s.acceptance.begin(), s.acceptance.end()));
    text += line;
  }
  text += "Variables removed (" + std::to_string(s.removed.size()) +
          "):" + NumberList(s.removed, "VarsRm.txt") + "\n";
  text += "Variables retained (" + std::to_string(s.retained.size()) +
          "):" + NumberList(s.retained, "VarsRetained.txt") + "\n";
  if (s.has_truth) {
    std::snprintf(line, sizeof line,
                  "Adjusted Rand index with the true groups (mean over %d recorded sweeps): %.4f\n"
                  "Removed variables that are truly non-separating: %d of %zu; separating "
                  "variables retained: %d of %d\n",
                  s.sweeps, s.mean_ari, s.removed_nonseparating, s.removed.size(),
                  s.retained_separating, s.separating);
    text += line;
  }
  return text;
}

}  // namespace velmora::tools
