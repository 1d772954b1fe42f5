// Work split over threads for loops whose iterations write independent outputs.
#pragma once

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

/// Runs fn(first, last) on up to `threads` contiguous slices of [begin, end), the calling thread
/// taking the first, and any slice whose thread cannot be started. For work whose outputs are
/// independent of one another, so that the result is the same for every number of threads. When
/// slices throw, every slice still runs to its end, and then the exception of the first slice (in
/// the order of the range) that threw is thrown again here, as one thread would have thrown it.
template <typename F>
void ParallelFor(int threads, int begin, int end, F&& fn) {
  const long n = end - begin;
  const int parts = static_cast<int>(std::min<long>(std::max(threads, 1), std::max(n, 1L)));
  if (parts <= 1) {
    fn(begin, end);
    return;
  }
  auto bound = [&](int k) { return begin + static_cast<int>(n * k / parts); };
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(parts));
  auto run = [&fn, &errors](int part, int first, int last) {
    try {
      fn(first, last);
    } catch (...) {
      errors[static_cast<std::size_t>(part)] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<std::size_t>(parts - 1));
    int started = 1;
    try {
      for (; started < parts; ++started) {
        workers.emplace_back(run, started, bound(started), bound(started + 1));
      }
    } catch (const std::system_error&) {
      // No more threads: the rest of the range runs here.
    }
    run(0, bound(0), bound(1));
    if (started < parts) run(started, bound(started), end);
  }  // the workers join here
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace velmora
