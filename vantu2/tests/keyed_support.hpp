/*
 * Builds Arrow fixtures for the keyed-operator tests. `arr` parses JSON text into an array of a
 * given type, `batch` turns named `Col` entries into a RecordBatch with optional schema metadata,
 * and `text` renders an array back into compact text that tests compare as strings. Bad fixture
 * input aborts through `ValueOrDie` instead of returning a status. Including the header also
 * registers a gtest environment that starts the compute kernels before any test runs.
 */
#pragma once

// Small builders for the keyed-operator tests: arrays from JSON text, batches
// from named columns, and a one-time compute-kernel start-up.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <arrow/api.h>
#include <arrow/compute/initialize.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

namespace keyed_support {

inline std::shared_ptr<arrow::Array> arr(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  // `ValueOrDie` aborts the test binary when the text does not parse as `type`, so a malformed
  // fixture fails loudly and not silently.
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

struct Col {
  std::string name;
  std::shared_ptr<arrow::Array> array;
  // Defaults to true; set it to false to build a field that declares no nulls.
  bool nullable = true;
};

inline std::shared_ptr<arrow::RecordBatch> batch(std::vector<Col> cols,
                                                 std::shared_ptr<const arrow::KeyValueMetadata> metadata = nullptr) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& c : cols) {
    fields.push_back(arrow::field(c.name, c.array->type(), c.nullable));
    arrays.push_back(c.array);
  }
  // The row count comes from the first column, and no columns gives a zero-row batch. Columns of
  // differing lengths are not checked here.
  const int64_t rows = arrays.empty() ? 0 : arrays[0]->length();
  return arrow::RecordBatch::Make(arrow::schema(fields, std::move(metadata)), rows, arrays);
}

// The column's elements as one-line JSON-like text, e.g. [1,null,"a"].
inline std::string text(const std::shared_ptr<arrow::Array>& a) {
  std::string out = "[";
  for (int64_t i = 0; i < a->length(); ++i) {
    if (i) out += ",";
    if (a->IsNull(i)) {
      out += "null";
      continue;
    }
    auto s = a->GetScalar(i).ValueOrDie();
    // Only the two string types are quoted, so an empty string renders as "" and stays distinct
    // from null.
    if (a->type_id() == arrow::Type::STRING || a->type_id() == arrow::Type::LARGE_STRING) {
      out += "\"" + s->ToString() + "\"";
    } else {
      out += s->ToString();
    }
  }
  return out + "]";
}

inline std::vector<std::string> names(const arrow::Schema& schema) {
  std::vector<std::string> out;
  for (const auto& f : schema.fields()) out.push_back(f->name());
  return out;
}

class ComputeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(arrow::compute::Initialize().ok()); }
};

// Registers the compute start-up once per test binary.
inline const bool kComputeRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new ComputeEnvironment);
  // Being an inline variable, this has one definition across every translation unit, so the lambda
  // runs once and the environment is added once per binary.
  return true;
}();

}  // namespace keyed_support
