#include "FileOps.h"
#include "Resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ArrayHelpers.h"
#include "ParallelFor.h"

namespace velmora {

const char* const kMatrixOpenError =
    "Error opening file containing matrix of results for writing!\n";
const char* const kVectorOpenError =
    "Error opening file containing vector of results for writing!\n";
const char* const kScalarOpenError =
    "SCALAR TO FILE:Error opening file containing vector of results for writing!\n";

namespace {

constexpr double kZero = 0.0;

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
constexpr SpaceTable kSpaces;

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
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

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

namespace {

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
auto SpanScanner(std::span<double> dest, std::size_t row_width) {
  return NumberScanner(dest.size(), row_width,
                       [dest](std::size_t k, double value) { dest[k] = value; });
}

template <typename Store>
ReadResult ScanFile(const std::string& fn, NumberScanner<Store>& scanner) {
  StreamWords(fn, [&](const char* p, const char* end, bool) { return scanner.Scan(p, end); });
  return scanner.Finish();
}

/// Reads up to n bytes at `offset`; the count read (short only at the end of the file), or -1.
std::ptrdiff_t ReadAt(int fd, char* out, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::ptrdiff_t>(done);
}

/// What a worker of the threaded readers holds from one file to the next: its text buffer, and
/// the values of its range that wait for the ranges before it to be counted.
struct RangeBuffers {
  std::vector<char> text;
  std::vector<double> values;                                 // every number, in order
  std::vector<std::pair<std::size_t, double>> not_plus_zero;  // every number but +0, by position
};

}  // namespace

struct ReadBuffers::Ranges {
  std::vector<RangeBuffers> ranges;
};

ReadBuffers::ReadBuffers() : ranges(std::make_unique<Ranges>()) {}
ReadBuffers::~ReadBuffers() = default;

namespace {

/// Stores the numbers of a D × D matrix in reading order: its diagonal, and its first entry off
/// the diagonal that is not 0.
struct DiagonalStore {
  std::span<double> diagonal;
  OffDiagonalEntry& off_diagonal;
  std::size_t row = 0, col = 0;  // of the next number stored

  void operator()(std::size_t, double value) {
    if (row == col) {
      diagonal[row] = value;
    } else if (value != 0.0 && !off_diagonal.found) {  // a NaN is not 0 either
      off_diagonal = {true, row, col, value};
    }
    if (++col == diagonal.size()) {
      col = 0;
      ++row;
    }
  }
  /// n numbers +0.
  void zeros(std::size_t, std::size_t n) {
    const std::size_t D = diagonal.size();
    while (n > 0) {
      const std::size_t run = std::min(n, D - col);  // the rest of the row
      if (row >= col && row < col + run) diagonal[row] = 0.0;
      n -= run;
      col += run;
      if (col == D) {
        col = 0;
        ++row;
      }
    }
  }
};

/// Keeps the numbers that are not +0 with their positions in a range of a D × D matrix.
struct NotPlusZeroStore {
  std::vector<std::pair<std::size_t, double>>& kept;
  void operator()(std::size_t k, double v) {
    if (v != 0.0 || std::signbit(v)) kept.emplace_back(k, v);
  }
  void zeros(std::size_t, std::size_t) {}
};

/// Streams the bytes [a, b) of the open file `fd` as StreamWords streams a whole file: pieces of
/// at most kReadPiece bytes, cut at whitespace (b is a line end or the end of the file, so no
/// word is cut there). False when a read fails.
template <typename Parse>
bool StreamRange(int fd, std::uint64_t a, std::uint64_t b, std::vector<char>& buffer,
                 Parse&& parse) {
  std::size_t held = 0;
  std::uint64_t at = a;
  while (at < b || held > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, b - at));
    if (buffer.size() < held + want + 1) buffer.resize(held + want + 1);
    const std::ptrdiff_t got = ReadAt(fd, buffer.data() + held, want, at);
    if (got < 0) return false;
    at += static_cast<std::uint64_t>(got);
    held += static_cast<std::size_t>(got);
    const bool at_end = at >= b || got == 0;
    std::size_t cut = held;
    if (!at_end) {
      while (cut > 0 && !IsSpaceFast(buffer[cut - 1])) --cut;
      if (cut == 0) continue;  // one word so far: read on
    }
    if (!parse(buffer.data(), buffer.data() + cut) || at_end) break;
    std::memmove(buffer.data(), buffer.data() + cut, held - cut);
    held -= cut;
  }
  return true;
}

/// Where a threaded read puts its values: the first `capacity` numbers of the file, in reading
/// order. kDense fills dest; kDiagonal keeps the diagonal of a D × D matrix in `diagonal` and
/// notes its first entry off the diagonal that is not 0.
struct SplitTarget {
  enum Kind { kDense, kDiagonal } kind = kDense;
  bool missing_allowed = false;  // "NA" read as a missing entry, as NumberScanner reads it
  std::span<double> dest;        // kDense
  std::span<double> diagonal;    // kDiagonal
  OffDiagonalEntry* off_diagonal = nullptr;
};

/// Stores the value of position k of a D × D matrix as ReadDiagonalMat does.
void StoreDiagonalEntry(const SplitTarget& target, std::size_t k, double value) {
  const std::size_t D = target.diagonal.size();
  const std::size_t row = k / D, col = k % D;
  if (row == col) {
    target.diagonal[row] = value;
  } else if (value != 0.0 && !target.off_diagonal->found) {
    *target.off_diagonal = {true, row, col, value};
  }
}

/// Reads a regular file of more than split.chunk_bytes bytes on split.threads threads, with the
/// result the one-thread reader gives. The file is cut at line ends into one range per thread;
/// each is read and converted on its own, its lines numbered from 1, the first straight into the
/// target, the others into buffers. Then the ranges are joined in order: their counts and line
/// structure added up, the reading stopped at the first range stopped by a word or a failed
/// read, and each range's values stored at the count of numbers before it. Returns false,
/// having read nothing, when the file is not such a file; the caller then reads it on one thread.
/// `store0(k, value)` stores the first range's values.
template <typename Store0>
bool ScanFileSplit(const std::string& fn, std::size_t capacity, std::size_t row_width,
                   const ReadSplit& split, const SplitTarget& target, Store0&& store0,
                   ReadResult& out) {
  if (split.threads <= 1 || split.chunk_bytes == 0) return false;
  FileDescriptor owner;
  do {
    owner = FileDescriptor(::open(fn.c_str(), O_RDONLY | O_CLOEXEC));
  } while (!owner.valid() && errno == EINTR);
  if (!owner.valid()) return false;  // the one-thread reader reports it
  const int fd = owner.get();
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) <= split.chunk_bytes) {
    return false;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::size_t ranges = static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(split.threads),
                              (size + split.chunk_bytes - 1) / split.chunk_bytes));

  struct Range {
    std::uint64_t a = 0, b = 0;
    ReadResult result;
    std::size_t newlines = 0;
    bool read_failed = false, alloc_failed = false;
  };
  std::vector<Range> parts(ranges);
  ReadBuffers own_buffers;
  ReadBuffers& buffers = split.buffers != nullptr ? *split.buffers : own_buffers;
  bool read_failed = false;
  try {
    std::vector<RangeBuffers>& held = buffers.ranges->ranges;
    if (held.size() < ranges) held.resize(ranges);
    // Range w starts after the first line end at or after byte w · size / ranges − 1.
    std::vector<char> probe(kReadPiece);
    for (std::size_t w = 1; w < ranges && !read_failed; ++w) {
      std::uint64_t at = std::max(parts[w - 1].a, w * size / ranges - 1);
      std::uint64_t start = size;
      while (at < size) {
        const std::ptrdiff_t got = ReadAt(fd, probe.data(), probe.size(), at);
        if (got < 0) {
          read_failed = true;
          break;
        }
        if (got == 0) break;
        const char* nl = static_cast<const char*>(
            std::memchr(probe.data(), '\n', static_cast<std::size_t>(got)));
        if (nl != nullptr) {
          start = at + static_cast<std::uint64_t>(nl - probe.data()) + 1;
          break;
        }
        at += static_cast<std::uint64_t>(got);
      }
      parts[w].a = std::max(start, parts[w - 1].a);
      parts[w - 1].b = parts[w].a;
    }
    parts[ranges - 1].b = size;

    const auto work = [&](std::size_t w) {
      Range& part = parts[w];
      RangeBuffers& own = held[w];
      own.values.clear();
      own.not_plus_zero.clear();
      try {
        const auto scan = [&](auto& scanner) {
          part.read_failed =
              !StreamRange(fd, part.a, part.b, own.text,
                           [&](const char* p, const char* end) { return scanner.Scan(p, end); });
          part.newlines = scanner.line_ends();
          part.result = scanner.Finish();
        };
        if (w == 0) {
          auto scanner =
              NumberScanner(capacity, row_width, std::ref(store0), target.missing_allowed);
          scan(scanner);
        } else if (target.kind == SplitTarget::kDense) {
          // At most one number per two bytes, and no range stores more than the capacity: the
          // room is reserved (not touched), so that the values never move.
          own.values.reserve(static_cast<std::size_t>(
              std::min<std::uint64_t>(capacity, (part.b - part.a) / 2 + 1)));
          auto scanner = NumberScanner(
              capacity, row_width, [&](std::size_t, double v) { own.values.push_back(v); },
              target.missing_allowed);
          scan(scanner);
        } else {
          auto scanner = NumberScanner(std::numeric_limits<std::size_t>::max(), row_width,
                                       NotPlusZeroStore{own.not_plus_zero}, target.missing_allowed);
          scan(scanner);
        }
      } catch (const std::bad_alloc&) {
        part.alloc_failed = true;
      }
    };
    if (!read_failed) {
      std::vector<std::jthread> threads;
      threads.reserve(ranges - 1);
      std::size_t started = 1;
      try {
        for (; started < ranges; ++started) threads.emplace_back(work, started);
      } catch (const std::system_error&) {
        // No more threads: the other ranges are read here, after the first.
      }
      work(0);
      for (std::size_t w = started; w < ranges; ++w) work(w);
    }

    // The ranges in order, as the one-thread reader would have met them.
    ReadResult r;
    std::size_t line_base = 0;  // line ends before the range
    for (std::size_t w = 0; w < ranges && !read_failed; ++w) {
      const Range& part = parts[w];
      if (part.alloc_failed) StopAllocation();
      const ReadResult& l = part.result;
      const std::size_t before = r.total;
      const std::size_t stored = before < capacity ? std::min(l.total, capacity - before) : 0;
      if (w > 0 && stored > 0) {
        if (target.kind == SplitTarget::kDense) {
          std::copy(held[w].values.begin(),
                    held[w].values.begin() + static_cast<std::ptrdiff_t>(stored),
                    target.dest.begin() + static_cast<std::ptrdiff_t>(before));
        } else {
          // The diagonal entries of the range are +0 unless noted otherwise.
          const std::size_t D = target.diagonal.size();
          for (std::size_t d = before / (D + 1); d < D && d * (D + 1) < before + stored; ++d) {
            if (d * (D + 1) >= before) target.diagonal[d] = 0.0;
          }
          for (const auto& [k, v] : held[w].not_plus_zero) {
            if (k >= stored) break;
            StoreDiagonalEntry(target, before + k, v);
          }
        }
      }
      r.count += w == 0 ? l.count : stored;
      r.total += l.total;
      r.lines += l.lines;
      r.one_per_line = r.one_per_line && l.one_per_line;
      r.missing += l.missing;
      if (r.odd_line == 0 && l.odd_line != 0) {
        r.odd_line = line_base + l.odd_line;
        r.odd_width = l.odd_width;
      }
      line_base += part.newlines;
      if (l.stopped_by_word) {
        r.stopped_by_word = true;
        r.word = l.word;
        break;
      }
      if (part.read_failed) {
        read_failed = true;
        break;
      }
    }
    out = std::move(r);
  } catch (const std::bad_alloc&) {
    StopAllocation();
  }
  if (read_failed) StopRunF("Error reading file %s!\n", fn.c_str());
  return true;
}

ReadResult ParseNumbers(const std::string& fn, std::span<double> dest, std::size_t row_width,
                        const ReadSplit& split, bool missing_allowed = false) {
  ReadResult result;
  SplitTarget target;
  target.dest = dest;
  target.missing_allowed = missing_allowed;
  const auto store = [dest](std::size_t k, double value) { dest[k] = value; };
  if (ScanFileSplit(fn, dest.size(), row_width, split, target, store, result)) return result;
  auto scanner = NumberScanner(dest.size(), row_width, store, missing_allowed);
  return ScanFile(fn, scanner);
}

}  // namespace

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

ReadResult ReadDataVec(const std::string& fn, std::span<double> DataVec, const ReadSplit& split) {
  return ParseNumbers(fn, DataVec, 0, split);
}

ReadResult ReadDataMat(const std::string& fn, DoubleMat& DataMat, const ReadSplit& split) {
  return ParseNumbers(fn, DataMat.elements(), static_cast<std::size_t>(DataMat.cols()), split);
}

ReadResult ReadDataMatWithMissing(const std::string& fn, DoubleMat& DataMat,
                                  const ReadSplit& split) {
  return ParseNumbers(fn, DataMat.elements(), static_cast<std::size_t>(DataMat.cols()), split,
                      true);
}

ReadResult ReadDiagonalMat(const std::string& fn, std::span<double> diagonal,
                           OffDiagonalEntry& off_diagonal, const ReadSplit& split) {
  const std::size_t D = diagonal.size();
  off_diagonal = OffDiagonalEntry{};
  DiagonalStore store{diagonal, off_diagonal};
  ReadResult result;
  SplitTarget target;
  target.kind = SplitTarget::kDiagonal;
  target.diagonal = diagonal;
  target.off_diagonal = &off_diagonal;
  if (ScanFileSplit(fn, D * D, D, split, target, store, result)) {
    return result;
  }
  auto scanner = NumberScanner(D * D, D, std::ref(store));
  return ScanFile(fn, scanner);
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

namespace {

/// Two decimal digits of every number below 100.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

/// Writes the six decimal digits of v < 10^6, leading zeros included.
[[gnu::always_inline]] inline char* SixDigits(char* out, std::uint32_t v) {
  const std::uint32_t a = v / 10000, b = v % 10000;
  std::memcpy(out, kDigitPairs + std::size_t{2} * a, 2);
  std::memcpy(out + 2, kDigitPairs + std::size_t{2} * (b / 100), 2);
  std::memcpy(out + 4, kDigitPairs + std::size_t{2} * (b % 100), 2);
  return out + 6;
}

/// Writes v without leading zeros.
[[gnu::always_inline]] inline char* Digits(char* out, std::uint32_t v) {
  if (v < 10) {
    *out = static_cast<char>('0' + v);
    return out + 1;
  }
  if (v < 100) {
    std::memcpy(out, kDigitPairs + std::size_t{2} * v, 2);
    return out + 2;
  }
  char reversed[10];
  int n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = reversed[--n];
  return out;
}

}  // namespace

namespace {

/// Marks a value that FormatDouble's fast path does not cover.
constexpr std::uint64_t kSlowPath = ~std::uint64_t{0};

/// |x| · 10^12 rounded to the nearest integer, ties to even, as printf rounds: below 2^63 for
/// |x| < 2^23; kSlowPath for larger magnitudes, infinities and NaN.
[[gnu::always_inline]] inline std::uint64_t ScaledMagnitude(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased >= 1023 + 23) return kSlowPath;
  // |x| = m · 2^-shift exactly, so |x| · 10^12 = (m · 10^12) / 2^shift, with m · 10^12 < 2^93.
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  int shift = 1074;
  if (biased != 0) {
    m |= std::uint64_t{1} << 52;
    shift = 1075 - biased;
  }
  // From 94 on, m · 10^12 < 2^93 is below half of 2^shift: the value rounds to 0.
  if (shift >= 94) return 0;
  __extension__ using u128 = unsigned __int128;  // a GNU type, in g++ and clang++ alike
  const u128 scaled = static_cast<u128>(m) * 1000000000000u;
  const u128 whole = scaled >> shift;
  const u128 rest = scaled - (whole << shift);
  const u128 half = u128{1} << (shift - 1);
  const std::uint64_t q = static_cast<std::uint64_t>(whole);
  return q + static_cast<std::uint64_t>((rest > half) | ((rest == half) & ((q & 1) != 0)));
}

/// x with twelve decimals by the C++ library: exact, and rounded as printf rounds; a double below
/// 1.8e308 needs at most 309 integer digits, the sign and 13 more characters.
[[gnu::noinline]] char* WriteLarge(char* out, double x) {
  const auto [ptr, ec] = std::to_chars(out, out + kMaxDoubleChars, x, std::chars_format::fixed, 12);
  if (ec != std::errc()) StopRun("Error formatting a number for output!\n");
  return ptr;
}

/// Writes x with twelve decimals from q = ScaledMagnitude(x).
[[gnu::always_inline]] inline char* WriteScaled(char* out, double x, std::uint64_t q) {
  if (q == kSlowPath) [[unlikely]]
    return WriteLarge(out, x);
  *out = '-';
  out += std::signbit(x) ? 1 : 0;
  constexpr std::uint64_t kScale = 1000000000000u;
  out = Digits(out, static_cast<std::uint32_t>(q / kScale));
  *out++ = '.';
  const std::uint64_t fraction = q % kScale;
  out = SixDigits(out, static_cast<std::uint32_t>(fraction / 1000000));
  return SixDigits(out, static_cast<std::uint32_t>(fraction % 1000000));
}

}  // namespace

char* FormatDouble(char* out, double x) {
  return WriteScaled(out, x, ScaledMagnitude(x));
}

char* FormatDoubles(char* out, std::span<const double> values, char end) {
  // Two passes over short runs: the scaled magnitudes, then the digits; the separate passes
  // keep the two dependency chains apart.
  constexpr std::size_t kRun = 64;
  std::uint64_t q[kRun];
  for (std::size_t first = 0; first < values.size(); first += kRun) {
    const std::size_t n = std::min(kRun, values.size() - first);
    const double* x = values.data() + first;
    for (std::size_t k = 0; k < n; ++k) q[k] = ScaledMagnitude(x[k]);
    for (std::size_t k = 0; k < n; ++k) {
      out = WriteScaled(out, x[k], q[k]);
      *out++ = end;
    }
  }
  return out;
}

void AppendDouble(std::string& out, double x) {
  char buffer[kMaxDoubleChars];
  out.append(buffer, FormatDouble(buffer, x));
}

void AppendInt(std::string& out, int i) {
  char buffer[16];
  const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, i);
  (void)ec;
  out.append(buffer, ptr);
}

namespace {

int OpenFlags(const char* mode) {
  const bool append = std::strchr(mode, 'a') != nullptr;
  const bool update = std::strchr(mode, '+') != nullptr;
  return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
}

}  // namespace

OutFile::OutFile(std::string fn, const char* mode)
    : name_(std::move(fn)), appending_(std::strchr(mode, 'a') != nullptr) {
  do {
    fd_ = ::open(name_.c_str(), OpenFlags(mode), 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    open_error_ = errno;
    return;
  }
  if (appending_) {
    struct stat st {};
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
      position_ = static_cast<std::uint64_t>(st.st_size);
  }
}

OutFile::OutFile(OutFile&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      open_error_(other.open_error_),
      appending_(other.appending_),
      cut_pending_(std::exchange(other.cut_pending_, false)),
      position_(other.position_) {}

OutFile& OutFile::operator=(OutFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
    open_error_ = other.open_error_;
    appending_ = other.appending_;
    cut_pending_ = std::exchange(other.cut_pending_, false);
    position_ = other.position_;
  }
  return *this;
}

OutFile::~OutFile() {
  if (fd_ >= 0) {
    CutAtPosition();
    ::close(fd_);
  }
}

bool OutFile::CutAtPosition() {
  if (!cut_pending_) return true;
  cut_pending_ = false;
  return ftruncate(fd_, static_cast<off_t>(position_)) == 0;
}

void OutFile::StopOnError(const char* what) const {
  StopRunF("Error %s file %s: %s!\n", what, name_.c_str(), std::strerror(errno));
}

void OutFile::RequireOpen(const char* message) const {
  if (fd_ >= 0) return;
  // The writer's message, then the file and the reason: "...for writing! (Output/x.txt: ...)".
  std::string text(message);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  StopRunF("%s (%s: %s)\n", text.c_str(), name_.c_str(),
           open_error_ != 0 ? std::strerror(open_error_) : "not opened");
}

bool OutFile::TryWrite(std::string_view text) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    position_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

void OutFile::Write(std::string_view text) {
  if (fd_ < 0) StopRunF("Error writing to file %s: it is not open!\n", name_.c_str());
  if (!TryWrite(text)) StopOnError("writing to");
}

bool OutFile::CutTo(std::uint64_t length) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (ftruncate(fd_, static_cast<off_t>(length)) != 0) return false;
  if (!appending_ && lseek(fd_, static_cast<off_t>(length), SEEK_SET) < 0) return false;
  position_ = length;
  cut_pending_ = false;
  return true;
}

void OutFile::Rewind() {
  if (fd_ < 0) StopRunF("Error writing to file %s: it is not open!\n", name_.c_str());
  if (appending_) {
    if (ftruncate(fd_, 0) != 0) StopOnError("rewinding");
  } else if (lseek(fd_, 0, SEEK_SET) < 0) {
    StopOnError("rewinding");
  }
  position_ = 0;
  cut_pending_ = !appending_;
}

void OutFile::Flush() {
  if (fd_ < 0) return;
  if (!CutAtPosition()) StopOnError("writing to");
}

void OutFile::Close() {
  if (fd_ < 0) return;
  const bool cut = CutAtPosition();
  const int saved = errno;
  const int fd = std::exchange(fd_, -1);
  const bool closed = ::close(fd) == 0;
  if (!cut) {
    errno = saved;
    StopOnError("writing to");
  }
  if (!closed) StopOnError("closing");
}

RecordFiles::RecordFiles(const std::vector<File>& files, const char* mode) {
  files_.reserve(files.size());
  for (const File& f : files) {
    files_.emplace_back(f.name, mode);
    open_errors_.push_back(f.open_error);
    lengths_.push_back(files_.back().length());
  }
}

void RecordFiles::RequireOpen() const {
  for (std::size_t k = 0; k < files_.size(); ++k) files_[k].RequireOpen(open_errors_[k]);
}

void RecordFiles::Append(std::span<const std::string> blocks) {
  RequireOpen();
  for (std::size_t k = 0; k < files_.size(); ++k) {
    if (files_[k].TryWrite(k < blocks.size() ? std::string_view(blocks[k]) : std::string_view()))
      continue;
    const std::string reason = std::strerror(errno);
    std::string cut_failures;
    for (std::size_t m = 0; m <= k; ++m) {
      if (!files_[m].CutTo(lengths_[m])) {
        cut_failures +=
            " Cutting " + files_[m].name() + " back failed too: " + std::strerror(errno) + "!";
      }
    }
    StopRunF(
        "Error writing to file %s: %s! Every record file was cut back to the %zu %s that all of "
        "them hold.%s\n",
        files_[k].name().c_str(), reason.c_str(), blocks_, blocks_ == 1 ? "block" : "blocks",
        cut_failures.c_str());
  }
  for (std::size_t k = 0; k < files_.size(); ++k) lengths_[k] = files_[k].length();
  ++blocks_;
}

void RecordFiles::CutTo(std::span<const std::uint64_t> lengths, std::size_t blocks) {
  for (std::size_t k = 0; k < files_.size() && k < lengths.size(); ++k) {
    if (!files_[k].CutTo(lengths[k])) files_[k].StopOnError("cutting back");
    lengths_[k] = lengths[k];
  }
  blocks_ = blocks;
}

void RecordFiles::Close() {
  for (OutFile& f : files_) f.Close();
}

namespace {

/// A growing text.
class TextBuffer {
 public:
  /// Values at a time that AppendDoubles formats.
  static constexpr std::size_t kRun = 256;

  std::string_view view() const { return {data_.data(), used_}; }
  std::size_t size() const { return used_; }
  void clear() { used_ = 0; }

  /// Each value as "%.12lf", followed by `end`.
  void AppendDoubles(std::span<const double> values, char end) {
    for (std::size_t first = 0; first < values.size(); first += kRun) {
      const std::size_t n = std::min(kRun, values.size() - first);
      char* out = Room(n * (kMaxDoubleChars + 1));
      Commit(FormatDoubles(out, values.subspan(first, n), end));
    }
  }
  void AppendInt(int i) {
    char* out = Room(16);
    Commit(std::to_chars(out, out + 16, i).ptr);
  }
  void Append(char c) { *Room(1) = c, ++used_; }
  void Append(std::string_view text) {
    char* out = Room(text.size());
    Commit(std::copy(text.begin(), text.end(), out));
  }

 private:
  char* Room(std::size_t n) {
    if (data_.size() - used_ < n) data_.resize(std::max(2 * data_.size(), used_ + n));
    return data_.data() + used_;
  }
  void Commit(const char* end) { used_ = static_cast<std::size_t>(end - data_.data()); }

  std::vector<char> data_;
  std::size_t used_ = 0;
};

/// Text for one stream, written out whenever it reaches kWritePiece bytes, so that a block of
/// any size needs no more memory than one piece.
class PieceWriter {
 public:
  explicit PieceWriter(OutFile& file) : file_(file) {}

  TextBuffer& text() { return text_; }
  /// Writes the text once it is a full piece.
  void Next() {
    if (text_.size() >= kWritePiece) Flush();
  }
  void Flush() {
    file_.Write(text_.view());
    text_.clear();
  }

 private:
  OutFile& file_;
  TextBuffer text_;
};

/// Rows first … last − 1 of a matrix block.
void AppendDoubleRows(const DoubleMat& Res, int first, int last, TextBuffer& text) {
  for (int i = first; i < last; ++i) {
    text.AppendDoubles(Res.row(i), '\t');
    text.Append('\n');
  }
}

}  // namespace

namespace {

/// Appends each value as FormatDouble writes it, followed by `end`.
void AppendFormatted(std::string& out, std::span<const double> values, char end) {
  constexpr std::size_t kRun = 64;
  char buffer[kRun * (kMaxDoubleChars + 1)];
  for (std::size_t first = 0; first < values.size(); first += kRun) {
    const std::size_t n = std::min(kRun, values.size() - first);
    out.append(buffer, FormatDoubles(buffer, values.subspan(first, n), end));
  }
}

}  // namespace

void AppendDoubleMatBlock(std::string& out, const DoubleMat& Res) {
  for (int i = 0; i < Res.rows(); ++i) {
    AppendFormatted(out, Res.row(i), '\t');
    out.push_back('\n');
  }
}

void AppendIntMatBlock(std::string& out, const IntMat& Res) {
  for (int i = 0; i < Res.rows(); ++i) {
    for (int j = 0; j < Res.cols(); ++j) {
      AppendInt(out, Res[i][j]);
      out.push_back('\t');
    }
    out.push_back('\n');
  }
}

void AppendDoubleVecBlock(std::string& out, std::span<const double> Res) {
  AppendFormatted(out, Res, '\n');
}

namespace {

void WriteDoubleMat(const DoubleMat& Res, OutFile& results) {
  PieceWriter out(results);
  for (int i = 0; i < Res.rows(); ++i) {
    AppendDoubleRows(Res, i, i + 1, out.text());
    out.Next();
  }
  out.Flush();
}

void WriteIntMat(const IntMat& Res, OutFile& results) {
  PieceWriter out(results);
  for (int i = 0; i < Res.rows(); ++i) {
    for (int j = 0; j < Res.cols(); ++j) {
      out.text().AppendInt(Res[i][j]);
      out.text().Append('\t');
    }
    out.text().Append('\n');
    out.Next();
  }
  out.Flush();
}

void WriteDoubleVec(std::span<const double> Res, OutFile& results) {
  PieceWriter out(results);
  for (std::size_t first = 0; first < Res.size(); first += TextBuffer::kRun) {
    out.text().AppendDoubles(Res.subspan(first, std::min(TextBuffer::kRun, Res.size() - first)),
                             '\n');
    out.Next();
  }
  out.Flush();
}

void WriteDoubleScalar(double Res, OutFile& results) {
  PieceWriter out(results);
  out.text().AppendDoubles({&Res, 1}, '\n');
  out.Flush();
}

/// Opens `fn` with `mode`, writes one block with `write`, and closes it; a failed open stops the
/// run with the block kind's message before anything is written. A block that cannot be written
/// whole is cut off again, so that the file holds what it held before it (nothing, for "w").
template <typename Write>
void WriteNamedFile(const std::string& fn, const char* mode, const char* open_error,
                    Write&& write) {
  OutFile file(fn, mode);
  file.RequireOpen(open_error);
  const std::uint64_t before = file.length();
  try {
    write(file);
  } catch (const RunError&) {
    const int saved = errno;
    file.CutTo(before);
    errno = saved;
    throw;
  }
  file.Close();
}

}  // namespace

void IntMatToFile(const IntMat& Res, const std::string& fn) {
  WriteNamedFile(fn, "w", kMatrixOpenError, [&](OutFile& f) { WriteIntMat(Res, f); });
}

void IntMatToOpenFile(const IntMat& Res, OutFile& results) {
  results.RequireOpen(kMatrixOpenError);
  WriteIntMat(Res, results);
}

void DoubleMatToFile(const DoubleMat& Res, const std::string& fn) {
  WriteNamedFile(fn, "w", kMatrixOpenError, [&](OutFile& f) { WriteDoubleMat(Res, f); });
}

void DoubleMatToOpenFile(const DoubleMat& Res, OutFile& results) {
  results.RequireOpen(kMatrixOpenError);
  WriteDoubleMat(Res, results);
}

void DoubleMatToOpenFile(const DoubleMat& Res, OutFile& results, int threads) {
  results.RequireOpen(kMatrixOpenError);
  const int rows = Res.rows();
  // Pieces of rows with about kThreadPiece bytes of text each. Worker k formats pieces k,
  // k + threads, … one after another, and writes each once the piece before it is written, so
  // that formatting and writing overlap and each worker holds one piece at a time.
  const int row_chars = 16 * std::max(Res.cols(), 1);
  const int rows_per_piece = std::max(1, static_cast<int>(kThreadPiece) / row_chars);
  const int pieces = (rows + rows_per_piece - 1) / rows_per_piece;
  if (threads <= 1 || pieces <= 1) {
    WriteDoubleMat(Res, results);
    return;
  }
  const int workers = std::min(threads, pieces);
  std::mutex mutex;
  std::condition_variable written;
  int next = 0;  // the piece whose turn it is to be written
  bool failed = false;
  std::exception_ptr error;
  ParallelFor(workers, 0, workers, [&](int first_worker, int last_worker) {
    for (int k = first_worker; k < last_worker; ++k) {
      try {
        TextBuffer text;
        for (int piece = k; piece < pieces; piece += workers) {
          text.clear();
          const int lo = piece * rows_per_piece;
          AppendDoubleRows(Res, lo, std::min(rows, lo + rows_per_piece), text);
          std::unique_lock lock(mutex);
          written.wait(lock, [&] { return next == piece || failed; });
          if (failed) return;
          lock.unlock();
          results.Write(text.view());
          lock.lock();
          next = piece + 1;
          written.notify_all();
        }
      } catch (...) {
        const std::lock_guard lock(mutex);
        if (!error) error = std::current_exception();
        failed = true;
        written.notify_all();
        return;
      }
    }
  });
  if (error) std::rethrow_exception(error);
}

void DoubleMatToFileAPP(const DoubleMat& Res, const std::string& fn) {
  WriteNamedFile(fn, "a+", kMatrixOpenError, [&](OutFile& f) { WriteDoubleMat(Res, f); });
}

void DiagonalMatToFile(std::span<const double> diagonal, const std::string& fn) {
  WriteNamedFile(fn, "w", kMatrixOpenError, [&](OutFile& f) {
    char zero[kMaxDoubleChars + 1];
    const std::string_view zero_text(zero,
                                     FormatDoubles(zero, std::span<const double>(&kZero, 1), '\t'));
    PieceWriter out(f);
    for (std::size_t i = 0; i < diagonal.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) out.text().Append(zero_text);
      out.text().AppendDoubles(diagonal.subspan(i, 1), '\t');
      for (std::size_t j = i + 1; j < diagonal.size(); ++j) out.text().Append(zero_text);
      out.text().Append('\n');
      out.Next();
    }
    out.Flush();
  });
}

void DoubleVecToFile(std::span<const double> Res, const std::string& fn) {
  WriteNamedFile(fn, "w", kVectorOpenError, [&](OutFile& f) { WriteDoubleVec(Res, f); });
}

void DoubleVecToOpenFile(std::span<const double> Res, OutFile& results) {
  results.RequireOpen(kVectorOpenError);
  WriteDoubleVec(Res, results);
}

void DoubleVecToFileAPP(std::span<const double> Res, const std::string& fn) {
  WriteNamedFile(fn, "a+", kVectorOpenError, [&](OutFile& f) { WriteDoubleVec(Res, f); });
}

void DoubleScalarToFile(double Res, const std::string& fn) {
  WriteNamedFile(fn, "w", kScalarOpenError, [&](OutFile& f) { WriteDoubleScalar(Res, f); });
}

void DoubleScalarToOpenFile(double Res, OutFile& results) {
  results.RequireOpen(kScalarOpenError);
  WriteDoubleScalar(Res, results);
}

void DoubleScalarToFileAPP(double Res, const std::string& fn) {
  WriteNamedFile(fn, "a+", kScalarOpenError, [&](OutFile& f) { WriteDoubleScalar(Res, f); });
}

}  // namespace velmora
