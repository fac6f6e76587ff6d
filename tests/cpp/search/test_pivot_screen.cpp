/*
 * Tests PivotScreen, built from pivot rows and their squared norms. When active it projects pivots
 * and queries onto m axes. threshold turns a query's squared norm and a cutoff into a bound, and
 * excludes compares a projected squared distance with that bound. The tests require that no pivot
 * within the cutoff is ever excluded, that the screen is inactive for the listed shapes, and that
 * non-finite inputs exclude nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "core/base/dataset.hpp"
#include "core/kernels/distance.hpp"
#include "core/search/pivot_screen.hpp"
#include "tests/cpp/support/gaussian_rows.hpp"

namespace velnor {
namespace {

using testdata::gaussian_rows;

// n rows near a `dims`-dimensional subspace of d dimensions, shifted far
// from the origin so that the projections' roundoff is large.
std::vector<float> pivots_near_subspace(std::uint64_t n, std::uint64_t d, std::uint64_t dims,
                                        float shift, std::uint64_t seed) {
  // Low-dimensional coordinates, a random basis of dims rows in d dimensions, and full-dimensional
  // noise.
  const std::vector<float> coords = gaussian_rows(n, dims, seed);
  const std::vector<float> basis = gaussian_rows(dims, d, seed + 1);
  std::vector<float> x = gaussian_rows(n, d, seed + 2);
  // The noise is scaled by 0.02 and then shifted, so each row starts near the point with every
  // coordinate equal to shift.
  for (float& v : x) v = v * 0.02f + shift;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < dims; ++j)
      for (std::uint64_t k = 0; k < d; ++k) x[i * d + k] += 4.0f * coords[i * dims + j] * basis[j * d + k];
  return x;
}

// Queries that sit on pivots, next to them, and between them: for cutoffs
// at the nearest pivot's distance and at some farther ranks, every pivot
// within the cutoff by sq_l2 stays in (whether the query was projected alone
// or with others), and the screen still rules out most of the far ones.
TEST(PivotScreen, NeverExcludesAPivotWithinTheCutoff) {
  const std::uint64_t n = 600, d = 128;
  // Shift 0 keeps the rows near the origin, while shift 300 puts them far away.
  for (const float shift : {0.0f, 300.0f}) {
    SCOPED_TRACE(shift);
    const std::vector<float> pivots = pivots_near_subspace(n, d, 5, shift, 1);
    const std::vector<float> norms = squared_norms(pivots.data(), n, d);
    const PivotScreen screen = PivotScreen::of(pivots.data(), norms.data(), n, d);
    ASSERT_TRUE(screen.active());
    ASSERT_LE(screen.m, PivotScreen::kMaxAxes);
    // projected holds n rows of m floats, row-major by pivot.
    ASSERT_EQ(screen.projected.size(), n * screen.m);
    const std::uint64_t m = screen.m;

    std::vector<float> queries;
    // Queries equal to every 37th pivot; on_pivots counts them, since they come first.
    for (std::uint64_t p = 0; p < n; p += 37) queries.insert(queries.end(), &pivots[p * d], &pivots[p * d + d]);
    const std::uint64_t on_pivots = queries.size() / d;
    for (std::uint64_t p = 5; p < n; p += 53) {
      // A point next to pivot p, offset by -1e-3, 0 or +1e-3 as k % 3 cycles.
      for (std::uint64_t k = 0; k < d; ++k) queries.push_back(pivots[p * d + k] + 1e-3f * ((k % 3) - 1.0f));
      // The midpoint of pivots p and p + 1. The largest p is 588, so p + 1 stays in range.
      for (std::uint64_t k = 0; k < d; ++k) queries.push_back(0.5f * (pivots[p * d + k] + pivots[(p + 1) * d + k]));
    }
    const std::uint64_t rows = queries.size() / d;
    std::vector<float> together(rows * m);
    // Projects all queries in one batch, to be checked against projecting each query alone.
    screen.project(queries.data(), rows, together.data());

    std::uint64_t far = 0, far_excluded = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
      const float* q = queries.data() + r * d;
      std::vector<float> alone(m);
      screen.project(q, 1, alone.data());
      std::vector<float> exact(n);
      for (std::uint64_t p = 0; p < n; ++p) exact[p] = sq_l2(q, pivots.data() + p * d, d);
      std::vector<float> ranked = exact;
      std::sort(ranked.begin(), ranked.end());
      // Cutoffs at the nearest, the 4th and the 41st smallest exact distance.
      for (const std::uint64_t rank : {0, 3, 40}) {
        const double cutoff = ranked[rank];
        if (r < on_pivots) {
          // A query equal to a pivot has exact distance 0 to it.
          ASSERT_EQ(ranked[0], 0.0f);
        }
        // The threshold depends only on the query's squared norm and the cutoff, so it is computed
        // once per cutoff.
        const double t = screen.threshold(squared_norm(q, d), cutoff);
        // Both projections, single and batched, must pass the same checks.
        for (const float* projected : {alone.data(), together.data() + r * m}) {
          for (std::uint64_t p = 0; p < n; ++p) {
            const float s = sq_l2(projected, screen.projected.data() + p * m, m);
            // The required bound: any pivot whose exact distance is within the cutoff must not be
            // excluded.
            if (exact[p] <= cutoff) {
              ASSERT_FALSE(screen.excludes(s, t)) << "query " << r << " pivot " << p << " rank " << rank;
            } else if (exact[p] > 4.0 * cutoff + 1.0) {
              ++far;
              far_excluded += screen.excludes(s, t);
            }
          }
        }
      }
    }
    // More than half of the far pivots must be excluded.
    EXPECT_GT(far_excluded, far / 2);
  }
}

TEST(PivotScreen, InactiveWhereItWouldNotPay) {
  struct Case {
    const char* name;
    std::uint64_t n, d;
    bool subspace;
  };
  // 255 pivots near a subspace, 48 dimensions, and Gaussian pivots with no low-dimensional
  // structure.
  const Case cases[] = {
      {"too few pivots for the axes", 255, 128, true},
      {"too few dimensions", 600, 48, true},
      {"pivots spread over every dimension", 600, 128, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> pivots =
        c.subspace ? pivots_near_subspace(c.n, c.d, 5, 0.0f, 3) : gaussian_rows(c.n, c.d, 3);
    const std::vector<float> norms = squared_norms(pivots.data(), c.n, c.d);
    const PivotScreen screen = PivotScreen::of(pivots.data(), norms.data(), c.n, c.d);
    // Inactive shows as m equal to 0.
    EXPECT_FALSE(screen.active());
    EXPECT_EQ(screen.m, 0u);
  }
}

TEST(PivotScreen, NonFiniteCutoffsAndQueriesExcludeNothing) {
  const std::uint64_t n = 600, d = 128;
  const std::vector<float> pivots = pivots_near_subspace(n, d, 5, 0.0f, 4);
  const std::vector<float> norms = squared_norms(pivots.data(), n, d);
  const PivotScreen screen = PivotScreen::of(pivots.data(), norms.data(), n, d);
  ASSERT_TRUE(screen.active());
  const double inf = std::numeric_limits<double>::infinity();
  const float finf = std::numeric_limits<float>::infinity();
  // An infinite or NaN cutoff, and an infinite or NaN query norm.
  const struct {
    float query_norm;
    double cutoff;
  } cases[] = {{1.0f, inf}, {1.0f, std::nan("")}, {finf, 1.0}, {std::nanf(""), 1.0}};
  for (const auto& c : cases) {
    const double t = screen.threshold(c.query_norm, c.cutoff);
    // Each of these gives an infinite threshold, under which even a projected distance of 1e30
    // excludes nothing.
    EXPECT_EQ(t, inf) << c.query_norm << " " << c.cutoff;
    EXPECT_FALSE(screen.excludes(1e30f, t));
  }
  // An infinite projected distance (an overflowing query) is never a reason
  // to rule a pivot out.
  EXPECT_FALSE(screen.excludes(finf, screen.threshold(1.0f, 0.0)));
  // Against the finite threshold for cutoff 0, a huge but finite projected distance is excluded.
  EXPECT_TRUE(screen.excludes(1e30f, screen.threshold(1.0f, 0.0)));
}

}  // namespace
}  // namespace velnor
