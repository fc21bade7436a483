// The allocation-free walks of a graph's edges agree with the listing ones.

#include <gtest/gtest.h>

#include <vector>

#include "korvane/graph/stable_graph.hpp"

namespace {

using korvane::graph::NodeIndex;
using korvane::graph::StableGraph;

TEST(StableGraphWalk, DegreesAndWalksMatchTheListsAlsoPastRemovalsAndInlineCapacity) {
  StableGraph<int> g;
  std::vector<NodeIndex> n;
  for (int i = 0; i < 8; ++i) n.push_back(g.add_node(i));
  // Node 0 feeds node 7 six times (more edges than a node keeps inline),
  // node 1 feeds 2 twice, and a removed node leaves a vacant slot.
  for (int i = 0; i < 6; ++i) g.add_edge(n[0], n[7]);
  g.add_edge(n[1], n[2]);
  g.add_edge(n[1], n[2]);
  g.add_edge(n[3], n[2]);
  g.add_edge(n[4], n[3]);
  const auto removed = g.add_edge(n[5], n[2]);
  g.remove_edge(removed);
  g.remove_node(n[6]);
  for (NodeIndex i = 0; i < g.node_bound() + 2; ++i) {
    SCOPED_TRACE(i);
    std::vector<NodeIndex> sources, targets;
    g.for_each_source(i, [&](NodeIndex s) { sources.push_back(s); });
    g.for_each_target(i, [&](NodeIndex t) { targets.push_back(t); });
    EXPECT_EQ(sources, g.sources(i));
    EXPECT_EQ(targets, g.targets(i));
    EXPECT_EQ(g.in_degree(i), g.incoming_edges(i).size());
    EXPECT_EQ(g.out_degree(i), g.outgoing_edges(i).size());
  }
  EXPECT_EQ(g.out_degree(n[0]), 6u);
  EXPECT_EQ(g.in_degree(n[2]), 3u);
}

}  // namespace
