#pragma once
// CRC-32 as zlib and PNG compute it (reflected polynomial 0xEDB88320,
// initial value and final xor 0xFFFFFFFF), so a checksum written here is the
// one Python's zlib.crc32 gives for the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

namespace velnor {

// The checksum of `bytes`, continuing from `crc` (the checksum of the bytes
// before them; 0 to start).
std::uint32_t crc32(std::span<const std::byte> bytes, std::uint32_t crc = 0);

}  // namespace velnor
