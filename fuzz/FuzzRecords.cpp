#include <cmath>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "FuzzTargets.h"
#include "base/Mem.h"
#include "summary/RecordReader.h"
#include "summary/Summary.h"

namespace velmora::fuzz {

namespace {

/// Every number of `file` (up to `limit` bytes), or the stop at a word that is not one.
std::vector<double> AllNumbers(const std::filesystem::path& file, std::uintmax_t limit,
                               bool& stopped) {
  stopped = false;
  try {
    return tools::ReadAllNumbers(file, "numbers", limit);
  } catch (const RunError&) {
    stopped = true;
  }
  return {};
}

bool Same(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (!(a[k] == b[k] || (std::isnan(a[k]) && std::isnan(b[k])))) return false;
  }
  return true;
}

}  // namespace

int Records(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::filesystem::path file = ScratchFolder() / "records.txt";
  WriteFile(file, text);

  // A limit reads as a file cut there; blocks read as the numbers one after another.
  const std::size_t cut = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (text.size() + 1);
  bool stopped_cut = false, stopped_prefix = false, stopped_all = false;
  const std::vector<double> limited = AllNumbers(file, cut, stopped_cut);
  const std::filesystem::path prefix = ScratchFolder() / "prefix.txt";
  WriteFile(prefix, text.substr(0, cut));
  const std::vector<double> whole_prefix = AllNumbers(prefix, UINTMAX_MAX, stopped_prefix);
  Require(stopped_cut == stopped_prefix && Same(limited, whole_prefix));
  const std::vector<double> all = AllNumbers(file, UINTMAX_MAX, stopped_all);
  if (!stopped_all) {
    const std::size_t block = 1 + data[0] % 5;
    std::vector<double> blocks, values(block);
    try {
      tools::NumberReader reader(file, "numbers");
      while (reader.ReadBlock(values, "a block"))
        blocks.insert(blocks.end(), values.begin(), values.end());
      Require(all.size() % block == 0 && Same(blocks, all));
    } catch (const RunError&) {
      Require(all.size() % block != 0);
    }
  }
  // Block ends: after every `lines`-th line end.
  const std::size_t lines = 1 + data[1] % 4;
  const std::vector<std::uintmax_t> ends = tools::BlockEnds(file, lines);
  std::size_t newlines = 0;
  for (char c : text) newlines += c == '\n' ? 1 : 0;
  Require(ends.size() == newlines / lines);
  for (std::uintmax_t end : ends) Require(end >= 1 && end <= text.size() && text[end - 1] == '\n');

  // The summary's reading of a chain's weights, sizes and labels (N 4, G 2), of a finished run
  // or (the first byte odd) of one still writing: a stop, or records that fit together.
  const std::filesystem::path out = ScratchFolder() / "Output";
  std::error_code ignored;
  std::filesystem::remove_all(out, ignored);
  std::filesystem::create_directories(out);
  WriteFile(out / "FinalIndices.txt", "N 4\nJ 1\nD 1\nQ 1\nG 2\nCnsIndx 1\nOrdIndx 1\n");
  WriteFile(out / "VarsRetained.txt", "1\n");
  WriteFile(out / "VarsRm.txt", "");
  if (data[0] % 2 == 1) WriteFile(out / "checkpoint.bin", "");
  std::size_t p = 0;
  for (const char* name : {"piNew.txt", "ngNew.txt", "indNew.txt"}) {
    if (p > text.size()) break;
    const std::size_t bar = text.find('|', p);
    WriteFile(out / name, text.substr(p, bar == std::string::npos ? std::string::npos : bar - p));
    p = bar == std::string::npos ? text.size() + 1 : bar + 1;
  }
  try {
    tools::SummaryOptions options;
    options.output_dirs = {out.string()};
    options.search_starts = 1;
    const tools::RunSummary s = tools::SummariseRuns(options);
    Require(s.chains.size() == 1 && s.chains[0].sweeps >= 1 && s.draws == s.chains[0].sweeps);
    Require(s.membership.rows() == 4 && s.membership.cols() == 2);
  } catch (const RunError&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}

}  // namespace velmora::fuzz
