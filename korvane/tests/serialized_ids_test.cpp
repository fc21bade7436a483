// Ids of an e-graph read from the engine: small ids share process-wide
// texts, large ones texts of their e-graph, and both read the same as the
// ids of the text path, also in a copy that outlives the e-graph it was
// copied from.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "eqsat/serialized.hpp"
#include "korvane/eqsat_utils/passes.hpp"
#include "korvane/eqsat_utils/serialized.hpp"

namespace eu = korvane::eqsat_utils;

namespace {

// A chain of `n` classes: class c holds node c, "MAdd" of the next class, and
// the last one a leaf; every class a second, leaf member past node n.
eqsat::Serialized chain(std::uint32_t n) {
  eqsat::Serialized s;
  for (std::uint32_t c = 0; c < n; ++c) s.classes.push_back({c, "Expression", 0, 0});
  for (std::uint32_t k = 0; k < n; ++k) {
    eqsat::SerializedNode node;
    node.id = k;
    node.eclass = k;
    node.op = k + 1 < n ? "MAdd" : "MNum";
    if (k + 1 < n) node.children.push_back(k + 1);
    s.nodes.push_back(std::move(node));
  }
  for (std::uint32_t k = 0; k < n; ++k) {
    eqsat::SerializedNode node;
    node.id = n + k;
    node.eclass = k;
    node.op = "MIter";
    s.nodes.push_back(std::move(node));
  }
  s.roots.push_back(0);
  return s;
}

std::string dump(const eu::SerializedEGraph& g) {
  std::vector<std::string> lines;
  for (const auto& [id, info] : g.enodes) {
    std::string l = id.str() + " " + info.op + " @" + g.node_to_class.at(id).str();
    for (const auto& c : info.children) l += " " + c.str();
    lines.push_back(std::move(l));
  }
  for (const auto& [id, info] : g.eclasses) {
    std::string l = "class " + id.str() + " " + info.sort + ":";
    for (const auto& m : info.nodes) l += " " + m.str();
    lines.push_back(std::move(l));
  }
  std::sort(lines.begin(), lines.end());
  std::string out = "root " + g.roots.at(0).str() + "\n";
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(SerializedIds, SmallAndLargeIdsReadAsTheTextPathGivesThem) {
  for (std::uint32_t n : {1u, 7u, 2047u, 2048u, 3000u}) {
    SCOPED_TRACE(n);
    const eqsat::Serialized s = chain(n);
    const std::string want = dump(eu::SerializedEGraph::from_serialization(eu::to_serialization(s)));
    // The copy outlives the e-graph read from the engine.
    std::unique_ptr<eu::SerializedEGraph> copy;
    {
      const eu::SerializedEGraph read = eu::SerializedEGraph::from_engine(s);
      EXPECT_EQ(dump(read), want);
      copy = std::make_unique<eu::SerializedEGraph>(read);
    }
    EXPECT_EQ(dump(*copy), want);
  }
}

}  // namespace
