/*
 * Checks how ParallelFor cuts an index range into slices, passes them to a callable and reports a
 * failure. The callables count into atomics because slices may run at the same time, and the
 * totals are read once the call has returned. The tests cover coverage and slice counts, a
 * callable that throws, and calls made from inside a slice.
 */
#include "base/ParallelFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(ParallelFor, RunsEveryIndexOnceInContiguousSlices) {
  struct Case {
    int threads, begin, end;
    int per_thread;  // SlicesPerThread, 0 for the default (12)
    int slices;      // expected number of calls
  };
  // Expected calls are threads times slices per thread, capped by the number of indices: 3 threads
  // give min(3 * 12, 10) = 10. One or zero threads, or an empty range, make a single call.
  const Case cases[] = {{1, 0, 10, 0, 1},    {3, 0, 10, 0, 10}, {8, 5, 105, 0, 96},
                        {2, 0, 1000, 0, 24}, {8, 0, 3, 0, 3},   {4, 7, 7, 0, 1},
                        {0, 0, 5, 0, 1},     {3, 0, 10, 1, 3},  {4, 0, 100, 2, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads over [" + std::to_string(c.begin) + ", " +
                 std::to_string(c.end) + "), " + std::to_string(c.per_thread) + " a thread");
    std::vector<std::atomic<int>> seen(static_cast<std::size_t>(c.end + 1));
    std::atomic<int> calls{0};
    auto count = [&](int first, int last) {
      ++calls;
      // Only a slice starting at c.begin may be empty, as for [7, 7): 7 < max(7, 8).
      EXPECT_LT(first, std::max(last, c.begin + 1));
      for (int i = first; i < last; ++i) ++seen[static_cast<std::size_t>(i)];
    };
    if (c.per_thread == 0) {
      ParallelFor(c.threads, c.begin, c.end, count);
    } else {
      ParallelFor(c.threads, c.begin, c.end, SlicesPerThread{c.per_thread}, count);
    }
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
      // Slices 4 to 7 all throw, in any order of time, yet the lowest must be reported.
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
