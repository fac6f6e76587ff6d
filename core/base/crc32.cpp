/*
 * Computes the reflected CRC-32 by slicing by eight: tables built at compile time let the main
 * loop fold eight bytes per step, and a byte-wise loop takes the rest.
 */
#include "core/base/crc32.hpp"

#include <array>

namespace velnor {

namespace {

// Slicing by 8: table[0] is the byte-wise table, table[j][b] the CRC of byte
// b followed by j zero bytes, so eight bytes are folded in per step.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][b] = c;
  }
  for (std::size_t j = 1; j < 8; ++j) {
    for (std::uint32_t b = 0; b < 256; ++b) t[j][b] = (t[j - 1][b] >> 8) ^ t[0][t[j - 1][b] & 0xFFu];
  }
  return t;
}

constexpr Tables kTables = make_tables();

std::uint32_t byte_at(const std::byte* p, std::size_t i) { return std::to_integer<std::uint32_t>(p[i]); }

}  // namespace

std::uint32_t crc32(std::span<const std::byte> bytes, std::uint32_t crc) {
  // Inverting on entry undoes the previous call's final inversion, so passing an earlier result
  // continues its checksum.
  std::uint32_t c = ~crc;
  const std::byte* p = bytes.data();
  std::size_t left = bytes.size();
  for (; left >= 8; p += 8, left -= 8) {
    // Four bytes read little-endian meet the state; the other four need no mixing, since the state
    // holds only 32 bits.
    const std::uint32_t lo = c ^ (byte_at(p, 0) | byte_at(p, 1) << 8 | byte_at(p, 2) << 16 | byte_at(p, 3) << 24);
    const std::uint32_t hi = byte_at(p, 4) | byte_at(p, 5) << 8 | byte_at(p, 6) << 16 | byte_at(p, 7) << 24;
    c = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^ kTables[5][(lo >> 16) & 0xFFu] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFFu] ^ kTables[2][(hi >> 8) & 0xFFu] ^
        kTables[1][(hi >> 16) & 0xFFu] ^ kTables[0][hi >> 24];
  }
  // The last 0 to 7 bytes, one lookup each.
  for (std::size_t i = 0; i < left; ++i) c = kTables[0][(c ^ byte_at(p, i)) & 0xFFu] ^ (c >> 8);
  return ~c;
}

}  // namespace velnor
