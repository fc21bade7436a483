#pragma once

// `GraphTensor`: the small copyable handle to one node of a tensor graph, with
// the shape and element type of the node's value as this handle sees it, and
// the front-end operations that add primitive operator nodes to the graph.
//
// Every operation takes its operands by value, adds its nodes to the graph of
// its first operand (node order is part of the behaviour: the rule program
// lists nodes in a topological order that takes the lowest index first) and
// returns a new handle. Failures are invariant failures
// (`dorvik_error::Panic`).

#include <cstddef>
#include <initializer_list>
#include <span>
#include <vector>

#include "korvane/graph/graph.hpp"
#include "korvane/shape/dtype.hpp"
#include "korvane/shape/expression.hpp"
#include "korvane/shape/tracker.hpp"

namespace korvane::frontend::tensor {

using dtype::DType;
using graph::NodeIndex;
using shape::ShapeTracker;
using shape::expression::Expression;

struct GraphTensor {
  ShapeTracker shape;
  NodeIndex id = 0;
  graph::Graph* graph_ref = nullptr;
  DType dtype = DType::F32;

  // The shape's dims as they are.
  std::vector<Expression> dims() const;
  // The owning graph; a handle without one is an invariant failure.
  graph::Graph& graph() const;
  // Adds an `Output` node reading this node and returns this same handle.
  GraphTensor output() const;

  friend bool operator==(const GraphTensor&, const GraphTensor&) = default;

  // --- Element-wise operations ------------------------------------------

  // No node when the dtype already matches; else one `Cast` node. The view
  // keeps its dims and strides.
  GraphTensor cast(DType to) const;

  GraphTensor exp2() const;
  GraphTensor log2() const;
  GraphTensor sqrt() const;
  GraphTensor reciprocal() const;
  // 2^(x * 1.44269502)
  GraphTensor exp() const;
  // log2(x) * 0.693147182
  GraphTensor log() const;
  // x * -1
  GraphTensor neg() const;
  GraphTensor operator-() const { return neg(); }

  GraphTensor operator+(float v) const;
  GraphTensor operator*(float v) const;
  friend GraphTensor operator-(float v, const GraphTensor& x);

  // Two tensors of one dtype; the result takes the first operand's dims.
  GraphTensor operator+(const GraphTensor& b) const;
  GraphTensor operator-(const GraphTensor& b) const;
  GraphTensor operator*(const GraphTensor& b) const;
  GraphTensor operator/(const GraphTensor& b) const;
  // Division by a symbolic size: x * (1 / S).
  GraphTensor operator/(const Expression& size) const;

  // Comparisons; all but `ne` give Bool tensors, `ne` gives F32 (1.0 where the
  // values differ, 0.0 elsewhere).
  GraphTensor lt(const GraphTensor& b) const;
  GraphTensor gt(const GraphTensor& b) const;
  GraphTensor ge(const GraphTensor& b) const;
  GraphTensor le(const GraphTensor& b) const;
  GraphTensor eq(const GraphTensor& b) const;
  GraphTensor ne(const GraphTensor& b) const;

  // This view with every dim of `shape` appended as a broadcast dim.
  GraphTensor expand_rhs(std::span<const Expression> shape) const;
  GraphTensor expand_rhs(const ShapeTracker& shape) const;

  // --- Reductions and composite operations ------------------------------

  GraphTensor sum(std::size_t axis) const;
  GraphTensor sum(std::span<const std::size_t> axes) const;
  GraphTensor sum(std::initializer_list<std::size_t> axes) const {
    return sum(std::span<const std::size_t>(axes.begin(), axes.size()));
  }
  GraphTensor max(std::size_t axis) const;
  GraphTensor max(std::span<const std::size_t> axes) const;
  GraphTensor max(std::initializer_list<std::size_t> axes) const {
    return max(std::span<const std::size_t>(axes.begin(), axes.size()));
  }
  GraphTensor min(std::size_t axis) const;
  GraphTensor mean(std::size_t axis) const;
  GraphTensor prod(std::size_t axis) const;
  // The variance with the given correction (0: population, 1: sample).
  GraphTensor var_options(std::size_t axis, std::size_t correction) const;
  // The cumulative sum along `axis`; `fill` is the value assumed before the
  // first element.
  GraphTensor cumop(std::size_t axis, float fill) const;
  // This tensor's elements read at `indexes` (an Int tensor).
  GraphTensor gather(const GraphTensor& indexes) const;
  // This view without the dim of size 1 at `axis`.
  GraphTensor squeeze(std::size_t axis) const;
};

}  // namespace korvane::frontend::tensor

namespace korvane::frontend {
using tensor::GraphTensor;
}  // namespace korvane::frontend
