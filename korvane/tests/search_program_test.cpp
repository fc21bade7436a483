// Graph programs as rule-engine text, their fingerprint, and the two engine
// passes over them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eqsat/egraph.hpp"
#include "korvane/eqsat_utils/base.hpp"
#include "korvane/eqsat_utils/graph_program.hpp"
#include "korvane/eqsat_utils/passes.hpp"
#include "korvane/frontend/tensor.hpp"
#include "korvane/graph/graph.hpp"
#include "korvane/graph/search_space.hpp"
#include "korvane/hlir/ops.hpp"
#include "search_support.hpp"

namespace {

namespace eu = korvane::eqsat_utils;
namespace hlir = korvane::hlir;
using korvane::graph::Graph;
using korvane::graph::NodeIndex;
using korvane::graph::SubgraphDescriptor;
using korvane::shape::expression::Expression;
using search_test::fake_op;
using search_test::panic_text;
using ::testing::HasSubstr;

// --- Graph writers ------------------------------------------------------------

TEST(HlirToEqsat, TwoInputAddGraph) {
  Graph g;
  const auto a = g.named_tensor("", 3);
  const auto b = g.named_tensor("", 3);
  (void)(a + b).output();
  // The writer returns the program text and the let name of its root. Lets are numbered in the
  // order they are written, so here both inputs come before the Add that reads them. The Output
  // line ends with 2, the number that Output op carries, and as the only sink its let is the root.
  const auto [text, root] = eu::hlir_to_eqsat(g);
  EXPECT_EQ(text,
            "(let t0 (Input 0 \"\" (F32)))\n"
            "(let t1 (Input 1 \"\" (F32)))\n"
            "(let t2 (Op (Add (ECons (MNum 3) (ENil)) (ECons (MIter) (ENil)) (ECons (MIter) (ENil)) (ECons (MIter) "
            "(ENil))) (ICons t0 (ICons t1 (INil)))))\n"
            "(let t3 (Output t2 2))\n");
  EXPECT_EQ(root, "t3");
}

TEST(HlirToEqsat, OperandTakenTwiceCountsTwice) {
  Graph g;
  const auto a = g.named_tensor("x", 2);
  (void)(a * a).output();
  const auto [text, root] = eu::hlir_to_eqsat(g);
  // Each use of an operand is one ICons, so the product's list names t0 twice.
  EXPECT_THAT(text, HasSubstr("(ICons t0 (ICons t0 (INil)))"));
  EXPECT_THAT(text, HasSubstr("(let t0 (Input 0 \"x\" (F32)))"));
  // The lets t0, t1 and t2 are the input, the product and the Output, and the Output, the only
  // sink, is the root.
  EXPECT_EQ(root, "t2");
}

TEST(HlirToEqsat, SinksAreJoinedAndTheNodeCountIsSkipped) {
  // 0 -> 1 -> 2 -> 3 -> 4, 5 -> 6 -> 7, 8 -> 9: sinks 4, 7 and 9.
  Graph g;
  // in(n) adds an Input carrying n; out(src) adds an Output carrying src with an edge from src, so
  // each step of a chain reads the node made before it.
  auto in = [&](std::size_t n) { return g.add_op(hlir::Input(n, "", korvane::dtype::DType::F32)); };
  auto out = [&](NodeIndex src) { return g.add_op(hlir::Output(src), {src}); };
  NodeIndex n = in(0);
  for (int i = 0; i < 4; ++i) n = out(n);
  n = in(5);
  for (int i = 0; i < 2; ++i) n = out(n);
  (void)out(in(8));
  // Join names start past the node count: with 10 nodes the node lets are t0 to t9, t10 is never
  // written, and the first OutputJoin is t11.
  ASSERT_EQ(g.op_graph.node_count(), 10u);
  const auto [text, root] = eu::hlir_to_eqsat(g);
  // The sinks 4, 7 and 9 are joined left to right: t11 joins t4 and t7, t12 joins t11 and t9, and
  // the last join is the root.
  EXPECT_THAT(text, HasSubstr("(let t9 (Output t8 8))\n(let t11 (OutputJoin t4 t7))\n(let t12 (OutputJoin t11 t9))\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("(let t10 ")));
  EXPECT_EQ(root, "t12");
}

TEST(HlirToEqsat, NodesWaitForTheirOperandsAndReadyNodesGoByIndex) {
  // Node 0 reads node 3; nodes 1, 2 and 3 read nothing.
  Graph g;
  // Node 0 is added before the node it reads, so index order alone cannot write it; it has to wait
  // until node 3 has a let.
  g.op_graph.add_node(std::make_unique<hlir::Output>(3));
  for (std::size_t i = 1; i <= 3; ++i) g.op_graph.add_node(std::make_unique<hlir::Input>(i, "", korvane::dtype::DType::F32));
  g.op_graph.add_edge(3, 0);
  // Nodes 1, 2 and 3 have no operands and are written first, by index, as t0, t1 and t2; node 0
  // then becomes t3. The sinks are nodes 0, 1 and 2, joined in that index order, and with four
  // nodes the joins start at t5.
  const auto [text, root] = eu::hlir_to_eqsat(g);
  EXPECT_EQ(text,
            "(let t0 (Input 1 \"\" (F32)))\n"
            "(let t1 (Input 2 \"\" (F32)))\n"
            "(let t2 (Input 3 \"\" (F32)))\n"
            "(let t3 (Output t2 3))\n"
            "(let t5 (OutputJoin t3 t0))\n"
            "(let t6 (OutputJoin t5 t1))\n");
  EXPECT_EQ(root, "t6");
}

TEST(HlirToEqsat, IterVariableIsReplacedEverywhereOthersStay) {
  Graph g;
  const Expression z('z');
  const Expression a('a');
  const auto it = g.add_op(hlir::Iota(z + a, Expression(4) * z));
  (void)g.add_op(hlir::Output(it), {it});
  const auto [text, root] = eu::hlir_to_eqsat(g);
  // z is written as MIter wherever it appears, a stays an MVar with its name, and an op with no
  // operands gets the empty INil list.
  EXPECT_EQ(text,
            "(let t0 (Op (Iota (MAdd (MIter) (MVar \"a\")) (MMul (MNum 4) (MIter))) (INil)))\n"
            "(let t1 (Output t0 0))\n");
}

TEST(HlirToEqsat, EmptyGraphHasNoSink) {
  Graph g;
  // With no nodes there is no sink to take as the root, so the writer panics on an out-of-range
  // index instead of returning.
  EXPECT_THAT(panic_text([&] { (void)eu::hlir_to_eqsat(g); }), HasSubstr("index out of bounds"));
}

TEST(HlirSubgraphToEqsat, BoundaryInputsMembersBoundaryOutputs) {
  // 0: Input, 1: Exp2(0), 2: break(1), 3: Exp2(2), 4: Output(3)
  Graph g;
  const auto x = g.named_tensor("", 4);
  const auto e = x.exp2();
  // The break is node 2 and reads the Exp2 at node 1.
  const NodeIndex brk = g.add_op(korvane::graph::GraphBreak(e.shape), {e.id});
  auto after = e;
  // A copy of the Exp2 tensor pointed at the break, so the second Exp2 reads node 2 and the two
  // chunks meet there.
  after.id = brk;
  (void)after.exp2().output();

  SubgraphDescriptor first;
  first.nodes = {0, 1};
  first.boundary_outputs = {brk};
  // The first chunk holds nodes 0 and 1 and ends at the break. Its boundary output is written as
  // an Output of the let of the break's predecessor, numbered with the break's index, 2.
  const auto [t0, r0] = eu::hlir_subgraph_to_eqsat(g, first);
  EXPECT_EQ(t0,
            "(let t0 (Input 0 \"\" (F32)))\n"
            "(let t1 (Op (Exp2 (ECons (MNum 4) (ENil)) (ECons (MIter) (ENil)) (ECons (MIter) (ENil))) (ICons t0 "
            "(INil))))\n"
            "(let t2 (Output t1 2))\n");
  EXPECT_EQ(r0, "t2");

  SubgraphDescriptor second;
  second.nodes = {3, 4};
  // The second chunk starts at the break. Its boundary input becomes an Input numbered 2 and named
  // "boundary", with the descriptor's dtype (F16 here) rather than the graph's F32.
  second.boundary_inputs.emplace_back(e.shape, brk, korvane::dtype::DType::F16);
  const auto [t1, r1] = eu::hlir_subgraph_to_eqsat(g, second);
  EXPECT_EQ(t1,
            "(let t0 (Input 2 \"boundary\" (F16)))\n"
            "(let t1 (Op (Exp2 (ECons (MNum 4) (ENil)) (ECons (MIter) (ENil)) (ECons (MIter) (ENil))) (ICons t0 "
            "(INil))))\n"
            "(let t2 (Output t1 3))\n");
  // Node 4's Output carries 3, the index of the Exp2 it reads, and as the only sink it is the
  // root.
  EXPECT_EQ(r1, "t2");

  // Both chunks: boundary output first, then the member Output, joined.
  SubgraphDescriptor both;
  both.nodes = {0, 1, 3, 4};
  both.boundary_inputs.emplace_back(e.shape, brk, korvane::dtype::DType::F32);
  both.boundary_outputs = {brk};
  const auto [t2, r2] = eu::hlir_subgraph_to_eqsat(g, both);
  // The OutputJoin of the boundary output and the member Output is the root.
  EXPECT_THAT(t2, HasSubstr("(let t5 (Output t2 2))\n(let t7 (OutputJoin t5 t4))\n"));
  EXPECT_EQ(r2, "t7");
}

TEST(HlirSubgraphToEqsat, Failures) {
  Graph g;
  const auto x = g.named_tensor("", 4);
  const auto e = x.exp2();
  const NodeIndex brk = g.add_op(korvane::graph::GraphBreak(e.shape), {e.id});
  const NodeIndex lone_break = g.add_op(korvane::graph::GraphBreak(e.shape));

  SubgraphDescriptor missing_operand;
  missing_operand.nodes = {1};
  // Node 1 is a member, but its operand node 0 is neither a member nor a boundary input, so it has
  // no let to refer to.
  EXPECT_EQ(panic_text([&] { (void)eu::hlir_subgraph_to_eqsat(g, missing_operand); }), "Missing eqsat name for node 0");

  SubgraphDescriptor no_input;
  no_input.boundary_outputs = {lone_break};
  // A boundary output must name a break with exactly one predecessor; lone_break was added with
  // none.
  EXPECT_EQ(panic_text([&] { (void)eu::hlir_subgraph_to_eqsat(g, no_input); }),
            "GraphBreak must have exactly one input");

  SubgraphDescriptor unnamed_pred;
  unnamed_pred.nodes = {0};
  unnamed_pred.boundary_outputs = {brk};
  // The break's predecessor is node 1, which is not a member, so the boundary output has no let to
  // point at.
  EXPECT_EQ(panic_text([&] { (void)eu::hlir_subgraph_to_eqsat(g, unnamed_pred); }),
            "Missing eqsat name for boundary output predecessor 1");
}

// --- Datatype block, cleanup rules and programs --------------------------------

constexpr std::string_view kOpDefs =
    "\n"
    "    (datatype*\n"
    "        (IR\n"
    "            (OutputJoin IR IR)\n"
    "            (Op OpKind IList)\n"
    "            \n"
    "            (Input i64 String DType)\n"
    "(Output IR i64)\n"
    "        )\n"
    "        (OpKind\n"
    "            (CustomOpKind i64 DType)\n"
    "(Constant f64)\n"
    "(Cast Expression DType)\n"
    "(Iota Expression Expression)\n"
    "(Exp2 EList EList EList)\n"
    "(Log2 EList EList EList)\n"
    "(Sin EList EList EList)\n"
    "(Recip EList EList EList)\n"
    "(Sqrt EList EList EList)\n"
    "(Add EList EList EList EList)\n"
    "(Mul EList EList EList EList)\n"
    "(Mod EList EList EList EList)\n"
    "(LessThan EList EList EList EList)\n"
    "(Gather EList EList EList EList)\n"
    "(Scatter EList EList EList EList EList)\n"
    "(Sum EList Expression EList Expression EList)\n"
    "(Max EList Expression EList Expression EList)\n"
    "        )\n"
    "        (IList\n"
    "            (ICons IR IList)\n"
    "            (INil)\n"
    "        )\n"
    "    )\n"
    "    (function dtype (IR) DType :merge new)\n"
    "    ";

// Input and Output follow the fixed OutputJoin and Op constructors in the IR group, the other
// seventeen kinds fill OpKind, and the dtype function closes the block.
TEST(OpDefs, TheNineteenTemplates) {
  const auto ops = korvane::graph::make_op_templates();
  EXPECT_EQ(eu::op_defs_string(ops), kOpDefs);
}

TEST(OpDefs, ExtraLinesOnceAndAnEmptyOpKindGroup) {
  auto a = fake_op("IR", "Leaf", {});
  a->extras = {"(Extra1 i64)", "(Extra2)"};
  auto b = fake_op("IR", "Pair", {{"l", "IR"}, {"r", "IR"}});
  b->extras = {"(Extra1 i64)"};
  const std::vector<std::shared_ptr<korvane::op::EqsatOp>> ops = {a, b};
  // Extra lines go after Op, each written once although both kinds list Extra1, in the order they
  // were first met. A kind without fields prints as "(Leaf )", and with no OpKind kinds that group
  // keeps only its blank line.
  const std::string text = eu::op_defs_string(ops);
  EXPECT_THAT(text, HasSubstr("            (Op OpKind IList)\n            (Extra1 i64)\n(Extra2)\n            (Leaf )\n"
                              "(Pair IR IR)\n        )\n"));
  EXPECT_THAT(text, HasSubstr("        (OpKind\n            \n        )\n"));
}

TEST(OpDefs, UnknownClass) {
  const std::vector<std::shared_ptr<korvane::op::EqsatOp>> ops = {fake_op("Weird", "Thing", {})};
  // A sort class that the writer does not group panics with a message naming both the class and
  // the kind.
  EXPECT_EQ(panic_text([&] { (void)eu::op_defs_string(ops); }), "Unknown sort class 'Weird' for op 'Thing'");
}

TEST(OpCleanups, DeleteRulesOfKindsThatAskForThem) {
  auto add = fake_op("OpKind", "Add", {{"s", "EList"}, {"a", "EList"}, {"b", "EList"}});
  add->does_cleanup = true;
  auto leaf = fake_op("IR", "Leaf", {});
  leaf->does_cleanup = true;
  auto skip = fake_op("IR", "Skip", {{"x", "i64"}});
  const std::vector<std::shared_ptr<korvane::op::EqsatOp>> ops = {add, skip, leaf};
  // Only kinds with does_cleanup get a delete rule, in the order of the list, so Skip is left out.
  // Fields become positional names a, b and c, whatever the kind calls them (Add's s, a, b). An
  // OpKind is matched inside Op with any inputs, an IR kind bare, and rules are joined by single
  // newlines with none at the end.
  EXPECT_EQ(eu::op_cleanups_string(ops),
            "(rule\n"
            "                ((= ?m (Op (Add a b c) ?__cleanup_inputs)))\n"
            "                ((delete (Op (Add a b c) ?__cleanup_inputs)))\n"
            "                :ruleset cleanup\n"
            "            )\n"
            "(rule\n"
            "                ((= ?m (Leaf )))\n"
            "                ((delete (Leaf )))\n"
            "                :ruleset cleanup\n"
            "            )");
}

namespace api = korvane::eqsat_utils::api;

// A rule whose text is given whole.
api::Rule verbatim_rule(std::string text) {
  api::Rule r;
  // The text is used as the whole rule; facts and actions stay empty.
  r.verbatim = std::move(text);
  return r;
}

// (rule ((= ?e (head ?n))) ((set (dtype ?e) (F32))))
api::Rule dtype_rule(const std::string& head) {
  api::Rule r;
  // One fact: ?e equals head applied to ?n.
  r.facts = {api::eq(api::Term::var("e"), api::Term::app(head, {api::Term::var("n")}))};
  // One action, setting the dtype of ?e to F32.
  r.actions = {api::Set{api::Term::app("dtype", {api::Term::var("e")}), api::Term::app("F32")}};
  return r;
}

// Kinds with fixed rule texts, so that whole programs can be compared.
std::vector<std::shared_ptr<korvane::op::EqsatOp>> fixed_ops(bool cleanup) {
  // In is an IR kind with one ordinary rule and one early rule; it alone carries the cleanup flag
  // when asked.
  auto in = fake_op("IR", "In", {{"n", "i64"}});
  in->rules = {dtype_rule("In")};
  in->early = {verbatim_rule("(rule ((In ?n)) ())")};
  in->does_cleanup = cleanup;
  auto neg = fake_op("OpKind", "Neg", {});
  // Neg has two ordinary rules and no early rule, so the order of rules within a kind shows in the
  // programs.
  neg->rules = {verbatim_rule("(rule ((Op (Neg ) ?i)) ())"), verbatim_rule("(rule ((Op (Neg ) ?j)) ())")};
  return {in, neg};
}

// The base texts are fetched once and spliced into every expected program.
const std::string kBaseExpression = korvane::eqsat_utils::base::base_expression_eqsat();
const std::string kBaseCleanup = korvane::eqsat_utils::base::base_cleanup_eqsat();

TEST(Programs, EarlyProgramLayout) {
  const auto ops = fixed_ops(false);
  const std::string defs = eu::op_defs_string(ops);
  // The early program holds the base expression text, the definitions and only the early rules
  // (the dtype rule and Neg's rules are absent), then the base cleanup text, the program, and a
  // schedule that saturates expr, runs once and saturates base_cleanup, and last extracts the
  // root.
  EXPECT_EQ(eu::early_eqsat("(let t0 (In 1))", "t0", ops, false),
            kBaseExpression + "\n" + defs + "\n(rule ((In ?n)) ())\n\n" + kBaseCleanup +
                "\n(let t0 (In 1))\n(run-schedule\n                (saturate expr)\n                (run)\n"
                "                (saturate base_cleanup)\n            )\n            (extract t0)");
  // The prelude and the rest joined by one newline are the whole program.
  EXPECT_EQ(eu::early_eqsat_prelude(ops, false) + "\n" + eu::early_eqsat_rest("(let t0 (In 1))", "t0"),
            eu::early_eqsat("(let t0 (In 1))", "t0", ops, false));
}

TEST(Programs, FullProgramLayout) {
  const auto ops = fixed_ops(false);
  const std::string defs = eu::op_defs_string(ops);
  // The full schedule repeats expr saturation plus one run up to 100 times, then saturates expr,
  // cleanup and base_cleanup in that order.
  const std::string schedule =
      "(run-schedule\n    (repeat 100\n        (saturate expr)\n        (run)\n    )\n    (saturate expr)\n    "
      "(saturate cleanup)\n    (saturate base_cleanup)\n)";
  // Pinning the length catches an edit to the literal whose whitespace drifts.
  ASSERT_EQ(schedule.size(), 146u);
  // With no early rules, the definitions are followed by an empty line. The ordinary rules of
  // every kind come after the base cleanup text, In's before Neg's, and then the program and the
  // schedule.
  EXPECT_EQ(eu::full_eqsat("(let t0 (In 1))\n", ops, false),
            kBaseExpression + "\n" + defs + "\n\n" + kBaseCleanup +
                "\n(rule ((= ?e (In ?n))) ((set (dtype ?e) (F32))))\n(rule ((Op (Neg ) ?i)) ())\n"
                "(rule ((Op (Neg ) ?j)) ())\n(let t0 (In 1))\n\n" + schedule);
  // The full rest takes no root, since the full schedule ends without an extract.
  EXPECT_EQ(eu::full_eqsat_prelude(ops, false) + "\n" + eu::full_eqsat_rest("x"), eu::full_eqsat("x", ops, false));
}

TEST(Programs, CleanupSection) {
  // With the flag and no kind asking for a delete rule: newline, 4 blanks,
  // newline, 4 blanks.
  const auto none = fixed_ops(false);
  // With the flag on, the cleanup section stands between the last early rule and the base cleanup
  // text, in the early program too.
  EXPECT_THAT(eu::early_eqsat("P", "t0", none, true), HasSubstr("(rule ((In ?n)) ())\n\n    \n    \n" + kBaseCleanup));
  // In the full program the same section follows the definitions.
  EXPECT_THAT(eu::full_eqsat("P", none, true), HasSubstr(eu::op_defs_string(none) + "\n\n    \n    \n" + kBaseCleanup));
  const auto some = fixed_ops(true);
  // In asks for cleanup, so its delete rule, with its one field named a, fills the section between
  // the indented blank lines.
  EXPECT_THAT(eu::full_eqsat("P", some, true),
              HasSubstr("\n\n    (rule\n                ((= ?m (In a)))\n                ((delete (In a)))\n"
                        "                :ruleset cleanup\n            )\n    \n" + kBaseCleanup));
}

// --- Fingerprints --------------------------------------------------------------

TEST(SipHash, MatchesReferenceValues) {
  // SipHash-2-4 reference vectors (key 00..0f; messages 0x00, 0x00 0x01, ...).
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  // hash takes both round counts and both key halves, so the same class also checks the 2-4
  // variant.
  EXPECT_EQ(eu::SipHasher13::hash("", 2, 4, k0, k1), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(eu::SipHasher13::hash(std::string_view("\x00", 1), 2, 4, k0, k1), 0x74f839c593dc67fdULL);
  // SipHash-1-3 with the zero key, as an independent implementation gives it.
  struct Case {
    std::string_view text;
    std::uint64_t want;
  };
  for (const Case& c : {Case{"a", 0x407448d2b89b1813ULL}, Case{"abcdefgh", 0x3f7b849c0b8e35eaULL},
                        Case{"hello world, this is a longer text!", 0x21d06eb6e04035acULL}}) {
    // A default-constructed hasher, fed by write and read by finish, must give each listed value.
    eu::SipHasher13 h;
    h.write(c.text);
    EXPECT_EQ(h.finish(), c.want) << c.text;
    // Fed in pieces: the same value.
    eu::SipHasher13 pieces;
    // Feeding one byte per call must give the same value, so bytes buffered between writes are
    // kept.
    for (char ch : c.text) pieces.write_byte(static_cast<std::uint8_t>(ch));
    EXPECT_EQ(pieces.finish(), c.want) << c.text;
  }
}

// The constant pins normalization and hashing together, so a change in either one shows here.
TEST(HashNormalized, FixedValueForABoundaryInputLine) {
  // Pieces "INPUT" and "(F32)))", each followed by 0xFF.
  EXPECT_EQ(eu::hash_eqsat_normalized("(let t0 (Input 12 \"boundary\" (F32)))\n"), 0x31cbc98344ede251ULL);
}

TEST(HashNormalized, WhatCountsAndWhatDoesNot) {
  // h names the normalizing hash, so each check is a single comparison.
  const auto h = eu::hash_eqsat_normalized;
  // Boundary input lines: let names and node numbers do not count, the type does.
  EXPECT_EQ(h("(let t0 (Input 12 \"boundary\" (F32)))\n"), h("(let t7 (Input 3 \"boundary\" (F32)))\n"));
  EXPECT_NE(h("(let t0 (Input 12 \"boundary\" (F32)))\n"), h("(let t0 (Input 12 \"boundary\" (F16)))\n"));
  // Whole output lines do not count; join lines do.
  EXPECT_EQ(h("(let t4 (Output t3 9))\n"), h("(let t2 (Output t1 4))\n"));
  // Join lines are hashed as written, so swapping the two operands changes the value.
  EXPECT_NE(h("(let t5 (OutputJoin t3 t4))\n"), h("(let t5 (OutputJoin t4 t3))\n"));
  // Custom operator numbers become 0; a non-digit before the blank keeps the line.
  EXPECT_EQ(h("(let t1 (Op (CustomOpKind 17 (F32)) (INil)))"), h("(let t1 (Op (CustomOpKind 0 (F32)) (INil)))"));
  // Because 1x is not all digits, this line is hashed unchanged and cannot match the line with 0.
  EXPECT_NE(h("(let t1 (Op (CustomOpKind 1x (F32)) (INil)))"), h("(let t1 (Op (CustomOpKind 0 (F32)) (INil)))"));
  // Other lines count whole, their let names included.
  EXPECT_NE(h("(let t1 (Op (Constant 1.000000) (INil)))"), h("(let t2 (Op (Constant 1.000000) (INil)))"));
  // Line ends: CR LF is LF, a final newline adds no empty line, inner empty lines count.
  EXPECT_EQ(h("a\r\nb\r\n"), h("a\nb"));
  // The empty line between a and b is a line of its own.
  EXPECT_NE(h("a\n\nb"), h("a\nb"));
  // A lone CR with no LF after it stays part of the line.
  EXPECT_NE(h("a\r"), h("a"));
}

// --- Engine passes ---------------------------------------------------------------

TEST(TermDagLets, SharedNodesNullaryHeadsAndLiterals) {
  eqsat::TermDag dag;
  eqsat::TermNode lit;
  lit.kind = eqsat::TermNode::Kind::Lit;
  lit.lit = eqsat::Literal::of_string("x");
  // add returns the new entry's index, which later nodes list as their children.
  const auto l = dag.add(lit);
  eqsat::TermNode nil;
  nil.head = "INil";
  const auto n = dag.add(nil);
  eqsat::TermNode in;
  in.head = "In";
  in.children = {l};
  const auto i = dag.add(in);
  eqsat::TermNode pair;
  pair.head = "Pair";
  pair.children = {i, i, n};
  (void)dag.add(pair);
  // One let per entry in insertion order, named t plus the index. The literal is written as a
  // quoted string, a nullary head keeps a blank before its closing bracket, and a child used twice
  // is named twice.
  EXPECT_EQ(eu::term_dag_lets(dag),
            "(let t0 \"x\")\n"
            "(let t1 (INil ))\n"
            "(let t2 (In t0))\n"
            "(let t3 (Pair t2 t2 t1))\n");
}

// Checks what a returned e-graph must hold: exactly one root that names a class, no empty class,
// every member present and mapped back to its class, a class for every node, no "[...]" node, and
// every child class present.
void expect_well_formed(const eu::SerializedEGraph& g) {
  ASSERT_EQ(g.roots.size(), 1u);
  EXPECT_TRUE(g.eclasses.contains(g.roots[0]));
  for (const auto& [cls, info] : g.eclasses) {
    EXPECT_FALSE(info.nodes.empty()) << cls.view();
    for (const auto& m : info.nodes) {
      ASSERT_TRUE(g.enodes.contains(m));
      EXPECT_EQ(g.node_to_class.at(m), cls);
    }
  }
  EXPECT_EQ(g.node_to_class.size(), g.enodes.size());
  for (const auto& [node, info] : g.enodes) {
    // PrunedEGraph below shows "[...]" nodes being removed; none may be left in a result.
    EXPECT_NE(info.op, "[...]");
    for (const auto& c : info.children) EXPECT_TRUE(g.eclasses.contains(c)) << node.view() << " -> " << c.view();
  }
}

std::set<std::string> heads(const eu::SerializedEGraph& g) {
  // The set of op names over all nodes, duplicates collapsed.
  std::set<std::string> out;
  for (const auto& [node, info] : g.enodes) out.insert(info.op);
  return out;
}

TEST(RunEqsat, TwoInputAddGraph) {
  Graph g;
  const auto a = g.named_tensor("", 3);
  const auto b = g.named_tensor("", 3);
  (void)(a + b).output();
  const auto [program, root] = eu::hlir_to_eqsat(g);
  const auto ops = korvane::graph::make_op_templates();
  // run_eqsat returns either the serialized e-graph or an error whose message tells the engine
  // failure.
  auto egraph = eu::run_eqsat(program, root, ops, false);
  ASSERT_TRUE(egraph.has_value()) << egraph.error().message;
  expect_well_formed(*egraph);
  // The root class holds IR terms, the sort Output belongs to.
  EXPECT_EQ(egraph->eclasses.at(egraph->roots[0]).sort, "IR");
  const auto ops_seen = heads(*egraph);
  for (const char* h : {"Output", "Op", "Add", "Input", "ICons", "INil", "ECons", "ENil", "MNum", "MIter", "F32"}) {
    EXPECT_TRUE(ops_seen.contains(h)) << h;
  }
  // None of these heads may appear in the result.
  for (const char* h : {"dtype", "len", "n_elements", "RowMajor", "MReplace"}) EXPECT_FALSE(ops_seen.contains(h)) << h;
}

// The same two passes, each on one fresh engine over the whole program text.
eu::SerializedEGraph reference_passes(const std::string& program, const std::string& root,
                                      const std::vector<std::shared_ptr<korvane::op::EqsatOp>>& ops) {
  // The shared helper returns an error text on failure; this wrapper records a test failure and
  // hands back an empty graph, so the caller's comparison fails instead of crashing.
  auto got = search_test::reference_passes(program, root, ops);
  EXPECT_TRUE(got.has_value()) << got.error();
  return got ? *std::move(got) : eu::SerializedEGraph{};
}

using search_test::dump_egraph;

TEST(RunEqsat, SameResultAsFreshEnginesOverTheWholeTexts) {
  Graph g;
  const auto x = g.named_tensor("x", 4);
  const auto y = g.named_tensor("y", 4);
  (void)((x * 2.0f + y).exp2().sum(0)).output();
  (void)(x.sqrt()).output();
  const auto [program, root] = eu::hlir_to_eqsat(g);
  const auto ops = korvane::graph::make_op_templates();
  const std::string want = dump_egraph(reference_passes(program, root, ops));
  // Two runs in a row must both match the reference, so a second run cannot differ through state
  // left over from the first.
  for (int i = 0; i < 2; ++i) {
    auto got = eu::run_eqsat(program, root, ops, false);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    expect_well_formed(*got);
    EXPECT_EQ(dump_egraph(*got), want);
  }
}

TEST(RunEqsat, ConcurrentRunsAgree) {
  Graph g;
  const auto a = g.named_tensor("", 5);
  const auto b = g.named_tensor("", 5);
  (void)(a.lt(b)).output();
  const auto [program, root] = eu::hlir_to_eqsat(g);
  const auto ops = korvane::graph::make_op_templates();
  // A single-threaded run gives the dump that every thread must match.
  auto first = eu::run_eqsat(program, root, ops, false);
  ASSERT_TRUE(first.has_value());
  const std::string want = dump_egraph(*first);
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      // Rules drawn on each thread carry fresh variable numbers.
      const auto own_ops = korvane::graph::make_op_templates();
      auto r = eu::run_eqsat(program, root, own_ops, false);
      // A failed run is recorded as a text that can never equal a dump.
      got[t] = r ? dump_egraph(*r) : "engine error";
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& d : got) EXPECT_EQ(d, want);
}

TEST(RunEqsat, EngineErrorsComeBackAsValues) {
  const auto ops = korvane::graph::make_op_templates();
  // Unknown constructor: the early program does not run.
  auto bad = eu::run_eqsat("(let t0 (Bogus 1))", "t0", ops, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().message.empty());
  // Unknown root name.
  auto unknown = eu::run_eqsat("(let t0 (Input 0 \"\" (F32)))", "t9", ops, false);
  ASSERT_FALSE(unknown.has_value());
  // Unbalanced text.
  EXPECT_FALSE(eu::run_eqsat("(let t0 (Input 0 \"\" (F32))", "t0", ops, false).has_value());
}

TEST(PrunedEGraph, CutShortNodesAndWhatNeedsThemGo) {
  search_test::EGraphBuilder b;
  // R, A and C hold IR and L holds an IList; r1 needs A and L, r2 needs C.
  b.cls("R", "IR").cls("A", "IR").cls("C", "IR").cls("L", "IList");
  b.node("r1", "Op", {"A", "L"}, "R").node("r2", "Output", {"C"}, "R");
  // a is the only member of A, and it is cut short.
  b.node("a", "[...]", {}, "A");
  b.node("c", "Input", {}, "C");
  b.node("l", "INil", {}, "L");
  // Removing a empties A, so A goes, and with it r1, which needs A. R keeps r2, and removed nodes
  // leave node_to_class as well.
  const auto g = eu::pruned_egraph(b.serialization({"R"}));
  EXPECT_FALSE(g.enodes.contains("a"));
  EXPECT_FALSE(g.enodes.contains("r1"));
  EXPECT_TRUE(g.enodes.contains("r2"));
  EXPECT_FALSE(g.eclasses.contains("A"));
  EXPECT_EQ(g.eclasses.at("R").nodes.size(), 1u);
  EXPECT_FALSE(g.node_to_class.contains("r1"));
}

TEST(PrunedEGraph, RootWithoutSurvivingMembersFails) {
  search_test::EGraphBuilder b;
  b.cls("R", "IR").cls("A", "IR");
  b.node("r", "Output", {"A"}, "R").node("a", "[...]", {}, "A");
  // R's only member needs A, which loses its only member, so no graph survives and pruning panics.
  EXPECT_EQ(panic_text([&] { (void)eu::pruned_egraph(b.serialization({"R"})); }),
            "No valid graphs present in the e-graph!");
}

}  // namespace
