/*
 * Runs an element-wise binary operation between the latest batches of two upstream ops and waits
 * until both have a batch. The side with more columns sets the output's width and field names.
 * Each output position pairs the matching column of each side, and a narrower side falls back to
 * its first column. The whole output schema is built from binary::result_type before any data is
 * computed. Each column is then produced by binary::binary_array, after mixed string widths are
 * evened out for equality. make_binary_op exposes the op to the factory.
 */
#include "vantu2/op/binary_op.hpp"

#include <arrow/api.h>
#include <arrow/compute/cast.h>

#include "vantu2/batch.hpp"
#include "vantu2/korvane_interop/binary.hpp"
#include "vantu2/op/factory.hpp"

namespace vantu2::op::binary_op {

using dorvik_error::Error;
using dorvik_error::fail;
namespace binary = korvane_interop::binary;

namespace {

// A side's operand column for output position `i`.
Result<std::shared_ptr<arrow::Array>> operand(const arrow::RecordBatch& side, int i) {
  // A side with no columns fails instead of broadcasting. With 3 columns on the left and 1 on the
  // right, output columns 0, 1 and 2 all use the right's column 0.
  if (side.num_columns() == 0) return fail(Error::reader("binary op requires at least one input column"));
  return side.column(i < side.num_columns() ? i : 0);
}

// Equality between a Utf8 and a LargeUtf8 column compares bytes, as between
// two columns of one width: the Utf8 side is widened to LargeUtf8.
Result<std::pair<std::shared_ptr<arrow::Array>, std::shared_ptr<arrow::Array>>> same_string_width(
    BinaryOpKind kind, std::shared_ptr<arrow::Array> l, std::shared_ptr<arrow::Array> r) {
  // Only Equals and NotEquals widen; other kinds, and string pairs of the same width, pass through
  // unchanged.
  if (kind != BinaryOpKind::Equals && kind != BinaryOpKind::NotEquals) return std::pair{std::move(l), std::move(r)};
  const auto lt = l->type_id();
  const auto rt = r->type_id();
  auto widen = [](const std::shared_ptr<arrow::Array>& a) -> Result<std::shared_ptr<arrow::Array>> {
    DORVIK_ARROW_ASSIGN(auto wide, arrow::compute::Cast(*a, arrow::large_utf8()));
    return wide;
  };
  // Only a mixed Utf8/LargeUtf8 pair changes: the Utf8 side is cast, the other side is kept as it
  // is.
  if (lt == arrow::Type::STRING && rt == arrow::Type::LARGE_STRING) {
    DORVIK_ASSIGN_OR_RETURN(l, widen(l));
  } else if (lt == arrow::Type::LARGE_STRING && rt == arrow::Type::STRING) {
    DORVIK_ASSIGN_OR_RETURN(r, widen(r));
  }
  return std::pair{std::move(l), std::move(r)};
}

}  // namespace

Result<std::optional<BatchList>> BinaryOpBatchOp::consume(const RuntimeDB& db) {
  const auto& left = db.latest(lhs_);
  const auto& right = db.latest(rhs_);
  if (!left || !right) return std::nullopt;
  // On equal column counts the left batch supplies the field names.
  const auto& wider = right->num_columns() > left->num_columns() ? *right : *left;
  const int width = wider.num_columns();

  arrow::FieldVector fields;
  fields.reserve(static_cast<std::size_t>(width));
  for (int i = 0; i < width; ++i) {
    DORVIK_ASSIGN_OR_RETURN(auto l, operand(*left, i));
    DORVIK_ASSIGN_OR_RETURN(auto r, operand(*right, i));
    DORVIK_ASSIGN_OR_RETURN(auto type, binary::result_type(kind_, *l->type(), *r->type()));
    // Every output field is nullable, whatever the inputs' nullability.
    fields.push_back(arrow::field(wider.schema()->field(i)->name(), std::move(type), /*nullable=*/true));
  }

  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(fields.size());
  // Both loops must resolve the same operand columns, or the schema built above would not match
  // the data.
  for (int i = 0; i < width; ++i) {
    DORVIK_ASSIGN_OR_RETURN(auto l, operand(*left, i));
    DORVIK_ASSIGN_OR_RETURN(auto r, operand(*right, i));
    DORVIK_ASSIGN_OR_RETURN(auto sides, same_string_width(kind_, std::move(l), std::move(r)));
    DORVIK_ASSIGN_OR_RETURN(auto column, binary::binary_array(kind_, sides.first, sides.second));
    columns.push_back(std::move(column));
  }
  DORVIK_ASSIGN_OR_RETURN(auto out, batch::make_batch(arrow::schema(std::move(fields)), std::move(columns)));
  return BatchList{std::move(out)};
}

}  // namespace vantu2::op::binary_op

namespace vantu2::op::factory {

// Each call builds a separate instance from the op's position and definition.
Result<StatefulBatchOpPtr> make_binary_op(std::size_t opref, const program::BinaryOp& op) {
  return std::make_unique<binary_op::BinaryOpBatchOp>(opref, op);
}

}  // namespace vantu2::op::factory
