/*
 * Tests knn_graph_to_recall, which builds a graph from the base parameters with each rung's
 * settings applied in turn, measures recall@k on a sample of rows drawn by the parameters' seed,
 * and stops at the first rung whose recall reaches the target; if none does, it returns the last
 * rung marked not met. reference_recall recomputes recall by brute force, and with_rung rebuilds
 * each rung's parameters so its graph can be built separately with knn_graph and compared entry
 * for entry. The fixture's noise rows and small leaves keep the weak rung low and the base route
 * below 1. distinct_below is checked for uniform subsets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/rng.hpp"
#include "core/kernels/distance.hpp"
#include "core/knn/recall_ladder.hpp"

namespace velnor::knn {
namespace {

constexpr std::uint64_t kDim = 24, kK = 10;

std::vector<float> uniform_rows(std::uint64_t n, std::uint64_t seed) {
  ChaCha8 rng(seed);
  std::vector<float> x(n * kDim);
  for (float& v : x) v = rng.uniform_f32();
  return x;
}

// recall@k of the graph's rows in `sample` computed directly: a hit is a
// distinct other row no farther than the row's k-th nearest other row.
double reference_recall(const Dataset& dataset, const KnnResult& graph,
                        const std::vector<std::uint32_t>& sample, std::uint64_t k) {
  std::uint64_t hits = 0;
  for (const std::uint32_t row : sample) {
    std::vector<float> d2(dataset.n());
    // A row's distance to itself is set to infinity, so it can never be its own k-th nearest row.
    for (std::uint64_t j = 0; j < dataset.n(); ++j)
      d2[j] = j == row ? std::numeric_limits<float>::infinity()
                       : sq_l2(dataset.row(row), dataset.row(j), dataset.d());
    std::vector<float> sorted = d2;
    // nth_element only needs to put the k-th smallest distance at index k - 1. Comparing with `<=`
    // then counts any row tied with it as a hit, whichever tied rows the graph picked.
    std::nth_element(sorted.begin(), sorted.begin() + (k - 1), sorted.end());
    const float kth = sorted[k - 1];
    std::set<std::uint32_t> seen;
    // Columns 1..k of each stride-wide row are read; column 0 is skipped.
    for (std::uint64_t j = 1; j <= k; ++j) {
      const std::uint32_t other = graph.indices[row * graph.stride + j];
      // The row itself and repeated ids count as misses: `seen` admits each id once.
      if (other != row && seen.insert(other).second && d2[other] <= kth) ++hits;
    }
  }
  // For example, 2 sampled rows, k = 10 and 17 hits give 17 / 20 = 0.85.
  return static_cast<double>(hits) / static_cast<double>(sample.size() * k);
}

KnnGraphParams with_rung(KnnGraphParams params, const Rung& rung) {
  // Each named value is set on a copy of the parameters, so an empty rung `{}` returns the route
  // unchanged.
  for (const auto& [name, value] : rung) find_setting(knn_graph_settings(), name).set(params, value);
  return params;
}

// Hard rows (uniform noise) and a rung too weak for them: one partition into
// leaves of 32 rows, no joins.
class RecallLadder : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kRows = 1500;
  RecallLadder() : rows_(uniform_rows(kRows, 3)), dataset_(rows_, kRows, kDim, Metric::L2) {
    route_.k = kK;
    route_.c_max = 64;  // small leaves, so that even the route misses a few neighbours
  }

  // One tree with leaves of 32 and no joins: cheap, and too weak for noise rows.
  const Rung weak_ = {{"runs", 1}, {"leaf_size", 32}, {"fanout", 1}, {"joins", 0}};
  const Rung strong_ = {{"leaf_k", 48}, {"keep", 24}, {"joins", 3}};
  std::vector<float> rows_;
  Dataset dataset_;
  KnnGraphParams route_;
};

TEST_F(RecallLadder, StopsAtTheFirstRungThatMeetsTheTarget) {
  const std::vector<Rung> ladder = {weak_, {}, strong_};
  std::vector<KnnResult> graphs;
  for (const Rung& rung : ladder) graphs.push_back(knn_graph(dataset_, with_rung(route_, rung)));
  // The tiny target is met at once; this call is made only for its sample, which each reference
  // recall below is computed on.
  const RecallGraph first = knn_graph_to_recall(dataset_, route_, 1e-9, ladder);
  const double weak = reference_recall(dataset_, graphs[0], first.sample, kK);
  const double route = reference_recall(dataset_, graphs[1], first.sample, kK);
  // These checks guard the cases below: weak is under 0.9, the route reaches 0.95 but not 1, and
  // the strong rung's graph differs, so wrongly going on to rung 2 would be caught.
  ASSERT_LT(weak, 0.9);
  ASSERT_GE(route, 0.95);
  ASSERT_LT(route, 1.0);
  ASSERT_NE(graphs[1].indices, graphs[2].indices);

  struct Case {
    double target;
    std::size_t rung;
  };
  // A target exactly at the weak recall is met on rung 0. The next float above it, 0.95, and the
  // route's own recall all stop at rung 1, never reaching rung 2.
  for (const Case& c : {Case{weak, 0}, Case{std::nextafter(weak, 1.0), 1}, Case{0.95, 1}, Case{route, 1}}) {
    SCOPED_TRACE(c.target);
    const RecallGraph got = knn_graph_to_recall(dataset_, route_, c.target, ladder);
    EXPECT_TRUE(got.met);
    EXPECT_EQ(got.rung, c.rung);
    // The reported recall is expected to equal the reference bit for bit, not just approximately.
    EXPECT_EQ(got.recall, c.rung == 0 ? weak : route);
    EXPECT_EQ(got.graph.indices, graphs[c.rung].indices);
    EXPECT_EQ(got.graph.distances, graphs[c.rung].distances);
  }
}

TEST_F(RecallLadder, ReportsNotMetAtTheTop) {
  const std::vector<Rung> ladder = {weak_, {}};
  // Target 1.0 cannot be met, because the route's recall is below 1, so the ladder runs to its
  // top.
  const RecallGraph got = knn_graph_to_recall(dataset_, route_, 1.0, ladder);
  const KnnResult top = knn_graph(dataset_, route_);
  EXPECT_FALSE(got.met);
  EXPECT_EQ(got.rung, 1u);
  EXPECT_EQ(got.graph.indices, top.indices);
  EXPECT_EQ(got.recall, reference_recall(dataset_, top, got.sample, kK));
  EXPECT_LT(got.recall, 1.0);
}

TEST_F(RecallLadder, SampleSizeAndDeterminismBySeed) {
  const std::vector<Rung> ladder = {weak_};
  const RecallGraph a = knn_graph_to_recall(dataset_, route_, 1.0, ladder);
  const RecallGraph again = knn_graph_to_recall(dataset_, route_, 1.0, ladder);
  KnnGraphParams other_seed = route_;
  other_seed.seed = 1;
  const RecallGraph b = knn_graph_to_recall(dataset_, other_seed, 1.0, ladder);
  for (const RecallGraph* got : {&a, &b}) {
    // With 1500 rows the sample is full size, sorted, free of repeats and in range.
    ASSERT_EQ(got->sample.size(), kRecallSample);
    EXPECT_TRUE(std::is_sorted(got->sample.begin(), got->sample.end()));
    EXPECT_EQ(std::adjacent_find(got->sample.begin(), got->sample.end()), got->sample.end());
    EXPECT_LT(got->sample.back(), kRows);
  }
  EXPECT_EQ(a.sample, again.sample);
  EXPECT_EQ(a.recall, again.recall);
  EXPECT_EQ(a.graph.indices, again.graph.indices);
  // A different seed draws a different sample.
  EXPECT_NE(a.sample, b.sample);

  // Fewer rows than the sample: every row is measured.
  const std::uint64_t n = 300;
  // The first 300 rows, fewer than the sample size.
  const Dataset small(std::span<const float>(rows_).first(n * kDim), n, kDim, Metric::L2);
  const RecallGraph all = knn_graph_to_recall(small, route_, 1.0, ladder);
  std::vector<std::uint32_t> every(n);
  for (std::uint32_t i = 0; i < n; ++i) every[i] = i;
  EXPECT_EQ(all.sample, every);
  EXPECT_EQ(all.recall, reference_recall(small, all.graph, every, kK));
}

TEST_F(RecallLadder, NoNeighboursBesidesItselfNeedNoMeasure) {
  KnnGraphParams self_only = route_;
  // With k = 0 there is nothing to measure: the first rung is met with recall 1 and an empty
  // sample.
  self_only.k = 0;
  const std::vector<Rung> ladder = {weak_, {}};
  const RecallGraph got = knn_graph_to_recall(dataset_, self_only, 1.0, ladder);
  EXPECT_TRUE(got.met);
  EXPECT_EQ(got.recall, 1.0);
  EXPECT_TRUE(got.sample.empty());
  EXPECT_EQ(got.graph.indices, knn_graph(dataset_, with_rung(self_only, weak_)).indices);
}

TEST_F(RecallLadder, Errors) {
  struct Case {
    const char* what;
    double target;
    std::vector<Rung> ladder;
    std::uint64_t k;
  };
  const std::vector<Case> cases = {
      {"target 0", 0.0, {{}}, kK},
      {"target above 1", 1.5, {{}}, kK},
      {"target NaN", std::nan(""), {{}}, kK},
      {"no rungs", 0.9, {}, kK},
      {"unknown setting", 0.9, {{}, {{"leaves", 2}}}, kK},
      {"fractional count", 0.9, {{}, {{"runs", 1.5}}}, kK},
      {"as many neighbours as rows", 0.9, {{}}, kRows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KnnGraphParams params = route_;
    params.k = c.k;
    EXPECT_THROW(knn_graph_to_recall(dataset_, params, c.target, c.ladder), InvalidArgument);
  }
}

TEST(DistinctBelow, EverySubsetEquallyLikely) {
  ChaCha8 rng(5);
  // Asking for all 5 values below 5 gives them in ascending order; asking for 4 of 3 throws.
  EXPECT_EQ(distinct_below(rng, 5, 5), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(distinct_below(rng, 5, 0).empty());
  EXPECT_THROW(distinct_below(rng, 3, 4), InvalidArgument);
  // The 6 pairs below 4, 6000 draws: each about 1000 times.
  std::map<std::vector<std::uint32_t>, int> counts;
  // Each count has a standard deviation near 29 (sqrt(6000 · 1/6 · 5/6)), so the bounds 850..1150
  // sit about five deviations from 1000.
  for (int i = 0; i < 6000; ++i) ++counts[distinct_below(rng, 4, 2)];
  ASSERT_EQ(counts.size(), 6u);
  for (const auto& [pair, count] : counts) {
    // Each drawn subset comes back in ascending order.
    EXPECT_LT(pair[0], pair[1]);
    EXPECT_GT(count, 850);
    EXPECT_LT(count, 1150);
  }
}

}  // namespace
}  // namespace velnor::knn
