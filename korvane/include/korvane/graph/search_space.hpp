#pragma once

// Building the search space of a finished tensor graph: the nineteen operator
// templates, the split into chunks at graph breaks, the rule program of each
// chunk (or of the whole graph when there is one chunk), the two engine
// passes once per group of chunks whose programs agree, and the pruned
// e-graphs, chunks, groups and templates stored in the `Graph` for the
// search.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/graph/graph.hpp"
#include "korvane/op/op.hpp"
#include "korvane/shape/tracker.hpp"

namespace korvane::graph {

// A graph break: cuts the graph into chunks. It has exactly one operand and
// carries the shape of the value that crosses it. Nothing in the system adds
// one; graphs built by hand may.
struct GraphBreak final : op::HLIROp {
  ShapeTracker shape;

  GraphBreak() = default;
  explicit GraphBreak(ShapeTracker shape_) : shape(std::move(shape_)) {}

  std::string debug() const override;
  std::string display() const override { return "GraphBreak"; }
  std::string_view type_name() const override { return "GraphBreak"; }
  // A break belongs to no chunk and is never written into a program: an
  // invariant failure.
  std::string to_eqsat(std::span<const op::EqsatInput> inputs) const override;
};

using OpTemplates = std::vector<std::shared_ptr<op::EqsatOp>>;

// One default-valued template of each operator kind the rule engine knows,
// in this order: Input, Output, CustomOpKind, Constant, Cast, Iota, Exp2,
// Log2, Sin, Recip, Sqrt, Add, Mul, Mod, LessThan, Gather, Scatter,
// SumReduce, MaxReduce.
OpTemplates make_op_templates();

// The sort names of the templates, in order, when `templates` hold the
// kinds of `make_op_templates` in its order (the names are computed once per
// process); nothing for any other list.
const std::vector<std::string>* standard_template_names(std::span<const std::shared_ptr<op::EqsatOp>> templates);

// Fills `egraphs`, `chunks`, `chunk_groups` and `op_templates` of the graph.
// A graph without breaks is one chunk in one group and prints nothing; with
// breaks the split and groups lines go to standard output. Every failure is
// an invariant failure (an engine error carries its text).
void build_search_space(Graph& graph);

// The chunks of the graph: one when it holds no graph break, else one more
// than there are breaks. A cycle (looked for only when there are breaks):
// "HLIR graph has a cycle: {}"; a break without operand: "GraphBreak must
// have exactly one input".
std::vector<SubgraphDescriptor> split_at_graph_breaks(const Graph& graph);

// Groups the chunks by normalised program hash, prints the groups line, runs
// the engine once per group on its representative's program and stores
// `chunk_groups` and `egraphs`.
void build_grouped_egraphs(Graph& graph, const std::vector<SubgraphDescriptor>& chunks, const OpTemplates& ops,
                           bool cleanup);

}  // namespace korvane::graph
