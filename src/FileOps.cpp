#include "FileOps.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "MiscCFuncs.h"

namespace velmora {

const char* const kMatrixOpenError =
    "Error opening file containing matrix of results for writing!\n";
const char* const kVectorOpenError =
    "Error opening file containing vector of results for writing!\n";
const char* const kScalarOpenError =
    "SCALAR TO FILE:Error opening file containing vector of results for writing!\n";

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/// The whole content of `fn`. A file that does not open, or that opens and cannot be read (a
/// folder, an I/O error), stops the run with a message naming it.
std::string ReadWholeFile(const std::string& fn) {
  std::FILE* file = std::fopen(fn.c_str(), "r");
  if (file == nullptr) StopRunF("Error opening file %s for reading!\n", fn.c_str());
  std::string text;
  char buffer[1 << 16];
  bool failed = false;
  try {
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    failed = std::ferror(file) != 0;
  } catch (const std::bad_alloc&) {
    std::fclose(file);
    StopAllocation();
  }
  std::fclose(file);
  if (failed) StopRunF("Error reading file %s!\n", fn.c_str());
  return text;
}

/// Reads up to dest.size() numbers from `text`, one "%lf" conversion after another: leading
/// whitespace is skipped and the longest prefix that strtod accepts is taken.
ReadResult ParseNumbers(const std::string& text, std::span<double> dest) {
  ReadResult result;
  const char* p = text.c_str();
  const char* const end = p + text.size();
  while (result.count < dest.size()) {
    while (p < end && IsSpace(*p)) ++p;
    if (p == end) break;
    char* stop = nullptr;
    const double value = std::strtod(p, &stop);
    if (stop == p) {
      const char* word_end = p;
      while (word_end < end && !IsSpace(*word_end)) ++word_end;
      result.stopped_by_word = true;
      result.word.assign(p, word_end);
      break;
    }
    dest[result.count++] = value;
    p = stop;
  }
  return result;
}

}  // namespace

ReadResult ReadDataVec(const std::string& fn, std::span<double> DataVec) {
  return ParseNumbers(ReadWholeFile(fn), DataVec);
}

ReadResult ReadDataMat(const std::string& fn, DoubleMat& DataMat) {
  return ParseNumbers(ReadWholeFile(fn), DataMat.elements());
}

ReadResult ReadStringVec(const std::string& fn, CharMat& StringVec) {
  const std::string text = ReadWholeFile(fn);
  ReadResult result;
  std::size_t p = 0;
  const std::size_t width = static_cast<std::size_t>(StringVec.cols());
  while (result.count < static_cast<std::size_t>(StringVec.rows())) {
    while (p < text.size() && IsSpace(text[p])) ++p;
    if (p == text.size()) break;
    std::size_t q = p;
    while (q < text.size() && !IsSpace(text[q])) ++q;
    if (width > 0) {
      const std::size_t n = std::min(q - p, width - 1);
      char* row = StringVec[static_cast<int>(result.count)];
      std::memcpy(row, text.data() + p, n);
      row[n] = '\0';
    }
    ++result.count;
    p = q;
  }
  return result;
}

void AppendDouble(std::string& out, double x) {
  // Fixed notation with twelve decimals is exact and rounds as printf does; a double below
  // 1.8e308 needs at most 309 integer digits, the sign and 13 more characters.
  char buffer[352];
  const auto [ptr, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, 12);
  if (ec != std::errc()) StopRun("Error formatting a number for output!\n");
  out.append(buffer, ptr);
}

void AppendInt(std::string& out, int i) {
  char buffer[16];
  const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, i);
  (void)ec;
  out.append(buffer, ptr);
}

OutFile::OutFile(std::string fn, const char* mode)
    : name_(std::move(fn)), file_(std::fopen(name_.c_str(), mode)) {}

OutFile::OutFile(OutFile&& other) noexcept
    : name_(std::move(other.name_)), file_(std::exchange(other.file_, nullptr)) {}

OutFile& OutFile::operator=(OutFile&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr) std::fclose(file_);
    name_ = std::move(other.name_);
    file_ = std::exchange(other.file_, nullptr);
  }
  return *this;
}

OutFile::~OutFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void OutFile::StopOnError(const char* what) const {
  StopRunF("Error %s file %s: %s!\n", what, name_.c_str(), std::strerror(errno));
}

void OutFile::RequireOpen(const char* message) const {
  if (file_ == nullptr) StopRun(message);
}

void OutFile::Write(std::string_view text) {
  if (file_ == nullptr) StopRunF("Error writing to file %s: it is not open!\n", name_.c_str());
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::ferror(file_)) {
    StopOnError("writing to");
  }
}

void OutFile::Rewind() {
  if (file_ == nullptr) StopRunF("Error writing to file %s: it is not open!\n", name_.c_str());
  if (std::fflush(file_) != 0) StopOnError("writing to");
  if (ftruncate(fileno(file_), 0) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) {
    StopOnError("rewinding");
  }
}

void OutFile::Flush() {
  if (file_ == nullptr) return;
  if (std::fflush(file_) != 0) StopOnError("writing to");
}

void OutFile::Close() {
  if (file_ == nullptr) return;
  std::FILE* f = std::exchange(file_, nullptr);
  const bool flushed = std::fflush(f) == 0 && !std::ferror(f);
  const int saved = errno;
  const bool closed = std::fclose(f) == 0;
  if (!flushed) {
    errno = saved;
    StopOnError("writing to");
  }
  if (!closed) StopOnError("closing");
}

void AppendDoubleMatBlock(std::string& out, const DoubleMat& Res) {
  for (int i = 0; i < Res.rows(); ++i) {
    const double* row = Res[i];
    for (int j = 0; j < Res.cols(); ++j) {
      AppendDouble(out, row[j]);
      out.push_back('\t');
    }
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
  for (double v : Res) {
    AppendDouble(out, v);
    out.push_back('\n');
  }
}

namespace {

void WriteBlockToFile(const std::string& text, const std::string& fn, const char* mode,
                      const char* open_error) {
  OutFile file(fn, mode);
  file.RequireOpen(open_error);
  file.Write(text);
  file.Close();
}

void WriteBlockToOpenFile(const std::string& text, OutFile& results, const char* open_error) {
  results.RequireOpen(open_error);
  results.Write(text);
}

std::string MatText(const DoubleMat& Res) {
  std::string text;
  AppendDoubleMatBlock(text, Res);
  return text;
}

std::string VecText(std::span<const double> Res) {
  std::string text;
  AppendDoubleVecBlock(text, Res);
  return text;
}

std::string ScalarText(double Res) {
  std::string text;
  AppendDouble(text, Res);
  text.push_back('\n');
  return text;
}

}  // namespace

void IntMatToFile(const IntMat& Res, const std::string& fn) {
  std::string text;
  AppendIntMatBlock(text, Res);
  WriteBlockToFile(text, fn, "w", kMatrixOpenError);
}

void IntMatToOpenFile(const IntMat& Res, OutFile& results) {
  std::string text;
  AppendIntMatBlock(text, Res);
  WriteBlockToOpenFile(text, results, kMatrixOpenError);
}

void DoubleMatToFile(const DoubleMat& Res, const std::string& fn) {
  WriteBlockToFile(MatText(Res), fn, "w", kMatrixOpenError);
}

void DoubleMatToOpenFile(const DoubleMat& Res, OutFile& results) {
  WriteBlockToOpenFile(MatText(Res), results, kMatrixOpenError);
}

void DoubleMatToOpenFile(const DoubleMat& Res, OutFile& results, int threads) {
  results.RequireOpen(kMatrixOpenError);
  // Each round formats one piece of rows per thread, side by side, then writes the pieces in
  // order; a piece holds about a megabyte of text, so memory stays bounded for any matrix.
  const int parts = std::max(threads, 1);
  const int row_chars = 16 * std::max(Res.cols(), 1);
  const int rows_per_piece = std::max(1, (1 << 20) / row_chars);
  std::vector<std::string> pieces(static_cast<std::size_t>(parts));
  for (int first = 0; first < Res.rows(); first += parts * rows_per_piece) {
    ParallelFor(parts, 0, parts, [&](int begin, int end) {
      for (int k = begin; k < end; ++k) {
        std::string& text = pieces[static_cast<std::size_t>(k)];
        text.clear();
        const int lo = std::min(Res.rows(), first + k * rows_per_piece);
        const int hi = std::min(Res.rows(), lo + rows_per_piece);
        for (int i = lo; i < hi; ++i) {
          for (int j = 0; j < Res.cols(); ++j) {
            AppendDouble(text, Res[i][j]);
            text.push_back('\t');
          }
          text.push_back('\n');
        }
      }
    });
    for (const std::string& text : pieces) results.Write(text);
  }
}

void DoubleMatToFileAPP(const DoubleMat& Res, const std::string& fn) {
  WriteBlockToFile(MatText(Res), fn, "a+", kMatrixOpenError);
}

void DoubleVecToFile(std::span<const double> Res, const std::string& fn) {
  WriteBlockToFile(VecText(Res), fn, "w", kVectorOpenError);
}

void DoubleVecToOpenFile(std::span<const double> Res, OutFile& results) {
  WriteBlockToOpenFile(VecText(Res), results, kVectorOpenError);
}

void DoubleVecToFileAPP(std::span<const double> Res, const std::string& fn) {
  WriteBlockToFile(VecText(Res), fn, "a+", kVectorOpenError);
}

void DoubleScalarToFile(double Res, const std::string& fn) {
  WriteBlockToFile(ScalarText(Res), fn, "w", kScalarOpenError);
}

void DoubleScalarToOpenFile(double Res, OutFile& results) {
  WriteBlockToOpenFile(ScalarText(Res), results, kScalarOpenError);
}

void DoubleScalarToFileAPP(double Res, const std::string& fn) {
  WriteBlockToFile(ScalarText(Res), fn, "a+", kScalarOpenError);
}

}  // namespace velmora
