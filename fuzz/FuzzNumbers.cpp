#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzTargets.h"
#include "files/FileOps.h"

namespace velmora::fuzz {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/// What strtod makes of `word` when it takes all of it, and the reader should too.
bool ExpectedNumber(const std::string& word, double& value) {
  if (word.empty()) return false;
  if (word.find_first_of("xX(") != std::string::npos) return false;  // hex floats, payloads
  char* end = nullptr;
  value = std::strtod(word.c_str(), &end);
  return end == word.c_str() + word.size();
}

bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool SameResult(const ReadResult& a, const ReadResult& b) {
  return a.count == b.count && a.total == b.total && a.stopped_by_word == b.stopped_by_word &&
         a.word == b.word && a.lines == b.lines && a.odd_line == b.odd_line &&
         a.odd_width == b.odd_width && a.one_per_line == b.one_per_line;
}

}  // namespace

int Numbers(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The words one by one.
  std::vector<double> values;
  std::size_t numbers_before_word = 0;
  bool stopped = false;
  std::string stopping_word;
  for (std::size_t p = 0; p < text.size();) {
    if (IsSpace(text[p])) {
      ++p;
      continue;
    }
    std::size_t q = p;
    while (q < text.size() && !IsSpace(text[q])) ++q;
    const std::string word(text.substr(p, q - p));
    double want = 0.0, got = 0.0;
    const bool expected = ExpectedNumber(word, want);
    const bool accepted = ParseNumber(word, got);
    Require(accepted == expected);
    if (accepted) Require(SameBits(got, want));
    if (!stopped) {
      if (accepted) {
        values.push_back(got);
        ++numbers_before_word;
      } else {
        stopped = true;
        stopping_word = word.substr(0, kMaxShownWord);
      }
    }
    p = q;
  }

  // The text reader agrees with the words, whatever the room in the destination.
  const std::size_t room = size % 7;
  std::vector<double> dest(room, -1.0);
  const std::size_t width = size % 4;
  const ReadResult r = ParseNumberText(text, dest, width);
  Require(r.total == numbers_before_word);
  Require(r.count == std::min(room, r.total));
  Require(r.stopped_by_word == stopped && r.word == stopping_word);
  for (std::size_t k = 0; k < r.count; ++k) Require(SameBits(dest[k], values[k]));
  Require(r.lines <= r.total && (r.total == 0) == (r.lines == 0));

  // The file reader, which reads in pieces, finds the same.
  const std::string file = (ScratchFolder() / "numbers.txt").string();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    Require(static_cast<bool>(out));
  }
  std::vector<double> from_file(room, -1.0);
  const ReadResult f = ReadDataVec(file, from_file);
  Require(SameResult(f, ParseNumberText(text, dest, 0)));
  for (std::size_t k = 0; k < f.count; ++k) Require(SameBits(from_file[k], values[k]));

  // Read on several threads in small pieces, as a matrix and as the diagonal of a square one:
  // the same result, values and untouched entries as on one thread.
  const ReadSplit split{2 + static_cast<int>(size % 3), 1 + size % 29};
  DoubleMat one =
      TwodDoubleMemAlloc(static_cast<int>(room), static_cast<int>(std::max<std::size_t>(width, 1)));
  DoubleMat many = one;
  const ReadResult m1 = ReadDataMat(file, one);
  Require(SameResult(ReadDataMat(file, many, split), m1));
  for (std::size_t k = 0; k < one.size(); ++k) Require(SameBits(one.data()[k], many.data()[k]));
  std::vector<double> diagonal(room, -1.0), diagonal_many(room, -1.0);
  OffDiagonalEntry off, off_many;
  Require(SameResult(ReadDiagonalMat(file, diagonal_many, off_many, split),
                     ReadDiagonalMat(file, diagonal, off)));
  for (std::size_t k = 0; k < room; ++k) Require(SameBits(diagonal[k], diagonal_many[k]));
  Require(off.found == off_many.found && off.row == off_many.row && off.col == off_many.col &&
          (!off.found || SameBits(off.value, off_many.value)));
  return 0;
}

}  // namespace velmora::fuzz
