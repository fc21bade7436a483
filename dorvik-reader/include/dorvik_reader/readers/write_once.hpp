#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace dorvik_reader::readers {

// A cell that is empty at construction, is filled at most once and then
// hands out copies of its value (for shared pointers, new references).
template <class T>
class WriteOnce {
 public:
  WriteOnce() = default;
  WriteOnce(WriteOnce&& other) noexcept {
    std::lock_guard lock(other.mu_);
    value_ = std::move(other.value_);
  }
  WriteOnce& operator=(WriteOnce&&) = delete;

  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Stores `value` unless a value is already there; returns the stored one.
  T set_if_empty(T value) {
    std::lock_guard lock(mu_);
    if (!value_.has_value()) value_ = std::move(value);
    return *value_;
  }
  bool filled() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

}  // namespace dorvik_reader::readers
