/*
 * Checks the mean, the sample variance and the adjusted Rand index against values worked out
 * beforehand. Tables of cases feed the same checks, and inputs too short for a defined result are
 * tested apart. The tests share no state.
 */
#include "base/StatsBase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/Mem.h"

namespace velmora {
namespace {

TEST(StatsBase, MeanAndSampleVariance) {
  struct Case {
    DoubleVec v;
    double mean, var;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3, 4}, 2.5, 5.0 / 3.0},
      {{-2, 2}, 0.0, 8.0},
      {{7, 7, 7}, 7.0, 0.0},
      // Each squared deviation is divided by 3 before it is added; dividing the total once
      // gives 0.36249999999999999 instead.
      {{0.3, 0.6, 0.9, 1.7}, 0.875, 0.36249999999999993},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.v));
    EXPECT_EQ(meanVec(c.v), c.mean);
    EXPECT_DOUBLE_EQ(varVec(c.v), c.var);
  }
  // EXPECT_DOUBLE_EQ above accepts a difference of 4 units in the last place, too loose to tell
  // the two orders of division apart, so this case is repeated with exact equality.
  EXPECT_EQ(varVec(DoubleVec{0.3, 0.6, 0.9, 1.7}), 0.36249999999999993);
}

TEST(StatsBase, DegenerateLengthsGiveNotANumber) {
  EXPECT_EQ(meanVec(DoubleVec{4.5}), 4.5);
  EXPECT_TRUE(std::isnan(varVec(DoubleVec{4.5})));  // 0 / 0
  EXPECT_TRUE(std::isnan(meanVec(DoubleVec{})));
}

TEST(StatsBase, AdjustedRandIndexOnKnownPartitions) {
  const struct {
    const char* name;
    IntVec a, b;
    double ari;
  } cases[] = {
      {"identical", {0, 0, 1, 1, 2}, {0, 0, 1, 1, 2}, 1.0},
      {"labels permuted", {0, 0, 1, 1, 2}, {2, 2, 0, 0, 1}, 1.0},
      // Pairs together in both 2, in a 6, in b 3, of 15: (2 − 6·3/15) / ((6 + 3)/2 − 6·3/15).
      {"worked example", {0, 0, 0, 1, 1, 1}, {0, 0, 1, 1, 2, 2}, 8.0 / 33.0},
      {"one group against singletons", {0, 0, 0, 0}, {0, 1, 2, 3}, 0.0},
      {"both one group", {3, 3, 3}, {1, 1, 1}, 1.0},
  };
  for (const auto& c : cases) {
    // The index is symmetric, so both argument orders must agree. For two single groups the
    // formula is 0 / 0, and 1 is expected.
    EXPECT_NEAR(AdjustedRandIndex(c.a, c.b), c.ari, 1e-12) << c.name;
    EXPECT_NEAR(AdjustedRandIndex(c.b, c.a), c.ari, 1e-12) << c.name;
  }
}

}  // namespace
}  // namespace velmora
