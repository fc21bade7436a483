/*
 * Shared test helpers read program files from the test data directory, build an e-graph that must
 * succeed, and look up a global, its best term or its integer literal. Each records a gtest
 * failure and returns a default value instead of aborting, so one test can go on and report every
 * mismatch.
 */
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "eqsat/egraph.hpp"

namespace eqsat_test {

// A file that cannot be opened yields an empty string rather than an error, so a wrong name shows
// up later as a program that defines nothing.
inline std::string slurp(const std::string& name) {
  std::ifstream f(std::string(EQSAT_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The base expression program followed by the base cleanup program, joined
// as the simplifier and the graph compiler join them.
inline std::string base_prelude() { return slurp("base_expression.egg") + "\n" + slurp("base_cleanup.egg") + "\n"; }

inline eqsat::EGraph run_ok(std::string_view text) {
  auto g = eqsat::EGraph::from_text(text);
  EXPECT_TRUE(g.has_value()) << g.error().message;
  // On failure a default-constructed engine is returned, so callers continue and report their own
  // mismatches.
  if (!g) return eqsat::EGraph();
  return std::move(*g);
}

inline eqsat::RootValue global(const eqsat::EGraph& g, std::string_view name) {
  auto v = g.eval_global(name);
  EXPECT_TRUE(v.has_value()) << v.error().message;
  return v ? *v : eqsat::RootValue{};
}

inline std::string best(const eqsat::EGraph& g, std::string_view name) {
  auto ex = g.extract(global(g, name));
  EXPECT_TRUE(ex.has_value()) << ex.error().message;
  return ex ? ex->dag.to_string(ex->root) : std::string();
}

inline std::int64_t i64_of(const eqsat::EGraph& g, std::string_view name) {
  auto lit = g.literal(global(g, name));
  EXPECT_TRUE(lit.has_value());
  return lit ? lit->i : 0;
}

}  // namespace eqsat_test
