#pragma once

// Waiting for work that the columnar library runs on its own threads (a
// decoder reading ahead from a download) without losing a request to stop.

#include <chrono>

#include <arrow/result.h>
#include <arrow/util/future.h>

#include "dorvik_error/interrupt.hpp"

namespace dorvik_enhanced_reader {

// How often a waiting thread looks for a request to stop.
inline constexpr double kInterruptPollSecs = 0.02;
// How long an interrupted wait still gives the work to wind down (downloads
// opened in the same scope stop at once; other reads finish their block).
inline constexpr double kInterruptGraceSecs = 1.0;

// The result of `future`. Inside an interrupt scope the wait is cut into
// short slices and the scope's check runs between them; once it asks to stop
// the result is Status::Cancelled (dorvik_error::interrupt::kMessage), after
// the work has had a short grace to finish. Without a scope: a plain wait.
template <class T>
arrow::Result<T> wait_interruptibly(const arrow::Future<T>& future) {
  if (!dorvik_error::interrupt::token()) return future.result();
  while (!future.Wait(kInterruptPollSecs)) {
    if (dorvik_error::interrupt::requested()) {
      (void)future.Wait(kInterruptGraceSecs);
      return arrow::Status::Cancelled(dorvik_error::interrupt::kMessage);
    }
  }
  return future.result();
}

}  // namespace dorvik_enhanced_reader
