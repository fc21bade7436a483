// Lowering a choice set to a low-level graph.

#include "korvane/graph/lower.hpp"

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "korvane/graph/search_space.hpp"
#include "search_checks.hpp"

namespace korvane::eqsat_utils {

namespace {

namespace checks = graph::checks;

// An unsigned decimal literal: an optional "+", then digits only, fitting an
// unsigned word.
std::size_t parse_custom_id(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) checks::unwrap_failed("ParseIntError { kind: Empty }");
  for (char c : digits) {
    if (c < '0' || c > '9') checks::unwrap_failed("ParseIntError { kind: InvalidDigit }");
  }
  std::size_t value = 0;
  // The digits are already checked, so from_chars can fail here only by range. For example, "+12"
  // gives 12, "" panics as Empty, "1a" panics as InvalidDigit, and a value past the word size
  // panics as PosOverflow.
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    checks::unwrap_failed("ParseIntError { kind: PosOverflow }");
  }
  return value;
}

// Lowers one choice set. reach marks the chosen nodes reachable from the root. run then lowers
// each reachable chosen IR node into out_ and queues its input edges by enode name. place_edges
// adds those edges once every node exists, since choice_ may yield a consumer before its producer.
class Lowering {
 public:
  Lowering(const SerializedEGraph& egraph, const ChoiceSet& choice,
           std::span<const std::shared_ptr<op::EqsatOp>> templates,
           std::span<const std::unique_ptr<op::CustomOp>> custom_ops, ListMemo& list_cache, ExprMemo& expr_cache,
           const graph::IndexRemap* remap)
      : egraph_(egraph),
        choice_(choice),
        templates_(templates),
        custom_ops_(custom_ops),
        list_cache_(list_cache),
        expr_cache_(expr_cache),
        remap_(remap) {
    // A template list of the standard kinds shares the process-wide name list. Any other list
    // builds its own, and template_names_ points into it, so the object must stay where it was
    // built.
    if (const std::vector<std::string>* names = graph::standard_template_names(templates)) {
      template_names_ = names;
    } else {
      own_names_.reserve(templates.size());
      for (const auto& t : templates) own_names_.push_back(t->sort().name);
      template_names_ = &own_names_;
    }
  }

  op::LLIRGraph run() {
    reach();
    for (const auto& [cls, node] : choice_) {
      if (!visited_.contains(node)) continue;
      // Only IR-sorted classes become nodes; list cells are read through lower_op's operand walk,
      // and OutputJoin nodes produce no node here.
      if (egraph_.eclass(egraph_.class_of(node)).sort != "IR") continue;
      const ENodeInfo& info = egraph_.enode(node);
      if (info.op == "OutputJoin") continue;
      if (info.op == "Op") {
        lower_op(node, info);
        continue;
      }
      if (templates_.empty()) continue;
      // A head that names no template is skipped without error; such nodes get their fields but no
      // inputs.
      const std::size_t t = find_template(info.op);
      if (t == kNone) continue;
      const std::vector<std::string_view> fields = field_children(info.children);
      record(node, templates_[t]->extract(egraph_, fields, {}, list_cache_, expr_cache_));
    }
    place_edges();
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Returns the chosen node of a class; a class without a choice panics with its quoted id.
  std::string_view chosen(std::string_view cls) const {
    auto it = choice_.find(cls);
    if (it == choice_.end()) checks::missing_key(checks::id_debug(cls));
    return it->second;
  }

  // Chosen node for IR/IList classes, first member for every other class.
  std::vector<std::string_view> field_children(const IdList& classes) const {
    std::vector<std::string_view> out;
    out.reserve(classes.size());
    for (const Id& c : classes) {
      const EClassInfo& info = egraph_.eclass(c);
      if (is_choice_sort(info.sort)) {
        out.push_back(chosen(c));
      } else {
        if (info.nodes.empty()) checks::index_out_of_bounds(0, 0);
        out.push_back(info.nodes.front().view());
      }
    }
    return out;
  }

  std::size_t find_template(std::string_view head) const {
    for (std::size_t i = 0; i < template_names_->size(); ++i) {
      if ((*template_names_)[i] == head) return i;
    }
    return kNone;
  }

  // Depth first from the root's chosen node along IR/IList children.
  void reach() {
    // Only the first root is followed. visited_ makes the walk end on subterms shared by several
    // parents and on cycles in the choice.
    if (egraph_.roots.empty()) checks::index_out_of_bounds(0, 0);
    const std::string_view root = chosen(egraph_.roots.front());
    visited_.insert(root);
    std::vector<std::string_view> stack{root};
    while (!stack.empty()) {
      const std::string_view n = stack.back();
      stack.pop_back();
      for (const Id& c : egraph_.enode(n).children) {
        if (!is_choice_sort(egraph_.eclass(c).sort)) continue;
        const std::string_view m = chosen(c);
        if (visited_.insert(m).second) stack.push_back(m);
      }
    }
  }

  void lower_op(std::string_view node, const ENodeInfo& info) {
    // An Op node's first child class holds the operator kind, of which the first member is used;
    // its second child class holds the chosen operand list.
    if (info.children.size() < 2) checks::index_out_of_bounds(info.children.size(), 1);
    const EClassInfo& kind_class = egraph_.eclass(info.children[0]);
    if (kind_class.nodes.empty()) checks::index_out_of_bounds(0, 0);
    const ENodeInfo& kind = egraph_.enode(kind_class.nodes.front());
    const std::vector<std::string_view> fields = field_children(kind.children);

    // The operands, walking the chosen input list.
    std::vector<std::string_view> inputs;
    absl::flat_hash_set<std::string_view> walked;
    std::string_view cur = chosen(info.children[1]);
    while (true) {
      const ENodeInfo& cell = egraph_.enode(cur);
      // Each non-INil cell has the operand class first and the tail class second. Operands keep
      // list order, so a list a, b, INil gives inputs [a, b].
      if (cell.op == "INil") break;
      if (cell.children.size() < 2) checks::index_out_of_bounds(cell.children.size(), 1);
      // A choice whose list runs back into itself has no end.
      if (!walked.insert(cur).second) dorvik_error::panic("the chosen input list of an operator is cyclic");
      inputs.push_back(chosen(cell.children[0]));
      cur = chosen(cell.children[1]);
    }

    if (kind.op == "CustomOpKind") {
      if (fields.empty()) checks::index_out_of_bounds(0, 0);
      // A custom op's first field is a node whose op text is the decimal index into custom_ops_.
      // remap_, when given and non-empty, translates that index; an id missing from it is kept as
      // it stands.
      std::size_t id = parse_custom_id(egraph_.enode(fields.front()).op);
      if (remap_ != nullptr && !remap_->empty()) {
        if (auto it = remap_->find(id); it != remap_->end()) id = it->second;
      }
      if (id >= custom_ops_.size()) checks::index_out_of_bounds(custom_ops_.size(), id);
      record(node, op::Extracted{custom_ops_[id]->to_llir_op(), std::move(inputs)});
      return;
    }

    const std::size_t t = find_template(kind.op);
    // Any other kind must name a template, or lowering stops with a not-implemented panic.
    if (t == kNone) checks::not_implemented(fmt::format("{} extraction not implemented!", kind.op));
    record(node, templates_[t]->extract(egraph_, fields, std::move(inputs), list_cache_, expr_cache_));
  }

  void record(std::string_view node, op::Extracted result) {
    // Edges are kept as (input enode, consumer enode) until place_edges, because an input may not
    // have a node in out_ yet.
    const graph::NodeIndex index = out_.add_node(std::move(result.first));
    enode_to_node_[node] = index;
    for (std::string_view input : result.second) edges_.emplace_back(input, node);
  }

  void place_edges() {
    // An input enode that was never recorded panics with its id, as does a consumer that was never
    // recorded.
    for (const auto& [input, node] : edges_) {
      auto s = enode_to_node_.find(input);
      if (s == enode_to_node_.end()) {
        dorvik_error::panic(fmt::format("Source enode {} not found in enode_to_node map during edge placement",
                                        checks::id_debug(input)));
      }
      auto d = enode_to_node_.find(node);
      if (d == enode_to_node_.end()) {
        dorvik_error::panic(fmt::format("Destination enode {} not found in enode_to_node map during edge placement",
                                        checks::id_debug(node)));
      }
      out_.add_edge(s->second, d->second);
    }
  }

  const SerializedEGraph& egraph_;
  const ChoiceSet& choice_;
  std::span<const std::shared_ptr<op::EqsatOp>> templates_;
  std::span<const std::unique_ptr<op::CustomOp>> custom_ops_;
  ListMemo& list_cache_;
  ExprMemo& expr_cache_;
  const graph::IndexRemap* remap_;
  const std::vector<std::string>* template_names_ = nullptr;  // the sort name of each template
  std::vector<std::string> own_names_;

  // The chosen nodes reachable from the root; run lowers only these.
  absl::flat_hash_set<std::string_view> visited_;
  // Maps each enode name to its node in out_.
  absl::flat_hash_map<std::string_view, graph::NodeIndex> enode_to_node_;
  std::vector<std::pair<std::string_view, std::string_view>> edges_;
  op::LLIRGraph out_;
};

}  // namespace

// Builds a fresh Lowering for each call. The memos belong to the caller and persist between calls.
// Lowering keeps a reference to choice, which lives only for this call.
op::LLIRGraph eqsat_to_llir(const SerializedEGraph& egraph, ChoiceSet choice,
                            std::span<const std::shared_ptr<op::EqsatOp>> templates,
                            std::span<const std::unique_ptr<op::CustomOp>> custom_ops, ListMemo& list_cache,
                            ExprMemo& expr_cache, const graph::IndexRemap* remap) {
  return Lowering(egraph, choice, templates, custom_ops, list_cache, expr_cache, remap).run();
}

}  // namespace korvane::eqsat_utils
