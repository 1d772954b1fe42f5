// Work split over threads for loops whose iterations write independent outputs.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifdef VELMORA_REGION_PROFILE
#include <source_location>
#endif

namespace velmora {

#ifdef VELMORA_REGION_PROFILE
/// Counts of the parallel regions, in a build configured with -DVELMORA_REGION_PROFILE=ON (for
/// the benchmarks only; the shipped program has none of this): for each call site of
/// ParallelFor, the calls, their wall time, and the time the calling thread spent waiting for
/// the slices of the others after its own were done.
namespace region_profile {

struct Site {
  const char* file = "";
  int line = 0;
  long calls = 0;
  double seconds = 0.0, wait_seconds = 0.0;
};

inline std::mutex& Mutex() {
  static std::mutex mutex;
  return mutex;
}
inline std::vector<Site>& Sites() {
  static std::vector<Site> sites;
  return sites;
}

inline void Record(const std::source_location& where, double seconds, double wait_seconds) {
  const std::lock_guard<std::mutex> lock(Mutex());
  for (Site& site : Sites()) {
    if (site.line == static_cast<int>(where.line()) && site.file == where.file_name()) {
      ++site.calls;
      site.seconds += seconds;
      site.wait_seconds += wait_seconds;
      return;
    }
  }
  Sites().push_back({where.file_name(), static_cast<int>(where.line()), 1, seconds, wait_seconds});
}

/// The counts since the last call, and starts them again from zero.
inline std::vector<Site> Take() {
  const std::lock_guard<std::mutex> lock(Mutex());
  std::vector<Site> sites;
  sites.swap(Sites());
  return sites;
}

}  // namespace region_profile
#endif

namespace detail {

/// How long a thread that waits for the pool's next call, or a caller that waits for the
/// others' slices, keeps checking before it sleeps. A sweep opens about ten regions one after
/// another with a fraction of a millisecond between them: a helper that spins through the gap
/// starts the next region at once, where one woken from sleep starts tens of microseconds late
/// (more on a busy machine), and the region's slices wait for it.
inline constexpr std::chrono::microseconds kSpinTime{200};

/// Slices of a call for each of its threads. Equal slices, one a thread, leave every thread
/// waiting for the slowest: one that the machine starts late or stops for another process, or one
/// whose items happen to cost more. With several a thread, the others take the slices of a thread
/// that falls behind.
inline constexpr int kSlicesPerThread = 12;

/// Checks of AwaitChange that pause the processor before it yields it (a few microseconds).
inline constexpr int kPausedChecks = 256;

inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

/// Waits until `value` is no longer `old` and returns the new value: checks it for kSpinTime,
/// then sleeps until a notify_all on it.
template <typename T>
T AwaitChange(const std::atomic<T>& value, T old) {
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (int spin = 1;; ++spin) {
    const T now = value.load(std::memory_order_acquire);
    if (now != old) return now;
    // The first checks pause the processor; then each check yields it, so that on a machine
    // with more threads ready than processors the others (a slice this one waits for) run.
    if (spin < kPausedChecks) {
      SpinPause();
    } else {
      std::this_thread::yield();
    }
    if (spin % 64 == 0 && std::chrono::steady_clock::now() > until) break;
  }
  for (T now = value.load(std::memory_order_acquire);;
       now = value.load(std::memory_order_acquire)) {
    if (now != old) return now;
    value.wait(old, std::memory_order_acquire);
  }
}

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
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == slices) done.notify_all();
    }
  }

  /// Returns once every slice is done (the caller's wait, after its own Work).
  void AwaitDone() {
    int now = done.load(std::memory_order_acquire);
    while (now < slices) now = AwaitChange(done, now);
  }

  std::function<void(int)> run;
  const int slices;
  const int helper_limit;
  std::atomic<int> next{0}, done{0}, helpers{0};
  std::vector<std::exception_ptr> errors;
};

/// The threads that help the calls of ParallelFor, started when a call first needs them and kept
/// for the life of the process, so that a call costs no thread start. Between calls they keep
/// checking for kSpinTime, then sleep until the next call. The pool is never destroyed: its threads
/// wait on it until the process ends. A process forked from this one has none of them (`owner`
/// tells), and its calls run every slice themselves.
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
      // 0 is the generation a new thread has seen: it is skipped when the count wraps.
      const std::uint32_t next = generation_.load(std::memory_order_relaxed) + 1;
      generation_.store(next == 0 ? 1 : next, std::memory_order_release);
    }
    generation_.notify_all();
  }

  /// Forgets `job` once its caller is done with it.
  void Withdraw(const std::shared_ptr<SliceJob>& job) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (job_ == job) job_.reset();
  }

 private:
  WorkerPool() = default;

  void Loop() {
    std::uint32_t seen = 0;
    for (;;) {
      AwaitChange(generation_, seen);
      std::shared_ptr<SliceJob> job;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        seen = generation_.load(std::memory_order_relaxed);
        job = job_;
      }
      if (job && job->helpers.fetch_add(1) < job->helper_limit) job->Work();
    }
  }

  std::mutex mutex_;
  std::shared_ptr<SliceJob> job_;
  std::atomic<std::uint32_t> generation_{0};
  std::vector<std::thread> threads_;
};

}  // namespace detail

/// How many slices a call of ParallelFor makes for each of its threads (see ParallelFor).
struct SlicesPerThread {
  int count = detail::kSlicesPerThread;
};

namespace detail {

/// ParallelFor's work; `wait_seconds`, when given, receives the time the caller waited for the
/// others' slices after its own.
template <typename F>
void RunSlices(int threads, int begin, int end, SlicesPerThread slices, F& fn,
               double* wait_seconds) {
  const long n = end - begin;
  const int workers = static_cast<int>(std::min<long>(std::max(threads, 1), std::max(n, 1L)));
  if (workers <= 1) {
    fn(begin, end);
    return;
  }
  const int parts = static_cast<int>(std::min<long>(n, long{workers} * std::max(slices.count, 1)));
  auto bound = [begin, n, parts](int k) { return begin + static_cast<int>(n * k / parts); };
  const auto job = std::make_shared<SliceJob>(parts, workers - 1,
                                              [&fn, &bound](int k) { fn(bound(k), bound(k + 1)); });
  WorkerPool& pool = WorkerPool::Shared();
  const bool helped = pool.owner == getpid();
  if (helped) pool.Offer(job);
  job->Work();
  const auto wait_start =
      wait_seconds ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  job->AwaitDone();
  if (wait_seconds) {
    *wait_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wait_start).count();
  }
  if (helped) pool.Withdraw(job);
  for (const std::exception_ptr& error : job->errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace detail

/// Runs fn(first, last) on contiguous slices of [begin, end), once for each slice: the whole
/// range on one thread, else up to slices.count · threads slices of near-equal length (one item
/// or more each; six a thread unless `slices` is given), on the calling thread and up to
/// threads − 1 threads of a pool kept for the process: each takes the next slice not yet taken
/// until none is left, so a thread that the machine starts late leaves its slices to the
/// others, and the caller alone runs them all when no other thread comes. A loop whose every
/// slice reads the same large data (a slice of the columns of a loop over all the rows of a
/// matrix) asks for fewer, longer slices. For work whose outputs are independent of one
/// another, so that the result is the same for every number of threads and every schedule. When
/// slices throw, every slice still runs to its end, and then the exception of the first slice
/// (in the order of the range) that threw is thrown again here, as one thread would have thrown
/// it.
#ifdef VELMORA_REGION_PROFILE
template <typename F>
void ParallelFor(int threads, int begin, int end, SlicesPerThread slices, F&& fn,
                 std::source_location where = std::source_location::current()) {
  const auto start = std::chrono::steady_clock::now();
  double wait_seconds = 0.0;
  detail::RunSlices(threads, begin, end, slices, fn, &wait_seconds);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  region_profile::Record(where, seconds.count(), wait_seconds);
}

template <typename F>
void ParallelFor(int threads, int begin, int end, F&& fn,
                 std::source_location where = std::source_location::current()) {
  ParallelFor(threads, begin, end, SlicesPerThread{}, fn, where);
}
#else
template <typename F>
void ParallelFor(int threads, int begin, int end, SlicesPerThread slices, F&& fn) {
  detail::RunSlices(threads, begin, end, slices, fn, nullptr);
}

template <typename F>
void ParallelFor(int threads, int begin, int end, F&& fn) {
  detail::RunSlices(threads, begin, end, SlicesPerThread{}, fn, nullptr);
}
#endif

}  // namespace velmora
