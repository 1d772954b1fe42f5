// The block reader of the record files: every number read exactly as strtod reads it, across
// the pieces the file is read in; blocks; and the refusal of words and cut blocks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "common/ToolsCommon.h"
#include "files/FileOps.h"
#include "summary/RecordReader.h"

namespace velmora::tools {
namespace {

using velmora::testing::StopText;
using velmora::testing::TempDir;
using velmora::testing::WriteText;

// Writes the words to a file and reads them back through NumberReader in blocks, holding each
// value against strtod of the same word, so the word list itself is the reference.
TEST(tools_NumberReader, ReadsEveryNumberAsStrtodDoes) {
  // Several MiB of numbers as the program writes them ("%.12lf", tabs and newlines), and others
  // as people or other programs write them.
  ToolRng rng(8);
  std::vector<std::string> words;
  for (int k = 0; k < 400000; ++k) {
    const double scale = std::pow(10.0, rng.UniformInt(9) - 4);
    std::string w;
    AppendDouble(w, (rng.Uniform() - 0.5) * scale);
    words.push_back(w);
  }
  for (const char* w :
       {"0", "-0", "-0.000000000000", "3", "12345678901234567890", "1e5", "-2.5E-3", "0x1p3", "inf",
        "-inf", "9007.199254740993", "8999.999999999999", "0.1234567890123456789", ".5", "5.",
        "+1.5", "1234567.000000000000", "9007199254740993", "0.000000000001"}) {
    // Inserted before the text is built, so word k stays number k of the file wherever a form
    // lands.
    words.insert(words.begin() + rng.UniformInt(static_cast<int>(words.size())), w);
  }
  std::string text;
  // Every seventh word ends its line (k = 6, 13, ...) and the others end in a tab, so both
  // separators are met.
  for (std::size_t k = 0; k < words.size(); ++k) text += words[k] + (k % 7 == 6 ? "\n" : "\t");
  TempDir dir;
  WriteText(dir / "numbers.txt", text);

  NumberReader reader(dir / "numbers.txt", "numbers");
  // The file holds 400000 + 19 = 400019 numbers, not a multiple of 1000, so some read must fill
  // less than the block; only the first n entries are compared.
  DoubleVec block(1000);
  std::size_t at = 0;
  for (std::size_t n; (n = reader.Read(block)) > 0;) {
    for (std::size_t k = 0; k < n; ++k, ++at) {
      const double expected = std::strtod(words[at].c_str(), nullptr);
      // Bits are compared because == takes -0 and 0 as equal and would miss a lost sign.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(block[k]), std::bit_cast<std::uint64_t>(expected))
          << words[at] << " read as " << block[k];
    }
  }
  // Without this, a reader that stopped early would pass, since the loop checks only what was
  // returned.
  EXPECT_EQ(at, words.size());
  EXPECT_EQ(reader.count(), words.size());
  EXPECT_EQ(ReadAllNumbers(dir / "numbers.txt", "x").size(), words.size());
}

TEST(tools_NumberReader, ReadsBlocksAndRefusesWordsAndCutBlocks) {
  TempDir dir;
  WriteText(dir / "a.txt", "1 2 3\n4 5 6\n");
  NumberReader reader(dir / "a.txt", "a");
  DoubleVec block(3);
  EXPECT_TRUE(reader.ReadBlock(block, "three"));
  EXPECT_EQ(block, (DoubleVec{1, 2, 3}));
  EXPECT_TRUE(reader.ReadBlock(block, "three"));
  // Six numbers make exactly two blocks of 3, so the end falls between blocks and gives false, not
  // a refusal.
  EXPECT_FALSE(reader.ReadBlock(block, "three"));

  WriteText(dir / "b.txt", "1 2 3 4\n");
  NumberReader cut(dir / "b.txt", "b");
  EXPECT_TRUE(cut.ReadBlock(block, "three"));
  // The first block took 1 2 3, leaving the 4 alone: a partial block stops the read, and the
  // message counts the whole file's numbers.
  EXPECT_NE(StopText([&] {
              cut.ReadBlock(block, "three");
            }).find("holds 4 numbers, not a whole number of blocks of 3 (three)"),
            std::string::npos);

  // 2.5 is read before the x stops the reader, hence "after 2 numbers".
  WriteText(dir / "c.txt", "1 2.5x 3\n");
  NumberReader word(dir / "c.txt", "the c numbers");
  EXPECT_NE(StopText([&] { word.Read(block); })
                .find("Cannot read the c numbers: " + (dir / "c.txt").string() +
                      " holds the word \"x\" after 2 numbers"),
            std::string::npos);
  // The constructor itself refuses, before any read.
  EXPECT_NE(StopText([&] { NumberReader missing(dir / "d.txt", "d"); }).find("d.txt is missing"),
            std::string::npos);
  EXPECT_TRUE(ReadAllNumbers(dir / "a.txt", "a") == (DoubleVec{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace velmora::tools
