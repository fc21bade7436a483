// Casts and integer sequences.

#include "common.hpp"

namespace korvane::frontend::tensor {

// A cast to the same dtype returns this handle without adding a node.
GraphTensor GraphTensor::cast(DType to) const {
  if (dtype == to) return *this;
  // The element count is kept at 1 or more, so a handle with no dims still casts one element.
  const Expression size = shape::expression::stride_filtered_product(shape.dims.span(), shape.strides.span()).max(1);
  const NodeIndex node = graph().add_op(std::make_unique<hlir::Cast>(size, to), {id});
  GraphTensor out = *this;
  // The element stride follows the target dtype's bit width.
  out.shape.element_stride_bits = dtype::bit_width(to);
  out.dtype = to;
  out.id = node;
  return out;
}

}  // namespace korvane::frontend::tensor

namespace korvane::graph {

// Adds an input-less Iota node over the product of the shape's dims. The expression and that range
// are simplified first, and the result is an Int tensor with exactly the given dims.
frontend::tensor::GraphTensor Graph::iota(Expression expr, std::span<const Expression> shape) {
  const Expression e = expr.simplify();
  const Expression range = shape::expression::product(shape).simplify();
  const NodeIndex node = add_op(std::make_unique<hlir::Iota>(e, range));
  frontend::tensor::GraphTensor out;
  out.shape = ShapeTracker(shape);
  out.id = node;
  out.graph_ref = this;
  out.dtype = DType::Int;
  return out;
}

frontend::tensor::GraphTensor Graph::iota(Expression expr, std::initializer_list<Expression> shape) {
  // Forwards the braced list to the span overload.
  return iota(expr, std::span<const Expression>(shape.begin(), shape.size()));
}

}  // namespace korvane::graph
