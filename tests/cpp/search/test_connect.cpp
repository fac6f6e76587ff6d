/*
 * Tests connect_from_medoid, which takes a graph with a medoid and returns one in which every node
 * is reachable from that medoid. It fills a ConnectReport with the pieces found and a count of
 * unreached nodes. Each test walks the result depth-first from the medoid. It then checks that the
 * original list entries survive, that the links do not depend on the worker count, and that an
 * already reachable graph comes back unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/base/dataset.hpp"
#include "core/base/parallel.hpp"
#include "core/graph/graph.hpp"
#include "core/kernels/distance.hpp"
#include "core/search/connect.hpp"

namespace velnor {
namespace {

TEST(ConnectFromMedoid, LinksPiecesAndUnlistedNodes) {
  // Two clusters on a line, each a chain; node 9 is listed by nobody.
  std::vector<float> x;
  // The first cluster sits at 0..9 on the line and the second at 100..109, far from it.
  for (int i = 0; i < 10; ++i) x.push_back(static_cast<float>(i));
  for (int i = 0; i < 10; ++i) x.push_back(100.0f + static_cast<float>(i));
  const Dataset dataset(x, 20, 1, Metric::L2);
  std::vector<std::vector<std::uint32_t>> lists(20);
  // Nodes 0..8 form a chain linked both ways. Node 9 lists 8, but no list names 9.
  for (std::uint32_t i = 0; i + 1 < 9; ++i) {
    lists[i].push_back(i + 1);
    lists[i + 1].push_back(i);
  }
  lists[9].push_back(8);
  // A second chain, 10..19, also linked both ways, with no link to the first.
  for (std::uint32_t i = 10; i + 1 < 20; ++i) {
    lists[i].push_back(i + 1);
    lists[i + 1].push_back(i);
  }
  ConnectReport report;
  // The medoid is node 4, inside the first chain.
  const Graph g = connect_from_medoid(dataset, Graph::from_adjacency(lists, 4), 8, &report);
  // Expects two pieces and a single unreached node, the unlisted node 9.
  EXPECT_EQ(report.pieces, 2u);
  EXPECT_EQ(report.unreached, 1u);
  std::vector<int> reached(20, 0);
  std::vector<std::uint32_t> stack{4};
  reached[4] = 1;
  // Iterative depth-first walk: reached[u]++ returns 0 only on the first visit, so each node is
  // pushed once.
  while (!stack.empty()) {
    const std::uint32_t v = stack.back();
    stack.pop_back();
    for (const std::uint32_t u : g.neighbors_of(v))
      if (!reached[u]++) stack.push_back(u);
  }
  // Node 9 and the whole second chain must now be reachable from node 4.
  EXPECT_TRUE(std::all_of(reached.begin(), reached.end(), [](int r) { return r > 0; }));
  // Connecting only adds links: each original entry is still in its node's list.
  for (std::uint64_t v = 0; v < 20; ++v) {
    const auto list = g.neighbors_of(v);
    const std::vector<std::uint32_t> ids(list.begin(), list.end());
    for (const std::uint32_t id : lists[v]) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
  }
}

// Six clusters of points, each node listing its three nearest in its own
// cluster, and every 25th node listed by nobody: the links found are the
// same whatever the number of workers, every node ends reachable from the
// medoid, and each list keeps its own entries first.
TEST(ConnectFromMedoid, SameLinksForAnyNumberOfWorkers) {
  const std::uint64_t clusters = 6, per = 40, n = clusters * per, d = 3;
  std::vector<float> x(n * d);
  // Each cluster's offset is 50 times (cluster * (axis + 1)) mod 7, which differs between the six
  // clusters on axis 0. Each point adds a jitter of 0 to 1.6.
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t k = 0; k < d; ++k)
      x[i * d + k] = 50.0f * static_cast<float>((i / per) * (k + 1) % 7) +
                     static_cast<float>((i * 37 + k * 11) % 17) * 0.1f;
  const Dataset dataset(x, n, d, Metric::L2);
  std::vector<std::vector<std::uint32_t>> lists(n);
  for (std::uint32_t v = 0; v < n; ++v) {
    std::vector<std::uint32_t> mates;
    // A node's candidates are the rest of its own cluster minus ids divisible by 25, so those
    // nodes appear in no list.
    for (std::uint32_t u = static_cast<std::uint32_t>(v / per * per); u < (v / per + 1) * per; ++u)
      if (u != v && u % 25 != 0) mates.push_back(u);
    // stable_sort keeps id order among equal distances, so the lists are fully determined.
    std::stable_sort(mates.begin(), mates.end(), [&](std::uint32_t a, std::uint32_t b) {
      return sq_l2(dataset.row(v), dataset.row(a), d) < sq_l2(dataset.row(v), dataset.row(b), d);
    });
    // Each list keeps its three nearest candidates.
    lists[v].assign(mates.begin(), mates.begin() + 3);
  }
  const Graph before = Graph::from_adjacency(lists, approx_medoid(dataset));
  std::vector<Graph> graphs;
  // The same input graph under pools of 1, 2 and 4 workers.
  for (const std::size_t workers : {1, 2, 4}) {
    PoolScope scope(Pool::with_threads(workers));
    ConnectReport report;
    graphs.push_back(connect_from_medoid(dataset, before, 16, &report));
    // Lists never leave a cluster, so there are at least as many pieces as clusters.
    EXPECT_GE(report.pieces, clusters);
  }
  // The offset and neighbour arrays must match exactly for all worker counts, and the medoid must
  // stay the input's.
  for (std::size_t w = 1; w < graphs.size(); ++w) {
    EXPECT_EQ(graphs[w].offsets, graphs[0].offsets);
    EXPECT_EQ(graphs[w].neighbors, graphs[0].neighbors);
    EXPECT_EQ(graphs[w].medoid, before.medoid);
  }
  const Graph& g = graphs[0];
  std::vector<std::uint8_t> reached(n, 0);
  std::vector<std::uint32_t> stack{g.medoid};
  reached[g.medoid] = 1;
  while (!stack.empty()) {
    const std::uint32_t v = stack.back();
    stack.pop_back();
    for (const std::uint32_t u : g.neighbors_of(v))
      if (!reached[u]++) stack.push_back(u);
  }
  // No node may remain unreached from the medoid.
  EXPECT_EQ(std::count(reached.begin(), reached.end(), 0), 0);
  for (std::uint64_t v = 0; v < n; ++v) {
    const auto list = g.neighbors_of(v);
    // The original list must be a prefix of the new one.
    ASSERT_GE(list.size(), lists[v].size());
    EXPECT_TRUE(std::equal(lists[v].begin(), lists[v].end(), list.begin())) << v;
    std::vector<std::uint32_t> sorted(list.begin(), list.end());
    std::sort(sorted.begin(), sorted.end());
    // After sorting, adjacent_find finds no pair of equal ids, so no neighbour appears twice in a
    // list.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << v;
  }
}

// A graph the medoid already reaches whole, and graphs of one node, come
// back as they were.
TEST(ConnectFromMedoid, ReachableGraphsAreLeftAlone) {
  const std::vector<float> x = {0.0f, 1.0f, 2.0f, 3.0f};
  const Dataset dataset(x, 4, 1, Metric::L2);
  // The ring 0 → 1 → 2 → 3 → 0 reaches every node from medoid 2.
  const Graph ring = Graph::from_adjacency({{1}, {2}, {3}, {0}}, 2);
  ConnectReport report;
  const Graph same = connect_from_medoid(dataset, ring, 8, &report);
  // The CSR arrays must come back unchanged.
  EXPECT_EQ(same.offsets, ring.offsets);
  EXPECT_EQ(same.neighbors, ring.neighbors);
  EXPECT_EQ(report.pieces, 1u);
  EXPECT_EQ(report.unreached, 0u);
  const std::vector<float> lone = {5.0f};
  const Dataset one(lone, 1, 1, Metric::L2);
  // A single node with an empty list, called without a report pointer, keeps its one node and gets
  // no edges.
  const Graph single = connect_from_medoid(one, Graph::from_adjacency({{}}, 0), 8);
  EXPECT_EQ(single.size(), 1u);
  EXPECT_TRUE(single.neighbors.empty());
}

}  // namespace
}  // namespace velnor
