// The fresh-variable counter of SortDef::new_call, seen from a process that
// has not used it yet (this binary holds only this test).

#include <gtest/gtest.h>

#include "korvane/eqsat_utils/api.hpp"

namespace api = korvane::eqsat_utils::api;

TEST(EqsatApiCounter, FirstCallInProcessUsesZero) {
  const auto k = api::sort("C", "K", {{"a", "i64"}});
  auto [args, term] = k.new_call();
  EXPECT_EQ(api::term_to_eqsat(term), "(K ?v0_a)");
  auto [args2, term2] = k.new_call();
  EXPECT_EQ(api::term_to_eqsat(term2), "(K ?v1_a)");
}
