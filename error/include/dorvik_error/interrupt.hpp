#pragma once

// Stopping long engine work at the user's request (Ctrl-C).
//
// The thread that runs an engine call installs a `Scope` with a check of its
// own (the Python layer checks for pending signals). Long loops and waits on
// that thread call `requested()` between steps; work that the call hands to
// other threads carries the scope's `Token` and stops once it is cancelled.
// Without a scope nothing is ever requested.

#include <atomic>
#include <memory>
#include <utility>

#include "dorvik_error/error.hpp"

namespace dorvik_error::interrupt {

// Shared between the calling thread and the work it hands out; once
// cancelled it stays cancelled.
struct Token {
  std::atomic<bool> cancelled{false};
  bool is_cancelled() const { return cancelled.load(std::memory_order_acquire); }
  void cancel() { cancelled.store(true, std::memory_order_release); }
};

// True when the caller wants the work to stop. Runs on the scope's thread
// only, so it may use thread-bound state (such as an interpreter lock that
// the thread holds).
using Check = bool (*)();

class Scope;

namespace detail {
inline thread_local Scope* current = nullptr;
}  // namespace detail

class Scope {
 public:
  explicit Scope(Check check) : check_(check), token_(std::make_shared<Token>()), previous_(detail::current) {
    detail::current = this;
  }
  ~Scope() { detail::current = previous_; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Runs the check unless the work is already cancelled; a positive check
  // cancels the token for good.
  bool poll() {
    if (token_->is_cancelled()) return true;
    if (check_ != nullptr && check_()) token_->cancel();
    return token_->is_cancelled();
  }
  bool cancelled() const { return token_->is_cancelled(); }
  const std::shared_ptr<Token>& token() const { return token_; }

 private:
  Check check_;
  std::shared_ptr<Token> token_;
  Scope* previous_;
};

// Whether the calling thread's scope asks to stop (runs its check). False on
// a thread without a scope.
inline bool requested() { return detail::current != nullptr && detail::current->poll(); }

// The token of the calling thread's scope, to hand to work done elsewhere;
// null without a scope.
inline std::shared_ptr<Token> token() {
  return detail::current != nullptr ? detail::current->token() : std::shared_ptr<Token>();
}

// Whether `token` belongs to the calling thread's scope (its check may run here).
inline bool owns(const Token* token) { return detail::current != nullptr && detail::current->token().get() == token; }

// The text of the failure that stopped work returns with.
inline constexpr const char* kMessage = "interrupted";

// The error an interrupted operation returns. The caller that installed the
// scope knows why it stopped (the Python layer raises the pending exception
// instead of this error).
inline Error error() { return Error::reader(kMessage); }

}  // namespace dorvik_error::interrupt
