/*
 * Checks each Error kind's display text and its position in the enum, the text of nested
 * ProgramInit errors, and that the result macros pass values through and return errors unchanged.
 */
#include <gtest/gtest.h>

#include "dorvik_error/error.hpp"

using dorvik_error::Error;
using dorvik_error::Result;

TEST(ErrorDisplay, EveryVariantHasItsFixedText) {
  struct Case {
    Error error;
    const char* text;
  };
  Case cases[] = {
      {Error::empty_program(), "Provided Empty Program"},
      {Error::program_init(Error::poisoned_lock()), "Problem initializing program. Poisoned lock."},
      {Error::python("boom"), "Problem interfacing with CPython: boom."},
      {Error::arrow(arrow::Status::Invalid("bad")), "Problem interfacing with Arrow: bad."},
      {Error::poisoned_lock(), "Poisoned lock."},
      {Error::reader_is_void(), "Reader is void."},
      {Error::reader("x y"), "Reader error: x y"},
      {Error::io("No such file or directory (os error 2)"), "I/O error: No such file or directory (os error 2)."},
      {Error::json("poisoned op_pool lock"), "JSON error: poisoned op_pool lock."},
      {Error::invalid_uri("::"), "Invalid URI: ::"},
      {Error::unsupported_uri("ftp://x"), "Unsupported URI: ftp://x"},
      {Error::nul(), "Nul Error."},
      {Error::sink(), "Sink problem."},
      {Error::unsupported_data_type(), "Unsupported Arrow DataType."},
  };
  // The cases are listed in enum order, so a running counter gives each case's expected kind
  // value, starting at 0.
  int variant = 0;
  for (auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.error.kind()), variant++);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST(ErrorDisplay, ProgramInitNests) {
  // Two levels of nesting repeat the prefix twice before the innermost text.
  Error e = Error::program_init(Error::program_init(Error::reader("r")));
  EXPECT_EQ(e.to_string(), "Problem initializing program. Problem initializing program. Reader error: r");
}

namespace {
Result<int> half(int x) {
  if (x % 2) return dorvik_error::fail(Error::reader("odd"));
  return x / 2;
}
Result<int> quarter(int x) {
  // For 8 the macro sets h to 4 and the second half gives 2; for 6 h is 3, whose half fails as odd
  // and is returned directly, so these calls never take the macro's early return.
  DORVIK_ASSIGN_OR_RETURN(int h, half(x));
  return half(h);
}
Result<int> arrow_value(bool ok) {
  arrow::Result<int> r = ok ? arrow::Result<int>(7) : arrow::Result<int>(arrow::Status::IOError("disk"));
  // The failing Arrow result becomes an Arrow error keeping only the message disk, hence the
  // expected text.
  DORVIK_ARROW_ASSIGN(int v, std::move(r));
  return v;
}
}  // namespace

TEST(ErrorResult, MacrosPropagate) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().to_string(), "Reader error: odd");
  EXPECT_EQ(*arrow_value(true), 7);
  EXPECT_EQ(arrow_value(false).error().to_string(), "Problem interfacing with Arrow: disk.");
}
