/*
 * Checks the text files of numbers in both directions: the formatters and block writers first,
 * then the readers that turn text back into vectors, matrices, diagonals and words. The formatters
 * are compared with snprintf and the number parser with strtod, over hand-picked edge values and
 * seeded random ones. Threaded writing and reading are held to the result of the one-thread path
 * on the same data, so that path serves as the reference. Failures are caught through StopText,
 * which gives the message to compare. Tests work in a TempDir of their own and must close or flush
 * an OutFile before reading its file back.
 */
#include "files/FileOps.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace velmora {
namespace {

using testing::Mat;
using testing::StopText;

using velmora::testing::ReadText;
using velmora::testing::TempDir;
using velmora::testing::WriteText;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equality that also tells 0.0 from -0.0 and treats NaN as equal to NaN of the same sign. Plain ==
// does neither: it says 0.0 == -0.0 and NaN != NaN. The payload bits of a NaN are ignored.
bool Same(double x, double y) {
  return std::isnan(x) ? std::isnan(y) && std::signbit(x) == std::signbit(y)
                       : x == y && std::signbit(x) == std::signbit(y);
}

// ---- formatter -------------------------------------------------------------------------------

std::string Printf12(double x) {
  // The longest text is that of -DBL_MAX: a sign, 309 digits, the point, 12 decimals and the
  // terminator make 324 characters, so 400 bytes never cut the reference short.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.12lf", x);
  return buffer;
}

// Gathers values by the way a fixed 12-decimal formatter can go wrong (signs, range limits,
// rounding edges, exact ties, arbitrary bit patterns) and then demands the same characters as
// snprintf for each one.
TEST(FileOps, AppendDoubleWritesWhatPrintfWrites) {
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                0.5,
                                4.5,
                                1e300,
                                -1e300,
                                DBL_MAX,
                                -DBL_MAX,
                                DBL_MIN,
                                -DBL_MIN,
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                5e-13,
                                -5e-13,
                                0.5e-12,
                                1e-12,
                                -1e-12,
                                4.99999999999e-13,
                                1.5e-12,
                                0.9999999999995,
                                9.9999999999995,
                                123456789.123456789,
                                9007199254740993.0,
                                1e22,
                                1e23,
                                18446744073709551616.0,
                                kInf,
                                -kInf,
                                kNaN,
                                std::copysign(kNaN, -1.0)};
  // These four lie at a rounding edge of the twelfth decimal. Their nearest neighbours on both
  // sides must round in different directions where the edge falls between them, which a formatter
  // that scales by 1e12 and loses a bit would miss.
  for (double near : {0.5e-12, 1.5e-12, 0.9999999999995, 2.5e-12}) {
    values.push_back(std::nextafter(near, 0.0));
    values.push_back(std::nextafter(near, 1.0));
    values.push_back(-std::nextafter(near, 1.0));
  }
  // Exact ties at the twelfth decimal: odd multiples of 2^-13 end in 5 at the thirteenth
  // decimal, so they round half to even, also behind an integer part of up to 2^40.
  for (int odd = 1; odd < 400; odd += 2) {
    // The sum whole + tie stays exact: 1099511627775 is 2^40 - 1, so 40 integer bits and 13
    // fraction bits just fill the 53 bits of a double. Example: 1/8192 = 0.0001220703125 is a true
    // tie and rounds to the even 0.000122070312.
    const double tie = std::ldexp(odd, -13);
    for (double whole : {0.0, 1.0, 7.0, 1000.0, 1099511627775.0}) {
      values.push_back(whole + tie);
      values.push_back(-(whole + tie));
    }
  }
  // A fixed seed, so a mismatch comes back with the same values on the next run.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 60000; ++i) {  // bit patterns: every exponent, NaN payloads, denormals
    const std::uint64_t bits = rng();
    double x;
    // Copying the bytes is the defined way to read an integer's bits as a double; a pointer cast
    // would break the aliasing rules.
    std::memcpy(&x, &bits, sizeof x);
    values.push_back(x);
  }
  std::uniform_int_distribution<int> exponent(-60, 60);
  for (int i = 0; i < 180000; ++i) {  // the magnitudes the files carry
    // The shift leaves 53 random bits, which a double holds exactly. Scaling by 2^(e - 53) then
    // gives a value below 2^e, with e from -60 to 60, so both tiny fractions and integer parts of
    // many digits occur.
    const double x = std::ldexp(static_cast<double>(rng() >> 11), exponent(rng) - 53);
    values.push_back(i % 2 == 0 ? x : -x);
  }
  std::uniform_int_distribution<std::int64_t> decimals(-99999999999999, 99999999999999);
  // Multiples of 1e-13 up to about 10 in size. About one in ten has a 5 as its thirteenth decimal,
  // which puts the double close to a tie but usually a little to one side of it.
  for (int i = 0; i < 40000; ++i) values.push_back(static_cast<double>(decimals(rng)) * 1e-13);

  int mismatches = 0;
  std::string out;
  for (double x : values) {
    out.clear();
    AppendDouble(out, x);
    const std::string want = Printf12(x);
    // The counter rises only on a mismatch because && stops at the first false operand. Ten
    // failures are printed in full, while the total below still counts the rest.
    if (out != want && ++mismatches <= 10) {
      ADD_FAILURE() << std::hexfloat << x << ": \"" << out << "\", printf gives \"" << want << "\"";
    }
  }
  EXPECT_EQ(mismatches, 0) << "of " << values.size();

  // Starts from a string that is not empty: the loop above clears it each time and so could not
  // tell appending from overwriting.
  out = "x";
  AppendDouble(out, 2.0);
  EXPECT_EQ(out, "x2.000000000000");  // appends
}

TEST(FileOps, AppendIntWritesWhatPrintfWrites) {
  // INT_MIN is the hard case: its magnitude does not fit in an int, so a formatter that negates
  // the value first would overflow.
  std::vector<int> values = {0, 1, -1, 9, -10, 123456, INT_MAX, INT_MIN, INT_MIN + 1};
  std::mt19937 rng(7);
  // The generator yields 32 unsigned bits, and the cast maps the upper half to negative numbers,
  // so both signs are covered.
  for (int i = 0; i < 2000; ++i) values.push_back(static_cast<int>(rng()));
  for (int v : values) {
    // The longest text is "-2147483648", 11 characters and the terminator, so 16 bytes are enough.
    char want[16];
    std::snprintf(want, sizeof want, "%d", v);
    std::string out = "#";
    AppendInt(out, v);
    EXPECT_EQ(out, std::string("#") + want);
  }
}

// ---- writers ---------------------------------------------------------------------------------

TEST(FileOps, WritersProduceTheBlockFormats) {
  TempDir dir;
  const std::string fn = (dir / "block.txt").string();
  // The int limits are written as they stand, so the matrix writer is checked on the same extremes
  // as AppendInt.
  IntMat im = TwodIntMemAlloc(2, 2);
  im[0][0] = 1;
  im[0][1] = -2;
  im[1][0] = INT_MIN;
  im[1][1] = INT_MAX;
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string text;
  };
  // The format to keep: in a matrix each entry is followed by a tab, the last one too, and each
  // row by a newline; vectors and scalars put one number on a line. A matrix with two rows and no
  // columns therefore gives "\n\n", while one without rows gives an empty file. 1e-13 is below
  // half of the last decimal and prints as zero.
  const std::vector<Case> cases = {
      {"double matrix",
       [&] {
         DoubleMatToFile(Mat({{1, 2}, {3, 4.5}}), fn);
       },
       "1.000000000000\t2.000000000000\t\n3.000000000000\t4.500000000000\t\n"},
      {"int matrix", [&] { IntMatToFile(im, fn); }, "1\t-2\t\n-2147483648\t2147483647\t\n"},
      {"vector",
       [&] {
         DoubleVecToFile(DoubleVec{0.1, -2, 1e-13}, fn);
       },
       "0.100000000000\n-2.000000000000\n0.000000000000\n"},
      {"scalar", [&] { DoubleScalarToFile(-0.5, fn); }, "-0.500000000000\n"},
      {"infinities and NaN",
       [&] {
         DoubleMatToFile(Mat({{-kInf, kInf, kNaN, std::copysign(kNaN, -1.0)}}), fn);
       },
       "-inf\tinf\tnan\t-nan\t\n"},
      {"zero-row matrix", [&] { DoubleMatToFile(TwodDoubleMemAlloc(0, 3), fn); }, ""},
      {"zero-row int matrix", [&] { IntMatToFile(TwodIntMemAlloc(0, 2), fn); }, ""},
      {"zero-column matrix", [&] { DoubleMatToFile(TwodDoubleMemAlloc(2, 0), fn); }, "\n\n"},
      {"empty vector", [&] { DoubleVecToFile(DoubleVec{}, fn); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old text is longer than what some cases write, so a writer that overwrote without
    // emptying the file would leave a tail behind and fail the comparison.
    WriteText(fn, "stale text that is longer than any block\n");
    c.write();
    EXPECT_EQ(ReadText(fn), c.text);
  }
}

// Runs each kind of block through its replacing and its appending writer on one file. The two must
// differ only in what happens to the text already there; the text of the block itself is the same.
TEST(FileOps, ReplaceAndAppendModes) {
  TempDir dir;
  const std::string fn = (dir / "out.txt").string();
  struct Kind {
    const char* name;
    std::function<void(double)> replace, append;
    std::function<std::string(double)> text;
  };
  const std::vector<Kind> kinds = {
      {"matrix",
       [&](double v) {
         DoubleMatToFile(Mat({{v, v}}), fn);
       },
       [&](double v) {
         DoubleMatToFileAPP(Mat({{v, v}}), fn);
       },
       [](double v) { return Printf12(v) + "\t" + Printf12(v) + "\t\n"; }},
      {"vector", [&](double v) { DoubleVecToFile(DoubleVec{v}, fn); },
       [&](double v) { DoubleVecToFileAPP(DoubleVec{v}, fn); },
       [](double v) { return Printf12(v) + "\n"; }},
      {"scalar", [&](double v) { DoubleScalarToFile(v, fn); },
       [&](double v) { DoubleScalarToFileAPP(v, fn); },
       [](double v) { return Printf12(v) + "\n"; }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    // Each kind starts without a file, otherwise the text left by the previous kind would hide
    // whether appending can create one.
    std::filesystem::remove(fn);
    k.append(1);  // "a+" creates a missing file
    k.append(2);
    EXPECT_EQ(ReadText(fn), k.text(1) + k.text(2));
    // Two replacements in a row: only 4 may be left, which shows that the second one dropped both
    // the appended text and the 3. The append that follows must then keep the 4 and add the 5.
    k.replace(3);
    k.replace(4);
    EXPECT_EQ(ReadText(fn), k.text(4));
    k.append(5);
    EXPECT_EQ(ReadText(fn), k.text(4) + k.text(5));
  }
}

// Sends matrices, an int matrix, a vector and a scalar to one OutFile in turn. The writers must
// leave the stream open and continue where the last block ended, and opening with "a+" must keep
// the line already in the file.
TEST(FileOps, OpenStreamReceivesBlocksAtItsPositionAndStaysOpen) {
  TempDir dir;
  const std::string fn = (dir / "stream.txt").string();
  WriteText(fn, "kept\n");
  OutFile results(fn, "a+");
  ASSERT_TRUE(results.is_open());
  // Only the second entry is set; the expected "0\t3\t" relies on TwodIntMemAlloc handing out
  // zeros.
  IntMat im = TwodIntMemAlloc(1, 2);
  im[0][1] = 3;
  DoubleMatToOpenFile(Mat({{1}}), results);
  DoubleMatToOpenFile(Mat({{2, 3}}), results);
  IntMatToOpenFile(im, results);
  DoubleVecToOpenFile(DoubleVec{4, 5}, results);
  DoubleScalarToOpenFile(6, results);
  EXPECT_TRUE(results.is_open());
  // Closing comes before the file is read, since blocks may still wait in the stream's buffer
  // until then.
  results.Close();
  EXPECT_FALSE(results.is_open());
  EXPECT_EQ(ReadText(fn),
            "kept\n1.000000000000\t\n2.000000000000\t3.000000000000\t\n0\t3\t\n"
            "4.000000000000\n5.000000000000\n6.000000000000\n");
}

TEST(FileOps, ThreadedMatrixWriterWritesTheSameText) {
  // Wide enough rows that the matrix spans several pieces of rows.
  DoubleMat m = TwodDoubleMemAlloc(301, 700);
  // The factor 10^(j % 9 - 4) runs from 1e-4 to 1e4, so entries take different numbers of
  // characters. Pieces of rows then differ in length, and none can be placed by assuming a fixed
  // width.
  for (int i = 0; i < m.rows(); ++i) {
    for (int j = 0; j < m.cols(); ++j)
      m[i][j] = std::sin(i * 700.0 + j) * std::pow(10.0, j % 9 - 4);
  }
  TempDir dir;
  const std::string plain = (dir / "plain.txt").string();
  DoubleMatToFile(m, plain);
  // One thread goes through the same call as several, so a difference that shows only at 2 or 5
  // comes from the splitting. The file from DoubleMatToFile is the reference for all three.
  for (int threads : {1, 2, 5}) {
    const std::string fn = (dir / ("threads" + std::to_string(threads))).string();
    OutFile results(fn, "w");
    DoubleMatToOpenFile(m, results, threads);
    results.Close();
    EXPECT_EQ(ReadText(fn), ReadText(plain)) << threads << " threads";
  }
}

// Writes once in the parent so that the worker threads exist, forks, and writes the same matrix in
// the child, where only the forking thread lives on. The parent waits with a time limit, so a
// writer that blocks fails the test instead of hanging it.
TEST(FileOps, ThreadedMatrixWriterNeedsNoOtherThreadToFinish) {
  // In a process forked from one whose parallel loops have started their threads, no thread of
  // them helps: the writer runs every piece on the calling thread alone. It must still finish,
  // with the same text (a writer whose pieces waited on one another's turns never did there).
  DoubleMat m = TwodDoubleMemAlloc(401, 700);  // 5 pieces of rows
  for (int i = 0; i < m.rows(); ++i) {
    for (int j = 0; j < m.cols(); ++j) m[i][j] = std::cos(i * 0.37 + j) * (j + 1);
  }
  TempDir dir;
  const std::string plain = (dir / "plain.txt").string(), forked = (dir / "forked.txt").string();
  DoubleMatToFile(m, plain);
  {
    // The inner scope ends the life of this OutFile before the fork, so the child does not inherit
    // an open stream with text still in its buffer.
    OutFile results((dir / "here.txt").string(), "w");
    DoubleMatToOpenFile(m, results, 2);  // the loops' threads start here
  }
  // Empties the C output buffers first. The child gets a copy of them, and anything still waiting
  // could otherwise be printed by both processes.
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child has to close the file itself, because _Exit runs no destructors and need not flush
    // streams. Leaving this way also keeps the child from running the rest of the test program and
    // the clean-up that belongs to the parent.
    OutFile results(forked, "w");
    DoubleMatToOpenFile(m, results, 2);
    results.Close();
    std::_Exit(0);
  }
  int status = 0;
  pid_t done = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, so the loop polls every 100 ms, at
  // most 600 times: 60 s. Any other return value ends it.
  for (int tenth = 0; tenth < 600 && done == 0; ++tenth) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (done == 0) {
    // SIGKILL cannot be blocked by a stuck child. The second waitpid, without WNOHANG, then
    // collects it so that no zombie process stays behind.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the writer in the forked process did not finish in 60 s";
  }
  // The exit code has a meaning only after a normal exit, so WIFEXITED is asked first. A child
  // killed by a signal fails here, before its file is compared.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadText(forked), ReadText(plain));
  EXPECT_EQ(ReadText(dir / "here.txt"), ReadText(plain));
}

// Rewind has to drop the earlier text in both modes. Going back to the start would not be enough
// with "a+", where the system puts every write at the end of the file, so the file must really
// become shorter.
TEST(FileOps, RewindEmptiesTheFile) {
  TempDir dir;
  const std::string fn = (dir / "ZNew.txt").string();
  for (const char* mode : {"w", "a+"}) {
    SCOPED_TRACE(mode);
    WriteText(fn, "old content\n");
    OutFile z(fn, mode);
    DoubleMatToOpenFile(Mat({{1, 2, 3}, {4, 5, 6}}), z);
    // The first block is flushed, so Rewind meets text already in the file. The second is rewound
    // without a flush, so text that may still be in the buffer has to vanish too.
    z.Flush();
    z.Rewind();
    DoubleMatToOpenFile(Mat({{7}}), z);
    z.Rewind();
    DoubleMatToOpenFile(Mat({{8}}), z);
    z.Close();
    EXPECT_EQ(ReadText(fn), "8.000000000000\t\n");
  }
}

// Reads the file while it is still open, after Flush instead of Close, with a new text that is
// shorter, longer and empty in turn. Someone who reads it between sweeps of writing must never see
// remains of the previous text.
TEST(FileOps, RewoundFileHoldsExactlyTheNewTextAfterAFlush) {
  TempDir dir;
  const std::string fn = (dir / "ZNew.txt").string();
  OutFile z(fn, "w");
  DoubleMatToOpenFile(Mat({{1, 2, 3}, {4, 5, 6}}), z);
  z.Flush();
  z.Rewind();
  DoubleMatToOpenFile(Mat({{7}}), z);
  z.Flush();  // shorter than before: the old tail is gone
  EXPECT_EQ(ReadText(fn), "7.000000000000\t\n");
  z.Rewind();
  DoubleMatToOpenFile(Mat({{8, 9}, {10, 11}}), z);
  z.Flush();  // longer
  EXPECT_EQ(ReadText(fn), "8.000000000000\t9.000000000000\t\n10.000000000000\t11.000000000000\t\n");
  // Rewinding and flushing with nothing written in between must leave an empty file, not the last
  // block.
  z.Rewind();
  z.Flush();
  EXPECT_EQ(ReadText(fn), "");
  z.Close();
}

TEST(FileOps, FailedWritesStopNamingTheFile) {
  // On Linux this device opens normally and refuses each write with "No space left on device",
  // which makes a full disk available without filling one.
  const std::string full = "/dev/full";
  const std::string large(1 << 20, 'x');  // more than a stream buffer: fails inside Write
  // A short text fits in the stream buffer, so its write appears to succeed and the error comes to
  // light only at Flush, Close or Rewind. The table covers each of these moments, because an error
  // missed at one of them would mean results lost in silence.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"OutFile, small write at close",
       [&] {
         OutFile f(full, "w");
         f.Write("1\n");
         f.Close();
       }},
      {"OutFile, small write at flush",
       [&] {
         OutFile f(full, "w");
         f.Write("1\n");
         f.Flush();
       }},
      {"OutFile, large write", [&] { OutFile(full, "w").Write(large); }},
      {"OutFile, rewind",
       [&] {
         OutFile f(full, "w");
         f.Write("1\n");
         // Rewind would discard the pending text anyway, yet it must still report that this text
         // could not be written.
         f.Rewind();
       }},
      {"matrix",
       [&] {
         DoubleMatToFile(Mat({{1, 2}}), full);
       }},
      {"matrix, append",
       [&] {
         DoubleMatToFileAPP(Mat({{1, 2}}), full);
       }},
      {"int matrix", [&] { IntMatToFile(TwodIntMemAlloc(2, 2), full); }},
      {"vector", [&] { DoubleVecToFile(DoubleVec{1}, full); }},
      {"vector, append", [&] { DoubleVecToFileAPP(DoubleVec{1}, full); }},
      {"scalar", [&] { DoubleScalarToFile(1, full); }},
      {"scalar, append", [&] { DoubleScalarToFileAPP(1, full); }},
  };
  for (const auto& [name, write] : cases) {
    SCOPED_TRACE(name);
    // The message must name the file and end its line; the exact wording is left open here.
    const std::string text = StopText(write);
    EXPECT_NE(text.find("/dev/full"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
  }
  OutFile closed;
  EXPECT_NE(StopText([&] { closed.Write("x"); }), "(no stop)");
}

// Several files grow together, one block each per Append, and must always hold the same number of
// blocks. When one of them fails, those already written are cut back to the last common block. The
// later parts continue existing files and try one that cannot be opened.
TEST(FileOps, RecordFilesHoldWholeBlocksAndAreCutBackTogether) {
  TempDir dir;
  const std::string a = (dir / "a.txt").string(), b = (dir / "b.txt").string(),
                    c = (dir / "c.txt").string();
  {
    // The failing device stands third on purpose: two files before it have taken the block and
    // need cutting back, and one after it must stay untouched.
    RecordFiles files({{a, kMatrixOpenError},
                       {b, kVectorOpenError},
                       {"/dev/full", kVectorOpenError},
                       {c, kVectorOpenError}});
    // Blocks go to the files in order. The device gets an empty block here, so there is nothing to
    // refuse and the first Append succeeds.
    files.Append(std::vector<std::string>{"1\t2\t\n", "3\n", "", "4\n"});
    EXPECT_EQ(files.blocks(), 1u);
    // Lengths are in bytes: "1\t2\t\n" has 5 and "3\n" has 2.
    EXPECT_EQ(files.lengths(), (std::vector<std::uint64_t>{5, 2, 0, 2}));
    // The third file fails (a full device) after the first two took the block: both are cut
    // back, the fourth was not reached.
    const std::string stop = StopText([&] {
      files.Append(std::vector<std::string>{"5\t6\t\n", "7\n", "8\n", "9\n"});
    });
    EXPECT_TRUE(
        stop.starts_with("Error writing to file /dev/full: No space left on device! "
                         "Every record file was cut back to the 1 block that all of them "
                         "hold."))
        << stop;
    EXPECT_EQ(ReadText(a), "1\t2\t\n");
    EXPECT_EQ(ReadText(b), "3\n");
    EXPECT_EQ(ReadText(c), "4\n");
    // The failed Append must not count, otherwise a later cut would aim at a block that no file
    // holds.
    EXPECT_EQ(files.blocks(), 1u);
  }
  // Files that continue: kept when opened with "a", cut back to recorded lengths, and grown on.
  WriteText(a, "1\t2\t\n5\t6\t\n");
  RecordFiles again({{a, kMatrixOpenError}, {b, kVectorOpenError}}, "a");
  // The files now disagree: a holds two blocks in 10 bytes, b one block in 2. Opening with "a"
  // keeps both as they are and only measures them.
  EXPECT_EQ(again.lengths(), (std::vector<std::uint64_t>{10, 2}));
  // The caller supplies the lengths and the number of blocks they stand for. Cutting a to 5 bytes
  // removes its second block, b already has its 2 bytes, and counting goes on from 1.
  again.CutTo(std::vector<std::uint64_t>{5, 2}, 1);
  again.Append(std::vector<std::string>{"7\t8\t\n", "9\n"});
  again.Close();
  EXPECT_EQ(ReadText(a), "1\t2\t\n7\t8\t\n");
  EXPECT_EQ(ReadText(b), "3\n9\n");
  // One block kept by CutTo and one appended since.
  EXPECT_EQ(again.blocks(), 2u);

  // A file that did not open is reported with its block kind's message before any is written.
  RecordFiles missing({{a, kMatrixOpenError}, {(dir / "no" / "x.txt").string(), kVectorOpenError}});
  EXPECT_TRUE(StopText([&] {
                missing.Append(std::vector<std::string>{"1\n", "2\n"});
              }).starts_with("Error opening file containing vector of results for writing! ("));
  // File a was opened without "a", which emptied it. That it is still empty shows that the failed
  // open was noticed before the first block went out.
  EXPECT_EQ(ReadText(a), "");
}

// Runs each writer against a path whose folder does not exist. The text depends on the kind of
// block: double and int matrices share one message, vectors have their own, and scalars use the
// vector's with a prefix.
TEST(FileOps, FailedOpensStopWithTheBlockMessage) {
  TempDir dir;
  const std::string fn = (dir / "no-such-folder" / "out.txt").string();
  // The writer's message, then the file and the reason.
  const std::string where = " (" + fn + ": No such file or directory)\n";
  const std::string matrix = "Error opening file containing matrix of results for writing!" + where;
  const std::string vector = "Error opening file containing vector of results for writing!" + where;
  const std::string scalar =
      "SCALAR TO FILE:Error opening file containing vector of results for writing!" + where;
  // Constructing an OutFile on such a path does not stop; it only leaves is_open() false. The
  // reason must be kept until a writer is handed the stream, since only the writer knows which
  // message fits.
  OutFile unopened(fn, "a+");
  ASSERT_FALSE(unopened.is_open());
  const std::vector<std::tuple<const char*, std::function<void()>, std::string>> cases = {
      {"DoubleMatToFile", [&] { DoubleMatToFile(Mat({{1}}), fn); }, matrix},
      {"DoubleMatToFileAPP", [&] { DoubleMatToFileAPP(Mat({{1}}), fn); }, matrix},
      {"DoubleMatToOpenFile", [&] { DoubleMatToOpenFile(Mat({{1}}), unopened); }, matrix},
      {"IntMatToFile", [&] { IntMatToFile(TwodIntMemAlloc(1, 1), fn); }, matrix},
      {"IntMatToOpenFile", [&] { IntMatToOpenFile(TwodIntMemAlloc(1, 1), unopened); }, matrix},
      {"DoubleVecToFile", [&] { DoubleVecToFile(DoubleVec{1}, fn); }, vector},
      {"DoubleVecToFileAPP", [&] { DoubleVecToFileAPP(DoubleVec{1}, fn); }, vector},
      {"DoubleVecToOpenFile", [&] { DoubleVecToOpenFile(DoubleVec{1}, unopened); }, vector},
      {"DoubleScalarToFile", [&] { DoubleScalarToFile(1, fn); }, scalar},
      {"DoubleScalarToFileAPP", [&] { DoubleScalarToFileAPP(1, fn); }, scalar},
      {"DoubleScalarToOpenFile", [&] { DoubleScalarToOpenFile(1, unopened); }, scalar},
  };
  for (const auto& [name, write, message] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(StopText(write), message);
  }
}

// ---- readers ---------------------------------------------------------------------------------

TEST(FileOps, ReadersConvertWholeWordsAndReportWhereTheyStopped) {
  // Each text is read into four entries preset to -9. Reading ends at the first word that is not
  // entirely a number, and that word is reported along with what was stored before it.
  TempDir dir;
  const std::string fn = (dir / "in.txt").string();
  const double u = -9.0;  // entries the reader did not reach keep their values
  struct Case {
    // count is the number of entries stored and total the number of numbers read, so they differ
    // only when the text holds more than fits: "1 2 3 4 5" gives 4 and 5. An empty word here means
    // that the reading reached the end of the text.
    std::string text;
    std::vector<double> values;
    std::size_t count, total;
    std::string word;
  };
  // A word counts only as a whole: "2 3.5abc" stores 2 and stops, and does not take 3.5 from the
  // second word. Values out of range are still numbers: 1e400 becomes infinity and 1e-400 becomes
  // 0. After a stop nothing further is read, so the 4 in "1 2 abc 4" is lost.
  const std::vector<Case> cases = {
      {"1 2 3 4 5", {1, 2, 3, 4}, 4, 5, ""},  // a surplus is counted
      {"1 2 3 4 word", {1, 2, 3, 4}, 4, 4, "word"},
      {"1\n2\n", {1, 2, u, u}, 2, 2, ""},
      {"", {u, u, u, u}, 0, 0, ""},
      {"1 2 abc 4", {1, 2, u, u}, 2, 2, "abc"},
      {"7,8", {u, u, u, u}, 0, 0, "7,8"},
      {"  1e3\t-2.5E-1\r\n+7 .5", {1000, -0.25, 7, 0.5}, 4, 4, ""},
      {"inf -inf nan -nan", {kInf, -kInf, kNaN, std::copysign(kNaN, -1.0)}, 4, 4, ""},
      {"INF Infinity -0 +nan", {kInf, kInf, -0.0, kNaN}, 4, 4, ""},
      {"1e400 -1e400 1e-400 2", {kInf, -kInf, 0.0, 2}, 4, 4, ""},
      // Not plain decimal words: a hex float, glued numbers, trailing characters, payloads.
      {"1 0x1p-2", {1, u, u, u}, 1, 1, "0x1p-2"},
      {"0.15-6036837468 2", {u, u, u, u}, 0, 0, "0.15-6036837468"},
      {"2 3.5abc", {2, u, u, u}, 1, 1, "3.5abc"},
      {"1e5e 1", {u, u, u, u}, 0, 0, "1e5e"},
      {"nan(1) 1", {u, u, u, u}, 0, 0, "nan(1)"},
      {"+-1", {u, u, u, u}, 0, 0, "+-1"},
      {"++1", {u, u, u, u}, 0, 0, "++1"},
      {"- 1", {u, u, u, u}, 0, 0, "-"},
      {"1.2.3", {u, u, u, u}, 0, 0, "1.2.3"},
      {"infinit", {u, u, u, u}, 0, 0, "infinit"},
      // The writers' zeros, read as a run, beside words that only start like them.
      {"0.000000000000\t0.000000000000\t-0.000000000000\t0.0000000000001\t0.000000000000\t",
       {0, 0, -0.0, 1e-13},
       4,
       5,
       ""},
      {"0.000000000000\t0.000000000000x 1", {0, u, u, u}, 1, 1, "0.000000000000x"},
      {"0.000000000000\t0.000000000000", {0, 0, u, u}, 2, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteText(fn, c.text);
    DoubleVec v(4, u);
    const ReadResult r = ReadDataVec(fn, v);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.total, c.total);
    EXPECT_EQ(r.stopped_by_word, !c.word.empty());
    EXPECT_EQ(r.word, c.word);
    // Compared with Same, because the table expects -0.0 and NaN of either sign. Entries past
    // count must still be -9.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_PRED2(Same, v[i], c.values[i]) << "entry " << i;
  }
}

/// strtod's value of `word` when it takes the whole word.
bool StrtodWhole(const std::string& word, double& value) {
  // For an empty word strtod converts nothing and leaves end at the start, which is also the end
  // of the word, so the test below would wrongly accept it.
  if (word.empty()) return false;
  char* end = nullptr;
  value = std::strtod(word.c_str(), &end);
  return end == word.c_str() + word.size();
}

/// Words of every kind a file may hold, and random doubles written in every decimal form.
std::vector<std::string> NumberWords() {
  // The fixed words sit where rounding is decided. 9007199254740993 is 2^53 + 1, halfway between
  // two doubles, and goes to the even 9007199254740992. The three long words starting with 1.000
  // lie at, just below and just above 1 + 2^-53, so only the last becomes more than 1. Those near
  // 2.47e-324 decide between 0 and the smallest double.
  std::vector<std::string> words = {"0",
                                    "-0",
                                    "+0",
                                    "0.0",
                                    "-0.000000000000",
                                    "00012",
                                    "5.",
                                    ".5",
                                    "-.5",
                                    "+.5e1",
                                    "1e0",
                                    "1E+0",
                                    "1e-0",
                                    "1e308",
                                    "1.7976931348623157e308",
                                    "1.7976931348623158e308",
                                    "1.7976931348623159e308",
                                    "2e308",
                                    "4.9406564584124654e-324",
                                    "2.4703282292062328e-324",
                                    "2.4703282292062327e-324",
                                    "2e-324",
                                    "1e-400",
                                    "2.2250738585072011e-308",
                                    "2.2250738585072014e-308",
                                    "9007199254740992",
                                    "9007199254740993",
                                    "9007199254740993.0",
                                    "9007199254740994",
                                    "18014398509481985",
                                    "0.1",
                                    "0.2",
                                    "0.3",
                                    "123456789012345678901234567890",
                                    "0.000000000000000000000000000001",
                                    "1.000000000000",
                                    "999.999999999999",
                                    "1234.123456789012",
                                    "-2.518287380598",
                                    "0.463732367149",
                                    "12345678901234567890",
                                    "1234567890123456789",
                                    "0.1234567890123456789",
                                    "3.14159265358979323846264338327950288",
                                    "inf",
                                    "-inf",
                                    "+inf",
                                    "INF",
                                    "Infinity",
                                    "-INFINITY",
                                    "nan",
                                    "-nan",
                                    "+nan",
                                    "NaN",
                                    "1e-310",
                                    "-1e-320",
                                    "7.2057594037927933e16",
                                    "1.00000000000000011102230246251565404236316680908203125",
                                    "1.00000000000000011102230246251565404236316680908203124",
                                    "1.00000000000000011102230246251565404236316680908203126"};
  std::mt19937_64 rng(20250115);
  // The longest text comes from %.12f with a value near 1.8e308, about 324 characters, well within
  // the buffer.
  char buffer[512];
  for (int i = 0; i < 40000; ++i) {  // bit patterns: every exponent
    const std::uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    // Random bits can also form NaN or infinity; their words are already in the fixed list.
    if (!std::isfinite(x)) continue;
    // 17 significant digits identify a double exactly, 3 make a short word, and 26 (from %.25e)
    // are more than a 64-bit integer can hold, so a parser has to cope with digits beyond that.
    for (const char* format : {"%.17g", "%.12f", "%.15e", "%.3g", "%.25e"}) {
      std::snprintf(buffer, sizeof buffer, format, x);
      words.push_back(buffer);
    }
  }
  std::uniform_int_distribution<int> exponent(-60, 60);
  for (int i = 0; i < 60000; ++i) {  // the magnitudes the files carry, as the writers write them
    const double x = std::ldexp(static_cast<double>(rng() >> 11), exponent(rng) - 53);
    std::snprintf(buffer, sizeof buffer, "%.12lf", i % 2 == 0 ? x : -x);
    words.push_back(buffer);
    std::snprintf(buffer, sizeof buffer, "%.17g", x);
    words.push_back(buffer);
  }
  // Up to 24 digits reach past both 2^53 (16 digits) and 2^64 (20 digits). A point position at or
  // beyond the length leaves the word without a point.
  std::uniform_int_distribution<int> length(1, 24), digit(0, 9), point(0, 25);
  for (int i = 0; i < 60000; ++i) {  // random digit strings around the exact-decimal limits
    std::string w = i % 3 == 0 ? "-" : "";
    const int n = length(rng), at = point(rng);
    for (int k = 0; k < n; ++k) {
      if (k == at) w += '.';
      w += static_cast<char>('0' + digit(rng));
    }
    // Every fifth word gets an exponent that is a multiple of 5 from -300 to 300.
    if (i % 5 == 0) w += "e" + std::to_string(exponent(rng) * 5);
    words.push_back(w);
  }
  return words;
}

// Parses each word both ways. ParseNumber must accept exactly the words that strtod takes whole
// and give the same double. The second part lists forms where it must be stricter than strtod.
TEST(FileOps, NumberWordsGetStrtodsValueBitForBit) {
  int mismatches = 0;
  std::size_t checked = 0;
  for (const std::string& word : NumberWords()) {
    double want = 0.0, got = 0.0;
    const bool strtod_whole = StrtodWhole(word, want);
    const bool accepted = ParseNumber(word, got);
    EXPECT_TRUE(accepted == strtod_whole) << word;
    if (!accepted || !strtod_whole) continue;
    ++checked;
    // The bits are compared, not the values, so a wrong sign on zero or NaN counts as a mismatch
    // as well.
    std::uint64_t a, b;
    std::memcpy(&a, &want, sizeof a);
    std::memcpy(&b, &got, sizeof b);
    if (a != b && ++mismatches <= 10) {
      ADD_FAILURE() << word << ": " << std::hexfloat << got << ", strtod gives " << want;
    }
  }
  EXPECT_EQ(mismatches, 0) << "of " << checked;
  // Guards against an empty comparison. About 200000 words come from bit patterns, 120000 from the
  // file magnitudes and 60000 from digit strings, so about 380000 should reach this point; far
  // fewer would mean that both parsers reject them.
  EXPECT_GT(checked, 350000u);

  // Words strtod takes whole but a text file of numbers does not.
  for (const char* word : {"0x1p0", "0X10", "-0x1.8p1", "nan(123)", "nan()", "infx", " 1", "1 "}) {
    // A refused word must leave the caller's value alone, which is how unread entries keep theirs.
    double v = 7.0;
    EXPECT_FALSE(ParseNumber(word, v)) << word;
    EXPECT_EQ(v, 7.0) << word;
  }
  double v = 0.0;
  EXPECT_FALSE(ParseNumber("", v));
}

// The readers take numbers in any layout, but they note how the lines were laid out so that a
// caller can report a wrong shape. The first part hands text straight to ParseNumberText with an
// expected width of 3.
TEST(FileOps, ReadersNoteLinesOfAnotherWidth) {
  struct Case {
    std::string text;
    std::size_t lines, odd_line, odd_width;
    bool one_per_line;
  };
  const std::vector<Case> cases = {
      {"1 2 3\n4 5 6\n", 2, 0, 0, false},
      {"1 2 3 4 5 6", 1, 1, 6, false},
      {"1\n2\n3\n4\n5\n6\n", 6, 1, 1, true},
      {"1 2 3\n\n  \n4 5 6", 2, 0, 0, false},    // empty lines are not rows
      {"1 2 3\n4 5\n6\n", 3, 2, 2, false},       // the first odd line, by its number in the file
      {"1 2 3\r\n4 5 6 7\r\n", 2, 2, 4, false},  // line ends with a carriage return
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DoubleVec v(6);
    const ReadResult r = ParseNumberText(c.text, v, 3);
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.odd_line, c.odd_line);
    EXPECT_EQ(r.odd_width, c.odd_width);
    EXPECT_EQ(r.one_per_line, c.one_per_line);
  }
  // The file readers see the same, across pieces: a matrix row per line, but one line too wide.
  TempDir dir;
  const std::string fn = (dir / "m.txt").string();
  std::string text;
  for (int i = 0; i < 20000; ++i) text += i == 15000 ? "1 2 3 4\n" : "1.000000000000\t2\t3\n";
  WriteText(fn, text);
  DoubleMat m = TwodDoubleMemAlloc(20000, 3);
  const ReadResult r = ReadDataMat(fn, m);
  EXPECT_EQ(r.total, 60001u);
  EXPECT_EQ(r.count, 60000u);
  EXPECT_EQ(r.lines, 20000u);
  EXPECT_EQ(r.odd_line, 15001u);
  EXPECT_EQ(r.odd_width, 4u);
}

/// n bytes of numbers "1" and blanks.
std::string Filler(std::size_t n) {
  // An odd length gets one leading blank and the rest is filled with pairs "1 ", so the text has
  // exactly n bytes, holds n / 2 ones and ends in a blank that keeps it apart from the next word.
  // Example: n = 5 gives " 1 1 ".
  std::string text(n % 2, ' ');
  while (text.size() < n) text += "1 ";
  return text;
}

// The file readers take their input in pieces of kReadPiece bytes. A word may be cut at a piece's
// end and must come out as if the file were read in one go, whether it is a number, a bad word or
// plain text.
TEST(FileOps, ReadersStreamAcrossPieceBoundaries) {
  TempDir dir;
  const std::string fn = (dir / "in.txt").string();
  struct Case {
    std::string tail;  // the piece boundary falls before each of its characters in turn
    std::vector<double> values;
    std::string word;
  };
  const std::vector<Case> cases = {
      {"-1.25e-3 7", {-1.25e-3, 7}, ""}, {"12.5abc 3", {}, "12.5abc"},    {"word 3", {}, "word"},
      {" \n\t 42\n", {42}, ""},          {"nan -inf", {kNaN, -kInf}, ""},
  };
  for (const Case& c : cases) {
    for (std::size_t k = 0; k <= c.tail.size(); ++k) {
      SCOPED_TRACE("\"" + c.tail + "\" from byte " + std::to_string(k) + " before the boundary");
      // Puts k characters of the tail into the first piece and the rest into the next. With
      // "-1.25e-3 7" and k = 3 the cut falls between "-1." and "25e-3".
      const std::size_t filler = kReadPiece - k;
      WriteText(fn, Filler(filler) + c.tail);
      // Holds for odd lengths too, where the extra byte is the leading blank.
      const std::size_t ones = filler / 2;
      // One spare entry, so that a number wrongly split in two would raise the count instead of
      // falling off the end.
      DoubleVec v(ones + c.values.size() + 1, -9.0);
      const ReadResult r = ReadDataVec(fn, v);
      EXPECT_EQ(r.count, ones + c.values.size());
      EXPECT_EQ(r.word, c.word);
      EXPECT_EQ(r.stopped_by_word, !c.word.empty());
      EXPECT_EQ(v[ones - 1], 1.0);
      for (std::size_t i = 0; i < c.values.size(); ++i) {
        EXPECT_PRED2(Same, v[ones + i], c.values[i]) << "value " << i;
      }
    }
  }

  // A word longer than a piece is read whole.
  WriteText(fn, std::string(kReadPiece + 100, '0') + "1.5 2");
  // The word is a long run of zeros followed by 1.5, so its value is still 1.5, but no single
  // piece contains all of it.
  DoubleVec two(2);
  EXPECT_EQ(ReadDataVec(fn, two).count, 2u);
  EXPECT_EQ(two, (DoubleVec{1.5, 2}));

  // A word cut by the boundary.
  WriteText(fn, std::string(kReadPiece - 3, ' ') + "boundary next");
  // After kReadPiece - 3 blanks, "bou" ends the first piece and "ndary" begins the second.
  CharMat words = TwodCharMemAlloc(2, 16);
  EXPECT_EQ(ReadStringVec(fn, words).count, 2u);
  EXPECT_STREQ(words[0], "boundary");
  EXPECT_STREQ(words[1], "next");
}

// A 3 x 2 matrix is filled by the order of the numbers alone. Two lines of three numbers are as
// good as three lines of two; the line breaks are only noted, not refused.
TEST(FileOps, MatricesAreReadInRowOrderWhateverTheLineBreaks) {
  TempDir dir;
  const std::string fn = (dir / "m.txt").string();
  const DoubleMat want = Mat({{1, 2}, {3, 4}, {5, -6.5}});
  for (const std::string text : {"1 2 3 4 5 -6.5", "1\n2\n3\n4\n5\n-6.5\n",
                                 "1\t2\t\n3\t4\t\n5\t-6.5\t\n", "1 2 3\n4 5 -6.5"}) {
    SCOPED_TRACE(text);
    WriteText(fn, text);
    DoubleMat m = TwodDoubleMemAlloc(3, 2);
    EXPECT_EQ(ReadDataMat(fn, m).count, 6u);
    EXPECT_EQ(m, want);
  }
}

// ReadDataMatWithMissing stores NaN for the exact word NA. It therefore refuses a written nan,
// since the two would look the same in the matrix, and other spellings stop the reading like any
// bad word.
TEST(FileOps, NAIsAMissingEntryOnlyWhereMissingEntriesAreRead) {
  TempDir dir;
  const std::string fn = (dir / "m.txt").string();
  struct Case {
    const char* text;
    // An NA fills an entry and so is part of count: "1 NA\nNA 4" gives count 4 with 2 missing. In
    // "1 2 3 4 NA" the NA is the fifth entry, so missing is 1 although no NaN was stored.
    std::size_t count, missing, stored;  ///< numbers stored, NA read, NaN stored
    bool stopped;
    const char* word;
  };
  const Case cases[] = {
      {"1 NA\nNA 4\n", 4, 2, 2, false, ""},   {"NA NA NA NA", 4, 4, 4, false, ""},
      {"1 2\n3 nan\n", 3, 0, 0, true, "nan"},  // a NaN could then not be told from NA
      {"1 2\n3 NaN\n", 3, 0, 0, true, "NaN"}, {"1 na\n3 4\n", 1, 0, 0, true, "na"},
      {"1 NAN\n3 4\n", 1, 0, 0, true, "NAN"}, {"1 2\n3 NA.\n", 3, 0, 0, true, "NA."},
      {"1 2 3 4 NA", 4, 1, 0, false, ""},  // counted beyond the matrix, not stored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteText(fn, c.text);
    DoubleMat m = TwodDoubleMemAlloc(2, 2);
    const ReadResult r = ReadDataMatWithMissing(fn, m);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.missing, c.missing);
    EXPECT_EQ(r.stopped_by_word, c.stopped);
    EXPECT_EQ(r.word, c.word);
    std::size_t nan = 0;
    for (double v : m.elements()) nan += std::isnan(v) ? 1 : 0;
    EXPECT_EQ(nan, c.stored);
  }
  // Elsewhere NA is a word like any other.
  WriteText(fn, "1 NA\n3 4\n");
  DoubleMat m = TwodDoubleMemAlloc(2, 2);
  const ReadResult r = ReadDataMat(fn, m);
  EXPECT_TRUE(r.stopped_by_word);
  EXPECT_EQ(r.word, "NA");
  EXPECT_EQ(r.missing, 0u);
}

// The values are chosen to survive 12 decimals exactly, so the matrix read back can be compared
// with ==. A value such as 1e-13 would come back as 0.
TEST(FileOps, WrittenFilesReadBack) {
  TempDir dir;
  const std::string fn = (dir / "round.txt").string();
  const DoubleMat m = Mat({{-kInf, 0.25, kInf}, {-1.5, 1e6, 3}});
  DoubleMatToFile(m, fn);
  DoubleMat back = TwodDoubleMemAlloc(2, 3);
  EXPECT_EQ(ReadDataMat(fn, back).count, 6u);
  EXPECT_EQ(back, m);

  DoubleVecToFile(DoubleVec{kNaN, -kInf}, fn);
  DoubleVec v(2);
  ReadDataVec(fn, v);
  // NaN is unequal to itself, so it needs a test of its own.
  EXPECT_TRUE(std::isnan(v[0]));
  EXPECT_EQ(v[1], -kInf);
}

// A diagonal matrix is kept as its D values only, but its file is the same as that of the full
// matrix. Reading checks that everything off the diagonal is 0 and reports the first entry that is
// not, leaving the judgement to the caller.
TEST(FileOps, DiagonalMatricesAreWrittenAndReadWithoutTheirZeros) {
  TempDir dir;
  const std::string dense = (dir / "dense.txt").string(), diagonal = (dir / "diag.txt").string();
  const DoubleVec values = {2.5, -1.0, 1e-3, 7.0};
  DoubleMat full = TwodDoubleMemAlloc(4, 4);
  for (int d = 0; d < 4; ++d) full[d][d] = values[static_cast<std::size_t>(d)];
  DoubleMatToFile(full, dense);
  DiagonalMatToFile(values, diagonal);
  EXPECT_EQ(ReadText(diagonal), ReadText(dense));

  struct Case {
    const char* name;
    std::string text;
    DoubleVec diagonal;
    // Row and column count from 0, in the order of reading: in "1 0 0\n0 2 5\n4 0 3\n" the 5 at
    // row 1, column 2 comes before the 4. Minus zero passes as zero, while NaN does not.
    OffDiagonalEntry first;
    std::size_t odd_line;
  };
  // Places follow from the order of the numbers, not from the lines: for D = 3 the numbers at
  // positions 0, 4 and 8 form the diagonal. That is why "short rows" still gives {1, 2, 3} and
  // only its odd_line tells of the layout.
  const std::vector<Case> cases = {
      {"diagonal", "1 0 0\n0 2 -0\n0 0 3\n", {1, 2, 3}, {}, 0},
      {"one line", "1 0 0 0 2 0 0 0 3", {1, 2, 3}, {}, 1},  // a line of another width
      {"first of two", "1 0 0\n0 2 5\n4 0 3\n", {1, 2, 3}, {true, 1, 2, 5.0}, 0},
      {"not a number", "1 0 nan\n0 2 1\n0 0 3\n", {1, 2, 3}, {true, 0, 2, kNaN}, 0},
      {"short rows", "1 0\n0 0 2 0\n0 0 3\n", {1, 2, 3}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(diagonal, c.text);
    DoubleVec diag(3, -9.0);
    // Starts with a false finding, so the reader has to clear it when the matrix proves to be
    // diagonal.
    OffDiagonalEntry first{true, 7, 7, 7.0};
    const ReadResult r = ReadDiagonalMat(diagonal, diag, first);
    EXPECT_EQ(r.total, 9u);
    EXPECT_EQ(r.count, 9u);
    EXPECT_EQ(r.odd_line, c.odd_line);
    EXPECT_EQ(diag, c.diagonal);
    EXPECT_EQ(first.found, c.first.found);
    EXPECT_EQ(first.row, c.first.row);
    EXPECT_EQ(first.col, c.first.col);
    EXPECT_TRUE(Same(first.value, c.first.value)) << first.value;
  }
  // Numbers beyond D × D are counted, not stored; a word stops the reading.
  WriteText(diagonal, "1 0 0 1 9");
  DoubleVec diag(2);
  OffDiagonalEntry first;
  // D is 2, so four numbers fill the matrix and the 9 only raises total to 5.
  const ReadResult more = ReadDiagonalMat(diagonal, diag, first);
  EXPECT_EQ(more.total, 5u);
  EXPECT_EQ(diag, (DoubleVec{1, 1}));
  EXPECT_FALSE(first.found);
  WriteText(diagonal, "1 0 x 1");
  EXPECT_TRUE(ReadDiagonalMat(diagonal, diag, first).stopped_by_word);
}

// Compares everything about a reading except missing, which the NA case checks separately.
void ExpectSameResult(const ReadResult& got, const ReadResult& want) {
  EXPECT_EQ(got.count, want.count);
  EXPECT_EQ(got.total, want.total);
  EXPECT_EQ(got.stopped_by_word, want.stopped_by_word);
  EXPECT_EQ(got.word, want.word);
  EXPECT_EQ(got.lines, want.lines);
  EXPECT_EQ(got.odd_line, want.odd_line);
  EXPECT_EQ(got.odd_width, want.odd_width);
  EXPECT_EQ(got.one_per_line, want.one_per_line);
}

// The form of std::equal with both ends also reports a difference in length, and Same lets NaN
// match NaN while telling -0 from 0.
bool SameValues(std::span<const double> a, std::span<const double> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), Same);
}

TEST(FileOps, ThreadedReadersGiveTheOneThreadResult) {
  // Each text read on one thread and on several, its pieces a few bytes long, so that the pieces
  // end at every kind of place: the values, the counts, the line structure and the stopping word
  // (which the starting state turns into the file, row and column of its message) agree, and so
  // do the entries the reading did not reach.
  std::string rows;  // 40 rows of 3: "1.000000000000\t-0.5\t0\n" …
  // Row 0 reads 0.25, -0.5 and 0. The third column alternates between "0" and "1e-3" and every
  // seventh line ends in "\r\n", so words and line ends have different lengths and the pieces cut
  // them at varying places.
  for (int i = 0; i < 40; ++i) {
    rows += Printf12(i + 0.25) + "\t-" + std::to_string(i) + ".5\t" + (i % 3 == 0 ? "0" : "1e-3");
    rows += i % 7 == 0 ? "\r\n" : "\n";
  }
  // Finds the start by stepping over line - 1 newlines and replaces up to and including the line's
  // own newline. The new text must therefore bring its own "\n"; an empty one removes the line.
  const auto with_line = [&](int line, const std::string& text) {  // line `line` (from 1) replaced
    std::size_t at = 0;
    for (int k = 1; k < line; ++k) at = rows.find('\n', at) + 1;
    return rows.substr(0, at) + text + rows.substr(rows.find('\n', at) + 1);
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // Each case holds something whose position depends on all the pieces before it: a stopping word,
  // a line of another width, a surplus or a lack of numbers. A piece knows only its own bytes, so
  // these have to be put together in file order.
  const std::vector<Case> cases = {
      {"rows of the layout", rows},
      {"no line end at the end", rows.substr(0, rows.size() - 1)},
      {"a word in a late row", with_line(31, "1 2 oops\n")},
      {"a word in the first row", with_line(1, "x 2 3\n")},
      {"a glued number", with_line(20, "1 0.15-603 3\n")},
      {"a short line, then a word", with_line(12, "1 2\n") + "4 word\n"},
      {"a wide line", with_line(25, "1 2 3 4\n")},
      {"blank lines", with_line(5, "\n\n  \t\n1 2 3\n")},
      {"a surplus row", rows + "7 8 9\n"},
      {"a row too few", with_line(40, "")},
      {"one number per line", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n"},
      {"all on one line", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18"},
      {"a long line", std::string(200, ' ') + "1 2 3\n4 5 6\n"},
      {"nan, inf and -0", with_line(9, "nan -inf -0\n")},
      {"missing entries", with_line(3, "NA 2 NA\n") + "NA NA 1\n"},
      {"a missing entry, then nan", with_line(33, "NA nan 1\n")},
  };
  TempDir dir;
  const std::string fn = (dir / "m.txt").string();
  const double u = -9.0;
  for (const Case& c : cases) {
    WriteText(fn, c.text);
    DoubleMat one = TwodDoubleMemAlloc(40, 3);
    std::fill(one.elements().begin(), one.elements().end(), u);
    // The call without a ReadSplit is the reference; it is made once per text, before the loops
    // over threads and piece sizes.
    const ReadResult want = ReadDataMat(fn, one);
    // The regular text has 120 numbers, one fewer than the 11 x 11 matrix needs, so the last
    // diagonal entry is not reached and must keep its preset value.
    DoubleVec diag_one(11, u);  // 121 entries, most of them off the diagonal
    OffDiagonalEntry off_one;
    const ReadResult want_diag = ReadDiagonalMat(fn, diag_one, off_one);
    for (const int threads : {2, 3, 7}) {
      // Pieces of one byte cut inside every longer word and between "\r" and "\n"; pieces of 1000
      // bytes can hold a whole short text, which leaves little or nothing for other threads.
      for (const std::size_t chunk : {1u, 5u, 16u, 64u, 1000u}) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads, pieces of " +
                     std::to_string(chunk) + " bytes");
        // The buffers are reused by the four split readings below, so anything left over from one
        // would show up in the next. The split only points to them, so they must live as long as
        // it does.
        ReadBuffers buffers;
        const ReadSplit split{threads, chunk, &buffers};
        DoubleMat many = TwodDoubleMemAlloc(40, 3);
        std::fill(many.elements().begin(), many.elements().end(), u);
        ExpectSameResult(ReadDataMat(fn, many, split), want);
        EXPECT_TRUE(SameValues(many.elements(), one.elements()));
        DoubleMat with_na = TwodDoubleMemAlloc(40, 3), with_na_one = TwodDoubleMemAlloc(40, 3);
        const ReadResult na = ReadDataMatWithMissing(fn, with_na, split);
        const ReadResult na_one = ReadDataMatWithMissing(fn, with_na_one);
        ExpectSameResult(na, na_one);
        // ExpectSameResult does not look at missing, and pieces that lie behind a stopping word
        // must not add their NA to it.
        EXPECT_EQ(na.missing, na_one.missing);
        EXPECT_TRUE(SameValues(with_na.elements(), with_na_one.elements()));
        // With 50 entries most texts have a surplus, which has to be counted but not stored, while
        // the short ones leave entries at their preset value.
        DoubleVec vec(50, u), vec_one(50, u);
        ExpectSameResult(ReadDataVec(fn, vec, split), ReadDataVec(fn, vec_one));
        EXPECT_TRUE(SameValues(vec, vec_one));
        DoubleVec diag(11, u);
        OffDiagonalEntry off;
        ExpectSameResult(ReadDiagonalMat(fn, diag, off, split), want_diag);
        EXPECT_TRUE(SameValues(diag, diag_one));
        EXPECT_EQ(off.found, off_one.found);
        EXPECT_EQ(off.row, off_one.row);
        EXPECT_EQ(off.col, off_one.col);
        EXPECT_PRED2(Same, off.value, off_one.value);
      }
    }
  }
  // The first entry off the diagonal that is not 0, found in a later piece, and the diagonal
  // entries that are 0 or -0 there.
  std::string square;
  // A 30 x 30 matrix with 2.5 on the diagonal except for -0 at row 20 and 0 at row 21, and a
  // single 7 off the diagonal at row 25, column 3. The zeros must be stored like any other
  // diagonal value.
  for (int i = 0; i < 30; ++i) {
    for (int j = 0; j < 30; ++j) {
      const bool diagonal = i == j;
      square += diagonal ? (i == 20   ? "-0"
                            : i == 21 ? "0"
                                      : "2.5")
                         : (i == 25 && j == 3 ? "7" : "0.000000000000");
      square += j + 1 < 30 ? "\t" : "\n";
    }
  }
  WriteText(fn, square);
  DoubleVec diag_one(30, u), diag(30, u);
  OffDiagonalEntry off_one, off;
  const ReadResult want = ReadDiagonalMat(fn, diag_one, off_one);
  ASSERT_TRUE(off_one.found);
  // Four threads with pieces of 100 bytes and no shared buffers. A row has 29 entries of up to 14
  // characters, so it spans several pieces, and the row and column of the 7 follow only once the
  // numbers before it are counted.
  ExpectSameResult(ReadDiagonalMat(fn, diag, off, {4, 100}), want);
  EXPECT_TRUE(SameValues(diag, diag_one));
  // Checked directly and not only against the other reading: a shortcut for zeros that dropped the
  // sign could otherwise be wrong in the same way in both.
  EXPECT_TRUE(std::signbit(diag[20]));
  EXPECT_EQ(off.row, 25u);
  EXPECT_EQ(off.col, 3u);
  EXPECT_EQ(off.value, 7.0);
}

// Reads words separated by any white space into rows of fixed width. A word that is too long is
// cut and not continued in the next row, and reading ends when the rows are full.
TEST(FileOps, ReadStringVecFillsRowsWithTerminatedWords) {
  TempDir dir;
  const std::string fn = (dir / "names.txt").string();
  WriteText(fn, "ab  longword\n\tx y");
  // Four characters per row leave three for the word, so "longword" becomes "lon". The fourth
  // word, "y", has no row, and the count stays 3.
  CharMat words = TwodCharMemAlloc(3, 4);
  const ReadResult r = ReadStringVec(fn, words);
  EXPECT_EQ(r.count, 3u);
  EXPECT_STREQ(words[0], "ab");
  EXPECT_STREQ(words[1], "lon");  // cut to the row width, terminator included
  EXPECT_STREQ(words[2], "x");

  WriteText(fn, "one");
  CharMat more = TwodCharMemAlloc(2, 8);
  // Marks the second row: the file has only one word, and a row that gets none must not be
  // changed.
  more[1][0] = 'q';
  EXPECT_EQ(ReadStringVec(fn, more).count, 1u);
  EXPECT_STREQ(more[0], "one");
  EXPECT_EQ(more[1][0], 'q');
}

// Two ways to fail: a path that does not exist fails on opening, a folder only on the first read.
// The second must not pass for an empty file, so it has a message of its own, and all three kinds
// of reader give the same texts.
TEST(FileOps, UnreadableInputStopsNamingTheFile) {
  TempDir dir;
  const std::string missing = (dir / "Input" / "Y.txt").string();
  const std::string folder = dir.path().string();  // opens, but cannot be read
  DoubleVec v(2);
  DoubleMat m = TwodDoubleMemAlloc(1, 1);
  CharMat c = TwodCharMemAlloc(1, 4);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {missing, "Error opening file " + missing + " for reading!\n"},
      {folder, "Error reading file " + folder + "!\n"},
  };
  for (const auto& [file, message] : cases) {
    SCOPED_TRACE(file);
    const std::string& fn = file;  // a lambda cannot capture a structured binding in C++20
    EXPECT_EQ(StopText([&] { ReadDataVec(fn, v); }), message);
    EXPECT_EQ(StopText([&] { ReadDataMat(fn, m); }), message);
    EXPECT_EQ(StopText([&] { ReadStringVec(fn, c); }), message);
  }
}

}  // namespace
}  // namespace velmora
