/*
 * Converts float32 rows to bfloat16 and measures squared distances from a float32 query to four
 * bfloat16 rows at once. round_rows splits the rows into blocks of 1024 for parallel_for;
 * round_values rounds each block with AVX-512 where the processor has it and finishes the rest
 * with the scalar to_bfloat16. rounded_sq_l2_x4 picks one distance kernel on its first call and
 * keeps it. Every kernel widens a bfloat16 to float32 by moving its 16 bits to the top of a 32-bit
 * word, subtracts, and sums the squares per row.
 */
#include "core/kernels/rounded_rows.hpp"

#include <algorithm>

#include "core/kernels/bfloat16.hpp"
#include "core/base/cpu.hpp"
#include "core/base/parallel.hpp"
#include "core/kernels/simd.hpp"

namespace velnor {

namespace {

// The scalar term for the dimensions past the last full vector, so the vector variants finish
// their tails the same way as the plain loop.
inline float square_diff(float x, std::uint16_t rounded) {
  const float t = x - from_bfloat16(rounded);
  return t * t;
}

// The variants differ only in the order of their sums; each row's sum is a
// chain of its own.
void rounded_x4_plain(const float* query, const std::uint16_t* const rows[4], std::size_t d,
                      float out[4]) {
  for (int r = 0; r < 4; ++r) {
    float s = 0.0f;
    for (std::size_t k = 0; k < d; ++k) s += square_diff(query[k], rows[r][k]);
    out[r] = s;
  }
}

#if defined(__x86_64__)

__attribute__((target("avx2,fma"))) void rounded_x4_avx2(const float* query,
                                                         const std::uint16_t* const rows[4],
                                                         std::size_t d, float out[4]) {
  __m256 acc[4];
  for (int r = 0; r < 4; ++r) acc[r] = _mm256_setzero_ps();
  std::size_t k = 0;
  for (; k + 8 <= d; k += 8) {
    const __m256 x = _mm256_loadu_ps(query + k);
    for (int r = 0; r < 4; ++r) {
      const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + k));
      // Zero-extending each 16-bit value and shifting it left by 16 gives the float32 whose upper
      // half is the bfloat16, which is exactly its value.
      const __m256 y = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), 16));
      const __m256 t = _mm256_sub_ps(x, y);
      acc[r] = _mm256_fmadd_ps(t, t, acc[r]);
    }
  }
  for (int r = 0; r < 4; ++r) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, acc[r]);
    // The eight lanes reduce as a fixed pairwise tree, and only then are the tail dimensions added
    // one at a time (3 of them when d = 19).
    float s = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
              ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    for (std::size_t t = k; t < d; ++t) s += square_diff(query[t], rows[r][t]);
    out[r] = s;
  }
}

__attribute__((target("avx512f"))) void rounded_x4_avx512(const float* query,
                                                          const std::uint16_t* const rows[4],
                                                          std::size_t d, float out[4]) {
  __m512 acc[4];
  for (int r = 0; r < 4; ++r) acc[r] = _mm512_setzero_ps();
  std::size_t k = 0;
  for (; k + 16 <= d; k += 16) {
    const __m512 x = _mm512_loadu_ps(query + k);
    for (int r = 0; r < 4; ++r) {
      const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + k));
      const __m512 y = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
      const __m512 t = _mm512_sub_ps(x, y);
      acc[r] = _mm512_fmadd_ps(t, t, acc[r]);
    }
  }
  for (int r = 0; r < 4; ++r) {
    float s = _mm512_reduce_add_ps(acc[r]);
    for (std::size_t t = k; t < d; ++t) s += square_diff(query[t], rows[r][t]);
    out[r] = s;
  }
}

// to_bfloat16 of sixteen values at a time: add just under half a unit of
// the last kept place, plus its low bit (ties to even), and keep the upper
// half; NaNs keep their upper half, made quiet.
// Returns how many values it rounded: all but the last count % 16.
__attribute__((target("avx512f"))) std::uint64_t round_values_avx512(const float* values,
                                                                     std::uint64_t count,
                                                                     std::uint16_t* out) {
  // 0x7FFF is just under half of the 65536 units the lower half spans, and adding the upper half's
  // low bit makes it exactly half for odd values. So a tie (lower half 0x8000) sums to 0xFFFF and
  // stays put when the upper half is even, but carries into it when odd: ties go to even.
  const __m512i half_unit = _mm512_set1_epi32(0x7FFF), low_bit = _mm512_set1_epi32(1);
  // 0x0040 is the top mantissa bit of a bfloat16, the bit that makes a NaN quiet.
  const __m512i quiet = _mm512_set1_epi32(0x0040);
  std::uint64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m512 v = _mm512_loadu_ps(values + i);
    const __m512i x = _mm512_castps_si512(v);
    const __m512i upper = _mm512_srli_epi32(x, 16);
    const __m512i bias = _mm512_add_epi32(half_unit, _mm512_and_si512(upper, low_bit));
    __m512i rounded = _mm512_srli_epi32(_mm512_add_epi32(x, bias), 16);
    // Comparing a value with itself is unordered only for NaN. Those lanes take the truncated
    // upper half with the quiet bit instead of the rounded sum, whose carry could turn a NaN with
    // only low bits set into an infinity.
    const __mmask16 nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    rounded = _mm512_mask_or_epi32(rounded, nan, upper, quiet);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvtepi32_epi16(rounded));
  }
  // The caller continues from i with to_bfloat16, so for a count below 16 this returns 0 and the
  // scalar loop rounds everything.
  return i;
}

#elif defined(__aarch64__)

// Eight values a step, as two halves, each row's halves added at the end.
void rounded_x4_neon(const float* query, const std::uint16_t* const rows[4], std::size_t d,
                     float out[4]) {
  float32x4_t low[4], high[4];
  for (int r = 0; r < 4; ++r) low[r] = high[r] = vdupq_n_f32(0.0f);
  std::size_t k = 0;
  // Two accumulators per row, one for dimensions k..k+3 and one for k+4..k+7, so a step covers
  // eight dimensions.
  for (; k + 8 <= d; k += 8) {
    const float32x4_t x0 = vld1q_f32(query + k), x1 = vld1q_f32(query + k + 4);
    for (int r = 0; r < 4; ++r) {
      const uint16x8_t bits = vld1q_u16(rows[r] + k);
      const float32x4_t y0 = vreinterpretq_f32_u32(vshll_n_u16(vget_low_u16(bits), 16));
      const float32x4_t y1 = vreinterpretq_f32_u32(vshll_high_n_u16(bits, 16));
      const float32x4_t t0 = vsubq_f32(x0, y0), t1 = vsubq_f32(x1, y1);
      low[r] = vfmaq_f32(low[r], t0, t0);
      high[r] = vfmaq_f32(high[r], t1, t1);
    }
  }
  for (int r = 0; r < 4; ++r) {
    float s = vaddvq_f32(vaddq_f32(low[r], high[r]));
    for (std::size_t t = k; t < d; ++t) s += square_diff(query[t], rows[r][t]);
    out[r] = s;
  }
}

#endif

void round_values(const float* values, std::uint64_t count, std::uint16_t* out) {
  std::uint64_t i = 0;
#if defined(__x86_64__)
  if (cpu_has_avx512()) i = round_values_avx512(values, count, out);
#endif
  for (; i < count; ++i) out[i] = to_bfloat16(values[i]);
}

using Kernel = void (*)(const float*, const std::uint16_t* const[4], std::size_t, float[4]);

Kernel pick_kernel() {
  return widest_kernel<Kernel>({
#if defined(__x86_64__)
                                   {cpu_has_avx512(), rounded_x4_avx512},
                                   {cpu_has_avx2(), rounded_x4_avx2},
#elif defined(__aarch64__)
                                   {cpu_has_neon(), rounded_x4_neon},
#endif
                               },
                               rounded_x4_plain);
}

}  // namespace

HugeVector<std::uint16_t> round_rows(const float* rows, std::uint64_t n, std::uint64_t d) {
  HugeVector<std::uint16_t> out(n * d);
  constexpr std::uint64_t kRowsPerTask = 1024;
  // Rows are row-major, so a block of rows is one contiguous run of values. With n = 2500 and d =
  // 3 there are 3 blocks, and the last covers values 6144 to 7500; the ranges never overlap, so
  // the tasks write disjoint parts of out.
  parallel_for((n + kRowsPerTask - 1) / kRowsPerTask, [&](std::size_t block) {
    const std::uint64_t begin = block * kRowsPerTask * d;
    const std::uint64_t end = std::min(n, (block + 1) * kRowsPerTask) * d;
    round_values(rows + begin, end - begin, out.data() + begin);
  });
  return out;
}

void rounded_sq_l2_x4(const float* query, const std::uint16_t* const rows[4], std::size_t d,
                      float out[4]) {
  // A function-local static is initialised once, even when first calls come from several threads
  // at the same time.
  static const Kernel kernel = pick_kernel();
  kernel(query, rows, d, out);
}

}  // namespace velnor
