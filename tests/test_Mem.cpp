#include <gtest/gtest.h>

#include "Mem.h"

namespace velmora {
namespace {

TEST(Mem, CreatesZeroFilledArrays) {
  const DoubleMat m = TwodDoubleMemAlloc(2, 3);
  EXPECT_EQ(m.rows(), 2);
  EXPECT_EQ(m.cols(), 3);
  EXPECT_EQ(m[1][2], 0.0);
}

}  // namespace
}  // namespace velmora
