/*
 * Checks how plan_filter widens the search beam and chooses a scan, then runs filtered queries on
 * an index of 3000 Gaussian rows in 16 dimensions. Each answer is compared with brute force over
 * the allowed ids: every returned id must be allowed, and at least 95% must be no worse than the
 * k-th allowed value. The tests also cover few allowed rows, which must come back exactly, the
 * refused lists, and filters meeting rows that were removed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <cstdint>
#include <vector>

#include "core/base/error.hpp"
#include "core/index/filter.hpp"
#include "core/index/index.hpp"
#include "core/kernels/distance.hpp"
#include "core/kernels/dot.hpp"
#include "tests/cpp/support/gaussian_rows.hpp"

namespace velnor::index {
namespace {

TEST(PlanFilter, WidensBySharesAndScansFewRows) {
  // All rows allowed: the width as given; a quarter: twice it.
  EXPECT_EQ(plan_filter(10000, 10000, 10, 32).beam, 32u);
  EXPECT_FALSE(plan_filter(10000, 10000, 10, 32).scan);
  // A quarter of the rows allowed gives 10000/2500 = 4, whose square root 2 doubles 32 to 64. The
  // asserted values all fit a beam scaled by the square root of total over allowed: 1 of 10000
  // gives 100 × 32 = 3200.
  EXPECT_EQ(plan_filter(2500, 10000, 10, 32).beam, 64u);
  // The base is max(k, beam) = 40, then doubled to 80.
  EXPECT_EQ(plan_filter(2500, 10000, 40, 32).beam, 80u);  // k wider than the beam
  EXPECT_EQ(plan_filter(1, 10000, 1, 32).beam, 3200u);
  // The square root of 100/1 is 10, and 320 is then clipped to the 100 rows.
  EXPECT_EQ(plan_filter(1, 100, 1, 32).beam, 100u);  // never wider than the rows
  // A scan where it measures no more rows than the search would.
  const FilterPlan edge = plan_filter(1000, 100000, 10, 32);
  // 1000 of 100000 gives a beam of 10 × 32 = 320, so the scan depends on kScanRowsPerWidth × 320
  // reaching 1000.
  EXPECT_EQ(edge.scan, 1000 <= kScanRowsPerWidth * edge.beam);
  EXPECT_TRUE(plan_filter(50, 100000, 10, 32).scan);
  EXPECT_FALSE(plan_filter(10000, 100000, 10, 32).scan);
}

constexpr std::uint64_t kN = 3000, kD = 16, kK = 10;

const std::vector<float>& rows() {
  // A function-local static, so the 3000 × 16 rows are generated once and shared by every test
  // here.
  static const std::vector<float> x = testdata::gaussian_rows(kN, kD, 21);
  return x;
}

// Every third row allowed, by id.
std::vector<std::int64_t> thirds() {
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(kN); i += 3) ids.push_back(i);
  return ids;
}

// Nearest (or largest inner product) allowed rows by brute force: the k-th value.
float kth_allowed(const float* q, std::span<const std::int64_t> allowed, Metric metric) {
  std::vector<float> all;
  for (const std::int64_t id : allowed) {
    const float* x = rows().data() + id * kD;
    // Inner products are negated so that smaller means nearer under both metrics, letting one
    // nth_element serve both.
    all.push_back(metric == Metric::InnerProduct ? -dot(q, x, kD) : sq_l2(q, x, kD));
  }
  // This puts the k-th smallest value at index kK − 1, so at least kK allowed ids are needed.
  std::nth_element(all.begin(), all.begin() + (kK - 1), all.end());
  return all[kK - 1];
}

TEST(FilteredQuery, ReturnsOnlyAllowedRowsNearestFirstUnderEveryMetric) {
  const std::vector<std::int64_t> allowed = thirds();
  for (const Metric metric : {Metric(Metric::L2), Metric(Metric::InnerProduct)}) {
    const Dataset dataset(rows(), kN, kD, metric);
    const Index index(dataset, IndexParams{}, 3);
    constexpr std::uint64_t kQueries = 60;
    const std::vector<float> given = testdata::gaussian_rows(kQueries, kD, 77);
    for (const std::uint64_t beam : {kDefaultBeam, std::uint64_t{128}}) {
      // A fresh copy for each beam; the checks below measure against `given`, not the buffer
      // handed to query.
      std::vector<float> queries = given;
      const IdResult found = index.query(queries, kQueries, kK, beam, allowed);
      std::uint64_t hits = 0;
      for (std::uint64_t q = 0; q < kQueries; ++q) {
        const float* query = given.data() + q * kD;
        const float kth = kth_allowed(query, allowed, metric);
        for (std::uint64_t j = 0; j < kK; ++j) {
          const std::int64_t id = found.ids[q * kK + j];
          ASSERT_EQ(id % 3, 0) << "a row the filter does not allow";
          const float* x = rows().data() + id * kD;
          const float v = metric == Metric::InnerProduct ? -dot(query, x, kD) : sq_l2(query, x, kD);
          // Ties with the k-th allowed value count as hits, so equal distances do not fail the
          // bound.
          hits += v <= kth;
        }
      }
      EXPECT_GE(static_cast<double>(hits) / (kQueries * kK), 0.95) << int{metric.kind} << " " << beam;
    }
  }
}

TEST(FilteredQuery, FewAllowedRowsAreAnsweredExactly) {
  const Dataset dataset(rows(), kN, kD, Metric::L2);
  const Index index(dataset, IndexParams{}, 3);
  // 12 rows, one repeated: 11 allowed, k of them.
  const std::vector<std::int64_t> allowed = {5, 2999, 17, 400, 401, 1234, 77, 5, 2500, 900, 31, 1800};
  std::vector<float> queries = testdata::gaussian_rows(5, kD, 8);
  const std::vector<float> given = queries;
  const IdResult found = index.query(queries, 5, kK, 32, allowed);
  for (std::uint64_t q = 0; q < 5; ++q) {
    std::vector<std::pair<float, std::int64_t>> exact;
    for (const std::int64_t id : {5, 2999, 17, 400, 401, 1234, 77, 2500, 900, 31, 1800}) {
      exact.push_back({sq_l2(given.data() + q * kD, rows().data() + id * kD, kD), id});
    }
    std::sort(exact.begin(), exact.end());
    for (std::uint64_t j = 0; j < kK; ++j) {
      EXPECT_EQ(found.ids[q * kK + j], exact[j].second) << q << ' ' << j;
      // The index reports the square root of the squared L2 distance.
      EXPECT_FLOAT_EQ(found.distances[q * kK + j], std::sqrt(exact[j].first));
    }
  }
  // Too few allowed rows for k, an unknown id: refused.
  const std::vector<std::int64_t> three = {1, 2, 3};
  // Three allowed ids cannot fill k = 10.
  EXPECT_THROW(index.query(queries, 5, kK, 32, three), InvalidArgument);
  const std::vector<std::int64_t> unknown = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 3000};
  // The ids run from 0 to 2999, so 3000 is unknown.
  EXPECT_THROW(index.query(queries, 5, kK, 32, unknown), InvalidArgument);
  const std::vector<std::int64_t> none;
  // An empty list is refused even for k = 1.
  EXPECT_THROW(index.query(queries, 5, 1, 32, none), InvalidArgument);
}

TEST(FilteredQuery, RemovedRowsStayOutOfFilteredAnswers) {
  const Dataset dataset(rows(), kN, kD, Metric::L2);
  Index index(dataset, IndexParams{}, 3);
  std::vector<std::int64_t> gone;
  for (std::int64_t i = 0; i < 300; i += 3) gone.push_back(i);
  index.remove(gone);
  std::vector<float> queries = testdata::gaussian_rows(20, kD, 9);
  const std::vector<std::int64_t> allowed = thirds();
  // thirds() still names the removed multiples of 3 below 300.
  EXPECT_THROW(index.query(queries, 20, kK, 32, allowed), InvalidArgument);  // names removed ids
  // Skipping the first 100 entries of thirds() skips ids 0 through 297, exactly the removed ones.
  const std::vector<std::int64_t> live(allowed.begin() + 100, allowed.end());
  const IdResult found = index.query(queries, 20, kK, 32, live);
  for (const std::int64_t id : found.ids) {
    EXPECT_EQ(id % 3, 0);
    EXPECT_GE(id, 300);
  }
}

}  // namespace
}  // namespace velnor::index
