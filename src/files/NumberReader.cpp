// The number reader: single words and texts as the file readers read them, and the word files.
#include "files/FileOps.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "files/NumberScanner.h"

namespace velmora {

namespace scan {

namespace {

/// The words the writers use for infinities and not-a-number, in any case.
bool IsSpecialWord(const char* first, const char* last) {
  const auto is = [&](std::string_view name) {
    if (static_cast<std::size_t>(last - first) != name.size()) return false;
    for (std::size_t k = 0; k < name.size(); ++k) {
      if ((first[k] | 0x20) != name[k]) return false;
    }
    return true;
  };
  return is("inf") || is("infinity") || is("nan");
}

}  // namespace

bool ParseLongNumber(const char* first, const char* last, double& value) {
  if (first == last) return false;
  const char* const word = first;
  if (*first == '+') {
    ++first;
    if (first == last || *first == '-' || *first == '+') return false;
  }
  double parsed = 0.0;
  const auto [end, error] = std::from_chars(first, last, parsed, std::chars_format::general);
  if (end != last) return false;
  if (error == std::errc::result_out_of_range) {
    // Beyond the range of a double, or below its smallest step: strtod gives ±HUGE_VAL or the
    // nearest value it can hold, and that is the value.
    const std::string copy(word, last);
    value = std::strtod(copy.c_str(), nullptr);
    return true;
  }
  if (error != std::errc()) return false;
  if (!std::isfinite(parsed)) {
    // Only the bare words: from_chars also takes "nan(chars)", whose payload strtod would set.
    const char* name = first;
    if (*name == '-') ++name;
    if (!IsSpecialWord(name, last)) return false;
  }
  value = parsed;
  return true;
}

}  // namespace scan

using namespace scan;

bool ParseNumber(std::string_view word, double& value) {
  const char* const last = word.data() + word.size();
  if (word.empty() || IsSpaceFast(word.front())) return false;
  double parsed = 0.0;
  bool ok = false;
  if (ScanWord(word.data(), last, parsed, ok) != last || !ok) return false;
  value = parsed;
  return true;
}

ReadResult ParseNumberText(std::string_view text, std::span<double> dest, std::size_t row_width) {
  auto scanner = SpanScanner(dest, row_width);
  scanner.Scan(text.data(), text.data() + text.size());
  return scanner.Finish();
}

ReadResult ReadStringVec(const std::string& fn, CharMat& StringVec) {
  ReadResult result;
  const std::size_t rows = static_cast<std::size_t>(StringVec.rows());
  const std::size_t width = static_cast<std::size_t>(StringVec.cols());
  StreamWords(fn, [&](const char* p, const char* end, bool) {
    while (result.count < rows) {
      while (p < end && IsSpace(*p)) ++p;
      if (p == end) return true;
      const char* q = p;
      while (q < end && !IsSpace(*q)) ++q;
      if (width > 0) {
        const std::size_t n = std::min(static_cast<std::size_t>(q - p), width - 1);
        char* row = StringVec[static_cast<int>(result.count)];
        std::memcpy(row, p, n);
        row[n] = '\0';
      }
      ++result.count;
      p = q;
    }
    return false;
  });
  return result;
}

}  // namespace velmora
