#include "core/kernels/half_rows.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/base/cpu.hpp"
#include "core/kernels/simd.hpp"

namespace velnor {

namespace {

// The largest |value| a scaled row may hold: far inside the half range
// (65504), so rounding never overflows.
constexpr float kHalfTarget = 16384.0f;

using Eight = void (*)(const float*, const std::uint16_t* const[8], std::uint64_t, float[8]);
using One = float (*)(const float*, const std::uint16_t*, std::uint64_t);

// The products of q with eight rows at once and with one row, of the widest
// variant the processor runs.
struct Kernels {
  Eight eight;
  One one;
};

#if defined(__x86_64__)

__attribute__((target("f16c"))) std::uint16_t to_half(float v) { return _cvtss_sh(v, 0); }
__attribute__((target("f16c"))) float from_half(std::uint16_t h) { return _cvtsh_ss(h); }

__attribute__((target("avx2,fma,f16c"))) float horizontal_sum(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

// Products of q with eight rows of codes: eight independent chains keep the
// converter and the adders busy. Each row's chain is its own, so a row's
// product does not depend on the rows beside it.
__attribute__((target("avx2,fma,f16c"))) void dots8_avx2(const float* q,
                                                        const std::uint16_t* const codes[8],
                                                        std::uint64_t d, float out[8]) {
  __m256 acc[8];
  for (int r = 0; r < 8; ++r) acc[r] = _mm256_setzero_ps();
  std::uint64_t k = 0;
  for (; k + 8 <= d; k += 8) {
    const __m256 x = _mm256_loadu_ps(q + k);
    for (int r = 0; r < 8; ++r) {
      const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes[r] + k));
      acc[r] = _mm256_fmadd_ps(_mm256_cvtph_ps(h), x, acc[r]);
    }
  }
  for (int r = 0; r < 8; ++r) {
    float s = horizontal_sum(acc[r]);
    for (std::uint64_t t = k; t < d; ++t) s += q[t] * from_half(codes[r][t]);
    out[r] = s;
  }
}

// The same with sixteen codes per step where AVX-512 is there.
__attribute__((target("avx512f"))) void dots8_avx512(const float* q,
                                                    const std::uint16_t* const codes[8],
                                                    std::uint64_t d, float out[8]) {
  __m512 acc[8];
  for (int r = 0; r < 8; ++r) acc[r] = _mm512_setzero_ps();
  std::uint64_t k = 0;
  for (; k + 16 <= d; k += 16) {
    const __m512 x = _mm512_loadu_ps(q + k);
    for (int r = 0; r < 8; ++r) {
      const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes[r] + k));
      acc[r] = _mm512_fmadd_ps(_mm512_cvtph_ps(h), x, acc[r]);
    }
  }
  for (int r = 0; r < 8; ++r) {
    float s = _mm512_reduce_add_ps(acc[r]);
    for (std::uint64_t t = k; t < d; ++t) s += q[t] * from_half(codes[r][t]);
    out[r] = s;
  }
}

__attribute__((target("avx2,fma,f16c"))) float dot1_avx2(const float* q,
                                                        const std::uint16_t* codes,
                                                        std::uint64_t d) {
  __m256 acc = _mm256_setzero_ps();
  std::uint64_t k = 0;
  for (; k + 8 <= d; k += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + k));
    acc = _mm256_fmadd_ps(_mm256_cvtph_ps(h), _mm256_loadu_ps(q + k), acc);
  }
  float s = horizontal_sum(acc);
  for (; k < d; ++k) s += q[k] * from_half(codes[k]);
  return s;
}

Kernels pick_kernels() {
  return {widest_kernel<Eight>({{cpu_has_avx512(), dots8_avx512}}, dots8_avx2), dot1_avx2};
}

#elif defined(__aarch64__)

// Conversions to and from half precision, to nearest with ties to even.
std::uint16_t to_half(float v) { return std::bit_cast<std::uint16_t>(static_cast<__fp16>(v)); }
float from_half(std::uint16_t h) { return static_cast<float>(std::bit_cast<__fp16>(h)); }

// Eight codes widened to float32, as two halves.
inline float32x4_t low_half(uint16x8_t h) {
  return vcvt_f32_f16(vreinterpret_f16_u16(vget_low_u16(h)));
}
inline float32x4_t high_half(uint16x8_t h) { return vcvt_high_f32_f16(vreinterpretq_f16_u16(h)); }

// Products of q with eight rows of codes, eight codes a step: sixteen
// independent chains, each row's its own.
void dots8_neon(const float* q, const std::uint16_t* const codes[8], std::uint64_t d,
                float out[8]) {
  float32x4_t low[8], high[8];
  for (int r = 0; r < 8; ++r) low[r] = high[r] = vdupq_n_f32(0.0f);
  std::uint64_t k = 0;
  for (; k + 8 <= d; k += 8) {
    const float32x4_t x0 = vld1q_f32(q + k), x1 = vld1q_f32(q + k + 4);
    for (int r = 0; r < 8; ++r) {
      const uint16x8_t h = vld1q_u16(codes[r] + k);
      low[r] = vfmaq_f32(low[r], low_half(h), x0);
      high[r] = vfmaq_f32(high[r], high_half(h), x1);
    }
  }
  for (int r = 0; r < 8; ++r) {
    float s = vaddvq_f32(vaddq_f32(low[r], high[r]));
    for (std::uint64_t t = k; t < d; ++t) s += q[t] * from_half(codes[r][t]);
    out[r] = s;
  }
}

float dot1_neon(const float* q, const std::uint16_t* codes, std::uint64_t d) {
  float32x4_t low = vdupq_n_f32(0.0f), high = low;
  std::uint64_t k = 0;
  for (; k + 8 <= d; k += 8) {
    const uint16x8_t h = vld1q_u16(codes + k);
    low = vfmaq_f32(low, low_half(h), vld1q_f32(q + k));
    high = vfmaq_f32(high, high_half(h), vld1q_f32(q + k + 4));
  }
  float s = vaddvq_f32(vaddq_f32(low, high));
  for (; k < d; ++k) s += q[k] * from_half(codes[k]);
  return s;
}

Kernels pick_kernels() { return {dots8_neon, dot1_neon}; }

#endif

}  // namespace

bool HalfRows::supported() { return cpu_has_avx2() || cpu_has_neon(); }

HalfRows HalfRows::of(const float* rows, std::uint64_t count, std::uint64_t d) {
  HalfRows half;
#if defined(__x86_64__) || defined(__aarch64__)
  if (!supported()) return half;
  half.count = count;
  half.d = d;
  half.codes = EncodedBlock<std::uint16_t>(count, d);
  half.scale.resize(count);
  half.error.resize(count);
  for (std::uint64_t p = 0; p < count; ++p) {
    const float* row = rows + p * d;
    float largest = 0.0f;
    for (std::uint64_t k = 0; k < d; ++k) largest = std::max(largest, std::fabs(row[k]));
    // A power of two, so dividing by it and multiplying back are exact (for
    // rows far from the ends of the f32 range).
    int exponent = 0;
    if (largest > 0.0f && std::isfinite(largest)) {
      exponent = std::ilogb(largest) - std::ilogb(kHalfTarget);
    }
    const float scale = std::ldexp(1.0f, exponent);
    double error = 0.0;
    for (std::uint64_t k = 0; k < d; ++k) {
      const std::uint16_t code = to_half(std::ldexp(row[k], -exponent));
      half.codes.row(p)[k] = code;
      const double diff = double{row[k]} - double{scale} * double{from_half(code)};
      error += diff * diff;
    }
    half.scale[p] = scale;
    half.error[p] = std::sqrt(error) * (1.0 + 0x1p-30);
    half.largest_error = std::max(half.largest_error, half.error[p]);
  }
#else
  (void)rows;
  (void)count;
  (void)d;
#endif
  return half;
}

void HalfRows::dots(const float* q, float* out) const { dots_of(q, nullptr, count, out); }

void HalfRows::dots_of(const float* q, const std::uint32_t* rows, std::uint64_t n,
                       float* out) const {
#if defined(__x86_64__) || defined(__aarch64__)
  static const Kernels kernels = pick_kernels();
  // Rows below `grouped` are measured eight at a time by dots(), the rest
  // one by one: each row takes the same kernel here, so the same bits.
  const std::uint64_t grouped = count / 8 * 8;
  const auto row_of = [&](std::uint64_t j) -> std::uint64_t { return rows ? rows[j] : j; };
  const std::uint16_t* group[8];
  std::uint64_t slot[8];
  std::uint64_t filled = 0;
  const auto flush = [&] {
    if (filled == 0) return;
    for (std::uint64_t r = filled; r < 8; ++r) group[r] = group[filled - 1];
    float found[8];
    kernels.eight(q, group, d, found);
    for (std::uint64_t r = 0; r < filled; ++r) out[slot[r]] = found[r] * scale[row_of(slot[r])];
    filled = 0;
  };
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t p = row_of(j);
    if (p < grouped) {
      group[filled] = codes.row(p);
      slot[filled++] = j;
      if (filled == 8) flush();
    } else {
      out[j] = kernels.one(q, codes.row(p), d) * scale[p];
    }
  }
  flush();
#else
  (void)q;
  (void)rows;
  (void)n;
  (void)out;
#endif
}

}  // namespace velnor
