// Arithmetic and comparisons between tensors and with scalars.

#include "common.hpp"

namespace korvane::frontend::tensor {

using detail::add_binary_node;
using detail::broadcast_constant;
using detail::contiguous_result;

// The scalar becomes a broadcast constant node with this tensor's dims and dtype, and the
// tensor-tensor operator then does the work.
GraphTensor GraphTensor::operator+(float v) const { return *this + broadcast_constant(*this, v); }

GraphTensor GraphTensor::operator*(float v) const { return *this * broadcast_constant(*this, v); }

// v - x is computed as (-x) + v, with negation done as a multiplication by -1.
GraphTensor operator-(float v, const GraphTensor& x) { return x.neg() + v; }

// Only the dtypes are compared here, not the dims. A mismatch panics; otherwise the result takes
// this operand's contiguous shape.
GraphTensor GraphTensor::operator+(const GraphTensor& b) const {
  if (dtype != b.dtype) {
    dorvik_error::panic(
        fmt::format("Dtypes must match to add tensors. Got {} and {}", dtype::name(dtype), dtype::name(b.dtype)));
  }
  return contiguous_result(*this, add_binary_node<hlir::Add>(*this, b));
}

GraphTensor GraphTensor::operator*(const GraphTensor& b) const {
  if (dtype != b.dtype) {
    dorvik_error::panic(fmt::format("Dtypes must match to multiply tensors. Got {} and {}", dtype::name(dtype),
                                    dtype::name(b.dtype)));
  }
  return contiguous_result(*this, add_binary_node<hlir::Mul>(*this, b));
}

// Subtraction is a + (-b), so operator+ enforces the dtype rule.
GraphTensor GraphTensor::operator-(const GraphTensor& b) const {
  const GraphTensor negated = b.neg();
  return *this + negated;
}

// Division is a * (1/b), with the reciprocal taken as its own element-wise node.
GraphTensor GraphTensor::operator/(const GraphTensor& b) const {
  const GraphTensor inverse = b.reciprocal();
  return *this * inverse;
}

// Divides by a symbolic size. An Iota node over a range of 1 yields a single Int element holding
// the size; it is cast to this dtype and broadcast to this shape before the division.
GraphTensor GraphTensor::operator/(const Expression& size) const {
  graph::Graph& g = graph();
  const NodeIndex node = g.add_op(std::make_unique<hlir::Iota>(size, Expression(1)));
  const GraphTensor divisor = detail::scalar_handle(&g, node, DType::Int).cast(dtype).expand_rhs(shape);
  return *this / divisor;
}

// Dims and dtypes must both match. The result is Bool, with its element stride set to 8 bits, over
// this operand's contiguous shape.
GraphTensor GraphTensor::lt(const GraphTensor& b) const {
  if (!(shape.dims == b.shape.dims)) {
    hlir::checks::assert_eq_failed("Dims must match to lt tensors.", detail::dims_text(shape.dims.span()),
                                   detail::dims_text(b.shape.dims.span()));
  }
  if (dtype != b.dtype) {
    hlir::checks::assert_eq_failed(
        fmt::format("Dtypes must match to compare tensors. Got {} and {}", dtype::name(dtype), dtype::name(b.dtype)),
        dtype::name(dtype), dtype::name(b.dtype));
  }
  GraphTensor out = contiguous_result(*this, add_binary_node<hlir::LessThan>(*this, b));
  out.shape.element_stride_bits = 8;
  out.dtype = DType::Bool;
  return out;
}

// a > b is b < a, with the operands swapped.
GraphTensor GraphTensor::gt(const GraphTensor& b) const { return b.lt(*this); }

namespace {

// 1 - [flag], computed in F32 and cast back to Bool.
GraphTensor one_minus(const GraphTensor& flag) {
  // Maps a 0/1 flag to its complement: 1 gives -1 + 1 = 0, and 0 gives 1.
  const GraphTensor as_f32 = flag.cast(DType::F32);
  const GraphTensor negated = as_f32 * -1.0f;
  const GraphTensor plus_one = negated + 1.0f;
  return plus_one.cast(DType::Bool);
}

// [a < b] + [b < a] in F32.
GraphTensor either_less(const GraphTensor& a, const GraphTensor& b) {
  // For ordered values at most one strict comparison holds, so the sum is 1 where a and b differ
  // and 0 where they are equal.
  const GraphTensor ab = a.lt(b).cast(DType::F32);
  const GraphTensor ba = b.lt(a).cast(DType::F32);
  return ab + ba;
}

}  // namespace

// a >= b is not (a < b), and a <= b is not (b < a).
GraphTensor GraphTensor::ge(const GraphTensor& b) const { return one_minus(lt(b)); }

GraphTensor GraphTensor::le(const GraphTensor& b) const { return one_minus(b.lt(*this)); }

// Equality is the complement of "differs". ne returns the F32 sum directly, with no cast to Bool.
GraphTensor GraphTensor::eq(const GraphTensor& b) const { return one_minus(either_less(*this, b)); }

GraphTensor GraphTensor::ne(const GraphTensor& b) const { return either_less(*this, b); }

}  // namespace korvane::frontend::tensor
