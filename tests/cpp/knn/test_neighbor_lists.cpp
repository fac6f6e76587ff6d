#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/base/rng.hpp"
#include "core/knn/neighbor_lists.hpp"

namespace velnor::knn {
namespace {

TEST(NeighborLists, ContentsDoNotDependOnOfferOrder) {
  // Ids 0..39 at distances that repeat, some offered twice at different
  // distances; capacity 8. Every order must keep the 8 best ids at their
  // smallest offered distance, ascending by (distance, id).
  std::vector<Candidate> offers;
  for (std::uint32_t id = 0; id < 40; ++id) offers.push_back({id, static_cast<float>((id * 7) % 13)});
  for (std::uint32_t id = 0; id < 40; id += 5) offers.push_back({id, static_cast<float>(id % 3)});
  std::vector<Candidate> expected;
  {
    std::vector<Candidate> best(40, Candidate{0, 1e30f});
    for (const Candidate& c : offers) best[c.id] = {c.id, std::min(best[c.id].dist, c.dist)};
    std::sort(best.begin(), best.end(), [](const Candidate& a, const Candidate& b) {
      return a.dist < b.dist || (a.dist == b.dist && a.id < b.id);
    });
    expected.assign(best.begin(), best.begin() + 8);
  }
  ChaCha8 rng(4);
  for (int trial = 0; trial < 20; ++trial) {
    rng.shuffle(std::span<Candidate>(offers));
    NeighborLists lists(1, 8);
    for (const Candidate& c : offers) lists.offer(0, std::span<const Candidate>(&c, 1));
    ASSERT_EQ(lists.ids(0).size(), 8u);
    for (std::size_t j = 0; j < 8; ++j) {
      EXPECT_EQ(lists.ids(0)[j], expected[j].id);
      EXPECT_EQ(lists.dists(0)[j], expected[j].dist);
    }
    EXPECT_EQ(lists.bar(0), expected.back().dist);
  }
}

TEST(NeighborLists, NewEntriesAreFreshAndHeldOnesKeepTheirFlag) {
  NeighborLists lists(1, 4);
  const Candidate first[] = {{1, 1.0f}, {2, 2.0f}};
  lists.offer(0, first);
  for (std::uint8_t& f : lists.fresh(0)) f = 0;
  const Candidate more[] = {{2, 1.5f}, {3, 0.5f}};
  EXPECT_EQ(lists.offer(0, more), 2u);
  const std::vector<std::uint32_t> ids(lists.ids(0).begin(), lists.ids(0).end());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 1, 2}));
  const std::vector<std::uint8_t> fresh(lists.fresh(0).begin(), lists.fresh(0).end());
  EXPECT_EQ(fresh, (std::vector<std::uint8_t>{1, 0, 0}));
  EXPECT_TRUE(std::isinf(lists.bar(0)));
}

// Many workers offering to the same few lists at once end with the lists
// one worker gets offering the same candidates in order: ties at equal
// distances included.
TEST(NeighborLists, ConcurrentOffersEndAsSequentialOnes) {
  const std::uint64_t n = 16, cap = 6, offers = 20000;
  std::vector<std::pair<std::uint32_t, Candidate>> all(offers);
  ChaCha8 rng(9);
  for (auto& [node, c] : all) {
    node = static_cast<std::uint32_t>(rng.bounded(n));
    c = {static_cast<std::uint32_t>(rng.bounded(200)), static_cast<float>(rng.bounded(50))};
  }
  NeighborLists sequential(n, cap);
  for (const auto& [node, c] : all) sequential.offer(node, std::span<const Candidate>(&c, 1));
  NeighborLists concurrent(n, cap);
  {
    PoolScope four(Pool::with_threads(4));
    parallel_for(offers / 100, [&](std::size_t block) {
      for (std::size_t t = block * 100; t < (block + 1) * 100; ++t)
        concurrent.offer(all[t].first, std::span<const Candidate>(&all[t].second, 1));
    });
  }
  for (std::uint32_t v = 0; v < n; ++v) {
    ASSERT_EQ(std::vector<std::uint32_t>(concurrent.ids(v).begin(), concurrent.ids(v).end()),
              std::vector<std::uint32_t>(sequential.ids(v).begin(), sequential.ids(v).end()));
    ASSERT_EQ(std::vector<float>(concurrent.dists(v).begin(), concurrent.dists(v).end()),
              std::vector<float>(sequential.dists(v).begin(), sequential.dists(v).end()));
    EXPECT_EQ(concurrent.bar(v), sequential.bar(v));
  }
}

TEST(NeighborLists, EmptyListsAndRefusedOffers) {
  NeighborLists none(3, 0);
  const Candidate some[] = {{1, 1.0f}, {2, 0.5f}};
  EXPECT_EQ(none.offer(0, some), 0u);
  EXPECT_TRUE(none.ids(0).empty());

  NeighborLists lists(2, 2);
  EXPECT_EQ(lists.offer(0, {}), 0u);
  const Candidate nan{1, std::nanf("")};
  EXPECT_THROW(lists.offer(1, std::span<const Candidate>(&nan, 1)), Error);
  // The same id again at the same or a larger distance changes nothing.
  EXPECT_EQ(lists.offer(0, some), 2u);
  const Candidate again[] = {{1, 1.0f}, {2, 0.75f}};
  EXPECT_EQ(lists.offer(0, again), 0u);
  EXPECT_EQ(lists.bar(0), 1.0f);
  // At the bar, a smaller id enters; a larger one does not.
  const Candidate at_bar[] = {{3, 1.0f}, {0, 1.0f}};
  EXPECT_EQ(lists.offer(0, at_bar), 1u);
  EXPECT_EQ(std::vector<std::uint32_t>(lists.ids(0).begin(), lists.ids(0).end()),
            (std::vector<std::uint32_t>{2, 0}));
}

}  // namespace
}  // namespace velnor::knn
