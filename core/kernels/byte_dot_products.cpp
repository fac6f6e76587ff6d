#include "core/kernels/byte_dot_products.hpp"

#include <cstring>

#include "core/base/error.hpp"
#include "core/kernels/simd.hpp"

namespace velnor {

#if defined(__x86_64__)

namespace {

constexpr std::uint64_t kBlockRows = 8;      // left rows one step computes
constexpr std::uint64_t kGroupRows = 16;     // right rows a block of the right factor holds
constexpr std::uint64_t kBlockColumns = 2 * kGroupRows;  // right rows one step computes

// The dot products of kBlockRows left rows at `a` (`width` bytes apart) with
// the two blocks of 16 right rows at `b` and `b + right_block`, into
// sums[r][h] (lanes: the block's rows).
//
// The instruction multiplies unsigned bytes by signed ones: the left bytes
// are packed with their sign bit flipped (each plus 128), which adds 128
// times the sum of the right row's bytes to every sum, taken off by the
// caller. Sums of up to 65,536 bytes stay within 32 bits either way.
__attribute__((target("avx512f,avx512bw,avx512vnni"), always_inline)) inline void dot_block(
    const std::int8_t* a, std::uint64_t width, const std::int8_t* b, std::uint64_t right_block,
    __m512i (&sums)[kBlockRows][2]) {
#pragma GCC unroll 8
  for (std::uint64_t r = 0; r < kBlockRows; ++r) sums[r][0] = sums[r][1] = _mm512_setzero_si512();
  // Group g (four bytes) of the 16 rows of a block lies at g * 64.
  for (std::uint64_t g = 0; g < width / 4; ++g) {
    const __m512i b0 = _mm512_loadu_si512(b + g * 64);
    const __m512i b1 = _mm512_loadu_si512(b + right_block + g * 64);
#pragma GCC unroll 8
    for (std::uint64_t r = 0; r < kBlockRows; ++r) {
      std::int32_t group;
      std::memcpy(&group, a + r * width + g * 4, sizeof group);
      const __m512i left = _mm512_set1_epi32(group);
      sums[r][0] = _mm512_dpbusd_epi32(sums[r][0], left, b0);
      sums[r][1] = _mm512_dpbusd_epi32(sums[r][1], left, b1);
    }
  }
}

__attribute__((target("avx512f,avx512bw,avx512vnni"))) void products(const ByteRows& left,
                                                                     const ByteRows& right,
                                                                     float* out, std::uint64_t ld,
                                                                     bool upper) {
  const std::uint64_t width = left.width, right_block = width * kGroupRows;
  __m512i sums[kBlockRows][2];
  for (std::uint64_t i = 0; i < left.padded_n; i += kBlockRows) {
    for (std::uint64_t j = upper ? i / kBlockColumns * kBlockColumns : 0; j < right.padded_n;
         j += kBlockColumns) {
      dot_block(left.left.data() + i * width, width,
                right.right.data() + (j / kGroupRows) * right_block, right_block, sums);
      // 128 times each right row's byte sum, which the flipped left bytes added.
      const __m512i offset_lo = _mm512_slli_epi32(_mm512_loadu_si512(right.sums.data() + j), 7);
      const __m512i offset_hi =
          _mm512_slli_epi32(_mm512_loadu_si512(right.sums.data() + j + kGroupRows), 7);
      const __m512 right_lo = _mm512_loadu_ps(right.scales.data() + j);
      const __m512 right_hi = _mm512_loadu_ps(right.scales.data() + j + kGroupRows);
      for (std::uint64_t r = 0; r < kBlockRows; ++r) {
        // Scaled as on the tile unit: (left scale * right scale) * sum.
        const __m512 left_scale = _mm512_set1_ps(left.scales[i + r]);
        const __m512 lo = _mm512_cvtepi32_ps(_mm512_sub_epi32(sums[r][0], offset_lo));
        const __m512 hi = _mm512_cvtepi32_ps(_mm512_sub_epi32(sums[r][1], offset_hi));
        float* o = out + (i + r) * ld + j;
        _mm512_storeu_ps(o, _mm512_mul_ps(_mm512_mul_ps(left_scale, right_lo), lo));
        _mm512_storeu_ps(o + kGroupRows, _mm512_mul_ps(_mm512_mul_ps(left_scale, right_hi), hi));
      }
    }
  }
}

}  // namespace

void byte_products_vnni(const ByteRows& left, const ByteRows& right, float* out, std::uint64_t ld,
                        bool upper) {
  static_assert(kTilePadding % kBlockColumns == 0 && kTilePadding % kBlockRows == 0,
                "padded rows hold whole steps");
  products(left, right, out, ld, upper);
}

#else

void byte_products_vnni(const ByteRows&, const ByteRows&, float*, std::uint64_t, bool) {
  VELNOR_ASSERT(false, "8-bit products on VNNI need x86-64");
}

#endif

#if defined(__aarch64__)

namespace {

constexpr std::uint64_t kSdotRows = 4;     // left rows one step computes
constexpr std::uint64_t kSdotColumns = 16;  // right rows one step computes: one block

// The dot products of 4 left rows at `a` (`width` bytes apart) with the
// block of 16 right rows at `b`, into sums[r][q] (lanes: rows 4q .. 4q + 3
// of the block). Group g (four bytes) of the block's rows lies at g * 64;
// each step reads four groups of the left rows and multiplies each, from its
// lane, with the block's four quarters of that group.
__attribute__((target("arch=armv8.2-a+dotprod"))) void sdot_block(const std::int8_t* a,
                                                                   std::uint64_t width,
                                                                   const std::int8_t* b,
                                                                   int32x4_t (&sums)[kSdotRows][4]) {
  for (std::uint64_t r = 0; r < kSdotRows; ++r)
    for (int q = 0; q < 4; ++q) sums[r][q] = vdupq_n_s32(0);
  for (std::uint64_t g = 0; g < width / 4; g += 4) {
    int8x16_t left[kSdotRows];
    for (std::uint64_t r = 0; r < kSdotRows; ++r) left[r] = vld1q_s8(a + r * width + g * 4);
    const std::int8_t* group = b + g * 64;
#define VELNOR_SDOT_GROUP(lane)                                                          \
    for (int q = 0; q < 4; ++q) {                                                        \
      const int8x16_t quarter = vld1q_s8(group + (lane) * 64 + q * 16);                  \
      for (std::uint64_t r = 0; r < kSdotRows; ++r)                                      \
        sums[r][q] = vdotq_laneq_s32(sums[r][q], quarter, left[r], lane);                \
    }
    VELNOR_SDOT_GROUP(0)
    VELNOR_SDOT_GROUP(1)
    VELNOR_SDOT_GROUP(2)
    VELNOR_SDOT_GROUP(3)
#undef VELNOR_SDOT_GROUP
  }
}

}  // namespace

void byte_products_sdot(const ByteRows& left, const ByteRows& right, float* out, std::uint64_t ld,
                        bool upper) {
  static_assert(kTilePadding % kSdotColumns == 0 && kTilePadding % kSdotRows == 0,
                "padded rows hold whole steps");
  const std::uint64_t width = left.width, right_block = width * kSdotColumns;
  int32x4_t sums[kSdotRows][4];
  for (std::uint64_t i = 0; i < left.padded_n; i += kSdotRows) {
    for (std::uint64_t j = upper ? i / kTilePadding * kTilePadding : 0; j < right.padded_n;
         j += kSdotColumns) {
      sdot_block(left.left.data() + i * width, width, right.right.data() + (j / kSdotColumns) * right_block,
                 sums);
      for (std::uint64_t r = 0; r < kSdotRows; ++r) {
        // Scaled as on the tile unit: (left scale * right scale) * sum.
        const float32x4_t left_scale = vdupq_n_f32(left.scales[i + r]);
        float* o = out + (i + r) * ld + j;
        for (int q = 0; q < 4; ++q) {
          const float32x4_t scale = vmulq_f32(left_scale, vld1q_f32(right.scales.data() + j + q * 4));
          vst1q_f32(o + q * 4, vmulq_f32(scale, vcvtq_f32_s32(sums[r][q])));
        }
      }
    }
  }
}

#else

void byte_products_sdot(const ByteRows&, const ByteRows&, float*, std::uint64_t, bool) {
  VELNOR_ASSERT(false, "8-bit products on SDOT need aarch64");
}

#endif

}  // namespace velnor
