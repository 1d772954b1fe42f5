// The number scanner that every reader of FileOps.h shares: the words of a text, their
// conversion to numbers and the line structure of what was read. For the readers' own files
// only (NumberReader.cpp, SplitReader.cpp); callers include FileOps.h.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Resources.h"
#include "base/RunError.h"
#include "files/FileOps.h"

namespace velmora::scan {

/// The whitespace of the C locale's isspace.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

struct SpaceTable {
  bool space[256] = {};
  constexpr SpaceTable() {
    for (int c = 0; c < 256; ++c) space[c] = IsSpace(static_cast<char>(c));
  }
};
inline constexpr SpaceTable kSpaces;

inline bool IsSpaceFast(char c) {
  return kSpaces.space[static_cast<unsigned char>(c)];
}

/// Streams `fn` in pieces of at most kReadPiece bytes (more only for a single word longer than
/// that) and hands `parse` text that ends where no word is cut: at a whitespace character, or at
/// the end of the file. `parse(first, last, at_end)` returns false when it needs nothing more. A
/// file that does not open, or that opens and cannot be read (a folder, an I/O error), stops the
/// run with a message naming it.
template <typename Parse>
void StreamWords(const std::string& fn, Parse&& parse) {
  const CFile owner(std::fopen(fn.c_str(), "r"));
  std::FILE* file = owner.get();
  if (file == nullptr) StopRunF("Error opening file %s for reading!\n", fn.c_str());
  std::vector<char> buffer;
  std::size_t held = 0;  // bytes at the start of the buffer: the word cut at the last piece's end
  bool failed = false;
  try {
    for (;;) {
      if (buffer.size() < held + kReadPiece + 1) buffer.resize(held + kReadPiece + 1);
      const std::size_t n = std::fread(buffer.data() + held, 1, kReadPiece, file);
      if (std::ferror(file) != 0) {
        failed = true;
        break;
      }
      held += n;
      const bool at_end = std::feof(file) != 0;
      std::size_t cut = held;
      if (at_end) {
        buffer[held] = '\0';
      } else {
        while (cut > 0 && !IsSpaceFast(buffer[cut - 1])) --cut;
        if (cut == 0) continue;  // one word so far: read on
      }
      if (!parse(buffer.data(), buffer.data() + cut, at_end) || at_end) break;
      std::memmove(buffer.data(), buffer.data() + cut, held - cut);
      held -= cut;
    }
  } catch (const std::bad_alloc&) {
    StopAllocation();
  }
  if (failed) StopRunF("Error reading file %s!\n", fn.c_str());
}

/// 10^k for k = 0 … 22: every one of them is exact in a double.
inline constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

/// True when the eight bytes at p are all decimal digits.
inline bool EightDigits(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return ((v & 0xF0F0F0F0F0F0F0F0u) | (((v + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) ==
         0x3333333333333333u;
}

/// The number that the eight digits at p spell (bytes in little-endian order).
inline std::uint32_t ParseEightDigits(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  v -= 0x3030303030303030u;
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FFu) * (100 + (std::uint64_t{1000000} << 32))) +
       (((v >> 16) & 0x000000FF000000FFu) * (1 + (std::uint64_t{10000} << 32)))) >>
      32;
  return static_cast<std::uint32_t>(v);
}

/// The same for four digits.
inline bool FourDigits(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return ((v & 0xF0F0F0F0u) | (((v + 0x06060606u) & 0xF0F0F0F0u) >> 4)) == 0x33333333u;
}

inline std::uint32_t ParseFourDigits(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  v -= 0x30303030u;
  v = v * 10 + (v >> 8);  // bytes 0 and 2: the first two digits and the last two
  return (v & 0xFFu) * 100 + ((v >> 16) & 0xFFu);
}

inline bool IsDigit(char c) {
  return static_cast<unsigned>(c - '0') < 10;
}

/// A plain decimal at `first`: an optional sign, then digits with an optional point, at most 19
/// digits in all and at most 22 after the point, and the digits read as a whole number m exact in
/// a double (m ≤ 2^53). Then m / 10^k is one correctly rounded division of two exact doubles, so
/// it is the correctly rounded value of the decimal, as strtod and from_chars give it. Returns
/// the end of the digits, or nullptr when the text there is not such a decimal. This covers every
/// number the writers write below 10^3 in magnitude.
inline const char* ParseShortDecimal(const char* p, const char* last, double& value) {
  bool negative = false;
  if (p < last && (*p == '-' || *p == '+')) negative = *p++ == '-';
  std::uint64_t m = 0;
  int digits = 0, after_point = 0;
  for (; p < last && IsDigit(*p); ++p) {
    if (++digits > 19) return nullptr;
    m = m * 10 + static_cast<unsigned>(*p - '0');
  }
  if (p < last && *p == '.') {
    ++p;
    if constexpr (std::endian::native == std::endian::little) {
      while (last - p >= 8 && digits <= 11 && EightDigits(p)) {
        m = m * 100000000u + ParseEightDigits(p);
        p += 8, digits += 8, after_point += 8;
      }
      if (last - p >= 4 && digits <= 15 && FourDigits(p)) {
        m = m * 10000u + ParseFourDigits(p);
        p += 4, digits += 4, after_point += 4;
      }
    }
    for (; p < last && IsDigit(*p); ++p) {
      if (++digits > 19) return nullptr;
      m = m * 10 + static_cast<unsigned>(*p - '0');
      ++after_point;
    }
  }
  if (digits == 0 || after_point > 22 || m > (std::uint64_t{1} << 53)) return nullptr;
  double x = static_cast<double>(m);
  if (after_point > 0 && m != 0) x = x / kExactPowersOfTen[after_point];
  value = negative ? -x : x;
  return p;
}

/// Every other number word, whole: through from_chars, which converts as strtod does but takes
/// no plus sign and no hex.
bool ParseLongNumber(const char* first, const char* last, double& value);

/// Reads the word that starts at `first` (not whitespace) and ends at the next whitespace or at
/// `last`, and returns its end; `ok` tells whether the word is a number, `value` its value.
inline const char* ScanWord(const char* first, const char* last, double& value, bool& ok) {
  const char* p = ParseShortDecimal(first, last, value);
  if (p != nullptr && (p == last || IsSpaceFast(*p))) {
    ok = true;
    return p;
  }
  const char* end = p != nullptr ? p : first;
  while (end < last && !IsSpaceFast(*end)) ++end;
  ok = ParseLongNumber(first, end, value);
  return end;
}

/// Reads the numbers of a text and keeps the line structure of what it has read. The first
/// `capacity` numbers go to `store(k, value)`, k = 0, 1, … in reading order; the rest are counted.
/// The store itself, also when it is held through std::ref.
template <typename T>
T& Unwrapped(T& store) {
  return store;
}
template <typename T>
T& Unwrapped(std::reference_wrapper<T> store) {
  return store.get();
}

template <typename Store>
class NumberScanner {
 public:
  NumberScanner(std::size_t capacity, std::size_t row_width, Store store,
                bool missing_allowed = false)
      : capacity_(capacity),
        row_width_(row_width),
        store_(std::move(store)),
        missing_allowed_(missing_allowed) {}

  /// Reads the text [p, end), which ends at whitespace or at the end of the whole text; false
  /// once a word that is not a number stopped the reading.
  bool Scan(const char* p, const char* end) {
    while (p < end) {
      const char c = *p;
      if (c == '\n') {
        EndLine();
        ++p;
        continue;
      }
      if (IsSpaceFast(c)) {
        ++p;
        continue;
      }
      const char* word = p;
      double value;
      bool ok;
      p = ScanWord(word, end, value, ok);
      if (missing_allowed_) {
        // "NA" is a missing entry, and a NaN can then only come from one.
        if (!ok && p - word == 2 && word[0] == 'N' && word[1] == 'A') {
          value = std::numeric_limits<double>::quiet_NaN();
          ok = true;
          ++result_.missing;
        } else if (ok && std::isnan(value)) {
          ok = false;
        }
      }
      if (!ok) {
        result_.stopped_by_word = true;
        result_.word.assign(word, std::min(static_cast<std::size_t>(p - word), kMaxShownWord));
        EndLine();
        return false;
      }
      if (result_.count < capacity_) store_(result_.count++, value);
      ++result_.total;
      ++width_;
      if (value == 0.0 && p < end && *p == '\t' && IsZeroTab(p + 1, end)) [[unlikely]] {
        // A zero followed by a run of the writers' zeros, each with its tab, as the precisions
        // off their diagonal are written: +0 each, stored together.
        p = ZeroRun(p + 1, end);
      }
    }
    return true;
  }

  /// Line ends read so far.
  std::size_t line_ends() const { return line_ - 1; }

  /// The writers' zero and the tab they write after it.
  static constexpr std::string_view kZeroTab = "0.000000000000\t";

  /// True when [p, end) starts with kZeroTab: two overlapping comparisons of eight bytes.
  static bool IsZeroTab(const char* p, const char* end) {
    static_assert(kZeroTab.size() == 15);
    return end - p >= 15 && std::memcmp(p, kZeroTab.data(), 8) == 0 &&
           std::memcmp(p + 7, kZeroTab.data() + 7, 8) == 0;
  }

  /// After the last piece.
  ReadResult Finish() {
    EndLine();
    return std::move(result_);
  }

 private:
  /// n numbers +0 read: the first of them that fit stored, by the store's own `zeros(k, n)` when
  /// it has one.
  /// Reads the run of kZeroTab from p on, stores its zeros, and returns its end.
  [[gnu::noinline]] const char* ZeroRun(const char* p, const char* end) {
    std::size_t n = 0;
    for (; IsZeroTab(p, end); p += kZeroTab.size()) ++n;
    StoreZeros(n);
    return p;
  }

  void StoreZeros(std::size_t n) {
    const std::size_t stored = std::min(n, capacity_ - result_.count);
    auto& store = Unwrapped(store_);
    if constexpr (requires { store.zeros(std::size_t{0}, std::size_t{0}); }) {
      if (stored > 0) store.zeros(result_.count, stored);
    } else {
      for (std::size_t m = 0; m < stored; ++m) store_(result_.count + m, 0.0);
    }
    result_.count += stored;
    result_.total += n;
    width_ += n;
  }

  void EndLine() {
    if (width_ > 0) {
      ++result_.lines;
      if (width_ != 1) result_.one_per_line = false;
      if (row_width_ > 0 && width_ != row_width_ && result_.odd_line == 0) {
        result_.odd_line = line_;
        result_.odd_width = width_;
      }
    }
    width_ = 0;
    ++line_;
  }

  std::size_t capacity_;
  std::size_t row_width_;
  Store store_;
  bool missing_allowed_;
  ReadResult result_;
  std::size_t line_ = 1;   // the line being read, from 1
  std::size_t width_ = 0;  // numbers read on it so far
};

/// The scanner that fills `dest`.
inline auto SpanScanner(std::span<double> dest, std::size_t row_width) {
  return NumberScanner(dest.size(), row_width,
                       [dest](std::size_t k, double value) { dest[k] = value; });
}

template <typename Store>
ReadResult ScanFile(const std::string& fn, NumberScanner<Store>& scanner) {
  StreamWords(fn, [&](const char* p, const char* end, bool) { return scanner.Scan(p, end); });
  return scanner.Finish();
}

}  // namespace velmora::scan
