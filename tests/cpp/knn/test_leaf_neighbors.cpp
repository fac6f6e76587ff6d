#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <span>
#include <vector>

#include "core/base/dataset.hpp"
#include "core/base/rng.hpp"
#include "core/kernels/distance.hpp"
#include "core/knn/leaf_neighbors.hpp"
#include "core/knn/neighbor_lists.hpp"
#include "tests/cpp/support/uniform_rows.hpp"

namespace velnor::knn {
namespace {

// Rows of small whole numbers: every product, norm and distance is exact in
// float32, however it is summed, so the lists can be checked to the bit.
std::vector<float> whole_rows(std::uint64_t n, std::uint64_t d, std::uint64_t seed) {
  std::vector<float> x = testdata::uniform_rows(n, d, seed, 0.0f, 6.0f);
  for (float& v : x) v = std::floor(v);
  return x;
}

std::vector<float> norms_of(const std::vector<float>& x, std::uint64_t n, std::uint64_t d) {
  std::vector<float> out(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = squared_norm(x.data() + i * d, d);
  return out;
}

// `s` distinct rows of n, in a shuffled order.
std::vector<std::uint32_t> some_rows(std::uint64_t n, std::uint64_t s, std::uint64_t seed) {
  std::vector<std::uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0u);
  ChaCha8 rng(seed);
  rng.shuffle(std::span<std::uint32_t>(ids));
  ids.resize(s);
  return ids;
}

std::vector<float> dists_of(const NeighborLists& lists, std::uint32_t v) {
  return {lists.dists(v).begin(), lists.dists(v).end()};
}

// Each member's list, after the leaf's offers, holds the nearest of what it
// held before and of its leaf-mates: the same distances as a brute-force
// merge (which mates among equal distances is not fixed), every id a
// distinct other node listed at its own distance.
void expect_merged(const std::vector<float>& x, std::uint64_t d, std::span<const std::uint32_t> leaf,
                   const std::vector<std::vector<Candidate>>& before, const NeighborLists& lists) {
  for (const std::uint32_t v : leaf) {
    std::map<std::uint32_t, float> best;
    for (const Candidate& c : before[v]) best[c.id] = c.dist;
    for (const std::uint32_t u : leaf)
      if (u != v) best[u] = sq_l2(x.data() + std::uint64_t{v} * d, x.data() + std::uint64_t{u} * d, d);
    std::vector<float> want;
    for (const auto& [id, dist] : best) want.push_back(dist);
    std::sort(want.begin(), want.end());
    want.resize(std::min<std::size_t>(want.size(), lists.capacity()));
    ASSERT_EQ(dists_of(lists, v), want) << "member " << v;
    const auto ids = lists.ids(v);
    for (std::size_t j = 0; j < ids.size(); ++j) {
      ASSERT_NE(ids[j], v);
      ASSERT_EQ(std::count(ids.begin(), ids.end(), ids[j]), 1);
      ASSERT_EQ(lists.dists(v)[j],
                sq_l2(x.data() + std::uint64_t{v} * d, x.data() + std::uint64_t{ids[j]} * d, d));
    }
  }
}

TEST(LeafNeighbors, EmptyListsTakeEachMembersNearestLeafMates) {
  const std::uint64_t n = 400, d = 6;
  const std::vector<float> x = whole_rows(n, d, 1);  // many equal distances, some duplicate rows
  const std::vector<float> norms = norms_of(x, n, d);
  const RowSet set{x.data(), norms.data(), n, d};
  struct Case {
    std::uint64_t s, k;
  };
  // Leaves of one, two and a few rows; k of 0, at and past the leaf; leaves
  // past the members' slots (4k + 16), where the first bars are guessed.
  const Case cases[] = {{1, 5}, {2, 5}, {7, 3}, {7, 6}, {7, 20}, {40, 0},
                        {40, 1}, {60, 10}, {300, 4}, {300, 12}};
  for (const LeafProduct product : {LeafProduct::kFloat32, LeafProduct::kRounded}) {
    if (product == LeafProduct::kRounded && tile_products_available()) continue;  // not exact there
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "s=" << c.s << " k=" << c.k);
      const std::vector<std::uint32_t> leaf = some_rows(n, c.s, c.s + c.k);
      NeighborLists lists(n, std::max<std::uint64_t>(c.k, 1));
      LeafBuffers buffers;
      offer_leaf_neighbors(set, leaf, c.k, product, lists, buffers);
      if (c.k == 0) {
        for (const std::uint32_t v : leaf) EXPECT_TRUE(lists.ids(v).empty());
        continue;
      }
      expect_merged(x, d, leaf, std::vector<std::vector<Candidate>>(n), lists);
      for (const std::uint32_t v : leaf) EXPECT_EQ(lists.ids(v).size(), std::min(c.k, c.s - 1));
    }
  }
}

// Lists already full (of rows outside the leaf) take only the mates nearer
// than their worst entries; one buffer serves leaf after leaf.
TEST(LeafNeighbors, FullListsKeepTheNearestOfOldAndNew) {
  const std::uint64_t n = 500, d = 5, k = 8;
  const std::vector<float> x = whole_rows(n, d, 2);
  const std::vector<float> norms = norms_of(x, n, d);
  const RowSet set{x.data(), norms.data(), n, d};
  LeafBuffers buffers;
  for (const std::uint64_t s : {30, 250, 9}) {
    SCOPED_TRACE(s);
    const std::vector<std::uint32_t> rows = some_rows(n, n, s);
    const std::span<const std::uint32_t> leaf(rows.data(), s);
    NeighborLists lists(n, k);
    std::vector<std::vector<Candidate>> before(n);
    for (const std::uint32_t v : leaf) {
      for (std::uint64_t t = 0; t < k; ++t) {
        const std::uint32_t u = rows[s + (v * 7 + t * 13) % (n - s)];
        const Candidate c{u, sq_l2(x.data() + std::uint64_t{v} * d, x.data() + std::uint64_t{u} * d, d)};
        lists.offer(v, std::span<const Candidate>(&c, 1));
      }
      before[v].assign(lists.ids(v).size(), {});
      for (std::size_t j = 0; j < before[v].size(); ++j)
        before[v][j] = {lists.ids(v)[j], lists.dists(v)[j]};
    }
    offer_leaf_neighbors(set, leaf, k, LeafProduct::kFloat32, lists, buffers);
    expect_merged(x, d, leaf, before, lists);
  }
}

// Rows read through an order are those of a copy laid out in that order:
// the lists are the same, bit for bit (rows of any value here).
TEST(LeafNeighbors, RowsReadThroughAnOrderAreThoseOfThePermutedCopy) {
  const std::uint64_t n = 300, d = 19, k = 6;
  const std::vector<float> x = testdata::uniform_rows(n, d, 3, -1.0f, 1.0f);
  const std::vector<std::uint32_t> order = some_rows(n, n, 4);
  std::vector<float> copy(n * d);
  for (std::uint64_t t = 0; t < n; ++t)
    std::copy_n(x.data() + std::uint64_t{order[t]} * d, d, copy.data() + t * d);
  const std::vector<float> norms = norms_of(copy, n, d);  // in node order
  const RowSet ordered{x.data(), norms.data(), n, d, order.data()};
  const RowSet copied{copy.data(), norms.data(), n, d};
  const std::vector<std::uint32_t> leaf = some_rows(n, 120, 5);
  for (const LeafProduct product : {LeafProduct::kFloat32, LeafProduct::kRounded}) {
    NeighborLists a(n, k), b(n, k);
    LeafBuffers buffers;
    offer_leaf_neighbors(ordered, leaf, k, product, a, buffers);
    offer_leaf_neighbors(copied, leaf, k, product, b, buffers);
    for (const std::uint32_t v : leaf) {
      ASSERT_EQ(std::vector<std::uint32_t>(a.ids(v).begin(), a.ids(v).end()),
                std::vector<std::uint32_t>(b.ids(v).begin(), b.ids(v).end()));
      ASSERT_EQ(dists_of(a, v), dists_of(b, v));
      for (const float dist : a.dists(v)) ASSERT_GE(dist, 0.0f);
    }
  }
}

}  // namespace
}  // namespace velnor::knn
