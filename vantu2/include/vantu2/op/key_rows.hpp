#pragma once

// Key rows compared by value instead of by their row-key text.
//
// Keyed operators group and match rows whose row keys (vantu2/rowkey.hpp)
// are equal byte for byte. Writing that text for every row is slow, so the
// grouping and the equality join hash and compare the typed values instead,
// with a value rule that merges exactly the rows whose texts are equal:
// - integers and Date32 by numeric value (any width, signed or not, as long
//   as both sides are signed-or-narrow or both are UInt64);
// - booleans by value;
// - floats by their bits, every NaN as one value (-0.0 and 0.0 differ, as
//   "-0" and "0" do); both sides of one width;
// - strings by their bytes, a null reading as the string "<null>";
// - binary values by their bytes, a null distinct from every value;
// - a null of a non-string column distinct from every value.
// Where that rule could differ from the text (columns of different kinds on
// the two sides, or several string columns one of which holds the separator
// byte 0x1F) make() returns nothing and the caller keys rows by text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <arrow/array.h>

namespace vantu2::op::key_rows {

// One key column read for hashing and comparison.
struct Column {
  enum class Kind : std::uint8_t { Fixed, Text, Bytes };
  // The value class: columns of two sides compare only within one class.
  enum class Class : std::uint8_t { Signed, UInt64, Bool, Float32, Float64, Text, Bytes };
  Kind kind;
  Class cls;
  // Fixed: one canonical code per row (any value for a null): the column's
  // own 64-bit values where they are their codes, else `owned`.
  const std::uint64_t* codes = nullptr;
  std::vector<std::uint64_t> owned;
  // Validity bitmap (with its offset); null when the column has no nulls.
  const std::uint8_t* validity = nullptr;
  std::int64_t offset = 0;
  // Text and Bytes: offsets (32- or 64-bit) and data of the values.
  const std::int32_t* offsets32 = nullptr;
  const std::int64_t* offsets64 = nullptr;
  const std::uint8_t* data = nullptr;
  std::shared_ptr<arrow::Array> array;

  Column() = default;
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;
  Column(Column&&) = default;
  Column& operator=(Column&&) = default;

  bool valid(std::size_t row) const {
    if (validity == nullptr) return true;
    const auto i = offset + static_cast<std::int64_t>(row);
    return (validity[i >> 3] >> (i & 7)) & 1;
  }
  // The bytes of a Text or Bytes value ("<null>" for a null Text value).
  std::string_view view(std::size_t row) const;
};

// The key columns of one side, with a hash per row.
class KeyRows {
 public:
  // The typed reading of `columns`, or nothing where only the text decides
  // (see above). Every column must be of a type that the row key supports.
  static std::optional<KeyRows> make(const std::vector<std::shared_ptr<arrow::Array>>& columns, std::size_t rows);
  // Both sides' typed readings, or nothing when a pair of columns falls
  // into different classes (or the text could merge what values keep apart).
  static std::optional<std::pair<KeyRows, KeyRows>> make_pair(
      const std::vector<std::shared_ptr<arrow::Array>>& left, std::size_t left_rows,
      const std::vector<std::shared_ptr<arrow::Array>>& right, std::size_t right_rows);

  std::size_t rows() const { return rows_; }
  // Whether the rows of this side and of `other` compare by value: as many
  // columns, pairwise of one value class.
  bool comparable(const KeyRows& other) const;
  // One fixed-width column: a row's key is its validity and code alone.
  bool single_fixed() const { return single_fixed_; }
  bool fixed_valid(std::size_t row) const { return columns_.front().valid(row); }
  std::uint64_t fixed_code(std::size_t row) const { return columns_.front().codes[row]; }

  std::uint64_t hash(std::size_t row) const { return single_fixed_ ? fixed_hash(row) : hashes_[row]; }
  // Whether row `a` of this side and row `b` of `other` have equal keys.
  bool equal(std::size_t a, const KeyRows& other, std::size_t b) const {
    if (single_fixed_) {
      const auto& l = columns_.front();
      const auto& r = other.columns_.front();
      const bool lv = l.valid(a);
      return lv == r.valid(b) && (!lv || l.codes[a] == r.codes[b]);
    }
    return equal_columns(a, other, b);
  }
  bool equal(std::size_t a, std::size_t b) const { return equal(a, *this, b); }

 private:
  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }
  static constexpr std::uint64_t kNullCode = 0x6e756c6c6b657921ULL;
  std::uint64_t fixed_hash(std::size_t row) const {
    const auto& c = columns_.front();
    return c.valid(row) ? mix(c.codes[row]) : mix(kNullCode);
  }
  bool equal_columns(std::size_t a, const KeyRows& other, std::size_t b) const;
  void compute_hashes();

  std::vector<Column> columns_;
  std::vector<std::uint64_t> hashes_;
  std::size_t rows_ = 0;
  bool single_fixed_ = false;
};

}  // namespace vantu2::op::key_rows
