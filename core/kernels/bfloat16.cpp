/*
 * Rounds a row, less an optional centre, to bfloat16 in a zero-padded buffer, and optionally
 * rounds the remainder it left to bfloat16 as well. On x86-64 an AVX-512 path takes 32 values per
 * step as two masked halves of 16 floats. Elsewhere a scalar loop uses to_bfloat16. The path is
 * chosen at compile time.
 */
#include "core/kernels/bfloat16.hpp"

#include "core/kernels/simd.hpp"

namespace velnor {

namespace {

#if defined(__x86_64__)

constexpr std::uint64_t kLanes = 32;  // bfloat16 values of one 512-bit vector

// The values rounded to bfloat16, as floats (a bfloat16 is the upper half of
// a float: widened by a shift).
__attribute__((target("avx512f,avx512bw,avx512bf16"))) inline __m512 rounded(__m512 v) {
  // Rounds 16 floats to nearest-even bfloat16, then widens each 16-bit result and shifts it up to
  // get the float it stands for.
  const __m512i half = _mm512_maskz_cvtepu16_epi32(0xFFFF, (__m256i)_mm512_cvtneps_pbh(v));
  return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(0xFFFF, half, 16));
}

__attribute__((target("avx512f,avx512bw,avx512bf16"))) void round_row_avx512(
    const float* row, std::uint64_t d, const float* centre, std::uint64_t padded_d,
    std::uint16_t* out, std::uint16_t* error) {
  const auto mask = [&](std::uint64_t from) -> __mmask16 {
    if (from >= d) return 0;
    // Lanes past d are masked off, so loads yield 0 there and the padding holds zeros. E.g. with d
    // = 20, the chunk at 0 gets 0xFFFF for its low half and 0x000F for its high half.
    return d - from >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (d - from)) - 1u);
  };
  for (std::uint64_t c = 0; c < padded_d; c += kLanes) {
    const __mmask16 low_mask = mask(c), high_mask = mask(c + 16);
    __m512 low = _mm512_maskz_loadu_ps(low_mask, row + c);
    __m512 high = _mm512_maskz_loadu_ps(high_mask, row + c + 16);
    if (centre != nullptr) {
      // The masked subtract leaves lanes past d at zero and does not read the centre there.
      low = _mm512_maskz_sub_ps(low_mask, low, _mm512_maskz_loadu_ps(low_mask, centre + c));
      high = _mm512_maskz_sub_ps(high_mask, high, _mm512_maskz_loadu_ps(high_mask, centre + c + 16));
    }
    // The second operand fills the lower 16 slots, so low lands at out[c..c+16) and high follows
    // it.
    _mm512_storeu_si512(out + c, (__m512i)_mm512_cvtne2ps_pbh(high, low));
    if (error == nullptr) continue;
    // The remainder is the value less its rounded form, rounded to bfloat16 in turn.
    _mm512_storeu_si512(error + c, (__m512i)_mm512_cvtne2ps_pbh(_mm512_sub_ps(high, rounded(high)),
                                                                _mm512_sub_ps(low, rounded(low))));
  }
}

#else

// The same one value at a time, where no vector conversion to bfloat16 is.
void round_row_plain(const float* row, std::uint64_t d, const float* centre,
                     std::uint64_t padded_d, std::uint16_t* out, std::uint16_t* error) {
  for (std::uint64_t k = 0; k < padded_d; ++k) {
    const float value = k >= d ? 0.0f : centre != nullptr ? row[k] - centre[k] : row[k];
    out[k] = to_bfloat16(value);
    if (error != nullptr) error[k] = to_bfloat16(value - from_bfloat16(out[k]));
  }
}

#endif

}  // namespace

void round_row_to_bfloat16(const float* row, std::uint64_t d, const float* centre,
                           std::uint64_t padded_d, std::uint16_t* out, std::uint16_t* error) {
#if defined(__x86_64__)
  round_row_avx512(row, d, centre, padded_d, out, error);
#else
  round_row_plain(row, d, centre, padded_d, out, error);
#endif
}

}  // namespace velnor
