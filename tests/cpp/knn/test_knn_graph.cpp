#include <gtest/gtest.h>

#include <vector>

#include "core/base/parallel.hpp"
#include "core/kernels/distance.hpp"
#include "core/knn/knn_graph.hpp"
#include "core/linalg/projection.hpp"
#include "core/pipeline/bruteforce.hpp"
#include "tests/cpp/support/gaussian_rows.hpp"

namespace velnor::knn {
namespace {

using testdata::gaussian_rows;

// n rows near a `dims`-dimensional subspace of d dimensions: gaussian
// coordinates on random axes, plus a little noise in every dimension.
std::vector<float> near_subspace_rows(std::uint64_t n, std::uint64_t d, std::uint64_t dims,
                                      std::uint64_t seed) {
  const std::vector<float> coords = gaussian_rows(n, dims, seed);
  const std::vector<float> basis = gaussian_rows(dims, d, seed + 1);
  std::vector<float> x = gaussian_rows(n, d, seed + 2);
  for (float& v : x) v *= 0.05f;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < dims; ++j)
      for (std::uint64_t k = 0; k < d; ++k) x[i * d + k] += coords[i * dims + j] * basis[j * d + k];
  return x;
}

TEST(KnnGraph, SmallSetsAreExact) {
  // Fewer rows than a leaf: every pair is measured, so the graph is the
  // brute-force one (up to the order of equal distances). Rounded leaf
  // products and joins on rounded rows only rank the candidates, which are
  // measured again.
  const std::uint64_t n = 400, d = 24, k = 10;
  const std::vector<float> x = gaussian_rows(n, d, 7);
  for (const bool rounded : {false, true})
  for (const Metric metric : {Metric(Metric::L2), Metric(Metric::Cosine)}) {
    SCOPED_TRACE(rounded ? "rounded products" : "float32 products");
    const Dataset dataset(x, n, d, metric);
    KnnGraphParams params;
    params.k = k;
    params.c_max = 2048;
    params.joins = 1;
    params.join_sample = 8;
    params.more_runs = 0;
    params.partition_dims = 0;
    params.rp_trees = true;
    params.rounded_products = rounded;
    params.rounded_join = rounded;
    params.rounded_join_from = 1;
    const KnnResult got = knn_graph(dataset, params);
    const KnnResult exact = knn_self_bruteforce(dataset, k);
    // Rows renumbered by many leaves carry their own norms (the dataset's,
    // permuted).
    KnnGraphParams small_leaves = params;
    small_leaves.c_max = 64;
    const LocalNeighbors local = local_neighbors(dataset, small_leaves);
    EXPECT_EQ(local.norms, squared_norms(local.rows.data(), n, d));
    ASSERT_EQ(got.stride, exact.stride);
    for (std::uint64_t i = 0; i < n; ++i) {
      EXPECT_EQ(got.indices[i * got.stride], i);
      for (std::uint64_t j = 1; j < got.stride; ++j)
        EXPECT_FLOAT_EQ(got.distances[i * got.stride + j], exact.distances[i * exact.stride + j]);
    }
  }
}

// The package's route (rounded products and joins, partitions added after a
// first join that changed many lists, cuts along the leading axes) as well
// as the plain one: the same graph whatever the number of workers, with
// exact distances, and at least as near as the plain route's. On rows near a
// subspace the leaves search projected rows (unless they take 8-bit
// products); on rows spread over every dimension they search the rows as
// they are, read through the new order.
TEST(KnnGraph, SameResultForAnyNumberOfWorkers) {
  const std::uint64_t n = 6000, d = 96, k = 10;
  for (const bool spread : {false, true}) {
    SCOPED_TRACE(spread ? "rows spread over every dimension" : "rows near a subspace");
    const std::vector<float> x = spread ? gaussian_rows(n, d, 8) : near_subspace_rows(n, d, 6, 8);
    const Dataset dataset(x, n, d, Metric::L2);
    KnnGraphParams params;
    params.k = k;
    params.c_max = 256;
    params.runs = 2;
    params.joins = 2;
    params.join_sample = 8;
    params.rp_trees = true;
    ASSERT_EQ(principal_and_leading_axes(x.data(), n, d, params.projection_share, params.max_share,
                                         0, 4096, params.projection_keeps)
                  .principal.identity(),
              spread);
    double plain_sum = 0.0;
    for (const bool rounded : {false, true}) {
      params.rounded_products = rounded;
      params.rounded_join = rounded;
      params.rounded_join_from = 1;
      params.more_runs = rounded ? 2 : 0;
      params.more_runs_above = 0.0;
      params.partition_dims = rounded ? (spread ? 32 : 4) : 0;
      std::vector<KnnResult> results;
      for (const std::size_t workers : {1, 2, 4}) {
        PoolScope scope(Pool::with_threads(workers));
        results.push_back(knn_graph(dataset, params));
      }
      for (std::size_t r = 1; r < results.size(); ++r) {
        EXPECT_EQ(results[r].indices, results[0].indices) << rounded;
        EXPECT_EQ(results[r].distances, results[0].distances) << rounded;
      }
      const KnnResult& got = results[0];
      double sum = 0.0;
      for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 1; j <= k; ++j) {
          const std::uint32_t other = got.indices[i * got.stride + j];
          ASSERT_EQ(got.distances[i * got.stride + j],
                    dataset.metric().reported(sq_l2(dataset.row(i), dataset.row(other), d)))
              << i << " " << j << " " << rounded;
          sum += got.distances[i * got.stride + j];
        }
      if (!rounded) plain_sum = sum;
      else EXPECT_LT(sum, plain_sum);
    }
  }
}

}  // namespace
}  // namespace velnor::knn
