#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <thread>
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
    const IdResult plain = index.query(queries, 20, 3);
    for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(plain.ids[i * plain.stride], std::int64_t{i});
    if (metric == Metric::Cosine) {
      // A query and a multiple of it are one direction: the same answers,
      // at the same distances up to the rounding of their scaling.
      std::vector<float> scaled(rows().begin(), rows().begin() + 20 * kD);
      for (float& v : scaled) v *= 3.0f;
      const IdResult again = index.query(scaled, 20, 3);
      EXPECT_EQ(again.ids, plain.ids);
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


// ---------------------------------------------------------------- changes

// Rows of kD values; `shift` moves them off the built rows' unit cube.
std::vector<float> more_rows(std::uint64_t n, std::uint64_t seed, float shift = 0.0f) {
  std::vector<float> x = testdata::uniform_rows(n, kD, seed);
  for (float& v : x) v += shift;
  return x;
}

// The first answer of each of `count` rows (row-major in `x`) queried as they are.
std::vector<std::int64_t> first_answers(const Index& index, std::vector<float> x, std::uint64_t count,
                                        std::uint64_t k = 5) {
  const IdResult found = index.query(x, count, k);
  std::vector<std::int64_t> out;
  for (std::uint64_t q = 0; q < count; ++q) out.push_back(found.ids[q * found.stride]);
  return out;
}

// Whether an answer holds k distinct ids, none of them in `gone`, at
// distances that do not decrease.
void expect_sound(const IdResult& found, std::uint64_t n_q, const std::vector<std::int64_t>& gone = {}) {
  for (std::uint64_t q = 0; q < n_q; ++q) {
    std::vector<std::int64_t> row(found.ids.begin() + q * found.stride,
                                  found.ids.begin() + (q + 1) * found.stride);
    for (const std::int64_t id : row) EXPECT_EQ(std::ranges::count(gone, id), 0) << "removed id " << id;
    EXPECT_TRUE(std::is_sorted(found.distances.begin() + q * found.stride,
                               found.distances.begin() + (q + 1) * found.stride));
    std::ranges::sort(row);
    EXPECT_EQ(std::ranges::adjacent_find(row), row.end()) << "query " << q << " repeats an id";
  }
}

// Added rows are found (each its own nearest) as soon as add returns, by
// ids that continue the row numbers; adding the same rows in the same
// order gives the same index on one worker as on two.
TEST(IndexChanges, AddedRowsAreFoundAndTheSameForAnyWorkerCount) {
  const std::vector<float> extra = more_rows(300, 21);
  const auto grown = [&](std::size_t threads) {
    PoolScope scope(Pool::with_threads(threads));
    Index index = build();
    std::vector<float> first(extra.begin(), extra.begin() + 100 * kD);
    std::vector<float> second(extra.begin() + 100 * kD, extra.end());
    index.add(first, 100);
    index.add(second, 200);
    return index;
  };
  const Index one = grown(1), two = grown(2);
  EXPECT_TRUE(same_arrays(one, two));
  ASSERT_EQ(one.n(), kN + 300);
  std::vector<std::int64_t> expected(300);
  std::iota(expected.begin(), expected.end(), std::int64_t{kN});
  EXPECT_EQ(first_answers(one, extra, 300), expected);
  const std::vector<std::int64_t> built = first_answers(one, rows(), kN);
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(kN); ++i) EXPECT_EQ(built[i], i);
  for (std::uint64_t t = 0; t < one.arrays().n; ++t) {
    EXPECT_LE(one.arrays().offsets[t + 1] - one.arrays().offsets[t], 64u + 64u / 4) << "node " << t;
  }
}

// Ids given at the build and at adds are what queries return; a repeated,
// taken or unknown id is refused, named, before anything changes.
TEST(IndexChanges, KeepsIdsAndRefusesWrongOnes) {
  std::vector<std::int64_t> ids(kN);
  for (std::uint64_t i = 0; i < kN; ++i) ids[i] = -5'000'000'000 + 7 * static_cast<std::int64_t>(i);
  const Dataset dataset(rows(), kN, kD, Metric::L2);
  Index index(dataset, {}, 5, ids);
  EXPECT_EQ(first_answers(index, rows(), kN), ids);

  std::vector<float> extra = more_rows(3, 8, 2.0f);
  const std::vector<std::int64_t> taken{ids[3], 42, ids[9]};
  const auto message = [](auto&& call) {
    try {
      call();
    } catch (const InvalidArgument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { index.add(extra, 3, taken); }),
            "ids already in the index: -4999999979, -4999999937");
  EXPECT_EQ(message([&] { index.add(extra, 3, std::vector<std::int64_t>{1, 2, 1}); }), "repeated ids: 1");
  EXPECT_EQ(message([&] { index.remove(std::vector<std::int64_t>{ids[0], 1, 2, 3, 4, 5, 6}); }),
            "ids not in the index: 1, 2, 3, 4, 5 (and 1 more)");
  EXPECT_EQ(message([&] { index.remove(std::vector<std::int64_t>{ids[0], ids[0]}); }),
            "repeated ids: -5000000000");
  EXPECT_EQ(message([&] { Index(dataset, {}, 5, std::vector<std::int64_t>(kN, 3)); }), "repeated ids: 3");
  EXPECT_EQ(index.n(), kN);

  // Without ids, an add continues after the largest.
  index.add(extra, 3);
  EXPECT_EQ(first_answers(index, more_rows(3, 8, 2.0f), 3),
            (std::vector<std::int64_t>{ids.back() + 1, ids.back() + 2, ids.back() + 3}));
}

// Removed rows are left out of every answer at once, answers stay full;
// compact() drops them and keeps every other row's id; the id of a removed
// row is free again.
TEST(IndexChanges, RemovedRowsAreNeverReturned) {
  Index index = build();
  std::vector<std::int64_t> gone;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(kN); i += 5) gone.push_back(i);  // a fifth
  index.remove(gone);
  EXPECT_EQ(index.n(), kN - gone.size());
  EXPECT_EQ(index.arrays().n, kN) << "a fifth removed is below the compaction threshold";
  std::vector<float> queries = rows();
  expect_sound(index.query(queries, kN, 10), kN, gone);
  EXPECT_GT(index.estimate_recall(10, 100, 0), 0.9);
  EXPECT_THROW(index.remove(std::vector<std::int64_t>{gone[1]}), InvalidArgument);

  index.compact();
  EXPECT_EQ(index.arrays().n, kN - gone.size());
  queries = rows();
  const IdResult after = index.query(queries, kN, 10);
  expect_sound(after, kN, gone);
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(kN); ++i) {
    if (i % 5 != 0) {
      EXPECT_EQ(after.ids[i * after.stride], i);
    }
  }
  // Row 0's id again, for new data: it answers as id 0.
  std::vector<float> extra = more_rows(1, 4, 3.0f);
  index.add(extra, 1, std::vector<std::int64_t>{0});
  EXPECT_EQ(first_answers(index, more_rows(1, 4, 3.0f), 1), std::vector<std::int64_t>{0});
  std::vector<std::int64_t> all(kN);
  std::iota(all.begin(), all.end(), std::int64_t{0});
  std::erase_if(all, [](std::int64_t i) { return i % 5 == 0 && i != 0; });
  EXPECT_THROW(index.remove(all), InvalidArgument);  // every row
}

// Queries on several threads while another adds and removes rows: every
// answer is whole (k distinct ids, none unknown), and each row that never
// changes is always found first, itself.
TEST(IndexChanges, ConcurrentQueriesWhileRowsComeAndGo) {
  Index index = build();
  constexpr std::uint64_t kBatch = 40, kRounds = 4;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> faults{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      const std::uint64_t first = static_cast<std::uint64_t>(t) * 50;
      while (!done.load()) {
        std::vector<float> queries(rows().begin() + first * kD, rows().begin() + (first + 20) * kD);
        const IdResult found = index.query(queries, 20, 8);
        for (std::uint64_t q = 0; q < 20; ++q) {
          std::vector<std::int64_t> row(found.ids.begin() + q * 8, found.ids.begin() + (q + 1) * 8);
          if (row[0] != static_cast<std::int64_t>(first + q)) ++faults;
          std::ranges::sort(row);
          if (std::ranges::adjacent_find(row) != row.end()) ++faults;
          if (row.front() < 0 || row.back() >= static_cast<std::int64_t>(kN + kRounds * kBatch)) ++faults;
        }
      }
    });
  }
  {
    PoolScope scope(Pool::with_threads(2));
    for (std::uint64_t round = 0; round < kRounds; ++round) {
      std::vector<float> extra = more_rows(kBatch, 100 + round, 0.5f);
      std::vector<std::int64_t> ids(kBatch);
      std::iota(ids.begin(), ids.end(), static_cast<std::int64_t>(kN + round * kBatch));
      index.add(extra, kBatch, ids);
      index.remove(std::span(ids).first(kBatch / 2));
    }
    index.compact();
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(index.n(), kN + kRounds * kBatch / 2);
}

}  // namespace
}  // namespace velnor::index
