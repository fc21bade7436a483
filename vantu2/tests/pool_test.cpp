/*
 * Tests the thread-pool helpers `parallel_map`, `parallel_map_chunks` and `try_parallel_map`. The
 * tests expect results in index order and chunks that cover the range in order. Every index still
 * runs when some throw or fail, and then only the lowest failing index reaches the caller, with
 * its exception type kept. Further cases check that nested calls finish and that work leaves the
 * calling thread when the pool has at least two workers.
 */
#include "vantu2/pool.hpp"

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dorvik_error/panic.hpp"

namespace {

using vantu2::pool::parallel_map;
using vantu2::pool::parallel_map_chunks;
using vantu2::pool::try_parallel_map;

TEST(Pool, MapKeepsIndexOrder) {
  // Includes zero items and enough items to spread over several workers.
  for (std::size_t n : {0u, 1u, 7u, 10'000u}) {
    auto out = parallel_map(n, [](std::size_t i) { return std::to_string(i * 3); });
    ASSERT_EQ(out.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], std::to_string(i * 3));
  }
}

TEST(Pool, ChunksCoverTheRangeInOrder) {
  // With 10 items in chunks of 4, the ranges are [0,4),[4,8),[8,10); the last chunk is short.
  auto chunks = parallel_map_chunks(10, 4, [](std::size_t b, std::size_t e) { return std::make_pair(b, e); });
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], std::make_pair(std::size_t{0}, std::size_t{4}));
  EXPECT_EQ(chunks[1], std::make_pair(std::size_t{4}, std::size_t{8}));
  EXPECT_EQ(chunks[2], std::make_pair(std::size_t{8}, std::size_t{10}));
  EXPECT_TRUE(parallel_map_chunks(0, 4, [](std::size_t, std::size_t) { return 0; }).empty());
}

// Three indices throw. The one with the lowest index, 1234, must win even if 4321 or 2345 throws
// earlier in time. Only runtime_error is caught, so a logic_error reaching the caller would fail
// the test.
TEST(Pool, LowestThrowingIndexReachesTheCallerAfterAllIndicesRan) {
  std::atomic<std::size_t> ran{0};
  const std::size_t n = 5000;
  try {
    parallel_map(n, [&](std::size_t i) -> int {
      ran.fetch_add(1);
      if (i == 4321) throw std::runtime_error("late");
      if (i == 1234) throw std::runtime_error("first");
      if (i == 2345) throw std::logic_error("middle");
      return 0;
    });
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  // Every index ran, so a throw does not cancel the remaining work.
  EXPECT_EQ(ran.load(), n);
}

TEST(Pool, PanicKeepsItsTypeAcrossThreads) {
  // Panic reaches the caller as Panic, not wrapped in another exception type.
  EXPECT_THROW(parallel_map(1000, [](std::size_t i) -> int {
                 if (i % 97 == 96) dorvik_error::panic("invariant broken");
                 return 1;
               }),
               dorvik_error::Panic);
  EXPECT_THROW(parallel_map_chunks(1000, 10,
                                   [](std::size_t b, std::size_t) -> int {
                                     if (b == 500) dorvik_error::panic("chunk");
                                     return 1;
                                   }),
               dorvik_error::Panic);
}

TEST(Pool, TryMapReturnsTheFirstErrorByIndex) {
  using dorvik_error::Error;
  using dorvik_error::Result;
  auto ok = try_parallel_map(100, [](std::size_t i) -> Result<std::size_t> { return i * i; });
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[9], 81u);

  std::atomic<std::size_t> ran{0};
  auto bad = try_parallel_map(3000, [&](std::size_t i) -> Result<int> {
    ran.fetch_add(1);
    // Errors at 1500, 2000 and 2999; the index order picks row 1500.
    if (i == 2999 || i == 1500 || i == 2000) return dorvik_error::fail(Error::reader("row " + std::to_string(i)));
    return 1;
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().payload(), "row 1500");
  EXPECT_EQ(ran.load(), 3000u);
}

TEST(Pool, NestedWorkCompletes) {
  auto out = parallel_map(64, [](std::size_t i) {
    // Each of 64 outer tasks runs its own inner map, so the pool must make progress while its
    // workers wait on nested work.
    auto inner = parallel_map(256, [i](std::size_t j) { return i + j; });
    return std::accumulate(inner.begin(), inner.end(), std::size_t{0});
  });
  // The inner sum is 256*i plus 0+1+…+255, which is 255*256/2.
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 256 * i + 255 * 256 / 2);
}

TEST(Pool, WorkRunsOffTheCallingThreadWhenThePoolHasWorkers) {
  if (vantu2::pool::concurrency() < 2) GTEST_SKIP() << "single-threaded pool";
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> other{false};
  // Tasks that take a moment give the workers time to join in.
  parallel_map(256, [&](std::size_t) {
    if (std::this_thread::get_id() != caller) other = true;
    // `volatile` keeps the busy loop from being optimized away, so each task takes measurable
    // time.
    volatile double x = 0;
    for (int k = 0; k < 20000; ++k) x = x + k;
    return 0;
  });
  EXPECT_TRUE(other.load());
}

}  // namespace
