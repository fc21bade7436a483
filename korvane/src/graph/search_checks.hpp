#pragma once

// The standard invariant-failure texts of the compiler steps (search-space
// building, lowering, search, stitching); the same wording as the rest of the
// tensor compiler.

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "dorvik_error/panic.hpp"

namespace korvane::graph::checks {

[[noreturn]] inline void index_out_of_bounds(std::size_t len, std::size_t index) {
  dorvik_error::panic(fmt::format("index out of bounds: the len is {} but the index is {}", len, index));
}

// Unwrapping an absent value.
[[noreturn]] inline void unwrap_none() { dorvik_error::panic("called unwrap on an absent value"); }

// Unwrapping a failed result; `error` is the failure's debug text.
[[noreturn]] inline void unwrap_failed(std::string_view error) {
  dorvik_error::panic(fmt::format("called unwrap on a failed result: {}", error));
}

// A map lookup of a key the map does not hold.
[[noreturn]] inline void missing_key(std::string_view key) {
  dorvik_error::panic(fmt::format("no entry found for key {}", key));
}

// An equality assertion with a message of its own.
[[noreturn]] inline void assert_eq_failed(std::string_view message, std::string_view left, std::string_view right) {
  dorvik_error::panic(fmt::format("assertion `left == right` failed: {}\n  left: {}\n right: {}", message, left, right));
}

// An operation without an implementation.
[[noreturn]] inline void not_implemented(std::string_view what) {
  dorvik_error::panic(fmt::format("not implemented: {}", what));
}

// An invariant failure without a message of its own.
[[noreturn]] inline void unreachable() { dorvik_error::panic("internal error: entered unreachable code"); }

// Element access that checks the index.
template <typename List>
decltype(auto) at(List& list, std::size_t i) {
  if (i >= list.size()) index_out_of_bounds(list.size(), i);
  return list[i];
}

// A quoted id in its debug form: "\"12\"".
inline std::string id_debug(std::string_view id) { return fmt::format("\"{}\"", id); }

}  // namespace korvane::graph::checks
