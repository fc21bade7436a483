// Reading expressions, lists and element types back from hand-made e-graphs.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dorvik_error/panic.hpp"
#include "korvane/eqsat_utils/extract.hpp"

namespace eu = korvane::eqsat_utils;
namespace detail = korvane::eqsat_utils::extract_expr_detail;
using korvane::dtype::DType;
using korvane::shape::expression::expr;
using korvane::shape::expression::Expression;

namespace {

// Runs f and returns the text of the dorvik_error::Panic it throws, or "<no panic>" if it returns
// normally, so a missing panic shows up as a mismatched string; other exception types propagate.
std::string panic_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const dorvik_error::Panic& p) {
    return p.what();
  }
  return "<no panic>";
}

// Serializer answers written by hand: nodes in order, each with its class and
// child node ids; classes listed in order of first appearance.
class Graph {
 public:
  // Appends the node and registers its class only on the class's first use, via seen_, so classes
  // keep first-appearance order and every class gets the sort "S"; returns *this so calls chain.
  Graph& node(std::string id, std::string op, std::string cls, std::vector<std::string> children = {}) {
    s_.nodes.push_back({std::move(id), std::move(op), std::move(children), cls});
    if (seen_.insert(cls).second) s_.classes.push_back({cls, std::string("S")});
    return *this;
  }
  // A literal node alone in its own class.
  Graph& lit(const std::string& id, std::string text) { return node(id, std::move(text), "class_of_" + id); }

  // Const, so the same Graph can be built again, as the const Unary cases below need.
  eu::SerializedEGraph build() const { return eu::SerializedEGraph::from_serialization(s_); }

 private:
  // Accumulated serializer answer handed to from_serialization.
  eu::Serialization s_;
  // Class names already pushed into s_.classes; blocks a second entry for a class with several
  // members.
  std::set<std::string> seen_;
};

// A fresh memo for each call, so no result carries over between calls.
std::optional<Expression> extract(const eu::SerializedEGraph& g, std::string_view node) {
  eu::ExprMemo memo;
  return eu::extract_expr(g, node, memo);
}

std::string shown(const std::optional<Expression>& e) { return e ? e->to_string() : "<none>"; }

}  // namespace

TEST(ExtractExpr, CycleThroughOwnClassFallsBackToShorterMember) {
  // C = {MAdd(C, (MNum 0)), MVar("x")}
  const auto g = Graph()
                     .node("add", "MAdd", "C", {"var", "num0"})
                     .node("var", "MVar", "C", {"x"})
                     .node("num0", "MNum", "N", {"zero"})
                     .lit("zero", "0")
                     .lit("x", "\"x\"")
                     .build();
  // Asking for either member of C gives the class's shortest term: var's (MVar, "x") is two nodes,
  // while add's term would be five.
  EXPECT_EQ(shown(extract(g, "add")), "x");
  EXPECT_EQ(shown(extract(g, "var")), "x");

  detail::OnStack on_stack;
  detail::NodeResults results;
  // Searches class C directly, so the per-node results and the on-stack counts can be inspected
  // afterwards.
  const auto best = detail::extract_shortest(g, "C", on_stack, results);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(*best, (detail::NodeList{"var", "x"}));
  ASSERT_TRUE(results.at("add").has_value());
  // While add is on the stack its child class C resolves to var, so add's own term is itself
  // followed by var's term and num0's term, in preorder.
  EXPECT_EQ(*results.at("add"), (detail::NodeList{"add", "var", "x", "num0", "zero"}));
  // Each node pushed during the search was popped again, so every count ends at zero.
  for (const auto& [node, count] : on_stack) EXPECT_EQ(count, 0u) << node;
}

TEST(ExtractExpr, TiesGoToTheFirstMember) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> members;  // (node id, variable)
    const char* expected;
  };
  const Case cases[] = {
      {{{"va", "a"}, {"vb", "b"}}, "a"},
      {{{"vb", "b"}, {"va", "a"}}, "b"},
      {{{"vc", "c"}, {"va", "a"}, {"vb", "b"}}, "c"},
  };
  // Every MVar member is two nodes long, so all members tie and each case's expected name is its
  // first member's.
  for (const auto& c : cases) {
    Graph graph;
    for (const auto& [id, name] : c.members) graph.node(id, "MVar", "C", {"s_" + name});
    for (const auto& [id, name] : c.members) graph.lit("s_" + name, "\"" + name + "\"");
    const auto g = graph.build();
    // The answer is per class, so asking for any member returns the same first-listed term.
    for (const auto& [id, name] : c.members) EXPECT_EQ(shown(extract(g, id)), c.expected);
  }
  // A strictly shorter later member wins over an earlier longer one.
  const auto g = Graph()
                     .node("sum", "MAdd", "C", {"it", "it2"})
                     .node("it", "MIter", "I")
                     .node("it2", "MIter", "I2")
                     .node("num", "MNum", "C", {"seven"})
                     .lit("seven", "7")
                     .build();
  // sum is three nodes (MAdd plus two MIter); num is two (MNum plus literal), so the later member
  // wins on length.
  EXPECT_EQ(shown(extract(g, "sum")), "7");
}

TEST(ExtractExpr, NoCompleteTerm) {
  // The only member needs its own class: no term at all.
  const auto g = Graph().node("add", "MAdd", "C", {"add", "one"}).node("one", "MNum", "N", {"l1"}).lit("l1", "1").build();
  eu::ExprMemo memo;
  // add's only term needs add itself, so no finite term exists and nothing is returned.
  EXPECT_FALSE(eu::extract_expr(g, "add", memo).has_value());
  // A failed extraction leaves nothing in the memo.
  EXPECT_TRUE(memo.empty());
  // The extraction of the other class still works.
  EXPECT_EQ(shown(eu::extract_expr(g, "one", memo)), "1");
  // The successful extraction of "one" stores exactly one entry.
  EXPECT_EQ(memo.size(), 1u);

  // A cut-short member is never chosen, even alone (built without pruning).
  eu::SerializedEGraph raw;
  // The maps are filled by hand, bypassing from_serialization, so the cut-short node is still
  // present when extraction runs.
  raw.enodes.emplace(eu::Id("cut"), eu::ENodeInfo{"[...]", {}});
  raw.eclasses.emplace(eu::Id("C"), eu::EClassInfo{"Expression", {eu::Id("cut")}});
  raw.node_to_class.emplace(eu::Id("cut"), eu::Id("C"));
  EXPECT_FALSE(extract(raw, "cut").has_value());
}

TEST(ExtractExpr, Constructors) {
  const Expression z = expr(U'z');
  const Expression x = expr(U'x');
  const Expression three(3);
  struct Case {
    const char* op;
    Expression expected;
  };
  const Case cases[] = {
      {"MAdd", x + three},           {"MSub", x - three},     {"MMul", x * three},   {"MDiv", x / three},
      {"MMod", x % three},           {"MMin", x.min(three)},  {"MMax", x.max(three)}, {"MAnd", x & three},
      {"MOr", x | three},            {"MGte", x.gte(three)},  {"MLt", x.lt(three)},  {"MCeilDiv", x.ceil_div(three)},
      {"MFloorTo", (x / three) * three},
  };
  // Each binary op applies the matching Expression operator to x and 3; MFloorTo expands to
  // (x/3)*3.
  for (const auto& c : cases) {
    const auto g = Graph()
                       .node("op", c.op, "C", {"vx", "n3"})
                       .node("vx", "MVar", "X", {"sx"})
                       .lit("sx", "\"x\"")
                       .node("n3", "MNum", "T", {"l3"})
                       .lit("l3", "3")
                       .build();
    const auto got = extract(g, "op");
    ASSERT_TRUE(got.has_value()) << c.op;
    EXPECT_EQ(*got, c.expected) << c.op << ": " << got->to_string();
  }

  struct Unary {
    const char* what;
    Graph graph;
    Expression expected;
    const char* text;
  };
  // MIter reads as the variable z, MNeg as multiplication by -1, MRecip as 1 divided by the value,
  // and adding 0 collapses to the other operand.
  const Unary unary[] = {
      {"neg", Graph().node("r", "MNeg", "C", {"it"}).node("it", "MIter", "I"), z * Expression(-1), "(z*-1)"},
      {"recip", Graph().node("r", "MRecip", "C", {"n4"}).node("n4", "MNum", "N", {"l4"}).lit("l4", "4"),
       Expression(1) / Expression(4), "(1/4)"},
      {"floor-to",
       Graph().node("r", "MFloorTo", "C", {"it", "n8"}).node("it", "MIter", "I").node("n8", "MNum", "N", {"l8"}).lit(
           "l8", "8"),
       (z / Expression(8)) * Expression(8), "((z/8)*8)"},
      {"add-zero shortcut",
       Graph().node("r", "MAdd", "C", {"v", "n0"}).node("v", "MVar", "V", {"s"}).lit("s", "\"x\"").node(
           "n0", "MNum", "N", {"l0"}).lit("l0", "0"),
       x, "x"},
  };
  for (const auto& u : unary) {
    // Building from a const array element works because build is const.
    const auto got = extract(u.graph.build(), "r");
    ASSERT_TRUE(got.has_value()) << u.what;
    EXPECT_EQ(*got, u.expected) << u.what;
    EXPECT_EQ(got->to_string(), u.text) << u.what;
  }
}

TEST(ExtractExpr, Literals) {
  struct Case {
    const char* literal;
    std::string expected;  // printed expression, or the panic message
  };
  // Integers in the 32-bit signed range are accepted, with a leading + and leading zeros; anything
  // outside it, or any non-integer, panics naming the literal. A quoted single character is a
  // variable, Boxed("...") takes its first character, and an empty Boxed literal has its own panic
  // text.
  const Case cases[] = {
      {"0", "0"},
      {"-2147483648", "-2147483648"},
      {"2147483647", "2147483647"},
      {"+5", "5"},
      {"007", "7"},
      {"2147483648", "unsupported expression op '2147483648'"},
      {"-2147483649", "unsupported expression op '-2147483649'"},
      {"99999999999999999999999", "unsupported expression op '99999999999999999999999'"},
      {"-", "-"},  // one character left once quotes are gone: a variable
      {"\"z\"", "z"},
      {"\"\xc3\xa9\"", "\xc3\xa9"},
      {"Boxed(\"q\")", "q"},
      {"Boxed(\"qr\")", "q"},
      {"\"zz\"", "unsupported expression op '\"zz\"'"},
      {"1.5", "unsupported expression op '1.5'"},
      {"\"\"", "unsupported expression op '\"\"'"},
      {"Boxed(\"\")", "boxed literal 'Boxed(\"\")' names no variable"},
  };
  for (const auto& c : cases) {
    // (MNum <literal>): MNum reads its literal child.
    const auto g = Graph().node("n", "MNum", "C", {"l"}).lit("l", c.literal).build();
    std::string got;
    // Catching the panic lets successes and failures be compared through the same string.
    try {
      got = shown(extract(g, "n"));
    } catch (const dorvik_error::Panic& p) {
      got = p.what();
    }
    EXPECT_EQ(got, c.expected) << c.literal;
  }
}

TEST(ExtractExpr, UnsupportedConstructorsFail) {
  const auto g = Graph()
                     .node("r", "MReplace", "C", {"it", "it", "it"})
                     .node("it", "MIter", "I")
                     .node("cons", "ECons", "L", {"it", "nil"})
                     .node("nil", "ENil", "N")
                     .build();
  // An op with no expression meaning panics rather than returning no term.
  EXPECT_EQ(panic_message([&] { extract(g, "r"); }), "unsupported expression op 'MReplace'");
  EXPECT_EQ(panic_message([&] { extract(g, "nil"); }), "unsupported expression op 'ENil'");
  // An unknown node id panics with a map-lookup message instead of giving nothing.
  EXPECT_EQ(panic_message([&] { extract(g, "ghost"); }), "no entry found for key (node `ghost`)");
}

// (MFloat -1.0) and (MNum -1) share a class and tie; whichever the serializer
// lists first, the class reads as the number -1.
TEST(ExtractExpr, IntegralFloatReadsAsNumber) {
  // Both listing orders are tried, so the result cannot depend on which member comes first.
  for (bool float_first : {true, false}) {
    Graph graph;
    if (float_first) graph.node("f", "MFloat", "C", {"lf"});
    graph.node("n", "MNum", "C", {"ln"});
    if (!float_first) graph.node("f", "MFloat", "C", {"lf"});
    const auto g = graph.lit("lf", "-1.0").lit("ln", "-1").build();
    // An integral float value reads as the integer, so both members print -1.
    EXPECT_EQ(shown(extract(g, "f")), "-1");
    EXPECT_EQ(shown(extract(g, "n")), "-1");
  }
  const auto half = Graph().node("f", "MFloat", "C", {"lf"}).lit("lf", "0.5").build();
  // A float that is not an integer, or is too large, panics naming MFloat rather than the literal.
  EXPECT_EQ(panic_message([&] { extract(half, "f"); }), "unsupported expression op 'MFloat'");
  const auto huge = Graph().node("f", "MFloat", "C", {"lf"}).lit("lf", "1e300").build();
  EXPECT_EQ(panic_message([&] { extract(huge, "f"); }), "unsupported expression op 'MFloat'");
}

TEST(ExtractExpr, MemoIsReadAndFilled) {
  const auto g = Graph().node("n", "MNum", "C", {"l"}).node("m", "MIter", "C").lit("l", "5").build();
  eu::ExprMemo memo;
  // Both members are two nodes or fewer; MIter (one node) is shorter.
  EXPECT_EQ(shown(eu::extract_expr(g, "n", memo)), "z");
  // The memo entry is keyed by the node asked for, not by the member chosen, which is why m stays
  // absent.
  ASSERT_TRUE(memo.contains("n"));
  EXPECT_FALSE(memo.contains("m"));
  // A memo entry is returned as stored, even though the graph would give z, so it must already be
  // correct when inserted.
  memo.insert_or_assign(eu::Id("m"), Expression(42));
  EXPECT_EQ(shown(eu::extract_expr(g, "m", memo)), "42");
}

TEST(ExtractExprList, Chains) {
  // l0 = ECons(e1, l1), l1 = ECons(e2, nil), e1 = x, e2 = 4
  const auto g = Graph()
                     .node("l0", "ECons", "L0", {"e1", "l1"})
                     .node("l1", "ECons", "L1", {"e2", "nil"})
                     .node("nil", "ENil", "LN")
                     .node("e1", "MVar", "E1", {"sx"})
                     .node("e2", "MNum", "E2", {"l4"})
                     .lit("sx", "\"x\"")
                     .lit("l4", "4")
                     .build();
  eu::ListMemo lists;
  eu::ExprMemo exprs;
  // ECons children are the head expression, then the tail list.
  const auto got = eu::extract_expr_list(g, "l0", lists, exprs);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<Expression>{expr(U'x'), Expression(4)}));
  // Only the outer cons is stored; the one-element tail returns without storing.
  EXPECT_EQ(lists.size(), 1u);
  EXPECT_TRUE(lists.contains("l0"));
  // An ENil gives an empty list and is not stored either.
  const auto empty = eu::extract_expr_list(g, "nil", lists, exprs);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(lists.size(), 1u);
  // The memo is read back.
  lists.insert_or_assign(eu::Id("l1"), std::vector<Expression>{Expression(9)});
  EXPECT_EQ(*eu::extract_expr_list(g, "l1", lists, exprs), std::vector<Expression>{Expression(9)});
}

TEST(ExtractExprList, FollowsTheFirstTailMember) {
  // The tail class lists a longer chain before a plain ENil: the chain is
  // followed, not the shorter list.
  const auto g = Graph()
                     .node("l0", "ECons", "L0", {"e", "l1"})
                     .node("l1", "ECons", "T", {"e", "nil"})
                     .node("nil2", "ENil", "T")
                     .node("nil", "ENil", "N")
                     .node("e", "MIter", "E")
                     .build();
  eu::ListMemo lists;
  eu::ExprMemo exprs;
  // T lists the cons l1 before nil2, and the first tail member is followed rather than the
  // shortest, giving two elements instead of one.
  EXPECT_EQ(eu::extract_expr_list(g, "l0", lists, exprs)->size(), 2u);
}

// A list class whose first member is a cons with that same class as its tail
// would be followed forever; it fails instead.
TEST(ExtractExprList, CyclicTailFails) {
  const auto g = Graph()
                     .node("l0", "ECons", "L0", {"e", "l1"})
                     .node("l1", "ECons", "T", {"e", "l1"})
                     .node("nil", "ENil", "T")
                     .node("e", "MIter", "E")
                     .build();
  eu::ListMemo lists;
  eu::ExprMemo exprs;
  // l1's tail is its own class, whose first member is l1 again; this is detected and panics
  // instead of recursing forever.
  EXPECT_EQ(panic_message([&] { eu::extract_expr_list(g, "l0", lists, exprs); }), "list node `l1` is its own tail");
  // The failing call stored nothing.
  EXPECT_TRUE(lists.empty());
}

TEST(ExtractExprList, Failures) {
  // The memos are shared by all three graphs; the later panics are reached only because each
  // failed call stored nothing under "l0".
  eu::ListMemo lists;
  eu::ExprMemo exprs;
  // A head without a term gives no list.
  const auto no_head = Graph()
                           .node("l0", "ECons", "L0", {"h", "nil"})
                           .node("nil", "ENil", "N")
                           .node("h", "MAdd", "H", {"h", "h"})
                           .build();
  // The head's class has no finite term (h needs itself), so the whole list is absent.
  EXPECT_FALSE(eu::extract_expr_list(no_head, "l0", lists, exprs).has_value());

  // A tail that is no list constructor.
  const auto bad_tail = Graph().node("l0", "ECons", "L0", {"e", "t"}).node("e", "MIter", "E").node("t", "RowMajor",
                                                                                                   "T", {"e"}).build();
  // A tail op other than a list constructor reaches the unreachable branch.
  EXPECT_EQ(panic_message([&] { eu::extract_expr_list(bad_tail, "l0", lists, exprs); }),
            "internal error: entered unreachable code: list tail op 'RowMajor'");

  // A cons node with too few children.
  const auto short_cons = Graph().node("l0", "ECons", "L0", {"e"}).node("e", "MIter", "E").build();
  // A cons with only its head child panics when reading the tail at index 1.
  EXPECT_EQ(panic_message([&] { eu::extract_expr_list(short_cons, "l0", lists, exprs); }),
            "index out of bounds: the len is 1 but the index is 1");
}

TEST(ExtractDtype, Names) {
  const std::pair<const char*, DType> known[] = {
      {"F32", DType::F32},         {"F16", DType::F16},       {"Bf16", DType::Bf16},
      {"Int", DType::Int},         {"Bool", DType::Bool},     {"F8UE8M0", DType::F8UE8M0},
      {"F8E4M3", DType::F8E4M3},   {"F4E2M1", DType::F4E2M1},
  };
  // Each op name maps to its DType by exact, case-sensitive spelling.
  for (const auto& [op, dtype] : known) {
    const auto g = Graph().node("d", op, "D").build();
    EXPECT_EQ(eu::extract_dtype(g, "d"), dtype) << op;
  }
  // Names outside the known set, including a lowercase spelling, panic with "unknown dtype" and
  // the name.
  for (const char* op : {"F64", "TF32", "f32", "F8E5M2"}) {
    const auto g = Graph().node("d", op, "D").build();
    EXPECT_EQ(panic_message([&] { eu::extract_dtype(g, "d"); }), std::string("unknown dtype ") + op);
  }
  // The node's own op counts, not its class.
  const auto g = Graph().node("a", "Int", "D").node("b", "Weird", "D").build();
  // b shares a class with the valid Int node a, yet b's own op is read and rejected.
  EXPECT_EQ(panic_message([&] { eu::extract_dtype(g, "b"); }), "unknown dtype Weird");
}

TEST(ListText, ConsTerms) {
  const std::vector<std::string> none;
  const std::vector<std::string> two{"a", "b"};
  // The list is folded from the right with the given cons and nil names; an empty list is just the
  // nil term.
  EXPECT_EQ(eu::list_to_eqsat(none, "ECons", "ENil"), "(ENil)");
  EXPECT_EQ(eu::list_to_eqsat(two, "ECons", "ENil"), "(ECons a (ECons b (ENil)))");
  EXPECT_EQ(eu::list_to_eqsat(two, "ICons", "INil"), "(ICons a (ICons b (INil)))");

  // Expression lists use ECons and ENil, with each element printed as its eqsat term, nesting for
  // compound expressions.
  EXPECT_EQ(eu::elist_to_eqsat(std::vector<Expression>{}), "(ENil)");
  const std::vector<Expression> z{expr(U'z')};
  EXPECT_EQ(eu::elist_to_eqsat(z), "(ECons (MVar \"z\") (ENil))");
  const std::vector<Expression> dims{Expression(2), expr(U'x') + Expression(1)};
  EXPECT_EQ(eu::elist_to_eqsat(dims), "(ECons (MNum 2) (ECons (MAdd (MVar \"x\") (MNum 1)) (ENil)))");
}
