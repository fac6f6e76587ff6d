/*
 * Tests the bounded per-node candidate reservoir. insert keeps at most one candidate per code and
 * at most l_max entries. Ties are compared at bfloat16 precision and then by id. into_sorted reads
 * out ascending and refuses NaN. NodeReservoirs gives each node one reservoir and one lock, and a
 * helper turns a list of offers into a read-out so cases can compare results directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "core/base/error.hpp"
#include "core/pipeline/reservoir.hpp"
#include "core/base/rng.hpp"

namespace velnor::hashprune {
namespace {

TEST(Reservoir, EntriesAreEightBytesReservedUpFront) {
  // The static_assert fixes Entry at 8 bytes at compile time, and the capacity check shows the
  // l_max slots are reserved before any insert.
  static_assert(sizeof(Entry) == 8);
  const Reservoir r(64);
  EXPECT_EQ(r.size(), 0u);
  EXPECT_GE(r.entries().capacity(), 64u);
}

// One call to insert: id, hash code and the raw float distance.
struct Offer {
  std::uint32_t id;
  std::uint16_t code;
  float dist;
};

// Builds a fresh reservoir on every call, so cases share no state.
std::vector<Candidate> fill(std::uint64_t l_max, const std::vector<Offer>& offers) {
  Reservoir r(l_max);
  for (const auto& o : offers) r.insert(o.id, o.code, o.dist);
  return r.into_sorted();
}

// Each case lists offers in arrival order, and expected is the read-out. In a full reservoir the
// worst entry, with the larger id on a tie, gives way.
TEST(Reservoir, KeepsTheBestOfferPerCodeAndTheBestCodes) {
  const struct {
    const char* what;
    std::uint64_t l_max;
    std::vector<Offer> offers;
    std::vector<Candidate> expected;
  } cases[] = {
      {"same id twice keeps the smaller distance", 4, {{7, 1, 3.0f}, {7, 1, 2.0f}, {7, 1, 5.0f}},
       {{7, 2.0f}}},
      {"same code: the nearer id stays", 4, {{1, 3, 4.0f}, {2, 3, 2.0f}}, {{2, 2.0f}}},
      // 1.0 and 1.001 round to the same bfloat16: equal, so the smaller id stays.
      {"same code, equal after rounding: smaller id", 4, {{9, 3, 1.0f}, {4, 3, 1.001f}, {6, 3, 1.0f}},
       {{4, 1.0f}}},
      {"full, new code at the worst distance: larger id dropped", 2,
       {{5, 1, 1.0f}, {7, 2, 2.0f}, {9, 3, 2.0f}}, {{5, 1.0f}, {7, 2.0f}}},
      {"full, new code at the worst distance: smaller id replaces", 2,
       {{5, 1, 1.0f}, {7, 2, 2.0f}, {3, 4, 2.0f}}, {{5, 1.0f}, {3, 2.0f}}},
      {"full, worst tie broken by the larger id", 2,
       {{8, 1, 2.0f}, {6, 2, 2.0f}, {1, 3, 2.0f}}, {{1, 2.0f}, {6, 2.0f}}},
      {"l_max 1 keeps the single best over all codes", 1,
       {{3, 1, 5.0f}, {4, 2, 1.0f}, {5, 3, 3.0f}, {2, 4, 1.0f}}, {{2, 1.0f}}},
      {"all codes equal keep the single best", 8, {{3, 0, 5.0f}, {4, 0, 1.5f}, {5, 0, 3.0f}},
       {{4, 1.5f}}},
      {"l_max 0 takes nothing", 0, {{1, 1, 1.0f}, {2, 2, 2.0f}}, {}},
      {"read-out ascending, ties by id, at bfloat16 precision", 8,
       {{9, 1, 3.3f}, {2, 2, 1.0f}, {5, 3, 3.3f}, {1, 4, 0.5f}},
       {{1, 0.5f}, {2, 1.0f}, {5, from_bfloat16(to_bfloat16(3.3f))}, {9, from_bfloat16(to_bfloat16(3.3f))}}},
  };
  // EXPECT rather than ASSERT, so every case reports with its description.
  for (const auto& c : cases) EXPECT_EQ(fill(c.l_max, c.offers), c.expected) << c.what;
}

// The contents depend only on the set of offers, whatever their order, when
// each id always comes with the same code (as in the build).
TEST(Reservoir, SameContentsForEveryOrderOfOffers) {
  ChaCha8 rng(11);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<Offer> offers;
    // Forty ids, each tied to one code in 0..11 and offered twice at distances from 1.0 to 2.75 in
    // steps of 0.25, so code collisions and repeated ids both occur.
    for (std::uint32_t id = 0; id < 40; ++id) {
      const auto code = static_cast<std::uint16_t>(rng.bounded(12));  // codes collide often
      for (int again = 0; again < 2; ++again)  // some ids offered twice, different distances
        offers.push_back({id, code, static_cast<float>(rng.bounded(8)) * 0.25f + 1.0f});
    }
    // l_max is 1 to 8, below the 12 possible codes, so the reservoir can fill and must choose what
    // to keep.
    const std::uint64_t l_max = 1 + rng.bounded(8);
    const auto expected = fill(l_max, offers);
    for (int perm = 0; perm < 30; ++perm) {
      // The shuffle works in place, so each permutation starts from the last one; every order must
      // give the first read-out.
      rng.shuffle(std::span<Offer>(offers));
      ASSERT_EQ(fill(l_max, offers), expected) << "trial " << trial << " l_max " << l_max;
    }
  }
}

// insert takes a NaN distance, but the read-out throws Error because NaN has no place in the
// order.
TEST(Reservoir, ReadOutRefusesNaN) {
  Reservoir r(4);
  r.insert(1, 0, std::numeric_limits<float>::quiet_NaN());
  EXPECT_THROW(r.into_sorted(), Error);
}

// Five nodes give five reservoirs and five locks, each reservoir reserving at least l_max slots.
TEST(Reservoir, NodeReservoirsHaveOneLockAndFullCapacityEach) {
  NodeReservoirs all(5, 16);
  ASSERT_EQ(all.reservoirs.size(), 5u);
  ASSERT_EQ(all.locks.size(), 5u);
  for (const auto& r : all.reservoirs) EXPECT_GE(r.entries().capacity(), 16u);
}

}  // namespace
}  // namespace velnor::hashprune
