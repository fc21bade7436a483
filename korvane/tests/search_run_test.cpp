// The choice-set search: its bar, labels and output lines, candidates that
// fail, improvements and ties, and its invariant failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "korvane/frontend/tensor.hpp"
#include "korvane/graph/search.hpp"
#include "korvane/graph/search_space.hpp"
#include "korvane/hlir/ops.hpp"
#include "korvane/hlir/runtime.hpp"
#include "search_support.hpp"

namespace {

namespace eu = korvane::eqsat_utils;
namespace hlir = korvane::hlir;
namespace progress = korvane::graph::progress;
using korvane::graph::Graph;
using korvane::graph::make_bar;
using korvane::op::LLIRGraph;
using search_test::capture_stdout;
using search_test::panic_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The empty bar: the arrow then 23 blanks, 26 characters in all.
const std::string kEmpty = "[>" + std::string(23, ' ') + "]";
// The full bar: 24 equals signs then the arrow, 27 characters, one more than any other step.
const std::string kFull = "[" + std::string(24, '=') + ">]";

// Replaces a duration at the very end of the text, after " in ", with <t>, so a summary compares
// equal however long the run took.
std::string mask_duration(const std::string& text) {
  return std::regex_replace(text, std::regex(" in [0-9a-z ]+\n$"), " in <t>\n");
}

// --- Bar, labels, durations, event texts ------------------------------------------------

TEST(Bar, Steps) {
  // The bar fills floor(current / total * 24) cells, clamped to 0 through 24: 1/2 gives 12, 1/24
  // gives 1, 23/24 gives 23. Zero cells is the empty bar and 24 the full one, so 5/1 is full; 0/0
  // is NaN and counts as zero, and 1/0 is infinite and clamps to full.
  EXPECT_EQ(make_bar(0, 1), kEmpty);
  EXPECT_EQ(make_bar(1, 2), "[" + std::string(12, '=') + ">" + std::string(11, ' ') + "]");
  EXPECT_EQ(make_bar(23, 24), "[" + std::string(23, '=') + ">]");
  EXPECT_EQ(make_bar(1, 24), "[=>" + std::string(22, ' ') + "]");
  EXPECT_EQ(make_bar(1, 1), kFull);
  EXPECT_EQ(make_bar(5, 1), kFull);
  EXPECT_EQ(make_bar(0, 0), kEmpty);
  EXPECT_EQ(make_bar(1, 0), kFull);
  // The full bar's arrow sits past the 24 cells, which makes it one character longer.
  EXPECT_EQ(make_bar(0, 1).size(), 26u);
  EXPECT_EQ(make_bar(1, 1).size(), 27u);
}

TEST(Labels, PaddedAndOptionallyColoured) {
  // Labels are right-aligned to the width and never cut: "Split" gains one blank, and "Searched"
  // stays eight characters wide.
  EXPECT_EQ(progress::label("Search", 6, progress::Colour::Cyan, false), "Search");
  EXPECT_EQ(progress::label("Split", 6, progress::Colour::Cyan, false), " Split");
  EXPECT_EQ(progress::label("Searched", 6, progress::Colour::Green, false), "Searched");
  // With colour on, the padded label is wrapped in a bold colour escape (36 for cyan, 32 for
  // green) and a reset.
  EXPECT_EQ(progress::label("Group 0", 8, progress::Colour::Cyan, true), "\x1b[1;36m Group 0\x1b[0m");
  EXPECT_EQ(progress::label("Searched", 6, progress::Colour::Green, true), "\x1b[1;32mSearched\x1b[0m");
}

TEST(Durations, HumanReadable) {
  using namespace std::chrono;
  // Zero prints as "0s"; otherwise each non-zero unit from days down to nanoseconds is written,
  // separated by blanks, and zero units are skipped.
  EXPECT_EQ(progress::format_duration(nanoseconds(0)), "0s");
  EXPECT_EQ(progress::format_duration(nanoseconds(17)), "17ns");
  EXPECT_EQ(progress::format_duration(microseconds(842) + nanoseconds(17)), "842us 17ns");
  EXPECT_EQ(progress::format_duration(seconds(1) + milliseconds(250) + microseconds(3)), "1s 250ms 3us");
  // 26 hours and a minute become 1 day, 2 hours and 1 minute; the zero smaller units do not
  // appear.
  EXPECT_EQ(progress::format_duration(hours(26) + minutes(1)), "1d 2h 1m");
}

TEST(SearchOutputTexts, OneLineMode) {
  // One-line mode with colour: a single progress line sits under the printed lines.
  progress::SearchOutput out{.colour = true, .two_line = false, .limit = 4, .groups = 1};
  const std::string search = "\x1b[1;36mSearch\x1b[0m";
  const std::string bar1 = make_bar(1, 4);
  // The first group's header is printed plainly, while a later group's first moves up a line and
  // clears it; each header ends with the progress line for the given count.
  EXPECT_EQ(out.group_header(0, "5 ms", 1, 1), "   \x1b[1;36m Group 0\x1b[0m 5 ms\n\x1b[2K  " + search + "  " + bar1 + " 1/4");
  // With three members the header gets "(3x)".
  EXPECT_EQ(out.group_header(2, "5 ms", 3, 1),
            "\x1b[1A\r\x1b[2K   \x1b[1;36m Group 2\x1b[0m 5 ms (3x)\n\x1b[2K  " + search + "  " + bar1 + " 1/4");
  // An improvement returns to the line start, clears the progress line, prints the Searched line
  // with the profile text, and draws progress again below it.
  EXPECT_EQ(out.improvement("2 ms", 2, 0),
            "\r\x1b[2K   \x1b[1;32mSearched\x1b[0m 2 ms\n\x1b[2K  " + search + "  " + make_bar(2, 4) + " 2/4");
  // Any other step only redraws the progress line in place.
  EXPECT_EQ(out.other(3, 0), "\r\x1b[2K  " + search + "  " + make_bar(3, 4) + " 3/4");
  // The end clears the progress line and leaves the cursor at its start.
  EXPECT_EQ(out.end(), "\r\x1b[2K");
  // The summary puts two blanks after the label and counts groups and chunks.
  EXPECT_EQ(out.summary(1, std::chrono::milliseconds(3)), "   \x1b[1;32mSearched\x1b[0m  1 groups (1 chunks) in 3ms\n");
}

TEST(SearchOutputTexts, TwoLineModeWithoutColour) {
  // Two-line mode: a Group bar counts candidates against the limit and a Total bar counts groups.
  progress::SearchOutput out{.colour = false, .two_line = true, .limit = 2, .groups = 3};
  const std::string progress_first =
      "\x1b[2K   Group  " + make_bar(1, 2) + " 1/2\n\x1b[2K   Total  " + make_bar(1, 3) + " 1/3";
  // With 3 groups and a group count of 1, the Total bar stands at 1/3.
  EXPECT_EQ(out.progress(1, 1), progress_first);
  // The redraw first moves up a line, since the cursor sits on the second progress line.
  EXPECT_EQ(out.redraw(1, 1), "\x1b[1A\r" + progress_first);
  EXPECT_EQ(out.group_header(1, "t", 2, 1), "\x1b[1A\r\x1b[2K    Group 1 t (2x)\n" + progress_first);
  EXPECT_EQ(out.improvement("u", 1, 1), "\x1b[1A\r\x1b[2K   Searched u\n" + progress_first);
  // The two-line end clears both progress lines and moves back up, leaving the cursor where the
  // first one was.
  EXPECT_EQ(out.end(), "\x1b[1A\r\x1b[2K\n\x1b[2K\x1b[1A\r");
}

// --- Searching real graphs -----------------------------------------------------------------

struct AddGraph {
  Graph g;
  korvane::frontend::GraphTensor a, b, out;
  // Two inputs of size 3 and their sum marked as output, then the search space built on the graph.
  AddGraph() {
    a = g.named_tensor("", 3);
    b = g.named_tensor("", 3);
    out = (a + b).output();
    korvane::graph::build_search_space(g);
  }
};

TEST(Search, ColumnKernelConfiguration) {
  AddGraph c;
  hlir::NativeRuntime rt;
  // search takes the runtime by value and returns it with the chosen program loaded.
  const std::string printed = capture_stdout([&] { rt = korvane::graph::search(c.g, std::move(rt), 1); });
  // With a limit of 1 only the first candidate is profiled, so the bar goes straight to 1/1 and
  // the summary follows.
  EXPECT_EQ(mask_duration(printed), "    Group 0 0 ms\n\x1b[2K  Search  " + kFull +
                                        " 1/1\r\x1b[2K   Searched  1 groups (1 chunks) in <t>\n");
  rt.set_data(c.a, {1, 2, 3});
  rt.set_data(c.b, {10, 20, 30});
  rt.execute({});
  // The sums show that the loaded program adds element by element.
  EXPECT_THAT(rt.get_f32(c.out.id), ElementsAre(11.0f, 22.0f, 33.0f));
}

TEST(Search, LimitZeroShowsOneOfZero) {
  AddGraph c;
  const std::string printed = capture_stdout([&] { (void)korvane::graph::search(c.g, hlir::NativeRuntime(), 0); });
  // A limit of 0 still profiles one candidate, and make_bar(1, 0) is full, so the line reads 1/0.
  EXPECT_THAT(printed, HasSubstr("\x1b[2K  Search  " + kFull + " 1/0\r\x1b[2K"));
}

// A runtime whose profile answers are scripted; it records what it saw.
struct ScriptedRuntime final : korvane::op::Runtime {
  // Gets the 1-based call number and the candidate, and returns a cost and its display text.
  std::function<std::pair<std::size_t, std::string>(std::size_t call, const LLIRGraph&)> on_profile;
  std::size_t calls = 0;
  std::vector<LLIRGraph> profiled;
  LLIRGraph loaded;

  std::pair<std::size_t, std::string> profile(const LLIRGraph& llir, const korvane::op::DynMap&,
                                              std::size_t trials) override {
    // Every profile request in these tests must ask for 10 trials.
    EXPECT_EQ(trials, 10u);
    ++calls;
    // A copy of each candidate is kept, so tests can compare which input they read.
    profiled.push_back(llir);
    // Without a script, every candidate costs 0 with the text "0 ms".
    return on_profile ? on_profile(calls, llir) : std::pair<std::size_t, std::string>{0, "0 ms"};
  }
  // Holds the last program loaded, which tests compare with the profiled candidates.
  void load_llir(const LLIRGraph& llir) override { loaded = llir; }
  void execute(const korvane::op::DynMap&) override {}
};

// The tensor-graph node of the only Input of a lowered graph.
std::size_t input_node(const LLIRGraph& g) {
  // Returns the tensor-graph node of the first Input found, or 999 when the graph has none.
  for (auto n : g.node_indices()) {
    if (auto in = g[n].as_input()) return in->node;
  }
  return 999;
}

TEST(Search, CandidatesThatFailToProfileAreNotViable) {
  AddGraph c;
  ScriptedRuntime rt;
  rt.on_profile = [](std::size_t call, const LLIRGraph&) -> std::pair<std::size_t, std::string> {
    // Calls 1 to 99 panic; the 100th returns a cost of 7.
    if (call < 100) dorvik_error::panic("profiling failed");
    return {7, "7 ms"};
  };
  eu::Rng rng(1);
  std::string printed;
  printed = capture_stdout([&] { rt = korvane::graph::search_rng(c.g, std::move(rt), 1, rng); });
  // Failed profiles make the search draw another initial candidate, and the hundredth succeeds, so
  // there are exactly 100 calls and the header shows its 7 ms.
  EXPECT_EQ(rt.calls, 100u);
  EXPECT_THAT(printed, HasSubstr("    Group 0 7 ms\n"));
  EXPECT_EQ(rt.loaded.node_count(), 4u);

  // A runtime whose profiling always panics makes the search give up and panic naming the group
  // and the attempt count.
  ScriptedRuntime never;
  never.on_profile = [](std::size_t, const LLIRGraph&) -> std::pair<std::size_t, std::string> {
    dorvik_error::panic("profiling failed");
  };
  // The inner capture swallows the progress output, while the outer helper returns the panic text.
  EXPECT_EQ(panic_text([&] { (void)capture_stdout([&] { (void)korvane::graph::search_rng(c.g, std::move(never), 1, rng); }); }),
            "Failed to find a viable initial genome for group 0 after 100 attempts");
}

// Wraps a kind's template and fails its first extractions.
struct FlakyTemplate final : korvane::op::EqsatOp {
  std::shared_ptr<korvane::op::EqsatOp> inner;
  // Mutable because extract is const but has to count down.
  mutable int failures_left;
  FlakyTemplate(std::shared_ptr<korvane::op::EqsatOp> i, int failures) : inner(std::move(i)), failures_left(failures) {}
  std::string debug() const override { return inner->debug(); }
  std::string_view type_name() const override { return inner->type_name(); }
  korvane::eqsat_utils::api::SortDef sort() const override { return inner->sort(); }
  std::vector<korvane::eqsat_utils::api::Rule> rewrites() const override { return inner->rewrites(); }
  bool cleanup() const override { return inner->cleanup(); }
  korvane::op::Extracted extract(const eu::SerializedEGraph& g, std::span<const std::string_view> children,
                                 std::vector<std::string_view> inputs, eu::ListMemo& lists,
                                 eu::ExprMemo& exprs) const override {
    // Each of the first failures_left extractions panics before reaching the wrapped template.
    if (failures_left > 0) {
      --failures_left;
      dorvik_error::panic("extraction failed");
    }
    return inner->extract(g, children, std::move(inputs), lists, exprs);
  }
};

TEST(Search, CandidatesThatFailToLowerAreNotViable) {
  AddGraph c;
  auto& templates = *c.g.op_templates;
  // Index 11 is checked to be Add before it is wrapped.
  ASSERT_EQ(templates[11]->type_name(), "Add");
  // With 99 failing extractions, the first 99 candidates fail to lower and never reach profiling.
  templates[11] = std::make_shared<FlakyTemplate>(templates[11], 99);
  ScriptedRuntime rt;
  eu::Rng rng(2);
  (void)capture_stdout([&] { rt = korvane::graph::search_rng(c.g, std::move(rt), 1, rng); });
  EXPECT_EQ(rt.calls, 1u);  // only the 100th attempt got as far as profiling
  EXPECT_EQ(rt.loaded.node_count(), 4u);
}

// A hand-made search space whose root class has two members: Output of
// Input 0 and Output of Input 1.
struct TwoWayGraph {
  Graph g;
  TwoWayGraph() {
    search_test::EGraphBuilder b;
    // A DType class with one F32 node and a String class holding the empty-string node.
    b.cls("DT", "DType").node("f32", "F32", {}, "DT");
    b.cls("S", "String").node("s", "\"\"", {}, "S");
    // The i64 literals 0, 1 and 5 are referred to below as L0, L1 and L5.
    b.lit("0", "i64").lit("1", "i64").lit("5", "i64");
    b.cls("A", "IR").node("a", "Input", {"L0", "S", "DT"}, "A");
    b.cls("B", "IR").node("b", "Input", {"L1", "S", "DT"}, "B");
    // Root R holds two Outputs carrying 5, one over Input 0 and one over Input 1, the only choice
    // in this space.
    b.cls("R", "IR").node("r1", "Output", {"A", "L5"}, "R").node("r2", "Output", {"B", "L5"}, "R");
    g.egraphs.push_back(b.build({"R"}));
    // One chunk with an empty descriptor, and one group made of chunk 0.
    g.chunks.emplace_back();
    g.chunk_groups.push_back({{0}, 0});
    g.op_templates = korvane::graph::make_op_templates();
  }
};

TEST(Search, StrictlyCheaperCandidateReplacesTheBest) {
  TwoWayGraph t;
  ScriptedRuntime rt;
  rt.on_profile = [](std::size_t call, const LLIRGraph&) -> std::pair<std::size_t, std::string> {
    // The first candidate costs 10 and every later one 5.
    return call == 1 ? std::pair<std::size_t, std::string>{10, "ten"} : std::pair<std::size_t, std::string>{5, "five"};
  };
  eu::Rng rng(3);
  const std::string printed = capture_stdout([&] { rt = korvane::graph::search_rng(t.g, std::move(rt), 3, rng); });
  // The second candidate is the only other choice; the third generation is empty.
  ASSERT_EQ(rt.calls, 2u);
  EXPECT_EQ(mask_duration(printed), "    Group 0 ten\n\x1b[2K  Search  " + make_bar(1, 3) +
                                        " 1/3\r\x1b[2K   Searched five\n\x1b[2K  Search  " + make_bar(2, 3) +
                                        " 2/3\r\x1b[2K   Searched  1 groups (1 chunks) in <t>\n");
  // The two profiled candidates read different inputs, so the second really was the other member.
  EXPECT_NE(input_node(rt.profiled[0]), input_node(rt.profiled[1]));
  // The strictly cheaper second candidate is the one loaded.
  EXPECT_EQ(input_node(rt.loaded), input_node(rt.profiled[1]));
}

TEST(Search, ATieKeepsTheOlderBest) {
  TwoWayGraph t;
  ScriptedRuntime rt;
  // Every candidate costs 4.
  rt.on_profile = [](std::size_t, const LLIRGraph&) -> std::pair<std::size_t, std::string> { return {4, "four"}; };
  eu::Rng rng(4);
  const std::string printed = capture_stdout([&] { rt = korvane::graph::search_rng(t.g, std::move(rt), 3, rng); });
  ASSERT_EQ(rt.calls, 2u);
  // An equal cost prints no Searched line; step two only redraws the bar.
  EXPECT_EQ(mask_duration(printed), "    Group 0 four\n\x1b[2K  Search  " + make_bar(1, 3) +
                                        " 1/3\r\x1b[2K  Search  " + make_bar(2, 3) +
                                        " 2/3\r\x1b[2K   Searched  1 groups (1 chunks) in <t>\n");
  // On a tie the first candidate stays the best and is the one loaded.
  EXPECT_EQ(input_node(rt.loaded), input_node(rt.profiled[0]));
}

TEST(Search, SearchOfOneDrawsNoGeneration) {
  TwoWayGraph t;
  ScriptedRuntime rt;
  eu::Rng rng(5);
  (void)capture_stdout([&] { rt = korvane::graph::search_rng(t.g, std::move(rt), 1, rng); });
  // With a limit of 1 only the initial candidate is profiled.
  EXPECT_EQ(rt.calls, 1u);
}

TEST(Search, Failures) {
  {
    Graph g;  // never built
    // Searching a graph whose search space was never built fails on an absent value.
    EXPECT_THAT(panic_text([&] { (void)korvane::graph::search(g, hlir::NativeRuntime(), 1); }),
                HasSubstr("absent value"));
  }
  {
    TwoWayGraph t;
    // A boundary input with the symbolic dimension n cannot be sized while dyn_map has no value
    // for n.
    t.g.chunks[0].boundary_inputs.emplace_back(korvane::shape::ShapeTracker({korvane::shape::expression::Expression('n')}),
                                               7, korvane::dtype::DType::F32);
    EXPECT_EQ(panic_text([&] { (void)korvane::graph::search(t.g, hlir::NativeRuntime(), 1); }),
              "Failed to resolve boundary input shape");
    // Once n is given, the same search runs through without a panic.
    t.g.dyn_map['n'] = 4;
    EXPECT_EQ(panic_text([&] { (void)capture_stdout([&] { (void)korvane::graph::search(t.g, hlir::NativeRuntime(), 1); }); }),
              "<no failure>");
  }
  {
    TwoWayGraph t;
    // Chunk 1 belongs to no group, so no lowered program is produced for it.
    t.g.chunks.emplace_back();  // a chunk that no group covers
    EXPECT_EQ(panic_text([&] { (void)capture_stdout([&] { (void)korvane::graph::search(t.g, hlir::NativeRuntime(), 1); }); }),
              "Missing LLIR for chunk 1");
  }
  {
    TwoWayGraph t;
    // Without e-graphs, the group's e-graph index is out of range.
    t.g.egraphs.clear();
    EXPECT_THAT(panic_text([&] { (void)capture_stdout([&] { (void)korvane::graph::search(t.g, hlir::NativeRuntime(), 1); }); }),
                HasSubstr("index out of bounds"));
  }
}

}  // namespace

namespace {

// Input -> Exp2 -> break -> Sqrt -> Output: two chunks of different
// programs, so two groups.
struct BrokenGraph {
  Graph g;
  BrokenGraph() {
    const auto x = g.named_tensor("", 4);
    const auto e = x.exp2();
    auto after = e;
    // The break splits the graph into two chunks; Sqrt reads it through a copy of the Exp2 tensor.
    after.id = g.add_op(korvane::graph::GraphBreak(e.shape), {e.id});
    (void)after.sqrt().output();
    (void)capture_stdout([&] { korvane::graph::build_search_space(g); });
  }
};

// Standard output of `f`, also when it panics; the panic's text or
// "<no failure>".
std::pair<std::string, std::string> printed_and_panic(const std::function<void()>& f) {
  // Capture starts before f runs and ends after any panic is caught, so text printed before a
  // failure is still returned.
  testing::internal::CaptureStdout();
  std::string failure = "<no failure>";
  try {
    f();
  } catch (const dorvik_error::Panic& p) {
    failure = p.what();
  }
  return {testing::internal::GetCapturedStdout(), failure};
}

}  // namespace

// Every group's lines, in order and whole, whether the search ends or a later
// group fails: with one candidate per group the lines leave in one write.
TEST(Search, LinesOfEveryGroupInOrderAlsoOnFailure) {
  BrokenGraph b;
  ASSERT_EQ(b.g.chunk_groups.size(), 2u);
  korvane::graph::progress::SearchOutput out;
  out.two_line = true;
  out.limit = 1;
  out.groups = 2;
  // The expected headers come from a SearchOutput in two-line mode with limit 1 and two groups.
  const std::string headers = out.group_header(0, "0 ms", 1, 1) + out.group_header(1, "0 ms", 1, 1);

  struct Case {
    const char* name;
    std::size_t first_failing_call;  // profiling fails from this call on
    std::string printed;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"both groups succeed", 1000, headers + out.end() + "   Searched  2 groups (2 chunks) in <t>\n", "<no failure>"},
      {"second group fails", 2, out.group_header(0, "0 ms", 1, 1),
       "Failed to find a viable initial genome for group 1 after 100 attempts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRuntime rt;
    // The call count runs across both groups, because one runtime serves the whole search.
    rt.on_profile = [&](std::size_t call, const LLIRGraph&) -> std::pair<std::size_t, std::string> {
      if (call >= c.first_failing_call) dorvik_error::panic("profiling failed");
      return {0, "0 ms"};
    };
    eu::Rng rng(7);
    auto [printed, failure] = printed_and_panic([&] { rt = korvane::graph::search_rng(b.g, std::move(rt), 1, rng); });
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(mask_duration(printed), c.printed);
  }
}

namespace {

// The progress texts as formatted piece by piece, the reference for the
// appending implementation.
namespace reference {

using korvane::graph::progress::Colour;

std::string bar(std::size_t current, std::size_t total) {
  // The fraction is computed in float and scaled to 24 cells; a zero total gives infinity or NaN.
  float x = static_cast<float>(current) / static_cast<float>(total) * 24.0f;
  if (x < 0.0f) x = 0.0f;
  if (x > 24.0f) x = 24.0f;
  // Clamping keeps infinity at 24, and NaN, which fails both comparisons, is mapped to 0 before
  // flooring.
  const std::size_t c = std::isnan(x) ? 0 : static_cast<std::size_t>(std::floor(x));
  if (c == 0) return "[>" + std::string(23, ' ') + "]";
  if (c >= 24) return "[" + std::string(24, '=') + ">]";
  // A partial bar is c equals signs, the arrow and 23 - c blanks, always 26 characters.
  return "[" + std::string(c, '=') + ">" + std::string(23 - c, ' ') + "]";
}

std::string padded_label(std::string_view text, std::size_t width, Colour colour, bool colour_on) {
  // fmt right-aligns to the width and leaves longer text whole.
  std::string padded = fmt::format("{:>{}}", text, width);
  if (!colour_on) return padded;
  // The colour's enum value is the number in the escape code.
  return fmt::format("\x1b[1;{}m{}\x1b[0m", static_cast<int>(colour), padded);
}

std::string duration(std::chrono::nanoseconds elapsed) {
  // A negative duration clamps to zero and prints as "0s".
  std::uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  if (ns == 0) return "0s";
  const std::pair<std::uint64_t, const char*> units[] = {
      {86'400'000'000'000ULL, "d"}, {3'600'000'000'000ULL, "h"}, {60'000'000'000ULL, "m"}, {1'000'000'000ULL, "s"},
      {1'000'000ULL, "ms"},         {1'000ULL, "us"},            {1ULL, "ns"}};
  std::string out;
  // Units go from largest to smallest, each taking its whole count and passing the remainder on,
  // so 90 minutes gives "1h 30m".
  for (const auto& [size, name] : units) {
    const std::uint64_t n = ns / size;
    ns %= size;
    if (n == 0) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}", n, name);
  }
  return out;
}

std::string progress(const korvane::graph::progress::SearchOutput& o, std::size_t done, std::size_t g) {
  // One-line mode has only the Search bar for candidates.
  if (!o.two_line) {
    return fmt::format("\x1b[2K  {}  {} {}/{}", padded_label("Search", 6, Colour::Cyan, o.colour), bar(done, o.limit), done,
                       o.limit);
  }
  // Two-line mode puts the candidate bar over the group bar, each line cleared first.
  return fmt::format("\x1b[2K  {}  {} {}/{}\n\x1b[2K  {}  {} {}/{}", padded_label("Group", 6, Colour::Cyan, o.colour),
                     bar(done, o.limit), done, o.limit, padded_label("Total", 6, Colour::Cyan, o.colour), bar(g, o.groups), g,
                     o.groups);
}

std::string redraw(const korvane::graph::progress::SearchOutput& o, std::size_t done, std::size_t g) {
  // In two-line mode the redraw moves up a line to reach the first progress line.
  return (o.two_line ? "\x1b[1A\r" : "\r") + progress(o, done, g);
}

std::string group_header(const korvane::graph::progress::SearchOutput& o, std::size_t g, std::string_view text,
                         std::size_t members, std::size_t done) {
  std::string out;
  // Every header after group 0 first moves up and clears, writing over the previous progress line.
  if (g > 0) out += "\x1b[1A\r\x1b[2K";
  // The member count is shown only from 2 up.
  const std::string suffix = members >= 2 ? fmt::format(" ({}x)", members) : std::string();
  out += fmt::format("   {} {}{}\n", padded_label(fmt::format("Group {}", g), 8, Colour::Cyan, o.colour), text, suffix);
  return out + progress(o, done, g);
}

std::string improvement(const korvane::graph::progress::SearchOutput& o, std::string_view text, std::size_t done,
                        std::size_t g) {
  // The line cleared before printing is the top progress line in two-line mode and the only one
  // otherwise.
  std::string out = o.two_line ? "\x1b[1A\r\x1b[2K" : "\r\x1b[2K";
  out += fmt::format("   {} {}\n", padded_label("Searched", 6, Colour::Green, o.colour), text);
  return out + progress(o, done, g);
}

std::string summary(const korvane::graph::progress::SearchOutput& o, std::size_t chunks,
                    std::chrono::nanoseconds elapsed) {
  // Only groups, chunks and the elapsed time go into the summary.
  return fmt::format("   {}  {} groups ({} chunks) in {}\n", padded_label("Searched", 6, Colour::Green, o.colour), o.groups,
                     chunks, duration(elapsed));
}

}  // namespace reference

}  // namespace

TEST(SearchOutputTexts, SameAsFormattingEachPieceOverRandomCases) {
  namespace progress = korvane::graph::progress;
  // A fixed seed, so any failing case number can be replayed.
  std::mt19937_64 rng(20261213);
  // pick(hi) draws from 0 to hi inclusive.
  auto pick = [&](std::size_t hi) { return static_cast<std::size_t>(rng() % (hi + 1)); };
  // Counts around the bar's steps, zero totals, and very large numbers.
  auto count = [&]() -> std::size_t {
    switch (rng() % 4) {
      case 0: return pick(3);
      case 1: return pick(60);
      case 2: return pick(100000);
      default: return std::numeric_limits<std::size_t>::max() - pick(5);
    }
  };
  const std::vector<std::string> texts = {"", "0 ms", "12.5 µs", "Group", "a much longer profile text than eight",
                                          "\xc3\xa9t\xc3\xa9", "x"};
  for (int i = 0; i < 5000; ++i) {
    progress::SearchOutput o;
    o.colour = rng() % 2 == 0;
    o.two_line = rng() % 2 == 0;
    o.limit = count();
    o.groups = count();
    const std::size_t done = count();
    // The group index is usually small but sometimes as large as the counts.
    const std::size_t g = rng() % 3 == 0 ? count() : pick(12);
    const std::string& text = texts[pick(texts.size() - 1)];
    const std::size_t members = pick(4);
    // Shifting right by a random amount spreads the magnitudes, and one case in eight subtracts
    // 2^20 ns so negative durations reach the clamp.
    const std::chrono::nanoseconds elapsed(static_cast<std::int64_t>(rng() >> pick(63)) - (rng() % 8 == 0 ? 1 << 20 : 0));
    SCOPED_TRACE(fmt::format("case {}", i));
    ASSERT_EQ(korvane::graph::make_bar(done, o.limit), reference::bar(done, o.limit));
    ASSERT_EQ(o.progress(done, g), reference::progress(o, done, g));
    ASSERT_EQ(o.redraw(done, g), reference::redraw(o, done, g));
    // other must give exactly the redraw text.
    ASSERT_EQ(o.other(done, g), reference::redraw(o, done, g));
    ASSERT_EQ(o.group_header(g, text, members, done), reference::group_header(o, g, text, members, done));
    ASSERT_EQ(o.improvement(text, done, g), reference::improvement(o, text, done, g));
    const std::size_t chunks = count();
    ASSERT_EQ(o.summary(chunks, elapsed), reference::summary(o, chunks, elapsed));
    ASSERT_EQ(progress::format_duration(elapsed), reference::duration(elapsed));
    const std::size_t width = pick(12);
    const auto colour = rng() % 2 == 0 ? progress::Colour::Cyan : progress::Colour::Green;
    // label is also checked at random widths up to 12, including widths shorter than the text.
    ASSERT_EQ(progress::label(text, width, colour, o.colour), reference::padded_label(text, width, colour, o.colour));
  }
}
