#pragma once
// The 8-bit products of tile_products.hpp on the 8-bit dot-product
// instructions of processors without the tile unit: AVX-512's VNNI on
// x86-64, SDOT on aarch64. Their integer sums are exact and scaled as the
// tile unit's are: the results are the same bit for bit.
#include <cstdint>

#include "core/kernels/tile_products.hpp"

namespace velnor {

// byte_products on VNNI: needs the avx512 level (x86-64), and the left
// factor's bytes packed plus 128.
void byte_products_vnni(const ByteRows& left, const ByteRows& right, float* out, std::uint64_t ld,
                        bool upper);

// byte_products on SDOT: needs cpu_has_neon_dotprod() (aarch64).
void byte_products_sdot(const ByteRows& left, const ByteRows& right, float* out, std::uint64_t ld,
                        bool upper);

}  // namespace velnor
