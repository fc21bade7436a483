/*
 * Defines the two out-of-line members of Error: the ProgramInit factory, which boxes the nested
 * error, and the display text, which maps each kind to its fixed message and inserts the payload
 * where the kind carries one.
 */
#include "dorvik_error/error.hpp"

#include <fmt/format.h>

namespace dorvik_error {

Error Error::program_init(Error inner) {
  Error e(Kind::ProgramInit);
  e.inner_ = std::make_unique<Error>(std::move(inner));
  return e;
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::EmptyProgram: return "Provided Empty Program";
    case Kind::ProgramInit:
      // Recurses into the nested error, so each level of ProgramInit repeats the prefix; without
      // an inner the text ends in the prefix and a space.
      return fmt::format("Problem initializing program. {}", inner_ ? inner_->to_string() : std::string());
    case Kind::Python: return fmt::format("Problem interfacing with CPython: {}.", payload_);
    case Kind::Arrow: return fmt::format("Problem interfacing with Arrow: {}.", payload_);
    case Kind::PoisonedLock: return "Poisoned lock.";
    case Kind::ReaderIsVoid: return "Reader is void.";
    case Kind::Reader: return fmt::format("Reader error: {}", payload_);
    case Kind::Io: return fmt::format("I/O error: {}.", payload_);
    case Kind::Json: return fmt::format("JSON error: {}.", payload_);
    case Kind::InvalidUri: return fmt::format("Invalid URI: {}", payload_);
    case Kind::UnsupportedUri: return fmt::format("Unsupported URI: {}", payload_);
    case Kind::Nul: return "Nul Error.";
    case Kind::Sink: return "Sink problem.";
    case Kind::UnsupportedDataType: return "Unsupported Arrow DataType.";
  }
  return {};
}

}  // namespace dorvik_error
