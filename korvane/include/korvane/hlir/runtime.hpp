#pragma once

// The native interpreter of lowered tensor graphs, in single precision. The
// search loads the chosen lowering into it (`load_llir`); a column kernel then
// fills the inputs (`set_data`), runs the graph once (`execute`) and copies
// the result out (`get_f32`).

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "korvane/graph/stable_graph.hpp"
#include "korvane/hlir/native_data.hpp"
#include "korvane/hlir/native_op.hpp"
#include "korvane/op/op.hpp"

namespace korvane::frontend::tensor {
struct GraphTensor;
}  // namespace korvane::frontend::tensor

namespace korvane::hlir {

using graph::NodeIndex;

class NativeRuntime final : public op::Runtime {
 public:
  NativeRuntime() = default;

  // Always (0, "0 ms").
  std::pair<std::size_t, std::string> profile(const op::LLIRGraph& llir, const DynMap& dyn_map,
                                              std::size_t trials) override;

  // Replaces `graph` with one rebuilt from `llir`: native kernels are shared,
  // `Input` and `Output` nodes copied; nodes keep their slot order and every
  // edge its operand position. `buffers` is kept.
  void load_llir(const op::LLIRGraph& llir) override;

  // Stores `values` as the F32 buffer of the first `Input` node (lowest index)
  // whose `node` field is the tensor's id. No such node: the invariant failure
  // "{} is not an Input node in the graph".
  void set_data(const frontend::tensor::GraphTensor& tensor, std::vector<float> values);
  void set_data(NodeIndex tensor_id, std::vector<float> values);

  // Runs every node once in topological order; afterwards only the buffers
  // of `Output` nodes remain.
  void execute(const DynMap& dyn_map) override;

  // The F32 buffer of the first `Output` node delivering tensor-graph node
  // `id`. No such node or no buffer: invariant failure; a buffer of another
  // variant: invariant failure.
  const std::vector<float>& get_f32(NodeIndex id) const;

  graph::StableGraph<std::shared_ptr<NativeOp>> graph;
  absl::flat_hash_map<NodeIndex, NativeData> buffers;
};

}  // namespace korvane::hlir
