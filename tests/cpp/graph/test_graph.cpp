/*
 * Tests the graph building steps. from_adjacency packs nested lists into offsets and neighbors
 * arrays with a chosen medoid. approx_medoid picks the row nearest the mean. symmetrize_flat adds
 * reverse edges to a fixed-width AdjacencyTable and cuts rows longer than r by distance.
 * assemble_graph packs a table into a Graph. table_of and lists_of convert between nested vectors
 * and tables whose rows are r slots wide with a degree count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "core/base/error.hpp"
#include "core/graph/graph.hpp"

namespace velnor {
namespace {

TEST(Graph, FromAdjacency) {
  // Offsets are prefix sums of the list lengths: lengths 1, 0, 2 give 0, 1, 1, 3. The second
  // argument becomes the medoid.
  const Graph g = Graph::from_adjacency({{1}, {}, {0, 1}}, 2);
  EXPECT_EQ(g.offsets, (std::vector<std::uint64_t>{0, 1, 1, 3}));
  EXPECT_EQ(g.neighbors, (std::vector<std::uint32_t>{1, 0, 1}));
  EXPECT_EQ(g.medoid, 2u);
  // Even with no nodes the offsets keep their leading 0, so offsets always has size() + 1 entries.
  const Graph empty = Graph::from_adjacency({}, 0);
  EXPECT_EQ(empty.offsets, (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(empty.neighbors.empty());
  EXPECT_EQ(empty.size(), 0u);
}

TEST(ApproxMedoid, NearestRowToTheMeanLowestIndexOnTies) {
  // An empty dataset still yields 0.
  EXPECT_EQ(approx_medoid(Dataset({}, 0, 2, Metric::L2)), 0u);
  const std::vector<float> one = {5.0f, 5.0f};
  EXPECT_EQ(approx_medoid(Dataset(one, 1, 2, Metric::L2)), 0u);
  // Mean 0: rows 1 and 2 are equally near; the lower index wins.
  const std::vector<float> tie = {-3.0f, 1.0f, -1.0f, 3.0f};
  EXPECT_EQ(approx_medoid(Dataset(tie, 4, 1, Metric::L2)), 1u);
  const std::vector<float> skew = {0.0f, 1.0f, 2.0f, 10.0f};  // mean 3.25
  // Distances to the mean 3.25 are 3.25, 2.25, 1.25 and 6.75, so row 2 wins.
  EXPECT_EQ(approx_medoid(Dataset(skew, 4, 1, Metric::L2)), 2u);
}

// Row i takes slots i*r to i*r + r - 1, and degree[i] records how many are used. Each list must
// hold at most r ids.
AdjacencyTable table_of(const std::vector<std::vector<std::uint32_t>>& lists, std::uint64_t r) {
  AdjacencyTable t(lists.size(), r);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    std::copy(lists[i].begin(), lists[i].end(), t.ids.begin() + i * r);
    t.degree[i] = static_cast<std::uint32_t>(lists[i].size());
  }
  return t;
}

std::vector<std::vector<std::uint32_t>> lists_of(const AdjacencyTable& t) {
  std::vector<std::vector<std::uint32_t>> out;
  for (std::size_t i = 0; i < t.size(); ++i) out.emplace_back(t.row(i).begin(), t.row(i).end());
  return out;
}

TEST(Symmetrize, MergesReverseEdgesAndCutsToR) {
  // Points on a line: row i at xs[i].
  const std::vector<float> xs = {0.0f, 1.0f, 2.0f, 3.0f, 10.0f, 4.0f};
  const Dataset ds(xs, xs.size(), 1, Metric::L2);
  const struct {
    const char* what;
    std::vector<std::vector<std::uint32_t>> pruned;
    std::uint64_t r;
    std::vector<std::vector<std::uint32_t>> expected;
  } cases[] = {
      {"mutual edges appear once; untouched nodes stay empty",
       {{1}, {0}, {}, {}, {}, {}}, 3, {{1}, {0}, {}, {}, {}, {}}},
      {"reverse edges added, lists of at most r in ascending id order",
       {{3, 1}, {}, {0}, {}, {}, {}}, 3, {{1, 2, 3}, {0}, {0}, {0}, {}, {}}},
      {"exactly r ids survive whole",
       {{5, 4, 3}, {}, {}, {}, {}, {}}, 3, {{3, 4, 5}, {}, {}, {0}, {0}, {0}}},
      {"r + 1 ids lose the farthest",
       {{4, 3, 2}, {0}, {}, {}, {}, {}}, 3, {{1, 2, 3}, {0}, {0}, {0}, {0}, {}}},
      {"self entries are skipped",
       {{0, 1}, {}, {}, {}, {}, {}}, 2, {{1}, {0}, {}, {}, {}, {}}},
  };
  // In the "r + 1" case node 0 gains reverse id 1, giving 1, 2, 3, 4 at distances 1, 2, 3, 10, so
  // 4 is cut.
  for (const auto& c : cases) {
    auto got = lists_of(symmetrize_flat(table_of(c.pruned, c.r), ds));
    for (auto& l : got) std::sort(l.begin(), l.end());  // cut rows come in selection order
    EXPECT_EQ(got, c.expected) << c.what;
  }
  // A list that needs no cut keeps ascending id order as written.
  const auto uncut = symmetrize_flat(table_of({{5, 4, 3}, {}, {}, {}, {}, {}}, 3), ds);
  EXPECT_EQ(lists_of(uncut)[0], (std::vector<std::uint32_t>{3, 4, 5}));
}

TEST(Symmetrize, SingleNodeAndAssembly) {
  const std::vector<float> one = {1.0f};
  const Dataset ds(one, 1, 1, Metric::L2);
  const AdjacencyTable sym = symmetrize_flat(table_of({{}}, 4), ds);
  // A single node with no edges packs to offsets 0, 0 and no neighbours.
  const Graph g = assemble_graph(sym, 0);
  EXPECT_EQ(g.offsets, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(g.neighbors.empty());
  EXPECT_EQ(g.medoid, 0u);

  // Only the first degree entries of each row are packed: degrees 2, 0, 1 give offsets 0, 2, 2, 3,
  // with ids kept in table order.
  const Graph packed = assemble_graph(table_of({{2, 1}, {}, {0}}, 3), 1);
  EXPECT_EQ(packed.offsets, (std::vector<std::uint64_t>{0, 2, 2, 3}));
  EXPECT_EQ(packed.neighbors, (std::vector<std::uint32_t>{2, 1, 0}));
  EXPECT_EQ(packed.medoid, 1u);
}

TEST(Symmetrize, RefusesNaNInACut) {
  const std::vector<float> xs = {0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN(), 3.0f};
  const Dataset ds(xs, 4, 1, Metric::L2);
  // Node 0 holds 1, 2, 3 with r = 2, so it must be cut, and row 2's NaN coordinate enters that
  // distance comparison.
  EXPECT_THROW(symmetrize_flat(table_of({{1, 2, 3}, {}, {}, {}}, 2), ds), Error);
}

}  // namespace
}  // namespace velnor
