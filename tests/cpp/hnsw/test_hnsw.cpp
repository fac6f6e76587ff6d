/*
 * Tests knn_self_hnsw. It builds an HNSW index over a dataset's rows, using float rows or SQ8
 * codes when quantize is set, and returns for every row a fixed-width block of neighbour ids and
 * distances. params sets the HnswParams fields these tests vary, and row_ids and row_dists cut one
 * row's block out of a KnnResult. The cases cover a single row, no edges, ties between identical
 * rows, a width at least the row count, and NaN input. The larger cases check recall and exact
 * distances against brute force, and equal results from repeated runs with one worker.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "core/pipeline/bruteforce.hpp"
#include "core/base/dataset.hpp"
#include "core/kernels/distance.hpp"
#include "core/hnsw/hnsw.hpp"
#include "core/hnsw/node_distance.hpp"
#include "core/kernels/sq8.hpp"
#include "core/hnsw/structure.hpp"
#include "core/base/parallel.hpp"
#include "tests/cpp/support/fashion_mnist.hpp"

namespace velnor {
namespace {

// Fields not set here keep their HnswParams defaults, seed included.
HnswParams params(std::uint64_t m, bool quantize, std::uint64_t ef_construction = 200) {
  HnswParams p;
  p.m = m;
  p.quantize = quantize;
  p.ef_construction = ef_construction;
  return p;
}

// Row i spans indices i*stride up to (i+1)*stride, stride being the width of every row.
std::vector<std::uint32_t> row_ids(const KnnResult& r, std::uint64_t i) {
  return {r.indices.begin() + i * r.stride, r.indices.begin() + (i + 1) * r.stride};
}
std::vector<float> row_dists(const KnnResult& r, std::uint64_t i) {
  return {r.distances.begin() + i * r.stride, r.distances.begin() + (i + 1) * r.stride};
}

TEST(HnswSelfKnn, SingleRow) {
  const std::vector<float> data = {1.0f, 2.0f};
  const Dataset ds(data, 1, 2, Metric::L2);
  for (const bool quantize : {false, true}) {
    // Across these tests the width is k + 1 capped at the row count: 11 for k = 10, 3 for k = 2
    // over 3 rows, 12 for k = 40 over 12. A single row therefore gives width 1 for every k,
    // UINT64_MAX included.
    for (const std::uint64_t k : {std::uint64_t(0), std::uint64_t(5), UINT64_MAX}) {
      const KnnResult r = knn_self_hnsw(ds, params(16, quantize), k);
      EXPECT_EQ(r.stride, 1u);
      EXPECT_EQ(r.indices, std::vector<std::uint32_t>{0});
      EXPECT_EQ(r.distances, std::vector<float>{0.0f});
    }
  }
}

TEST(HnswSelfKnn, NoEdgesWithMZero) {
  // Every search stops at the entry (row 0); the rest is the row itself and
  // padding at the end.
  const std::vector<float> data = {0.0f, 0.0f, 3.0f, 4.0f, 6.0f, 8.0f};
  const Dataset ds(data, 3, 2, Metric::L2);
  for (const bool quantize : {false, true}) {
    // With m = 0 every search finds only entry row 0. Row 1 reads 0 at distance 5 (the root of 3²
    // + 4²), then itself at 0, then a padding slot of id 0 and distance 0. Row 2 reads 0 at 10,
    // itself, then padding.
    const KnnResult r = knn_self_hnsw(ds, params(0, quantize), 2);
    ASSERT_EQ(r.stride, 3u);
    EXPECT_EQ(r.indices, (std::vector<std::uint32_t>{0, 0, 0, 1, 0, 1, 2, 0, 2}));
    EXPECT_EQ(r.distances, (std::vector<float>{0, 0, 0, 0, 5, 0, 0, 10, 0}));
  }
}

TEST(HnswSelfKnn, IdenticalRowsSmallerIndexFirst) {
  // Ten points on a line; rows 3 and 7 coincide.
  std::vector<float> data = {0, 10, 20, 55, 40, 80, 60, 55, 95, 120};
  const Dataset ds(data, 10, 1, Metric::L2);
  for (const bool quantize : {false, true}) {
    const KnnResult all = knn_self_hnsw(ds, params(4, quantize), 2);
    // Rows 3 and 7 both sit at 55, and row 6 at 60 is next, at distance 5. Both rows list 3 before
    // 7.
    EXPECT_EQ(row_ids(all, 7), (std::vector<std::uint32_t>{3, 7, 6}));
    EXPECT_EQ(row_ids(all, 3), (std::vector<std::uint32_t>{3, 7, 6}));
    EXPECT_EQ(row_dists(all, 7), (std::vector<float>{0, 0, 5}));
    // With k = 0 each row keeps one column, so row 7 reports row 3, which lies at the same
    // distance and has the smaller index.
    const KnnResult one = knn_self_hnsw(ds, params(4, quantize), 0);
    ASSERT_EQ(one.stride, 1u);
    for (std::uint32_t i = 0; i < 10; ++i) {
      EXPECT_EQ(one.indices[i], i == 7 ? 3u : i) << i;
      EXPECT_EQ(one.distances[i], 0.0f);
    }
  }
}

TEST(HnswSelfKnn, WidthAtLeastRowsListsEveryRow) {
  std::vector<float> data;
  // The second coordinate is i, so all 12 rows differ and each row's own index is its unique
  // distance-0 entry.
  for (int i = 0; i < 12; ++i) data.insert(data.end(), {float(i * i % 7), float(i)});
  const Dataset ds(data, 12, 2, Metric::L2);
  const KnnResult r = knn_self_hnsw(ds, params(4, false), 40);
  ASSERT_EQ(r.stride, 12u);
  for (std::uint64_t i = 0; i < 12; ++i) {
    const auto ids = row_ids(r, i);
    EXPECT_EQ(ids[0], i);
    EXPECT_EQ(std::set<std::uint32_t>(ids.begin(), ids.end()).size(), 12u) << i;
    const auto d = row_dists(r, i);
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end())) << i;
  }
}

TEST(HnswSelfKnn, NaNInputFails) {
  std::vector<float> data(40, 1.0f);
  for (int i = 0; i < 20; ++i) data[2 * i] = float(i);
  // Index 9 is row 4's second coordinate.
  data[9] = std::numeric_limits<float>::quiet_NaN();
  const Dataset ds(data, 20, 2, Metric::L2);
  EXPECT_THROW(knn_self_hnsw(ds, params(4, false), 3), Error);
  // Quantized rows are checked before they are coded.
  EXPECT_THROW(knn_self_hnsw(ds, params(4, true), 3), InvalidArgument);
}

// Fraction of returned neighbours within the exact k-th distance.
double recall(const KnnResult& got, const KnnResult& exact, std::uint64_t n) {
  std::uint64_t hits = 0, total = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    // The exact result's last column holds the k-th neighbour distance, since column 0 is the row
    // itself.
    const float kth = exact.distances[(i + 1) * exact.stride - 1];
    // Column 0 is skipped as the row itself. A hit counts distances equal to the k-th, so ties at
    // that distance count as correct.
    for (std::uint64_t j = 1; j < got.stride; ++j) {
      hits += got.distances[i * got.stride + j] <= kth;
      ++total;
    }
  }
  return double(hits) / double(total);
}

// Every reported distance is the metric's form of the exact squared
// distance, rows are sorted, and the row's own index is present.
void expect_exact_rows(const Dataset& ds, const KnnResult& r) {
  for (std::uint64_t i = 0; i < ds.n(); ++i) {
    const auto ids = row_ids(r, i);
    const auto d = row_dists(r, i);
    ASSERT_NE(std::find(ids.begin(), ids.end(), i), ids.end()) << i;
    ASSERT_TRUE(std::is_sorted(d.begin(), d.end())) << i;
    for (std::uint64_t j = 0; j < r.stride; ++j) {
      // reported turns the squared distance into the metric's reported form, and the bit
      // comparison then requires exactly the same float, not just a near one.
      const float exact = ds.metric().reported(sq_l2(ds.row(i), ds.row(ids[j]), ds.d()));
      ASSERT_EQ(std::bit_cast<std::uint32_t>(d[j]), std::bit_cast<std::uint32_t>(exact)) << i << ' ' << j;
    }
  }
}

TEST(HnswSelfKnn, RecallOnFashionMnist) {
  const std::uint64_t n = 2000, k = 10;
  VELNOR_LOAD_FASHION_OR_SKIP(data, n);
  for (const Metric metric : {Metric(Metric::L2), Metric(Metric::Cosine)}) {
    const Dataset ds(data, n, testdata::kFashionDim, metric);
    const KnnResult exact = knn_self_bruteforce(ds, k);
    const KnnResult fp32 = knn_self_hnsw(ds, params(16, false), k);
    const KnnResult sq8 = knn_self_hnsw(ds, params(16, true), k);
    ASSERT_EQ(fp32.stride, k + 1);
    // The SQ8 threshold is lower than the float threshold.
    EXPECT_GE(recall(fp32, exact, n), 0.99);
    EXPECT_GE(recall(sq8, exact, n), 0.97);
    expect_exact_rows(ds, fp32);
    expect_exact_rows(ds, sq8);
  }
}

TEST(HnswSelfKnn, OneWorkerIsDeterministic) {
  const std::uint64_t n = 1000;
  VELNOR_LOAD_FASHION_OR_SKIP(data, n);
  const Dataset ds(data, n, testdata::kFashionDim, Metric::L2);
  // With one worker and a fixed seed the two builds must produce identical ids and distances.
  const PoolScope one(Pool::with_threads(1));
  for (const bool quantize : {false, true}) {
    HnswParams p = params(8, quantize, 64);
    p.seed = 11;
    const KnnResult a = knn_self_hnsw(ds, p, 10);
    const KnnResult b = knn_self_hnsw(ds, p, 10);
    EXPECT_EQ(a.indices, b.indices);
    EXPECT_EQ(a.distances, b.distances);
  }
}

}  // namespace
}  // namespace velnor
