/*
 * Builds and runs small compiled korvane graphs over float vectors. run_unary, run_binary and
 * run_reduce each hand their inputs and a lambda that picks the graph operation to run_graph,
 * which compiles a new graph on every call and returns the output as floats. CumsumGraph instead
 * compiles one running-sum graph of a fixed length when it is built. It keeps the graph, its two
 * tensors and the runtime together in a heap-held State, so that run can feed it fresh data of
 * that length many times.
 */
#include "vantu2/korvane_interop/tensor.hpp"

#include <span>

#include "dorvik_error/panic.hpp"
#include "korvane/frontend/tensor.hpp"
#include "korvane/graph/graph.hpp"
#include "korvane/graph/search.hpp"
#include "korvane/graph/search_space.hpp"
#include "korvane/hlir/runtime.hpp"

namespace vantu2::korvane_interop::tensor {

namespace {

using korvane::dtype::DType;
using korvane::frontend::GraphTensor;
using Kind = program::BinaryOpKind;
using UnaryTag = program::UnaryOpKind::Tag;
using ReduceTag = program::ReduceKind::Tag;

// The fixed call sequence: a fresh graph with one input of each list's size
// (in order), the computation `build` makes of the inputs, its output, the
// search space, a search of limit 1 into a new runtime, the inputs' data, one
// execution and a copy of the output buffer. Graph and runtime end with the
// call; a failure inside is an invariant failure of the compiler.
template <class Build>
std::vector<float> run_graph(std::span<const std::vector<float>* const> inputs, Build build) {
  korvane::graph::Graph graph;
  std::vector<GraphTensor> tensors;
  tensors.reserve(inputs.size());
  // The inputs are unnamed and sized from each vector, so a tensor's position in `tensors` is its
  // input's position in `inputs`, and build indexes them that way.
  for (const auto* values : inputs) tensors.push_back(graph.named_tensor("", values->size()));
  const GraphTensor result = build(tensors).output();
  korvane::graph::build_search_space(graph);
  // The runtime comes out of the search, so input data can only be set after this step.
  auto runtime = korvane::graph::search(graph, korvane::hlir::NativeRuntime(), 1);
  for (std::size_t i = 0; i < inputs.size(); ++i) runtime.set_data(tensors[i], *inputs[i]);
  runtime.execute(graph.dyn_map);
  return runtime.get_f32(result.id);
}

}  // namespace

// input and result are tensors of this graph, and runtime was found for it, so the four are only
// meaningful together.
struct CumsumGraph::State {
  korvane::graph::Graph graph;
  GraphTensor input;
  GraphTensor result;
  korvane::hlir::NativeRuntime runtime;
  // The fixed input size; run panics on any other size.
  std::size_t length = 0;
};

// The same compile steps run_graph takes (input tensor, cumulative op along axis 0 from 0.0,
// search space, limit-1 search), done once and kept for reuse.
CumsumGraph::CumsumGraph(std::size_t length) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.length = length;
  s.input = s.graph.named_tensor("", length);
  s.result = s.input.cumop(0, 0.0F).output();
  korvane::graph::build_search_space(s.graph);
  s.runtime = korvane::graph::search(s.graph, korvane::hlir::NativeRuntime(), 1);
}

CumsumGraph::~CumsumGraph() = default;

std::size_t CumsumGraph::length() const { return state_->length; }

// A wrong length panics rather than returning an error, so callers must pad or trim the input to
// exactly length() values.
const std::vector<float>& CumsumGraph::run(std::vector<float> values) {
  State& s = *state_;
  if (values.size() != s.length) dorvik_error::panic("running-sum graph input of the wrong length");
  s.runtime.set_data(s.input, std::move(values));
  s.runtime.execute(s.graph.dyn_map);
  return s.runtime.get_f32(s.result.id);
}

// Only Neg and Cumsum have a computation; any other tag panics during the graph build instead of
// returning an error.
Result<std::vector<float>> run_unary(UnaryTag kind, const std::vector<float>& values) {
  const std::vector<float>* inputs[] = {&values};
  return run_graph(inputs, [kind](const std::vector<GraphTensor>& t) {
    switch (kind) {
      case UnaryTag::Neg: return t[0].neg();
      case UnaryTag::Cumsum: return t[0].cumop(0, 0.0F);
      default: dorvik_error::panic("unary kind without a tensor computation");
    }
  });
}

// Arithmetic kinds yield f32 directly. Comparison kinds yield a mask that is cast so it can be
// read back like every other result.
Result<std::vector<float>> run_binary(Kind kind, const std::vector<float>& lhs, const std::vector<float>& rhs) {
  const std::vector<float>* inputs[] = {&lhs, &rhs};
  return run_graph(inputs, [kind](const std::vector<GraphTensor>& t) {
    const GraphTensor& a = t[0];
    const GraphTensor& b = t[1];
    switch (kind) {
      case Kind::Add: return a + b;
      case Kind::Sub: return a - b;
      case Kind::Mul: return a * b;
      case Kind::Div: return a / b;
      // The runtime reads back F32 buffers only; `ne` is one already.
      case Kind::LesserThan: return a.lt(b).cast(DType::F32);
      case Kind::GreaterThan: return a.gt(b).cast(DType::F32);
      case Kind::LesserEquals: return a.le(b).cast(DType::F32);
      case Kind::GreaterEquals: return a.ge(b).cast(DType::F32);
      case Kind::Equals: return a.eq(b).cast(DType::F32);
      case Kind::NotEquals: return a.ne(b).cast(DType::F32);
      default: dorvik_error::panic("binary kind without a tensor computation");
    }
  });
}

// Each reduction runs along axis 0 of the single input and yields one value; a tag without a case
// here, such as Count, panics.
Result<std::vector<float>> run_reduce(ReduceTag kind, const std::vector<float>& values) {
  const std::vector<float>* inputs[] = {&values};
  return run_graph(inputs, [kind](const std::vector<GraphTensor>& t) {
    switch (kind) {
      case ReduceTag::Sum: return t[0].sum(0);
      case ReduceTag::Product: return t[0].prod(0);
      case ReduceTag::Mean: return t[0].mean(0);
      case ReduceTag::Stdev: return t[0].var_options(0, 0).sqrt();  // population
      case ReduceTag::Min: return t[0].min(0);
      case ReduceTag::Max: return t[0].max(0);
      default: dorvik_error::panic("reduction without a tensor computation");
    }
  });
}

}  // namespace vantu2::korvane_interop::tensor
