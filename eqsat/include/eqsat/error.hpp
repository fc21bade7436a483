#pragma once

// Error value of the rule engine: every failure of parsing, declaring,
// compiling or running a program comes back as one of these, never as a crash.

#include <expected>
#include <string>
#include <utility>

namespace eqsat {

struct Error {
  enum class Kind : unsigned char {
    Parse,      // the text is not a well-formed program
    Type,       // sorts do not fit
    Unknown,    // a name that was never declared
    Arity,      // wrong number of arguments
    Duplicate,  // a name declared twice
    Unbound,    // a rule variable that the query never binds
    Run,        // a failure while running (extraction without a term, conflicting values)
  };

  Kind kind = Kind::Parse;
  std::string message;

  Error() = default;
  Error(Kind k, std::string msg) : kind(k), message(std::move(msg)) {}

  const std::string& to_string() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error::Kind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

}  // namespace eqsat
