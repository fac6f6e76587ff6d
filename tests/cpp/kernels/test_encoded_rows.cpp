#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/base/dataset.hpp"
#include "core/kernels/encoded_rows.hpp"
#include "core/kernels/rounded_join_rows.hpp"
#include "core/kernels/rounded_rows.hpp"
#include "tests/cpp/support/uniform_rows.hpp"
#include "tests/cpp/support/cpu_level.hpp"

namespace velnor {
namespace {

// Scattered row ids, with repeats, for batches of every size around the
// four-row groups.
const std::vector<std::uint32_t> kIds = {7, 2, 9, 2, 0, 11, 5, 5, 3, 10};
const std::vector<std::size_t> kCounts = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10};
constexpr float kUnwritten = -1.0f;

// A batch over the bfloat16 rows gives each row the bits of a four-row call
// holding that row alone, and writes nothing past the rows asked for.
TEST(EncodedRows, RoundedBatchMatchesEachRowAlone) {
  const std::uint64_t n = 12;
  for (const std::uint64_t d : {3, 16, 37}) {
    const std::vector<float> rows = testdata::uniform_rows(n, d, d, -2.0f, 2.0f);
    const std::vector<float> query = testdata::uniform_rows(1, d, d + 1, -2.0f, 2.0f);
    const HugeVector<std::uint16_t> rounded = round_rows(rows.data(), n, d);
    const EncodedRows<std::uint16_t> view{rounded.data(), d};
    for (const std::size_t count : kCounts) {
      SCOPED_TRACE(::testing::Message() << "d=" << d << " count=" << count);
      std::vector<float> got(kIds.size() + 1, kUnwritten);
      rounded_sq_l2(query.data(), view, d, kIds.data(), count, got.data());
      for (std::size_t j = 0; j < count; ++j) {
        const std::uint16_t* alone[4] = {view.row(kIds[j]), view.row(kIds[j]), view.row(kIds[j]),
                                         view.row(kIds[j])};
        float want[4];
        rounded_sq_l2_x4(query.data(), alone, d, want);
        EXPECT_EQ(got[j], want[0]) << "row " << j;
      }
      for (std::size_t j = count; j < got.size(); ++j) EXPECT_EQ(got[j], kUnwritten) << j;
    }
  }
}

// The same for the 8-bit join rows, whose rows are padded to 64 bytes.
TEST(EncodedRows, JoinBatchMatchesEachRowAlone) {
  const std::uint64_t n = 12;
  for (const std::uint64_t d : {5, 64, 70}) {
    VELNOR_SKIP_UNLESS_RUNS(knn::RoundedJoinRows::available(d), "8-bit join rows");
    const std::vector<float> x = testdata::uniform_rows(n, d, 3 * d, -1.0f, 1.0f);
    const Dataset dataset(x, n, d, Metric::L2);
    const knn::RoundedJoinRows rounded(dataset);
    EXPECT_EQ(rounded.width() % 64, 0u);
    EXPECT_GE(rounded.width(), d);
    for (const std::size_t count : kCounts) {
      SCOPED_TRACE(::testing::Message() << "d=" << d << " count=" << count);
      std::vector<float> got(kIds.size() + 1, kUnwritten);
      rounded.sq_l2(4, kIds.data(), count, got.data());
      for (std::size_t j = 0; j < count; ++j) {
        float want = kUnwritten;
        rounded.sq_l2(4, &kIds[j], 1, &want);
        EXPECT_EQ(got[j], want) << "row " << j;
        EXPECT_GE(got[j], 0.0f);
      }
      for (std::size_t j = count; j < got.size(); ++j) EXPECT_EQ(got[j], kUnwritten) << j;
    }
  }
}

// The first variant the processor runs wins, in the order given.
TEST(EncodedRows, WidestKernelTakesTheFirstThatRuns) {
  struct Case {
    bool wide, narrow;
    int want;
  };
  for (const Case c : {Case{true, true, 1}, Case{false, true, 2}, Case{false, false, 3},
                       Case{true, false, 1}}) {
    EXPECT_EQ(widest_kernel<int>({{c.wide, 1}, {c.narrow, 2}}, 3), c.want);
  }
}

}  // namespace
}  // namespace velnor
