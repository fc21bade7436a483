#pragma once

// Row keys and scalar comparison over Arrow columns.
//
// A row key is the text of one row of a list of key columns: each column's
// value text followed by the byte 0x1F. Keyed operators group and match rows
// whose keys are equal byte for byte, whatever the column types, so Int32 7,
// Float64 7.0 and the string "7" all have the key "7\x1F".
//
// Supported key types: Boolean, Int16/32/64, UInt8/16/32/64, Float32/64,
// Date32, Binary, LargeBinary, Utf8, LargeUtf8. Any other type fails with
// "{label} does not support key dtype {type} yet".

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "dorvik_error/error.hpp"

namespace vantu2::rowkey {

// The separator written after every key column's value text.
inline constexpr char kKeySeparator = '\x1F';
// The value text of a null element.
inline constexpr std::string_view kNullText = "<null>";

// Where row_key reads its key columns from.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual std::vector<std::shared_ptr<arrow::Array>> columns() const = 0;
};

// A record batch as a row source: its own columns, in order.
class RecordBatchSource final : public RowSource {
 public:
  explicit RecordBatchSource(const arrow::RecordBatch& batch) : batch_(batch) {}
  std::vector<std::shared_ptr<arrow::Array>> columns() const override { return batch_.columns(); }

 private:
  const arrow::RecordBatch& batch_;
};

// The row key of `row` (below the source's row count). `label` names the
// calling operator in messages.
dorvik_error::Result<std::string> row_key(std::string_view label, const RowSource& source, std::size_t row);
dorvik_error::Result<std::string> row_key(std::string_view label, const arrow::RecordBatch& batch, std::size_t row);

// Orders left[left_row] against right[right_row]; the right column must have
// the left column's type. Nulls order below every value; a NaN on either side
// compares equal; -0.0 equals 0.0.
dorvik_error::Result<std::strong_ordering> compare_scalar(std::string_view label, const arrow::Array& left,
                                                          std::size_t left_row, const arrow::Array& right,
                                                          std::size_t right_row);

// The value text of one element of a supported column (no separator).
dorvik_error::Result<std::string> value_text(std::string_view label, const arrow::Array& column, std::size_t row);

// Shortest round-trip text of a float, positional notation, with "-0", "NaN",
// "inf" and "-inf".
std::string float_text(double value);
std::string float_text(float value);

// Row keys of a fixed list of columns, with the type checks done once up
// front. make() fails exactly as row_key would on any row of these columns.
class KeyEncoder {
 public:
  static dorvik_error::Result<KeyEncoder> make(std::string_view label,
                                               std::vector<std::shared_ptr<arrow::Array>> columns);
  static dorvik_error::Result<KeyEncoder> make(std::string_view label, const arrow::RecordBatch& batch) {
    return make(label, batch.columns());
  }

  // Appends the key of `row` to `out`.
  void append_key(std::size_t row, std::string& out) const;
  std::string key(std::size_t row) const {
    std::string out;
    append_key(row, out);
    return out;
  }

 private:
  struct Column {
    arrow::Type::type id;
    const arrow::Array* array;
  };
  std::vector<std::shared_ptr<arrow::Array>> owned_;
  std::vector<Column> columns_;
};

// compare_scalar for one fixed pair of columns, with the type checks done
// once up front. make() fails exactly as compare_scalar would.
class ScalarComparator {
 public:
  static dorvik_error::Result<ScalarComparator> make(std::string_view label, const arrow::Array& left,
                                                     const arrow::Array& right);
  std::strong_ordering compare(std::size_t left_row, std::size_t right_row) const;

 private:
  arrow::Type::type id_ = arrow::Type::NA;
  const arrow::Array* left_ = nullptr;
  const arrow::Array* right_ = nullptr;
};

}  // namespace vantu2::rowkey
