/*
 * Checks the array helpers on small literal vectors and matrices, comparing results exactly except
 * where rounding makes a tolerance necessary. Most tests are tables of cases run by one loop, with
 * SCOPED_TRACE naming the case that failed. Calls expected to stop the run go through StopText,
 * which hands back the message so its exact wording can be compared; what the printers write is
 * captured by Printed in the same way. Each test builds its own data, so the tests can run in any
 * order.
 */
#include "base/ArrayHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "base/LinAlg.h"
#include "base/StatsBase.h"

namespace velmora {
namespace {

using testing::IMat;
using testing::Mat;
using testing::Printed;
using testing::StopText;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ArrayHelpers, MapTakesTheLastOneOfEachRowAndKeepsLabelsOfEmptyRows) {
  const IntMat alloc = IMat({{0, 1, 0, 1}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 2, 0}});
  // Row 0 has ones in columns 1 and 3, and the later one wins, giving 3. Row 1 has none and row 3
  // holds only a 2, which is not a one, so their labels 7 and 6 stay. No starting label is a valid
  // column index, so a written label can't be mistaken for a kept one.
  DoubleVec ind = {9.0, 7.0, 9.0, 6.0};
  map(alloc, ind);
  EXPECT_EQ(ind, (DoubleVec{3.0, 7.0, 0.0, 6.0}));
}

TEST(ArrayHelpers, TableCountsOnlyWholeLabelsInRange) {
  DoubleVec tab = {4.0, 4.0, 4.0};
  // The length of tab sets the range, here 0 to 2. The labels 0 and -0.0 both land in entry 0, 5
  // and -1 are out of range, and 1.5 is not whole. The starting fours must be overwritten, not
  // added to.
  table(DoubleVec{0, 2, 2, 5, -1, 1.5, -0.0}, tab);
  EXPECT_EQ(tab, (DoubleVec{2.0, 0.0, 2.0}));
}

TEST(ArrayHelpers, Identity) {
  EXPECT_EQ(Identity(3), Mat({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
  EXPECT_EQ(Identity(0).size(), 0u);
}

TEST(ArrayHelpers, RowColGivesTheRowItselfOrAColumnCopy) {
  DoubleMat a = Mat({{1, 2, 3}, {4, 5, 6}});

  RowColVec row = RowCol(a, 1, Direction::kRows);
  // The same address proves that a row is a view, so the write of 60 below reaches the matrix. The
  // column taken afterwards therefore reads 3 and 60.
  EXPECT_EQ(row.data(), a[1]);
  EXPECT_EQ(row.size(), 3);
  row[2] = 60.0;
  EXPECT_EQ(a[1][2], 60.0);

  RowColVec column = RowCol(a, 2, Direction::kColumns);
  RowColVec moved(std::move(column));  // the copy travels with the object that owns it
  ASSERT_EQ(moved.size(), 2);
  EXPECT_EQ(moved[0], 3.0);
  EXPECT_EQ(moved[1], 60.0);
  // A column is a copy, so this write must leave the matrix at 3.
  moved[0] = -1.0;
  EXPECT_EQ(a[0][2], 3.0);
}

TEST(ArrayHelpers, FlattenAndRebuildRowWiseAndColumnWise) {
  const DoubleMat a = Mat({{1, 2, 3}, {4, 5, 6}});
  struct Case {
    Direction code;
    DoubleVec flat;
  };
  const std::vector<Case> cases = {
      {Direction::kRows, {1, 2, 3, 4, 5, 6}},
      {Direction::kColumns, {1, 4, 2, 5, 3, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code == Direction::kRows ? "rows" : "columns");
    DoubleVec flat(6);
    MatDecomp(a, flat, c.code);
    EXPECT_EQ(flat, c.flat);
    // The target needs its shape beforehand: six flat entries would fit a 3 by 2 matrix as well.
    DoubleMat back = TwodDoubleMemAlloc(2, 3);
    MatRecomp(flat, back, c.code);
    EXPECT_EQ(back, a);

    // Each sheet becomes one row of the result. The second is ten times the first, so swapped or
    // mixed sheets would show up.
    DoubleArray3d sheets = {a, DoubleScalarMatMul(a, 10.0)};
    DoubleMat rows = TwodDoubleMemAlloc(2, 6);
    ArrayDecomp(sheets, rows, c.code);
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ(rows[0][k], c.flat[k]);
      EXPECT_EQ(rows[1][k], 10.0 * c.flat[k]);
    }
  }
  // Arrays that do not hold the matrix stop the run.
  DoubleVec five(5);
  EXPECT_EQ(StopText([&] { MatDecomp(a, five, Direction::kRows); }),
            "Error! MatDecomp: Res has 5 entries, but it must have 6.\n");
  DoubleMat back = TwodDoubleMemAlloc(2, 3);
  EXPECT_EQ(StopText([&] { MatRecomp(five, back, Direction::kColumns); }),
            "Error! MatRecomp: a has 5 entries, but it must have 6.\n");
  DoubleArray3d three_sheets = {a, a, a};
  DoubleMat rows = TwodDoubleMemAlloc(2, 6);
  EXPECT_EQ(StopText([&] { ArrayDecomp(three_sheets, rows, Direction::kRows); }),
            "Error! ArrayDecomp: the rows of Res has 2 entries, but it must have 3.\n");
}

TEST(ArrayHelpers, ExtremesSumsAndProducts) {
  struct Case {
    DoubleVec v;
    double max, min, sum, prod;
  };
  // An empty vector gives the neutral value of each operation. NaN entries are skipped by max and
  // min but carried through by sum and prod.
  const std::vector<Case> cases = {
      {{}, -kInf, kInf, 0.0, 1.0},
      {{3, -2, 5}, 5, -2, 6, -30},
      {{kNaN, 1, kNaN, -4}, 1, -4, kNaN, kNaN},
      {{-kInf, -kInf}, -kInf, -kInf, -kInf, kInf},
  };
  // NaN compares unequal even to itself, so a plain equality check would fail on the NaN results.
  auto same = [](double x, double y) { return (std::isnan(x) && std::isnan(y)) || x == y; };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.v));
    EXPECT_PRED2(same, max(c.v), c.max);
    EXPECT_PRED2(same, min(c.v), c.min);
    EXPECT_PRED2(same, sum(c.v), c.sum);
    EXPECT_PRED2(same, prod(c.v), c.prod);
  }
  // Index order from 0.0: (0.1 + 0.2) + 0.3, not 0.1 + (0.2 + 0.3).
  EXPECT_EQ(sum(DoubleVec{0.1, 0.2, 0.3}), (0.1 + 0.2) + 0.3);
  // The two groupings differ in the last bit, which proves that the check above can tell the
  // orders apart.
  EXPECT_NE(sum(DoubleVec{0.1, 0.2, 0.3}), 0.1 + (0.2 + 0.3));
}

TEST(ArrayHelpers, ScreenPrinters) {
  EXPECT_EQ(Printed([] { IntVec2Screen(IntVec{4, -1}); }), "[0] \t 4 \n[1] \t -1 \n\n");
  EXPECT_EQ(Printed([] {
              DoubleVec2Screen(DoubleVec{1.5, -0.25});
            }),
            "[0] \t 1.500000 \n[1] \t -0.250000 \n\n");
  EXPECT_EQ(Printed([] { IntMat2Screen(IMat({{1, 2}, {3, -4}})); }), "1 \t2 \t\n3 \t-4 \t\n");
  EXPECT_EQ(Printed([] { DoubleMat2Screen(Mat({{0.5}, {2}})); }), "0.500000 \t\n2.000000 \t\n");
  // An empty vector still prints the closing newline.
  EXPECT_EQ(Printed([] { IntVec2Screen(IntVec{}); }), "\n");
}

TEST(ArrayHelpers, ApplyReducesRowsOrColumns) {
  const DoubleMat m = Mat({{1, 2, 3}, {4, 5, 9}});
  struct Case {
    Direction code;
    VecReduction foo;
    DoubleVec result;
  };
  // varVec divides by n - 1: column {3, 9} has mean 6 and squared deviations 9 + 9, so 18 / 1 =
  // 18.
  const std::vector<Case> cases = {
      {Direction::kRows, sum, {6, 18}},
      {Direction::kColumns, sum, {5, 7, 12}},
      {Direction::kColumns, meanVec, {2.5, 3.5, 6}},
      {Direction::kColumns, varVec, {4.5, 4.5, 18}},
      {Direction::kRows, max, {3, 9}},
      {Direction::kColumns, prod, {4, 10, 27}},
  };
  for (const Case& c : cases) EXPECT_EQ(apply(m, c.code, c.foo), c.result);
  // With no rows there are still two columns, and each reduces an empty vector to the sum 0.
  EXPECT_EQ(apply(TwodDoubleMemAlloc(0, 2), Direction::kColumns, sum), (DoubleVec{0, 0}));
}

TEST(ArrayHelpers, SumBinAndSubVecCountOnlyOnes) {
  struct Case {
    IntVec sel;
    int count;
    DoubleVec sub;
  };
  const DoubleVec a = {10, 20, 30, 40};
  const std::vector<Case> cases = {
      {{1, 2, 1, 0}, 2, {10, 30}},
      {{0, 0, 0, 0}, 0, {}},
      {{1, 1, 1, 1}, 4, {10, 20, 30, 40}},
      {{-1, 0, 0, 1}, 1, {40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sel));
    EXPECT_EQ(sumBin(c.sel), c.count);
    EXPECT_EQ(SubVec(a, c.sel), c.sub);
  }
}

TEST(ArrayHelpers, SubMatCopiesSelectedRowsOrColumns) {
  const DoubleMat m = Mat({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
  struct Case {
    const char* name;
    Direction code;
    IntVec sel;
    int sub_r, sub_c;
    std::vector<std::vector<double>> expected;  // empty: the shape stops the run
  };
  // Sub must have exactly the selected shape; too large is refused like too small. In the last
  // case the two ones do match the two rows of Sub, so the stop comes from the selection having
  // two marks for three rows.
  const std::vector<Case> cases = {
      {"rows", Direction::kRows, {0, 1, 1}, 2, 3, {{4, 5, 6}, {7, 8, 9}}},
      {"columns", Direction::kColumns, {1, 0, 1}, 3, 2, {{1, 3}, {4, 6}, {7, 9}}},
      {"only ones count", Direction::kColumns, {2, 1, -1}, 3, 1, {{2}, {5}, {8}}},
      {"rows, Sub too small", Direction::kRows, {1, 1, 1}, 2, 2, {}},
      {"rows, Sub too large", Direction::kRows, {0, 0, 1}, 2, 4, {}},
      {"columns, Sub too small", Direction::kColumns, {1, 1, 1}, 1, 2, {}},
      {"columns, Sub too wide", Direction::kColumns, {1, 0, 0}, 3, 2, {}},
      {"selection shorter than the rows", Direction::kRows, {1, 1}, 2, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoubleMat sub = TwodDoubleMemAlloc(c.sub_r, c.sub_c);
    // An empty text means that the call returned without stopping.
    const std::string stop = StopText([&] { SubMat(m, c.sel, c.code, sub); });
    if (c.expected.empty()) {
      EXPECT_EQ(stop, "Matrix provided has incorrect dimensions\n");
    } else {
      EXPECT_EQ(stop, "");
      EXPECT_EQ(sub, Mat(c.expected));
    }
  }
}

TEST(ArrayHelpers, CopiesWriteExactlyTheirElements) {
  IntVec iv = {9, 9, 9};
  IntVecCopy(IntVec{1, 2}, iv);
  EXPECT_EQ(iv, (IntVec{1, 2, 9}));
  DoubleVec dv = {9, 9};
  DoubleVecCopy(DoubleVec{0.5, -1}, dv);
  EXPECT_EQ(dv, (DoubleVec{0.5, -1}));
  CharVec cv = {'x', 'y', 'z', 'w'};
  CharVecCopy(CharVec{'a', 'b'}, cv);  // no terminator added
  EXPECT_EQ(cv, (CharVec{'a', 'b', 'z', 'w'}));

  const DoubleMat y = Mat({{1, 2, 3}, {4, 5, 6}});
  DoubleMat dm = TwodDoubleMemAlloc(2, 3);
  // Only the top left block of 1 row and 2 columns is written; the other entries keep the zeros
  // they were allocated with.
  DoubleMatCopy(y, 1, 2, dm);
  EXPECT_EQ(dm, Mat({{1, 2, 0}, {0, 0, 0}}));
  IntMat im = TwodIntMemAlloc(2, 2);
  IntMatCopy(IMat({{1, 2}, {3, 4}}), 2, 1, im);
  EXPECT_EQ(im, IMat({{1, 0}, {3, 0}}));
}

TEST(ArrayHelpers, ArgumentsThatDoNotFitStop) {
  DoubleMat a = Mat({{1, 2, 3}, {4, 5, 6}});
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string text;
  };
  // The block copies are bounded by both matrices: the first one fits the source but not the copy,
  // the second fits the copy but not the source.
  const std::vector<Case> cases = {
      {"map, labels of another length",
       [] {
         DoubleVec ind(2);
         map(IMat({{1, 0}, {0, 1}, {1, 0}}), ind);
       },
       "Error! map: ind has 2 entries, but it must have 3.\n"},
      {"row past the end", [&] { RowCol(a, 2, Direction::kRows); },
       "Error! RowCol: index is 2, but it must be from 0 to 1.\n"},
      {"column before the start", [&] { RowCol(a, -1, Direction::kColumns); },
       "Error! RowCol: index is -1, but it must be from 0 to 2.\n"},
      {"SubVec, marks of another length",
       [] {
         SubVec(DoubleVec{1, 2, 3}, IntVec{1, 1});
       },
       "Error! SubVec: vec has 2 entries, but it must have 3.\n"},
      {"copy into a shorter vector",
       [] {
         DoubleVec into(1);
         DoubleVecCopy(DoubleVec{1, 2}, into);
       },
       "Error! DoubleVecCopy: vec_copy has 1 entries, but it must have 2.\n"},
      {"copy of a block larger than the copy",
       [&] {
         DoubleMat into(2, 2);
         DoubleMatCopy(a, 2, 3, into);
       },
       "Error! DoubleMatCopy: ncol is 3, but it must be from 0 to 2.\n"},
      {"copy of a block larger than the matrix",
       [] {
         IntMat into(3, 3);
         IntMatCopy(IMat({{1, 2}}), 2, 1, into);
       },
       "Error! IntMatCopy: nrow is 2, but it must be from 0 to 1.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StopText(c.call), c.text);
  }
}

TEST(ArrayHelpers, LogsumIsStableAndCountsTiesOnce) {
  struct Case {
    DoubleVec v;
    double expected;
  };
  // exp(1000) overflows and exp(-1000) underflows to 0, so summing plain exponentials would give
  // infinite results there. With all entries at -inf, subtracting the maximum would yield NaN.
  // Three equal entries must add log(3), with the one taken as the maximum not counted again.
  const std::vector<Case> cases = {
      {{0, 0}, std::log(2.0)},
      {{std::log(1.0), std::log(3.0)}, std::log(4.0)},
      {{-3.25}, -3.25},
      {{-kInf, -kInf, -kInf}, -kInf},
      {{-kInf, 2.0}, 2.0},
      {{5, 5, 5}, 5 + std::log(3.0)},
      {{1000, 1000}, 1000 + std::log(2.0)},
      {{-1000, -1000 + std::log(3.0)}, -1000 + std::log(4.0)},
      {{kInf, 0}, kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.v));
    const double ls = logsum(c.v);
    // The difference of two equal infinities is NaN, which EXPECT_NEAR would reject, so these are
    // compared exactly.
    if (std::isinf(c.expected)) {
      EXPECT_EQ(ls, c.expected);
    } else {
      // The tolerance scales with the expected value, about 1e-9 at 1000, and the small constant
      // keeps it above zero when that value is near 0.
      EXPECT_NEAR(ls, c.expected, 1e-12 * std::fabs(c.expected) + 1e-15);
      double weights = 0.0;
      // Subtracting the result must turn the entries into weights that sum to 1, a check that does
      // not depend on the expected value in the table. An entry of -inf contributes 0.
      for (double v : c.v) weights += std::exp(v - ls);
      EXPECT_NEAR(weights, 1.0, 1e-12);
    }
  }
}

}  // namespace
}  // namespace velmora
