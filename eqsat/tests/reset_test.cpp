// Resetting an e-graph by assigning a state to it again: whatever ran on it
// in between, the result equals a fresh copy of that state, also when the
// state itself changed after it was first assigned.

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "test_util.hpp"

using eqsat::EGraph;
using eqsat_test::base_prelude;
using eqsat_test::run_ok;

namespace {

struct Program {
  const char* name;
  const char* text;
  std::vector<std::string> globals;  // compared after the run
};

// Programs that write tables every way a run can: new rows, unions and the
// rebuild they cause, subsumption, ":merge new" values and deletions.
const std::array<Program, 5>& programs() {
  static const std::array<Program, 5> list = {{
      {"fold", R"((let x (MAdd (MNum 2) (MNum 3)))
(let y (MMul (MNum -4) (MNum 5)))
(run-schedule (saturate expr)))",
       {"x", "y"}},
      {"commute", R"((let x (MAdd (MVar "a") (MVar "b")))
(let y (MMul (MAdd (MVar "b") (MVar "a")) (MNum 1)))
(run-schedule (repeat 3 (run expr))))",
       {"x", "y"}},
      {"lists", R"((let l (ECons (MNum 3) (ECons (MNum 4) (ENil))))
(let n (RowMajor l))
(run-schedule (saturate expr)))",
       {"l", "n"}},
      {"cleanup", R"((let r (MReplace (MAdd (MVar "a") (MNum 1)) (MVar "a") (MNum 4)))
(let k (ReplaceNthFromEnd (ECons (MNum 1) (ECons (MNum 2) (ENil))) (MNum 9) 0))
(run-schedule (saturate expr) (saturate base_cleanup)))",
       {"r", "k"}},
      {"empty", "", {}},
  }};
  return list;
}

const Program& late() {
  static const Program p = {"late", R"((let late (MAdd (MNum 7) (MVar "q")))
(run-schedule (saturate expr)))",
                            {"late"}};
  return p;
}

const Program& later() {
  static const Program p = {"later", R"((let later (MMul (MNum 3) (MDiv (MVar "r") (MNum 1))))
(run-schedule (saturate expr)))",
                            {"later"}};
  return p;
}

const std::string& prelude_text() {
  static const std::string text = base_prelude();
  return text;
}

void run(EGraph& g, const Program& p) {
  auto r = g.run_text(p.text);
  ASSERT_TRUE(r.has_value()) << p.name << ": " << r.error().message;
}

// Everything an engine run leaves that callers read: sizes, the serialized
// e-graph of the named globals, their best terms.
struct State {
  std::size_t rows = 0;
  std::size_t classes = 0;
  std::vector<std::string> nodes;  // "id op eclass children..." per serialized node
  std::vector<std::string> terms;

  bool operator==(const State&) const = default;
};

State state_of(const EGraph& g, const std::vector<std::string>& globals) {
  State s;
  s.rows = g.num_rows();
  s.classes = g.num_classes();
  std::vector<eqsat::RootValue> roots;
  for (const auto& name : globals) {
    auto v = g.eval_global(name);
    EXPECT_TRUE(v.has_value()) << name;
    if (!v) continue;
    roots.push_back(*v);
    auto ex = g.extract(*v);
    EXPECT_TRUE(ex.has_value()) << name;
    if (ex) s.terms.push_back(ex->dag.to_string(ex->root));
  }
  auto ser = g.serialize(roots);
  EXPECT_TRUE(ser.has_value());
  if (!ser) return s;
  for (const auto& n : ser->nodes) {
    std::string line = std::to_string(n.id) + " " + n.op + " " + std::to_string(n.eclass);
    for (auto c : n.children) line += " " + std::to_string(c);
    s.nodes.push_back(std::move(line));
  }
  return s;
}

std::vector<std::string> plus(std::vector<std::string> names, const std::vector<std::string>& more) {
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

TEST(Reset, AssigningTheSameStateAgainEqualsAFreshCopy) {
  // The second state holds a row that only the rebuild after a union
  // rewrites (no rule adds rows to its table).
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> globals;
  } states[] = {
      {"prelude", prelude_text(), {}},
      {"seeded", prelude_text() + "(let seed (MMod (MAdd (MVar \"a\") (MNum 0)) (MNum 5)))\n", {"seed"}},
  };
  for (const auto& st : states) {
    const EGraph base = run_ok(st.text);
    const State clean = state_of(base, st.globals);
    for (const Program& first : programs()) {
      for (const Program& second : programs()) {
        SCOPED_TRACE(std::string(st.name) + ": " + first.name + " then " + second.name);
        const auto names = plus(second.globals, st.globals);
        EGraph fresh = base;
        run(fresh, second);
        const State expected = state_of(fresh, names);
        EGraph g = base;
        run(g, first);
        g = base;
        EXPECT_EQ(state_of(g, st.globals), clean);
        run(g, second);
        EXPECT_EQ(state_of(g, names), expected);
        // Again, now on an engine that was reset before.
        g = base;
        run(g, first);
        g = base;
        run(g, second);
        EXPECT_EQ(state_of(g, names), expected);
      }
    }
  }
}

TEST(Reset, AStateChangedAfterItWasAssignedIsCopiedWhole) {
  for (const Program& change : programs()) {
    for (const Program& between : programs()) {
      SCOPED_TRACE(std::string(change.name) + " on the state, " + between.name + " in between");
      EGraph base = run_ok(prelude_text());
      EGraph g = base;
      run(g, between);
      g = base;
      run(base, change);  // the state changes after it was lent
      run(g, between);
      g = base;
      EXPECT_EQ(state_of(g, change.globals), state_of(base, change.globals));
      // An engine copied from this one, assigned again after this one
      // changed in turn.
      EGraph h = g;
      run(h, late());
      run(g, later());
      h = g;
      EXPECT_EQ(state_of(h, later().globals), state_of(g, later().globals));
    }
  }
}

TEST(Reset, MovedStatesKeepTheirTables) {
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    const EGraph base = run_ok(prelude_text());
    EGraph g = base;
    run(g, p);
    const State before = state_of(g, p.globals);
    EGraph moved = std::move(g);
    EXPECT_EQ(state_of(moved, p.globals), before);
    g = base;  // a moved-from engine takes a state again
    run(g, p);
    EXPECT_EQ(state_of(g, p.globals), before);
    moved = base;
    EXPECT_EQ(state_of(moved, {}), state_of(base, {}));
  }
}

}  // namespace
