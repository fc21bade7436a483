// Element-wise functions and the cumulative operation.

#include <vector>

#include "common.hpp"
#include "korvane/shape/tracker.hpp"

namespace korvane::frontend::tensor {

using detail::broadcast_constant;
using detail::unary_node;
using shape::expression::expr;

namespace {
// 1 / ln 2 and ln 2, rounded to single precision.
constexpr float kLog2E = 1.44269502f;
constexpr float kLn2 = 0.693147182f;
}  // namespace

// Each function adds one element-wise node; the result keeps this dtype over a contiguous shape.
GraphTensor GraphTensor::exp2() const { return unary_node<hlir::Exp2>(*this); }
GraphTensor GraphTensor::log2() const { return unary_node<hlir::Log2>(*this); }
GraphTensor GraphTensor::sqrt() const { return unary_node<hlir::Sqrt>(*this); }
GraphTensor GraphTensor::reciprocal() const { return unary_node<hlir::Recip>(*this); }

// e^x is computed as 2^(x * log2 e).
GraphTensor GraphTensor::exp() const {
  const GraphTensor scaled = *this * broadcast_constant(*this, kLog2E);
  return scaled.exp2();
}

// ln x is computed as log2 x * ln 2.
GraphTensor GraphTensor::log() const {
  const GraphTensor l = log2();
  return l * broadcast_constant(l, kLn2);
}

GraphTensor GraphTensor::neg() const { return *this * -1.0f; }

// Builds a running sum along axis in three steps: pad the front of the axis with n - 1 fill
// values, gather every length-n window, and sum each window. For example, [a, b, c] with fill 0
// pads to [0, 0, a, b, c], takes the windows [0,0,a], [0,a,b] and [a,b,c], and gives a, a+b,
// a+b+c. A nonzero fill is added into the early sums.
GraphTensor GraphTensor::cumop(std::size_t axis, float fill) const {
  const std::vector<Expression> d = dims();
  const std::size_t o = d.size();
  const Expression n = hlir::checks::at(d, axis);
  // An empty axis leaves nothing to sum: the result is this (empty) tensor.
  if (n == 0) return detail::contiguous_result(*this, id);
  graph::Graph& g = graph();
  const Expression z = expr('z');
  const Expression zero(0);
  const Expression one(1);

  // A. Pad the front of the axis with n - 1 elements by a clamped gather.
  std::vector<Expression> start(o, zero);
  // Only the chosen axis is padded, at its front; no dim gets back padding.
  std::vector<Expression> end(o, zero);
  start[axis] = n - one;
  std::vector<Expression> src_strides(o);
  std::vector<Expression> padded_dims(o);
  Expression acc = one;
  // Walks the dims from last to first so acc is the row-major stride of each dim. On the padded
  // axis the source index is z - (n-1) clamped at 0. With n = 3, padded positions 0 to 4 read
  // source elements 0, 0, 0, 1, 2.
  for (std::size_t i = o; i-- > 0;) {
    Expression idx = z;
    if (!(start[i] == 0)) idx = (z - start[i]).max(zero);
    if (!(end[i] == 0)) idx = idx.min(d[i] - one);
    src_strides[i] = idx * acc;
    acc = acc * d[i];
    // The padded axis grows from d to d + n - 1, for example from 3 to 5.
    padded_dims[i] = d[i] + start[i] + end[i];
  }
  const Expression source_index = shape::flatten_strides(padded_dims, src_strides);
  const GraphTensor index = g.iota(source_index, padded_dims);
  const GraphTensor gathered = gather(index);

  std::vector<Expression> masks(o);
  for (std::size_t i = 0; i < o; ++i) {
    Expression m = one;
    // The mask is 1 on real data, where z >= start, and 0 on the front padding.
    if (!(start[i] == 0)) m = m * z.gte(start[i]);
    if (!(end[i] == 0)) m = m * z.lt(start[i] + d[i]);
    masks[i] = m;
  }
  acc = one;
  Expression mask_expr = one;
  // Splits the flat index z into one coordinate per dim: z / acc, taken modulo the padded dim
  // except for the outermost dim.
  for (std::size_t i = o; i-- > 0;) {
    Expression idx = z / acc;
    if (i != 0) idx = idx % padded_dims[i];
    mask_expr = mask_expr * masks[i].substitute('z', idx);
    acc = acc * padded_dims[i];
  }
  mask_expr = mask_expr.simplify();
  // Multiplying by the mask zeroes the clamped copies in the padding. A nonzero fill then puts
  // fill * (1 - mask) there.
  const GraphTensor mask = g.iota(mask_expr, padded_dims).cast(dtype);
  GraphTensor padded = gathered * mask;
  if (fill != 0.0f) {
    const GraphTensor filler = (1.0f - mask) * fill;
    padded = padded + filler;
  }

  // B. Cut windows of length n along the axis.
  const std::vector<Expression> pdims = padded.dims();
  // The window is n long on the axis and 1 on every other dim, with step and dilation 1.
  std::vector<Expression> kernel(o, one);
  kernel[axis] = n;
  const std::vector<Expression> steps(o, one);
  const std::vector<Expression> dilation(o, one);
  if (kernel.size() != pdims.size()) {
    hlir::checks::assert_eq_failed("Kernel must be same number of dimensions as tensor!", std::to_string(kernel.size()),
                                   std::to_string(pdims.size()));
  }
  if (steps.size() != pdims.size()) {
    hlir::checks::assert_eq_failed("Strides must be same number of dimensions as tensor!", std::to_string(steps.size()),
                                   std::to_string(pdims.size()));
  }
  if (dilation.size() != pdims.size()) {
    hlir::checks::assert_eq_failed("Dilation must be same number of dimensions as tensor!",
                                   std::to_string(dilation.size()), std::to_string(pdims.size()));
  }
  // Row-major strides of the padded tensor.
  std::vector<Expression> row_strides(o);
  acc = one;
  for (std::size_t j = o; j-- > 0;) {
    row_strides[j] = acc;
    acc = acc * pdims[j];
  }
  std::vector<Expression> window_dims;
  std::vector<Expression> window_strides;
  for (std::size_t j = 0; j < o; ++j) {
    // Window count per dim is (p - (dilation*(k-1) + 1)) / step + 1. On the axis p = d + n - 1 and
    // k = n, which gives d; every other dim keeps its size.
    window_dims.push_back((((pdims[j] - (dilation[j] * (kernel[j] - one) + one)) / steps[j]) + one).simplify());
  }
  // The gather index spans 2o dims: the first o pick a window's start, the last o pick an offset
  // inside it.
  for (std::size_t j = 0; j < o; ++j) window_dims.push_back(kernel[j]);
  for (std::size_t j = 0; j < o; ++j) window_strides.push_back(z * steps[j] * row_strides[j]);
  for (std::size_t j = 0; j < o; ++j) window_strides.push_back(z * dilation[j] * row_strides[j]);
  const Expression window_index = shape::flatten_strides(window_dims, window_strides).simplify();
  const GraphTensor window_index_t = g.iota(window_index, window_dims);
  GraphTensor windows = padded.gather(window_index_t);

  // C. Sum each window.
  for (std::size_t p = 2 * o; p-- > o;) {
    if (p == o + axis) continue;
    windows = windows.squeeze(p);
  }
  return windows.sum(o);
}

}  // namespace korvane::frontend::tensor
