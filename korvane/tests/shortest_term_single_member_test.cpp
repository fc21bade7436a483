// The shortest term of a class whose classes below all have one member
// (found without a search) is the term the general search finds, over
// random single-member e-graphs: trees, shared subterms, cycles, cut-short
// nodes and chains deeper than the walk goes before it hands over.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "eqsat/serialized.hpp"
#include "korvane/eqsat_utils/extract.hpp"
#include "korvane/eqsat_utils/passes.hpp"
#include "korvane/eqsat_utils/serialized.hpp"

namespace eu = korvane::eqsat_utils;

namespace {

TEST(ShortestTermSingleMember, SameTermAsTheGeneralSearch) {
  namespace detail = eu::extract_expr_detail;
  std::mt19937_64 rng(4242);
  for (int round = 0; round < 400; ++round) {
    // A few rounds are long chains; the others random graphs.
    const bool chain = round % 10 == 0;
    const std::uint32_t n = chain ? 40 + static_cast<std::uint32_t>(rng() % 60) : 1 + static_cast<std::uint32_t>(rng() % 14);
    eqsat::Serialized s;
    for (std::uint32_t c = 0; c < n; ++c) s.classes.push_back({c, "Expression", 0, 0});
    for (std::uint32_t k = 0; k < n; ++k) {
      eqsat::SerializedNode node;
      node.id = k;
      node.eclass = k;
      if (chain) {
        node.op = k + 1 < n ? "MNeg" : "MIter";
        if (k + 1 < n) node.children.push_back(k + 1);
      } else {
        const auto pick = rng() % 12;
        const std::uint64_t arity = pick < 3 ? 0 : 1 + rng() % 2;
        node.op = pick == 0 ? std::string(eu::CUT_SHORT_OP) : arity == 0 ? "MIter" : "MAdd";
        // Mostly children further on (trees and shared subterms), sometimes
        // anywhere (cycles).
        for (std::uint64_t i = 0; i < arity && pick != 0; ++i) {
          const bool back = rng() % 6 == 0;
          const std::uint32_t child = back || k + 1 >= n ? static_cast<std::uint32_t>(rng() % n)
                                                         : k + 1 + static_cast<std::uint32_t>(rng() % (n - k - 1));
          node.children.push_back(child);
        }
      }
      s.nodes.push_back(std::move(node));
    }
    s.roots.push_back(0);
    const auto g = eu::SerializedEGraph::from_serialization(eu::to_serialization(s));
    for (const auto& [cls, info] : g.eclasses) {
      detail::OnStack on_stack;
      detail::NodeResults results;
      const auto want = detail::extract_shortest(g, cls.view(), on_stack, results);
      const auto got = detail::shortest_term(g, cls.view());
      ASSERT_EQ(got.has_value(), want.has_value()) << "round " << round << " class " << cls.view();
      if (want) ASSERT_EQ(*got, *want) << "round " << round << " class " << cls.view();
    }
  }
}

}  // namespace
