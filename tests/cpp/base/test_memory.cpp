#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "core/base/memory.hpp"

namespace velnor {
namespace {

constexpr std::uint64_t kHugePage = std::uint64_t{1} << 21;

std::uint64_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Blocks start where the readers need them (a cache line; a huge page for
// blocks of 2 MiB or more), given values are set, and growing a vector
// keeps what it held.
TEST(Memory, AlignedBlocksKeepTheirValues) {
  for (const std::uint64_t n : {1, 15, 16, 1000, 1 << 20}) {
    SCOPED_TRACE(n);
    CacheLineVector<float> lines(n, 2.5f);
    EXPECT_EQ(address(lines.data()) % 64, 0u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), 2.5f), static_cast<std::ptrdiff_t>(n));
    lines[n - 1] = 7.0f;
    lines.resize(2 * n + 3);
    EXPECT_EQ(address(lines.data()) % 64, 0u);
    EXPECT_EQ(lines[n - 1], 7.0f);
    if (n > 1) {
      EXPECT_EQ(lines[0], 2.5f);
    }
  }
  for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{1000}, kHugePage / 4, 3 * kHugePage / 4 + 5}) {
    SCOPED_TRACE(n);
    HugeVector<std::uint32_t> rows(n, 9u);
    if (n * 4 >= kHugePage) {
      EXPECT_EQ(address(rows.data()) % kHugePage, 0u);
    }
    EXPECT_EQ(std::count(rows.begin(), rows.end(), 9u), static_cast<std::ptrdiff_t>(n));
    std::iota(rows.begin(), rows.end(), 0u);
    const HugeVector<std::uint32_t> copy = rows;
    EXPECT_EQ(copy, rows);
  }
  release_free_memory();
}

}  // namespace
}  // namespace velnor
