#pragma once
// Splitting one CPU-bound loop over a few short-lived threads.
//
// For work that is pure per item (parsing stored documents, building views of them) and large
// enough that a thread start (tens of microseconds) is lost in it. The calling thread takes one
// share itself, so nothing waits on a pool that may already be busy with the caller's own job.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace core {

// How many threads a loop of `items` gets when no thread should take fewer than `min_per_thread`:
// at least 1, at most the machine's cores and `max_threads`.
inline size_t parallel_share_count(size_t items, size_t min_per_thread, size_t max_threads = 8) {
  size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  size_t by_size = min_per_thread == 0 ? items : items / min_per_thread;
  return std::max<size_t>(1, std::min({by_size, cores, max_threads}));
}

// Calls `f(begin, end)` on consecutive ranges covering [0, items), each range on its own thread
// (the first on the caller's). Returns when every range is done; an exception from any range is
// rethrown here after all have finished (the first by range order).
template <class F>
void parallel_ranges(size_t items, size_t min_per_thread, F&& f) {
  const size_t shares = parallel_share_count(items, min_per_thread);
  if (shares <= 1) {
    if (items > 0) f(size_t{0}, items);
    return;
  }
  std::vector<std::exception_ptr> errors(shares);
  auto run = [&](size_t share) {
    const size_t begin = items * share / shares;
    const size_t end = items * (share + 1) / shares;
    try {
      f(begin, end);
    } catch (...) {
      errors[share] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(shares - 1);
    for (size_t share = 1; share < shares; ++share) {
      try {
        threads.emplace_back(run, share);
      } catch (const std::system_error&) {
        run(share);  // no thread to be had: this share runs here
      }
    }
    run(0);
  }
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace core
