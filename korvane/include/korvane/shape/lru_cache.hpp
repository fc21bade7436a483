#pragma once

// A least-recently-used map of fixed capacity. Not synchronised: callers
// guard it with their own lock.

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <list>
#include <optional>
#include <utility>

namespace korvane::shape {

template <typename K, typename V, typename Hash = absl::Hash<K>>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return index_.size(); }

  // The value of `key`, made the most recently used; no value when absent.
  std::optional<V> get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // Whether `key` is present, without changing the order.
  bool contains(const K& key) const { return index_.contains(key); }

  // Inserts or replaces `key` as the most recently used entry; a full cache
  // first evicts its least recently used entry.
  void put(const K& key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    if (capacity_ == 0) return;
    if (index_.size() >= capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
  }

  void clear() {
    index_.clear();
    order_.clear();
  }

 private:
  using Order = std::list<std::pair<K, V>>;
  std::size_t capacity_;
  Order order_;  // most recently used first
  absl::flat_hash_map<K, typename Order::iterator, Hash> index_;
};

}  // namespace korvane::shape
