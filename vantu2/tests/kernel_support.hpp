#pragma once

// Checks shared by the column-kernel tests.

#include <memory>
#include <string>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "engine_support.hpp"

namespace kernel_support {

// `actual` has `type` and the elements of `json` (NaN equal to NaN, +0.0 and
// -0.0 told apart).
inline ::testing::AssertionResult same_array(const std::shared_ptr<arrow::Array>& actual,
                                              const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  if (!actual) return ::testing::AssertionFailure() << "no array";
  auto expected = engine_support::arr(type, json);
  const auto options = arrow::EqualOptions::Defaults().nans_equal(true).signed_zeros_equal(false);
  if (!actual->type()->Equals(*type)) {
    return ::testing::AssertionFailure() << "type " << actual->type()->ToString() << ", expected " << type->ToString();
  }
  if (!actual->Equals(*expected, options)) {
    return ::testing::AssertionFailure() << "got " << actual->ToString() << "\nexpected " << expected->ToString();
  }
  return ::testing::AssertionSuccess();
}

// The error text of a failed result, or "<no error>".
template <class T>
std::string error_text(const dorvik_error::Result<T>& r) {
  return r ? std::string("<no error>") : r.error().to_string();
}

}  // namespace kernel_support
