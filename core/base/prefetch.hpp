#pragma once
// Software prefetch of the rows a loop is about to read.
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace velnor {

// The head of a row a prefetch asks for: a row read soon after arrives
// from its first lines on, and the processor's own sequential prefetcher
// fetches the lines beyond, which software requests would only crowd out of
// the few outstanding misses a core may hold.
inline constexpr std::uint64_t kPrefetchedHead = 512;

// Asks for the cache lines of the first min(bytes, kPrefetchedHead) bytes at
// `data`, so that their misses overlap rather than come line by line.
inline void prefetch_bytes(const void* data, std::uint64_t bytes) {
  if (bytes == 0) return;
  const char* first = static_cast<const char*>(data);
  const char* last = first + (std::min(bytes, kPrefetchedHead) - 1);
  for (const char* line = first; line < last; line += 64) __builtin_prefetch(line);
  __builtin_prefetch(last);
}

// Loops that read rows in the order of scattered ids request the row this
// many ids ahead, so that its misses overlap the work on the rows before it.
inline constexpr std::size_t kRowsAhead = 4;

// Requests row ids[i + kRowsAhead] of `rows` (d values each), if that index
// is below `end`.
template <class Value>
inline void prefetch_row_ahead(const Value* rows, std::uint64_t d, const std::uint32_t* ids,
                               std::size_t i, std::size_t end) {
  if (i + kRowsAhead < end)
    prefetch_bytes(rows + std::uint64_t{ids[i + kRowsAhead]} * d, d * sizeof(Value));
}

}  // namespace velnor
