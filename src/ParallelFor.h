// Work split over threads for loops whose iterations write independent outputs.
#pragma once

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

/// Runs fn(first, last) on up to `threads` contiguous slices of [begin, end), the calling thread
/// taking the first, and any slice whose thread cannot be started. For work whose outputs are
/// independent of one another, so that the result is the same for every number of threads; fn
/// must not throw.
template <typename F>
void ParallelFor(int threads, int begin, int end, F&& fn) {
  const long n = end - begin;
  const int parts = static_cast<int>(std::min<long>(std::max(threads, 1), std::max(n, 1L)));
  if (parts <= 1) {
    fn(begin, end);
    return;
  }
  auto bound = [&](int k) { return begin + static_cast<int>(n * k / parts); };
  std::vector<std::jthread> workers;
  workers.reserve(static_cast<std::size_t>(parts - 1));
  int started = 1;
  try {
    for (; started < parts; ++started) {
      workers.emplace_back(
          [&fn, first = bound(started), last = bound(started + 1)] { fn(first, last); });
    }
  } catch (const std::system_error&) {
    // No more threads: the rest of the range runs here.
  }
  fn(bound(0), bound(1));
  if (started < parts) fn(bound(started), end);
}

}  // namespace velmora
