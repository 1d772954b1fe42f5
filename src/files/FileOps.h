// Text matrix files: every input and output of the program.
//
// Reading: whitespace-separated numbers in row order. A number is a plain decimal word (an
// optional sign, digits with an optional point, an optional exponent) or an infinity or
// not-a-number as the writers write them, and it is the whole word: hex floats, glued numbers
// ("0.15-603") and trailing characters are words that are not numbers. Each is converted to the
// value strtod gives it. The readers read the whole file, so that its count of numbers and its
// line structure can be checked against the layout; a large file may be read on several threads,
// with the same result. Writing: a double as "%.12lf", an int as
// "%d"; a matrix block is one line per row with a tab after every element; a vector block is one
// value per line; a scalar block one value and a newline. Files are read and written in bounded
// pieces, so that no file is ever held in memory whole. Every write is checked: a failed open,
// write or close stops the run with a message that names the file, and a block that could not be
// written whole is cut off again, so that a file never ends in part of a block.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Mem.h"

namespace velmora {

/// What a reader found in a text: how many numbers it stored and how many the text holds, the
/// word that stopped it, if a word that is not a number came up, and the line structure of the
/// numbers before that word.
struct ReadResult {
  std::size_t count = 0;  ///< numbers stored in the destination
  std::size_t total = 0;  ///< numbers in the text before its end or the word that stopped it
  bool stopped_by_word = false;
  std::string word;           ///< that word (its first kMaxShownWord characters)
  std::size_t lines = 0;      ///< lines that hold at least one number
  std::size_t odd_line = 0;   ///< first line (from 1) whose count of numbers is not the row width
                              ///< the reader was given; 0 when there is none or no width
  std::size_t odd_width = 0;  ///< the count of numbers on that line
  bool one_per_line = true;   ///< no line holds more than one number
  std::size_t missing = 0;    ///< "NA" words read as missing entries (ReadDataMatWithMissing)
};

/// The longest part of a word that a ReadResult keeps.
inline constexpr std::size_t kMaxShownWord = 80;

/// Converts `word` when the whole of it is a number of the text files: an optional sign, then
/// decimal digits with an optional point and an optional exponent, or "inf", "infinity" or "nan"
/// (any case). `value` is then exactly what strtod makes of the word. Anything else (hex floats,
/// "nan(...)", a second sign, trailing characters, an empty word) is refused and leaves `value`
/// unchanged.
bool ParseNumber(std::string_view word, double& value);

/// Reads the numbers of `text` as the file readers read a file: the first dest.size() go into
/// `dest`, the rest are counted; the text is read to its end or to the first word that is not a
/// number. `row_width` > 0 has the lines whose count of numbers differs from it noted.
ReadResult ParseNumberText(std::string_view text, std::span<double> dest,
                           std::size_t row_width = 0);

/// The text buffers and values that the threaded readers hold, kept from one file to the next by a
/// caller that reads several (the starting state), so that their memory is taken once.
class ReadBuffers {
 public:
  ReadBuffers();
  ~ReadBuffers();
  ReadBuffers(const ReadBuffers&) = delete;
  ReadBuffers& operator=(const ReadBuffers&) = delete;

  struct Ranges;
  std::unique_ptr<Ranges> ranges;
};

/// How a file reader may split its work: a regular file of more than `chunk_bytes` bytes is cut
/// at line ends into up to `threads` ranges of at least about `chunk_bytes` bytes, read and
/// converted side by side (the first straight into the destination, the others into buffers of
/// their values: for a file of the destination's size, about (threads − 1) / threads of it, and
/// never more than the destination's size per range). The values stored, the
/// entries left untouched, the counts, the line structure and the word that stops the reading
/// are those of the reading on one thread, whatever the split.
struct ReadSplit {
  int threads = 1;
  std::size_t chunk_bytes = std::size_t{1} << 18;
  ReadBuffers* buffers = nullptr;  ///< buffers to use and keep; none: the reader's own
};

/// Reads the numbers of `fn` into DataVec (entries past the last number read keep their values)
/// and counts any after them. Stops the run, naming the file, when it cannot be opened or read.
ReadResult ReadDataVec(const std::string& fn, std::span<double> DataVec,
                       const ReadSplit& split = {});
/// Reads DataMat.rows() × DataMat.cols() numbers of `fn`, row by row, and notes the lines that
/// do not hold DataMat.cols() numbers.
ReadResult ReadDataMat(const std::string& fn, DoubleMat& DataMat, const ReadSplit& split = {});
/// As ReadDataMat, but the word "NA" (exactly so) marks a missing entry, stored as a quiet NaN and
/// counted in `missing`, and a not-a-number word ("nan" in any case) is a word that is not a
/// number: so a NaN in `DataMat` afterwards is always an "NA" of the file.
ReadResult ReadDataMatWithMissing(const std::string& fn, DoubleMat& DataMat,
                                  const ReadSplit& split = {});
/// The first entry off the diagonal of a square matrix file that is not 0 (NaN included).
struct OffDiagonalEntry {
  bool found = false;
  std::size_t row = 0, col = 0;  ///< from 0
  double value = 0.0;
};
/// Reads a D × D matrix of `fn` (D = diagonal.size()) row by row, as ReadDataMat reads it, but
/// keeps only its diagonal in `diagonal` and notes in `off_diagonal` its first entry off the
/// diagonal that is not 0: no D × D array is ever held.
ReadResult ReadDiagonalMat(const std::string& fn, std::span<double> diagonal,
                           OffDiagonalEntry& off_diagonal, const ReadSplit& split = {});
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

/// An output stream on a named file, written straight to the file: every Write is one checked
/// write of all its bytes, so that the file length is always known. Opening may fail; the
/// writers then report the failure with the message of their block kind, so that the report
/// comes before anything is written.
class OutFile {
 public:
  OutFile() = default;
  /// Opens `fn` with the C library mode `mode`: "w" creates or empties it, "a" or "a+" creates
  /// it or keeps its content and writes at its end. Check `is_open()`.
  OutFile(std::string fn, const char* mode);
  OutFile(OutFile&& other) noexcept;
  OutFile& operator=(OutFile&& other) noexcept;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  /// Closes without checking: only reached on the way out of a failure.
  ~OutFile();

  bool is_open() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }
  /// Bytes from the start of the file to the end of the last write.
  std::uint64_t length() const { return position_; }

  /// Writes all of `text` at the current position; stops the run, naming the file and the
  /// reason, when that fails (a full disk). The file may then hold part of `text`.
  void Write(std::string_view text);
  /// Writes all of `text`; on failure returns false with errno set, and the file may hold part
  /// of `text`.
  bool TryWrite(std::string_view text);
  /// Cuts the file to its first `length` bytes and writes on from there. False on failure, with
  /// errno set.
  bool CutTo(std::uint64_t length);
  /// Puts the position at the start of the file and has the next Flush or Close cut the file
  /// where the text written since ends, so that from then on it holds exactly that text. The new
  /// text overwrites the old in place, which costs the file system less than emptying it first;
  /// a file opened for appending is emptied at once.
  void Rewind();
  /// Cuts the file after a Rewind; stops the run on failure.
  void Flush();
  /// Closes (cutting it after a Rewind); stops the run on failure.
  void Close();

  /// Stops the run unless the stream is open, with `message` (the writer's open-failure text,
  /// ending in "!\n"), followed by the file's name and the reason it did not open.
  void RequireOpen(const char* message) const;
  /// Stops the run naming the file and the reason in errno: "Error <what> file <name>: ...!".
  [[noreturn]] void StopOnError(const char* what) const;

 private:
  /// After a Rewind: cuts the file at the current position. False on failure.
  bool CutAtPosition();

  std::string name_;
  int fd_ = -1;
  int open_error_ = 0;        // errno of a failed open
  bool appending_ = false;    // opened with an "a" mode: every write goes to the end
  bool cut_pending_ = false;  // rewound: the file still holds old text after the position
  std::uint64_t position_ = 0;
};

/// Files that grow by one block each at the same moments, such as the record files of the
/// sampling phase: the blocks of one moment are formatted in memory first, then written with one
/// checked write per file. When a write fails, every file is cut back to the end of the last
/// block that all of them hold before the run stops, so that the files always agree with each
/// other and never end in part of a block. The lengths of the files at the end of that block are
/// at hand, and the files can be cut back to given lengths (a run that continues).
class RecordFiles {
 public:
  /// A file of the set and the message of its writer's block kind for a failed open.
  struct File {
    std::string name;
    const char* open_error;
  };
  RecordFiles() = default;
  /// Opens every file, in order, with `mode`: "w" starts them empty; "a" keeps what they hold
  /// (a run that continues, which then cuts them back to the lengths it recorded with CutTo).
  /// A failed open is reported at the first Append, or by RequireOpen.
  explicit RecordFiles(const std::vector<File>& files, const char* mode = "w");

  std::size_t size() const { return files_.size(); }
  OutFile& file(std::size_t k) { return files_[k]; }
  /// Blocks that every file holds.
  std::size_t blocks() const { return blocks_; }
  /// The length of each file at the end of the last whole block.
  const std::vector<std::uint64_t>& lengths() const { return lengths_; }

  /// Stops the run with file k's open-failure message unless every file is open.
  void RequireOpen() const;
  /// Appends blocks[k] to file k for every k (an empty block writes nothing). When a write
  /// fails, cuts every file back to lengths() and stops the run naming the file and the reason.
  void Append(std::span<const std::string> blocks);
  /// Cuts every file back to `lengths` and makes them the last whole block; stops the run on
  /// failure.
  void CutTo(std::span<const std::uint64_t> lengths, std::size_t blocks);
  /// Closes every file; stops the run on failure.
  void Close();

 private:
  std::vector<OutFile> files_;
  std::vector<const char*> open_errors_;
  std::vector<std::uint64_t> lengths_;
  std::size_t blocks_ = 0;
};

/// Text of a matrix block ("%.12lf" or "%d", a tab after every element, a newline per row),
/// appended to `out`. The writers below produce the same text, written in bounded pieces.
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
/// The D × D matrix with `diagonal` on its diagonal and 0 elsewhere (D = diagonal.size()), the
/// same text as DoubleMatToFile of that matrix, formatted row by row.
void DiagonalMatToFile(std::span<const double> diagonal, const std::string& fn);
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
