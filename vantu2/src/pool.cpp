#include "vantu2/pool.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace vantu2::pool {

void run_chunks(std::size_t chunks, const std::function<void(std::size_t)>& body) {
  if (chunks == 0) return;
  detail::FirstException first;
  auto run_one = [&](std::size_t c) {
    try {
      // Isolation keeps a thread that waits for nested pool work (a task
      // may fan out again) from picking up unrelated outer tasks meanwhile.
      tbb::this_task_arena::isolate([&] { body(c); });
    } catch (...) {
      first.record(c, std::current_exception());
    }
  };
  if (chunks == 1) {
    run_one(0);
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t c = range.begin(); c != range.end(); ++c) run_one(c);
                      });
  }
  first.rethrow_if_any();
}

std::size_t concurrency() {
  const int n = tbb::this_task_arena::max_concurrency();
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace vantu2::pool
