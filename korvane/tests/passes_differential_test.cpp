// The two engine passes as a compile runs them (per-thread engines reset from
// the prelude states, schedules read once, the early term put straight into
// the full pass) against the same passes on fresh engines over the whole
// program texts, over the graphs the column kernels build and a few more.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "eqsat/egraph.hpp"
#include "korvane/eqsat_utils/graph_program.hpp"
#include "korvane/eqsat_utils/passes.hpp"
#include "korvane/frontend/tensor.hpp"
#include "korvane/graph/graph.hpp"
#include "korvane/graph/search_space.hpp"
#include "search_support.hpp"

namespace {

namespace eu = korvane::eqsat_utils;
using korvane::dtype::DType;
using korvane::frontend::GraphTensor;
using korvane::graph::Graph;

using Build = std::function<void(Graph&, std::size_t)>;

// One table entry: a label for traces and a builder that adds a small program to a graph, given
// the length of every input.
struct Case {
  const char* name;
  Build build;
};

// Each call adds a new input with an empty label and length n, so "add" below gets two distinct
// inputs, not one input used twice.
GraphTensor in(Graph& g, std::size_t n) { return g.named_tensor("", n); }

const std::vector<Case>& cases() {
  // Built once on first use. Each builder marks its results as outputs, and "two outputs" gives
  // the text two roots to join.
  static const std::vector<Case> list = {
      {"neg", [](Graph& g, std::size_t n) { (void)(-in(g, n)).output(); }},
      {"cumsum", [](Graph& g, std::size_t n) { (void)in(g, n).cumop(0, 0.0F).output(); }},
      {"sum", [](Graph& g, std::size_t n) { (void)in(g, n).sum(0).output(); }},
      {"product", [](Graph& g, std::size_t n) { (void)in(g, n).prod(0).output(); }},
      {"mean", [](Graph& g, std::size_t n) { (void)in(g, n).mean(0).output(); }},
      {"stdev", [](Graph& g, std::size_t n) { (void)in(g, n).var_options(0, 0).sqrt().output(); }},
      {"min", [](Graph& g, std::size_t n) { (void)in(g, n).min(0).output(); }},
      {"max", [](Graph& g, std::size_t n) { (void)in(g, n).max(0).output(); }},
      {"add", [](Graph& g, std::size_t n) { (void)(in(g, n) + in(g, n)).output(); }},
      {"sub", [](Graph& g, std::size_t n) { (void)(in(g, n) - in(g, n)).output(); }},
      {"mul", [](Graph& g, std::size_t n) { (void)(in(g, n) * in(g, n)).output(); }},
      {"div", [](Graph& g, std::size_t n) { (void)(in(g, n) / in(g, n)).output(); }},
      {"lt", [](Graph& g, std::size_t n) { (void)in(g, n).lt(in(g, n)).cast(DType::F32).output(); }},
      {"ge", [](Graph& g, std::size_t n) { (void)in(g, n).ge(in(g, n)).cast(DType::F32).output(); }},
      {"eq", [](Graph& g, std::size_t n) { (void)in(g, n).eq(in(g, n)).cast(DType::F32).output(); }},
      {"ne", [](Graph& g, std::size_t n) { (void)in(g, n).ne(in(g, n)).output(); }},
      {"two outputs", [](Graph& g, std::size_t n) {
         const auto x = in(g, n);
         const auto y = in(g, n);
         (void)((x * 2.0f + y).exp2().sum(0)).output();
         (void)(x.sqrt()).output();
       }},
  };
  return list;
}

// Both passes on fresh engines: the e-graph they leave, or the failure.
std::string reference(const std::string& program, const std::string& root, const korvane::graph::OpTemplates& ops) {
  // The failure string stands in for the dump, so a case that fails on fresh engines expects that
  // exact text.
  auto got = search_test::reference_passes(program, root, ops);
  return got ? search_test::dump_egraph(*got) : got.error();
}

TEST(PassesDifferential, SameEGraphAsFreshEnginesOverTheWholeTexts) {
  const auto ops = korvane::graph::make_op_templates();
  struct Program {
    std::string name, text, root, want;
  };
  std::vector<Program> programs;
  for (const Case& c : cases()) {
    // The four lengths give 17 cases times 4, that is 68 programs, in case-major order.
    for (std::size_t n : {1u, 2u, 10u, 4096u}) {
      Graph g;
      c.build(g, n);
      auto [text, root] = eu::hlir_to_eqsat(g);
      // Every expected dump is taken on fresh engines before any run_eqsat call below, so no
      // thread state has been touched yet.
      const std::string want = reference(text, root, ops);
      programs.push_back({std::string(c.name) + " over " + std::to_string(n), std::move(text), std::move(root), want});
    }
  }
  // Each program after every other, so that the thread's engines are reset
  // from what each of them left.
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const Program& before = programs[i];
    // First `before` runs again on engines reset from the previous round's last program. Then a
    // program seven places on runs on engines reset from `before`. With four lengths per case, an
    // offset of 7 always lands on another case with another length.
    for (const Program* p : std::array<const Program*, 2>{&before, &programs[(i + 7) % programs.size()]}) {
      SCOPED_TRACE(p->name + " after " + before.name);
      auto got = eu::run_eqsat(p->text, p->root, ops, false);
      // A failed run has no e-graph to dump, so the test stops here instead of comparing.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(search_test::dump_egraph(*got), p->want);
    }
  }
}

TEST(PassesDifferential, EngineErrorsAsTheWholeTextsGiveThem) {
  const auto ops = korvane::graph::make_op_templates();
  // Each entry breaks the text in its own way: an unknown head, a root that no let binds, a name
  // bound twice, and a string handed to MNum.
  const struct {
    const char* program;
    const char* root;
  } bad[] = {
      {"(let t0 (Bogus 1))", "t0"},
      {"(let t0 (Input 0 \"\" (F32)))", "t9"},
      {"(let t0 (Input 0 \"\" (F32))) (let t0 (INil))", "t0"},
      {"(let t0 (MNum \"text\"))", "t0"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.program);
    eqsat::EGraph early;
    // The expected failure comes from the early pass alone on a fresh EGraph. Every entry must
    // already fail there.
    auto want = early.run_text(eu::early_eqsat(b.program, b.root, ops, false));
    ASSERT_FALSE(want.has_value());
    auto got = eu::run_eqsat(b.program, b.root, ops, false);
    ASSERT_FALSE(got.has_value());
    // Only the error kind must agree. Messages may differ between the two paths.
    EXPECT_EQ(got.error().kind, want.error().kind);
  }
}

}  // namespace
