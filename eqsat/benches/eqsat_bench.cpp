// Engine runs of the sizes the system makes: one expression simplification
// (the base programs plus one expression) and the two passes over a small
// tensor graph program. Run with --benchmark_repetitions=N to get medians.

#include <benchmark/benchmark.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>

#include "eqsat/egraph.hpp"

namespace {

// Reads a data file whole from EQSAT_TEST_DATA_DIR; a missing file gives an empty string rather
// than an error.
std::string slurp(const std::string& name) {
  std::ifstream f(std::string(EQSAT_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Five rounds of the expr ruleset, then base_cleanup and cleanup each run until nothing changes.
const std::string kSchedule =
    "(run-schedule\n            (repeat 5 expr)\n            (saturate base_cleanup)\n            (saturate cleanup)\n"
    "        )";

const char* kExpressions[] = {
    // (z / 4) * 4 + z % 4
    "(MAdd (MMul (MDiv (MVar \"z\") (MNum 4)) (MNum 4)) (MMod (MVar \"z\") (MNum 4)))",
    // z * 4 + 3
    "(MAdd (MMul (MVar \"z\") (MNum 4)) (MNum 3))",
    // ((z / 3) % 5) * 15 + (z % 3) * 1 + 0
    "(MAdd (MAdd (MMul (MMod (MDiv (MVar \"z\") (MNum 3)) (MNum 5)) (MNum 15)) (MMul (MMod (MVar \"z\") (MNum 3)) (MNum "
    "1))) (MNum 0))",
};

// Both prelude files joined by newlines; this text seeds the simplification benchmarks below.
std::string prelude() { return slurp("base_expression.egg") + "\n" + slurp("base_cleanup.egg") + "\n"; }

// Measures parsing and running the whole prelude from text, the cost that copying a built state
// avoids.
void BM_PreludeFromText(benchmark::State& state) {
  const std::string text = prelude();
  for (auto _ : state) {
    auto g = eqsat::EGraph::from_text(text);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_PreludeFromText)->Unit(benchmark::kMicrosecond);

// Measures only the copy of an already built prelude state, which egraph.hpp describes as sharing
// the compiled rules and owning the tables.
void BM_CopyPrelude(benchmark::State& state) {
  const eqsat::EGraph base = *eqsat::EGraph::from_text(prelude());
  for (auto _ : state) {
    eqsat::EGraph g = base;
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_CopyPrelude)->Unit(benchmark::kMicrosecond);

// A simplification cache miss: copy the prelude state, run the expression
// program, evaluate the root and serialize.
void BM_Simplify(benchmark::State& state) {
  const eqsat::EGraph base = *eqsat::EGraph::from_text(prelude());
  // state.range(0) selects the kExpressions entry; DenseRange below runs indices 0, 1 and 2.
  const std::string rest = std::string("(let expr_root ") + kExpressions[state.range(0)] + ")\n" + kSchedule;
  std::size_t nodes = 0;
  for (auto _ : state) {
    eqsat::EGraph g = base;
    auto r = g.run_text(rest);
    if (!r) state.SkipWithError(r.error().message.c_str());
    auto root = g.eval_global("expr_root");
    auto ser = g.serialize(std::array{*root});
    nodes = ser->nodes.size();
    benchmark::DoNotOptimize(ser);
  }
  // Reports the node count of the last serialization as a benchmark counter.
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_Simplify)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Joins the parts with single newlines; an empty part still adds a newline, so the empty strings
// below only put blank lines into the program.
std::string join(std::initializer_list<std::string> parts) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += "\n";
    out += p;
    first = false;
  }
  return out;
}

// A small tensor program bound to the globals t0 to t4: an input, a constant, an Add over both, a
// Sum over the Add, and t4 as the output.
const char* kGraph = R"((let t0 (Input 0 "x" (F32)))
(let t1 (Op (Constant 1.000000) (INil)))
(let t2 (Op (Add (ECons (MNum 3) (ENil)) (ECons (MIter) (ENil)) (ECons (MNum 0) (ENil)) (ECons (MIter) (ENil))) (ICons t0 (ICons t1 (INil)))))
(let t3 (Op (Sum (ENil) (MNum 3) (ENil) (MIter) (ENil)) (ICons t2 (INil))))
(let t4 (Output t3 4))
)";

// Both engine passes of one column operation, each from a prelude copy.
void BM_GraphTwoPasses(benchmark::State& state) {
  const std::string base_expr = slurp("base_expression.egg"), defs = slurp("op_defs.egg"),
                    cleanup = slurp("base_cleanup.egg"), rules = slurp("op_rules.egg");
  // The early state leaves out op_rules.egg; the full state adds it after base_cleanup.
  const eqsat::EGraph early_base = *eqsat::EGraph::from_text(join({base_expr, defs, "", "", cleanup, ""}));
  const eqsat::EGraph full_base = *eqsat::EGraph::from_text(join({base_expr, defs, "", cleanup, rules, ""}));
  const std::string early_rest = std::string(kGraph) +
                                 "\n(run-schedule\n                (saturate expr)\n                (run)\n           "
                                 "     (saturate base_cleanup)\n            )\n            (extract t4)";
  const std::string full_schedule =
      "(run-schedule\n    (repeat 100\n        (saturate expr)\n        (run)\n    )\n    (saturate expr)\n    "
      "(saturate cleanup)\n    (saturate base_cleanup)\n)";
  for (auto _ : state) {
    eqsat::EGraph early = early_base;
    auto out = early.run_text(early_rest);
    if (!out) state.SkipWithError(out.error().message.c_str());
    // The last extraction is the one produced by (extract t4) at the end of early_rest.
    const auto& ex = out->extractions.back();
    std::string lets;
    // Rewrites the extracted DAG as let bindings in node order; children come before parents, so
    // every name is bound before use. For example, node 2 with head Add and children 0 and 1
    // prints (let t2 (Add t0 t1)).
    for (std::uint32_t i = 0; i < ex.dag.size(); ++i) {
      const auto& n = ex.dag.node(i);
      std::string text;
      if (n.kind == eqsat::TermNode::Kind::Lit) {
        text = n.lit.display();
      } else {
        text = "(" + n.head + " ";
        for (std::size_t c = 0; c < n.children.size(); ++c) text += (c ? " t" : "t") + std::to_string(n.children[c]);
        text += ")";
      }
      lets += "(let t" + std::to_string(i) + " " + text + ")\n";
    }
    eqsat::EGraph full = full_base;
    auto r = full.run_text(lets + full_schedule);
    if (!r) state.SkipWithError(r.error().message.c_str());
    // The extracted root's let name, t followed by ex.root, is looked up after the full pass and
    // serialized.
    std::string root_name = "t";
    root_name += std::to_string(ex.root);
    auto root = full.eval_global(root_name);
    auto ser = full.serialize(std::array{*root});
    benchmark::DoNotOptimize(ser);
  }
}
BENCHMARK(BM_GraphTwoPasses)->Unit(benchmark::kMicrosecond);

}  // namespace
