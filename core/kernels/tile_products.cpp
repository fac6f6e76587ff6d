#include "core/kernels/tile_products.hpp"

#include <algorithm>
#include <cstring>

#include "core/base/cpu.hpp"
#include "core/base/error.hpp"
#include "core/base/prefetch.hpp"
#include "core/kernels/bfloat16.hpp"
#include "core/kernels/byte_dot_products.hpp"
#include "core/kernels/simd.hpp"

#if defined(__x86_64__) && defined(__linux__)
#define VELNOR_TILES 1
#endif

namespace velnor {

namespace {

constexpr std::uint64_t kBlock = kTilePadding;  // rows of the 2 x 2 tiles one step computes,
                                                // and bfloat16 columns of one tile row (64 bytes)
constexpr std::uint64_t kTileRows = 16;

std::uint64_t round_up(std::uint64_t x, std::uint64_t m) { return (x + m - 1) / m * m; }

#ifdef VELNOR_TILES

struct alignas(64) TileConfig {
  std::uint8_t palette = 1;
  std::uint8_t start_row = 0;
  std::uint8_t reserved[14] = {};
  std::uint16_t bytes_per_row[16] = {};
  std::uint8_t rows[16] = {};
};

// The c-th 64 bytes of 16 rows into the right factor's layout: 4-byte group
// p (a pair of bfloat16 or four bytes) of row r to `to` + (p * 16 + r) * 4,
// a 16 x 16 transposition of 4-byte groups in registers (a scatter a row
// costs several times more).
__attribute__((target("avx512f"))) void transpose_groups(const std::int8_t* const rows[16],
                                                        std::uint64_t c, std::int8_t* to) {
  __m512 r[16], t[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm512_castsi512_ps(_mm512_loadu_si512(rows[i] + c * 64));
  // Pairs of rows interleaved, then groups of four: r[4g + m] holds, in its
  // 128-bit lane l, group 4l + m of rows 4g .. 4g + 3.
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  // Group 4l + m gathers lane l of r[m], r[4 + m], r[8 + m], r[12 + m].
  float* out = reinterpret_cast<float*>(to);
  for (int m = 0; m < 4; ++m) {
    const __m512 even_low = _mm512_shuffle_f32x4(r[m], r[4 + m], _MM_SHUFFLE(2, 0, 2, 0));
    const __m512 odd_low = _mm512_shuffle_f32x4(r[m], r[4 + m], _MM_SHUFFLE(3, 1, 3, 1));
    const __m512 even_high = _mm512_shuffle_f32x4(r[8 + m], r[12 + m], _MM_SHUFFLE(2, 0, 2, 0));
    const __m512 odd_high = _mm512_shuffle_f32x4(r[8 + m], r[12 + m], _MM_SHUFFLE(3, 1, 3, 1));
    _mm512_storeu_ps(out + m * 16, _mm512_shuffle_f32x4(even_low, even_high, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm512_storeu_ps(out + (8 + m) * 16, _mm512_shuffle_f32x4(even_low, even_high, _MM_SHUFFLE(3, 1, 3, 1)));
    _mm512_storeu_ps(out + (4 + m) * 16, _mm512_shuffle_f32x4(odd_low, odd_high, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm512_storeu_ps(out + (12 + m) * 16, _mm512_shuffle_f32x4(odd_low, odd_high, _MM_SHUFFLE(3, 1, 3, 1)));
  }
}

// Up to 16 rows (`count`, at `rows`) as one block of the right factor, the
// block's other rows zero (`zero`: a row of zeros), over `chunks` steps of 64
// bytes.
void lay_out_right_block(const std::int8_t* rows[16], std::uint64_t count, const std::int8_t* zero,
                         std::uint64_t chunks, std::int8_t* block) {
  for (std::uint64_t r = count; r < kTileRows; ++r) rows[r] = zero;
  for (std::uint64_t c = 0; c < chunks; ++c) transpose_groups(rows, c, block + c * kTileRows * 64);
}

__attribute__((target("amx-tile"))) void load_tile_config() {
  TileConfig config;
  for (int t = 0; t < 8; ++t) {
    config.rows[t] = kTileRows;
    config.bytes_per_row[t] = 64;
  }
  _tile_loadconfig(&config);
}

// Tiles 0-3 := the products of the 32 left rows at `a` (left_stride bytes
// apart) with the right factor's two blocks of 16 rows at `b` and
// `b + right_block`, over `chunks` steps of 64 bytes: bfloat16 pairs summed
// in float32, or bytes summed in 32-bit integers.
template <bool kBytes>
__attribute__((target("amx-tile,amx-bf16,amx-int8"), always_inline)) inline void products_2x2(
    const char* a, long left_stride, const char* b, std::uint64_t right_block,
    std::uint64_t chunks) {
  _tile_zero(0);
  _tile_zero(1);
  _tile_zero(2);
  _tile_zero(3);
  for (std::uint64_t c = 0; c < chunks; ++c) {
    _tile_loadd(4, a + c * 64, left_stride);
    _tile_loadd(5, a + kTileRows * left_stride + c * 64, left_stride);
    _tile_loadd(6, b + c * kTileRows * 64, 64);
    _tile_loadd(7, b + right_block + c * kTileRows * 64, 64);
    if constexpr (kBytes) {
      _tile_dpbssd(0, 4, 6);
      _tile_dpbssd(1, 4, 7);
      _tile_dpbssd(2, 5, 6);
      _tile_dpbssd(3, 5, 7);
    } else {
      _tile_dpbf16ps(0, 4, 6);
      _tile_dpbf16ps(1, 4, 7);
      _tile_dpbf16ps(2, 5, 6);
      _tile_dpbf16ps(3, 5, 7);
    }
  }
}

// Tiles 0-3 stored as a 32 x 32 block at `out`, rows `stride` bytes apart.
__attribute__((target("amx-tile"), always_inline)) inline void store_2x2(void* out, long stride) {
  char* o = static_cast<char*>(out);
  _tile_stored(0, o, stride);
  _tile_stored(1, o + kTileRows * 4, stride);
  _tile_stored(2, o + kTileRows * stride, stride);
  _tile_stored(3, o + kTileRows * stride + kTileRows * 4, stride);
}

__attribute__((target("amx-tile,amx-bf16,amx-int8"))) void products_on_tiles(
    const TileRows& left, const TileRows& right, float* out, std::uint64_t ld, bool upper,
    bool padded) {
  load_tile_config();
  const std::uint64_t d = left.padded_d, chunks = d / kBlock;
  const std::uint64_t right_block = chunks * kTileRows * 64;  // bytes per 16 right rows
  const long left_stride = static_cast<long>(d * sizeof(std::uint16_t));
  const long out_stride = static_cast<long>(ld * sizeof(float));
  alignas(64) float edge[kBlock * kBlock];
  const auto* lefts = reinterpret_cast<const char*>(left.left.data());
  const auto* rights = reinterpret_cast<const char*>(right.right.data());
  for (std::uint64_t i = 0; i < left.n; i += kBlock) {
    for (std::uint64_t j = upper ? i : 0; j < right.n; j += kBlock) {
      products_2x2<false>(lefts + i * left_stride, left_stride,
                          rights + (j / kTileRows) * right_block, right_block, chunks);
      if (padded || (i + kBlock <= left.n && j + kBlock <= right.n)) {
        store_2x2(out + i * ld + j, out_stride);
        continue;
      }
      store_2x2(edge, kBlock * sizeof(float));
      const std::uint64_t rows = std::min(kBlock, left.n - i), cols = std::min(kBlock, right.n - j);
      for (std::uint64_t r = 0; r < rows; ++r)
        std::memcpy(out + (i + r) * ld + j, edge + r * kBlock, cols * sizeof(float));
    }
  }
  _tile_release();
}

// The byte rows' products in blocks of 32 x 32, each block's integer sums
// scaled by the two rows' scales on the way out.
__attribute__((target("amx-tile,amx-bf16,amx-int8,avx512f"))) void byte_products_on_tiles(
    const ByteRows& left, const ByteRows& right, float* out, std::uint64_t ld,
    bool upper) {
  load_tile_config();
  const std::uint64_t width = left.width, chunks = width / 64;
  const std::uint64_t right_block = chunks * kTileRows * 64;  // bytes per 16 right rows
  const long left_stride = static_cast<long>(width);
  alignas(64) std::int32_t sums[kBlock * kBlock];
  const auto* lefts = reinterpret_cast<const char*>(left.left.data());
  const auto* rights = reinterpret_cast<const char*>(right.right.data());
  for (std::uint64_t i = 0; i < left.n; i += kBlock) {
    for (std::uint64_t j = upper ? i : 0; j < right.n; j += kBlock) {
      products_2x2<true>(lefts + i * left_stride, left_stride,
                         rights + (j / kTileRows) * right_block, right_block, chunks);
      store_2x2(sums, kBlock * sizeof(std::int32_t));
      const __m512 right_lo = _mm512_loadu_ps(right.scales.data() + j);
      const __m512 right_hi = _mm512_loadu_ps(right.scales.data() + j + kTileRows);
      for (std::uint64_t r = 0; r < kBlock; ++r) {
        const __m512 left_scale = _mm512_set1_ps(left.scales[i + r]);
        const std::int32_t* sum = sums + r * kBlock;
        float* o = out + (i + r) * ld + j;
        const __m512 lo = _mm512_cvtepi32_ps(_mm512_load_si512(sum));
        const __m512 hi = _mm512_cvtepi32_ps(_mm512_load_si512(sum + kTileRows));
        _mm512_store_ps(o, _mm512_mul_ps(_mm512_mul_ps(left_scale, right_lo), lo));
        _mm512_store_ps(o + kTileRows, _mm512_mul_ps(_mm512_mul_ps(left_scale, right_hi), hi));
      }
    }
  }
  _tile_release();
}

#endif

#if defined(__aarch64__)

// Up to 16 rows (`count`, at `rows`) as one block of the right factor (as on
// x86: 4-byte group p of row r at (p * 16 + r) * 4), the block's other rows
// zero (`zero`: a row of zeros), over `chunks` steps of 64 bytes.
void lay_out_right_block(const std::int8_t* rows[16], std::uint64_t count, const std::int8_t* zero,
                         std::uint64_t chunks, std::int8_t* block) {
  for (std::uint64_t r = count; r < kTileRows; ++r) rows[r] = zero;
  for (std::uint64_t p = 0; p < chunks * 16; ++p)
    for (std::uint64_t r = 0; r < kTileRows; ++r) std::memcpy(block + (p * 16 + r) * 4, rows[r] + p * 4, 4);
}

#endif

// Sizes the factors asked for n rows (padded_n with the padding) of
// `row_values` values. Rows are written whole, the right factor's 16 at a
// time with zero rows past the last: only the padding past those needs zeros.
template <class Value>
void size_factors(CacheLineVector<Value>& left, CacheLineVector<Value>& right, bool as_left,
                  bool as_right, std::uint64_t n, std::uint64_t padded_n, std::uint64_t row_values) {
  const std::uint64_t size = padded_n * row_values;
  if (as_left) {
    left.resize(size);
    std::fill(left.begin() + static_cast<std::ptrdiff_t>(n * row_values), left.end(), Value{0});
  }
  if (as_right) {
    right.resize(size);
    std::fill(right.begin() + static_cast<std::ptrdiff_t>(round_up(n, kTileRows) * row_values),
              right.end(), Value{0});
  }
}

// Each byte plus 128, as an unsigned byte: its sign bit flipped.
void flip_signs(std::int8_t* bytes, std::uint64_t count) {
  for (std::uint64_t t = 0; t < count; ++t)
    bytes[t] = static_cast<std::int8_t>(static_cast<std::uint8_t>(bytes[t]) ^ 0x80u);
}

}  // namespace

bool byte_products_available() {
#if defined(VELNOR_TILES)
  return cpu_has_avx512();  // the amx level includes avx512
#elif defined(__aarch64__)
  return cpu_has_neon_dotprod();
#else
  return false;
#endif
}

void pack_byte_rows(const std::int8_t* rows, std::uint64_t width, const float* scales,
                    std::span<const std::uint32_t> ids, TileSide side, ByteRows& out) {
  VELNOR_ASSERT(byte_products_available(), "8-bit products are not available");
  VELNOR_ASSERT(width > 0 && width % 64 == 0, "byte rows come in whole 64-byte lines");
  const bool as_left = (static_cast<int>(side) & static_cast<int>(TileSide::kLeft)) != 0;
  const bool as_right = (static_cast<int>(side) & static_cast<int>(TileSide::kRight)) != 0;
  const std::uint64_t n = ids.size();
  out.n = n;
  out.padded_n = round_up(std::max<std::uint64_t>(n, 1), kBlock);
  out.width = width;
  size_factors(out.left, out.right, as_left, as_right, n, out.padded_n, width);
  out.scales.resize(out.padded_n);
  std::fill(out.scales.begin() + static_cast<std::ptrdiff_t>(n), out.scales.end(), 0.0f);
#if defined(VELNOR_TILES) || defined(__aarch64__)
  // VNNI multiplies unsigned bytes by signed ones: its left factor holds
  // each byte plus 128 (the padding too, as zeros so stored), and its right
  // rows' byte sums take the offset off. The tile unit and SDOT multiply
  // signed bytes.
#if defined(VELNOR_TILES)
  const bool flipped = !cpu_has_amx();
#else
  const bool flipped = false;
#endif
  if (as_left && flipped) flip_signs(out.left.data() + n * width, (out.padded_n - n) * width);
  for (std::uint64_t i = 0; i < n; ++i) {
    prefetch_row_ahead(rows, width, ids.data(), i, n);
    if (as_left) std::memcpy(out.left.data() + i * width, rows + std::uint64_t{ids[i]} * width, width);
    if (as_left && flipped) flip_signs(out.left.data() + i * width, width);
    out.scales[i] = scales[ids[i]];
  }
  if (as_right && flipped) {
    out.sums.assign(out.padded_n, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::int8_t* row = rows + std::uint64_t{ids[i]} * width;
      std::int32_t sum = 0;
      for (std::uint64_t t = 0; t < width; ++t) sum += row[t];
      out.sums[i] = sum;
    }
  }
  if (as_right) {
    const std::vector<std::int8_t> zero(width, 0);
    const std::int8_t* block_rows[kTileRows];
    for (std::uint64_t b = 0; b < n; b += kTileRows) {
      const std::uint64_t count = std::min<std::uint64_t>(kTileRows, n - b);
      for (std::uint64_t r = 0; r < count; ++r) block_rows[r] = rows + std::uint64_t{ids[b + r]} * width;
      lay_out_right_block(block_rows, count, zero.data(), width / 64, out.right.data() + b * width);
    }
  }
#else
  (void)rows;
  (void)scales;
#endif
}

void byte_products(const ByteRows& left, const ByteRows& right, float* out, std::uint64_t ld,
                   bool upper) {
  VELNOR_ASSERT(byte_products_available(), "8-bit products are not available");
  VELNOR_ASSERT(left.width == right.width, "both factors need the same width");
  VELNOR_ASSERT(left.left.size() == left.padded_n * left.width, "left factor not packed");
  VELNOR_ASSERT(right.right.size() == right.padded_n * right.width, "right factor not packed");
  VELNOR_ASSERT(ld >= right.padded_n && ld % kTileRows == 0, "products need whole tile columns");
  if (left.n == 0 || right.n == 0) return;
#if defined(VELNOR_TILES)
  if (cpu_has_amx()) {
    byte_products_on_tiles(left, right, out, ld, upper);
  } else {
    byte_products_vnni(left, right, out, ld, upper);
  }
#elif defined(__aarch64__)
  byte_products_sdot(left, right, out, ld, upper);
#else
  (void)out;
  (void)upper;
#endif
}

bool tile_products_available() {
#ifdef VELNOR_TILES
  return cpu_has_amx();
#else
  return false;
#endif
}

void pack_tile_rows(const float* rows, std::uint64_t d, std::span<const std::uint32_t> ids,
                    std::uint64_t n, const float* centre, TileSide side, TileRows& out,
                    TilePrecision precision) {
  VELNOR_ASSERT(tile_products_available(), "tile products are not available");
  VELNOR_ASSERT(ids.empty() || ids.size() == n, "one id per row");
  const bool as_left = (static_cast<int>(side) & static_cast<int>(TileSide::kLeft)) != 0;
  const bool as_right = (static_cast<int>(side) & static_cast<int>(TileSide::kRight)) != 0;
  const bool split = precision == TilePrecision::kSplit;
  VELNOR_ASSERT(!split || side != TileSide::kBoth, "a split row set is one factor only");
  const std::uint64_t columns = round_up(std::max<std::uint64_t>(d, 1), kBlock);
  out.n = n;
  out.padded_n = round_up(std::max<std::uint64_t>(n, 1), kBlock);
  // Split rows are three rows side by side: the left factor's [rounded,
  // rounded, error] meets the right factor's [rounded, error, rounded].
  out.padded_d = split ? 3 * columns : columns;
  size_factors(out.left, out.right, as_left, as_right, n, out.padded_n, out.padded_d);
#ifdef VELNOR_TILES
  // The right factor holds, for each block of 16 rows and each 32 columns,
  // a 16 x 16 matrix of column pairs: pair p of row r at [p][r].
  const std::uint64_t chunks = out.padded_d / kBlock;
  // Rows are rounded into the left factor, or 16 at a time into scratch,
  // and every 16 of them laid out as the right factor (zero rows past n).
  std::vector<std::uint16_t> scratch(as_left ? 0 : kTileRows * out.padded_d);
  const std::vector<std::uint16_t> zero(as_right ? out.padded_d : 0, 0);
  const std::int8_t* block_rows[kTileRows];
  for (std::uint64_t i = 0; i < n; ++i) {
    const float* row = rows + (ids.empty() ? i : ids[i]) * d;
    if (!ids.empty()) prefetch_row_ahead(rows, d, ids.data(), i, n);
    std::uint16_t* rounded = as_left ? out.left.data() + i * out.padded_d
                                     : scratch.data() + (i % kTileRows) * out.padded_d;
    if (split) {
      std::uint16_t* error = rounded + (as_left ? 2 : 1) * columns;
      round_row_to_bfloat16(row, d, centre, columns, rounded, error);
      std::memcpy(rounded + (as_left ? 1 : 2) * columns, rounded, columns * sizeof(std::uint16_t));
    } else {
      round_row_to_bfloat16(row, d, centre, columns, rounded);
    }
    block_rows[i % kTileRows] = reinterpret_cast<const std::int8_t*>(rounded);
    if (!as_right || (i % kTileRows != kTileRows - 1 && i + 1 != n)) continue;
    std::uint16_t* block = out.right.data() + (i / kTileRows) * kTileRows * out.padded_d;
    lay_out_right_block(block_rows, i % kTileRows + 1,
                        reinterpret_cast<const std::int8_t*>(zero.data()), chunks,
                        reinterpret_cast<std::int8_t*>(block));
  }
#else
  (void)rows;
  (void)centre;
#endif
}

void tile_products(const TileRows& left, const TileRows& right, float* out, std::uint64_t ld,
                   bool upper, TileOutput output) {
  VELNOR_ASSERT(tile_products_available(), "tile products are not available");
  VELNOR_ASSERT(left.padded_d == right.padded_d, "both factors need the same columns");
  VELNOR_ASSERT(left.left.size() == left.padded_n * left.padded_d, "left factor not packed");
  VELNOR_ASSERT(right.right.size() == right.padded_n * right.padded_d, "right factor not packed");
  const bool padded = output == TileOutput::kPadded;
  VELNOR_ASSERT(!padded || ld >= right.padded_n, "padded products need whole tile columns");
  if (left.n == 0 || right.n == 0) return;
#ifdef VELNOR_TILES
  products_on_tiles(left, right, out, ld, upper, padded);
#else
  (void)out;
  (void)ld;
  (void)upper;
  (void)padded;
#endif
}

}  // namespace velnor
