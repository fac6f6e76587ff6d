#include "core/kernels/rounded_join_rows.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/cpu.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/kernels/row_sums.hpp"
#include "core/kernels/simd.hpp"

namespace velnor::knn {

namespace {

constexpr std::uint64_t kLanes = 64;              // bytes of one 512-bit vector
constexpr std::uint64_t kWidest = 65536;          // widest rows whose sums fit 32 bits
constexpr std::uint64_t kCentreSample = 4096;     // rows whose mean centres them all
constexpr float kSteps = 127.0f;                  // a row's largest value, in steps

#if defined(__x86_64__)

// row - centre over the first min(16, d - k) values from k on (none past d),
// the other lanes zero.
__attribute__((target("avx512f"))) __m512 centred_at(const float* row, const float* centre,
                                                   std::uint64_t d, std::uint64_t k) {
  const __mmask16 m =
      k >= d ? __mmask16(0) : d - k >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (d - k)) - 1);
  return _mm512_sub_ps(_mm512_maskz_loadu_ps(m, row + k), _mm512_maskz_loadu_ps(m, centre + k));
}

// Rounds row - centre (d values) to steps of max|row - centre| / 127 into
// `out` (width bytes, zero past d); returns the step, the sum of the rounded
// values and the sum of their squares.
__attribute__((target("avx512f,avx512bw"))) float round_row(const float* row,
                                                          const float* centre, std::uint64_t d,
                                                          std::uint64_t width, std::int8_t* out,
                                                          std::int32_t& sum, std::int32_t& squares) {
  __m512 largest = _mm512_setzero_ps();
  for (std::uint64_t k = 0; k < d; k += 16)
    largest = _mm512_max_ps(largest, _mm512_abs_ps(centred_at(row, centre, d, k)));
  const float top = _mm512_reduce_max_ps(largest);
  const float step = top > 0.0f ? top / kSteps : 1.0f;
  const __m512 inverse = _mm512_set1_ps(1.0f / step);
  __m512i sums = _mm512_setzero_si512(), squared = _mm512_setzero_si512();
  for (std::uint64_t k = 0; k < width; k += 16) {
    // Within +-127 (up to the product's rounding, which saturation absorbs).
    const __m512i q = _mm512_cvtps_epi32(_mm512_mul_ps(centred_at(row, centre, d, k), inverse));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm512_cvtsepi32_epi8(q));
    const __m512i stored = _mm512_cvtepi8_epi32(_mm512_cvtsepi32_epi8(q));
    sums = _mm512_add_epi32(sums, stored);
    squared = _mm512_add_epi32(squared, _mm512_mullo_epi32(stored, stored));
  }
  sum = _mm512_reduce_add_epi32(sums);
  squares = _mm512_reduce_add_epi32(squared);
  return step;
}

// Dot products of row a, its bytes offset by 128 to read as unsigned, with
// four rows: sum((a + 128) * b) over `width` bytes (a multiple of 64).
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void offset_dots_x4(
    const std::int8_t* a, const std::int8_t* const rows[4], std::uint64_t width,
    std::int32_t out[4]) {
  __m512i acc[4];
  for (int r = 0; r < 4; ++r) acc[r] = _mm512_setzero_si512();
  const __m512i offset = _mm512_set1_epi8(static_cast<char>(0x80));
  for (std::uint64_t k = 0; k < width; k += kLanes) {
    const __m512i x = _mm512_xor_si512(_mm512_loadu_si512(a + k), offset);
    for (int r = 0; r < 4; ++r) acc[r] = _mm512_dpbusd_epi32(acc[r], x, _mm512_loadu_si512(rows[r] + k));
  }
  for (int r = 0; r < 4; ++r) out[r] = _mm512_reduce_add_epi32(acc[r]);
}

#elif defined(__aarch64__)

// row - centre over the four values from k on (none past d), the other
// lanes zero.
inline float32x4_t centred_at(const float* row, const float* centre, std::uint64_t d,
                              std::uint64_t k) {
  if (k + 4 <= d) return vsubq_f32(vld1q_f32(row + k), vld1q_f32(centre + k));
  float values[4] = {};
  for (std::uint64_t t = 0; k + t < d && t < 4; ++t) values[t] = row[k + t] - centre[k + t];
  return vld1q_f32(values);
}

// round_row on NEON: the same steps, roundings (to nearest, ties to even)
// and saturation, so the same bytes.
float round_row_neon(const float* row, const float* centre, std::uint64_t d, std::uint64_t width,
                     std::int8_t* out, std::int32_t& sum, std::int32_t& squares) {
  float32x4_t largest = vdupq_n_f32(0.0f);
  for (std::uint64_t k = 0; k < d; k += 4)
    largest = vmaxq_f32(largest, vabsq_f32(centred_at(row, centre, d, k)));
  const float top = vmaxvq_f32(largest);
  const float step = top > 0.0f ? top / kSteps : 1.0f;
  const float32x4_t inverse = vdupq_n_f32(1.0f / step);
  int32x4_t sums = vdupq_n_s32(0), squared = vdupq_n_s32(0);
  const auto steps = [&](std::uint64_t k) {  // four values, saturated to 16 bits
    return vqmovn_s32(vcvtnq_s32_f32(vmulq_f32(centred_at(row, centre, d, k), inverse)));
  };
  for (std::uint64_t k = 0; k < width; k += 16) {
    const int16x8_t low = vcombine_s16(steps(k), steps(k + 4));
    const int16x8_t high = vcombine_s16(steps(k + 8), steps(k + 12));
    const int8x16_t stored = vcombine_s8(vqmovn_s16(low), vqmovn_s16(high));
    vst1q_s8(out + k, stored);
    sums = vpadalq_s16(sums, vmovl_s8(vget_low_s8(stored)));
    sums = vpadalq_s16(sums, vmovl_high_s8(stored));
    // A square of a byte fits 16 bits (at most 128 * 128).
    squared = vpadalq_s16(squared, vmull_s8(vget_low_s8(stored), vget_low_s8(stored)));
    squared = vpadalq_s16(squared, vmull_high_s8(stored, stored));
  }
  sum = vaddvq_s32(sums);
  squares = vaddvq_s32(squared);
  return step;
}

// Dot products of row a with four rows: sum(a * b) over `width` bytes (a
// multiple of 16), by the 8-bit dot product instruction.
__attribute__((target("arch=armv8.2-a+dotprod"))) void dots_x4_neon(
    const std::int8_t* a, const std::int8_t* const rows[4], std::uint64_t width,
    std::int32_t out[4]) {
  const std::int8_t *b0 = rows[0], *b1 = rows[1], *b2 = rows[2], *b3 = rows[3];
  int32x4_t acc0 = vdupq_n_s32(0), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  for (std::uint64_t k = 0; k < width; k += 16) {
    const int8x16_t x = vld1q_s8(a + k);
    acc0 = vdotq_s32(acc0, x, vld1q_s8(b0 + k));
    acc1 = vdotq_s32(acc1, x, vld1q_s8(b1 + k));
    acc2 = vdotq_s32(acc2, x, vld1q_s8(b2 + k));
    acc3 = vdotq_s32(acc3, x, vld1q_s8(b3 + k));
  }
  out[0] = vaddvq_s32(acc0);
  out[1] = vaddvq_s32(acc1);
  out[2] = vaddvq_s32(acc2);
  out[3] = vaddvq_s32(acc3);
}

#endif

// One variant: how a row is rounded, and the dot products of a row with four
// rows, sum((a + offset) * b) (the caller takes offset * sum(b) off).
struct JoinKernels {
  float (*round)(const float* row, const float* centre, std::uint64_t d, std::uint64_t width,
                 std::int8_t* out, std::int32_t& sum, std::int32_t& squares) = nullptr;
  void (*dots)(const std::int8_t* a, const std::int8_t* const rows[4], std::uint64_t width,
               std::int32_t out[4]) = nullptr;
  std::int32_t offset = 0;
};

// The variant this processor runs (none without 8-bit dot products).
const JoinKernels& join_kernels() {
  static const JoinKernels kernels = [] {
#if defined(__x86_64__)
    if (cpu_has_avx512()) return JoinKernels{round_row, offset_dots_x4, 128};
#elif defined(__aarch64__)
    if (cpu_has_neon_dotprod()) return JoinKernels{round_row_neon, dots_x4_neon, 0};
#endif
    return JoinKernels{};
  }();
  return kernels;
}

}  // namespace

bool RoundedJoinRows::available(std::uint64_t d) {
  return join_kernels().round != nullptr && d <= kWidest;
}

RoundedJoinRows::RoundedJoinRows(const OrderedRows& rows)
    : rows_(rows.n(), (std::max<std::uint64_t>(rows.d(), 1) + kLanes - 1) / kLanes * kLanes) {
  VELNOR_ASSERT(available(rows.d()), "rounded join rows need 8-bit dot products");
  const std::uint64_t n = rows.n(), d = rows.d();
  // The rows are centred on the mean of an evenly spaced sample of them: a
  // centre near the middle of the rows is what keeps the steps small, and
  // the sample reads a sliver of the rows instead of all on one thread.
  const std::uint64_t step = std::max<std::uint64_t>(1, n / kCentreSample);
  std::vector<float> mean(d, 0.0f);
  std::uint64_t sampled = 0;
  for (std::uint64_t v = 0; v < n; v += step, ++sampled) add_row(mean.data(), rows.row(v), d);
  divide_by_count(mean.data(), d, std::max<std::uint64_t>(sampled, 1));
  scales_.resize(n);
  sums_.resize(n);
  norms_.resize(n);
  const auto round = join_kernels().round;
  parallel_for(
      n,
      [&](std::size_t v) {
        rows.prefetch_ahead(v, n);
        std::int32_t squares = 0;
        scales_[v] = round(rows.row(v), mean.data(), d, rows_.stride, rows_.row(v), sums_[v],
                           squares);
        norms_[v] = scales_[v] * scales_[v] * static_cast<float>(squares);
      },
      {.chunk = 1024});
}

void RoundedJoinRows::sq_l2(std::uint32_t a, const std::uint32_t* others, std::size_t count,
                            float* out) const {
  const JoinKernels& kernels = join_kernels();
  const std::int8_t* row_a = rows_.row(a);
  in_fours(rows_.view(), others, count, [&](std::size_t j, const std::int8_t* const group[4]) {
    std::int32_t dots[4];
    kernels.dots(row_a, group, rows_.stride, dots);
    for (std::size_t r = 0; r < 4 && j + r < count; ++r) {
      const std::uint32_t b = others[j + r];
      const float dot =
          scales_[a] * scales_[b] * static_cast<float>(dots[r] - kernels.offset * sums_[b]);
      out[j + r] = std::max((norms_[a] + norms_[b]) - 2.0f * dot, 0.0f);
    }
  });
}

}  // namespace velnor::knn
