#include "RecordReader.h"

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

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

/// A plain decimal ("-12.345000000000") at `p`, ended by whitespace or the zero byte that closes
/// the text. Its digits form an integer m ≤ 2^53, exact as a double, and 10^f (f ≤ 22) is exact
/// too, so m / 10^f is the correctly rounded value, the one strtod gives. Returns the end of the
/// number, or null when the text is not of that form.
const char* ParsePlainDecimal(const char* p, double& value) {
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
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
    while (IsDigit(*p) && digits < 19) {
      m = m * 10 + static_cast<std::uint64_t>(*p - '0');
      ++digits;
      ++fraction;
      ++p;
    }
  }
  if (digits == 0 || fraction > 22 || m > (std::uint64_t{1} << 53)) return nullptr;
  if (*p != '\0' && !IsSpace(*p)) return nullptr;
  const double x = static_cast<double>(m) / kPowersOfTen[fraction];
  value = negative ? -x : x;
  return p;
}

}  // namespace

NumberReader::NumberReader(const fs::path& fn, std::string what)
    : path_(fn), what_(std::move(what)) {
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
        if (buffer_.size() < held + kPiece + 2) buffer_.resize(held + kPiece + 2);
        const std::size_t n = std::fread(buffer_.data() + held, 1, kPiece, file_);
        if (std::ferror(file_) != 0) {
          StopRunF("Cannot read %s: reading %s failed.\n", what_.c_str(), path_.c_str());
        }
        held += n;
        if (n == 0 || std::feof(file_) != 0) {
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
    const char* p = buffer_.data() + pos_;
    const char* stop = ParsePlainDecimal(p, values[k]);
    if (stop == nullptr) {
      char* end = nullptr;
      values[k] = std::strtod(p, &end);
      if (end == p) {
        const char* word_end = p;
        while (*word_end != '\0' && !IsSpace(*word_end)) ++word_end;
        StopRunF(
            "Cannot read %s: %s holds the word \"%s\" after %zu numbers; only numbers are "
            "expected.\n",
            what_.c_str(), path_.c_str(), std::string(p, word_end).c_str(), count_);
      }
      stop = end;
    }
    pos_ = static_cast<std::size_t>(stop - buffer_.data());
    ++k;
    ++count_;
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

DoubleVec ReadAllNumbers(const fs::path& fn, const std::string& what) {
  NumberReader reader(fn, what);
  DoubleVec numbers;
  DoubleVec piece(4096);
  for (;;) {
    const std::size_t n = reader.Read(piece);
    numbers.insert(numbers.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < piece.size()) break;
  }
  return numbers;
}

}  // namespace velmora::tools
