#pragma once
// Matrix products of row sets in bfloat16 on the processor's tile unit
// (AMX): C[i][j] = sum_k A[i][k] * B[j][k], every input rounded to bfloat16
// (8 significant bits), the products summed in float32. They rank rows, they
// never report a distance. Each product's summation order is fixed, so the
// results depend only on the inputs. Also products of rows rounded to 8-bit
// integers, on the tile unit or, without one, on AVX-512's 8-bit dot
// products.
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/memory.hpp"

namespace velnor {

// Whether the core uses the tile unit: the instruction-set level in use is
// amx (cpu_level(), which asks the system for the tile state).
bool tile_products_available();

// Rows and columns of packed rows are padded to a multiple of this.
constexpr std::uint64_t kTilePadding = 32;

// Rows rounded to bfloat16 and laid out for the tile unit, zero-padded to a
// multiple of kTilePadding rows and columns.
struct TileRows {
  std::uint64_t n = 0;                // rows
  std::uint64_t padded_n = 0;         // rows, padded
  std::uint64_t padded_d = 0;         // columns, padded (three times over when split)
  CacheLineVector<std::uint16_t> left;   // as the left factor: padded_n x padded_d
  CacheLineVector<std::uint16_t> right;  // as the right factor: pairs of columns, 16 rows a block
};

enum class TileSide : std::uint8_t { kLeft = 1, kRight = 2, kBoth = 3 };

enum class TilePrecision : std::uint8_t {
  kRounded,  // the rows rounded to bfloat16: products within about 2^-8 of
             // the sum of the terms' magnitudes
  kSplit,    // each value as its rounding plus the rounding of the rest, three
             // products summed: within about 2^-16 (both factors must be split)
};

// Rounds rows[ids[i]] - centre (or rows[i] - centre when ids is empty; no
// centre when it is null) to bfloat16 into `out`, for the sides asked (one
// side only when split). Needs tile_products_available().
void pack_tile_rows(const float* rows, std::uint64_t d, std::span<const std::uint32_t> ids,
                    std::uint64_t n, const float* centre, TileSide side, TileRows& out,
                    TilePrecision precision = TilePrecision::kRounded);

// Where the products go.
enum class TileOutput : std::uint8_t {
  kTrimmed,  // only the rows and columns of the products
  kPadded,   // whole tiles: out holds left.padded_n rows, ld >= right.padded_n;
             // the padding gets products with zero rows. Aligned to a cache
             // line with ld a multiple of 16, every store is one line a row.
};

// out[i * ld + j] = products of left row i and right row j, for every i < left.n
// and j < right.n, or (upper) at least every j >= i. Both need the same d.
// Needs tile_products_available().
void tile_products(const TileRows& left, const TileRows& right, float* out, std::uint64_t ld,
                   bool upper, TileOutput output = TileOutput::kTrimmed);

// Whether 8-bit products are available: on the tile unit (the amx level),
// or on AVX-512's 8-bit dot products (VNNI, the avx512 level), which give the
// same results bit for bit.
bool byte_products_available();

// Rows already rounded to 8-bit integers, each with a scale (a value is its
// integer times its row's scale), laid out for the products: as the left
// factor a row's bytes as they are (on VNNI, each plus 128: unsigned), as
// the right factor groups of four bytes, 16 rows a block. Zero-padded to a
// multiple of kTilePadding rows.
struct ByteRows {
  std::uint64_t n = 0;         // rows
  std::uint64_t padded_n = 0;  // rows, padded
  std::uint64_t width = 0;     // bytes a row, a multiple of 64
  CacheLineVector<std::int8_t> left;
  CacheLineVector<std::int8_t> right;
  std::vector<float> scales;   // per row (zero for the padding)
  std::vector<std::int32_t> sums;  // per right row, for VNNI only: the sum of its bytes
                                   // (zero for the padding)
};

// Lays out rows[ids[i]] (`width` bytes each, a multiple of 64, the bytes past
// the values zero) and their scales as the factors asked. Needs
// byte_products_available().
void pack_byte_rows(const std::int8_t* rows, std::uint64_t width, const float* scales,
                    std::span<const std::uint32_t> ids, TileSide side, ByteRows& out);

// out[i * ld + j] = scale_i * scale_j * (the integer dot product of left row
// i and right row j), exact up to that one rounding, in whole tiles (as
// TileOutput::kPadded: left.padded_n rows, ld >= right.padded_n a multiple of
// 16), for every j or (upper) at least every j >= i. Needs
// byte_products_available().
void byte_products(const ByteRows& left, const ByteRows& right, float* out, std::uint64_t ld,
                   bool upper);

}  // namespace velnor
