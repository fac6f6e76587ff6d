#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/kernels/bfloat16.hpp"
#include "core/kernels/rounded_rows.hpp"
#include "tests/cpp/support/uniform_rows.hpp"

namespace velnor {
namespace {

float f32(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// The rows' vector rounding agrees with to_bfloat16 value by value: ties to
// even both ways, carries into the exponent and up to infinity, infinities,
// NaNs, zeros and subnormals, in the vector loop and in the tail.
TEST(RoundedRows, RoundEachValueToNearestEven) {
  const std::vector<float> special = {
      f32(0x3F808000u),  f32(0x3F818000u),  f32(0x3F80C000u),  f32(0xBF818000u),
      f32(0x3F7FFFFFu),  f32(0x7F7FFFFFu),  f32(0xFF7FFFFFu),  f32(0x7F800000u),
      f32(0xFF800000u),  f32(0x7FC00001u),  f32(0x7F800001u),  f32(0xFFFFFFFFu),
      f32(0x00000000u),  f32(0x80000000u),  f32(0x00018000u),  f32(0x00008000u),
      1.0f,              -3.14159f,         1e-30f,            65504.0f};
  std::vector<float> values;
  for (int copy = 0; copy < 3; ++copy) values.insert(values.end(), special.begin(), special.end());
  values.push_back(0.3f);  // 61 values: as 3 rows of 20 (the first 60), and as 61 rows of 1
  for (const auto& [n, d] : {std::pair<std::uint64_t, std::uint64_t>{3, 20}, {61, 1}}) {
    const HugeVector<std::uint16_t> rounded = round_rows(values.data(), n, d);
    ASSERT_EQ(rounded.size(), n * d);
    for (std::uint64_t i = 0; i < n * d; ++i)
      EXPECT_EQ(rounded[i], to_bfloat16(values[i]))
          << std::hex << std::bit_cast<std::uint32_t>(values[i]);
  }
}

// Squared distances to rounded rows are those of the rounded values, summed
// in float32 (within its roundoff of the float64 sum), for lengths on and off
// the vector widths; a row's distance has the same bits whichever rows come
// with it.
TEST(RoundedRows, DistancesToTheRoundedValues) {
  for (const std::uint64_t d : {1, 7, 16, 19, 33, 384}) {
    SCOPED_TRACE(::testing::Message() << "d=" << d);
    const std::vector<float> rows = testdata::uniform_rows(6, d, d, -2.0f, 2.0f);
    const std::vector<float> query = testdata::uniform_rows(1, d, d + 50, -2.0f, 2.0f);
    const HugeVector<std::uint16_t> rounded = round_rows(rows.data(), 6, d);
    const auto row = [&](std::uint64_t i) { return rounded.data() + i * d; };
    const std::uint16_t* first[4] = {row(0), row(1), row(2), row(3)};
    const std::uint16_t* shuffled[4] = {row(5), row(2), row(4), row(2)};
    float a[4], b[4];
    rounded_sq_l2_x4(query.data(), first, d, a);
    rounded_sq_l2_x4(query.data(), shuffled, d, b);
    EXPECT_EQ(a[2], b[1]);
    EXPECT_EQ(b[1], b[3]);
    for (int r = 0; r < 4; ++r) {
      double exact = 0.0;
      for (std::uint64_t k = 0; k < d; ++k) {
        const double t = double{query[k]} - double{from_bfloat16(first[r][k])};
        exact += t * t;
      }
      EXPECT_NEAR(a[r], exact, static_cast<double>(d + 2) * 0x1p-23 * exact) << "row " << r;
    }
  }
}

}  // namespace
}  // namespace velnor
