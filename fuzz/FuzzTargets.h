// Fuzz targets: the number reader, the option and configuration parser, the loading and checks
// of a starting state, the CSV table readers, the column-types table, and the summary's reading
// of a chain's record files. Each takes one input of any bytes and aborts when the program
// under it misbehaves (an exception other than a run's stop, or a broken property); crashes and
// sanitizer reports abort by themselves. libFuzzer drives them (scripts/fuzz.sh), and the test
// suite replays the seed corpus and every input a fuzzer once found (fuzz/regressions/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora::fuzz {

/// Words and texts of numbers: a word is accepted exactly when strtod takes all of it and it is
/// not a hex float or a not-a-number with a payload, and then gets strtod's value bit for bit;
/// the text reader and the file reader agree with each other and with the words.
int Numbers(const std::uint8_t* data, std::size_t size);

/// The command line and a configuration file: the bytes up to the first zero byte are the file,
/// the rest are arguments separated by zero bytes. A parse that succeeds gives options whose
/// recorded text (RunOptions.txt) reads back to the same options.
int Options(const std::uint8_t* data, std::size_t size);

/// A starting state: the first seven bytes give a small layout, the rest, split at '|', are the
/// input files Y, Z, theta, InvPsi, pi, ind, ng, lambda and Gamma in this order (a missing part
/// is a missing file). Loading and checking it either stops the run or leaves a state whose
/// first allocation can be computed.
int StartingState(const std::uint8_t* data, std::size_t size);

/// A delimited table: the data table's reader keeps every row as wide as its header, and the
/// reader of the program's own CSV files reads back what it read, written as CSV, unchanged.
int CsvTable(const std::uint8_t* data, std::size_t size);

/// A column-types table (the bytes up to the first zero byte) and a data table (the rest, or a
/// small fixed one): the declarations read are unique and well formed, and the data built from
/// them is in the program's layout with category codes 1 ... K.
int ColumnTypes(const std::uint8_t* data, std::size_t size);

/// The summary's record reader: the first two bytes give a cut and a block size, the rest is a
/// record file. Reading up to the cut reads as a file that ends there, blocks read as the numbers
/// one after another, block ends follow line ends; and split at '|' into piNew.txt, ngNew.txt and
/// indNew.txt of a chain of N 4 and G 2 (still running when the first byte is odd), the summary
/// stops or reads records that fit together.
int Records(const std::uint8_t* data, std::size_t size);

/// A folder for the files of the targets, made once per process and removed at its end.
const std::filesystem::path& ScratchFolder();

/// Aborts (the fuzzer's sign of a fault) when `condition` is false.
void Require(bool condition);

/// Writes `text` to `file` as it is; aborts when it cannot.
void WriteFile(const std::filesystem::path& file, const std::string& text);

}  // namespace velmora::fuzz
