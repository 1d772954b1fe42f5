#include "summary/RecordReader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace velmora::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;

/// Whitespace as strtod skips it; the zero byte that ends the parsable text is not.
constexpr std::array<bool, 256> kSpace = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {' ', '\t', '\n', '\r', '\v', '\f'}) table[c] = true;
  return table;
}();

bool IsSpace(char c) {
  return kSpace[static_cast<unsigned char>(c)];
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

/// The value of the eight decimal digits at p, when all eight are digits (the bytes as one
/// little-endian word, combined in three multiplications).
bool EightDigits(const char* p, std::uint64_t& value) {
  if constexpr (std::endian::native != std::endian::little) return false;
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  if ((((x & 0xF0F0F0F0F0F0F0F0ULL) |
        (((x + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) != 0x3333333333333333ULL)) {
    return false;
  }
  x -= 0x3030303030303030ULL;
  x = x * 10 + (x >> 8);
  x = (((x & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((x >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
      32;
  value = x;
  return true;
}

/// The value of the four decimal digits at p, when all four are digits.
bool FourDigits(const char* p, std::uint64_t& value) {
  if constexpr (std::endian::native != std::endian::little) return false;
  std::uint32_t x;
  std::memcpy(&x, p, sizeof x);
  if ((((x & 0xF0F0F0F0U) | (((x + 0x06060606U) & 0xF0F0F0F0U) >> 4)) != 0x33333333U)) {
    return false;
  }
  x -= 0x30303030U;
  x = x * 10 + (x >> 8);  // two-digit values in bytes 0 and 2
  value = (x & 0xFF) * 100 + ((x >> 16) & 0xFF);
  return true;
}

/// A plain decimal ("-12.345000000000") at `p`, ended by whitespace or the zero byte that closes
/// the text. Its digits form an integer m ≤ 2^53, exact as a double, and 10^f (f ≤ 22) is exact
/// too, so m / 10^f is the correctly rounded value, the one strtod gives. Returns the end of the
/// number, or null when the text is not of that form. At least eight bytes follow the text.
const char* ParsePlainDecimal(const char* p, double& value) {
  const bool negative = *p == '-';
  p += negative ? 1 : 0;
  // The program's own "%.12lf" of a number below 9007 in size: few branches.
  {
    std::uint64_t whole = 0;
    int n = 0;
    while (n < 4 && IsDigit(p[n])) whole = whole * 10 + static_cast<std::uint64_t>(p[n++] - '0');
    std::uint64_t high = 0, low = 0;
    if (n > 0 && whole < 9007 && p[n] == '.' && EightDigits(p + n + 1, high) &&
        FourDigits(p + n + 9, low) && (p[n + 13] == '\0' || IsSpace(p[n + 13]))) {
      const std::uint64_t m = (whole * 100000000ULL + high) * 10000ULL + low;
      value = std::copysign(static_cast<double>(m) / 1e12, negative ? -1.0 : 1.0);
      return p + n + 13;
    }
  }
  std::uint64_t m = 0;
  int digits = 0, fraction = 0;
  while (IsDigit(*p) && digits < 19) {
    m = m * 10 + static_cast<std::uint64_t>(*p - '0');
    ++digits;
    ++p;
  }
  if (*p == '.') {
    ++p;
    std::uint64_t eight = 0;
    while (digits <= 11 && EightDigits(p, eight)) {
      m = m * 100000000ULL + eight;
      digits += 8;
      fraction += 8;
      p += 8;
    }
    while (IsDigit(*p) && digits < 19) {
      m = m * 10 + static_cast<std::uint64_t>(*p - '0');
      ++digits;
      ++fraction;
      ++p;
    }
  }
  if (digits == 0 || fraction > 22 || m > (std::uint64_t{1} << 53)) return nullptr;
  if (*p != '\0' && !IsSpace(*p)) return nullptr;
  value = std::copysign(static_cast<double>(m) / kPowersOfTen[fraction], negative ? -1.0 : 1.0);
  return p;
}

}  // namespace

NumberReader::NumberReader(const fs::path& fn, std::string what, std::uintmax_t limit)
    : path_(fn), what_(std::move(what)), left_(limit) {
  std::error_code ec;
  if (!fs::is_regular_file(fn, ec)) {
    StopRunF("Cannot read %s: %s is missing or not a file.\n", what_.c_str(), fn.c_str());
  }
  file_ = std::fopen(fn.c_str(), "rb");
  if (file_ == nullptr) StopRunF("Cannot read %s: %s.\n", what_.c_str(), fn.c_str());
}

NumberReader::~NumberReader() {
  if (file_ != nullptr) std::fclose(file_);
}

bool NumberReader::Fill() {
  for (;;) {
    while (pos_ < end_ && IsSpace(buffer_[pos_])) ++pos_;
    if (pos_ < end_) return true;
    if (at_eof_) return false;
    // The word cut at the end of the last piece goes to the front; then read on until a
    // whitespace character closes a word, or the file ends.
    std::size_t held = tail_length_;
    if (held > 0) std::memmove(buffer_.data(), buffer_.data() + tail_start_, held);
    try {
      for (;;) {
        if (buffer_.size() < held + kPiece + 16) buffer_.resize(held + kPiece + 16);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(kPiece, left_));
        const std::size_t n = want > 0 ? std::fread(buffer_.data() + held, 1, want, file_) : 0;
        left_ -= n;
        if (std::ferror(file_) != 0) {
          StopRunF("Cannot read %s: reading %s failed.\n", what_.c_str(), path_.c_str());
        }
        held += n;
        if (n == 0 || left_ == 0 || std::feof(file_) != 0) {
          at_eof_ = true;
          end_ = held;
          buffer_[held] = '\0';
          tail_length_ = 0;
          break;
        }
        std::size_t cut = held;
        while (cut > 0 && !IsSpace(buffer_[cut - 1])) --cut;
        if (cut == 0) continue;  // one word so far: read on
        // A zero byte closes the parsable text; the cut word waits one place further on.
        std::memmove(buffer_.data() + cut + 1, buffer_.data() + cut, held - cut);
        buffer_[cut] = '\0';
        end_ = cut;
        tail_start_ = cut + 1;
        tail_length_ = held - cut;
        break;
      }
    } catch (const std::bad_alloc&) {
      StopAllocation();
    }
    pos_ = 0;
  }
}

std::size_t NumberReader::Read(std::span<double> values) {
  std::size_t k = 0;
  while (k < values.size()) {
    if (!Fill()) break;
    // Numbers up to the end of the parsable text, which a zero byte closes.
    const char* p = buffer_.data() + pos_;
    const char* const end = buffer_.data() + end_;
    while (k < values.size() && p < end) {
      const char* stop = ParsePlainDecimal(p, values[k]);
      if (stop == nullptr) {
        char* after = nullptr;
        values[k] = std::strtod(p, &after);
        if (after == p) {
          const char* word_end = p;
          while (*word_end != '\0' && !IsSpace(*word_end)) ++word_end;
          StopRunF(
              "Cannot read %s: %s holds the word \"%s\" after %zu numbers; only numbers are "
              "expected.\n",
              what_.c_str(), path_.c_str(), std::string(p, word_end).c_str(), count_);
        }
        stop = after;
      }
      p = stop;
      ++k;
      ++count_;
      while (IsSpace(*p)) ++p;
    }
    pos_ = static_cast<std::size_t>(p - buffer_.data());
  }
  return k;
}

bool NumberReader::ReadBlock(std::span<double> values, const char* block) {
  const std::size_t before = count_;
  const std::size_t n = Read(values);
  if (n == values.size()) return true;
  if (n == 0) return false;
  StopRunF("%s is malformed: it holds %zu numbers, not a whole number of blocks of %zu (%s).\n",
           path_.c_str(), before + n, values.size(), block);
}

DoubleVec ReadAllNumbers(const fs::path& fn, const std::string& what, std::uintmax_t limit) {
  NumberReader reader(fn, what, limit);
  DoubleVec numbers;
  DoubleVec piece(4096);
  for (;;) {
    const std::size_t n = reader.Read(piece);
    numbers.insert(numbers.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < piece.size()) break;
  }
  return numbers;
}

std::vector<std::uintmax_t> BlockEnds(const fs::path& fn, std::size_t lines) {
  std::FILE* file = std::fopen(fn.c_str(), "rb");
  if (file == nullptr) StopRunF("Cannot read %s.\n", fn.c_str());
  std::vector<std::uintmax_t> ends;
  std::vector<char> piece(kPiece);
  std::uintmax_t offset = 0;
  std::size_t in_block = 0;
  for (;;) {
    const std::size_t n = std::fread(piece.data(), 1, piece.size(), file);
    for (const char* p = piece.data();
         (p = static_cast<const char*>(std::memchr(p, '\n', piece.data() + n - p))) != nullptr;) {
      ++p;
      if (++in_block == lines) {
        ends.push_back(offset + static_cast<std::uintmax_t>(p - piece.data()));
        in_block = 0;
      }
    }
    offset += n;
    if (n < piece.size()) break;
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) StopRunF("Cannot read %s: reading it failed.\n", fn.c_str());
  return ends;
}

}  // namespace velmora::tools
