/*
 * Checks vector and matrix routines against results worked out by hand, often with exact equality,
 * because the inputs are chosen so that the arithmetic rounds not at all or in a known way. Many
 * tests walk a table of cases and name the current one through SCOPED_TRACE, so a failure deep in
 * a loop can be placed. Calls that must be refused go through StopText and their message is
 * compared whole, which makes spaces and line ends part of the contract. Elimination is pinned in
 * two layers: first the row order and factors that elgs leaves behind, then the inverse and row
 * order from migs.
 */
#include "base/LinAlg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "base/ArrayHelpers.h"

namespace velmora {
namespace {

using testing::Mat;
using testing::Printed;
using testing::StopText;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTwo53 = 9007199254740992.0;  // 2^53: 2^53 + 1 rounds back to 2^53

// The shape checks are ASSERTs so that a mismatch returns before the loops index past the smaller
// matrix. That return leaves only this helper; the calling test goes on.
void ExpectNear(const DoubleMat& got, const DoubleMat& want, double tol) {
  ASSERT_EQ(got.rows(), want.rows());
  ASSERT_EQ(got.cols(), want.cols());
  for (int i = 0; i < got.rows(); ++i) {
    for (int j = 0; j < got.cols(); ++j) {
      EXPECT_NEAR(got[i][j], want[i][j], tol) << "at [" << i << "][" << j << "]";
    }
  }
}

using VecOp = DoubleVec (*)(std::span<const double>, std::span<const double>);

// Expected values are compared with ==, which treats -0.0 and 0.0 as equal, so the product -2 * 0
// is checked for its value and not for its sign.
TEST(LinAlg, ElementWiseVectorOperations) {
  const DoubleVec v1 = {1, -2, 3}, v2 = {4, 0, -0.5};
  struct Case {
    const char* name;
    VecOp op;
    DoubleVec expected;
  };
  const std::vector<Case> cases = {
      {"add", DoubleVecAdd, {5, -2, 2.5}},
      {"sub", DoubleVecSub, {-3, -2, 3.5}},
      {"mul", DoubleVecMul, {4, -0.0, -1.5}},
      {"div", DoubleVecDiv, {0.25, -kInf, -6}},  // division by 0 is IEEE, without a message
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoubleVec out;
    // The empty string requires that nothing is printed, even for the division -2 / 0, which
    // quietly yields minus infinity.
    EXPECT_EQ(Printed([&] { out = c.op(v1, v2); }), "");
    EXPECT_EQ(out, c.expected);
  }
  // 0 / 0 needs its own check: NaN is unequal to itself, so it could not stand in the table's
  // expected vector.
  EXPECT_TRUE(std::isnan(DoubleVecDiv(DoubleVec{0.0}, DoubleVec{0.0})[0]));

  DoubleVec v = {1.5, -2, 3};  // the same vector as both operands
  EXPECT_EQ(DoubleVecMul(v, v), (DoubleVec{2.25, 4, 9}));
  EXPECT_EQ(v, (DoubleVec{1.5, -2, 3}));
}

TEST(LinAlg, VectorLengthMismatchStops) {
  struct Case {
    const char* name;
    VecOp op;
    std::string message;
  };
  // The text for add has a space before its line end and the other three do not; the comparison is
  // exact, so the difference must stay.
  const std::vector<Case> cases = {
      {"add", DoubleVecAdd, "Vector dimensions do not match! \n"},
      {"sub", DoubleVecSub, "Vector dimensions do not match!\n"},
      {"mul", DoubleVecMul, "Vector dimensions do not match!\n"},
      {"div", DoubleVecDiv, "Vector dimensions do not match!\n"},
  };
  const DoubleVec three = {1, 2, 3}, four = {1, 1, 1, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both orders are tried, because a check in one direction only would let the longer operand be
    // read in part or the shorter one be read past its end.
    EXPECT_EQ(StopText([&] { c.op(three, four); }), c.message);
    EXPECT_EQ(StopText([&] { c.op(four, three); }), c.message);
  }
  EXPECT_EQ(StopText([&] { DotProd(three, four); }), "DotProd:Vector dimensions do not match!\n");
  EXPECT_EQ(StopText([&] { DotProd(four, three); }), "DotProd:Vector dimensions do not match!\n");
}

// The third case fixes the order of summation: 1 + 2^53 rounds to 2^53, and subtracting 2^53
// leaves 0. Reordering or vectorizing the loop can change such results.
TEST(LinAlg, DotProductSumsInIndexOrderFromZero) {
  struct Case {
    DoubleVec a, b;
    double expected;
  };
  const std::vector<Case> cases = {
      {{}, {}, 0.0},
      {{3, 4}, {3, 4}, 25.0},
      {{1, kTwo53, -kTwo53}, {1, 1, 1}, 0.0},  // any other order gives 1
      {{-0.0}, {1}, 0.0},                      // 0.0 + (−0.0) is +0.0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a));
    const double d = DotProd(c.a, c.b);
    EXPECT_EQ(d, c.expected);
    // Equality cannot tell -0.0 from 0.0, so the sign bit is tested separately. It shows that the
    // sum starts from 0.0 and not from the first product, which is -0.0 in the last case.
    EXPECT_FALSE(std::signbit(d));
  }
}

TEST(LinAlg, MatrixSumsAndScalarOperations) {
  const DoubleMat a = Mat({{1, 2}, {3, 4}}), b = Mat({{0.5, -1}, {2, 8}});
  EXPECT_EQ(DoubleMatAdd(a, b), Mat({{1.5, 1}, {5, 12}}));
  EXPECT_EQ(DoubleMatSub(a, b), Mat({{0.5, 3}, {1, -4}}));
  EXPECT_EQ(DoubleScalarMatAdd(a, -1), Mat({{0, 1}, {2, 3}}));
  EXPECT_EQ(DoubleScalarMatMul(a, 0.5), Mat({{0.5, 1}, {1.5, 2}}));
  EXPECT_EQ(DoubleScalarVecSub(DoubleVec{1, 2}, 5), (DoubleVec{-4, -3}));
  EXPECT_EQ(DoubleScalarVecAdd(DoubleVec{1, 2}, 5), (DoubleVec{6, 7}));
  EXPECT_EQ(DoubleScalarVecMul(DoubleVec{1, -2}, 3), (DoubleVec{3, -6}));
  // The operations return new matrices, so their operand must still hold its first values after
  // all the calls above.
  EXPECT_EQ(a, Mat({{1, 2}, {3, 4}}));
}

// With kBefore the vector is a row on the left and needs one entry per matrix row: {1, 1} gives 1
// + 4, 2 + 5, 3 + 6. With kAfter it is a column on the right and needs one entry per matrix
// column: {1, 1, 1} gives 1 + 2 + 3 and 4 + 5 + 6.
TEST(LinAlg, MatrixVectorProductInBothOrientations) {
  const DoubleMat a = Mat({{1, 2, 3}, {4, 5, 6}});
  struct Case {
    DoubleVec b;
    VectorSide pre;
    DoubleVec expected;  // empty: the lengths do not fit and the run stops
  };
  const std::vector<Case> cases = {
      {{1, 1}, VectorSide::kBefore, {5, 7, 9}}, {{1, 1, 1}, VectorSide::kAfter, {6, 15}},
      {{1, 1}, VectorSide::kAfter, {}},         {{1, 1, 1, 1}, VectorSide::kAfter, {}},
      {{1, 1, 1}, VectorSide::kBefore, {}},     {{2}, VectorSide::kBefore, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.pre == VectorSide::kBefore ? "before" : "after")
                                      << ", b " << ::testing::PrintToString(c.b));
    if (c.expected.empty()) {
      EXPECT_EQ(StopText([&] { DoubleMatVecMul(a, c.b, c.pre); }), "Incompatible dimensions!\n");
    } else {
      EXPECT_EQ(DoubleMatVecMul(a, c.b, c.pre), c.expected);
    }
  }
  // Ascending summation index in both orientations.
  EXPECT_EQ(DoubleMatVecMul(Mat({{1, kTwo53, -kTwo53}}), DoubleVec{1, 1, 1}, VectorSide::kAfter)[0],
            0.0);
  EXPECT_EQ(
      DoubleMatVecMul(Mat({{1}, {kTwo53}, {-kTwo53}}), DoubleVec{1, 1, 1}, VectorSide::kBefore)[0],
      0.0);
}

TEST(LinAlg, MatrixProductAndTransposes) {
  const DoubleMat a = Mat({{1, 2, 3}, {4, 5, 6}});
  const DoubleMat b = Mat({{1, 0}, {0, 1}, {2, -1}});
  EXPECT_EQ(DoubleMatMul(a, b), Mat({{7, -1}, {16, -1}}));
  // The same rounding probe as for the dot product: summing over the inner index in ascending
  // order gives 0.
  EXPECT_EQ(DoubleMatMul(Mat({{1, kTwo53, -kTwo53}}), Mat({{1}, {1}, {1}})), Mat({{0}}));
  const DoubleMat m = DoubleMatMul(Mat({{-0.0}}), Mat({{1}}));
  EXPECT_FALSE(std::signbit(m[0][0]));

  const DoubleMat t = Mat({{1, 4}, {2, 5}, {3, 6}});
  EXPECT_EQ(MatTrans(a), t);
  DoubleMat into = TwodDoubleMemAlloc(3, 2);
  transpose(a, into);
  EXPECT_EQ(into, t);
  // Source and destination are the same matrix here. A plain copying loop would write 2 over the 4
  // at [1][0] before that 4 had been moved to [0][1].
  DoubleMat square = Mat({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
  transpose(square, square);
  EXPECT_EQ(square, Mat({{1, 4, 7}, {2, 5, 8}, {3, 6, 9}}));
}

TEST(LinAlg, MatricesWhoseShapesDoNotFitStop) {
  const DoubleMat a = Mat({{1, 2, 3}, {4, 5, 6}});
  const DoubleMat square = Mat({{2, 1}, {1, 2}});
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string text;
  };
  // Routines that write into an argument get fresh matrices inside their lambda, so the shared
  // const inputs stay usable by the other cases. The size in each message is the one derived from
  // the first operand, for example 3 x 2 for the transpose of a 2 x 3 matrix.
  const std::vector<Case> cases = {
      {"sum", [&] { DoubleMatAdd(a, square); },
       "Error! DoubleMatAdd: B is 2 x 2, but it must be 2 x 3.\n"},
      {"difference", [&] { DoubleMatSub(a, MatTrans(a)); },
       "Error! DoubleMatSub: B is 3 x 2, but it must be 2 x 3.\n"},
      {"product", [&] { DoubleMatMul(a, a); },
       "Error! DoubleMatMul: B is 2 x 3, but it must be 3 x 3.\n"},
      {"transpose",
       [&] {
         DoubleMat t(2, 3);
         transpose(a, t);
       },
       "Error! transpose: transposed is 2 x 3, but it must be 3 x 2.\n"},
      {"elgs, not square",
       [&] {
         DoubleMat m = a;
         std::vector<int> indx(2);
         elgs(m, indx);
       },
       "Error! elgs: a is 2 x 3, but it must be square.\n"},
      {"elgs, short indx",
       [&] {
         DoubleMat m = square;
         std::vector<int> indx(1);
         elgs(m, indx);
       },
       "Error! elgs: indx has 1 entries, but it must have 2.\n"},
      {"migs, inverse of another shape",
       [&] {
         DoubleMat m = square, x(2, 3);
         std::vector<int> indx(2);
         migs(m, x, indx);
       },
       "Error! migs: x is 2 x 3, but it must be 2 x 2.\n"},
      {"Cholesky, not square",
       [&] {
         DoubleMat res(2, 3);
         Cholesky(a, res);
       },
       "Error! Cholesky: A is 2 x 3, but it must be square.\n"},
      {"Cholesky, factor of another shape",
       [&] {
         DoubleMat res(3, 3);
         Cholesky(square, res);
       },
       "Error! Cholesky: Res is 3 x 3, but it must be 2 x 2.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StopText(c.call), c.text);
  }
}

// A row's pivot candidate is divided by the largest magnitude in that row. In the first case
// 3/1000 loses to 2/2, so row 1 is the pivot; row 0 then keeps the multiplier 3/2 = 1.5 in column
// 0 and 1000 - 1.5 * 1 in column 1. No row is moved: indx alone records the order. In the tie both
// ratios are 1 and row 0 stays first.
TEST(LinAlg, ElgsUsesScaledPivotsAndLeavesRowsInPlace) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> a;
    std::vector<int> indx;
    std::vector<std::vector<double>> factored;
  };
  const std::vector<Case> cases = {
      // Scale factors 1000 and 2: row 1 wins column 0 where plain partial pivoting keeps row 0.
      {"scaled pivot", {{3, 1000}, {2, 1}}, {1, 0}, {{1.5, 1000 - 1.5}, {2, 1}}},
      {"tie keeps position", {{1, 0}, {2, 2}}, {0, 1}, {{1, 0}, {2, 2}}},
      {"exchange", {{0, 1}, {1, 0}}, {1, 0}, {{0, 1}, {1, 0}}},
      {"n = 1", {{5}}, {0}, {{5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoubleMat a = Mat(c.a);
    // Starting from -1, which is no valid row, reveals an entry that elgs fails to set, including
    // the single one for n = 1.
    std::vector<int> indx(c.indx.size(), -1);
    elgs(a, indx);
    EXPECT_EQ(indx, c.indx);
    EXPECT_EQ(a, Mat(c.factored));
  }
}

TEST(LinAlg, ElgsFactorsReproduceThePivotedRows) {
  const DoubleMat original = Mat({{2, -1, 0, 3}, {-4, 6, 1, 0}, {1, 0.5, 8, -2}, {0, 3, -1, 5}});
  DoubleMat a = original;
  std::vector<int> indx(4);
  elgs(a, indx);
  // Sorting a copy shows that indx is a permutation, with no row repeated or lost, and keeps the
  // pivot order itself for the product below.
  std::vector<int> sorted = indx;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3}));
  // Row p of L·U is row indx[p] of the original.
  for (int p = 0; p < 4; ++p) {
    for (int q = 0; q < 4; ++q) {
      double s = 0.0;
      // L is lower and U upper triangular, so terms beyond min(p, q) are zero. Those positions of
      // the shared storage hold entries of the other factor and must not be read as zeros.
      for (int k = 0; k <= std::min(p, q); ++k) {
        // The unit diagonal of L is not stored; that place holds U's pivot, so 1.0 is supplied
        // here.
        const double l = k == p ? 1.0 : a[indx[p]][k];
        s += l * a[indx[k]][q];
      }
      EXPECT_NEAR(s, original[indx[p]][q], 1e-12) << p << "," << q;
    }
  }
}

TEST(LinAlg, MigsInverts) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> a;
    std::vector<std::vector<double>> inverse;
    std::vector<int> indx;
  };
  // For the scaled pivot the determinant is 3 * 1 - 1000 * 2 = -1997, which gives the four
  // fractions.
  const std::vector<Case> cases = {
      {"exchange", {{0, 1}, {1, 0}}, {{0, 1}, {1, 0}}, {1, 0}},
      {"scaled pivot",
       {{3, 1000}, {2, 1}},
       {{-1.0 / 1997, 1000.0 / 1997}, {2.0 / 1997, -3.0 / 1997}},
       {1, 0}},
      {"n = 1", {{4}}, {{0.25}}, {0}},
      {"diagonal",
       {{2, 0, 0}, {0, -4, 0}, {0, 0, 0.5}},
       {{0.5, 0, 0}, {0, -0.25, 0}, {0, 0, 2}},
       {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoubleMat a = Mat(c.a);
    const int n = a.rows();
    DoubleMat x = TwodDoubleMemAlloc(n, n);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) x[i][j] = 99.0;  // every entry is written
    }
    std::vector<int> indx(static_cast<std::size_t>(n));
    migs(a, x, indx);
    // Near 0.5 neighbouring doubles are about 1e-16 apart, so this tolerance demands an exact
    // match there and leaves room only for the small entries.
    ExpectNear(x, Mat(c.inverse), 1e-17);
    EXPECT_EQ(indx, c.indx);
  }

  const DoubleMat spd = Mat({{4, 1, 0.5}, {1, 3, -1}, {0.5, -1, 2}});
  // The inversion works on a copy, so that spd still holds the original for the product with its
  // inverse.
  DoubleMat work = spd;
  DoubleMat inv = TwodDoubleMemAlloc(3, 3);
  std::vector<int> indx(3);
  migs(work, inv, indx);
  ExpectNear(DoubleMatMul(spd, inv), Identity(3), 1e-14);
}

TEST(LinAlg, SingularMatricesStayWithinTheirArrays) {
  // No meaningful result; the sanitizers check that nothing outside a, indx and x is touched.
  for (const auto& rows : std::vector<std::vector<std::vector<double>>>{
           {{0, 0}, {0, 0}}, {{1, 2}, {2, 4}}, {{0, 0, 0}, {1, 2, 3}, {0, 0, 0}}}) {
    DoubleMat a = Mat(rows);
    const int n = a.rows();
    DoubleMat x = TwodDoubleMemAlloc(n, n);
    std::vector<int> indx(static_cast<std::size_t>(n));
    migs(a, x, indx);
    std::vector<int> sorted = indx;
    std::sort(sorted.begin(), sorted.end());
    // Even without a usable pivot, indx must name each row exactly once; a repeated or stray index
    // would send later row accesses wrong.
    for (int i = 0; i < n; ++i) EXPECT_EQ(sorted[i], i);
  }
}

TEST(LinAlg, CholeskyGivesTheUpperFactorAndReadsOnlyTheUpperTriangle) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::vector<double>> a;
    std::vector<std::vector<double>> u;
  };
  // For 2 x 2 the factor is sqrt(4) = 2, 2/2 = 1 and sqrt(3 - 1). The indefinite case reaches
  // sqrt(1 - 4), so a NaN appears in the factor instead of a stop, and with three rows it spreads
  // to the entries computed from it.
  const std::vector<Case> cases = {
      {"2 x 2", {{4, 2}, {2, 3}}, {{2, 1}, {0, std::sqrt(2.0)}}},
      {"lower triangle ignored", {{4, 2}, {99, 3}}, {{2, 1}, {0, std::sqrt(2.0)}}},
      {"indefinite", {{1, 2}, {2, 1}}, {{1, 2}, {0, nan}}},
      {"indefinite, later rows",
       {{1, 2, 1}, {2, 1, 0}, {1, 0, 5}},
       {{1, 2, 1}, {0, nan, nan}, {0, 0, nan}}},
      {"identity", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
      {"3 x 3", {{4, 2, -2}, {2, 10, 2}, {-2, 2, 6}}, {{2, 1, -1}, {0, 3, 1}, {0, 0, 2}}},
  };
  // Counts two NaNs as a match, which == would reject; other entries must be exactly equal.
  auto same = [](double x, double y) { return (std::isnan(x) && std::isnan(y)) || x == y; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DoubleMat a = Mat(c.a);
    const int n = a.rows();
    DoubleMat res = TwodDoubleMemAlloc(n, n);
    for (int i = 0; i < n; ++i) {
      // The filler proves that the zeros below the diagonal are written and not merely left over
      // from allocation.
      for (int j = 0; j < n; ++j) res[i][j] = -7.0;  // below the diagonal too
    }
    Cholesky(a, res);
    DoubleMat in_place = a;  // Res the very matrix A
    // Overwriting the input while factoring must give the same result, including zeros where the
    // lower triangle held 99.
    Cholesky(in_place, in_place);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        EXPECT_PRED2(same, res[i][j], c.u[i][j]) << "at [" << i << "][" << j << "]";
        EXPECT_PRED2(same, in_place[i][j], res[i][j]) << "in place, at [" << i << "][" << j << "]";
      }
    }
    EXPECT_EQ(a, Mat(c.a));
  }
}

}  // namespace
}  // namespace velmora
