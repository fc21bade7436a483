// Reductions along axes and the expansions built on them.

#include <vector>

#include "common.hpp"

namespace korvane::frontend::tensor {

namespace {

template <typename K>
GraphTensor reduce(const GraphTensor& x, std::span<const std::size_t> axes_in) {
  NodeIndex current = x.id;
  ShapeTracker shape = x.shape;
  std::vector<std::size_t> axes(axes_in.begin(), axes_in.end());
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const std::size_t a = axes[i];
    auto op = std::make_unique<K>();
    op->dim = a;
    op->input_shape = shape;
    current = x.graph().add_op(std::move(op), {current});
    shape.remove_dim(a);
    shape = shape.contiguous();
    for (std::size_t& later : axes) {
      if (later > a) --later;
    }
  }
  GraphTensor out;
  out.shape = shape.contiguous();
  out.id = current;
  out.graph_ref = x.graph_ref;
  out.dtype = x.dtype;
  return out;
}

// The product of the dims at the given axes, as they are.
Expression dims_product(const GraphTensor& x, std::span<const std::size_t> axes) {
  std::vector<Expression> picked;
  picked.reserve(axes.size());
  for (std::size_t a : axes) picked.push_back(x.shape.dims.at(a));
  return shape::expression::product(picked);
}

}  // namespace

GraphTensor GraphTensor::sum(std::span<const std::size_t> axes) const { return reduce<hlir::SumReduce>(*this, axes); }
GraphTensor GraphTensor::sum(std::size_t axis) const { return sum({axis}); }
GraphTensor GraphTensor::max(std::span<const std::size_t> axes) const { return reduce<hlir::MaxReduce>(*this, axes); }
GraphTensor GraphTensor::max(std::size_t axis) const { return max({axis}); }

// min is -max(-x), which reuses MaxReduce.
GraphTensor GraphTensor::min(std::size_t axis) const {
  const GraphTensor negated = neg();
  const GraphTensor largest = negated.max(axis);
  return largest.neg();
}

GraphTensor GraphTensor::mean(std::size_t axis) const {
  const std::size_t axes[] = {axis};
  // n is the size of the reduced axis, read before summing. Dividing by it goes through the
  // Expression overload of operator/.
  const Expression n = dims_product(*this, axes);
  const GraphTensor total = sum(axis);
  return total / n;
}

// The product is exp of the summed logs, so it goes through log2 and exp2 nodes.
GraphTensor GraphTensor::prod(std::size_t axis) const {
  const GraphTensor logs = log();
  const GraphTensor total = logs.sum(axis);
  return total.exp();
}

GraphTensor GraphTensor::var_options(std::size_t axis, std::size_t correction) const {
  const std::size_t axes[] = {axis};
  const Expression n = dims_product(*this, axes);
  const GraphTensor total = sum(axis);
  GraphTensor m = total / n;
  // The mean must have lost exactly one dim before that axis is put back.
  if (m.shape.dims.size() + 1 != shape.dims.size()) {
    hlir::checks::assert_eq_failed("", std::to_string(m.shape.dims.size() + 1), std::to_string(shape.dims.size()));
  }
  // Restores the axis with its original size so the mean lines up with this tensor for the
  // subtraction.
  m.shape.add_dim(axis, shape.dims.at(axis));
  const GraphTensor d = *this - m;
  const GraphTensor q = d * d;
  const GraphTensor s = q.sum(axis);
  // For example, correction 1 on an axis of size 5 divides the sum of squared deviations by 4.
  return s / (n - Expression(correction));
}

}  // namespace korvane::frontend::tensor
