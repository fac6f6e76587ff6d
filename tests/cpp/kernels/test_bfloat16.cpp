#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "core/kernels/bfloat16.hpp"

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

}  // namespace
}  // namespace velnor
