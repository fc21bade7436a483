#pragma once

// A hash index of key rows that grows by whole runs of rows (one run per
// batch range), for joins that meet new rows pass after pass. Rows are
// numbered across runs in the order they were added; each key keeps its
// rows ascending.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "vantu2/op/key_rows.hpp"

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
      // One fixed-width column: chains keyed by the code itself.
      fixed_map_.reserve(fixed_map_.size() + n);
      for (std::size_t r = 0; r < n; ++r) {
        const auto row = static_cast<std::uint32_t>(base + r);
        if (!keys->fixed_valid(r)) {
          link(null_chain_, row);
          continue;
        }
        auto [it, inserted] = fixed_map_.try_emplace(keys->fixed_code(r), Chain{row, row});
        if (!inserted) link(it->second, row);
      }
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
      auto it = fixed_map_.find(keys.fixed_code(row));
      return it == fixed_map_.end() ? kEnd : it->second.first;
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
  absl::flat_hash_map<std::uint64_t, Chain> fixed_map_;
  Chain null_chain_{kEnd, kEnd};
};

}  // namespace vantu2::op::row_index
