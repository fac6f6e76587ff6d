#pragma once
// A block of rows in half precision for scans bound by memory traffic: each
// row is scaled by a power of two into the half range and rounded, and the
// exact Euclidean norm of its rounding error is kept, so a product computed
// from the half row is within |q| * error (plus the product's own rounding)
// of the product with the row itself. One of the reduced-precision row
// stores of encoded_rows.hpp: dense rows of d codes.
#include <cstdint>
#include <vector>

#include "core/kernels/encoded_rows.hpp"

namespace velnor {

struct HalfRows {
  std::uint64_t count = 0;
  std::uint64_t d = 0;
  EncodedBlock<std::uint16_t> codes;  // count rows of d half-precision values
  std::vector<float> scale;          // per row, the power of two the codes are multiplied by
  std::vector<double> error;         // per row, |row - scale * codes|, rounded up
  double largest_error = 0.0;        // the largest of them

  // Whether the instruction-set level in use has what dots() needs (avx2:
  // FMA and F16C with it; neon on aarch64, with its native half-precision
  // conversion); below it of() returns an empty block.
  static bool supported();

  // The half-precision copy of `count` rows of d values.
  static HalfRows of(const float* rows, std::uint64_t count, std::uint64_t d);

  // out[p] = scale[p] * (q . codes of row p), the sum in f32 in any order:
  // within d units of roundoff of |q| * |scale[p] * codes of row p|.
  void dots(const float* q, float* out) const;

  // out[j] = the product dots() gives row rows[j], for j < n: the same bits,
  // whichever rows are asked for together.
  void dots_of(const float* q, const std::uint32_t* rows, std::uint64_t n, float* out) const;
};

}  // namespace velnor
