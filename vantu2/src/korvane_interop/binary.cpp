/*
 * Evaluates a binary operator over two Arrow columns that are either of equal length or where one
 * side is a single row broadcast to the other's length. binary_array chooses the path from the
 * operator and the column types. Arithmetic and numeric comparisons compact both sides to the rows
 * valid on both, run them through tensor::run_binary, and spread the results back with
 * arrays::expand or expand_booleans. String, boolean and logical operators use Arrow compute
 * kernels. Equality between a string and a column of a different type is answered without reading
 * values. Every path checks lengths through common_length first.
 */
#include "vantu2/korvane_interop/binary.hpp"

#include <arrow/api.h>
#include <arrow/array/util.h>
#include <arrow/compute/api_scalar.h>
#include <arrow/compute/exec.h>
#include <fmt/format.h>

#include "vantu2/korvane_interop/tensor.hpp"
#include "vantu2/typename.hpp"

namespace vantu2::korvane_interop::binary {

using dorvik_error::Error;
using dorvik_error::fail;
namespace program = vantu_frontend::frontend::program;
using ArrayPtr = std::shared_ptr<arrow::Array>;

namespace {

const char* name(BinaryOpKind kind) { return program::to_string(kind); }

bool is_text(arrow::Type::type id) { return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING; }

// The column as an operand of an Arrow kernel at length `n`: itself, or its
// one element as a scalar when it has to be repeated.
Result<arrow::Datum> operand(const ArrayPtr& array, std::size_t n) {
  // Relies on common_length: a column not at length n has exactly one row, and element 0 becomes a
  // scalar that the kernel repeats. A null row becomes a null scalar.
  if (static_cast<std::size_t>(array->length()) == n) return arrow::Datum(array);
  DORVIK_ARROW_ASSIGN(auto scalar, array->GetScalar(0));
  return arrow::Datum(std::move(scalar));
}

// The Arrow kernel `function` (which gives null where either side is null)
// over both columns at their common length.
Result<ArrayPtr> call_kernel(const char* function, BinaryOpKind kind, const ArrayPtr& left, const ArrayPtr& right) {
  DORVIK_ASSIGN_OR_RETURN(const std::size_t n, common_length(kind, static_cast<std::size_t>(left->length()),
                                                            static_cast<std::size_t>(right->length())));
  DORVIK_ASSIGN_OR_RETURN(auto lhs, operand(left, n));
  DORVIK_ASSIGN_OR_RETURN(auto rhs, operand(right, n));
  DORVIK_ARROW_ASSIGN(auto result, arrow::compute::CallFunction(function, {lhs, rhs}));
  return result.make_array();
}

Result<ArrayPtr> string_comparison(BinaryOpKind kind, const ArrayPtr& left, const ArrayPtr& right) {
  // Whether the strings are large is read from the left side alone, because binary_array only
  // calls this for equal types. Both sides are then checked to be that string class.
  const bool large = left->type_id() == arrow::Type::LARGE_STRING;
  const char* type = large ? "LargeUtf8" : "Utf8";
  auto viewable = [large](const arrow::Array& a) {
    return large ? dynamic_cast<const arrow::LargeStringArray*>(&a) != nullptr
                 : dynamic_cast<const arrow::StringArray*>(&a) != nullptr;
  };
  if (!viewable(*left)) {
    return fail(Error::reader(
        fmt::format("binary string comparison expected {} lhs, got {}", type, type_name(*left->type()))));
  }
  if (!viewable(*right)) {
    return fail(Error::reader(
        fmt::format("binary string comparison expected {} rhs, got {}", type, type_name(*right->type()))));
  }
  return call_kernel(kind == BinaryOpKind::Equals ? "equal" : "not_equal", kind, left, right);
}

// Strings never equal a column of another type: a column without nulls.
Result<ArrayPtr> unlike_types(BinaryOpKind kind, const ArrayPtr& left, const ArrayPtr& right) {
  DORVIK_ASSIGN_OR_RETURN(const std::size_t n, common_length(kind, static_cast<std::size_t>(left->length()),
                                                            static_cast<std::size_t>(right->length())));
  // Equals gives all false and NotEquals all true, null rows included. The lengths must still pass
  // common_length, so a 3-row string column against a 1-row integer column gives three values.
  const arrow::BooleanScalar value(kind == BinaryOpKind::NotEquals);
  DORVIK_ARROW_ASSIGN(auto out, arrow::MakeArrayFromScalar(value, static_cast<std::int64_t>(n)));
  return out;
}

Result<ArrayPtr> logical(BinaryOpKind kind, const ArrayPtr& left, const ArrayPtr& right) {
  // Both sides must be boolean arrays; anything else fails with the unsupported data type error.
  if (dynamic_cast<const arrow::BooleanArray*>(left.get()) == nullptr ||
      dynamic_cast<const arrow::BooleanArray*>(right.get()) == nullptr) {
    return fail(Error::unsupported_data_type());
  }
  // The plain (not Kleene) kernels: null wherever either side is null.
  return call_kernel(kind == BinaryOpKind::And ? "and" : "or", kind, left, right);
}

// Both columns brought to one length and compacted to the rows valid on
// both sides; a one-row side stands for every row.
struct Compacted {
  arrays::Validity validity;
  std::vector<float> lhs;
  std::vector<float> rhs;
};

// A broadcast side gets one validity for all n rows, taken from its single row, so a null one-row
// column makes every row null.
Result<arrays::Validity> validity_at(const arrow::Array& column, std::size_t n) {
  if (static_cast<std::size_t>(column.length()) == n) return arrays::validity_of(column);
  return arrays::uniform_validity(static_cast<std::int64_t>(n), column.IsValid(0));
}

Result<Compacted> numeric_inputs(BinaryOpKind kind, const arrow::Array& left, const arrow::Array& right) {
  // Non-numeric columns fail here with the bridge's message, before any lengths are compared.
  DORVIK_TRY(arrays::check_bridge(left));
  DORVIK_TRY(arrays::check_bridge(right));
  DORVIK_ASSIGN_OR_RETURN(const std::size_t n, common_length(kind, static_cast<std::size_t>(left.length()),
                                                            static_cast<std::size_t>(right.length())));
  DORVIK_ASSIGN_OR_RETURN(const auto lv, validity_at(left, n));
  DORVIK_ASSIGN_OR_RETURN(const auto rv, validity_at(right, n));
  Compacted out;
  // The combined validity drives both value extractions, so lhs and rhs have the same count, one
  // value per row valid on both sides. Example: left [1, null, 3] and right [2] give validity 101,
  // lhs [1, 3] and rhs [2, 2].
  DORVIK_ASSIGN_OR_RETURN(out.validity, arrays::both_valid(lv, rv));
  DORVIK_ASSIGN_OR_RETURN(out.lhs, arrays::valid_values(left, out.validity));
  DORVIK_ASSIGN_OR_RETURN(out.rhs, arrays::valid_values(right, out.validity));
  return out;
}

Result<ArrayPtr> arithmetic(BinaryOpKind kind, const ArrayPtr& left, const ArrayPtr& right) {
  // The result type is settled first, so operands without a float side fail before any values are
  // read.
  DORVIK_ASSIGN_OR_RETURN(auto type, result_type(kind, *left->type(), *right->type()));
  DORVIK_ASSIGN_OR_RETURN(auto inputs, numeric_inputs(kind, *left, *right));
  DORVIK_ASSIGN_OR_RETURN(auto results, tensor::run_binary(kind, inputs.lhs, inputs.rhs));
  return arrays::expand(type, inputs.validity, results);
}

}  // namespace

bool is_arithmetic(BinaryOpKind kind) {
  return kind == BinaryOpKind::Add || kind == BinaryOpKind::Sub || kind == BinaryOpKind::Mul ||
         kind == BinaryOpKind::Div;
}

Result<std::shared_ptr<arrow::DataType>> result_type(BinaryOpKind kind, const arrow::DataType& lhs,
                                                     const arrow::DataType& rhs) {
  // Example: Int32 with Float32 gives float32, Float32 with Float64 gives float64, and Int32 with
  // Int64 fails. Comparisons and logical operators give boolean.
  if (!is_arithmetic(kind)) return arrow::boolean();
  if (lhs.id() == arrow::Type::DOUBLE || rhs.id() == arrow::Type::DOUBLE) return arrow::float64();
  if (lhs.id() == arrow::Type::FLOAT || rhs.id() == arrow::Type::FLOAT) return arrow::float32();
  return fail(Error::reader(fmt::format("binary {} only supports float32/float64 for now", name(kind))));
}

Result<std::size_t> common_length(BinaryOpKind kind, std::size_t lhs, std::size_t rhs) {
  // Example: (5, 5), (1, 5) and (5, 1) all give 5, (1, 0) gives 0, and (3, 5) fails.
  if (lhs == rhs) return lhs;
  if (lhs == 1) return rhs;
  if (rhs == 1) return lhs;
  return fail(Error::reader(fmt::format(
      "binary {} currently requires equal column lengths or scalar broadcast: lhs={} rhs={}", name(kind), lhs, rhs)));
}

// Lengths are settled here, so each broadcast below sees a side of either one row or n rows.
Result<std::pair<MaskedF32, MaskedF32>> broadcast_numeric_inputs(BinaryOpKind kind, MaskedF32 left, MaskedF32 right) {
  DORVIK_ASSIGN_OR_RETURN(const std::size_t n, common_length(kind, left.size(), right.size()));
  auto lhs = arrays::broadcast_numeric_input(std::move(left), n);
  auto rhs = arrays::broadcast_numeric_input(std::move(right), n);
  return std::pair{std::move(lhs), std::move(rhs)};
}

// Returns nullopt alike for a column that is not boolean, an index outside [0, length), or a null
// row.
std::optional<bool> boolean_value(const arrow::Array& array, std::int64_t i) {
  const auto* booleans = dynamic_cast<const arrow::BooleanArray*>(&array);
  if (booleans == nullptr || i < 0 || i >= booleans->length() || booleans->IsNull(i)) return std::nullopt;
  return booleans->Value(i);
}

Result<ArrayPtr> binary_numeric_comparison_array(BinaryOpKind kind, const ArrayPtr& left, const ArrayPtr& right) {
  DORVIK_ASSIGN_OR_RETURN(auto inputs, numeric_inputs(kind, *left, *right));
  DORVIK_ASSIGN_OR_RETURN(auto results, tensor::run_binary(kind, inputs.lhs, inputs.rhs));
  // Null rows come out null, with a false data bit.
  return arrays::expand_booleans(inputs.validity, results);
}

Result<ArrayPtr> bool_comparison_array(BinaryOpKind kind, const ArrayPtr& left, const ArrayPtr& right) {
  if (dynamic_cast<const arrow::BooleanArray*>(left.get()) == nullptr ||
      dynamic_cast<const arrow::BooleanArray*>(right.get()) == nullptr) {
    return fail(Error::unsupported_data_type());
  }
  // The Arrow equal and not_equal kernels give null wherever either side is null.
  return call_kernel(kind == BinaryOpKind::Equals ? "equal" : "not_equal", kind, left, right);
}

Result<ArrayPtr> binary_array(BinaryOpKind kind, const ArrayPtr& left, const ArrayPtr& right) {
  switch (kind) {
    case BinaryOpKind::Add:
    case BinaryOpKind::Sub:
    case BinaryOpKind::Mul:
    case BinaryOpKind::Div:
      return arithmetic(kind, left, right);
    case BinaryOpKind::LesserThan:
    case BinaryOpKind::GreaterThan:
    case BinaryOpKind::LesserEquals:
    case BinaryOpKind::GreaterEquals:
      return binary_numeric_comparison_array(kind, left, right);
    case BinaryOpKind::Equals:
    case BinaryOpKind::NotEquals: {
      const auto& lt = *left->type();
      const auto& rt = *right->type();
      const bool same = lt.Equals(rt);
      // Equal text types compare as strings. Equal types, or two non-text types, compare as
      // booleans when both sides are boolean and otherwise go down the numeric path, where a type
      // outside the bridge fails in check_bridge. What remains is text against a different type,
      // Utf8 against LargeUtf8 included, which unlike_types answers.
      if (is_text(lt.id()) && same) return string_comparison(kind, left, right);
      if (same || (!is_text(lt.id()) && !is_text(rt.id()))) {
        if (lt.id() == arrow::Type::BOOL && rt.id() == arrow::Type::BOOL) return bool_comparison_array(kind, left, right);
        return binary_numeric_comparison_array(kind, left, right);
      }
      return unlike_types(kind, left, right);
    }
    case BinaryOpKind::And:
    case BinaryOpKind::Or:
      return logical(kind, left, right);
  }
  // Every listed case returns, so only a kind value outside these enumerators reaches this panic.
  dorvik_error::panic("unknown binary op kind");
}

}  // namespace vantu2::korvane_interop::binary
