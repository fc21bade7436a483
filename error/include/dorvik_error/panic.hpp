#pragma once

#include <stdexcept>
#include <string>

namespace dorvik_error {

// An invariant failure. It unwinds to the Python boundary, where it becomes
// the module's panic exception (derived from BaseException).
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void panic(const std::string& message) { throw Panic(message); }

}  // namespace dorvik_error
