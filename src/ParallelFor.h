// Work split over threads for loops whose iterations write independent outputs.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

namespace detail {

/// One call of ParallelFor: its slices, claimed one at a time by the calling thread and by the
/// pool's threads that join it (at most `helper_limit` of them).
struct SliceJob {
  SliceJob(int slice_count, int helper_count, std::function<void(int)> slice_fn)
      : run(std::move(slice_fn)),
        slices(slice_count),
        helper_limit(helper_count),
        errors(static_cast<std::size_t>(slice_count)) {}

  /// Runs slices until none is left to claim. `run` is reached only through a claimed slice, so a
  /// thread that comes late, after the caller has returned, touches nothing of the caller's.
  void Work() {
    for (;;) {
      const int k = next.fetch_add(1);
      if (k >= slices) return;
      try {
        run(k);
      } catch (...) {
        errors[static_cast<std::size_t>(k)] = std::current_exception();
      }
      if (done.fetch_add(1) + 1 == slices) done.notify_all();
    }
  }

  std::function<void(int)> run;
  const int slices;
  const int helper_limit;
  std::atomic<int> next{0}, done{0}, helpers{0};
  std::vector<std::exception_ptr> errors;
};

/// The threads that help the calls of ParallelFor, started when a call first needs them and kept
/// for the life of the process, so that a call costs no thread start. The pool is never
/// destroyed: its threads wait on it until the process ends. A process forked from this one has
/// none of them (`owner` tells), and its calls run every slice themselves.
class WorkerPool {
 public:
  static WorkerPool& Shared() {
    static WorkerPool* const pool = new WorkerPool;
    return *pool;
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  const pid_t owner = getpid();

  /// Offers `job` to the pool, with at least job->helper_limit threads in it (as many as can be
  /// started).
  void Offer(const std::shared_ptr<SliceJob>& job) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      try {
        while (static_cast<int>(threads_.size()) < job->helper_limit) {
          threads_.emplace_back([this] { Loop(); });
        }
      } catch (const std::system_error&) {
        // No more threads: the caller takes the slices nobody else does.
      }
      job_ = job;
      ++generation_;
    }
    wake_.notify_all();
  }

  /// Forgets `job` once its caller is done with it.
  void Withdraw(const std::shared_ptr<SliceJob>& job) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (job_ == job) job_.reset();
  }

 private:
  WorkerPool() = default;

  void Loop() {
    std::uint64_t seen = 0;
    for (;;) {
      std::shared_ptr<SliceJob> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        job = job_;
      }
      if (job && job->helpers.fetch_add(1) < job->helper_limit) job->Work();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<SliceJob> job_;
  std::uint64_t generation_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace detail

/// Runs fn(first, last) on up to `threads` contiguous slices of [begin, end), once for each
/// slice, on the calling thread and up to threads − 1 threads of a pool kept for the process:
/// each takes the next slice not yet taken until none is left, so a thread that the machine
/// starts late leaves its slices to the others, and the caller alone runs them all when no other
/// thread comes. For work whose outputs are independent of one another, so that the result is
/// the same for every number of threads and every schedule. When slices throw, every slice still
/// runs to its end, and then the exception of the first slice (in the order of the range) that
/// threw is thrown again here, as one thread would have thrown it.
template <typename F>
void ParallelFor(int threads, int begin, int end, F&& fn) {
  const long n = end - begin;
  const int parts = static_cast<int>(std::min<long>(std::max(threads, 1), std::max(n, 1L)));
  if (parts <= 1) {
    fn(begin, end);
    return;
  }
  auto bound = [begin, n, parts](int k) { return begin + static_cast<int>(n * k / parts); };
  const auto job = std::make_shared<detail::SliceJob>(
      parts, parts - 1, [&fn, &bound](int k) { fn(bound(k), bound(k + 1)); });
  detail::WorkerPool& pool = detail::WorkerPool::Shared();
  const bool helped = pool.owner == getpid();
  if (helped) pool.Offer(job);
  job->Work();
  for (int done = job->done.load(); done < parts; done = job->done.load()) job->done.wait(done);
  if (helped) pool.Withdraw(job);
  for (const std::exception_ptr& error : job->errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace velmora
