/*
 * Tests robust_prune. The tests expect it to keep at most r candidates of a node: ordered by
 * stored distance and then by id, with the node itself dropped, and with a candidate removed when
 * its stored distance exceeds alpha squared times its squared distance to a candidate already
 * kept. Line builds one-dimensional datasets whose squared distances are easy to work out.
 * reference_prune restates that loop with a full distance call for every test, and the real-data
 * test compares the two result for result on Fashion-MNIST rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/kernels/distance.hpp"
#include "core/base/error.hpp"
#include "core/graph/robust_prune.hpp"
#include "core/base/rng.hpp"
#include "tests/cpp/support/fashion_mnist.hpp"

namespace velnor {
namespace {

// Points on a line (d = 1): row i holds xs[i].
struct Line {
  // x is declared before ds, so it is built first and ds can be made over the moved vector.
  explicit Line(std::vector<float> xs) : x(std::move(xs)), ds(x, x.size(), 1, Metric::L2) {}
  float sq(std::uint32_t a, std::uint32_t b) const { return sq_l2(ds.row(a), ds.row(b), 1); }
  // Pairs each id with its squared distance to node, as the stored distance that robust_prune
  // sorts on.
  std::vector<Candidate> cands(std::uint32_t node, std::vector<std::uint32_t> ids) const {
    std::vector<Candidate> out;
    for (const auto id : ids) out.push_back({id, sq(node, id)});
    return out;
  }
  std::vector<float> x;
  Dataset ds;
};

TEST(RobustPrune, EdgeCases) {
  // Node 0 at 0; 1 and 2 both at distance 1 on the same side; 3 opposite.
  const Line line({0.0f, 1.0f, 1.0f, -1.0f, 1.1f, 5.0f});
  const struct {
    const char* what;
    std::vector<Candidate> cands;
    std::uint64_t r;
    float alpha;
    std::vector<std::uint32_t> expected;
  } cases[] = {
      {"r = 0", line.cands(0, {1, 3}), 0, 1.2f, {}},
      {"no candidates", {}, 4, 1.2f, {}},
      {"only the node itself", {{0, 0.0f}}, 4, 1.2f, {}},
      {"equal distances: lower id first, its duplicate pruned (D = 0)", line.cands(0, {2, 1}), 4, 1.2f, {1}},
      {"the node itself is dropped from the list", line.cands(0, {0, 3, 1}), 4, 1.2f, {1, 3}},
      {"a covered candidate is pruned, others kept in distance order", line.cands(0, {5, 4, 3, 1}), 4,
       1.0f, {1, 3}},
      {"everything survives: the r nearest", line.cands(0, {5, 3, 1}), 2, 100.0f, {1, 3}},
  };
  // In the "covered" case (alpha 1) the sorted order is 1, 3, 4, 5. Keeping 1 prunes 4 (1.21 >
  // 0.01) and 5 (25 > 16) but not 3 (1 > 4 fails), so 1 and 3 remain.
  for (const auto& c : cases) {
    auto cands = c.cands;
    const auto kept = robust_prune(line.ds, 0, cands, c.r, c.alpha);
    EXPECT_EQ(kept, c.expected) << c.what;
    // The result reserves r slots even when it keeps fewer.
    EXPECT_GE(kept.capacity(), c.r) << c.what;
  }
}

TEST(RobustPrune, DuplicateAtDistanceZeroIsKept) {
  // Candidate 2 duplicates selected candidate 1, but it is at distance 0 from
  // the node, so 0 > alpha2 * 0 fails and it stays.
  const Line line({0.0f, 0.0f, 0.0f});
  std::vector<Candidate> cands = {{1, 0.0f}, {2, 0.0f}};
  EXPECT_EQ(robust_prune(line.ds, 0, cands, 4, 1.2f), (std::vector<std::uint32_t>{1, 2}));
}

// The test is strict: a candidate whose distance equals alpha2 * D stays.
TEST(RobustPrune, BoundaryDistanceStays) {
  const Line line({0.0f, 1.0f, 2.0f});  // D(1, 2) = 1
  const float alpha = 1.2f, alpha2 = alpha * alpha;
  // The candidate at alpha2 * 1 equals alpha2 times D(1, 2) exactly, so the strict test keeps it.
  // One float step above, it is pruned.
  std::vector<Candidate> at = {{1, 0.5f}, {2, alpha2 * 1.0f}};
  EXPECT_EQ(robust_prune(line.ds, 0, at, 4, alpha), (std::vector<std::uint32_t>{1, 2}));
  std::vector<Candidate> past = {{1, 0.5f}, {2, std::nextafter(alpha2, 10.0f)}};
  EXPECT_EQ(robust_prune(line.ds, 0, past, 4, alpha), (std::vector<std::uint32_t>{1}));
}

TEST(RobustPrune, RefusesNaN) {
  const Line line({0.0f, 1.0f, 2.0f});
  std::vector<Candidate> cands = {{1, 1.0f}, {2, std::numeric_limits<float>::quiet_NaN()}};
  // A NaN stored distance is rejected with Error rather than sorted.
  EXPECT_THROW(robust_prune(line.ds, 0, cands, 4, 1.2f), Error);
}

// The textbook loop with a full sq_l2 for every test.
std::vector<std::uint32_t> reference_prune(const Dataset& ds, std::uint32_t node,
                                           std::vector<Candidate> cands, std::uint64_t r,
                                           float alpha) {
  // The id tie-break gives a total order, so equal distances never depend on input order.
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    return a.dist < b.dist || (a.dist == b.dist && a.id < b.id);
  });
  // The node is removed after sorting, so it is never kept and never prunes others.
  std::erase_if(cands, [&](const Candidate& c) { return c.id == node; });
  std::vector<std::uint32_t> kept;
  std::vector<bool> alive(cands.size(), true);
  const float alpha2 = alpha * alpha;
  for (std::size_t i = 0; i < cands.size(); ++i) {
    // The r check comes before the alive check, so the loop stops as soon as r ids are kept.
    if (kept.size() == r) break;
    if (!alive[i]) continue;
    kept.push_back(cands[i].id);
    for (std::size_t j = i + 1; j < cands.size(); ++j)
      if (alive[j] && cands[j].dist > alpha2 * sq_l2(ds.row(cands[i].id), ds.row(cands[j].id), ds.d()))
        alive[j] = false;
  }
  return kept;
}

// On real rows the result equals the plain loop bit for bit.
TEST(RobustPrune, MatchesThePlainLoopOnRealData) {
  const std::size_t n = 1500, d = testdata::kFashionDim;
  VELNOR_LOAD_FASHION_OR_SKIP(x, n);
  const Dataset ds(x, n, d, Metric::L2);
  ChaCha8 rng(21);
  for (const float alpha : {1.0f, 1.2f, 2.0f}) {
    for (std::uint32_t node = 0; node < 60; ++node) {
      // The node's 80 nearest rows plus a few random ones, with a stored
      // distance rounded as a reservoir would.
      std::vector<std::pair<float, std::uint32_t>> all;
      // Includes the node itself at distance 0, which the prune must drop.
      for (std::uint32_t j = 0; j < n; ++j) all.push_back({sq_l2(ds.row(node), ds.row(j), d), j});
      // Pairs sort by distance and then by id, so the 80 nearest are chosen in a fixed order.
      std::partial_sort(all.begin(), all.begin() + 80, all.end());
      std::vector<Candidate> cands;
      for (std::size_t t = 0; t < 80; ++t) cands.push_back({all[t].second, all[t].first});
      for (int extra = 0; extra < 5; ++extra) {
        // Random ids already present are skipped, so fewer than 5 extras may be added.
        const auto j = static_cast<std::uint32_t>(rng.bounded(n));
        if (std::none_of(cands.begin(), cands.end(), [&](const Candidate& c) { return c.id == j; }))
          cands.push_back({j, sq_l2(ds.row(node), ds.row(j), d)});
      }
      // Rounds each distance to a multiple of 4096 (scale by 2^-12, round, scale back), which
      // creates many equal stored distances and so exercises the id tie-break.
      for (auto& c : cands) c.dist = std::ldexp(std::round(std::ldexp(c.dist, -12)), 12);
      // robust_prune takes a non-const vector, so it works on a copy and cands stays untouched for
      // the reference.
      auto mutable_cands = cands;
      ASSERT_EQ(robust_prune(ds, node, mutable_cands, 64, alpha), reference_prune(ds, node, cands, 64, alpha))
          << "node " << node << " alpha " << alpha;
    }
  }
}

}  // namespace
}  // namespace velnor
