/*
 * Tests inner-product search. Rows are lifted by one extra column so that every lifted row has the
 * same norm. The index built on them must return the rows with the largest inner products, with
 * their exact values. Recall estimates, copies through the file format and the inner-product
 * neighbour graph are also checked against brute-force products. The rows are Gaussian and scaled
 * by factors from 0.2 to 5, so a few long rows lead the answers to many queries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/rng.hpp"
#include "core/index/index.hpp"
#include "core/index/index_file.hpp"
#include "core/index/inner_product.hpp"
#include "core/index/inner_product_graph.hpp"
#include "core/kernels/dot.hpp"
#include "tests/cpp/support/gaussian_rows.hpp"

namespace velnor::index {
namespace {

// 1500 rows of 12 floats, with 10 neighbours per query or per graph row.
constexpr std::uint64_t kN = 1500, kD = 12, kK = 10;

// Gaussian rows scaled by factors from 0.2 to 5: the rows of largest norm
// are top matches of many queries, and most rows are not their own best.
std::vector<float> scaled_rows(std::uint64_t n, std::uint64_t seed) {
  std::vector<float> x = testdata::gaussian_rows(n, kD, seed);
  // The scale stream is seeded with seed + 1 so it differs from the one that made the Gaussian
  // values.
  ChaCha8 rng(seed + 1);
  for (std::uint64_t i = 0; i < n; ++i) {
    const float scale = 0.2f + 4.8f * rng.uniform_f32();
    for (std::uint64_t j = 0; j < kD; ++j) x[i * kD + j] *= scale;
  }
  return x;
}

const std::vector<float>& rows() {
  static const std::vector<float> x = scaled_rows(kN, 3);
  return x;
}

const Index& ip_index() {
  static const Index index = [] {
    const Dataset dataset(rows(), kN, kD, Metric::InnerProduct);
    return Index(dataset, IndexParams{}, 7);
  }();
  return index;
}

const float* row(std::uint64_t i) { return rows().data() + i * kD; }

// The k-th largest inner product of `q` with the rows other than `skip`.
float kth_largest(const float* q, std::uint64_t k, std::uint64_t skip = UINT64_MAX) {
  // Brute force over all rows. The default skip of UINT64_MAX matches no row, so every row is
  // kept.
  std::vector<float> all;
  for (std::uint64_t i = 0; i < kN; ++i) {
    if (i != skip) all.push_back(dot(q, row(i), kD));
  }
  // The partial sort in descending order puts the k-th largest product at index k - 1. k must lie
  // between 1 and the number of rows kept.
  std::nth_element(all.begin(), all.begin() + (k - 1), all.end(), std::greater<float>());
  return all[k - 1];
}

TEST(LiftRows, EveryLiftedRowHasTheLargestNorm) {
  const Dataset dataset(rows(), kN, kD, Metric::InnerProduct);
  // Each lifted row keeps its 12 values and gains a nonnegative 13th, so every squared norm equals
  // the largest squared norm among the rows, within a relative 1e-5.
  const std::vector<float> lifted = lift_rows(dataset);
  ASSERT_EQ(lifted.size(), kN * (kD + 1));
  double top = 0.0;
  for (std::uint64_t i = 0; i < kN; ++i) top = std::max(top, double{dot(row(i), row(i), kD)});
  for (std::uint64_t i = 0; i < kN; ++i) {
    const float* x = lifted.data() + i * (kD + 1);
    ASSERT_TRUE(std::equal(x, x + kD, row(i))) << i;
    EXPECT_GE(x[kD], 0.0f);
    EXPECT_NEAR(dot(x, x, kD + 1), top, 1e-5 * top) << i;
  }
}

TEST(InnerProductIndex, AnswersTheLargestInnerProductsWithTheirExactValues) {
  const Index& index = ip_index();
  EXPECT_EQ(index.metric(), Metric::InnerProduct);
  EXPECT_EQ(index.d(), kD);
  // The searched arrays hold the lifted width of 13, while d() reports the caller's 12.
  EXPECT_EQ(index.arrays().d, kD + 1);
  constexpr std::uint64_t kQueries = 100;
  std::vector<float> queries = scaled_rows(kQueries, 99);
  const std::vector<float> given = queries;
  const IdResult found = index.query(queries, kQueries, kK, 64);
  EXPECT_EQ(queries, given);  // used as given
  ASSERT_EQ(found.stride, kK);
  std::uint64_t hits = 0;
  for (std::uint64_t q = 0; q < kQueries; ++q) {
    const float* query = given.data() + q * kD;
    const float kth = kth_largest(query, kK);
    for (std::uint64_t j = 0; j < kK; ++j) {
      const auto id = static_cast<std::uint64_t>(found.ids[q * kK + j]);
      const float value = found.distances[q * kK + j];
      // Each value must equal the product with the unlifted row bit for bit, and values must come
      // in descending order.
      ASSERT_EQ(value, dot(query, row(id), kD)) << q << ' ' << j;
      if (j > 0) {
        ASSERT_LE(value, found.distances[q * kK + j - 1]) << q << ' ' << j;
      }
      // A hit is any value at least the true 10th largest, so tied rows count even when their ids
      // differ.
      hits += value >= kth;
    }
  }
  EXPECT_GE(static_cast<double>(hits) / (kQueries * kK), 0.97);
}

TEST(InnerProductIndex, EstimatesItsRecallAgainstExactInnerProducts) {
  const Index& index = ip_index();
  // The fourth argument is the beam. A beam equal to k may not measure higher than one of 128, and
  // a copy through the file must measure exactly the same.
  const double wide = index.estimate_recall(kK, 200, 1, 128);
  const double narrow = index.estimate_recall(kK, 200, 1, kK);
  EXPECT_GE(wide, 0.97);
  EXPECT_LE(wide, 1.0);
  EXPECT_LE(narrow, wide);
  // A copy through the file measures the same.
  EXPECT_EQ(from_bytes(to_bytes(index), "copy").estimate_recall(kK, 200, 1, 128), wide);
}

TEST(InnerProductIndex, FileKeepsTheMetricAndTheAnswers) {
  const Index& index = ip_index();
  const Index copy = from_bytes(to_bytes(index), "copy");
  EXPECT_EQ(copy.metric(), Metric::InnerProduct);
  EXPECT_EQ(copy.d(), kD);
  std::vector<float> a = scaled_rows(20, 5), b = a;
  const IdResult x = index.query(a, 20, kK, 32);
  const IdResult y = copy.query(b, 20, kK, 32);
  EXPECT_EQ(x.ids, y.ids);
  EXPECT_EQ(x.distances, y.distances);
}

TEST(InnerProductIndex, RefusesArraysWithoutTheAddedValue) {
  const SearchIndex::Arrays a = ip_index().arrays();
  SearchIndex::Arrays one = a;
  // Arrays one value wide, with no norms, leave no room for a row value plus the added one, so the
  // constructor must refuse them.
  one.d = 1;
  one.rows = a.rows.subspan(0, kN);
  one.norms = {};
  EXPECT_THROW(Index(one, nullptr, 0, {}), InvalidArgument);
}

TEST(KthInnerProducts, LeavesTheRowItselfOut) {
  // Row 0 is short and points like row 1, which is long: row 0's best
  // match is row 1, not itself, and its own product must not count.
  const std::vector<float> x = {1, 0, 10, 0, -5, 0, 0, 3};
  // The trace below reads x as four rows of two values: (1,0), (10,0), (-5,0) and (0,3).
  const RowsView view{x.data(), 2, 2};
  const std::uint32_t sample[] = {0, 3};
  const std::vector<float> kth = kth_inner_products(view, 4, sample, 2);
  EXPECT_EQ(kth, (std::vector<float>{0.0f, 0.0f}));  // row 0: 10, 0 (row 3), -5; row 3: 0, 0, 0
  EXPECT_EQ(kth_inner_products(view, 4, sample, 1), (std::vector<float>{10.0f, 0.0f}));
  const std::uint32_t found[] = {1, 0, 3, 3};  // row 0: 1 and itself; row 3: 3 twice
  // Against top-1 values of 10 and 0, row 0's slot holding row 1 reaches 10 and is a hit. Row 0's
  // slot holding itself and both of row 3's self slots count as misses, so one hit in four slots
  // gives 0.25.
  EXPECT_EQ(inner_product_recall(view, sample, found, kth_inner_products(view, 4, sample, 1), 2),
            0.25);
}

TEST(InnerProductGraph, PutsEachRowFirstThenItsLargestInnerProducts) {
  const Dataset dataset(rows(), kN, kD, Metric::InnerProduct);
  const KnnResult graph = inner_product_knn_graph(dataset, kK, 7);
  // Each graph row has k + 1 slots: the row itself with its own squared norm, then k other rows in
  // descending order with exact products. At least 97% of those must reach the true 10th largest
  // product, leaving the row itself out.
  ASSERT_EQ(graph.stride, kK + 1);
  std::uint64_t hits = 0;
  for (std::uint64_t i = 0; i < kN; ++i) {
    const std::uint32_t* ids = graph.indices.data() + i * (kK + 1);
    const float* values = graph.distances.data() + i * (kK + 1);
    ASSERT_EQ(ids[0], i);
    ASSERT_EQ(values[0], dot(row(i), row(i), kD));
    const float kth = kth_largest(row(i), kK, i);
    for (std::uint64_t j = 1; j <= kK; ++j) {
      ASSERT_NE(ids[j], i);
      ASSERT_EQ(values[j], dot(row(i), row(ids[j]), kD));
      if (j > 1) {
        ASSERT_LE(values[j], values[j - 1]);
      }
      hits += values[j] >= kth;
    }
  }
  EXPECT_GE(static_cast<double>(hits) / (kN * kK), 0.97);
}

TEST(InnerProductGraph, WidensItsSearchesToMeetATarget) {
  const Dataset dataset(rows(), kN, kD, Metric::InnerProduct);
  // A target of 0.999 must be met, measured on a sample of 1000 rows.
  const knn::RecallGraph met = inner_product_knn_graph_to_recall(dataset, kK, 7, 0.999);
  EXPECT_TRUE(met.met);
  EXPECT_GE(met.recall, 0.999);
  EXPECT_EQ(met.sample.size(), 1000u);
  const knn::RecallGraph easy = inner_product_knn_graph_to_recall(dataset, kK, 7, 0.5);
  // An easy target stops at the first rung, whose graph must equal the plain builder's for the
  // same seed.
  EXPECT_EQ(easy.rung, 0u);
  EXPECT_EQ(easy.graph.indices, inner_product_knn_graph(dataset, kK, 7).indices);
  // A target above 1 and a k equal to the row count must both be refused.
  EXPECT_THROW(inner_product_knn_graph_to_recall(dataset, kK, 7, 1.5), InvalidArgument);
  EXPECT_THROW(inner_product_knn_graph_to_recall(dataset, kN, 7, 0.9), InvalidArgument);
}

}  // namespace
}  // namespace velnor::index
