#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/base/parallel.hpp"
#include "core/knn/rp_tree.hpp"
#include "tests/cpp/support/gaussian_rows.hpp"

namespace velnor::knn {
namespace {

using testdata::gaussian_rows;

TEST(RpTree, LeavesPartitionTheRowsInBoundedSizes) {
  const std::uint64_t n = 5000, d = 16;
  std::vector<float> x = gaussian_rows(n, d, 1);
  // A block of identical rows must still be cut.
  std::fill(x.begin(), x.begin() + 800 * d, 0.25f);
  const auto leaves = rp_tree_leaves(x.data(), n, d, 300, 9);
  std::vector<int> seen(n, 0);
  for (const auto& leaf : leaves) {
    EXPECT_GE(leaf.size(), 150u);
    EXPECT_LE(leaf.size(), 300u);
    for (const std::uint32_t p : leaf) ++seen[p];
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int c) { return c == 1; }));
  EXPECT_EQ(rp_tree_leaves(x.data(), n, d, 300, 9), leaves);
  EXPECT_NE(rp_tree_leaves(x.data(), n, d, 300, 10), leaves);
}

// A tree depends on the rows, the leaf size and the seed only: not on the
// number of workers cutting its parts. Fewer rows than a leaf are one leaf.
TEST(RpTree, SameTreeForAnyNumberOfWorkersAndSmallSetsAreOneLeaf) {
  const std::uint64_t n = 3000, d = 8;
  const std::vector<float> x = gaussian_rows(n, d, 2);
  std::vector<partition::LeafList> trees;
  for (const std::size_t workers : {1, 2, 4}) {
    PoolScope scope(Pool::with_threads(workers));
    trees.push_back(rp_tree_leaves(x.data(), n, d, 100, 3));
  }
  EXPECT_EQ(trees[1], trees[0]);
  EXPECT_EQ(trees[2], trees[0]);
  for (const std::uint64_t rows : {1, 2, 100}) {
    const auto leaves = rp_tree_leaves(x.data(), rows, d, 100, 3);
    ASSERT_EQ(leaves.size(), 1u) << rows;
    std::vector<std::uint32_t> members(leaves[0].begin(), leaves[0].end());
    std::sort(members.begin(), members.end());
    for (std::uint32_t i = 0; i < rows; ++i) EXPECT_EQ(members[i], i);
  }
}

}  // namespace
}  // namespace velnor::knn
