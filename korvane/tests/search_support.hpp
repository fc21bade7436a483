#pragma once

// Test support for the compiler steps: failure texts, hand-made e-graphs,
// a configurable operator kind, captured standard streams, and the two
// engine passes run the plain way as a reference.

#include <gtest/gtest.h>

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dorvik_error/panic.hpp"
#include "eqsat/egraph.hpp"
#include "korvane/eqsat_utils/graph_program.hpp"
#include "korvane/eqsat_utils/passes.hpp"
#include "korvane/eqsat_utils/api.hpp"
#include "korvane/eqsat_utils/serialized.hpp"
#include "korvane/op/op.hpp"
#include "test_support.hpp"

namespace search_test {

namespace eu = korvane::eqsat_utils;
namespace api = korvane::eqsat_utils::api;

using korvane_test::panic_text;

// A serialized e-graph written by hand: classes with their sorts, and nodes
// whose children are given as CLASS ids.
class EGraphBuilder {
 public:
  EGraphBuilder& cls(std::string id, std::string sort) {
    s_.classes.push_back({std::move(id), std::move(sort)});
    return *this;
  }
  EGraphBuilder& node(std::string id, std::string op, std::vector<std::string> child_classes, std::string eclass) {
    pending_.push_back({std::move(id), std::move(op), std::move(child_classes), std::move(eclass)});
    return *this;
  }
  // Literal class of its own: class "<text>" of the sort, one node "<text>".
  EGraphBuilder& lit(const std::string& text, const std::string& sort) {
    cls("L" + text, sort);
    return node("l" + text, text, {}, "L" + text);
  }
  eu::Serialization serialization(std::vector<std::string> roots) const {
    eu::Serialization s = s_;
    std::map<std::string, std::string> first;
    for (const auto& n : pending_) first.try_emplace(n.eclass, n.id);
    for (const auto& n : pending_) {
      eu::SerializationNode out{n.id, n.op, {}, n.eclass};
      for (const auto& c : n.children) {
        auto it = first.find(c);
        out.children.push_back(it == first.end() ? "missing:" + c : it->second);
      }
      s.nodes.push_back(std::move(out));
    }
    s.roots = std::move(roots);
    return s;
  }
  eu::SerializedEGraph build(std::vector<std::string> roots) const {
    return eu::SerializedEGraph::from_serialization(serialization(std::move(roots)));
  }

 private:
  struct Pending {
    std::string id;
    std::string op;
    std::vector<std::string> children;
    std::string eclass;
  };
  eu::Serialization s_;
  std::vector<Pending> pending_;
};

// An operator kind whose every answer is configurable.
struct FakeOp final : korvane::op::EqsatOp {
  api::SortDef def;
  std::vector<api::Rule> rules;
  std::vector<api::Rule> early;
  bool does_cleanup = false;
  std::vector<std::string> extras;
  std::function<korvane::op::Extracted(std::span<const std::string_view>, std::vector<std::string_view>)> on_extract;

  std::string debug() const override { return "FakeOp"; }
  std::string_view type_name() const override { return "FakeOp"; }
  api::SortDef sort() const override { return def; }
  std::vector<api::Rule> rewrites() const override { return rules; }
  std::vector<api::Rule> early_rewrites() const override { return early; }
  bool cleanup() const override { return does_cleanup; }
  std::vector<std::string> extra_variants() const override { return extras; }
  korvane::op::Extracted extract(const eu::SerializedEGraph& egraph, std::span<const std::string_view> children,
                                 std::vector<std::string_view> inputs, eu::ListMemo& lists,
                                 eu::ExprMemo& exprs) const override {
    if (on_extract) return on_extract(children, std::move(inputs));
    return EqsatOp::extract(egraph, children, std::move(inputs), lists, exprs);
  }
};

inline std::shared_ptr<FakeOp> fake_op(std::string class_name, std::string name,
                                       std::vector<std::pair<std::string, std::string>> fields) {
  auto op = std::make_shared<FakeOp>();
  op->def = api::sort(class_name, name, fields);
  return op;
}

// Captured standard output / error of `f`.
inline std::string capture_stdout(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    (void)testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}
inline std::string capture_stderr(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  try {
    f();
  } catch (...) {
    (void)testing::internal::GetCapturedStderr();
    throw;
  }
  return testing::internal::GetCapturedStderr();
}

// Every node and class of a pruned e-graph, sorted, ids included.
inline std::string dump_egraph(const eu::SerializedEGraph& g) {
  std::set<std::string> lines;
  for (const auto& [node, info] : g.enodes) {
    std::string l = node.str() + " " + info.op + " @" + g.node_to_class.at(node).str() + " (";
    for (const auto& c : info.children) l += c.str() + ",";
    lines.insert(l + ")");
  }
  for (const auto& [cls, info] : g.eclasses) {
    std::string l = "class " + cls.str() + " " + info.sort + ":";
    for (const auto& m : info.nodes) l += " " + m.str();
    lines.insert(l);
  }
  std::string out = "root " + g.roots.at(0).str() + "\n";
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Both passes, each on one fresh engine over its whole program text; a
// failure names the step ("early: ", "full: ", "root: ") and the engine's text.
inline std::expected<eu::SerializedEGraph, std::string> reference_passes(
    const std::string& program, const std::string& root, const std::vector<std::shared_ptr<korvane::op::EqsatOp>>& ops) {
  eqsat::EGraph early;
  auto out = early.run_text(eu::early_eqsat(program, root, ops, false));
  if (!out) return std::unexpected("early: " + out.error().message);
  const auto& best = out->extractions.back();
  eqsat::EGraph full;
  if (auto r = full.run_text(eu::full_eqsat(eu::term_dag_lets(best.dag), ops, false)); !r) {
    return std::unexpected("full: " + r.error().message);
  }
  auto r = full.eval_global("t" + std::to_string(best.root));
  if (!r) return std::unexpected("root: " + r.error().message);
  return eu::pruned_egraph(eu::to_serialization(*full.serialize(std::array{*r})));
}

}  // namespace search_test
