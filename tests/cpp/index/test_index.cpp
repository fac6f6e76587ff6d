#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/index/index.hpp"
#include "tests/cpp/support/uniform_rows.hpp"

namespace velnor::index {
namespace {

constexpr std::uint64_t kN = 400, kD = 8;

const std::vector<float>& rows() {
  static const std::vector<float> x = testdata::uniform_rows(kN, kD, 11);
  return x;
}

Index build(const IndexParams& params = {}, Metric metric = Metric::L2, std::uint64_t seed = 5) {
  const Dataset dataset(rows(), kN, kD, metric);
  return Index(dataset, params, seed);
}

bool same_arrays(const Index& a, const Index& b) {
  const auto& x = a.arrays();
  const auto& y = b.arrays();
  return x.medoid == y.medoid && std::ranges::equal(x.rows, y.rows) &&
         std::ranges::equal(x.offsets, y.offsets) && std::ranges::equal(x.neighbors, y.neighbors) &&
         std::ranges::equal(x.order, y.order);
}

TEST(IndexSettings, AreTheNamesTheIndexFileStores) {
  std::vector<std::string> names;
  for (const auto& field : index_settings()) names.emplace_back(field.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "fanout", "joins", "keep", "leaf_k",
                                             "leaf_size", "r", "refine_every", "runs", "variance"}));
  IndexParams params;
  find_setting(index_settings(), "leaf_size").set(params, 64);
  find_setting(index_settings(), "alpha").set(params, 1.5);
  EXPECT_EQ(params.leaf_size, 64u);
  EXPECT_EQ(params.alpha, 1.5);
  EXPECT_THROW(find_setting(index_settings(), "seed"), InvalidArgument);
  EXPECT_THROW(find_setting(index_settings(), "runs").set(params, 2.5), InvalidArgument);
}

TEST(Index, RecordsItsSettingsAndBuildsWithThem) {
  const Index shipped = build();
  IndexParams fewer;
  find_setting(index_settings(), "runs").set(fewer, 1);
  find_setting(index_settings(), "r").set(fewer, 8);
  const Index narrow = build(fewer);
  const auto value = [](const Index& index, const std::string& name) {
    for (const Setting& s : index.settings()) {
      if (s.name == name) return s.value;
    }
    ADD_FAILURE() << name << " not recorded";
    return -1.0;
  };
  EXPECT_EQ(value(shipped, "runs"), 3.0);
  EXPECT_EQ(value(shipped, "variance"), 0.93);  // recorded as given, not at single precision
  EXPECT_EQ(value(narrow, "runs"), 1.0);
  EXPECT_EQ(value(narrow, "r"), 8.0);
  EXPECT_EQ(narrow.seed(), 5u);
  EXPECT_FALSE(same_arrays(shipped, narrow));
  const auto& a = narrow.arrays();
  EXPECT_EQ(a.offsets.size(), kN + 1);
  EXPECT_EQ(a.offsets.back(), a.neighbors.size());
}

TEST(Index, BuildDoesNotDependOnTheWorkerCount) {
  const Index two = [] {
    PoolScope scope(Pool::with_threads(2));
    return build();
  }();
  PoolScope scope(Pool::with_threads(1));
  EXPECT_TRUE(same_arrays(build(), two));
}

TEST(Index, FindsEachRowItselfAndScalesCosineQueries) {
  for (const Metric metric : {Metric::L2, Metric::Cosine}) {
    SCOPED_TRACE(static_cast<int>(metric.kind));
    const Index index = build({}, metric);
    std::vector<float> queries(rows().begin(), rows().begin() + 20 * kD);
    const KnnResult plain = index.query(queries, 20, 3);
    for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(plain.indices[i * plain.stride], i);
    if (metric == Metric::Cosine) {
      // A query and a multiple of it are one direction: the same answers,
      // at the same distances up to the rounding of their scaling.
      std::vector<float> scaled(rows().begin(), rows().begin() + 20 * kD);
      for (float& v : scaled) v *= 3.0f;
      const KnnResult again = index.query(scaled, 20, 3);
      EXPECT_EQ(again.indices, plain.indices);
      for (std::size_t i = 0; i < plain.distances.size(); ++i) {
        EXPECT_NEAR(again.distances[i], plain.distances[i], 1e-6);
      }
    }
  }
  std::vector<float> one(kD, 0.5f);
  EXPECT_THROW(build().query(one, 1, 0), InvalidArgument);
  EXPECT_THROW(build().query(one, 2, 1), InvalidArgument);
}

TEST(SampleRows, DrawsDistinctRowsInRangeFromTheSeed) {
  const struct {
    std::uint64_t n, size;
  } cases[] = {{1, 1}, {10, 10}, {1000, 7}, {std::uint64_t{1} << 32, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " " + std::to_string(c.size));
    std::vector<std::uint32_t> drawn = sample_rows(c.n, c.size, 3);
    EXPECT_EQ(drawn, sample_rows(c.n, c.size, 3));
    ASSERT_EQ(drawn.size(), c.size);
    std::ranges::sort(drawn);
    EXPECT_EQ(std::ranges::adjacent_find(drawn), drawn.end());
    EXPECT_LT(std::uint64_t{drawn.back()}, c.n);
  }
  EXPECT_NE(sample_rows(1000, 7, 3), sample_rows(1000, 7, 4));
  EXPECT_THROW(sample_rows(5, 6, 0), InvalidArgument);
}

// Every row is drawn about as often as any other, over many seeds.
TEST(SampleRows, IsUniform) {
  std::vector<int> counts(20, 0);
  for (std::uint64_t seed = 0; seed < 2000; ++seed) {
    for (const std::uint32_t row : sample_rows(20, 5, seed)) ++counts[row];
  }
  for (const int c : counts) EXPECT_NEAR(c, 500, 90);
}

TEST(Index, EstimatesRecallOnItsOwnRows) {
  const Index index = build();
  const double recall = index.estimate_recall(10, 100, 0);
  EXPECT_GT(recall, 0.9);
  EXPECT_LE(recall, 1.0);
  // The width is the search's: the narrowest finds no more than the default.
  EXPECT_LE(index.estimate_recall(10, 100, 0, 1), recall);
  // A sample larger than the index takes every row, whatever its seed.
  EXPECT_EQ(index.estimate_recall(5, kN + 10, 1), index.estimate_recall(5, kN, 2));
  EXPECT_THROW(index.estimate_recall(0, 10, 0), InvalidArgument);
  EXPECT_THROW(index.estimate_recall(kN, 10, 0), InvalidArgument);
  EXPECT_THROW(index.estimate_recall(5, 0, 0), InvalidArgument);
}

}  // namespace
}  // namespace velnor::index
