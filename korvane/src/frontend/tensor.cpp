/*
 * Basic handle accessors: copying the dims, reaching the owning graph, and marking a tensor as a
 * graph output.
 */
#include "korvane/frontend/tensor.hpp"

#include "../hlir/checks.hpp"
#include "korvane/hlir/ops.hpp"

namespace korvane::frontend::tensor {

std::vector<Expression> GraphTensor::dims() const { return {shape.dims.begin(), shape.dims.end()}; }

graph::Graph& GraphTensor::graph() const {
  // A handle without a graph fails through unwrap_none.
  if (graph_ref == nullptr) hlir::checks::unwrap_none();
  return *graph_ref;
}

GraphTensor GraphTensor::output() const {
  graph().add_op(std::make_unique<hlir::Output>(id), {id});
  return *this;
}

}  // namespace korvane::frontend::tensor
