#pragma once
// bfloat16: the upper half of a float32 bit pattern (8 significant bits).
#include <bit>
#include <cstdint>

namespace velnor {

// Rounded to nearest with ties to even; a NaN stays a (quiet) NaN.
inline std::uint16_t to_bfloat16(float value) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((x >> 16) | 0x0040u);
  const bool round_up = (x & 0x8000u) != 0 && (x & 0x17FFFu) != 0;  // past half, or half and odd
  return static_cast<std::uint16_t>((x >> 16) + (round_up ? 1u : 0u));
}

inline float from_bfloat16(std::uint16_t bits) {
  std::uint32_t h = bits;
  if ((h & 0x7FFFu) > 0x7F80u) h |= 0x0040u;
  return std::bit_cast<float>(h << 16);
}

// Rounds row[0..d) less `centre` (nothing taken off when it is null) to
// nearest-even bfloat16 into out[0..padded_d), zeros past d (padded_d a
// multiple of 32); with `error`, also what that rounding left out, rounded in
// turn. On x86 it needs AVX-512 with its bfloat16 instructions, which the
// tile unit implies (tile_products_available); elsewhere it rounds one value
// at a time.
void round_row_to_bfloat16(const float* row, std::uint64_t d, const float* centre,
                           std::uint64_t padded_d, std::uint16_t* out,
                           std::uint16_t* error = nullptr);

}  // namespace velnor
