// Broadcasting, gathering and squeezing.

#include "common.hpp"

namespace korvane::frontend::tensor {

// Each dim is appended after all the existing ones, in order. For example, dims [2, 3] extended
// with [4] become [2, 3, 4]. No node is added; only the shape of the copy changes.
GraphTensor GraphTensor::expand_rhs(std::span<const Expression> dims_to_add) const {
  GraphTensor out = *this;
  for (const Expression& d : dims_to_add) out.shape.add_dim(out.shape.dims.size(), d);
  return out;
}

GraphTensor GraphTensor::expand_rhs(const ShapeTracker& other) const { return expand_rhs(other.dims.span()); }

// Indexes must be Int. The node's inputs are the index tensor first, then this one. The result has
// the index tensor's contiguous shape and this tensor's dtype.
GraphTensor GraphTensor::gather(const GraphTensor& indexes) const {
  if (indexes.dtype != DType::Int) {
    hlir::checks::assert_eq_failed("Gather indexes must have an integer dtype!", dtype::name(indexes.dtype),
                                   dtype::name(DType::Int));
  }
  auto op = std::make_unique<hlir::Gather>();
  op->input_shapes = {indexes.shape, shape};
  const NodeIndex node = indexes.graph().add_op(std::move(op), {indexes.id, id});
  GraphTensor out;
  out.shape = indexes.shape.contiguous();
  out.id = node;
  out.graph_ref = indexes.graph_ref;
  out.dtype = dtype;
  return out;
}

// Only a size-1 dim may be removed. Only the copied shape changes, and no node is added.
GraphTensor GraphTensor::squeeze(std::size_t axis) const {
  const Expression& dim = shape.dims.at(axis);
  if (!(dim == 1)) hlir::checks::assert_eq_failed("Only dimensions of size 1 can be squeezed!", dim.to_string(), "1");
  GraphTensor out = *this;
  out.shape.remove_dim(axis);
  return out;
}

}  // namespace korvane::frontend::tensor
