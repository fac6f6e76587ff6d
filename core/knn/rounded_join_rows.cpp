#include "core/knn/rounded_join_rows.hpp"

#include <algorithm>

#include "core/bfloat16.hpp"
#include "core/cpu.hpp"
#include "core/error.hpp"
#include "core/parallel.hpp"
#include "core/row_sums.hpp"
#include "core/simd.hpp"

namespace velnor::knn {

namespace {

constexpr std::uint64_t kLanes = 32;  // bfloat16 values of one 512-bit vector

#if defined(__x86_64__)

// The squared norm of a rounded row of `width` values (a multiple of 32).
__attribute__((target("avx512f,avx512bw,avx512bf16"))) float rounded_norm(const std::uint16_t* row,
                                                                         std::uint64_t width) {
  __m512 norm = _mm512_setzero_ps();
  for (std::uint64_t c = 0; c < width; c += kLanes) {
    const __m512bh x = (__m512bh)_mm512_loadu_si512(row + c);
    norm = _mm512_dpbf16_ps(norm, x, x);
  }
  return _mm512_reduce_add_ps(norm);
}

// Dot products of row a with four rows, `width` values each (a multiple of
// 32), two sums a row so that the adds overlap.
__attribute__((target("avx512f,avx512bw,avx512bf16"))) void dots_x4(
    const std::uint16_t* a, const std::uint16_t* const rows[4], std::uint64_t width, float out[4]) {
  __m512 even[4], odd[4];
  for (int r = 0; r < 4; ++r) even[r] = odd[r] = _mm512_setzero_ps();
  std::uint64_t k = 0;
  for (; k + 2 * kLanes <= width; k += 2 * kLanes) {
    const __m512bh x0 = (__m512bh)_mm512_loadu_si512(a + k);
    const __m512bh x1 = (__m512bh)_mm512_loadu_si512(a + k + kLanes);
    for (int r = 0; r < 4; ++r) {
      even[r] = _mm512_dpbf16_ps(even[r], x0, (__m512bh)_mm512_loadu_si512(rows[r] + k));
      odd[r] = _mm512_dpbf16_ps(odd[r], x1, (__m512bh)_mm512_loadu_si512(rows[r] + k + kLanes));
    }
  }
  if (k < width) {
    const __m512bh x0 = (__m512bh)_mm512_loadu_si512(a + k);
    for (int r = 0; r < 4; ++r)
      even[r] = _mm512_dpbf16_ps(even[r], x0, (__m512bh)_mm512_loadu_si512(rows[r] + k));
  }
  for (int r = 0; r < 4; ++r) out[r] = _mm512_reduce_add_ps(_mm512_add_ps(even[r], odd[r]));
}

#endif

}  // namespace

namespace {

constexpr std::uint64_t kCentreSample = 4096;

}  // namespace

bool RoundedJoinRows::available() { return cpu_has_avx512_bf16(); }

RoundedJoinRows::RoundedJoinRows(const OrderedRows& rows)
    : width_((std::max<std::uint64_t>(rows.d(), 1) + kLanes - 1) / kLanes * kLanes) {
  VELNOR_ASSERT(available(), "rounded join rows need AVX-512 bfloat16 instructions");
  const std::uint64_t n = rows.n(), d = rows.d();
  // The rows are centred on the mean of an evenly spaced sample of them: a
  // centre near the middle of the rows is what keeps the rounding small, and
  // the sample reads a sliver of the rows instead of all on one thread.
  const std::uint64_t step = std::max<std::uint64_t>(1, n / kCentreSample);
  std::vector<float> mean(d, 0.0f);
  std::uint64_t sampled = 0;
  for (std::uint64_t v = 0; v < n; v += step, ++sampled) add_row(mean.data(), rows.row(v), d);
  divide_by_count(mean.data(), d, std::max<std::uint64_t>(sampled, 1));
  rows_.resize(n * width_);
  norms_.resize(n);
#if defined(__x86_64__)
  parallel_for(
      n,
      [&](std::size_t v) {
        std::uint16_t* rounded = rows_.data() + v * width_;
        rows.prefetch_ahead(v, n);
        round_row_to_bfloat16(rows.row(v), d, mean.data(), width_, rounded);
        norms_[v] = rounded_norm(rounded, width_);
      },
      {.chunk = 1024});
#endif
}

void RoundedJoinRows::sq_l2(std::uint32_t a, const std::uint32_t* others, std::size_t count,
                            float* out) const {
#if defined(__x86_64__)
  const std::uint16_t* row_a = rows_.data() + std::uint64_t{a} * width_;
  const auto row = [&](std::size_t j) { return rows_.data() + std::uint64_t{others[j]} * width_; };
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const std::uint16_t* rows[4] = {row(j), row(j + 1), row(j + 2), row(j + 3)};
    dots_x4(row_a, rows, width_, out + j);
  }
  if (j < count) {
    const std::uint16_t* rows[4];
    for (std::size_t r = 0; r < 4; ++r) rows[r] = row(std::min(j + r, count - 1));
    float last[4];
    dots_x4(row_a, rows, width_, last);
    for (std::size_t r = 0; j + r < count; ++r) out[j + r] = last[r];
  }
  for (j = 0; j < count; ++j)
    out[j] = std::max((norms_[a] + norms_[others[j]]) - 2.0f * out[j], 0.0f);
#else
  (void)a;
  (void)others;
  (void)count;
  (void)out;
#endif
}

}  // namespace velnor::knn
