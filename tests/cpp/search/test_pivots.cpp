#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "core/base/dataset.hpp"
#include "core/kernels/distance.hpp"
#include "core/kernels/half_rows.hpp"
#include "core/base/error.hpp"
#include "core/base/cpu.hpp"
#include "core/base/rng.hpp"
#include "core/search/pivots.hpp"
#include "tests/cpp/support/fashion_mnist.hpp"

namespace velnor {
namespace {

TEST(PivotPlan, StepCountAndSeeds) {
  const struct {
    std::uint64_t n, L, wanted_seeds, step, count, seeds;
  } cases[] = {
      {10000, 64, kMaxSeeds, 25, 400, 16},      // 4*sqrt(n) pivots
      {1000000, 64, kMaxSeeds, 488, 2050, 16},  // capped near 2048
      {60000, 64, kMaxSeeds, 61, 984, 16},
      {10000, 1000, kMaxSeeds, 10, 1000, 16},   // a wide beam asks for more pivots
      {100, 64, kMaxSeeds, 1, 100, 16},         // every row
      {5, 64, kMaxSeeds, 1, 5, 5},              // fewer pivots than seeds: all seed
      {1, 64, kMaxSeeds, 1, 1, 1},
      {0, 64, kMaxSeeds, 1, 0, 0},
      {10000, 64, 4, 25, 400, 4},               // fewer seeds asked for
      {3, 64, 4, 1, 3, 3},
  };
  for (const auto& c : cases) {
    const PivotPlan plan = pivot_plan(c.n, c.L, c.wanted_seeds);
    EXPECT_EQ(plan.step, c.step) << "n=" << c.n << " L=" << c.L;
    EXPECT_EQ(plan.count, c.count) << "n=" << c.n << " L=" << c.L;
    EXPECT_EQ(plan.seeds, c.seeds) << "n=" << c.n << " L=" << c.L;
  }
}

// The seeds must be the pivots of smallest sq_l2, as a scan of every pivot
// finds them, the nearest first: compared as distances, since which of
// several equal pivots is taken is free. Blocks of many queries (a GEMM) and
// of one (a GEMV, or the half-precision rows) must both find them. A single
// query through the screen must get exactly the seeds, in the same order,
// that it gets from the products of every pivot.
void expect_exact_seeds(const Dataset& ds, const std::vector<float>& queries, std::uint64_t L,
                        std::uint64_t wanted_seeds, bool screened) {
  const std::uint64_t d = ds.d(), n_q = queries.size() / d;
  const PivotPlan plan = pivot_plan(ds.n(), L, wanted_seeds);
  const PivotBlock block = gather_pivots(plan, ds.data(), ds.norms().data(), d);
  // The screen only spares half-precision products: below their level (avx2
  // on x86, neon on aarch64) there are none, and every query takes the
  // products of every pivot.
  ASSERT_EQ(block.screen.active(), screened && HalfRows::supported())
      << "level in use: " << cpu_level_name(cpu_level());
  PivotBlock unscreened = gather_pivots(plan, ds.data(), ds.norms().data(), d);
  unscreened.screen = PivotScreen{};
  PivotSeeds seeds(block), plain(unscreened);
  for (const std::uint64_t block_rows : {PivotSeeds::kBlock, std::uint64_t{1}}) {
    for (std::uint64_t first = 0; first < n_q; first += block_rows) {
      const std::uint64_t rows = std::min(block_rows, n_q - first);
      seeds.load_block(queries.data() + first * d, rows);
      plain.load_block(queries.data() + first * d, rows);
      for (std::uint64_t r = 0; r < rows; ++r) {
        const float* query = queries.data() + (first + r) * d;
        std::vector<float> all, got;
        for (std::uint64_t p = 0; p < plan.count; ++p) {
          all.push_back(sq_l2(query, ds.row(p * plan.step), d));
        }
        std::sort(all.begin(), all.end());
        all.resize(plan.seeds);
        const auto found = seeds.nearest(query, r);
        const std::vector<std::uint32_t> ids(found.begin(), found.end());
        const auto reference = plain.nearest(query, r);
        ASSERT_EQ(ids, std::vector<std::uint32_t>(reference.begin(), reference.end()))
            << "query " << first + r << ", blocks of " << block_rows;
        for (const std::uint32_t s : ids) {
          ASSERT_EQ(s % plan.step, 0u);
          got.push_back(sq_l2(query, ds.row(s), d));
        }
        ASSERT_EQ(got.front(), all.front()) << "the nearest seed comes first";
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, all) << "query " << first + r << ", blocks of " << block_rows;
      }
    }
  }
}

TEST(PivotPlan, PlannedForOtherRows) {
  // Pivots spaced for the rows of a build stay pivots as rows are appended,
  // with more of them among the new rows; a plan for as many rows as there
  // are, or more, is the plain plan.
  const PivotPlan built = pivot_plan(60000, 64, kMaxSeeds);
  const PivotPlan grown = pivot_plan(90000, 64, kMaxSeeds, 60000);
  EXPECT_EQ(grown.step, built.step);
  EXPECT_EQ(grown.count, (90000 + built.step - 1) / built.step);
  EXPECT_EQ(grown.seeds, kMaxSeeds);
  for (const std::uint64_t n : {60000u, 30000u, 5u}) {
    const PivotPlan plain = pivot_plan(n, 64, 4), planned = pivot_plan(n, 64, 4, 60000);
    EXPECT_EQ(planned.step, plain.step) << n;
    EXPECT_EQ(planned.count, plain.count) << n;
    EXPECT_EQ(planned.seeds, plain.seeds) << n;
  }
  EXPECT_EQ(pivot_plan(0, 64, 4, 60000).count, 0u);
}

TEST(PivotSeeds, NearestPivotsOnRealData) {
  VELNOR_LOAD_FASHION_OR_SKIP(rows, 5200);
  const std::vector<float> base(rows.begin(), rows.begin() + 5000 * testdata::kFashionDim);
  const std::vector<float> queries(rows.begin() + 5000 * testdata::kFashionDim, rows.end());
  const Dataset ds(base, 5000, testdata::kFashionDim, Metric::L2);
  expect_exact_seeds(ds, queries, 64, kMaxSeeds, true);
  expect_exact_seeds(ds, queries, 64, 4, true);
}

// Routed seeds are approximate: pivots, the nearest of them first, found
// for each query alone (a block of many queries gives each the seeds it
// gets by itself), and nearly always led by the nearest pivot. A routed
// block still gives the exact seeds to a finder that is not routed.
TEST(PivotSeeds, RoutedSeedsOnRealData) {
  VELNOR_LOAD_FASHION_OR_SKIP(rows, 5200);
  const std::uint64_t n = 5000, d = testdata::kFashionDim, n_q = 200;
  const std::vector<float> base(rows.begin(), rows.begin() + n * d);
  std::vector<float> queries(rows.begin() + n * d, rows.end());
  const Dataset ds(base, n, d, Metric::L2);
  const PivotPlan plan = pivot_plan(n, 16, 4);
  for (std::uint64_t q = 0; q < n_q; q += 10) {  // some queries are pivots themselves
    std::copy_n(ds.row((q * 7 % plan.count) * plan.step), d, queries.data() + q * d);
  }
  const PivotBlock routed = gather_pivots(plan, ds.data(), ds.norms().data(), d, {}, true);
  const PivotBlock plain = gather_pivots(plan, ds.data(), ds.norms().data(), d);
  ASSERT_TRUE(routed.router.active());
  ASSERT_FALSE(plain.router.active());
  PivotSeeds batch(routed, PivotSeeds::kBlock, true), single(routed, 1, true);
  PivotSeeds exact_on_routed(routed), exact(plain);
  std::uint64_t nearest_first = 0;
  for (std::uint64_t first = 0; first < n_q; first += PivotSeeds::kBlock) {
    const std::uint64_t rows_in_block = std::min(PivotSeeds::kBlock, n_q - first);
    batch.load_block(queries.data() + first * d, rows_in_block);
    exact_on_routed.load_block(queries.data() + first * d, rows_in_block);
    exact.load_block(queries.data() + first * d, rows_in_block);
    for (std::uint64_t r = 0; r < rows_in_block; ++r) {
      const float* query = queries.data() + (first + r) * d;
      const auto in_block = batch.nearest(query, r);
      const std::vector<std::uint32_t> ids(in_block.begin(), in_block.end());
      single.load_block(query, 1);
      const auto alone = single.nearest(query, 0);
      ASSERT_EQ(ids, std::vector<std::uint32_t>(alone.begin(), alone.end()));
      const auto from_plain = exact.nearest(query, r);
      const auto from_routed = exact_on_routed.nearest(query, r);
      ASSERT_TRUE(std::equal(from_plain.begin(), from_plain.end(), from_routed.begin(),
                             from_routed.end()));

      ASSERT_EQ(ids.size(), plan.seeds);
      std::vector<float> dist;
      for (const std::uint32_t s : ids) {
        ASSERT_EQ(s % plan.step, 0u);
        dist.push_back(sq_l2(query, ds.row(s), d));
      }
      ASSERT_EQ(dist.front(), *std::min_element(dist.begin(), dist.end()));
      ASSERT_EQ(std::set<std::uint32_t>(ids.begin(), ids.end()).size(), ids.size());
      float best = std::numeric_limits<float>::infinity();
      for (std::uint64_t p = 0; p < plan.count; ++p) {
        best = std::min(best, sq_l2(query, ds.row(p * plan.step), d));
      }
      if ((first + r) % 10 == 0) {
        ASSERT_EQ(dist.front(), 0.0f) << "a pivot is its own seed";
      }
      nearest_first += dist.front() == best ? 1 : 0;
    }
  }
  EXPECT_GE(nearest_first, n_q * 9 / 10);
  std::vector<float> nan_query(d, std::numeric_limits<float>::quiet_NaN());
  single.load_block(nan_query.data(), 1);
  EXPECT_THROW(single.nearest(nan_query.data(), 0), Error);
}

// Rows of a few directions plus small noise, so a few axes keep nearly all
// the variance and the screen rules most pivots out. Every pivot appears
// twice and queries repeat pivots, so equal distances decide seeds too; far
// from the origin, |q|^2 + |x|^2 - 2 q.x cancels most of its digits.
TEST(PivotSeeds, ScreenedPivotsWithTiesAndCancellation) {
  const std::uint64_t n = 6000, d = 128, n_q = 120, directions = 6;
  for (const float offset : {0.0f, 3000.0f}) {
    ChaCha8 rng(5);
    std::vector<float> basis(directions * d);
    for (float& v : basis) v = static_cast<float>(rng.bounded(17)) - 8.0f;
    const auto point = [&](float* out) {
      float weight[directions];
      for (float& w : weight) w = static_cast<float>(rng.bounded(9)) - 4.0f;
      for (std::uint64_t k = 0; k < d; ++k) {
        float v = offset + static_cast<float>(rng.bounded(3)) * 0.25f;
        for (std::uint64_t j = 0; j < directions; ++j) v += weight[j] * basis[j * d + k];
        out[k] = v;
      }
    };
    std::vector<float> base(n * d), queries(n_q * d);
    for (std::uint64_t i = 0; i < n; i += 2) {
      point(base.data() + i * d);
      std::copy_n(base.data() + i * d, d, base.data() + (i + 1) * d);
    }
    for (std::uint64_t q = 0; q < n_q; ++q) {
      if (q % 3 == 0) {
        std::copy_n(base.data() + (q * 41) * d, d, queries.data() + q * d);
      } else {
        point(queries.data() + q * d);
      }
    }
    const Dataset ds(base, n, d, Metric::L2);
    SCOPED_TRACE(offset);
    expect_exact_seeds(ds, queries, 64, kMaxSeeds, true);
  }
}

// Rows far from the origin and close to each other, in too few dimensions
// for a screen: the products alone cannot rank them.
TEST(PivotSeeds, NearestPivotsUnderCancellation) {
  const std::uint64_t n = 4000, d = 40, n_q = 150;
  ChaCha8 rng(3);
  std::vector<float> base(n * d), queries(n_q * d);
  for (float& v : base) v = 3000.0f + static_cast<float>(rng.bounded(3)) * 0.5f;
  for (float& v : queries) v = 3000.0f + static_cast<float>(rng.bounded(5)) * 0.25f;
  const Dataset ds(base, n, d, Metric::L2);
  expect_exact_seeds(ds, queries, 64, kMaxSeeds, false);
}

TEST(PivotSeeds, NonFiniteQueries) {
  const std::uint64_t n = 1000, d = 8;
  std::vector<float> base(n * d);
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<float>(i % 97);
  const Dataset ds(base, n, d, Metric::L2);
  const PivotPlan plan = pivot_plan(n, 64);
  const PivotBlock pivots = gather_pivots(plan, ds.data(), ds.norms().data(), d);
  PivotSeeds seeds(pivots);
  std::vector<float> queries(2 * d, 1.0f);
  queries[3] = std::numeric_limits<float>::infinity();
  queries[d + 5] = std::numeric_limits<float>::quiet_NaN();
  seeds.load_block(queries.data(), 2);
  // An infinite coordinate puts every pivot at infinity: any 16 will do.
  EXPECT_EQ(seeds.nearest(queries.data(), 0).size(), plan.seeds);
  EXPECT_THROW(seeds.nearest(queries.data() + d, 1), Error);
}

}  // namespace
}  // namespace velnor
