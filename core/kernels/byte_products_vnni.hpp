#pragma once
// The 8-bit products of tile_products.hpp on AVX-512's 8-bit dot products
// (VNNI), for processors without the tile unit. Their integer sums are exact
// and scaled as the tile unit's are: the results are the same bit for bit.
#include <cstdint>

#include "core/kernels/tile_products.hpp"

namespace velnor {

// byte_products on VNNI: needs the avx512 level.
void byte_products_vnni(const ByteRows& left, const ByteRows& right, float* out, std::uint64_t ld,
                        bool upper);

}  // namespace velnor
