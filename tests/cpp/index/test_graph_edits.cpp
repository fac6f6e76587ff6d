#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/base/dataset.hpp"
#include "core/index/graph_edits.hpp"
#include "core/index/graph_index.hpp"
#include "tests/cpp/support/gaussian_rows.hpp"

namespace velnor::index {
namespace {

constexpr std::uint64_t kN = 600, kD = 12;

EditableArrays built(std::uint64_t n = kN) {
  const std::vector<float> x = testdata::gaussian_rows(n, kD, 4);
  const Dataset dataset(x, n, kD, Metric::L2);
  knn::GraphIndexParams params;
  params.neighbors.k = params.neighbors.keep = 16;
  const knn::GraphIndex g = knn::build_graph_index(dataset, params);
  EditableArrays a;
  a.d = kD;
  a.rows = g.rows;
  a.norms = g.norms;
  a.graph = g.graph;
  a.order = g.order;
  a.rounded = g.rounded;
  return a;
}

// Nodes the medoid reaches.
std::uint64_t reached(const Graph& graph) {
  std::vector<std::uint8_t> seen(graph.size(), 0);
  std::vector<std::uint32_t> stack{graph.medoid};
  seen[graph.medoid] = 1;
  std::uint64_t count = 0;
  while (!stack.empty()) {
    const std::uint32_t v = stack.back();
    stack.pop_back();
    ++count;
    for (const std::uint32_t u : graph.neighbors_of(v)) {
      if (!seen[u]) {
        seen[u] = 1;
        stack.push_back(u);
      }
    }
  }
  return count;
}

// Every node's list: ids in range, none itself, none twice, at most `r`
// (plus the few links that connect pieces).
void expect_sound_lists(const EditableArrays& a, std::uint64_t r) {
  ASSERT_EQ(a.graph.size(), a.n());
  ASSERT_EQ(a.rows.size(), a.n() * kD);
  ASSERT_EQ(a.rounded.size(), a.n() * kD);
  for (std::uint64_t t = 0; t < a.n(); ++t) {
    std::vector<std::uint32_t> list(a.graph.neighbors_of(t).begin(), a.graph.neighbors_of(t).end());
    EXPECT_LE(list.size(), r + 2) << "node " << t;
    for (const std::uint32_t u : list) {
      EXPECT_LT(u, a.n());
      EXPECT_NE(u, t);
    }
    std::ranges::sort(list);
    EXPECT_EQ(std::ranges::adjacent_find(list), list.end()) << "node " << t << " lists a node twice";
  }
}

// Inserted rows get out-edges and in-edges within the degree bound, and
// stay reachable; the old rows keep their rows and numbers.
TEST(InsertRows, LinksEachRowBothWays) {
  EditableArrays a = built();
  const std::vector<float> extra = testdata::gaussian_rows(300, kD, 9);
  const std::vector<float> old_rows = a.rows;
  EditParams params;
  params.r = 24;
  insert_rows(a, extra, 300, RowPredicate(), params);
  ASSERT_EQ(a.n(), kN + 300);
  expect_sound_lists(a, std::max<std::uint64_t>(params.r, 64));
  EXPECT_TRUE(std::equal(old_rows.begin(), old_rows.end(), a.rows.begin()));
  std::vector<std::uint32_t> in_degree(a.n(), 0);
  for (const std::uint32_t u : a.graph.neighbors) ++in_degree[u];
  for (std::uint64_t t = kN; t < a.n(); ++t) {
    EXPECT_EQ(a.order[t], t);
    EXPECT_GE(a.graph.neighbors_of(t).size(), 1u);
    EXPECT_LE(a.graph.neighbors_of(t).size(), params.r + params.r / 4);
    EXPECT_GE(in_degree[t], 1u) << "added node " << t << " has no edge into it";
  }
  EXPECT_GE(reached(a.graph), a.n() - 3);
}

// Dropped rows leave no edge behind; the others are renumbered in order
// and the medoid reaches every one of them, a dropped medoid replaced.
TEST(DropRows, RelinksAndRenumbers) {
  EditableArrays a = built();
  std::vector<std::uint8_t> removed(kN, 0);
  for (std::uint64_t row = 0; row < kN; row += 3) removed[row] = 1;
  removed[a.order[a.graph.medoid]] = 1;
  const std::vector<std::uint32_t> old_order = a.order;
  const std::vector<float> old_rows = a.rows;
  const std::vector<std::uint32_t> new_row = drop_rows(a, removed, EditParams{});
  const auto kept = static_cast<std::uint64_t>(std::ranges::count(removed, 0));
  ASSERT_EQ(a.n(), kept);
  expect_sound_lists(a, 64);
  EXPECT_EQ(reached(a.graph), kept);
  std::uint32_t next = 0;
  for (std::uint64_t row = 0; row < kN; ++row) {
    EXPECT_EQ(new_row[row], removed[row] ? kDropped : next++);
  }
  // The surviving nodes in their old order, each with its own row.
  std::uint64_t t = 0;
  for (std::uint64_t old = 0; old < kN; ++old) {
    if (removed[old_order[old]]) continue;
    EXPECT_EQ(a.order[t], new_row[old_order[old]]);
    EXPECT_TRUE(std::equal(a.rows.begin() + t * kD, a.rows.begin() + (t + 1) * kD,
                           old_rows.begin() + old * kD));
    ++t;
  }
}

}  // namespace
}  // namespace velnor::index
