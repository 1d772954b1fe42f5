// Reading the record files of a run (text matrix files of whitespace-separated numbers) block by
// block, without holding a file in memory: a run with 10,000 observations and 1,000 recorded
// sweeps leaves 150 MB of group labels, and the loadings file can be larger still.
//
// The numbers the program writes ("%.12lf", "%d") are converted by a direct path that gives
// exactly the value strtod gives (a decimal of at most 15 significant digits is an exact integer
// divided by an exact power of ten, one correctly rounded division); anything else goes through
// strtod, so every "%lf"-readable number is read as the program itself reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "base/Mem.h"

namespace velmora::tools {

class NumberReader {
 public:
  /// Opens `fn`; `what` names its content in messages. Only its first `limit` bytes are read (a
  /// record file that a running chain is still writing, read up to its last whole sweep). Stops
  /// the run, naming `what` and the file, when the file is missing or cannot be read.
  NumberReader(const std::filesystem::path& fn, std::string what,
               std::uintmax_t limit = std::numeric_limits<std::uintmax_t>::max());
  ~NumberReader();
  NumberReader(const NumberReader&) = delete;
  NumberReader& operator=(const NumberReader&) = delete;

  /// Reads the next values.size() numbers and returns how many it read: fewer only at the end of
  /// the file. Stops the run at a word that is not a number, naming the file and the count.
  std::size_t Read(std::span<double> values);
  /// Reads one block of values.size() numbers. False at the end of the file when no number is
  /// left; stops the run when the file ends inside the block, naming `block`.
  bool ReadBlock(std::span<double> values, const char* block);
  /// Numbers read so far.
  std::size_t count() const { return count_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  /// Makes sure the buffer holds a whole word at `pos_` (or only whitespace to the end of the
  /// file). False at the end of the file.
  bool Fill();

  std::filesystem::path path_;
  std::string what_;
  std::FILE* file_ = nullptr;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, end_ = 0;  ///< unread text is buffer_[pos_, end_), a zero byte after it
  std::size_t tail_start_ = 0, tail_length_ = 0;  ///< a word cut at the end of the last piece
  bool at_eof_ = false;
  std::size_t count_ = 0;
  std::uintmax_t left_;  ///< bytes of the file still to be read
};

/// Every number of `fn` (a small file: weights, sizes), or of its first `limit` bytes.
DoubleVec ReadAllNumbers(const std::filesystem::path& fn, const std::string& what,
                         std::uintmax_t limit = std::numeric_limits<std::uintmax_t>::max());

/// The byte offsets just after each whole block of `lines` lines of `fn`, a line being whole
/// when its line end is written: where the sweeps of a record file end while the run that
/// writes it may be in the middle of a block. Stops the run when `fn` cannot be read.
std::vector<std::uintmax_t> BlockEnds(const std::filesystem::path& fn, std::size_t lines);

}  // namespace velmora::tools
