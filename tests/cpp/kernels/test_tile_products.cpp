#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "core/base/rng.hpp"
#include "core/kernels/tile_products.hpp"
#include "tests/cpp/support/uniform_rows.hpp"
#include "tests/cpp/support/cpu_level.hpp"

namespace velnor {
namespace {

// Every product the tiles return equals the float64 product of the rows as
// given (minus the centre) within the bfloat16 rounding of the inputs (or of
// the split inputs), for sizes on and off the tiles' 16 / 32 grid. A
// misplaced row, column or pair is off by far more than the bound. The row
// sets are packed over the previous case's (larger or smaller) ones, as a
// worker's buffers are; padded output also covers the padding, with the
// products of zero rows.
TEST(TileProducts, MatchTheProductsOfTheRoundedRows) {
  VELNOR_SKIP_BELOW_LEVEL(CpuLevel::kAmx, "tile products");
  struct Case {
    std::uint64_t left, right, d;
    bool gram, centred, gathered, split, padded;
  };
  const Case cases[] = {
      {1, 1, 1, false, false, false, false, false},   {17, 40, 33, false, true, false, false, true},
      {64, 64, 384, true, true, true, false, false},  {100, 37, 70, false, false, true, false, true},
      {45, 45, 31, true, false, false, false, true},  {130, 130, 128, true, true, true, false, false},
      {33, 33, 64, true, true, false, false, true},   {1, 1, 1, false, false, false, true, false},
      {50, 70, 200, false, true, true, true, false},
  };
  TileRows left, right;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.left << "x" << c.right << " d=" << c.d
                                      << (c.split ? " split" : ""));
    const TilePrecision precision = c.split ? TilePrecision::kSplit : TilePrecision::kRounded;
    const double bound = c.split ? 0x1p-14 : 0x1p-7;
    const std::uint64_t base_n = c.left + 7;
    const std::vector<float> base =
        testdata::uniform_rows(base_n, c.d, c.left * 1000 + c.d, -1.0f, 3.0f);
    const std::vector<float> other = testdata::uniform_rows(c.right, c.d, c.right + 99, -1.0f, 3.0f);
    std::vector<std::uint32_t> ids(c.left);
    std::iota(ids.begin(), ids.end(), 0u);
    ChaCha8 rng(c.d);
    rng.shuffle(std::span<std::uint32_t>(ids));
    std::vector<float> centre(c.d);
    for (std::uint64_t k = 0; k < c.d; ++k) centre[k] = 0.25f + 0.01f * static_cast<float>(k % 7);
    const float* by = c.centred ? centre.data() : nullptr;
    const auto left_row = [&](std::uint64_t i) {
      return base.data() + (c.gathered ? ids[i] : i) * c.d;
    };
    const auto right_row = [&](std::uint64_t j) {
      return c.gram ? left_row(j) : other.data() + j * c.d;
    };

    const std::span<const std::uint32_t> gather =
        c.gathered ? std::span<const std::uint32_t>(ids) : std::span<const std::uint32_t>();
    if (c.gram) {
      pack_tile_rows(base.data(), c.d, gather, c.left, by, TileSide::kBoth, left);
    } else {
      pack_tile_rows(base.data(), c.d, gather, c.left, by, TileSide::kLeft, left, precision);
      pack_tile_rows(other.data(), c.d, {}, c.right, by, TileSide::kRight, right, precision);
    }
    const TileRows& right_factor = c.gram ? left : right;
    const float unset = -12345.0f;
    const std::uint64_t ld = c.padded ? right_factor.padded_n + 16 : c.right + 3;
    const std::uint64_t out_rows = c.padded ? left.padded_n : c.left;
    CacheLineVector<float> out(out_rows * ld, unset);
    tile_products(left, right_factor, out.data(), ld, c.gram,
                  c.padded ? TileOutput::kPadded : TileOutput::kTrimmed);

    for (std::uint64_t i = 0; i < c.left; ++i) {
      for (std::uint64_t j = c.gram ? i : 0; j < c.right; ++j) {
        double exact = 0.0, magnitude = 0.0;
        for (std::uint64_t k = 0; k < c.d; ++k) {
          const double a = double(left_row(i)[k]) - (by ? by[k] : 0.0f);
          const double b = double(right_row(j)[k]) - (by ? by[k] : 0.0f);
          exact += a * b;
          magnitude += std::fabs(a * b);
        }
        ASSERT_NEAR(out[i * ld + j], exact, magnitude * bound + 1e-6) << i << "," << j;
      }
      for (std::uint64_t j = c.right; j < ld; ++j)
        ASSERT_EQ(out[i * ld + j], j < right_factor.padded_n && c.padded ? 0.0f : unset) << i << "," << j;
    }
    for (std::uint64_t i = c.left; i < out_rows; ++i)
      for (std::uint64_t j = c.gram ? i : 0; j < right_factor.padded_n; ++j)
        ASSERT_EQ(out[i * ld + j], 0.0f) << i << "," << j;
  }
}

// The 8-bit products are the integer dot products scaled by both rows'
// scales, exactly: a row set's products with itself (upper) and two row
// sets' (all), sizes on and off the 16 / 32 grid, rows gathered in a
// shuffled order, widths of one and several 64-byte lines, packed over the
// previous case's buffers. The padding holds zeros.
TEST(ByteProducts, AreTheScaledIntegerProducts) {
  VELNOR_SKIP_UNLESS_RUNS(byte_products_available(), "8-bit products");
  struct Case {
    std::uint64_t left, right, width;  // right == 0: the left rows' own products, upper
  };
  const Case cases[] = {{70, 0, 128}, {1, 0, 64}, {33, 50, 384}, {5, 0, 64}, {96, 17, 192}, {40, 40, 64}};
  ByteRows left, right;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.left << " x " << c.right << " rows of " << c.width << " bytes");
    const bool gram = c.right == 0;
    const std::uint64_t base_n = c.left + c.right + 9;
    ChaCha8 rng(c.left * 7 + c.width);
    std::vector<std::int8_t> rows(base_n * c.width);
    for (std::int8_t& v : rows) v = static_cast<std::int8_t>(rng.next_u64() % 256 - 128);
    std::vector<float> scales(base_n);
    for (float& sc : scales) sc = 0.01f + static_cast<float>(rng.next_u64() % 1000) * 1e-4f;
    std::vector<std::uint32_t> ids(base_n);
    std::iota(ids.begin(), ids.end(), 0u);
    rng.shuffle(std::span<std::uint32_t>(ids));
    const std::span<const std::uint32_t> left_ids(ids.data(), c.left);
    const std::span<const std::uint32_t> right_ids =
        gram ? left_ids : std::span<const std::uint32_t>(ids.data() + c.left, c.right);

    if (gram) {
      pack_byte_rows(rows.data(), c.width, scales.data(), left_ids, TileSide::kBoth, left);
    } else {
      pack_byte_rows(rows.data(), c.width, scales.data(), left_ids, TileSide::kLeft, left);
      pack_byte_rows(rows.data(), c.width, scales.data(), right_ids, TileSide::kRight, right);
    }
    const ByteRows& right_factor = gram ? left : right;
    const float unset = -12345.0f;
    const std::uint64_t ld = right_factor.padded_n + 16;
    CacheLineVector<float> out(left.padded_n * ld, unset);
    byte_products(left, right_factor, out.data(), ld, gram);
    for (std::uint64_t i = 0; i < left.padded_n; ++i)
      for (std::uint64_t j = gram ? i - i % kTilePadding : 0; j < ld; ++j) {
        if (j >= right_factor.padded_n) {
          ASSERT_EQ(out[i * ld + j], unset) << i << "," << j;
        } else if (i >= left_ids.size() || j >= right_ids.size()) {
          ASSERT_EQ(out[i * ld + j], 0.0f) << i << "," << j;
        } else {
          std::int32_t dot = 0;
          for (std::uint64_t t = 0; t < c.width; ++t)
            dot += std::int32_t{rows[left_ids[i] * c.width + t]} * rows[right_ids[j] * c.width + t];
          ASSERT_EQ(out[i * ld + j], scales[left_ids[i]] * scales[right_ids[j]] * static_cast<float>(dot))
              << i << "," << j;
        }
      }
  }
}

}  // namespace
}  // namespace velnor
