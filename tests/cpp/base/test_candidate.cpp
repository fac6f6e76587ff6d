// The candidate orders and the cut to the k nearest.
#include "core/base/candidate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace velnor {
namespace {

TEST(Candidate, OrdersByDistanceThenLowerId) {
  const Candidate near{7, 1.0f}, tied_lower{2, 2.0f}, tied_higher{5, 2.0f};
  EXPECT_TRUE(nearer_than(near, tied_lower));
  EXPECT_FALSE(nearer_than(tied_lower, tied_higher));  // a tie is no order by distance alone
  EXPECT_FALSE(nearer_than(tied_higher, tied_lower));
  EXPECT_TRUE(nearer_then_lower_id(tied_lower, tied_higher));
  EXPECT_FALSE(nearer_then_lower_id(tied_higher, tied_lower));
  EXPECT_FALSE(nearer_then_lower_id(tied_lower, tied_lower));  // strict
  std::vector<Candidate> list = {{9, 3.0f}, tied_higher, near, tied_lower};
  std::sort(list.begin(), list.end(), nearer_then_lower_id);
  EXPECT_EQ(list, (std::vector<Candidate>{near, tied_lower, tied_higher, {9, 3.0f}}));
}

// keep_k_nearest keeps k of the smallest distances for every k, leaves a
// short list alone, and, among candidates tied at the k-th distance, keeps
// the same ones whenever the list comes in the same order.
TEST(Candidate, KeepKNearestKeepsTheSmallestDistances) {
  std::vector<Candidate> all;
  for (std::uint32_t i = 0; i < 40; ++i) all.push_back({i, static_cast<float>((i * 17) % 13)});
  for (std::uint64_t k = 1; k <= all.size() + 2; ++k) {
    SCOPED_TRACE(k);
    std::vector<Candidate> kept = all, again = all;
    keep_k_nearest(kept, k);
    keep_k_nearest(again, k);
    ASSERT_EQ(kept.size(), std::min<std::size_t>(k, all.size()));
    EXPECT_EQ(kept, again);
    std::vector<float> sorted_all, sorted_kept;
    for (const Candidate& c : all) sorted_all.push_back(c.dist);
    for (const Candidate& c : kept) sorted_kept.push_back(c.dist);
    std::sort(sorted_all.begin(), sorted_all.end());
    std::sort(sorted_kept.begin(), sorted_kept.end());
    sorted_all.resize(kept.size());
    EXPECT_EQ(sorted_kept, sorted_all);
    for (const Candidate& c : kept) EXPECT_EQ(c.dist, all[c.id].dist);  // pairs kept whole
  }
}

}  // namespace
}  // namespace velnor
