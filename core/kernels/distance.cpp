/*
 * Computes squared Euclidean distances, one row or four rows at a time, in several instruction-set
 * variants that all follow the same summation order so their results agree bit for bit. Each
 * variant keeps eight-lane accumulators A and B, however the hardware splits them, and hands them
 * to finish for the lane combination and the scalar tail. sq_l2_kernels lists the variants the
 * processor runs, baseline first and widest last. sq_l2 and sq_l2_x4 call through the last of that
 * list, held in `widest`.
 */
#include "core/kernels/distance.hpp"

#include "core/base/cpu.hpp"
#include "core/kernels/simd.hpp"

namespace velnor {

namespace {

// The difference rounds to f32 before it is squared, as in the vector variants, which subtract and
// then multiply in separate instructions.
inline float square_diff(float x, float y) {
  const float t = x - y;
  return t * t;
}

// Lane combination and scalar tail shared by every variant.
inline float finish(const float t[8], const float* a, const float* b, std::size_t i,
                    std::size_t len) {
  // Example: lanes t = 1..8 give (((1+2)+3)+4) = 10 and (((5+6)+7)+8) = 26, so s = 36. Every
  // variant must produce t lane for lane, or these groupings change the bits.
  float s = (((t[0] + t[1]) + t[2]) + t[3]) + (((t[4] + t[5]) + t[6]) + t[7]);
  // i is where the vector steps stopped. With len = 21, one 16-value step leaves i = 16, 24 > 21
  // skips the eight-value step, and values 16..20 are added here one at a time.
  for (; i < len; ++i) s = s + square_diff(a[i], b[i]);
  return s;
}

#if defined(__x86_64__)

// SSE2 is part of every x86-64: the 8-lane accumulators are two 4-lane halves.
float sq_l2_sse(const float* a, const float* b, std::size_t len) {
  // a0 and a1 are A's lanes 0-3 and 4-7; b0 and b1 are B's. The stores below pair a0 with b0 and
  // a1 with b1 to rebuild t = A + B lane for lane.
  __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
  __m128 b0 = _mm_setzero_ps(), b1 = _mm_setzero_ps();
  std::size_t i = 0;
  auto sq = [&](std::size_t k) {
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(a + k), _mm_loadu_ps(b + k));
    return _mm_mul_ps(d, d);
  };
  // Example: len = 40 runs steps at i = 0 and 16, the eight-value step at 32 then takes values
  // 32..39 into A, and no tail remains.
  for (; i + 16 <= len; i += 16) {
    a0 = _mm_add_ps(a0, sq(i));
    a1 = _mm_add_ps(a1, sq(i + 4));
    b0 = _mm_add_ps(b0, sq(i + 8));
    b1 = _mm_add_ps(b1, sq(i + 12));
  }
  // At most eight values can be left here, and they go to A only, as the fixed order requires.
  if (i + 8 <= len) {
    a0 = _mm_add_ps(a0, sq(i));
    a1 = _mm_add_ps(a1, sq(i + 4));
    i += 8;
  }
  alignas(16) float t[8];
  _mm_store_ps(t, _mm_add_ps(a0, b0));
  _mm_store_ps(t + 4, _mm_add_ps(a1, b1));
  return finish(t, a, b, i, len);
}

// Calls the one-row kernel four times, so each output matches sq_l2_sse exactly.
void sq_l2_x4_sse(const float* a, const float* const b[4], std::size_t len, float out[4]) {
  for (int r = 0; r < 4; ++r) out[r] = sq_l2_sse(a, b[r], len);
}

__attribute__((target("avx2"))) float sq_l2_avx2(const float* a, const float* b,
                                                 std::size_t len) {
  __m256 acc_a = _mm256_setzero_ps(), acc_b = _mm256_setzero_ps();
  std::size_t i = 0;
  // The lambda carries its own target attribute because its body compiles as a separate function,
  // which does not take on the avx2 target of the enclosing function.
  auto sq = [&](std::size_t k) __attribute__((target("avx2"))) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k));
    return _mm256_mul_ps(d, d);
  };
  for (; i + 16 <= len; i += 16) {
    acc_a = _mm256_add_ps(acc_a, sq(i));
    acc_b = _mm256_add_ps(acc_b, sq(i + 8));
  }
  if (i + 8 <= len) {
    acc_a = _mm256_add_ps(acc_a, sq(i));
    i += 8;
  }
  // The 32-byte alignment lets the aligned store below write t.
  alignas(32) float t[8];
  _mm256_store_ps(t, _mm256_add_ps(acc_a, acc_b));
  return finish(t, a, b, i, len);
}

// Four rows at once: eight independent accumulator chains keep the adder
// busy where one row's two chains would wait on each other's latency.
__attribute__((target("avx2"))) void sq_l2_x4_avx2(const float* a, const float* const b[4],
                                                   std::size_t len, float out[4]) {
  __m256 acc_a[4], acc_b[4];
  for (int r = 0; r < 4; ++r) acc_a[r] = acc_b[r] = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    // The query's 16 values are loaded once per step and shared by the four rows. Each row keeps
    // its own two chains, so its sums match sq_l2_avx2.
    const __m256 x0 = _mm256_loadu_ps(a + i), x1 = _mm256_loadu_ps(a + i + 8);
    for (int r = 0; r < 4; ++r) {
      const __m256 d0 = _mm256_sub_ps(x0, _mm256_loadu_ps(b[r] + i));
      const __m256 d1 = _mm256_sub_ps(x1, _mm256_loadu_ps(b[r] + i + 8));
      acc_a[r] = _mm256_add_ps(acc_a[r], _mm256_mul_ps(d0, d0));
      acc_b[r] = _mm256_add_ps(acc_b[r], _mm256_mul_ps(d1, d1));
    }
  }
  const bool eight_left = i + 8 <= len;
  if (eight_left) {
    const __m256 x0 = _mm256_loadu_ps(a + i);
    for (int r = 0; r < 4; ++r) {
      const __m256 d0 = _mm256_sub_ps(x0, _mm256_loadu_ps(b[r] + i));
      acc_a[r] = _mm256_add_ps(acc_a[r], _mm256_mul_ps(d0, d0));
    }
    i += 8;
  }
  for (int r = 0; r < 4; ++r) {
    alignas(32) float t[8];
    _mm256_store_ps(t, _mm256_add_ps(acc_a[r], acc_b[r]));
    // All four rows have the same len, so they share the same i and the same tail.
    out[r] = finish(t, a, b[r], i, len);
  }
}

// AVX-512 holds both accumulators in one register: lanes 0-7 are A and
// lanes 8-15 are B, so sixteen consecutive values split between them exactly
// as in the AVX2 variant, with half the instructions.
__attribute__((target("avx512f"))) inline __m512 sq16(const float* a, const float* b) {
  // A 16-value step puts its first eight squares in lanes 0-7 (A) and the next eight in lanes 8-15
  // (B).
  const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a), _mm512_loadu_ps(b));
  return _mm512_mul_ps(d, d);
}

// A + B of one paired accumulator, with the eight values at i added to A
// first when they are all that is left of the 16-value steps.
__attribute__((target("avx512f"))) inline void combine_avx512(__m512 acc, const float* a,
                                                               const float* b, std::size_t& i,
                                                               std::size_t len, float t[8]) {
  // The low half is A, taken by a cast. The high half is B, taken with the 64-bit-element extract,
  // which AVX-512F has, while the 32-bit-element form needs AVX512DQ.
  __m256 acc_a = _mm512_castps512_ps256(acc);
  const __m256 acc_b = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1));
  // i is passed by reference, so the caller's finish starts after these eight values.
  if (i + 8 <= len) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc_a = _mm256_add_ps(acc_a, _mm256_mul_ps(d, d));
    i += 8;
  }
  // This store is unaligned because the callers' t arrays carry no alignment.
  _mm256_storeu_ps(t, _mm256_add_ps(acc_a, acc_b));
}

__attribute__((target("avx512f"))) float sq_l2_avx512(const float* a, const float* b,
                                                     std::size_t len) {
  __m512 acc = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= len; i += 16) acc = _mm512_add_ps(acc, sq16(a + i, b + i));
  float t[8];
  combine_avx512(acc, a, b, i, len, t);
  return finish(t, a, b, i, len);
}

__attribute__((target("avx512f"))) void sq_l2_x4_avx512(const float* a, const float* const b[4],
                                                       std::size_t len, float out[4]) {
  __m512 acc[4];
  for (int r = 0; r < 4; ++r) acc[r] = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    const __m512 x = _mm512_loadu_ps(a + i);
    for (int r = 0; r < 4; ++r) {
      const __m512 d = _mm512_sub_ps(x, _mm512_loadu_ps(b[r] + i));
      acc[r] = _mm512_add_ps(acc[r], _mm512_mul_ps(d, d));
    }
  }
  for (int r = 0; r < 4; ++r) {
    // Each row works on its own copy of i. combine_avx512 advances its argument, so if i itself
    // were passed, every row after the first would skip its eight-value step.
    std::size_t j = i;
    float t[8];
    combine_avx512(acc[r], a, b[r], j, len, t);
    out[r] = finish(t, a, b[r], j, len);
  }
}

#elif defined(__aarch64__)

// NEON: the 8-lane accumulators are two 4-lane halves, as with SSE2.
inline float32x4_t sq4(const float* a, const float* b) {
  const float32x4_t d = vsubq_f32(vld1q_f32(a), vld1q_f32(b));
  return vmulq_f32(d, d);
}

float sq_l2_neon(const float* a, const float* b, std::size_t len) {
  float32x4_t a0 = vdupq_n_f32(0.0f), a1 = a0, b0 = a0, b1 = a0;
  std::size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    a0 = vaddq_f32(a0, sq4(a + i, b + i));
    a1 = vaddq_f32(a1, sq4(a + i + 4, b + i + 4));
    b0 = vaddq_f32(b0, sq4(a + i + 8, b + i + 8));
    b1 = vaddq_f32(b1, sq4(a + i + 12, b + i + 12));
  }
  if (i + 8 <= len) {
    a0 = vaddq_f32(a0, sq4(a + i, b + i));
    a1 = vaddq_f32(a1, sq4(a + i + 4, b + i + 4));
    i += 8;
  }
  float t[8];
  vst1q_f32(t, vaddq_f32(a0, b0));
  vst1q_f32(t + 4, vaddq_f32(a1, b1));
  return finish(t, a, b, i, len);
}

// Four rows at once, sixteen accumulator chains: the query's values are
// loaded once for the four rows.
void sq_l2_x4_neon(const float* a, const float* const b[4], std::size_t len, float out[4]) {
  // acc[r][0] and acc[r][1] are A's halves, and [2] and [3] are B's. Lanes 0-3 of t are therefore
  // acc[r][0] + acc[r][2].
  float32x4_t acc[4][4];  // per row: A's halves, then B's
  for (int r = 0; r < 4; ++r)
    for (int h = 0; h < 4; ++h) acc[r][h] = vdupq_n_f32(0.0f);
  const auto add = [&](int r, int h, float32x4_t x, const float* y) {
    const float32x4_t d = vsubq_f32(x, vld1q_f32(y));
    acc[r][h] = vaddq_f32(acc[r][h], vmulq_f32(d, d));
  };
  std::size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    const float32x4_t x0 = vld1q_f32(a + i), x1 = vld1q_f32(a + i + 4);
    const float32x4_t x2 = vld1q_f32(a + i + 8), x3 = vld1q_f32(a + i + 12);
    for (int r = 0; r < 4; ++r) {
      add(r, 0, x0, b[r] + i);
      add(r, 1, x1, b[r] + i + 4);
      add(r, 2, x2, b[r] + i + 8);
      add(r, 3, x3, b[r] + i + 12);
    }
  }
  if (i + 8 <= len) {
    const float32x4_t x0 = vld1q_f32(a + i), x1 = vld1q_f32(a + i + 4);
    for (int r = 0; r < 4; ++r) {
      add(r, 0, x0, b[r] + i);
      add(r, 1, x1, b[r] + i + 4);
    }
    i += 8;
  }
  for (int r = 0; r < 4; ++r) {
    float t[8];
    vst1q_f32(t, vaddq_f32(acc[r][0], acc[r][2]));
    vst1q_f32(t + 4, vaddq_f32(acc[r][1], acc[r][3]));
    out[r] = finish(t, a, b[r], i, len);
  }
}

#endif

#if !defined(__x86_64__)
// The four-row form on targets without a vector variant calls the reference loop four times.
void sq_l2_x4_plain(const float* a, const float* const b[4], std::size_t len, float out[4]) {
  for (int r = 0; r < 4; ++r) out[r] = sq_l2_reference(a, b[r], len);
}
#endif

}  // namespace

float sq_l2_reference(const float* a, const float* b, std::size_t len) {
  // Eight scalar lanes per accumulator, built in the same order as the vector registers, so the
  // result is the value every variant must match.
  float acc_a[8] = {}, acc_b[8] = {};
  std::size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    for (int l = 0; l < 8; ++l) {
      acc_a[l] = acc_a[l] + square_diff(a[i + l], b[i + l]);
      acc_b[l] = acc_b[l] + square_diff(a[i + 8 + l], b[i + 8 + l]);
    }
  }
  if (i + 8 <= len) {
    for (int l = 0; l < 8; ++l) acc_a[l] = acc_a[l] + square_diff(a[i + l], b[i + l]);
    i += 8;
  }
  float t[8];
  for (int l = 0; l < 8; ++l) t[l] = acc_a[l] + acc_b[l];
  return finish(t, a, b, i, len);
}

// Variants are appended in order of width, so back() is the widest the processor runs. Tests
// compare every entry against sq_l2_reference.
std::vector<SqL2Kernel> sq_l2_kernels() {
#if defined(__x86_64__)
  // SSE2 is the x86-64 baseline.
  std::vector<SqL2Kernel> kernels{{"sse2", sq_l2_sse, sq_l2_x4_sse}};
  if (cpu_has_avx2()) kernels.push_back({"avx2", sq_l2_avx2, sq_l2_x4_avx2});
  // This is appended after avx2, so on a processor with both it is the last entry and the one
  // `widest` takes.
  if (cpu_has_avx512()) kernels.push_back({"avx512", sq_l2_avx512, sq_l2_x4_avx512});
#else
  std::vector<SqL2Kernel> kernels{{"plain", sq_l2_reference, sq_l2_x4_plain}};
#if defined(__aarch64__)
  if (cpu_has_neon()) kernels.push_back({"neon", sq_l2_neon, sq_l2_x4_neon});
#endif
#endif
  return kernels;
}

namespace {

// Chosen once, on first use, for the processor the code runs on.
const SqL2Kernel widest = sq_l2_kernels().back();

}  // namespace

// Every call goes through the pointer held in `widest`, so all distances in one process come from
// the same variant.
float sq_l2(const float* a, const float* b, std::size_t len) { return widest.one(a, b, len); }

void sq_l2_x4(const float* a, const float* const b[4], std::size_t len, float out[4]) {
  widest.four(a, b, len, out);
}

}  // namespace velnor
