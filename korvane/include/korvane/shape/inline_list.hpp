/*
 * Keeps up to N values of T in a std::array next to a 16-bit count of the live ones, so the list
 * is copied, compared and destroyed as a plain value with no heap storage. Slots past the count
 * hold T() values: the array is value-initialised and remove resets the slot it frees. Growth
 * happens only through insert, reached via push_back and the constructors, which checks the index
 * and then the capacity and reports failure through dorvik_error::panic. at, front and back check
 * the index the same way, while operator[] does not.
 */
#pragma once

// A fixed-capacity list stored inline: no allocation, copied as a plain value.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

#include "dorvik_error/panic.hpp"

namespace korvane::shape {

template <typename T, std::size_t N>
class InlineList {
  // The count lives in a std::uint16_t, so a capacity above 65535 could not be counted; this
  // rejects such a list at compile time.
  static_assert(N <= 0xFFFF, "the element count is 16 bits");

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  InlineList() = default;
  // Each item goes through push_back, so an N+1-th item fails with the capacity message after the
  // first N are stored.
  InlineList(std::initializer_list<T> items) {
    for (const T& item : items) push_back(item);
  }
  explicit InlineList(std::span<const T> items) {
    for (const T& item : items) push_back(item);
  }

  static constexpr std::size_t capacity() noexcept { return N; }
  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }

  T* data() noexcept { return items_.data(); }
  const T* data() const noexcept { return items_.data(); }
  iterator begin() noexcept { return items_.data(); }
  iterator end() noexcept { return items_.data() + len_; }
  const_iterator begin() const noexcept { return items_.data(); }
  const_iterator end() const noexcept { return items_.data() + len_; }

  std::span<T> span() noexcept { return {items_.data(), len_}; }
  std::span<const T> span() const noexcept { return {items_.data(), len_}; }
  // Implicit so that a list can be passed wherever a std::span<const T> is taken; the span covers
  // only the live entries.
  operator std::span<const T>() const noexcept { return span(); }  // NOLINT(google-explicit-constructor)

  // Unchecked access; `at` checks the index.
  T& operator[](std::size_t i) noexcept { return items_[i]; }
  const T& operator[](std::size_t i) const noexcept { return items_[i]; }
  const T& at(std::size_t i) const {
    check_index(i);
    return items_[i];
  }
  T& at(std::size_t i) {
    check_index(i);
    return items_[i];
  }
  const T& front() const { return at(0); }
  // On an empty list len_ - 1 becomes the largest size_t after conversion, which check_index
  // rejects, so back() fails just like front().
  const T& back() const { return at(len_ - 1); }

  void push_back(T value) { insert(len_, std::move(value)); }

  // Inserts before `index` (index == size appends). An index beyond the size
  // fails first; a full list fails next.
  void insert(std::size_t index, T value) {
    if (index > len_) {
      dorvik_error::panic(fmt::format("insertion index (is {}) should be <= len (is {})", index, len_));
    }
    if (len_ == N) {
      dorvik_error::panic(fmt::format("capacity overflow: the list holds at most {} entries", N));
    }
    // Shifts the entries from index onward up one slot, moving from the end so that none is
    // overwritten before it has moved. With len 3 and index 1, slots 1..2 move to 2..3 and slot 1
    // then takes the new value. Both checks above keep len_ + 1 <= N, so the destination stays
    // inside the array.
    std::move_backward(items_.begin() + index, items_.begin() + len_, items_.begin() + len_ + 1);
    items_[index] = std::move(value);
    ++len_;
  }

  // Removes and returns the entry at `index`; later entries move forward.
  T remove(std::size_t index) {
    if (index >= len_) {
      dorvik_error::panic(fmt::format("removal index (is {}) should be < len (is {})", index, len_));
    }
    T out = std::move(items_[index]);
    // Closes the gap: with len 4 and index 1, slots 2..3 move down to 1..2, leaving a moved-from
    // value in slot 3.
    std::move(items_.begin() + index + 1, items_.begin() + len_, items_.begin() + index);
    --len_;
    // Resets the freed slot so that every slot past the count holds a default value.
    items_[len_] = T();
    return out;
  }

  friend bool operator==(const InlineList& a, const InlineList& b) {
    // Compares only the live entries, so lists of different lengths are unequal and the slots past
    // the count are ignored.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  void check_index(std::size_t i) const {
    if (i >= len_) {
      dorvik_error::panic(fmt::format("index out of bounds: the len is {} but the index is {}", len_, i));
    }
  }

  // Value-initialised so an empty list's slots hold T() values.
  std::array<T, N> items_{};
  std::uint16_t len_ = 0;
};

}  // namespace korvane::shape
