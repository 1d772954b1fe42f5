#include "ParallelFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(ParallelFor, RunsEveryIndexOnceInContiguousSlices) {
  struct Case {
    int threads, begin, end;
    int slices;  // expected number of calls
  };
  // kSlicesPerThread (6) slices a thread, at most one an item.
  const Case cases[] = {{1, 0, 10, 1}, {3, 0, 10, 10}, {8, 5, 105, 48}, {2, 0, 1000, 12},
                        {8, 0, 3, 3},  {4, 7, 7, 1},   {0, 0, 5, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads over [" + std::to_string(c.begin) + ", " +
                 std::to_string(c.end) + ")");
    std::vector<std::atomic<int>> seen(static_cast<std::size_t>(c.end + 1));
    std::atomic<int> calls{0};
    ParallelFor(c.threads, c.begin, c.end, [&](int first, int last) {
      ++calls;
      for (int i = first; i < last; ++i) ++seen[static_cast<std::size_t>(i)];
    });
    EXPECT_EQ(calls.load(), c.slices);
    for (int i = 0; i <= c.end; ++i) {
      EXPECT_EQ(seen[static_cast<std::size_t>(i)].load(), i >= c.begin && i < c.end ? 1 : 0) << i;
    }
  }
}

TEST(ParallelFor, EverySliceRunsAndTheFirstFailureIsThrownAgain) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> done{0};
    try {
      ParallelFor(4, 0, 8, [&](int first, int) {
        ++done;
        if (first >= 4) throw std::runtime_error("slice at " + std::to_string(first));
      });
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "slice at 4");
    }
    EXPECT_EQ(done.load(), 8);
  }
}

TEST(ParallelFor, CallsInsideASliceComplete) {
  std::atomic<long> total{0};
  ParallelFor(4, 0, 4, [&](int first, int last) {
    for (int k = first; k < last; ++k) {
      ParallelFor(3, 0, 300, [&](int a, int b) {
        for (int i = a; i < b; ++i) total += i;
      });
    }
  });
  EXPECT_EQ(total.load(), 4L * (299L * 300L / 2));
}

}  // namespace
}  // namespace velmora
