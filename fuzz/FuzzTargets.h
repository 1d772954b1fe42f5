// Fuzz targets: the number reader, the option and configuration parser, and the loading and
// checks of a starting state. Each takes one input of any bytes and aborts when the program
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

/// A folder for the files of the targets, made once per process and removed at its end.
const std::filesystem::path& ScratchFolder();

}  // namespace velmora::fuzz
