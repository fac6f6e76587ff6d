#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/base/dataset.hpp"
#include "core/base/parallel.hpp"
#include "core/linalg/projection.hpp"
#include "tests/cpp/support/gaussian_rows.hpp"

namespace velnor::knn {
namespace {

using testdata::gaussian_rows;

TEST(Projection, FindsTheSubspaceTheRowsLieIn) {
  // 2,000 rows on a 3-dimensional subspace of 128 dimensions.
  const std::uint64_t n = 2000, d = 128;
  const std::vector<float> coords = gaussian_rows(n, 3, 2);
  const std::vector<float> basis = gaussian_rows(3, d, 3);
  std::vector<float> x(n * d, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < 3; ++j)
      for (std::uint64_t k = 0; k < d; ++k) x[i * d + k] += coords[i * 3 + j] * basis[j * d + k];
  const Dataset dataset(x, n, d, Metric::L2);
  const Projection p = principal_axes(dataset, 0.99, 0.5, 4096);
  ASSERT_FALSE(p.identity());
  EXPECT_EQ(p.p, 8u);
  EXPECT_GT(p.retained, 0.999);
  for (std::uint64_t a = 0; a < p.p; ++a)
    for (std::uint64_t b = 0; b < p.p; ++b) {
      double dot = 0;
      for (std::uint64_t k = 0; k < d; ++k) dot += double{p.axes[a * d + k]} * p.axes[b * d + k];
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-4);
    }
  // Distances between projected rows are those between the rows.
  const std::vector<float> y = project(dataset, p);
  for (std::uint64_t i = 1; i < 50; ++i) {
    double full = 0, projected = 0;
    for (std::uint64_t k = 0; k < d; ++k) full += std::pow(double{x[i * d + k]} - x[k], 2);
    for (std::uint64_t k = 0; k < p.p; ++k) projected += std::pow(double{y[i * p.p + k]} - y[k], 2);
    EXPECT_NEAR(projected, full, 1e-3 * full + 1e-4);
  }
  // Rows spread over every dimension, or few dimensions, are used as they are.
  const std::vector<float> spread = gaussian_rows(n, d, 5);
  EXPECT_TRUE(principal_axes(Dataset(spread, n, d, Metric::L2), 0.9, 0.5, 4096).identity());
  const std::vector<float> narrow = gaussian_rows(n, 32, 6);
  EXPECT_TRUE(principal_axes(Dataset(narrow, n, 32, Metric::L2), 0.5, 0.5, 4096).identity());
}

// Rows whose variance lies mostly along one axis (a brightness: 99 % of it)
// while near rows differ in the others: the variance keeps 8 axes, which rank
// near rows badly; the neighbour ranking keeps the detail, on a subspace
// where it is one (a 24-dimensional detail subspace of 128 dimensions: 24
// axes), or on every axis where it is not. The same axes for any number of
// workers.
TEST(Projection, NeighbourRankingKeepsWhatTellsNearRowsApart) {
  const std::uint64_t n = 4000, d = 128, detail = 24;
  const std::vector<float> brightness = gaussian_rows(n, 1, 21);
  const std::vector<float> coords = gaussian_rows(n, detail, 22);
  const std::vector<float> basis = gaussian_rows(detail, d, 23);
  const std::vector<float> noise = gaussian_rows(n, d, 24);
  for (const bool on_subspace : {true, false}) {
    SCOPED_TRACE(on_subspace ? "detail on a subspace" : "detail on every axis");
    std::vector<float> x(n * d);
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t k = 0; k < d; ++k) {
        float v = k == 0 ? 100.0f * brightness[i] : 0.0f;
        if (on_subspace) {
          for (std::uint64_t j = 0; j < detail; ++j) v += 0.2f * coords[i * detail + j] * basis[j * d + k];
        } else {
          v += noise[i * d + k];
        }
        x[i * d + k] = v;
      }
    const Projection by_variance = principal_axes(x.data(), n, d, 0.93, 0.5, 4096);
    ASSERT_FALSE(by_variance.identity());
    EXPECT_EQ(by_variance.p, 8u);
    std::vector<Projection> ranked;
    for (const std::size_t workers : {1, 2}) {
      PoolScope scope(Pool::with_threads(workers));
      ranked.push_back(principal_and_leading_axes(x.data(), n, d, 0.999, 0.5, 0, 4096,
                                                  KeptShare::kNeighbourRanks)
                           .principal);
    }
    EXPECT_EQ(ranked[0].axes, ranked[1].axes);
    if (on_subspace) {
      EXPECT_EQ(ranked[0].p, 24u);
    } else {
      EXPECT_TRUE(ranked[0].identity());
    }
    EXPECT_TRUE(principal_and_leading_axes(x.data(), n, d, 0.999, 0.5, 0, 4096, KeptShare::kNone)
                    .principal.identity());
  }
}

// The pair from one spectrum: the principal axes as principal_axes finds
// them, and exactly q leading ones (the same directions); leading_axes
// gives q axes too. Projections are the same bits for any number of
// workers and are the centred rows' products with the axes.
TEST(Projection, LeadingAxesAndProjectedRows) {
  const std::uint64_t n = 1500, d = 128;
  const std::vector<float> coords = gaussian_rows(n, 12, 12);
  const std::vector<float> basis = gaussian_rows(12, d, 13);
  std::vector<float> x = gaussian_rows(n, d, 14);
  for (float& v : x) v = 0.01f * v + 3.0f;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < 12; ++j)
      for (std::uint64_t k = 0; k < d; ++k) x[i * d + k] += coords[i * 12 + j] * basis[j * d + k] / static_cast<float>(j + 1);
  const Dataset dataset(x, n, d, Metric::L2);
  const Projection principal = principal_axes(dataset, 0.999, 0.5, 4096);
  ASSERT_FALSE(principal.identity());
  ASSERT_EQ(principal.p, 16u);
  const std::uint64_t q = 8;
  const ProjectionPair pair = principal_and_leading_axes(x.data(), n, d, 0.999, 0.5, q, 4096);
  EXPECT_EQ(pair.principal.p, principal.p);
  EXPECT_EQ(pair.principal.axes, principal.axes);
  EXPECT_EQ(pair.principal.mean, principal.mean);
  ASSERT_EQ(pair.leading.p, q);
  const Projection leading = leading_axes(x.data(), n, d, q, 4096);
  ASSERT_EQ(leading.p, q);
  for (std::uint64_t a = 0; a < q; ++a) {
    double with_principal = 0.0, with_leading = 0.0;
    for (std::uint64_t k = 0; k < d; ++k) {
      with_principal += double{pair.leading.axes[a * d + k]} * principal.axes[a * d + k];
      with_leading += double{pair.leading.axes[a * d + k]} * leading.axes[a * d + k];
    }
    EXPECT_NEAR(std::fabs(with_principal), 1.0, 1e-4) << a;
    EXPECT_NEAR(std::fabs(with_leading), 1.0, 1e-4) << a;
  }
  EXPECT_TRUE(leading_axes(x.data(), n, d, 0, 4096).identity());
  EXPECT_TRUE(leading_axes(x.data(), n, d, d, 4096).identity());
  EXPECT_TRUE(principal_and_leading_axes(x.data(), n, d, 0.999, 0.5, 16, 4096).leading.identity());

  std::vector<std::vector<float>> projected;
  for (const std::size_t workers : {1, 3}) {
    PoolScope scope(Pool::with_threads(workers));
    projected.push_back(project(dataset, principal));
  }
  EXPECT_EQ(projected[0], projected[1]);
  ASSERT_EQ(projected[0].size(), n * principal.p);
  for (std::uint64_t i = 0; i < n; i += 97)
    for (std::uint64_t a = 0; a < principal.p; ++a) {
      double want = 0.0, size = 0.0;
      for (std::uint64_t k = 0; k < d; ++k) {
        const double centred = double{x[i * d + k]} - principal.mean[k];
        want += centred * principal.axes[a * d + k];
        size += std::fabs(centred * principal.axes[a * d + k]);
      }
      EXPECT_NEAR(projected[0][i * principal.p + a], want, 1e-5 * size + 1e-6) << i << " " << a;
    }
}

}  // namespace
}  // namespace velnor::knn
