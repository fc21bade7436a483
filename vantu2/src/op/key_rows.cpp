/*
 * Reads Arrow key columns into a typed Column form and builds KeyRows, which hashes each row
 * across all its key columns and compares rows of two KeyRows column by column. Fixed-width
 * columns become 64-bit codes: INT64 and UINT64 values are borrowed as they are, and the other
 * supported types are computed in pool chunks. String and binary columns keep only offsets and a
 * data pointer. make and make_pair refuse unsupported types and key sets where two or more text
 * columns could hold the separator byte. make_pair also requires equal column counts and matching
 * classes before either side is hashed.
 */
#include "vantu2/op/key_rows.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <absl/hash/hash.h>
#include <arrow/array.h>

#include "vantu2/pool.hpp"
#include "vantu2/rowkey.hpp"

namespace vantu2::op::key_rows {

namespace {

using Kind = Column::Kind;
using Class = Column::Class;

// Rows per pool task when codes and hashes are computed.
constexpr std::size_t kGrain = 1 << 16;


// Sizes `codes` to the array length, then fills it on the pool; task c covers rows c*kGrain up to
// min(n, (c+1)*kGrain), so with 150,000 rows task 2 covers rows 131072 to 149999.
template <class A, class F>
void fill_codes(const arrow::Array& array, std::vector<std::uint64_t>& codes, F&& code_of) {
  const auto& a = static_cast<const A&>(array);
  const auto n = static_cast<std::size_t>(a.length());
  codes.resize(n);
  pool::run_chunks(pool::detail::chunk_count(n, kGrain), [&](std::size_t c) {
    const std::size_t begin = c * kGrain;
    const std::size_t end = std::min(n, begin + kGrain);
    const auto* values = a.raw_values();
    for (std::size_t i = begin; i < end; ++i) codes[i] = code_of(values[i]);
  });
}

// Widening through int64 keeps a negative value's two's-complement pattern (-1 becomes all ones),
// so equal values of any of the Signed-class types get equal codes, e.g. Int16 5 and UInt32 5 both
// give 5.
template <class T>
std::uint64_t signed_code(T v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

// The typed reading of one column; nothing for a type without one.
std::optional<Column> read_column(const std::shared_ptr<arrow::Array>& array) {
  Column c;
  c.array = array;
  const auto& data = *array->data();
  // The bitmap and the array's offset are recorded only when there are nulls and a bitmap buffer;
  // the offset is needed because bitmap bits start at the array's offset, not at bit 0.
  if (array->null_count() > 0 && data.buffers[0]) {
    c.validity = data.buffers[0]->data();
    c.offset = data.offset;
  }
  c.kind = Kind::Fixed;
  switch (array->type_id()) {
    case arrow::Type::INT16:
      c.cls = Class::Signed;
      fill_codes<arrow::Int16Array>(*array, c.owned, [](auto v) { return signed_code(v); });
      break;
    case arrow::Type::INT32:
      c.cls = Class::Signed;
      fill_codes<arrow::Int32Array>(*array, c.owned, [](auto v) { return signed_code(v); });
      break;
    case arrow::Type::INT64:
      // Its values are their own codes.
      c.cls = Class::Signed;
      // A pointer into the array's own value buffer, kept alive by c.array; c.owned stays empty.
      c.codes = reinterpret_cast<const std::uint64_t*>(static_cast<const arrow::Int64Array&>(*array).raw_values());
      break;
    case arrow::Type::UINT8:
      c.cls = Class::Signed;
      fill_codes<arrow::UInt8Array>(*array, c.owned, [](auto v) { return signed_code(v); });
      break;
    case arrow::Type::UINT16:
      c.cls = Class::Signed;
      fill_codes<arrow::UInt16Array>(*array, c.owned, [](auto v) { return signed_code(v); });
      break;
    case arrow::Type::UINT32:
      c.cls = Class::Signed;
      fill_codes<arrow::UInt32Array>(*array, c.owned, [](auto v) { return signed_code(v); });
      break;
    case arrow::Type::DATE32:
      c.cls = Class::Signed;
      fill_codes<arrow::Date32Array>(*array, c.owned, [](auto v) { return signed_code(v); });
      break;
    case arrow::Type::UINT64:
      c.cls = Class::UInt64;
      // Borrowed like INT64, but class UInt64, so comparable() refuses to pair it with a Signed
      // column.
      c.codes = static_cast<const arrow::UInt64Array&>(*array).raw_values();
      break;
    case arrow::Type::FLOAT:
      c.cls = Class::Float32;
      fill_codes<arrow::FloatArray>(*array, c.owned, [](float v) -> std::uint64_t {
        // Every NaN payload collapses to one code, so all NaNs hash and compare equal; -0.0 and
        // 0.0 keep their distinct bit patterns.
        return std::isnan(v) ? 0x7fc00000u : std::bit_cast<std::uint32_t>(v);
      });
      break;
    case arrow::Type::DOUBLE:
      c.cls = Class::Float64;
      fill_codes<arrow::DoubleArray>(*array, c.owned, [](double v) -> std::uint64_t {
        return std::isnan(v) ? 0x7ff8000000000000ULL : std::bit_cast<std::uint64_t>(v);
      });
      break;
    // Each row's code is 1 or 0 from Value(i), since the values are bit-packed and have no raw
    // word to borrow.
    case arrow::Type::BOOL: {
      c.cls = Class::Bool;
      const auto& a = static_cast<const arrow::BooleanArray&>(*array);
      const auto n = static_cast<std::size_t>(a.length());
      c.owned.resize(n);
      pool::run_chunks(pool::detail::chunk_count(n, kGrain), [&](std::size_t k) {
        const std::size_t begin = k * kGrain;
        const std::size_t end = std::min(n, begin + kGrain);
        for (std::size_t i = begin; i < end; ++i) c.owned[i] = a.Value(static_cast<std::int64_t>(i)) ? 1 : 0;
      });
      break;
    }
    case arrow::Type::STRING:
    case arrow::Type::BINARY:
      // STRING and BINARY share one layout and differ only in whether nulls read as kNullText
      // (Text) or are tested by validity (Bytes).
      c.kind = array->type_id() == arrow::Type::STRING ? Kind::Text : Kind::Bytes;
      c.cls = c.kind == Kind::Text ? Class::Text : Class::Bytes;
      // GetValues applies the array offset, so offsets32[row] and offsets32[row + 1] bound that
      // logical row's bytes.
      c.offsets32 = data.GetValues<std::int32_t>(1);
      c.data = data.buffers[2] ? data.buffers[2]->data() : nullptr;
      break;
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LARGE_BINARY:
      c.kind = array->type_id() == arrow::Type::LARGE_STRING ? Kind::Text : Kind::Bytes;
      c.cls = c.kind == Kind::Text ? Class::Text : Class::Bytes;
      c.offsets64 = data.GetValues<std::int64_t>(1);
      c.data = data.buffers[2] ? data.buffers[2]->data() : nullptr;
      break;
    // Any other type makes read_columns, and so make and make_pair, give nothing.
    default:
      return std::nullopt;
  }
  // Null rows never read their codes: hashing and equality test validity
  // first.
  if (c.kind == Kind::Fixed && c.codes == nullptr) c.codes = c.owned.data();
  return c;
}

// Whether a string column holds the separator byte in any of its values.
bool holds_separator(const Column& c) {
  // Scans the whole byte range from the first to the last offset in one memchr, not value by
  // value; e.g. offsets 0,3,3,7 scan 7 bytes.
  const auto n = c.array->length();
  if (n == 0 || c.data == nullptr) return false;
  const std::int64_t begin = c.offsets32 ? c.offsets32[0] : c.offsets64[0];
  const std::int64_t end = c.offsets32 ? c.offsets32[n] : c.offsets64[n];
  return end > begin && std::memchr(c.data + begin, rowkey::kKeySeparator, static_cast<std::size_t>(end - begin));
}

// Several string columns whose values hold the separator could split one
// key text in two ways: only the text decides then.
bool ambiguous(const std::vector<Column>& columns) {
  // Only Text columns count, so Bytes columns never make a key set ambiguous, nor does a single
  // Text column.
  int texts = 0;
  for (const auto& c : columns) texts += c.kind == Kind::Text ? 1 : 0;
  if (texts < 2) return false;
  for (const auto& c : columns) {
    if (c.kind == Kind::Text && holds_separator(c)) return true;
  }
  return false;
}

// One unsupported column makes the whole set unusable.
std::optional<std::vector<Column>> read_columns(const std::vector<std::shared_ptr<arrow::Array>>& columns) {
  std::vector<Column> out;
  out.reserve(columns.size());
  for (const auto& array : columns) {
    auto c = read_column(array);
    if (!c) return std::nullopt;
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace

// A null Text row reads as kNullText, so hashing and equality treat it as that text; a null Bytes
// row reads as empty, and callers test its validity first.
std::string_view Column::view(std::size_t row) const {
  if (!valid(row)) return kind == Kind::Text ? rowkey::kNullText : std::string_view();
  const auto i = static_cast<std::int64_t>(row);
  const std::int64_t begin = offsets32 ? offsets32[i] : offsets64[i];
  const std::int64_t end = offsets32 ? offsets32[i + 1] : offsets64[i + 1];
  // An empty value returns a default view without touching `data`, which may be null when the data
  // buffer is absent.
  if (end == begin) return {};
  return {reinterpret_cast<const char*>(data + begin), static_cast<std::size_t>(end - begin)};
}

// `rows` is taken from the caller and bounds the hashing loop; hashes are computed once, after the
// ambiguity check.
std::optional<KeyRows> KeyRows::make(const std::vector<std::shared_ptr<arrow::Array>>& columns, std::size_t rows) {
  auto read = read_columns(columns);
  if (!read || ambiguous(*read)) return std::nullopt;
  KeyRows out;
  out.columns_ = std::move(*read);
  out.rows_ = rows;
  out.compute_hashes();
  return out;
}

// Both sides are read and checked for ambiguity and matching classes before either is hashed, so a
// refused pair costs no hashing.
std::optional<std::pair<KeyRows, KeyRows>> KeyRows::make_pair(const std::vector<std::shared_ptr<arrow::Array>>& left,
                                                              std::size_t left_rows,
                                                              const std::vector<std::shared_ptr<arrow::Array>>& right,
                                                              std::size_t right_rows) {
  if (left.size() != right.size()) return std::nullopt;
  auto l = read_columns(left);
  auto r = read_columns(right);
  if (!l || !r || ambiguous(*l) || ambiguous(*r)) return std::nullopt;
  std::pair<KeyRows, KeyRows> out;
  out.first.columns_ = std::move(*l);
  out.first.rows_ = left_rows;
  out.second.columns_ = std::move(*r);
  out.second.rows_ = right_rows;
  if (!out.first.comparable(out.second)) return std::nullopt;
  out.first.compute_hashes();
  out.second.compute_hashes();
  return out;
}

// Compares Class, not Kind or Arrow type, so Int32 against UInt16 is allowed (both Signed) while
// Int64 against UInt64 is not.
bool KeyRows::comparable(const KeyRows& other) const {
  if (columns_.size() != other.columns_.size()) return false;
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    if (columns_[c].cls != other.columns_[c].cls) return false;
  }
  return true;
}

// With a single fixed column, no hash vector is built and single_fixed_ records that. Otherwise
// each row starts from the same seed, and each column in turn folds in as h = mix(h * 31 + v), so
// column order changes the hash. Each pool task handles all columns for its own rows, so tasks
// never write the same slot.
void KeyRows::compute_hashes() {
  single_fixed_ = columns_.size() == 1 && columns_.front().kind == Kind::Fixed;
  if (single_fixed_) return;
  hashes_.assign(rows_, 0x243f6a8885a308d3ULL);
  pool::run_chunks(pool::detail::chunk_count(rows_, kGrain), [&](std::size_t k) {
    const std::size_t begin = k * kGrain;
    const std::size_t end = std::min(rows_, begin + kGrain);
    for (const auto& c : columns_) {
      for (std::size_t i = begin; i < end; ++i) {
        std::uint64_t v;
        if (c.kind == Kind::Fixed) {
          v = c.valid(i) ? c.codes[i] : kNullCode;
        } else if (c.kind == Kind::Bytes && !c.valid(i)) {
          v = kNullCode;
        } else {
          v = absl::Hash<std::string_view>{}(c.view(i));
        }
        hashes_[i] = mix(hashes_[i] * 31 + v);
      }
    }
  });
}

// Assumes comparable(other): it takes the left column's kind for both sides. Fixed and Bytes
// columns first require equal validity, then equal codes or bytes. Text compares views directly.
bool KeyRows::equal_columns(std::size_t a, const KeyRows& other, std::size_t b) const {
  for (std::size_t k = 0; k < columns_.size(); ++k) {
    const auto& l = columns_[k];
    const auto& r = other.columns_[k];
    if (l.kind == Kind::Fixed) {
      const bool lv = l.valid(a);
      if (lv != r.valid(b)) return false;
      if (lv && l.codes[a] != r.codes[b]) return false;
    } else if (l.kind == Kind::Bytes) {
      const bool lv = l.valid(a);
      if (lv != r.valid(b)) return false;
      if (lv && l.view(a) != r.view(b)) return false;
    } else if (l.view(a) != r.view(b)) {
      return false;
    }
  }
  return true;
}

}  // namespace vantu2::op::key_rows
