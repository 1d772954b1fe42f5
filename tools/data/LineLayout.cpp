/*
 * Checks that a text file of numbers is laid out with one observation per line. The file is read
 * whole into memory, then scanned once, line by line, counting the numbers of each line with
 * strtod. A line without numbers is passed over; the first line of another width, or a wrong total
 * of rows at the end, stops the run. The scan looks at shape alone and keeps no value.
 */
#include "data/LineLayout.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/Mem.h"

namespace velmora::tools {

namespace {

// The newline is left out, since the scan must stop at it to close a row.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string FileText(const std::string& fn) {
  std::FILE* file = std::fopen(fn.c_str(), "r");
  if (file == nullptr) StopRunF("Error opening file %s for reading!\n", fn.c_str());
  std::string text;
  std::vector<char> piece(std::size_t{1} << 16);
  std::size_t n = 0;
  while ((n = std::fread(piece.data(), 1, piece.size(), file)) > 0) text.append(piece.data(), n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) StopRunF("Error reading file %s!\n", fn.c_str());
  return text;
}

}  // namespace

void CheckDataLines(const std::string& fn, int N, int J) {
  const std::string text = FileText(fn);
  const char* p = text.c_str();
  const char* const end = p + text.size();
  long line = 0, rows = 0;
  while (p < end) {
    ++line;
    long numbers = 0;
    for (;;) {
      while (p < end && IsBlank(*p)) ++p;
      if (p == end || *p == '\n' || *p == '\0') break;
      // One conversion as the reader makes it: the longest prefix that strtod takes. A number
      // holds no whitespace, so it never runs into the next line.
      char* stop = nullptr;
      std::strtod(p, &stop);
      // Text that strtod cannot take, such as NA, counts as one entry up to the next blank, which
      // also keeps p moving forward.
      if (stop == p) {
        while (p < end && !IsBlank(*p) && *p != '\n') ++p;
      } else {
        p = stop;
      }
      ++numbers;
    }
    if (p < end) ++p;  // the line end
    if (numbers == 0) continue;
    ++rows;
    if (numbers != J) {
      StopRunF(
          "%s, line %ld holds %ld numbers, but each row of the data is one line of --J %d "
          "numbers: the file holds the numbers of --N %d rows of --J %d in lines of another "
          "width.\n",
          fn.c_str(), line, numbers, J, N, J);
    }
  }
  if (rows != N) {
    StopRunF("%s holds %ld lines of numbers, but --N is %d: each row of the data is one line.\n",
             fn.c_str(), rows, N);
  }
}

}  // namespace velmora::tools
