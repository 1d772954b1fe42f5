#include "files/FileOps.h"
#include "base/Resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ArrayHelpers.h"
#include "base/ParallelFor.h"

namespace velmora {

const char* const kMatrixOpenError =
    "Error opening file containing matrix of results for writing!\n";
const char* const kVectorOpenError =
    "Error opening file containing vector of results for writing!\n";
const char* const kScalarOpenError =
    "SCALAR TO FILE:Error opening file containing vector of results for writing!\n";

namespace {

constexpr double kZero = 0.0;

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
  // Pieces of rows with about kThreadPiece bytes of text each. Each worker claims the next piece
  // not yet claimed, formats it and writes it once the piece before it is written, so that
  // formatting and writing overlap and each worker holds one piece at a time. A worker waits only
  // for a piece claimed before its own, which a worker that has started holds and writes without
  // waiting for any later one: the writer finishes whatever threads come, the caller alone too.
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
  std::atomic<int> claimed{0};  // the pieces claimed so far
  int next = 0;                 // the piece whose turn it is to be written
  bool failed = false;
  std::exception_ptr error;
  ParallelFor(workers, 0, workers, SlicesPerThread{1}, [&](int first_worker, int last_worker) {
    for (int k = first_worker; k < last_worker; ++k) {
      try {
        TextBuffer text;
        for (int piece = claimed.fetch_add(1); piece < pieces; piece = claimed.fetch_add(1)) {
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
