/*
 * Builds an e-graph from a program whose one rule folds an Add of two Num literals into their sum,
 * saturates it, and checks that x extracts as (Num 3).
 */
#include <gtest/gtest.h>

#include "eqsat/egraph.hpp"

TEST(Smoke, Basic) {
  auto g = eqsat::EGraph::from_text(R"(
(ruleset r)
(datatype E (Num i64) (Add E E))
(rule ((= ?e (Add (Num ?a) (Num ?b))) (= ?c (+ ?a ?b))) ((union ?e (Num ?c))) :ruleset r)
(let x (Add (Num 1) (Num 2)))
(run-schedule (saturate r))
(extract x)
)");
  ASSERT_TRUE(g.has_value()) << g.error().message;
  auto x = g->eval_global("x");
  ASSERT_TRUE(x);
  auto ex = g->extract(*x);
  ASSERT_TRUE(ex) << ex.error().message;
  EXPECT_EQ(ex->dag.to_string(ex->root), "(Num 3)");
}
