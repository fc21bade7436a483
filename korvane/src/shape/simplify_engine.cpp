// The rule-engine step of simplification: run the base expression and
// cleanup programs over the expression and read back the shortest term of
// its class.

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <string>

#include "dorvik_error/panic.hpp"
#include "eqsat/egraph.hpp"
#include "korvane/eqsat_utils/base.hpp"
#include "korvane/eqsat_utils/extract.hpp"
#include "korvane/eqsat_utils/serialized.hpp"
#include "simplify_internal.hpp"

namespace korvane::shape::expression::detail {

namespace {

constexpr std::string_view kRootName = "expr_root";

// The run schedule: five rounds of the expression rules, then the cleanup
// rulesets until nothing changes.
constexpr std::string_view kSchedule =
    "(run-schedule\n"
    "            (repeat 5 expr)\n"
    "            (saturate base_cleanup)\n"
    "            (saturate cleanup)\n"
    "        )";
static_assert(kSchedule.size() == 118);

// The base expression and cleanup programs are the same text for every run,
// so they are parsed and declared once; each run starts from a copy.
const eqsat::EGraph& prelude() {
  static const eqsat::EGraph* instance = [] {
    const std::string text = eqsat_utils::base::base_expression_eqsat() + "\n" +
                             eqsat_utils::base::base_cleanup_eqsat() + "\n";
    auto graph = eqsat::EGraph::from_text(text);
    if (!graph) {
      dorvik_error::panic(fmt::format("the rule engine rejected the base expression programs: {}",
                                      graph.error().to_string()));
    }
    return new eqsat::EGraph(std::move(*graph));
  }();
  return *instance;
}

}  // namespace

Expression simplify_with_engine(const Expression& e) {
  const std::string run = fmt::format("(let {} {})\n{}", kRootName, e.to_eqsat(), kSchedule);

  eqsat::EGraph graph = prelude();
  if (auto out = graph.run_text(run); !out) {
    dorvik_error::panic(fmt::format("simplifying {}: the rule engine failed: {}", e, out.error().to_string()));
  }
  auto root = graph.eval_global(kRootName);
  if (!root) {
    dorvik_error::panic(fmt::format("simplifying {}: cannot evaluate {}: {}", e, kRootName, root.error().to_string()));
  }
  const std::array<eqsat::RootValue, 1> roots = {*root};
  auto serialized = graph.serialize(roots);
  if (!serialized) {
    dorvik_error::panic(
        fmt::format("simplifying {}: cannot serialize the e-graph: {}", e, serialized.error().to_string()));
  }
  const eqsat_utils::SerializedEGraph egraph =
      eqsat_utils::SerializedEGraph::from_engine(*serialized);

  if (egraph.roots.empty()) dorvik_error::panic(fmt::format("simplifying {}: the e-graph has no root", e));
  const eqsat_utils::EClassInfo& root_class = egraph.eclass(egraph.roots.front());
  if (root_class.nodes.empty()) dorvik_error::panic(fmt::format("simplifying {}: the root class is empty", e));

  // Extraction answers for the whole class of the node it is given, so every
  // member yields the same candidate; reading the first member is enough.
  // A candidate that cannot be read back as an expression (for instance a
  // folded number beyond 32 bits) leaves the input as the answer.
  eqsat_utils::ExprMemo memo;
  try {
    if (auto found = eqsat_utils::extract_expr(egraph, root_class.nodes.front(), memo)) return *found;
  } catch (const dorvik_error::Panic&) {
  }
  return e;
}

}  // namespace korvane::shape::expression::detail
