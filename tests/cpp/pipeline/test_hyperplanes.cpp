/*
 * Tests the random hyperplane sketch. The plane count is capped at 16, and the planes are drawn
 * from the seed by Box-Muller in row-major order. sketch_all stores one f32 dot product per row
 * and plane whatever the worker count. code packs one comparison bit per plane of two sketch rows
 * into a mask.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "core/base/dataset.hpp"
#include "core/base/error.hpp"
#include "core/pipeline/hyperplanes.hpp"
#include "core/base/parallel.hpp"
#include "core/base/rng.hpp"
#include "tests/cpp/support/uniform_rows.hpp"

namespace velnor::hashprune {
namespace {

// Uniform rows in [-2, 2] from a seeded generator, so every input here is reproducible.
std::vector<float> random_rows(std::size_t n, std::size_t d, std::uint64_t seed) {
  return testdata::uniform_rows(n, d, seed, -2.0f, 2.0f);
}

// Sixteen planes is the largest accepted count. Seventeen must throw InvalidArgument with this
// exact message, because the code holds one bit per plane in 16 bits.
TEST(Hyperplanes, PlaneCountLimit) {
  EXPECT_NO_THROW(Hyperplanes(16, 3, 1));
  try {
    Hyperplanes(17, 3, 1);
    FAIL() << "m = 17 was accepted";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "m must be <= 16 (code packs into u16)");
  }
}

// With zero planes both the plane buffer and the sketch table are empty, and code still answers 0
// for a pair of rows.
TEST(Hyperplanes, ZeroPlanesGiveEmptyTableAndZeroCodes) {
  const auto x = random_rows(5, 3, 2);
  const Dataset ds(x, 5, 3, Metric::L2);
  const Hyperplanes planes(0, 3, 9);
  EXPECT_TRUE(planes.planes().empty());
  const auto table = planes.sketch_all(ds);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(planes.code(table, 0, 4), 0);
}

// Rebuilds each plane value draw by draw. Every entry uses two 32-bit draws, keeps the top 24 bits
// of each as a uniform in [0, 1), and clamps u1 at 1e-9 so log never sees zero; ASSERT_EQ then
// demands bit-equal floats.
TEST(Hyperplanes, PlanesAreBoxMullerFromTheSeedRowMajor) {
  const std::uint64_t m = 3, d = 5;
  const Hyperplanes planes(m, d, 42);
  ChaCha8 rng(42);
  for (std::uint64_t i = 0; i < m * d; ++i) {
    const float u1 = static_cast<float>(rng.next_u32() >> 8) * 0x1p-24f;
    const float u2 = static_cast<float>(rng.next_u32() >> 8) * 0x1p-24f;
    const float expected =
        std::sqrt(-2.0f * std::log(std::max(u1, 1e-9f))) * std::cos(6.2831855f * u2);
    ASSERT_EQ(planes.planes()[i], expected) << i;
  }
  // The same seed gives identical planes and the next seed gives different ones.
  EXPECT_EQ(Hyperplanes(m, d, 42).planes(), planes.planes());
  EXPECT_NE(Hyperplanes(m, d, 43).planes(), planes.planes());
}

// Each projection is the f32 dot product summed in index order, whatever the
// number of workers.
TEST(Hyperplanes, SketchIsTheIndexOrderDotProduct) {
  const std::size_t n = 301, d = 37;
  const auto x = random_rows(n, d, 3);
  const Dataset ds(x, n, d, Metric::L2);
  // Covers a single plane, a middle count and the largest accepted count.
  for (const std::uint64_t m : {1u, 12u, 16u}) {
    const Hyperplanes planes(m, d, 5);
    for (const std::size_t workers : {1u, 3u}) {
      // PoolScope sets the pool sketch_all runs on; 1 and 3 workers must both match the serial sum
      // exactly.
      PoolScope pool(Pool::with_threads(workers));
      const auto table = planes.sketch_all(ds);
      // The table is row-major by point: entry i * m + j is point i projected on plane j.
      ASSERT_EQ(table.size(), n * m);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j < m; ++j) {
          float s = 0.0f;
          // The reference sums in index order, so the bitwise comparison below holds only if
          // sketch_all keeps that same order.
          for (std::size_t k = 0; k < d; ++k) s = s + x[i * d + k] * planes.planes()[j * d + k];
          ASSERT_EQ(table[i * m + j], s) << "row " << i << " plane " << j;
        }
      }
    }
  }
}

// The vectorised code equals the bit-by-bit rule: bit j set when
// P[v][j] - P[u][j] >= 0, clear for a NaN difference.
TEST(Hyperplanes, CodeFollowsTheBitRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const std::uint64_t m : {1u, 4u, 7u, 12u, 16u}) {
    // One dimension and seed 0: the planes play no part, since code reads only the hand-built
    // table.
    const Hyperplanes planes(m, 1, 0);
    ChaCha8 rng(m);
    std::vector<float> table(6 * m);
    // Values drawn from {-2, -1, 0, 1, 2} give many exact ties; a zero difference sets the bit.
    for (float& v : table) v = static_cast<float>(rng.bounded(5)) - 2.0f;  // many equal values
    // Index 5m - 1 is the last plane of row 4, so every pair involving row 4 has a NaN difference
    // at bit m - 1.
    table[5 * m - 1] = nan;
    // Row 2 holds -0 and row 3 holds +0 at plane 0. Their difference is a signed zero, which
    // compares >= 0, so bit 0 is set in both directions.
    table[2 * m] = -0.0f;
    table[3 * m] = 0.0f;
    for (std::uint32_t u = 0; u < 6; ++u) {
      for (std::uint32_t v = 0; v < 6; ++v) {
        unsigned expected = 0;
        for (std::uint64_t j = 0; j < m; ++j)
          if (table[v * m + j] - table[u * m + j] >= 0.0f) expected |= 1u << j;
        ASSERT_EQ(planes.code(table, u, v), expected) << "m " << m << " u " << u << " v " << v;
      }
      // The mask of all m bits; at m = 16, 1u << 16 still fits in unsigned.
      const unsigned all = (1u << m) - 1;
      // A row against itself gives zero differences everywhere but at the NaN, so every row except
      // 4 yields the full mask.
      if (u != 4) {  // row 4 holds the NaN
        EXPECT_EQ(planes.code(table, u, u), all);
      }
    }
  }
}

}  // namespace
}  // namespace velnor::hashprune
