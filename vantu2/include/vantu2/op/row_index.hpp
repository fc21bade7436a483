#pragma once

// A hash index of key rows that grows by whole runs of rows (one run per
// batch range), for joins that meet new rows pass after pass. Rows are
// numbered across runs in the order they were added; each key keeps its
// rows ascending.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "vantu2/op/key_rows.hpp"
#include "vantu2/pool.hpp"

namespace vantu2::op::row_index {

using key_rows::KeyRows;

class RowIndex {
 public:
  static constexpr std::uint32_t kEnd = std::numeric_limits<std::uint32_t>::max();

  RowIndex() : map_(0, Hash{this}, Eq{this}) {}
  RowIndex(const RowIndex&) = delete;
  RowIndex& operator=(const RowIndex&) = delete;

  std::size_t rows() const { return next_.size(); }

  // Adds the rows of `keys` after the rows added so far. Every run of one
  // index has the same key columns.
  void add(std::shared_ptr<const KeyRows> keys) {
    const auto base = static_cast<std::uint32_t>(next_.size());
    const std::size_t n = keys->rows();
    if (runs_.empty()) fixed_ = keys->single_fixed();
    runs_.push_back(Run{keys, base});
    next_.resize(base + n, kEnd);
    if (fixed_) {
      add_fixed(*keys, base);
      return;
    }
    map_.reserve(map_.size() + n);
    for (std::size_t r = 0; r < n; ++r) {
      const auto row = static_cast<std::uint32_t>(base + r);
      auto [it, inserted] = map_.try_emplace(row, Chain{row, row});
      if (!inserted) {
        next_[it->second.last] = row;
        it->second.last = row;
      }
    }
  }

  // The first indexed row whose key equals row `row` of `keys`, or kEnd;
  // next(r) walks the rest of its rows, ascending.
  std::uint32_t find(const KeyRows& keys, std::size_t row) const {
    if (fixed_) {
      if (!keys.fixed_valid(row)) return null_chain_.first;
      const auto code = keys.fixed_code(row);
      const auto& part = fixed_parts_[partition(code)];
      auto it = part.find(code);
      return it == part.end() ? kEnd : it->second.first;
    }
    auto it = map_.find(Probe{&keys, row});
    return it == map_.end() ? kEnd : it->second.first;
  }
  std::uint32_t next(std::uint32_t row) const { return next_[row]; }

 private:
  struct Run {
    std::shared_ptr<const KeyRows> keys;
    std::uint32_t base;
  };
  struct Chain {
    std::uint32_t first;
    std::uint32_t last;
  };
  // One fixed-width column: rows chained under their code, the codes split
  // over partitions by hash so that the partitions fill in parallel (each
  // takes its rows in ascending order, so every chain stays ascending).
  static constexpr unsigned kPartitionBits = 4;
  static std::size_t partition(std::uint64_t code) {
    code ^= code >> 33;
    code *= 0xff51afd7ed558ccdULL;
    code ^= code >> 33;
    return static_cast<std::size_t>(code >> (64 - kPartitionBits));
  }
  void add_fixed(const KeyRows& keys, std::uint32_t base) {
    const std::size_t n = keys.rows();
    constexpr std::size_t kParts = std::size_t{1} << kPartitionBits;
    constexpr std::uint8_t kNull = kParts;
    // Left uninitialised: every row's partition is written first.
    std::unique_ptr<std::uint8_t[]> part_of(new std::uint8_t[n > 0 ? n : 1]);
    constexpr std::size_t kGrain = 1 << 16;
    pool::run_chunks(pool::detail::chunk_count(n, kGrain), [&](std::size_t c) {
      const std::size_t end = std::min(n, c * kGrain + kGrain);
      for (std::size_t r = c * kGrain; r < end; ++r) {
        part_of[r] = keys.fixed_valid(r) ? static_cast<std::uint8_t>(partition(keys.fixed_code(r))) : kNull;
      }
    });
    // Task kParts links the nulls.
    pool::run_chunks(kParts + 1, [&](std::size_t p) {
      if (p == kParts) {
        for (std::size_t r = 0; r < n; ++r) {
          if (part_of[r] == kNull) link(null_chain_, static_cast<std::uint32_t>(base + r));
        }
        return;
      }
      auto& map = fixed_parts_[p];
      map.reserve(map.size() + n / kParts + n / (kParts * 8) + 16);
      for (std::size_t r = 0; r < n; ++r) {
        if (part_of[r] != p) continue;
        const auto row = static_cast<std::uint32_t>(base + r);
        auto [it, inserted] = map.try_emplace(keys.fixed_code(r), Chain{row, row});
        if (!inserted) link(it->second, row);
      }
    });
  }

  void link(Chain& chain, std::uint32_t row) {
    if (chain.first == kEnd) {
      chain = Chain{row, row};
      return;
    }
    next_[chain.last] = row;
    chain.last = row;
  }
  struct Probe {
    const KeyRows* keys;
    std::size_t row;
  };
  const Run& run_of(std::uint32_t row) const {
    // The last run that starts at or before `row`.
    std::size_t lo = 0, hi = runs_.size();
    while (hi - lo > 1) {
      const std::size_t mid = (lo + hi) / 2;
      if (runs_[mid].base <= row) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    return runs_[lo];
  }
  struct Hash {
    using is_transparent = void;
    const RowIndex* index;
    std::size_t operator()(std::uint32_t row) const {
      const auto& run = index->run_of(row);
      return run.keys->hash(row - run.base);
    }
    std::size_t operator()(const Probe& p) const { return p.keys->hash(p.row); }
  };
  struct Eq {
    using is_transparent = void;
    const RowIndex* index;
    bool operator()(std::uint32_t a, std::uint32_t b) const {
      if (a == b) return true;
      const auto& ra = index->run_of(a);
      const auto& rb = index->run_of(b);
      return ra.keys->equal(a - ra.base, *rb.keys, b - rb.base);
    }
    bool operator()(const Probe& p, std::uint32_t b) const {
      const auto& rb = index->run_of(b);
      return p.keys->equal(p.row, *rb.keys, b - rb.base);
    }
    bool operator()(std::uint32_t b, const Probe& p) const { return (*this)(p, b); }
  };

  std::vector<Run> runs_;
  std::vector<std::uint32_t> next_;
  absl::flat_hash_map<std::uint32_t, Chain, Hash, Eq> map_;
  bool fixed_ = false;
  std::array<absl::flat_hash_map<std::uint64_t, Chain>, std::size_t{1} << kPartitionBits> fixed_parts_;
  Chain null_chain_{kEnd, kEnd};
};

}  // namespace vantu2::op::row_index
