/*
 * Keeps a shape as a list of dimension sizes, each paired with a stride expression in the index
 * variable z, plus element_stride_bits. Every constructor goes through row_major, so the last dim
 * moves fastest. add_dim and remove_dim edit dims and strides at the same index, which keeps the
 * two lists the same length. flatten_strides folds such a pair into one expression of a flat index
 * z.
 */
#include "korvane/shape/tracker.hpp"

#include <fmt/format.h>

#include <ostream>

#include "dorvik_error/panic.hpp"

namespace korvane::shape::tracker {

namespace {

// Prepends each dim, walking from last to first, so on an empty tracker the dims keep their order.
// Stride i is z times the product of the later dims: [2, 3, 4] gives strides [z*4*3, z*4, z].
void row_major(ShapeTracker& t, std::span<const Expression> dims) {
  Expression acc = expression::expr('z');
  for (std::size_t i = dims.size(); i-- > 0;) {
    t.dims.insert(0, dims[i]);
    t.strides.insert(0, acc);
    acc = acc * dims[i];
  }
}

std::string list_text(const DimList& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i].to_string();
  }
  out += "]";
  return out;
}

}  // namespace

// A single dimension of size n, whose stride is z.
ShapeTracker::ShapeTracker(std::size_t n) {
  const Expression d(n);
  row_major(*this, std::span<const Expression>(&d, 1));
}

ShapeTracker::ShapeTracker(std::span<const Expression> dims) { row_major(*this, dims); }

ShapeTracker::ShapeTracker(std::initializer_list<Expression> dims)
    : ShapeTracker(std::span<const Expression>(dims.begin(), dims.size())) {}

ShapeTracker::ShapeTracker(std::span<const std::size_t> dims) {
  const std::vector<Expression> exprs = shape::to_shape(dims);
  row_major(*this, exprs);
}

// Only the dims and element_stride_bits carry over. Strides set by earlier edits, such as a 0 from
// add_dim, are replaced by fresh row-major ones.
ShapeTracker ShapeTracker::contiguous() const {
  const std::vector<Expression> simplified = simplified_dims();
  ShapeTracker out{std::span<const Expression>(simplified)};
  out.element_stride_bits = element_stride_bits;
  return out;
}

// The product is combined with max(1), so it never goes below 1, and a dim of size 0 still reports
// 1.
Expression ShapeTracker::n_elements() const { return expression::product(dims.span()).max(1); }

void ShapeTracker::add_dim(std::size_t index, Expression dim) {
  // The index may equal the length, which appends the new dim at the end.
  if (index > dims.size()) {
    dorvik_error::panic(fmt::format("insertion index (is {}) should be <= len (is {})", index, dims.size()));
  }
  dims.insert(index, dim);
  // A stride of 0 means the new dim adds nothing to the flat index built by flatten_strides.
  strides.insert(index, Expression(0));
}

Expression ShapeTracker::remove_dim(std::size_t index) {
  if (index >= dims.size()) {
    dorvik_error::panic(fmt::format("index out of bounds: the len is {} but the index is {}", dims.size(), index));
  }
  strides.remove(index);
  return dims.remove(index);
}

std::vector<Expression> ShapeTracker::simplified_dims() const {
  std::vector<Expression> out;
  out.reserve(dims.size());
  for (const Expression& d : dims) out.push_back(d.simplify());
  return out;
}

std::vector<Expression> ShapeTracker::to_shape() const { return {dims.begin(), dims.end()}; }

std::string ShapeTracker::to_string() const {
  return fmt::format("ShapeTracker {{ dims: {}, strides: {}, element_stride_bits: {} }}", list_text(dims),
                     list_text(strides), element_stride_bits);
}

std::ostream& operator<<(std::ostream& os, const ShapeTracker& t) { return os << t.to_string(); }

}  // namespace korvane::shape::tracker

namespace korvane::shape {

using expression::Expression;

std::vector<Expression> to_shape(std::span<const std::size_t> dims) {
  std::vector<Expression> out;
  out.reserve(dims.size());
  for (std::size_t d : dims) out.emplace_back(d);
  return out;
}

std::vector<Expression> to_shape(std::size_t n) { return {Expression(n)}; }

std::vector<Expression> to_shape(const ShapeTracker& t) { return t.to_shape(); }

std::vector<std::size_t> to_axes(std::size_t axis) { return {axis}; }

std::vector<std::size_t> to_axes(std::span<const std::size_t> axes) { return {axes.begin(), axes.end()}; }

Expression flatten_strides(std::span<const Expression> dims, std::span<const Expression> strides) {
  // The dims and strides spans must be the same length, or this panics.
  if (dims.size() != strides.size()) {
    dorvik_error::panic(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", dims.size(),
                                    strides.size()));
  }
  const Expression z = expression::expr('z');
  Expression acc(1);
  Expression result(0);
  // Walks from the last dim while acc holds the product of the later dims. z/acc, wrapped by the
  // dim size for every dim but dim 0, is the index along dim i, and it replaces z in that dim's
  // stride. For dims [2, 3] and strides [z*3, z] this gives (z/1)%3 + (z/3)*3 before simplify.
  for (std::size_t i = dims.size(); i-- > 0;) {
    Expression idx = z / acc;
    if (i != 0) idx = idx % dims[i];
    result = result + strides[i].substitute('z', idx);
    acc = acc * dims[i];
  }
  return result.simplify();
}

}  // namespace korvane::shape
