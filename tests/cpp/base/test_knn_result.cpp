/*
 * Tests KnnResult's flat tables. write_row fills one row of a zeroed table, turning squared
 * distances into reported ones and padding short lists. zeroed refuses sizes too large to address,
 * and self_stride picks the row width for a self query.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/knn_result.hpp"

namespace velnor {
namespace {

TEST(KnnResult, WriteRowReportsTheDistancesPadsAndTouchesNoOtherRow) {
  const float inf = std::numeric_limits<float>::infinity();
  // Distances here are squared: L2 reports their roots (4 -> 2, 9 -> 3, 16 -> 4), while Cosine
  // reports half of each (9 -> 4.5, 16 -> 8).
  const std::vector<Candidate> entries = {{7, 4.0f}, {2, 9.0f}, {5, -1e-7f}, {1, 16.0f}, {3, 25.0f}};
  const struct {
    Metric metric;
    std::size_t offered;
    std::vector<std::uint32_t> ids;
    std::vector<float> dists;
  } cases[] = {
      // Small negative squared distances (roundoff) report as 0.
      {Metric::L2, 2, {7, 2, 99, 99}, {2.0f, 3.0f, inf, inf}},
      {Metric::L2, 3, {7, 2, 5, 99}, {2.0f, 3.0f, 0.0f, inf}},
      {Metric::L2, 5, {7, 2, 5, 1}, {2.0f, 3.0f, 0.0f, 4.0f}},  // past the stride: cut
      {Metric::Cosine, 4, {7, 2, 5, 1}, {2.0f, 4.5f, 0.0f, 8.0f}},
      {Metric::Cosine, 0, {99, 99, 99, 99}, {inf, inf, inf, inf}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int{c.metric.kind} << " offered " << c.offered);
    // Three rows of stride 4: row 1 is slots 4 to 7, the only ones write_row may change.
    KnnResult r = KnnResult::zeroed(3, 4);
    // Slots past the offered entries take the pad candidate, id 99 with infinite distance.
    r.write_row(1, c.metric, std::span<const Candidate>(entries.data(), c.offered), Candidate{99, inf});
    EXPECT_EQ(std::vector<std::uint32_t>(r.indices.begin() + 4, r.indices.begin() + 8), c.ids);
    EXPECT_EQ(std::vector<float>(r.distances.begin() + 4, r.distances.begin() + 8), c.dists);
    // Rows 0 and 2 stay zero in every case.
    for (const std::size_t slot : {0, 1, 2, 3, 8, 9, 10, 11}) {
      EXPECT_EQ(r.indices[slot], 0u);
      EXPECT_EQ(r.distances[slot], 0.0f);
    }
  }
}

TEST(KnnResult, TablesTooLargeToAddressAreRefused) {
  // 2^62 rows of 8 slots cannot be held as one table, so zeroed throws Error; a width of 0 gives
  // an empty table with stride 0.
  EXPECT_THROW(KnnResult::zeroed(std::uint64_t{1} << 62, 8), Error);
  const KnnResult empty = KnnResult::zeroed(5, 0);
  EXPECT_TRUE(empty.indices.empty());
  EXPECT_EQ(empty.stride, 0u);
}

TEST(SelfStride, TheRowAndItsNeighboursWithinTheBase) {
  const struct {
    std::uint64_t n, k, stride;
  } cases[] = {
      {0, 5, 1}, {0, 0, 1}, {10, 0, 1}, {3, 5, 3}, {10, 5, 6}, {10, 9, 10},
      {10, UINT64_MAX, 10}, {10, UINT64_MAX - 1, 10},
  };
  // The table pins stride as k + 1 capped at n, with a floor of 1 for n = 0 or k = 0; k =
  // UINT64_MAX is capped at n instead of wrapping to 0.
  for (const auto& c : cases) EXPECT_EQ(self_stride(c.n, c.k), c.stride) << c.n << " " << c.k;
}

}  // namespace
}  // namespace velnor
