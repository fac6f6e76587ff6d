#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "core/kernels/bfloat16.hpp"
#include "tests/cpp/support/cpu_level.hpp"
#include "tests/cpp/support/uniform_rows.hpp"

namespace velnor {
namespace {

float f32(std::uint32_t bits) { return std::bit_cast<float>(bits); }

TEST(Bfloat16, RoundsToNearestEvenAndKeepsNaN) {
  const struct {
    std::uint32_t in;
    std::uint16_t out;
  } cases[] = {
      {0x3F800000, 0x3F80},  // 1.0 exactly
      {0x3F808000, 0x3F80},  // halfway, even stays
      {0x3F818000, 0x3F82},  // halfway, odd rounds up to even
      {0x3F808001, 0x3F81},  // above halfway
      {0x3F807FFF, 0x3F80},  // below halfway
      {0x00000000, 0x0000},
      {0x80000000, 0x8000},
      {0x7F800000, 0x7F80},  // infinity
      {0x7F7FFFFF, 0x7F80},  // the largest float rounds up to infinity
      {0x7FC00000, 0x7FC0},  // quiet NaN
      {0x7F800001, 0x7FC0},  // signalling NaN stays a NaN
      {0xFF812345, 0xFFC1},
  };
  for (const auto& c : cases) EXPECT_EQ(to_bfloat16(f32(c.in)), c.out) << std::hex << c.in;

  EXPECT_EQ(std::bit_cast<std::uint32_t>(from_bfloat16(0x3F81)), 0x3F810000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(from_bfloat16(0x7F81)), 0x7FC10000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(from_bfloat16(0x7F80)), 0x7F800000u);
}

// A row less its centre, rounded value by value as to_bfloat16 rounds (ties
// to even included), zeros up to the padded width, and what the rounding
// left out, rounded in turn; with no centre, the row itself.
TEST(Bfloat16, RoundsARowLessItsCentreAndWhatTheRoundingLeftOut) {
#if defined(__x86_64__)
  // x86 rounds rows with AVX-512's bfloat16 conversion, there for the tile
  // unit.
  VELNOR_SKIP_BELOW_LEVEL(CpuLevel::kAmx, "rows rounded to bfloat16 on x86");
#endif
  const std::uint64_t d = 37, padded = 64;
  std::vector<float> row = testdata::uniform_rows(1, d, 3, -3.0f, 3.0f);
  std::vector<float> centre = testdata::uniform_rows(1, d, 4, -1.0f, 1.0f);
  // Halfway cases, with nothing taken off them.
  const std::uint32_t ties[] = {0x3F808000u, 0x3F818000u, 0xBF818000u};
  for (int t = 0; t < 3; ++t) {
    row[t] = f32(ties[t]);
    centre[t] = 0.0f;
  }
  for (const bool centred : {true, false}) {
    SCOPED_TRACE(centred);
    std::vector<std::uint16_t> out(padded, 0xFFFF), error(padded, 0xFFFF);
    round_row_to_bfloat16(row.data(), d, centred ? centre.data() : nullptr, padded, out.data(),
                          error.data());
    for (std::uint64_t k = 0; k < padded; ++k) {
      const float value = k >= d ? 0.0f : centred ? row[k] - centre[k] : row[k];
      EXPECT_EQ(out[k], to_bfloat16(value)) << k;
      EXPECT_EQ(error[k], to_bfloat16(value - from_bfloat16(out[k]))) << k;
    }
    EXPECT_EQ(out[0], 0x3F80);
    EXPECT_EQ(out[1], 0x3F82);
    EXPECT_EQ(out[2], 0xBF82);
  }
}

}  // namespace
}  // namespace velnor
