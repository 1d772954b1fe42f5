// The line structure of an observed data file: one line per observation.
#pragma once

#include <string>

namespace velmora::tools {

/// Stops the run unless `fn` holds its numbers as N non-empty lines of J numbers each (lines of
/// nothing but whitespace are skipped), naming the file and the first line of another width.
/// For a file that already holds N · J numbers and nothing else, so that a file of the right
/// count in another shape (150 rows of 4 read as 200 rows of 3) is refused. Numbers are counted
/// as the data reader counts them.
void CheckDataLines(const std::string& fn, int N, int J);

}  // namespace velmora::tools
