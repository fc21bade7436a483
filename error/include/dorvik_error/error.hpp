/*
 * A move-only error value carries a kind, an optional text payload and, for ProgramInit, one
 * nested error, and Result is std::expected over it. Errors are built only through the static
 * factories, and to_string turns kind and payload into display text. fail wraps an Error for
 * returning; from_arrow and the macros convert or propagate failures out of functions that
 * themselves return a Result.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <arrow/result.h>
#include <arrow/status.h>

namespace dorvik_error {

// The one error type of the dataframe side. Each variant carries a fixed
// display text; string payloads are shown verbatim behind the prefix.
class Error {
 public:
  // Enumerator values start at 0 and follow this order; the display test checks each factory's
  // kind against its position, so inserting or reordering enumerators shifts those numbers.
  enum class Kind : std::uint8_t {
    EmptyProgram = 0,
    ProgramInit,
    Python,
    Arrow,
    PoisonedLock,
    ReaderIsVoid,
    Reader,
    Io,
    Json,
    InvalidUri,
    UnsupportedUri,
    Nul,
    Sink,
    UnsupportedDataType,
  };

  static Error empty_program() { return Error(Kind::EmptyProgram); }
  // Takes ownership of inner and keeps it on the heap, so ProgramInit errors can nest to any
  // depth.
  static Error program_init(Error inner);
  // The exception's own text (str(exc)).
  static Error python(std::string exception_text) { return Error(Kind::Python, std::move(exception_text)); }
  // Keeps only the status message and drops the status code.
  static Error arrow(const arrow::Status& status) { return Error(Kind::Arrow, status.message()); }
  static Error arrow(std::string message) { return Error(Kind::Arrow, std::move(message)); }
  static Error poisoned_lock() { return Error(Kind::PoisonedLock); }
  static Error reader_is_void() { return Error(Kind::ReaderIsVoid); }
  static Error reader(std::string message) { return Error(Kind::Reader, std::move(message)); }
  static Error io(std::string message) { return Error(Kind::Io, std::move(message)); }
  static Error io(const std::error_code& ec) { return Error(Kind::Io, ec.message()); }
  static Error json(std::string message) { return Error(Kind::Json, std::move(message)); }
  static Error invalid_uri(std::string uri) { return Error(Kind::InvalidUri, std::move(uri)); }
  static Error unsupported_uri(std::string uri) { return Error(Kind::UnsupportedUri, std::move(uri)); }
  static Error nul() { return Error(Kind::Nul); }
  static Error sink() { return Error(Kind::Sink); }
  static Error unsupported_data_type() { return Error(Kind::UnsupportedDataType); }

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  // Copying is deleted because inner_ is a unique_ptr; errors travel by move, as fail and the
  // macros do.
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() = default;

  Kind kind() const { return kind_; }
  // The payload text (empty for variants without one).
  const std::string& payload() const { return payload_; }
  // The nested error of ProgramInit, else null.
  const Error* inner() const { return inner_.get(); }

  // The display text users read.
  std::string to_string() const;

 private:
  // Private, so every Error comes from a factory; the payload stays empty for kinds that carry no
  // text.
  explicit Error(Kind kind, std::string payload = {}) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
  // Null except in ProgramInit errors, whose factory sets it after construction.
  std::unique_ptr<Error> inner_;
};

template <class T>
using Result = std::expected<T, Error>;

// Wrapping in std::unexpected lets the same value convert to any Result<T> return type.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Arrow's Status/Result into ours.
inline Result<void> from_arrow(const arrow::Status& status) {
  // An ok status gives an engaged Result<void>; any other becomes an Arrow error with the status
  // message.
  if (status.ok()) return {};
  return fail(Error::arrow(status));
}
template <class T>
Result<T> from_arrow(arrow::Result<T>&& result) {
  if (!result.ok()) return fail(Error::arrow(result.status()));
  // ok() was checked on the line before, so a value is present; the rvalue call moves it out.
  return std::move(result).ValueUnsafe();
}

}  // namespace dorvik_error

// Two levels of macro so that __LINE__ expands to its number before ## pastes it.
#define DORVIK_CONCAT_INNER(a, b) a##b
#define DORVIK_CONCAT(a, b) DORVIK_CONCAT_INNER(a, b)

// DORVIK_TRY(expr): propagate the error of a Result<void>-like expression.
#define DORVIK_TRY(expr)                                                     \
  do {                                                                       \
    auto&& _dorvik_try_r = (expr);                                           \
    if (!_dorvik_try_r) return std::unexpected(std::move(_dorvik_try_r).error()); \
  } while (0)

// DORVIK_ASSIGN_OR_RETURN(lhs, expr): `lhs = *expr` or propagate its error.
#define DORVIK_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)              \
  auto&& tmp = (expr);                                            \
  if (!tmp) return std::unexpected(std::move(tmp).error());       \
  lhs = std::move(*tmp)
// The temporary is named after the line, so uses on different lines do not collide, though two
// uses on one line would. The expansion is not wrapped in a block, so a variable declared in lhs,
// such as int h, stays in scope afterwards.
#define DORVIK_ASSIGN_OR_RETURN(lhs, expr) \
  DORVIK_ASSIGN_OR_RETURN_IMPL(DORVIK_CONCAT(_dorvik_r_, __LINE__), lhs, expr)

// Arrow variants: an arrow::Status / arrow::Result becomes Error::Arrow.
#define DORVIK_ARROW_TRY(expr)                                                   \
  do {                                                                           \
    ::arrow::Status _dorvik_st = (expr);                                         \
    if (!_dorvik_st.ok()) return ::dorvik_error::fail(::dorvik_error::Error::arrow(_dorvik_st)); \
  } while (0)
// Tests ok() and takes ValueUnsafe, the arrow::Result interface, instead of the std::expected one
// used by DORVIK_ASSIGN_OR_RETURN.
#define DORVIK_ARROW_ASSIGN_IMPL(tmp, lhs, expr)                                          \
  auto&& tmp = (expr);                                                                   \
  if (!tmp.ok()) return ::dorvik_error::fail(::dorvik_error::Error::arrow(tmp.status())); \
  lhs = std::move(tmp).ValueUnsafe()
#define DORVIK_ARROW_ASSIGN(lhs, expr) \
  DORVIK_ARROW_ASSIGN_IMPL(DORVIK_CONCAT(_dorvik_ar_, __LINE__), lhs, expr)
