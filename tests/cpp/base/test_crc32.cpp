#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "core/base/crc32.hpp"

namespace velnor {
namespace {

std::span<const std::byte> bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(Crc32, MatchesTheStandardCheckValues) {
  const struct {
    std::string_view text;
    std::uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(crc32(bytes(c.text)), c.crc);
  }
}

// Eight bytes are folded in per step: every split of a text into two calls,
// across and between those steps, gives the checksum of the whole.
TEST(Crc32, ContinuesAcrossAnySplit) {
  const std::string_view text = "The quick brown fox jumps over the lazy dog";
  const std::uint32_t whole = crc32(bytes(text));
  for (std::size_t split = 0; split <= text.size(); ++split) {
    SCOPED_TRACE(split);
    EXPECT_EQ(crc32(bytes(text.substr(split)), crc32(bytes(text.substr(0, split)))), whole);
  }
}

}  // namespace
}  // namespace velnor
