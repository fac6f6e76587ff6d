/*
 * Trains an 8-bit code per dimension from the rows' minimum and maximum, encodes every value to
 * one byte, and estimates squared distances as a weighted sum over code differences. The
 * constructor makes two passes: the first finds each dimension's bounds, and the second encodes
 * against them. The squared step of each dimension is kept as the weight of its term. The scalar,
 * AVX2 and NEON variants build each term, fill eight lane sums, combine them and add the tail in
 * one fixed order of operations. The vector variants are chosen once, when this file's
 * namespace-scope constants are initialised.
 */
#include "core/kernels/sq8.hpp"

#include "core/base/cpu.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/kernels/simd.hpp"

namespace velnor {

namespace {

// Nearest integer, halves away from zero: 0.49999997 is the largest f32 below
// one half, so a quotient such as 127.49999 does not round up.
inline float round_half_away(float q) { return std::trunc(q + std::copysign(0.49999997f, q)); }

inline std::uint8_t encode(float x, float lo, float scale) {
  // Worked: lo = 0 and hi = 2.55 give a scale near 0.01, so x = 0.5 lands on about step 50. x = lo
  // gives 0 and x = hi gives a quotient near 255; the clamp below keeps every result within
  // 0..255.
  const float rounded = round_half_away((x - lo) / scale);
  // Clamp in this order so that a NaN quotient becomes 0.
  const float clamped = std::min(255.0f, std::max(0.0f, rounded));
  // The clamped value is a whole number in 0..255, so the conversion is exact.
  return static_cast<std::uint8_t>(clamped);
}

inline float term(float weight, std::uint8_t a, std::uint8_t b) {
  const float delta = static_cast<float>(a) - static_cast<float>(b);
  return (weight * delta) * delta;
}

inline float combine_lanes(const float a[8]) {
  return (((a[0] + a[1]) + a[2]) + a[3]) + (((a[4] + a[5]) + a[6]) + a[7]);
}

inline float add_tail(float s, const float* w, const std::uint8_t* a, const std::uint8_t* b,
                      std::uint64_t from, std::uint64_t d) {
  for (std::uint64_t t = from; t < d; ++t) s = s + term(w[t], a[t], b[t]);
  return s;
}

float code_dist_scalar(const float* w, const std::uint8_t* a, const std::uint8_t* b,
                       std::uint64_t d) {
  float lanes[8] = {};
  // The largest multiple of 8 not above d: d = 20 gives 16, so two blocks fill the lanes and
  // add_tail takes dimensions 16..19.
  const std::uint64_t blocked = d / 8 * 8;
  for (std::uint64_t t = 0; t < blocked; t += 8) {
    // Lane l takes dimensions l, l + 8, l + 16 and so on, matching a vector register's lanes.
    for (int l = 0; l < 8; ++l) lanes[l] = lanes[l] + term(w[t + l], a[t + l], b[t + l]);
  }
  return add_tail(combine_lanes(lanes), w, a, b, blocked, d);
}

#if defined(__x86_64__)

// Eight codes widened to i32 lanes.
__attribute__((target("avx2"))) inline __m256i load8(const std::uint8_t* p) {
  // Loads only the low 8 bytes and zero-extends them to eight 32-bit lanes, so nothing past the
  // block is read.
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// The eight lane terms of one block. The difference is taken in integers,
// which is exact and equal to the difference of the two bytes as f32.
__attribute__((target("avx2"))) inline __m256 block_terms(__m256 w, __m256i a, __m256i b) {
  // The i32 difference lies within -255..255 and converts to f32 exactly, so it equals the f32
  // difference the scalar term takes. The products then follow the scalar order: weight first,
  // then delta again.
  const __m256 delta = _mm256_cvtepi32_ps(_mm256_sub_epi32(a, b));
  return _mm256_mul_ps(_mm256_mul_ps(w, delta), delta);
}

__attribute__((target("avx2"))) float code_dist_avx2(const float* w, const std::uint8_t* a,
                                                     const std::uint8_t* b, std::uint64_t d) {
  __m256 acc = _mm256_setzero_ps();
  const std::uint64_t blocked = d / 8 * 8;
  for (std::uint64_t t = 0; t < blocked; t += 8) {
    acc = _mm256_add_ps(acc, block_terms(_mm256_loadu_ps(w + t), load8(a + t), load8(b + t)));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  return add_tail(combine_lanes(lanes), w, a, b, blocked, d);
}

// Four independent sums interleaved: one chain alone waits on the adder's
// latency at every block.
__attribute__((target("avx2"))) void code_dist_x4_avx2(const float* w, const std::uint8_t* a,
                                                       const std::uint8_t* const b[4],
                                                       std::uint64_t d, float out[4]) {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                   _mm256_setzero_ps()};
  const std::uint64_t blocked = d / 8 * 8;
  for (std::uint64_t t = 0; t < blocked; t += 8) {
    // The weights and row a's codes are loaded once per block and shared by the four rows.
    const __m256 weight = _mm256_loadu_ps(w + t);
    const __m256i x = load8(a + t);
    for (int r = 0; r < 4; ++r) acc[r] = _mm256_add_ps(acc[r], block_terms(weight, x, load8(b[r] + t)));
  }
  for (int r = 0; r < 4; ++r) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, acc[r]);
    out[r] = add_tail(combine_lanes(lanes), w, a, b[r], blocked, d);
  }
}

#elif defined(__aarch64__)

// The eight lane terms of one block, as two halves (lanes 0-3 and 4-7). The
// difference is taken in integers, exact as with AVX2.
struct Terms {
  float32x4_t low, high;
};

inline Terms block_terms(const float* w, const std::uint8_t* a, const std::uint8_t* b) {
  // The u16 difference wraps when a < b, but read as s16 it is the true difference, because
  // -255..255 fits in 16 bits.
  const int16x8_t delta =
      vreinterpretq_s16_u16(vsubl_u8(vld1_u8(a), vld1_u8(b)));  // a - b, wrapped into 16 bits
  const float32x4_t low = vcvtq_f32_s32(vmovl_s16(vget_low_s16(delta)));
  const float32x4_t high = vcvtq_f32_s32(vmovl_s16(vget_high_s16(delta)));
  return {vmulq_f32(vmulq_f32(vld1q_f32(w), low), low),
          vmulq_f32(vmulq_f32(vld1q_f32(w + 4), high), high)};
}

inline float finish_neon(float32x4_t low, float32x4_t high, const float* w, const std::uint8_t* a,
                         const std::uint8_t* b, std::uint64_t blocked, std::uint64_t d) {
  float lanes[8];
  // Low goes to lanes 0-3 and high to 4-7, the same layout the scalar and AVX2 lanes use before
  // combine_lanes.
  vst1q_f32(lanes, low);
  vst1q_f32(lanes + 4, high);
  return add_tail(combine_lanes(lanes), w, a, b, blocked, d);
}

float code_dist_neon(const float* w, const std::uint8_t* a, const std::uint8_t* b,
                     std::uint64_t d) {
  float32x4_t low = vdupq_n_f32(0.0f), high = low;
  const std::uint64_t blocked = d / 8 * 8;
  for (std::uint64_t t = 0; t < blocked; t += 8) {
    const Terms terms = block_terms(w + t, a + t, b + t);
    low = vaddq_f32(low, terms.low);
    high = vaddq_f32(high, terms.high);
  }
  return finish_neon(low, high, w, a, b, blocked, d);
}

void code_dist_x4_neon(const float* w, const std::uint8_t* a, const std::uint8_t* const b[4],
                       std::uint64_t d, float out[4]) {
  float32x4_t low[4], high[4];
  for (int r = 0; r < 4; ++r) low[r] = high[r] = vdupq_n_f32(0.0f);
  const std::uint64_t blocked = d / 8 * 8;
  for (std::uint64_t t = 0; t < blocked; t += 8) {
    for (int r = 0; r < 4; ++r) {
      const Terms terms = block_terms(w + t, a + t, b[r] + t);
      low[r] = vaddq_f32(low[r], terms.low);
      high[r] = vaddq_f32(high[r], terms.high);
    }
  }
  for (int r = 0; r < 4; ++r) out[r] = finish_neon(low[r], high[r], w, a, b[r], blocked, d);
}

#endif

void code_dist_x4_scalar(const float* w, const std::uint8_t* a, const std::uint8_t* const b[4],
                         std::uint64_t d, float out[4]) {
  // Four separate scalar sums, each the same loop that code_dist_reference runs.
  for (int r = 0; r < 4; ++r) out[r] = code_dist_scalar(w, a, b[r], d);
}

using OneKernel = float (*)(const float*, const std::uint8_t*, const std::uint8_t*, std::uint64_t);
using FourKernel = void (*)(const float*, const std::uint8_t*, const std::uint8_t* const[4],
                            std::uint64_t, float[4]);

// Set during static initialisation of this file, so it is fixed before any Sq8 method here runs.
const OneKernel code_dist_one = widest_kernel<OneKernel>(
    {
#if defined(__x86_64__)
        {cpu_has_avx2(), code_dist_avx2},
#elif defined(__aarch64__)
        {cpu_has_neon(), code_dist_neon},
#endif
    },
    code_dist_scalar);

const FourKernel code_dist_four = widest_kernel<FourKernel>(
    {
#if defined(__x86_64__)
        {cpu_has_avx2(), code_dist_x4_avx2},
#elif defined(__aarch64__)
        {cpu_has_neon(), code_dist_x4_neon},
#endif
    },
    code_dist_x4_scalar);

}  // namespace

Sq8::Sq8(const Dataset& dataset) : dim_(dataset.d()), rows_(dataset.n()) {
  const std::uint64_t n = rows_, d = dim_;
  // Bounds start at +inf and -inf, so the first non-NaN value in a dimension sets both.
  std::vector<float> lo(d, std::numeric_limits<float>::infinity());
  std::vector<float> hi(d, -std::numeric_limits<float>::infinity());
  for (std::uint64_t i = 0; i < n; ++i) {
    const float* row = dataset.row(i);
    for (std::uint64_t t = 0; t < d; ++t) {
      const float x = row[t];
      // Two independent tests: a NaN passes neither and moves no bound.
      if (lo[t] > x) lo[t] = x;
      if (x > hi[t]) hi[t] = x;
    }
  }
  std::vector<float> scale(d);
  for (std::uint64_t t = 0; t < d; ++t) {
    const float range = hi[t] - lo[t];
    // A range over 255 steps maps lo to code 0 and hi to about 255. A dimension that holds one
    // value throughout (range 0) or holds only NaNs (range -inf) gets scale 1; its codes then all
    // come out 0 and its terms vanish.
    scale[t] = range > 0.0f ? range / 255.0f : 1.0f;
  }
  codes_ = EncodedBlock<std::uint8_t>(n, d);
  for (std::uint64_t i = 0; i < n; ++i) {
    const float* row = dataset.row(i);
    std::uint8_t* code = codes_.row(i);
    for (std::uint64_t t = 0; t < d; ++t) code[t] = encode(row[t], lo[t], scale[t]);
  }
  scale_sq_.resize(d);
  // Only the squared step is stored: the step times a code difference estimates the value
  // difference, so its square weights delta squared.
  for (std::uint64_t t = 0; t < d; ++t) scale_sq_[t] = scale[t] * scale[t];
}

float Sq8::code_dist_reference(std::uint64_t i, std::uint64_t j) const {
  check_row(i);
  check_row(j);
  // Always the scalar loop, whatever the processor, as the reference whose order of operations the
  // vector variants follow.
  return code_dist_scalar(scale_sq_.data(), code(i), code(j), dim_);
}

float Sq8::code_dist(std::uint64_t i, std::uint64_t j) const {
  check_row(i);
  check_row(j);
  return code_dist_one(scale_sq_.data(), code(i), code(j), dim_);
}

void Sq8::code_dist_x4(std::uint64_t i, const std::uint64_t j[4], float out[4]) const {
  check_row(i);
  // All five indices are checked before any code pointer is formed.
  for (int r = 0; r < 4; ++r) check_row(j[r]);
  const std::uint8_t* b[4] = {code(j[0]), code(j[1]), code(j[2]), code(j[3])};
  code_dist_four(scale_sq_.data(), code(i), b, dim_, out);
}

}  // namespace velnor
