/*
 * Checks the allocation helpers, the ownership rules of Matrix and the way a run is stopped.
 * Allocation must give zero-filled storage of the requested shape, or throw RunError with one
 * fixed text when the counts are impossible. StopRun and StopRunF raise that same exception, and
 * ReportRunError turns it into printed output and a status.
 */
#include "base/Mem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace {

// An empty matrix passes trivially, since all_of holds over an empty range; for shapes with a zero
// side the row and column checks carry the test.
template <typename T>
bool AllZero(const Matrix<T>& m) {
  return std::all_of(m.data(), m.data() + m.size(), [](T v) { return v == T{}; });
}

TEST(Mem, CreatesZeroFilledArraysOfEveryShapeIncludingEmpty) {
  for (int n : {0, 1, 7}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(OnedIntMemAlloc(n), IntVec(static_cast<std::size_t>(n), 0));
    EXPECT_EQ(OnedDoubleMemAlloc(n), DoubleVec(static_cast<std::size_t>(n), 0.0));
    EXPECT_EQ(OnedCharMemAlloc(n), CharVec(static_cast<std::size_t>(n), '\0'));
  }
  const std::vector<std::pair<int, int>> shapes = {{3, 0}, {0, 4}, {0, 0}, {2, 3}, {5, 1}};
  for (const auto& [r, c] : shapes) {
    SCOPED_TRACE(::testing::Message() << r << " x " << c);
    const DoubleMat d = TwodDoubleMemAlloc(r, c);
    const IntMat i = TwodIntMemAlloc(r, c);
    const CharMat ch = TwodCharMemAlloc(r, c);
    EXPECT_EQ(d.rows(), r);
    EXPECT_EQ(d.cols(), c);
    EXPECT_EQ(d.size(), static_cast<std::size_t>(r * c));
    EXPECT_EQ(i.rows(), r);
    EXPECT_EQ(ch.cols(), c);
    EXPECT_TRUE(AllZero(d) && AllZero(i) && AllZero(ch));
    // A 3 x 0 matrix still has three rows, each an empty span, so the row count must not be
    // derived from the element count.
    for (int k = 0; k < r; ++k) EXPECT_EQ(d.row(k).size(), static_cast<std::size_t>(c));
    const DoubleArray3d a = ThreedDoubleMemAlloc(2, r, c);
    ASSERT_EQ(a.size(), 2u);
    for (const DoubleMat& sheet : a) {
      EXPECT_EQ(sheet.rows(), r);
      EXPECT_EQ(sheet.cols(), c);
      EXPECT_TRUE(AllZero(sheet));
    }
  }
  EXPECT_TRUE(ThreedDoubleMemAlloc(0, 4, 4).empty());
}

TEST(Mem, RowsAreDisjointAndCopiesOwnTheirStorage) {
  DoubleMat m = TwodDoubleMemAlloc(3, 2);
  m[1][0] = 5.0;
  m.row(2)[1] = 7.0;
  // Storage is contiguous and row by row: with two columns, [1][0] lies at 1 * 2 + 0 = 2 and
  // [2][1] at 2 * 2 + 1 = 5.
  EXPECT_EQ(m.data()[2], 5.0);
  EXPECT_EQ(m.data()[5], 7.0);
  EXPECT_EQ(m[0][0] + m[0][1] + m[1][1] + m[2][0], 0.0);

  DoubleMat copy = m;
  copy[1][0] = -1.0;
  EXPECT_EQ(m[1][0], 5.0);
  DoubleMat assigned = TwodDoubleMemAlloc(1, 1);
  // Assignment replaces the shape as well as the values: the 1 x 1 target becomes 3 x 2.
  assigned = m;
  EXPECT_EQ(assigned, m);

  // A moved-from matrix reports no rows, so no loop over its old shape can reach freed storage.
  DoubleMat moved = std::move(copy);
  EXPECT_EQ(moved[1][0], -1.0);
  // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is the subject
  EXPECT_EQ(copy.rows(), 0);
  EXPECT_EQ(copy.cols(), 0);
  EXPECT_EQ(copy.size(), 0u);
  // NOLINTEND(bugprone-use-after-move)
}

// The counts must be checked one by one and without int arithmetic: -3 x 0 has a product of 0 yet
// is refused, and 2^30 * 2^30 does not fit an int. As doubles, those 2^60 elements would take 2^63
// bytes.
TEST(Mem, ImpossibleAllocationsStopBeforeAllocating) {
  // Each case is refused before any memory is requested (negative counts, or more elements than
  // the platform can address), so the stop is the same with or without a sanitizer.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"1d double, negative", [] { OnedDoubleMemAlloc(-1); }},
      {"1d int, negative", [] { OnedIntMemAlloc(INT_MIN); }},
      {"1d char, negative", [] { OnedCharMemAlloc(-5); }},
      {"2d double, negative rows", [] { TwodDoubleMemAlloc(-1, 3); }},
      {"2d int, negative cols", [] { TwodIntMemAlloc(2, -1); }},
      {"2d char, negative rows", [] { TwodCharMemAlloc(-3, 0); }},
      {"2d double, 2^60 elements", [] { TwodDoubleMemAlloc(1 << 30, 1 << 30); }},
      {"2d double, INT_MAX^2", [] { TwodDoubleMemAlloc(INT_MAX, INT_MAX); }},
      {"2d int, INT_MAX^2", [] { TwodIntMemAlloc(INT_MAX, INT_MAX); }},
      {"3d, negative sheets", [] { ThreedDoubleMemAlloc(-1, 2, 2); }},
      {"3d, negative rows", [] { ThreedDoubleMemAlloc(2, -1, 2); }},
      {"3d, 2^60 elements a sheet", [] { ThreedDoubleMemAlloc(2, 1 << 30, 1 << 30); }},
  };
  for (const auto& [name, allocate] : cases) {
    SCOPED_TRACE(name);
    try {
      allocate();
      ADD_FAILURE() << "no stop";
    } catch (const RunError& e) {
      EXPECT_STREQ(e.what(), "Error allocating memory!\n");
    }
  }
}

TEST(Mem, StopsCarryTheirTextAndReportPrintsItOnStandardOutput) {
  try {
    StopRunF("Probability sum should be %g, but is %g.\n%d", 1.0, 0.25, -3);
    ADD_FAILURE() << "no stop";
  } catch (const RunError& e) {
    // The values are formatted in printf style, so %g shows 1.0 as 1, and the text after the line
    // end is kept.
    EXPECT_STREQ(e.what(), "Probability sum should be 1, but is 0.25.\n-3");
  }
  EXPECT_THROW(StopRun("x"), RunError);
  // The text is printed unchanged: no line end is added when it lacks one, and an empty text
  // prints nothing but still returns 1.
  for (const std::string text : {"Error allocating memory!\n", "no line end", ""}) {
    ::testing::internal::CaptureStdout();
    const int status = ReportRunError(RunError(text));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), text);
    EXPECT_EQ(status, 1);
  }
}

}  // namespace
}  // namespace velmora
