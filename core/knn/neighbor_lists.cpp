/*
 * Keeps, for each node, a list of at most `capacity` candidates sorted by (distance, id), stored
 * in one row per node of three parallel arrays (ids, distances, fresh flags). offer takes the
 * node's spin lock and passes each candidate to offer_one. offer_one rejects the candidate, moves
 * an id it already holds, or puts a new id in, moving worse entries back one place. find looks for
 * an id with an AVX2 scan when the processor has AVX2, and with a plain loop when it does not.
 */
#include "core/knn/neighbor_lists.hpp"

#include <mutex>

#include "core/base/cpu.hpp"
#include "core/base/error.hpp"
#include "core/kernels/simd.hpp"

namespace velnor::knn {

namespace {

// This is the bar of every list until the list fills, so a lock-free reader of bar() rejects no
// finite distance before then.
constexpr float kOpen = std::numeric_limits<float>::infinity();

// Position of `id` among the first `count` ids, or `count`.
std::uint32_t find_plain(const std::uint32_t* ids, std::uint32_t count, std::uint32_t id) {
  for (std::uint32_t j = 0; j < count; ++j)
    if (ids[j] == id) return j;
  return count;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::uint32_t find_avx2(const std::uint32_t* ids,
                                                       std::uint32_t count, std::uint32_t id) {
  const __m256i wanted = _mm256_set1_epi32(static_cast<int>(id));
  std::uint32_t j = 0;
  // The loop compares eight ids per step, and ctz of the lane mask gives the first match, so the
  // answer is the lowest position, the same as find_plain's. For count 13, lanes 0 to 7 are
  // checked here and ids 8 to 12 by the tail loop.
  for (; j + 8 <= count; j += 8) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids + j));
    const unsigned mask = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(block, wanted))));
    if (mask != 0) return j + static_cast<std::uint32_t>(__builtin_ctz(mask));
  }
  for (; j < count; ++j)
    if (ids[j] == id) return j;
  return count;
}
#endif

// find_plain's answer, by the widest loop the processor runs.
std::uint32_t find(const std::uint32_t* ids, std::uint32_t count, std::uint32_t id) {
#if defined(__x86_64__)
  if (cpu_has_avx2()) return find_avx2(ids, count, id);
#endif
  return find_plain(ids, count, id);
}

}  // namespace

// The rows start unwritten, every count_ is zero and every bar is +inf.
NeighborLists::NeighborLists(std::uint64_t n, std::uint64_t capacity)
    : capacity_(capacity),
      ids_(std::make_unique_for_overwrite<std::uint32_t[]>(n * capacity)),
      dists_(std::make_unique_for_overwrite<float[]>(n * capacity)),
      fresh_(std::make_unique_for_overwrite<std::uint8_t[]>(n * capacity)),
      count_(n, 0),
      bar_(n, kOpen),
      locks_(n) {}

std::size_t NeighborLists::offer(std::uint32_t node, std::span<const Candidate> offers) {
  // This returns before locking: with capacity 0, worse_than_last would read the entry before the
  // row.
  if (capacity_ == 0 || offers.empty()) return 0;
  std::lock_guard<Lock> guard(locks_[node]);
  std::size_t entered = 0;
  for (const Candidate& c : offers) entered += offer_one(node, c) ? 1 : 0;
  return entered;
}

bool NeighborLists::offer_one(std::uint64_t node, Candidate c) {
  VELNOR_ASSERT(c.dist == c.dist, "NaN distance among candidate neighbours");
  std::uint32_t* ids = ids_.get() + node * capacity_;
  float* dists = dists_.get() + node * capacity_;
  std::uint8_t* flags = fresh_.get() + node * capacity_;
  std::uint32_t count = count_[node];
  const auto worse_than_last = [&] {
    const float last = dists[count - 1];
    return c.dist > last || (c.dist == last && c.id >= ids[count - 1]);
  };
  // A full list rejects anything at or past its last (distance, id). For example, if the last
  // entry is (0.5, 7), then (0.5, 9) stops here and (0.5, 3) goes on.
  if (count == capacity_ && worse_than_last()) return false;

  // An id already held keeps its better distance and its flag.
  std::uint32_t pos = find(ids, count, c.id);
  std::uint8_t flag = 1;
  if (pos < count) {
    // A held id moves only if the offer is strictly nearer, and it keeps its flag so it is not
    // marked fresh again.
    if (c.dist >= dists[pos]) return false;
    flag = flags[pos];
  } else if (count == capacity_) {
    // A new id overwrites the last slot and then moves forward; count stays at capacity.
    pos = count - 1;  // the worst entry makes room
  } else {
    count_[node] = ++count;
  }
  // This shift keeps the (distance, id) order. A held id only moves toward the front, because its
  // new distance is smaller.
  while (pos > 0 && (c.dist < dists[pos - 1] || (c.dist == dists[pos - 1] && c.id < ids[pos - 1]))) {
    ids[pos] = ids[pos - 1];
    dists[pos] = dists[pos - 1];
    flags[pos] = flags[pos - 1];
    --pos;
  }
  ids[pos] = c.id;
  dists[pos] = c.dist;
  flags[pos] = flag;
  // The bar is published only when the list is full. It is a relaxed atomic store, read by bar()
  // without the lock.
  if (count == capacity_)
    std::atomic_ref<float>(bar_[node]).store(dists[count - 1], std::memory_order_relaxed);
  return true;
}

}  // namespace velnor::knn
