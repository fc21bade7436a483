/*
 * Converts numeric Arrow columns to and from single-precision float vectors for the korvane
 * bridge, and turns float results back into Arrow arrays. Values go out in one of two ways: with
 * validity held apart (validity_of, both_valid, uniform_validity) and compacted to the valid rows
 * by valid_values, or as every slot plus one flag per row (arrow_array_to_f32). Results come back
 * through expand, which spreads one result per valid row over the full length with zeros at nulls;
 * through expand_booleans for comparison results; or through cast_back, which builds from optional
 * results. Ten types can be read (dispatch, is_bridge_type), but only nine, all except Int8, can
 * be rebuilt.
 */
#include "vantu2/korvane_interop/arrays.hpp"

#include <algorithm>
#include <iterator>

#include <arrow/api.h>
#include <arrow/util/bit_run_reader.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_generate.h>
#include <arrow/util/bitmap_ops.h>
#include <fmt/format.h>

#include "vantu2/typename.hpp"

namespace vantu2::korvane_interop::arrays {

using dorvik_error::Error;
using dorvik_error::fail;

namespace {

template <class ArrowType>
using ArrayOf = arrow::NumericArray<ArrowType>;

// Gives the array as its concrete numeric class. Fails with the unsupported data type error when
// that class does not match ArrowType.
template <class ArrowType>
Result<const ArrayOf<ArrowType>*> view_as(const arrow::Array& array) {
  const auto* typed = dynamic_cast<const ArrayOf<ArrowType>*>(&array);
  if (typed == nullptr) return fail(Error::unsupported_data_type());
  return typed;
}

// Every value slot converted in one pass into fresh storage.
template <class ArrowType>
Result<std::vector<float>> values_of(const arrow::Array& array) {
  DORVIK_ASSIGN_OR_RETURN(const auto* typed, view_as<ArrowType>(array));
  // raw_values() already starts at the array's offset, so slot i is row i. Null rows carry
  // whatever value their slot holds.
  const auto* raw = typed->raw_values();
  return std::vector<float>(raw, raw + typed->length());
}

// The value slots at the valid rows, one bulk copy per run of valid rows.
template <class ArrowType>
Result<std::vector<float>> valid_values_of(const arrow::Array& array, const Validity& validity) {
  DORVIK_ASSIGN_OR_RETURN(const auto* typed, view_as<ArrowType>(array));
  const auto* raw = typed->raw_values();
  // A column of one row is broadcast: its value is repeated once per valid row, so 4 rows with 3
  // valid and value 7 give [7, 7, 7]. Whether that one row is itself null must already be
  // reflected in `validity`.
  const std::int64_t n = validity.length;
  if (typed->length() != n) {
    // One row standing for all of them.
    if (typed->length() != 1) dorvik_error::panic("column length differs from its validity");
    return std::vector<float>(static_cast<std::size_t>(validity.valid_count()), static_cast<float>(raw[0]));
  }
  // No bitmap means every row is valid, so all n slots are copied.
  if (validity.bitmap == nullptr) return std::vector<float>(raw, raw + n);
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(validity.valid_count()));
  // Runs are read from the bitmap at validity.offset, while positions index raw from row 0, so the
  // bitmap's offset must line up with the array's rows. Example: valid rows 1, 2 and 4 give runs
  // (1, 2) and (4, 1), which copy raw[1], raw[2] and raw[4].
  arrow::internal::SetBitRunReader runs(validity.bitmap->data(), validity.offset, n);
  for (auto run = runs.NextRun(); run.length != 0; run = runs.NextRun()) {
    out.insert(out.end(), raw + run.position, raw + run.position + run.length);
  }
  return out;
}

// Builds a column from optional results: nullopt becomes null, floating targets take a plain cast,
// and integer targets go through saturate_to. The Reserve call up front is what allows the
// unchecked appends that follow.
template <class ArrowType>
Result<std::shared_ptr<arrow::Array>> build(const std::shared_ptr<arrow::DataType>& type,
                                            const std::vector<std::optional<float>>& results) {
  using CType = typename ArrowType::c_type;
  arrow::NumericBuilder<ArrowType> builder(type, arrow::default_memory_pool());
  DORVIK_ARROW_TRY(builder.Reserve(static_cast<std::int64_t>(results.size())));
  for (const auto& r : results) {
    if (!r) {
      builder.UnsafeAppendNull();
    } else if constexpr (std::is_floating_point_v<CType>) {
      builder.UnsafeAppend(static_cast<CType>(*r));
    } else {
      builder.UnsafeAppend(saturate_to<CType>(*r));
    }
  }
  std::shared_ptr<arrow::Array> out;
  DORVIK_ARROW_TRY(builder.Finish(&out));
  return out;
}

// The single-value form of the conversion in build, used by expand_as.
template <class CType>
CType from_f32(float r) {
  if constexpr (std::is_floating_point_v<CType>) {
    return static_cast<CType>(r);
  } else {
    return saturate_to<CType>(r);
  }
}

// The output bitmap of `validity`'s rows: none when all are valid, the same
// buffer when its bits start at a byte boundary, else a copy.
Result<std::shared_ptr<arrow::Buffer>> output_bitmap(const Validity& validity) {
  // A column without nulls needs no bitmap, and the callers then report zero nulls.
  if (validity.null_count == 0 || validity.bitmap == nullptr) return std::shared_ptr<arrow::Buffer>();
  if (validity.offset == 0) return validity.bitmap;
  // Byte-aligned offsets are sliced in place: offset 16 starts at byte 2 and takes
  // BytesForBits(length) bytes. Every returned bitmap starts at bit 0, which matches the zero
  // offset of the ArrayData built from it.
  if (validity.offset % 8 == 0) {
    return arrow::SliceBuffer(validity.bitmap, validity.offset / 8, arrow::bit_util::BytesForBits(validity.length));
  }
  // An unaligned offset such as 3 cannot be sliced, so the bits are copied into a new buffer that
  // starts at bit 0.
  DORVIK_ARROW_ASSIGN(auto copy, arrow::internal::CopyBitmap(arrow::default_memory_pool(), validity.bitmap->data(),
                                                             validity.offset, validity.length));
  return copy;
}

// Guards the reads in expand_as and expand_booleans: each valid row consumes one result, so fewer
// results than valid rows would read past the vector. Extra results are ignored.
void check_results(const Validity& validity, const std::vector<float>& results) {
  if (static_cast<std::int64_t>(results.size()) < validity.valid_count()) {
    dorvik_error::panic("more valid rows than results");
  }
}

// Each slot written once: the converted result at a valid row, 0 at a null.
template <class ArrowType>
Result<std::shared_ptr<arrow::Array>> expand_as(const std::shared_ptr<arrow::DataType>& type, const Validity& validity,
                                                const std::vector<float>& results) {
  using CType = typename ArrowType::c_type;
  check_results(validity, results);
  const std::int64_t n = validity.length;
  DORVIK_ARROW_ASSIGN(std::shared_ptr<arrow::Buffer> data,
                      arrow::AllocateBuffer(n * static_cast<std::int64_t>(sizeof(CType))));
  auto* out = reinterpret_cast<CType*>(data->mutable_data());
  const float* next = results.data();
  // With every row valid, results map one to one onto rows.
  if (validity.null_count == 0 || validity.bitmap == nullptr) {
    std::transform(next, next + n, out, from_f32<CType>);
  } else {
    // `row` marks the end of the last run written, and the gap before each new run is zero-filled
    // so no slot stays uninitialized. Example: 5 rows valid at 1, 2 and 4 with results [a, b, c]
    // give [0, a, b, 0, c].
    std::int64_t row = 0;
    arrow::internal::SetBitRunReader runs(validity.bitmap->data(), validity.offset, n);
    for (auto run = runs.NextRun(); run.length != 0; run = runs.NextRun()) {
      std::fill(out + row, out + run.position, CType{});
      std::transform(next, next + run.length, out + run.position, from_f32<CType>);
      next += run.length;
      row = run.position + run.length;
    }
    // Zero-fills the tail after the last valid run.
    std::fill(out + row, out + n, CType{});
  }
  DORVIK_ASSIGN_OR_RETURN(auto bitmap, output_bitmap(validity));
  // Without an output bitmap the array reports zero nulls, so it never claims nulls that have no
  // bitmap behind them.
  const std::int64_t nulls = bitmap == nullptr ? 0 : validity.null_count;
  return arrow::MakeArray(arrow::ArrayData::Make(type, n, {std::move(bitmap), std::move(data)}, nulls));
}

// Reads the bits of an Arrow bitmap as a random-access range, so that a
// std::vector<bool> is built from it in one sized pass.
class BitIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = bool;
  using difference_type = std::ptrdiff_t;
  using pointer = const bool*;
  using reference = bool;

  BitIterator(const std::uint8_t* bits, std::int64_t position) : bits_(bits), position_(position) {}
  bool operator*() const { return arrow::bit_util::GetBit(bits_, position_); }
  bool operator[](difference_type d) const { return arrow::bit_util::GetBit(bits_, position_ + d); }
  BitIterator& operator++() { ++position_; return *this; }
  BitIterator operator++(int) { auto old = *this; ++position_; return old; }
  BitIterator& operator--() { --position_; return *this; }
  BitIterator operator--(int) { auto old = *this; --position_; return old; }
  BitIterator& operator+=(difference_type d) { position_ += d; return *this; }
  BitIterator& operator-=(difference_type d) { position_ -= d; return *this; }
  BitIterator operator+(difference_type d) const { return {bits_, position_ + d}; }
  BitIterator operator-(difference_type d) const { return {bits_, position_ - d}; }
  difference_type operator-(const BitIterator& other) const { return position_ - other.position_; }
  auto operator<=>(const BitIterator& other) const { return position_ <=> other.position_; }
  bool operator==(const BitIterator& other) const { return position_ == other.position_; }

 private:
  const std::uint8_t* bits_;
  // A bit index counted from the start of bits_, with the array's offset already added.
  std::int64_t position_;
};

// Returns all-true when there is no bitmap or no null. Otherwise it reads one flag per row
// starting at the array's bit offset, so a sliced array starts at its own first row.
std::vector<bool> validity_flags(const arrow::Array& array) {
  const auto n = static_cast<std::size_t>(array.length());
  const std::uint8_t* bits = array.null_bitmap_data();
  if (bits == nullptr || array.null_count() == 0) return std::vector<bool>(n, true);
  const BitIterator first(bits, array.offset());
  return std::vector<bool>(first, first + array.length());
}

// The bridge types, each to `body` with its Arrow type; any other type fails
// with the bridge's message.
template <class Body>
auto dispatch(const arrow::DataType& type, Body&& body) -> decltype(body(arrow::FloatType{})) {
  // The return type comes from body's result for FloatType, so every instantiation of body must
  // yield that same type, and the default branch's failure must convert to it.
  switch (type.id()) {
    case arrow::Type::INT8: return body(arrow::Int8Type{});
    case arrow::Type::INT16: return body(arrow::Int16Type{});
    case arrow::Type::INT32: return body(arrow::Int32Type{});
    case arrow::Type::INT64: return body(arrow::Int64Type{});
    case arrow::Type::UINT8: return body(arrow::UInt8Type{});
    case arrow::Type::UINT16: return body(arrow::UInt16Type{});
    case arrow::Type::UINT32: return body(arrow::UInt32Type{});
    case arrow::Type::UINT64: return body(arrow::UInt64Type{});
    case arrow::Type::FLOAT: return body(arrow::FloatType{});
    case arrow::Type::DOUBLE: return body(arrow::DoubleType{});
    default:
      return fail(Error::reader(
          fmt::format("korvane interop only supports numeric arrays for now, got {}", type_name(type))));
  }
}

}  // namespace

// Only a column with nulls keeps its bitmap and offset. A column without nulls gets no bitmap,
// which every function here reads as all valid.
Validity validity_of(const arrow::Array& array) {
  Validity v;
  v.length = array.length();
  v.null_count = array.null_count();
  if (v.null_count != 0) {
    v.bitmap = array.null_bitmap();
    v.offset = array.offset();
  }
  return v;
}

// Succeeds only for the ten bridge types whose array has the matching numeric class. The typed
// pointer is discarded; only the failure matters.
Result<void> check_bridge(const arrow::Array& array) {
  return dispatch(*array.type(), [&](auto type) -> Result<void> {
    DORVIK_ASSIGN_OR_RETURN([[maybe_unused]] const auto* typed, view_as<decltype(type)>(array));
    return {};
  });
}

// Returning the other side when one has no bitmap relies on a missing bitmap meaning all valid.
// Otherwise the two bitmaps are ANDed into a fresh one starting at bit 0, and nulls are counted
// from it: 1101 and 1011 give 1001, which has two nulls.
Result<Validity> both_valid(const Validity& a, const Validity& b) {
  if (a.length != b.length) dorvik_error::panic("combined validities differ in length");
  if (a.bitmap == nullptr) return b;
  if (b.bitmap == nullptr) return a;
  Validity v;
  v.length = a.length;
  DORVIK_ARROW_ASSIGN(v.bitmap, arrow::internal::BitmapAnd(arrow::default_memory_pool(), a.bitmap->data(), a.offset,
                                                           b.bitmap->data(), b.offset, a.length, 0));
  v.null_count = v.length - arrow::internal::CountSetBits(v.bitmap->data(), 0, v.length);
  return v;
}

// An empty validity needs no bitmap either way. The all-invalid case allocates a zeroed bitmap, so
// every row reads as null.
Result<Validity> uniform_validity(std::int64_t length, bool valid) {
  Validity v;
  v.length = length;
  if (valid || length == 0) return v;
  DORVIK_ARROW_ASSIGN(v.bitmap, arrow::AllocateEmptyBitmap(length));
  v.null_count = length;
  return v;
}

Result<std::vector<float>> valid_values(const arrow::Array& array, const Validity& validity) {
  return dispatch(*array.type(), [&](auto type) { return valid_values_of<decltype(type)>(array, validity); });
}

// Covers the same nine types as can_cast_back. Int8 and every other type panic rather than return
// a failure.
Result<std::shared_ptr<arrow::Array>> expand(const std::shared_ptr<arrow::DataType>& type, const Validity& validity,
                                             const std::vector<float>& results) {
  switch (type->id()) {
    case arrow::Type::INT16: return expand_as<arrow::Int16Type>(type, validity, results);
    case arrow::Type::INT32: return expand_as<arrow::Int32Type>(type, validity, results);
    case arrow::Type::INT64: return expand_as<arrow::Int64Type>(type, validity, results);
    case arrow::Type::UINT8: return expand_as<arrow::UInt8Type>(type, validity, results);
    case arrow::Type::UINT16: return expand_as<arrow::UInt16Type>(type, validity, results);
    case arrow::Type::UINT32: return expand_as<arrow::UInt32Type>(type, validity, results);
    case arrow::Type::UINT64: return expand_as<arrow::UInt64Type>(type, validity, results);
    case arrow::Type::FLOAT: return expand_as<arrow::FloatType>(type, validity, results);
    case arrow::Type::DOUBLE: return expand_as<arrow::DoubleType>(type, validity, results);
    default:
      dorvik_error::panic(fmt::format("no conversion of single-precision results to {}", type_name(*type)));
  }
}

// The data bits are generated row by row. A valid row's bit is whether its result is nonzero. A
// null row's bit is 0 and consumes no result, because && skips the read. Example: validity 101
// with results [2, 0] gives bits 100.
Result<std::shared_ptr<arrow::Array>> expand_booleans(const Validity& validity, const std::vector<float>& results) {
  check_results(validity, results);
  const std::int64_t n = validity.length;
  DORVIK_ARROW_ASSIGN(std::shared_ptr<arrow::Buffer> data, arrow::AllocateBitmap(n));
  const float* next = results.data();
  if (validity.null_count == 0 || validity.bitmap == nullptr) {
    arrow::internal::GenerateBitsUnrolled(data->mutable_data(), 0, n, [&] { return *next++ != 0.0F; });
  } else {
    const std::uint8_t* valid = validity.bitmap->data();
    // Validity bits are read from the validity's own offset, while output bits are written from
    // bit 0.
    std::int64_t row = validity.offset;
    arrow::internal::GenerateBitsUnrolled(data->mutable_data(), 0, n, [&] {
      return arrow::bit_util::GetBit(valid, row++) && *next++ != 0.0F;
    });
  }
  DORVIK_ASSIGN_OR_RETURN(auto bitmap, output_bitmap(validity));
  const std::int64_t nulls = bitmap == nullptr ? 0 : validity.null_count;
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::boolean(), n, {std::move(bitmap), std::move(data)}, nulls));
}

bool is_bridge_type(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
      return true;
    default:
      return false;
  }
}

// Int8 can be read across the bridge, but neither expand nor cast_back can convert results back to
// it.
bool can_cast_back(arrow::Type::type id) { return id != arrow::Type::INT8 && is_bridge_type(id); }

// Every slot is converted, null rows included, and each row gets its own flag, so compact can drop
// the null rows afterwards.
Result<MaskedF32> arrow_array_to_f32(const arrow::Array& array) {
  auto values = dispatch(*array.type(), [&](auto type) { return values_of<decltype(type)>(array); });
  if (!values) return fail(std::move(values.error()));
  MaskedF32 out;
  out.values = std::move(*values);
  out.validity = validity_flags(array);
  if (out.values.size() != out.validity.size()) {
    dorvik_error::panic(fmt::format("masked column lengths differ: {} values, {} flags", out.values.size(), out.validity.size()));
  }
  return out;
}

// A column whose size already equals n is returned untouched. Any other size, not only one, is
// replaced by its first value and flag repeated n times: ([4], [true]) at n = 3 gives three valid
// 4s. An empty input with a nonzero n panics.
MaskedF32 broadcast_numeric_input(MaskedF32 input, std::size_t n) {
  if (input.size() == n) return input;
  if (input.values.empty() || input.validity.empty()) {
    dorvik_error::panic("broadcast of an empty column");
  }
  MaskedF32 out;
  out.values.assign(n, input.values.front());
  out.validity.assign(n, input.validity.front());
  if (out.values.size() != out.validity.size()) {
    dorvik_error::panic(fmt::format("masked column lengths differ: {} values, {} flags", out.values.size(), out.validity.size()));
  }
  return out;
}

// Keeps each value whose flag is set; if the two lists differ in length, the longer one's tail is
// ignored. ([1, 2, 3], [true, false, true]) gives [1, 3].
std::vector<float> compact(const std::vector<float>& values, const std::vector<bool>& validity) {
  std::vector<float> out;
  const std::size_t n = std::min(values.size(), validity.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (validity[i]) out.push_back(values[i]);
  }
  return out;
}

// Has the same nine target types as expand, but builds from one optional result per row; a nullopt
// row becomes null.
Result<std::shared_ptr<arrow::Array>> cast_back(const std::shared_ptr<arrow::DataType>& type,
                                                const std::vector<std::optional<float>>& results) {
  switch (type->id()) {
    case arrow::Type::INT16: return build<arrow::Int16Type>(type, results);
    case arrow::Type::INT32: return build<arrow::Int32Type>(type, results);
    case arrow::Type::INT64: return build<arrow::Int64Type>(type, results);
    case arrow::Type::UINT8: return build<arrow::UInt8Type>(type, results);
    case arrow::Type::UINT16: return build<arrow::UInt16Type>(type, results);
    case arrow::Type::UINT32: return build<arrow::UInt32Type>(type, results);
    case arrow::Type::UINT64: return build<arrow::UInt64Type>(type, results);
    case arrow::Type::FLOAT: return build<arrow::FloatType>(type, results);
    case arrow::Type::DOUBLE: return build<arrow::DoubleType>(type, results);
    default:
      dorvik_error::panic(fmt::format("no conversion of single-precision results to {}", type_name(*type)));
  }
}

}  // namespace vantu2::korvane_interop::arrays
