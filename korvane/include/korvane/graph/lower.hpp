#pragma once

// Lowering one choice set over a pruned e-graph to a low-level graph: the
// e-nodes the choice makes reachable from the root are found, every reachable
// operator e-node of sort `IR` is rebuilt through its kind's template
// (`EqsatOp::extract`), and the operators are connected in operand order.

#include <memory>
#include <span>

#include "korvane/eqsat_utils/extract.hpp"
#include "korvane/eqsat_utils/serialized.hpp"
#include "korvane/graph/choice_set.hpp"
#include "korvane/graph/stitch.hpp"
#include "korvane/op/op.hpp"

namespace korvane::eqsat_utils {

// `choice` is consumed. `remap` (custom-operator id remap of a
// non-representative chunk) may be null. The caches are handed to every
// `extract` and keep what they were given, also after a failure.
//
// Every failure is an invariant failure: lookups of ids a map does not hold,
// positional failures (empty roots, an `Op` with fewer than two children, a
// kind class without members, an `ICons` with fewer than two children, a
// custom-operator id out of range), an unreadable custom-operator id, an `Op`
// kind without a template ("not implemented: {} extraction not
// implemented!"), "Source enode {} not found in enode_to_node map during edge
// placement", "Destination enode {} not found in enode_to_node map during
// edge placement", and whatever a kind's `extract` raises.
op::LLIRGraph eqsat_to_llir(const SerializedEGraph& egraph, ChoiceSet choice,
                            std::span<const std::shared_ptr<op::EqsatOp>> templates,
                            std::span<const std::unique_ptr<op::CustomOp>> custom_ops, ListMemo& list_cache,
                            ExprMemo& expr_cache, const graph::IndexRemap* remap = nullptr);

}  // namespace korvane::eqsat_utils
