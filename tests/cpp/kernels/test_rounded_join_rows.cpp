#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "core/base/dataset.hpp"
#include "core/kernels/rounded_join_rows.hpp"
#include "core/kernels/tile_products.hpp"
#include "tests/cpp/support/gaussian_rows.hpp"
#include "tests/cpp/support/cpu_level.hpp"

namespace velnor::knn {
namespace {

using testdata::gaussian_rows;

// The rounded rows' distances are those of the rows within the rounding of
// the rows less their mean (half a step of each row's scale a value), for
// widths on and off the vectors' 64 bytes; the rows sit far from the origin,
// so that a distance computed without taking the mean off would be off by
// far more.
TEST(RoundedJoinRows, DistancesWithinTheRounding) {
  const std::uint64_t n = 50;
  for (const std::uint64_t d : {1, 24, 33, 64, 100, 200}) {
    VELNOR_SKIP_UNLESS_RUNS(RoundedJoinRows::available(d), "8-bit join rows");
    SCOPED_TRACE(d);
    std::vector<float> x = gaussian_rows(n, d, d);
    for (float& v : x) v += 40.0f;
    const Dataset dataset(x, n, d, Metric::L2);
    const RoundedJoinRows rounded(dataset);
    std::vector<double> mean(d, 0.0);
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t t = 0; t < d; ++t) mean[t] += x[i * d + t] / static_cast<double>(n);
    // A row less the mean: its norm, and its rounding error's (each value
    // within half a step of max|value| / 127).
    const auto centred_norm = [&](std::uint64_t i) {
      double s = 0.0;
      for (std::uint64_t t = 0; t < d; ++t) s += std::pow(double{x[i * d + t]} - mean[t], 2);
      return std::sqrt(s);
    };
    const auto rounding = [&](std::uint64_t i) {
      double top = 0.0;
      for (std::uint64_t t = 0; t < d; ++t) top = std::max(top, std::fabs(double{x[i * d + t]} - mean[t]));
      return std::sqrt(static_cast<double>(d)) * top / 127.0 / 2.0;
    };
    std::vector<std::uint32_t> others(n);
    std::iota(others.begin(), others.end(), 0u);
    std::vector<float> got(n);
    for (std::uint32_t a = 0; a < n; a += 7) {
      rounded.sq_l2(a, others.data(), n, got.data());
      for (std::uint32_t b = 0; b < n; ++b) {
        double exact = 0.0;
        for (std::uint64_t t = 0; t < d; ++t) exact += std::pow(double{x[a * d + t]} - x[b * d + t], 2);
        const double error = rounding(a) + rounding(b);
        const double size = centred_norm(a) + centred_norm(b) + error;
        const double bound = 2.0 * std::sqrt(exact) * error + error * error + 1e-5 * size * size + 1e-5;
        EXPECT_NEAR(got[b], exact, bound) << a << "," << b;
        EXPECT_GE(got[b], 0.0f);
      }
    }
    // Leaves take the same rows' 8-bit products (on the tile unit or VNNI):
    // the distances they find are these, bit for bit.
    if (!byte_products_available()) continue;
    ByteRows tiles;
    pack_byte_rows(rounded.rows(), rounded.width(), rounded.scales(), others, TileSide::kBoth, tiles);
    const std::uint64_t ld = tiles.padded_n;
    CacheLineVector<float> gram(tiles.padded_n * ld);
    byte_products(tiles, tiles, gram.data(), ld, true);
    for (std::uint32_t a = 0; a < n; ++a) {
      rounded.sq_l2(a, others.data(), n, got.data());
      for (std::uint32_t b = a + 1; b < n; ++b) {
        const float g = gram[a * ld + b];
        EXPECT_EQ(std::max((gram[a * ld + a] + gram[b * ld + b]) - (g + g), 0.0f), got[b]) << a << "," << b;
      }
    }
  }
}

}  // namespace
}  // namespace velnor::knn
