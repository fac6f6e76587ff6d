#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/linalg/gram.hpp"
#include "tests/cpp/support/uniform_rows.hpp"

namespace velnor {
namespace {

constexpr float kUntouched = -7.0f;

// The upper triangle holds the products of the rows picked, in order, in
// rows `ld` apart; the entries below the diagonal and past the block's
// columns are left alone.
TEST(GramUpper, ProductsOfThePickedRowsInStridedRows) {
  const std::uint64_t n = 20;
  const std::vector<std::uint32_t> ids = {13, 2, 19, 2, 7, 0};
  const std::uint64_t s = ids.size();
  for (const std::uint64_t dim : {1, 9, 40}) {
    for (const std::uint64_t ld : {s, s + 3, std::uint64_t{16}}) {
      SCOPED_TRACE(::testing::Message() << "dim=" << dim << " ld=" << ld);
      const std::vector<float> rows = testdata::uniform_rows(n, dim, dim, -1.0f, 1.0f);
      std::vector<float> gram(s * ld, kUntouched), gathered;
      gram_upper(rows.data(), dim, ids, ld, gathered, gram.data());
      for (std::uint64_t i = 0; i < s; ++i) {
        for (std::uint64_t j = 0; j < ld; ++j) {
          const float got = gram[i * ld + j];
          if (j < i || j >= s) {
            EXPECT_EQ(got, kUntouched) << i << "," << j;
            continue;
          }
          double want = 0.0;
          for (std::uint64_t t = 0; t < dim; ++t)
            want += double{rows[ids[i] * dim + t]} * double{rows[ids[j] * dim + t]};
          EXPECT_NEAR(got, want, 1e-5 * static_cast<double>(dim)) << i << "," << j;
        }
      }
    }
  }
}

// Rows of no values have a Gram matrix of zeros.
TEST(GramUpper, RowsWithoutValuesGiveZeros) {
  const std::vector<std::uint32_t> ids = {0, 1, 2};
  const float none = 0.0f;
  std::vector<float> gram(3 * 4, kUntouched), gathered;
  gram_upper(&none, 0, ids, 4, gathered, gram.data());
  for (const float g : gram) EXPECT_EQ(g, 0.0f);
}

// Distances from norms and products: symmetric to the bit, never negative,
// and never NaN.
TEST(GramUpper, DistancesClampCancellationAndNaN) {
  struct Case {
    float qi, qj, g, want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case c : {Case{1.0f, 4.0f, 1.0f, 3.0f}, Case{1.0f, 1.0f, 1.0000001f, 0.0f},
                       Case{1.0f, 1.0f, nan, 0.0f}, Case{0.0f, 0.0f, 0.0f, 0.0f}}) {
    EXPECT_EQ(gram_sq_dist(c.qi, c.qj, c.g), c.want);
    EXPECT_EQ(gram_sq_dist(c.qj, c.qi, c.g), c.want);
  }
}

}  // namespace
}  // namespace velnor
