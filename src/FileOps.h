// Text matrix files: every input and output of the program.
//
// Reading: whitespace-separated numbers converted as "%lf" does, in row order; line structure
// is ignored. Writing: a double as "%.12lf", an int as "%d"; a matrix block is one line per row
// with a tab after every element; a vector block is one value per line; a scalar block one value
// and a newline. Files are read and written in bounded pieces, so that no file is ever held in
// memory whole. Every write is checked: a failed open, write, flush or close stops the run with
// a message that names the file.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "Mem.h"

namespace velmora {

/// What a reader found: how many numbers it stored, and the word that stopped it, if a word that
/// is not a number came before the destination was full.
struct ReadResult {
  std::size_t count = 0;
  bool stopped_by_word = false;
  std::string word;
};

/// Reads the first DataVec.size() numbers of `fn`. Entries past the last number read keep their
/// values. Stops the run, naming the file, when it cannot be opened or read.
ReadResult ReadDataVec(const std::string& fn, std::span<double> DataVec);
/// Reads DataMat.rows() × DataMat.cols() numbers of `fn`, row by row.
ReadResult ReadDataMat(const std::string& fn, DoubleMat& DataMat);
/// Reads StringVec.rows() words; word i and a terminating zero go into row i, a word longer than
/// the row is cut to its width less one.
ReadResult ReadStringVec(const std::string& fn, CharMat& StringVec);

/// Bytes the readers take from a file at a time (a single word longer than that is read whole).
inline constexpr std::size_t kReadPiece = std::size_t{1} << 16;
/// Bytes of text the writers gather before they write; the threaded matrix writer gathers
/// kThreadPiece per thread.
inline constexpr std::size_t kWritePiece = std::size_t{1} << 16;
inline constexpr std::size_t kThreadPiece = std::size_t{1} << 20;

/// The most characters FormatDouble writes (−DBL_MAX has 309 integer digits).
inline constexpr std::size_t kMaxDoubleChars = 352;
/// Writes x exactly as printf's "%.12lf" writes it, at most kMaxDoubleChars characters, and
/// returns the end of what it wrote.
char* FormatDouble(char* out, double x);
/// Writes each value as FormatDouble does, followed by `end`: at most
/// values.size() · (kMaxDoubleChars + 1) characters.
char* FormatDoubles(char* out, std::span<const double> values, char end);
/// Appends x exactly as printf's "%.12lf" writes it.
void AppendDouble(std::string& out, double x);
/// Appends i exactly as printf's "%d" writes it.
void AppendInt(std::string& out, int i);

/// An output stream on a named file. Opening may fail; the writers then report the failure with
/// the message of their block kind, so that the report comes before anything is written.
class OutFile {
 public:
  OutFile() = default;
  /// Opens `fn` with the C library mode `mode` ("w", "a+"). Check `is_open()`.
  OutFile(std::string fn, const char* mode);
  OutFile(OutFile&& other) noexcept;
  OutFile& operator=(OutFile&& other) noexcept;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  /// Closes without checking: only reached on the way out of a failure.
  ~OutFile();

  bool is_open() const { return file_ != nullptr; }
  const std::string& name() const { return name_; }

  /// Writes `text` at the current position; stops the run if the stream fails.
  void Write(std::string_view text);
  /// Puts the position at the start of the file and has the next Flush or Close cut the file
  /// where the text written since ends, so that from then on it holds exactly that text. The new
  /// text overwrites the old in place, which costs the file system less than emptying it first;
  /// a file opened for appending is emptied at once.
  void Rewind();
  /// Pushes buffered text to the file (and cuts it after a Rewind); stops the run on failure (a
  /// full disk).
  void Flush();
  /// Flushes and closes; stops the run on failure.
  void Close();

  /// Stops the run unless the stream is open, with `message` (the writer's open-failure text).
  void RequireOpen(const char* message) const;

 private:
  [[noreturn]] void StopOnError(const char* what) const;
  /// After a Rewind: cuts the file at the current position. False on failure.
  bool CutAtPosition();

  std::string name_;
  std::FILE* file_ = nullptr;
  bool appending_ = false;    // opened with an "a" mode: every write goes to the end
  bool cut_pending_ = false;  // rewound: the file still holds old text after the position
};

/// Text of a matrix block ("%.12lf" or "%d", a tab after every element, a newline per row). The
/// writers below produce the same text, written in bounded pieces.
void AppendDoubleMatBlock(std::string& out, const DoubleMat& Res);
void AppendIntMatBlock(std::string& out, const IntMat& Res);
/// Text of a vector block (one value and a newline per element).
void AppendDoubleVecBlock(std::string& out, std::span<const double> Res);

void IntMatToFile(const IntMat& Res, const std::string& fn);
void IntMatToOpenFile(const IntMat& Res, OutFile& results);
void DoubleMatToFile(const DoubleMat& Res, const std::string& fn);
void DoubleMatToOpenFile(const DoubleMat& Res, OutFile& results);
/// The same text, formatted on `threads` threads in bounded pieces of rows and written in order
/// while the next pieces are formatted.
void DoubleMatToOpenFile(const DoubleMat& Res, OutFile& results, int threads);
void DoubleMatToFileAPP(const DoubleMat& Res, const std::string& fn);
void DoubleVecToFile(std::span<const double> Res, const std::string& fn);
void DoubleVecToOpenFile(std::span<const double> Res, OutFile& results);
void DoubleVecToFileAPP(std::span<const double> Res, const std::string& fn);
void DoubleScalarToFile(double Res, const std::string& fn);
void DoubleScalarToOpenFile(double Res, OutFile& results);
void DoubleScalarToFileAPP(double Res, const std::string& fn);

extern const char* const kMatrixOpenError;
extern const char* const kVectorOpenError;
extern const char* const kScalarOpenError;

}  // namespace velmora
