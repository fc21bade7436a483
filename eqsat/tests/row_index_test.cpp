// The open-addressing index under heavy collisions, against a plain map.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core.hpp"

namespace {

using eqsat::detail::RowIndex;

TEST(RowIndex, MatchesAReferenceMapUnderCollisions) {
  // Keys are rows' own numbers; hashes collide heavily (few distinct home
  // slots, some equal tags), so clusters wrap around and deletions shift.
  for (std::uint64_t spread : {1u, 3u, 7u, 1000u}) {
    RowIndex index;
    std::map<std::uint32_t, std::uint64_t> ref;  // key -> hash
    std::mt19937 rng(static_cast<unsigned>(spread));
    auto hash_of = [&](std::uint32_t key) -> std::uint64_t {
      std::uint64_t h = (key % spread) * 0x9E3779B97F4A7C15ull;
      return (h & 0xFFFFFFFF00000000ull) | key;
    };
    for (int step = 0; step < 20000; ++step) {
      auto key = static_cast<std::uint32_t>(rng() % 300);
      std::uint64_t h = hash_of(key);
      std::uint32_t found = index.find(h, [&](std::uint32_t r) { return r == key; });
      ASSERT_EQ(found != RowIndex::kNone, ref.contains(key)) << "step " << step;
      if (found != RowIndex::kNone) {
        ASSERT_EQ(found, key);
        index.erase(h, key);
        ref.erase(key);
      } else {
        index.insert(h, key);
        ref.emplace(key, h);
      }
      ASSERT_EQ(index.size(), ref.size());
    }
    for (auto [key, h] : ref) {
      std::uint32_t k = key;
      EXPECT_EQ(index.find(h, [&](std::uint32_t r) { return r == k; }), key);
    }
    // Copies are independent.
    RowIndex copy = index;
    for (auto [key, h] : ref) copy.erase(h, key);
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_EQ(index.size(), ref.size());
  }
}

TEST(RowIndex, ReplacePointsTheEntryAtAnotherRow) {
  RowIndex index;
  index.insert(0xABCD000000000001ull, 5);
  index.replace(0xABCD000000000001ull, 5, 2);
  EXPECT_EQ(index.find(0xABCD000000000001ull, [](std::uint32_t r) { return r == 2; }), 2u);
  EXPECT_EQ(index.find(0xABCD000000000001ull, [](std::uint32_t r) { return r == 5; }), RowIndex::kNone);
}

}  // namespace
