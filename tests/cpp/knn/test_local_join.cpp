#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/dataset.hpp"
#include "core/base/parallel.hpp"
#include "core/base/rng.hpp"
#include "core/kernels/distance.hpp"
#include "core/kernels/rounded_join_rows.hpp"
#include "core/knn/local_join.hpp"
#include "core/knn/neighbor_lists.hpp"
#include "core/pipeline/bruteforce.hpp"
#include "tests/cpp/support/uniform_rows.hpp"

namespace velnor::knn {
namespace {

// What a node's list holds, entry by entry.
struct ListState {
  std::vector<std::uint32_t> ids;
  std::vector<float> dists;
  std::vector<std::uint8_t> fresh;
  bool operator==(const ListState&) const = default;
};

std::vector<ListState> state_of(NeighborLists& lists) {
  std::vector<ListState> out(lists.size());
  for (std::uint64_t v = 0; v < lists.size(); ++v) {
    out[v].ids.assign(lists.ids(v).begin(), lists.ids(v).end());
    out[v].dists.assign(lists.dists(v).begin(), lists.dists(v).end());
    out[v].fresh.assign(lists.fresh(v).begin(), lists.fresh(v).end());
  }
  return out;
}

// Every node offered `count` random other nodes at their distances: exact,
// or those of the rounded rows when there are some.
void offer_random(const Dataset& ds, NeighborLists& lists, std::uint64_t count, std::uint64_t seed,
                  const RoundedJoinRows* rounded = nullptr) {
  ChaCha8 rng(seed);
  const std::uint64_t n = ds.n();
  for (std::uint32_t v = 0; v < n; ++v) {
    for (std::uint64_t t = 0; t < count; ++t) {
      auto u = static_cast<std::uint32_t>(rng.bounded(n - 1));
      if (u >= v) ++u;
      Candidate c{u, sq_l2(ds.row(v), ds.row(u), ds.d())};
      if (rounded != nullptr) rounded->sq_l2(v, &u, 1, &c.dist);
      lists.offer(v, std::span<const Candidate>(&c, 1));
    }
  }
}

// Small joins on points of a line (squared distances are exact small
// integers): which pairs a node introduces, and what becomes of the flags.
TEST(LocalJoin, IntroducesForwardAndReverseCandidatesToEachOther) {
  struct Entry {
    std::uint32_t id;
    bool fresh;
  };
  struct Case {
    const char* name;
    std::uint64_t sample;
    std::vector<std::vector<Entry>> lists;                // per node, before the pass
    std::vector<std::vector<std::uint32_t>> after;        // per node, ids after the pass
    std::vector<std::vector<std::uint8_t>> fresh_after;   // per node, flags after the pass
    std::uint64_t remaining;
  };
  // Nodes 0..4 at 0, 1, 3, 7 and -6.
  const std::vector<float> x = {0.0f, 1.0f, 3.0f, 7.0f, -6.0f};
  const Dataset ds(x, 5, 1, Metric::L2);
  const std::vector<Case> cases = {
      {"two fresh candidates of node 0 meet", 2,
       {{{1, true}, {2, true}}, {}, {}, {}, {}},
       {{1, 2}, {2}, {1}, {}, {}},
       {{0, 0}, {1}, {1}, {}, {}},
       2},
      {"two nodes listing node 0 meet through its reverse list", 2,
       {{}, {{0, true}}, {{0, true}}, {}, {}},
       {{}, {0, 2}, {1, 0}, {}, {}},
       {{}, {0, 1}, {1, 0}, {}, {}},
       2},
      {"a fresh and an old candidate meet", 2,
       {{{1, false}, {2, true}}, {}, {}, {}, {}},
       {{1, 2}, {2}, {1}, {}, {}},
       {{0, 0}, {1}, {1}, {}, {}},
       2},
      {"two old candidates do not meet again", 2,
       {{{1, false}, {2, false}}, {}, {}, {}, {}},
       {{1, 2}, {}, {}, {}, {}},
       {{0, 0}, {}, {}, {}, {}},
       0},
      {"only the nearest fresh candidates up to the sample join, and stop being fresh", 1,
       {{{1, true}, {2, true}, {3, true}}, {}, {}, {}, {}},
       {{1, 2, 3}, {}, {}, {}, {}},
       {{0, 1, 1}, {}, {}, {}, {}},
       2},
      // Node 0 introduces 1 and 4 (49 apart): node 1's list is full with its
      // worst at 36 and stays as it is; node 4 takes 1. Node 1 introduces 0
      // (through its reverse list) to its old 2 and 3.
      {"a pair beyond a full list's worst entry stays out of it", 2,
       {{{1, true}, {4, true}}, {{0, false}, {2, false}, {3, false}}, {}, {}, {}},
       {{1, 2, 4}, {0, 2, 3}, {0}, {0}, {1}},
       {{0, 1, 0}, {0, 0, 0}, {1}, {1}, {1}},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NeighborLists lists(5, 3);
    for (std::uint32_t v = 0; v < 5; ++v) {
      for (const Entry& e : c.lists[v]) {
        const Candidate cand{e.id, sq_l2(ds.row(v), ds.row(e.id), 1)};
        lists.offer(v, std::span<const Candidate>(&cand, 1));
      }
      const auto ids = lists.ids(v);
      for (std::size_t j = 0; j < ids.size(); ++j) {
        const auto it = std::find_if(c.lists[v].begin(), c.lists[v].end(),
                                     [&](const Entry& e) { return e.id == ids[j]; });
        lists.fresh(v)[j] = it->fresh ? 1 : 0;
      }
    }
    EXPECT_EQ(local_join(ds, lists, c.sample), c.remaining);
    for (std::uint32_t v = 0; v < 5; ++v) {
      SCOPED_TRACE(v);
      EXPECT_EQ(std::vector<std::uint32_t>(lists.ids(v).begin(), lists.ids(v).end()), c.after[v]);
      EXPECT_EQ(std::vector<std::uint8_t>(lists.fresh(v).begin(), lists.fresh(v).end()),
                c.fresh_after[v]);
      for (std::size_t j = 0; j < lists.ids(v).size(); ++j)
        EXPECT_EQ(lists.dists(v)[j], sq_l2(ds.row(v), ds.row(lists.ids(v)[j]), 1));
    }
  }
}

// Passes from random lists: the same lists, flags and counts bit for bit
// whatever the number of workers, on the rows and on their rounded copies.
TEST(LocalJoin, SameListsForAnyNumberOfWorkers) {
  const std::uint64_t n = 500, d = 12, cap = 8;
  const std::vector<float> x = testdata::uniform_rows(n, d, 3);
  const Dataset ds(x, n, d, Metric::L2);
  for (const bool rounded : {false, true}) {
    SCOPED_TRACE(rounded ? "rounded rows" : "float32 rows");
    std::optional<RoundedJoinRows> bytes;
    if (rounded) {
      if (!RoundedJoinRows::available(d)) continue;
      bytes.emplace(ds);
    }
    std::vector<std::vector<ListState>> states;
    std::vector<std::vector<std::uint64_t>> counts;
    for (const std::size_t workers : {1, 2, 4}) {
      PoolScope scope(Pool::with_threads(workers));
      NeighborLists lists(n, cap);
      offer_random(ds, lists, cap, 7, bytes ? &*bytes : nullptr);
      std::vector<std::uint64_t> remaining;
      for (int pass = 0; pass < 3; ++pass)
        remaining.push_back(local_join(ds, lists, 4, bytes ? &*bytes : nullptr));
      states.push_back(state_of(lists));
      counts.push_back(remaining);
    }
    for (std::size_t w = 1; w < states.size(); ++w) {
      EXPECT_EQ(counts[w], counts[0]) << w;
      EXPECT_TRUE(states[w] == states[0]) << w;
    }
    // A pass's count is the number of fresh flags it leaves.
    std::uint64_t flags = 0;
    for (const ListState& s : states[0]) flags += std::count(s.fresh.begin(), s.fresh.end(), 1);
    EXPECT_EQ(counts[0].back(), flags);
  }
}

// Repeated passes: each list's worst entry only improves, every entry is
// a distinct other node at its exact distance (or its rounded rows'
// distance), ascending, and the lists come close to the exact graph.
TEST(LocalJoin, PassesImproveListsTowardsTheExactGraph) {
  const std::uint64_t n = 400, d = 4, cap = 10;
  const std::vector<float> x = testdata::uniform_rows(n, d, 5);
  const Dataset ds(x, n, d, Metric::L2);
  const KnnResult exact = knn_self_bruteforce(ds, cap);
  for (const bool rounded : {false, true}) {
    SCOPED_TRACE(rounded ? "rounded rows" : "float32 rows");
    std::optional<RoundedJoinRows> bytes;
    if (rounded) {
      if (!RoundedJoinRows::available(d)) continue;
      bytes.emplace(ds);
    }
    NeighborLists lists(n, cap);
    offer_random(ds, lists, cap, 11, bytes ? &*bytes : nullptr);
    std::vector<float> worst(n);
    for (std::uint64_t v = 0; v < n; ++v) worst[v] = lists.dists(v).back();
    for (int pass = 0; pass < 20; ++pass) {
      const std::uint64_t remaining = local_join(ds, lists, cap, bytes ? &*bytes : nullptr);
      for (std::uint32_t v = 0; v < n; ++v) {
        const auto ids = lists.ids(v);
        const auto dists = lists.dists(v);
        ASSERT_EQ(ids.size(), cap);
        ASSERT_LE(dists.back(), worst[v]) << v;
        worst[v] = dists.back();
        std::vector<std::uint32_t> sorted(ids.begin(), ids.end());
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << v;
        for (std::size_t j = 0; j < ids.size(); ++j) {
          ASSERT_NE(ids[j], v);
          if (j > 0) {
            ASSERT_LE(dists[j - 1], dists[j]) << v;
          }
          if (bytes) {
            float got = 0.0f;
            bytes->sq_l2(v, &ids[j], 1, &got);
            ASSERT_EQ(dists[j], got) << v << " " << ids[j];
          } else {
            ASSERT_EQ(dists[j], sq_l2(ds.row(v), ds.row(ids[j]), d)) << v << " " << ids[j];
          }
        }
      }
      if (remaining == 0) break;
    }
    std::uint64_t hits = 0;
    for (std::uint32_t v = 0; v < n; ++v) {
      const auto ids = lists.ids(v);
      for (std::uint64_t j = 1; j <= cap; ++j) {
        const std::uint32_t want = exact.indices[v * exact.stride + j];
        hits += std::find(ids.begin(), ids.end(), want) != ids.end();
      }
    }
    EXPECT_GE(static_cast<double>(hits) / static_cast<double>(n * cap), rounded ? 0.9 : 0.97);
  }
}

}  // namespace
}  // namespace velnor::knn
