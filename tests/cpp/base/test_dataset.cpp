/*
 * Checks how Dataset stores rows and their squared norms. Cosine data is copied and each nonzero
 * row is scaled to unit length, while L2 data is read in place. Sizes that do not match, and rows
 * past the end, throw Error. A randomized case then holds the bulk helpers squared_norms and
 * scale_to_unit_length bit for bit to the one-row squared_norm and a divide by the square root.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/base/dataset.hpp"
#include "core/base/rng.hpp"

namespace velnor {
namespace {

// Row (3, 4) has length 5, so it becomes (0.6, 0.8) and its stored squared norm is about 1; the
// zero row is not divided and keeps norm 0.
TEST(Dataset, CosineRowsAreScaledToUnitLengthZeroRowsKept) {
  const std::vector<float> data = {3.0f, 4.0f, 0.0f, 0.0f};
  const Dataset ds(data, 2, 2, Metric::Cosine);
  EXPECT_FLOAT_EQ(ds.row(0)[0], 0.6f);
  EXPECT_FLOAT_EQ(ds.row(0)[1], 0.8f);
  EXPECT_EQ(ds.row(1)[0], 0.0f);
  EXPECT_EQ(ds.row(1)[1], 0.0f);
  ASSERT_EQ(ds.norms().size(), 2u);
  EXPECT_NEAR(ds.norms()[0], 1.0f, 1e-6f);
  EXPECT_EQ(ds.norms()[1], 0.0f);
  EXPECT_EQ(data[0], 3.0f);  // the caller's buffer is only read
  EXPECT_NE(ds.data(), data.data());
}

// The L2 norm is the plain sum of squares, 1 + 4 + 9 = 14 for row 0; every value here is exact in
// float, so EXPECT_EQ needs no tolerance.
TEST(Dataset, L2BorrowsTheBufferAndComputesNorms) {
  const std::vector<float> data = {1.0f, 2.0f, 3.0f, -1.0f, 0.5f, 0.25f};
  const Dataset ds(data, 2, 3, Metric::L2);
  EXPECT_EQ(ds.data(), data.data());
  EXPECT_EQ(ds.norms()[0], 14.0f);
  EXPECT_EQ(ds.norms()[1], (1.0f + 0.25f) + 0.0625f);
}

// Five values cannot fill 2 x 3 = 6, and the message is matched word for word; with n = 2 only
// rows 0 and 1 exist, so row(2) throws.
TEST(Dataset, RejectsWrongLengthAndOutOfRangeRows) {
  const std::vector<float> data(5);
  try {
    Dataset bad(data, 2, 3, Metric::L2);
    FAIL() << "accepted 5 values for 2 x 3";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "data length must equal n*d");
  }
  const Dataset ds(std::span<const float>(data.data(), 4), 2, 2, Metric::L2);
  EXPECT_THROW(ds.row(2), Error);
}

// Zero rows or zero columns both give an empty norms vector, even when 4 rows are declared.
TEST(Dataset, EmptyMatrixHasNoNorms) {
  const std::vector<float> none;
  EXPECT_TRUE(Dataset(none, 0, 5, Metric::Cosine).norms().empty());
  EXPECT_TRUE(Dataset(none, 4, 0, Metric::L2).norms().empty());
}

// The parallel, several-rows-at-once norms and scaling give exactly what
// the one-row loops give, for every number of rows left over at the end, in
// place and as a cosine dataset's copy; an all-zero row stays as it is.
TEST(Dataset, BulkNormsAndScalingMatchTheRowLoopBitForBit) {
  for (const std::uint64_t d : {1u, 7u, 384u}) {
    const std::uint64_t n = 1027;
    ChaCha8 rng(d);
    std::vector<float> x(n * d);
    for (float& v : x) v = (rng.uniform_f32() - 0.5f) * 1000.0f;
    // Row 5 is zeroed so the loop below checks that an all-zero row comes out unchanged instead of
    // being divided by 0.
    std::fill(x.begin() + 5 * d, x.begin() + 6 * d, 0.0f);
    const std::vector<float> norms = squared_norms(x.data(), n, d);
    ASSERT_EQ(norms.size(), n);
    std::vector<float> scaled = x;
    scale_to_unit_length(scaled, n, d);
    for (std::uint64_t i = 0; i < n; ++i) {
      const float want = squared_norm(x.data() + i * d, d);
      // memcmp compares bit patterns, so a difference in rounding or in the sign of a zero fails
      // here, where a float == would pass opposite zeros.
      ASSERT_EQ(std::memcmp(&norms[i], &want, sizeof want), 0) << "row " << i << ", d " << d;
      const float inv = 1.0f / std::sqrt(want);
      for (std::uint64_t k = 0; k < d; ++k) {
        // For the zero row want is 0 and inv is infinite, so the expected value is the input
        // itself.
        const float v = want > 0.0f ? x[i * d + k] * inv : x[i * d + k];
        ASSERT_EQ(std::memcmp(&scaled[i * d + k], &v, sizeof v), 0) << "row " << i << ", d " << d;
      }
    }
    const Dataset cosine(x, n, d, Metric::Cosine);
    // The cosine Dataset's private copy must equal the buffer scaled in place.
    ASSERT_EQ(std::memcmp(cosine.data(), scaled.data(), n * d * sizeof(float)), 0) << "d " << d;
  }
}

}  // namespace
}  // namespace velnor
