#pragma once

// The process-wide data-parallel pool. Work is fanned out over an index range
// and collected in index order, so results never depend on scheduling.
//
// Tasks run on the pool's worker threads (and on the calling thread, which
// helps while it waits). They must not touch Python objects; nothing here
// needs the Python interpreter lock.
//
// Exceptions: every index runs even when another one throws; after all of
// them are done, the exception of the lowest throwing index is rethrown on
// the calling thread (dorvik_error::Panic included).

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "dorvik_error/error.hpp"

namespace vantu2::pool {

// Runs `body(chunk)` for every chunk in [0, chunks) on the pool and waits for
// all of them. An exception escaping a body is rethrown after the wait; when
// several bodies throw, the one of the lowest chunk index wins.
void run_chunks(std::size_t chunks, const std::function<void(std::size_t)>& body);

// The number of threads that take part in pool work (workers plus the caller).
std::size_t concurrency();

namespace detail {

// Keeps the exception of the lowest index among the indices that threw.
class FirstException {
 public:
  void record(std::size_t index, std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_ || index < index_) {
      index_ = index;
      error_ = std::move(error);
    }
  }
  // Rethrows the kept exception, if any.
  void rethrow_if_any() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::size_t index_ = 0;
  std::exception_ptr error_;
};

inline std::size_t chunk_count(std::size_t n, std::size_t grain) {
  if (grain == 0) grain = 1;
  return n / grain + (n % grain != 0 ? 1 : 0);
}

}  // namespace detail

// Maps `f(begin, end)` over consecutive chunks of [0, n) of `grain` indices
// each (the last one may be shorter) and returns the results in chunk order.
template <class F>
auto parallel_map_chunks(std::size_t n, std::size_t grain, F&& f)
    -> std::vector<std::invoke_result_t<F&, std::size_t, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t, std::size_t>;
  if (grain == 0) grain = 1;
  const std::size_t chunks = detail::chunk_count(n, grain);
  std::vector<std::optional<R>> slots(chunks);
  run_chunks(chunks, [&](std::size_t c) {
    const std::size_t begin = c * grain;
    const std::size_t end = begin + grain < n ? begin + grain : n;
    slots[c].emplace(f(begin, end));
  });
  std::vector<R> out;
  out.reserve(chunks);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

// Maps `f(i)` over [0, n) and returns the results in index order. Every index
// runs; the exception of the lowest throwing index reaches the caller.
template <class F>
auto parallel_map(std::size_t n, F&& f) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t>;
  // Small chunks keep the load balanced; they still amortise task overhead.
  const std::size_t grain = n / (concurrency() * 8) > 0 ? n / (concurrency() * 8) : 1;
  std::vector<std::optional<R>> slots(n);
  detail::FirstException first;
  run_chunks(detail::chunk_count(n, grain), [&](std::size_t c) {
    const std::size_t begin = c * grain;
    const std::size_t end = begin + grain < n ? begin + grain : n;
    for (std::size_t i = begin; i < end; ++i) {
      try {
        slots[i].emplace(f(i));
      } catch (...) {
        first.record(i, std::current_exception());
      }
    }
  });
  first.rethrow_if_any();
  std::vector<R> out;
  out.reserve(n);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

// Maps a fallible `f(i)` (returning a Result) over [0, n). Every index runs;
// the error of the lowest failing index is returned, else all values in index
// order. Exceptions behave as in parallel_map.
template <class F>
auto try_parallel_map(std::size_t n, F&& f)
    -> dorvik_error::Result<std::vector<typename std::invoke_result_t<F&, std::size_t>::value_type>> {
  using T = typename std::invoke_result_t<F&, std::size_t>::value_type;
  auto results = parallel_map(n, std::forward<F>(f));
  std::vector<T> out;
  out.reserve(results.size());
  for (auto& r : results) {
    if (!r) return std::unexpected(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace vantu2::pool
