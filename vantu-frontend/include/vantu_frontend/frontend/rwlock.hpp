#pragma once

// A reader-writer lock around a value that remembers when a writer failed.
//
// A holder of the write side that leaves by an exception may have left the
// value half-changed, so the lock marks itself poisoned when a write guard is
// destroyed during unwinding. Every later attempt to take the lock, for
// reading or writing, reports the poisoning (and releases the lock again);
// the lock stays poisoned for good.

#include <atomic>
#include <exception>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace vantu_frontend::frontend::rwlock {

template <class T>
class RwLock {
 public:
  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Shared access; released when the guard goes away.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ReadGuard(const ReadGuard&) = delete;
    ~ReadGuard() {
      if (lock_ != nullptr) lock_->mutex_.unlock_shared();
    }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    friend class RwLock;
    explicit ReadGuard(const RwLock* lock) : lock_(lock) {}
    const RwLock* lock_;
  };

  // Exclusive access; poisons the lock when destroyed by an escaping exception.
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    WriteGuard(const WriteGuard&) = delete;
    ~WriteGuard() {
      if (lock_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_.store(true, std::memory_order_release);
      lock_->mutex_.unlock();
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock* lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
    RwLock* lock_;
    int exceptions_;
  };

  // The read guard, or nothing when the lock is poisoned.
  std::optional<ReadGuard> read() const {
    mutex_.lock_shared();
    if (poisoned_.load(std::memory_order_acquire)) {
      mutex_.unlock_shared();
      return std::nullopt;
    }
    return ReadGuard(this);
  }

  // The write guard, or nothing when the lock is poisoned.
  std::optional<WriteGuard> write() {
    mutex_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
      mutex_.unlock();
      return std::nullopt;
    }
    return WriteGuard(this);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace vantu_frontend::frontend::rwlock
