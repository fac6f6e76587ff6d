/*
 * Builds graph indexes over 500 uniform rows in 6 dimensions, split into two far-apart clusters.
 * It checks that the build's order is a permutation of the rows, and that the stored rows and
 * norms follow it. It also checks that every neighbour list is distinct and free of the node
 * itself, that the medoid reaches all nodes, and that the rounded rows match round_rows. Both
 * metrics are tried, with refinement on and off. A degree of zero is refused, and no rows give an
 * empty index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <set>
#include <vector>

#include "core/base/error.hpp"
#include "core/index/graph_index.hpp"
#include "core/kernels/rounded_rows.hpp"
#include "tests/cpp/support/uniform_rows.hpp"

namespace velnor::knn {
namespace {

constexpr std::uint64_t kN = 500, kD = 6;

GraphIndexParams params(std::uint64_t refine_every) {
  GraphIndexParams p;
  p.neighbors.k = 16;
  p.neighbors.keep = 16;
  p.neighbors.c_max = 64;
  p.neighbors.rp_trees = true;
  p.r = 12;
  p.refine_every = refine_every;
  return p;
}

// Nodes the medoid reaches, by breadth-first search.
std::uint64_t reached(const Graph& graph) {
  // The node count is one less than the number of offsets.
  std::vector<bool> seen(graph.offsets.size() - 1, false);
  std::vector<std::uint32_t> queue = {graph.medoid};
  seen[graph.medoid] = true;
  // The queue is walked by index rather than popped, so at the end its length is the count of
  // nodes reached, each pushed once.
  for (std::size_t head = 0; head < queue.size(); ++head) {
    for (const std::uint32_t v : graph.neighbors_of(queue[head])) {
      if (!seen[v]) {
        seen[v] = true;
        queue.push_back(v);
      }
    }
  }
  return queue.size();
}

// Two clusters far apart: kNN edges alone never cross between them.
std::vector<float> two_clusters() {
  std::vector<float> x = testdata::uniform_rows(kN, kD, 4);
  // Adding 100 to the first coordinate of the second half separates the halves far beyond the unit
  // spread within each.
  for (std::uint64_t i = kN / 2; i < kN; ++i) x[i * kD] += 100.0f;
  return x;
}

TEST(GraphIndex, HoldsTheRowsInItsOrderAndReachesEveryNode) {
  const std::vector<float> x = two_clusters();
  for (const Metric metric : {Metric::L2, Metric::Cosine}) {
    for (const std::uint64_t refine_every : {std::uint64_t{0}, std::uint64_t{8}}) {
      // The label metric × 100 + refine_every tells the four combinations apart.
      SCOPED_TRACE(static_cast<int>(metric.kind) * 100 + refine_every);
      const Dataset dataset(x, kN, kD, metric);
      const GraphIndex built = build_graph_index(dataset, params(refine_every));
      std::vector<std::uint32_t> sorted = built.order;
      std::ranges::sort(sorted);
      std::vector<std::uint32_t> all(kN);
      std::iota(all.begin(), all.end(), 0u);
      ASSERT_EQ(sorted, all);
      for (std::uint64_t t = 0; t < kN; ++t) {
        ASSERT_EQ(std::memcmp(built.rows.data() + t * kD, dataset.row(built.order[t]), kD * 4), 0);
        EXPECT_EQ(built.norms[t], dataset.norms()[built.order[t]]);
        const auto list = built.graph.neighbors_of(static_cast<std::uint32_t>(t));
        const std::set<std::uint32_t> distinct(list.begin(), list.end());
        EXPECT_EQ(distinct.size(), list.size());
        EXPECT_FALSE(distinct.contains(static_cast<std::uint32_t>(t)));
      }
      EXPECT_EQ(reached(built.graph), kN);
      // Rounding applies to the rows in build order, not dataset order.
      const auto rounded = round_rows(built.rows.data(), kN, kD);
      EXPECT_TRUE(std::equal(rounded.begin(), rounded.end(), built.rounded.begin(), built.rounded.end()));
    }
  }
}

TEST(GraphIndex, RefusesAnEmptyDegreeAndBuildsNothingOfNoRows) {
  const std::vector<float> x = testdata::uniform_rows(10, kD, 1);
  const Dataset dataset(x, 10, kD, Metric::L2);
  GraphIndexParams p = params(8);
  p.r = 0;
  EXPECT_THROW(build_graph_index(dataset, p), InvalidArgument);
  // An empty span with zero rows.
  const Dataset none(std::span<const float>(), 0, kD, Metric::L2);
  const GraphIndex empty = build_graph_index(none, params(8));
  EXPECT_TRUE(empty.order.empty());
  EXPECT_TRUE(empty.rows.empty());
}

}  // namespace
}  // namespace velnor::knn
