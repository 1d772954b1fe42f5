// The file readers of FileOps.h, which read a large regular file on several threads with the
// result of the reading on one thread.
#include "files/FileOps.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/Mem.h"
#include "base/Resources.h"
#include "files/NumberScanner.h"

namespace velmora {

using namespace scan;

namespace {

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

}  // namespace velmora
