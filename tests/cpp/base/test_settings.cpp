/*
 * Tests the table of named fields for a parameter struct. kFields maps dotted names to members,
 * including members of a nested struct. Each entry's set turns a double into the member's own
 * type, and its get reads the member back as a double. field looks an entry up by its exact name.
 * error_of turns an InvalidArgument into its message, so the cases can compare error texts. The
 * tests cover name lookup, refused names, values outside a field's domain, and values beyond a
 * narrower member's range, and they check that a refused set leaves the member as it was.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "core/base/error.hpp"
#include "core/base/settings.hpp"

namespace velnor {
namespace {

// Nested inside Params so that dotted names such as "neighbors.keep" have a member of a member to
// reach.
struct Inner {
  std::uint32_t keep = 3;
  float ratio = 0.5f;
};

struct Params {
  std::uint64_t k = 10;
  bool exact = false;
  double alpha = 1.2;
  Inner neighbors;
};

// Each entry pairs a name with a member path. Names are matched whole, so "neighbors" or "keep" on
// its own matches no entry.
constexpr auto kFields = std::to_array<SettingField<Params>>({
    VELNOR_SETTING(Params, "k", k),
    VELNOR_SETTING(Params, "exact", exact),
    VELNOR_SETTING(Params, "alpha", alpha),
    VELNOR_SETTING(Params, "neighbors.keep", neighbors.keep),
    VELNOR_SETTING(Params, "neighbors.ratio", neighbors.ratio),
});

// Throws InvalidArgument with "unknown setting: " and the name when no entry matches, so the
// lookup alone can fail a case.
const SettingField<Params>& field(const char* name) {
  return find_setting(std::span<const SettingField<Params>>(kFields), name);
}

// The message an InvalidArgument carries, or "" when the call succeeds.
template <class F>
std::string error_of(F&& call) {
  try {
    call();
  } catch (const InvalidArgument& e) {
    return e.what();
  }
  return "";
}

TEST(Settings, NamesReachTheirOwnMembersNestedOnesIncluded) {
  Params p;
  field("k").set(p, 25);
  field("exact").set(p, 1);
  field("alpha").set(p, 0.75);
  field("neighbors.keep").set(p, 7);
  field("neighbors.ratio").set(p, 0.25);
  EXPECT_EQ(p.k, 25u);
  EXPECT_TRUE(p.exact);
  EXPECT_EQ(p.alpha, 0.75);
  EXPECT_EQ(p.neighbors.keep, 7u);
  EXPECT_EQ(p.neighbors.ratio, 0.25f);
  // get widens each member to double. 0.25 is exact in float, so the float member reads back
  // equal.
  EXPECT_EQ(field("k").get(p), 25.0);
  EXPECT_EQ(field("exact").get(p), 1.0);
  EXPECT_EQ(field("neighbors.keep").get(p), 7.0);
  EXPECT_EQ(field("neighbors.ratio").get(p), 0.25);
  // A whole number beyond a double's exact range still reaches the member
  // as the double gives it.
  field("k").set(p, 0x1p60);
  // 0x1p60 is 2^60, a power of two that a double holds exactly, so the member gets exactly 1 <<
  // 60.
  EXPECT_EQ(p.k, std::uint64_t{1} << 60);
}

TEST(Settings, UnknownNamesAreRefusedByName) {
  // A case change, a parent path, a bare leaf, a trailing space, the empty name and a path past a
  // leaf are all refused.
  for (const char* name : {"K", "neighbors", "keep", "neighbors.keep ", "", "alpha.x"}) {
    EXPECT_EQ(error_of([&] { field(name); }), std::string("unknown setting: ") + name);
  }
}

TEST(Settings, ValuesThatDoNotFitTheirFieldAreRefusedAndLeaveItAsItWas) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  const struct {
    const char* name;
    double value;
    const char* error;  // "" when the value is taken
  } cases[] = {
      {"k", 0, ""},
      {"k", -1, "setting k must be a whole number >= 0"},
      {"k", 2.5, "setting k must be a whole number >= 0"},
      {"k", nan, "setting k must be a whole number >= 0"},
      {"k", inf, "setting k must be a whole number >= 0"},
      {"k", 0x1p64, "setting k must be at most 18446744073709551615"},
      {"neighbors.keep", -0.5, "setting neighbors.keep must be a whole number >= 0"},
      {"exact", 0, ""},
      {"exact", 2, "setting exact must be 0 or 1"},
      {"exact", 0.5, "setting exact must be 0 or 1"},
      {"exact", nan, "setting exact must be 0 or 1"},
      {"alpha", -3.5, ""},
      {"alpha", inf, "setting alpha must be finite"},
      {"alpha", nan, "setting alpha must be finite"},
      {"neighbors.ratio", -inf, "setting neighbors.ratio must be finite"},
  };
  // In the k cases, 0x1p64 is 18446744073709551616, one above the uint64 maximum, so the message
  // names that maximum.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " = " << c.value);
    Params p;
    // exact starts true so that accepting 0 shows as a change; with the default false it could not
    // be told apart from a refusal.
    p.exact = true;
    const double before = field(c.name).get(p);
    EXPECT_EQ(error_of([&] { field(c.name).set(p, c.value); }), c.error);
    if (*c.error != '\0') {
      EXPECT_EQ(field(c.name).get(p), before);
    } else {
      // Accepted values read back unchanged; for example alpha = -3.5 is stored and returned
      // exactly.
      EXPECT_EQ(field(c.name).get(p), c.value);
    }
  }
}

// A value the field cannot hold (a count beyond a 32-bit field, a real beyond
// float32) is refused, never cut or turned into infinity.
TEST(Settings, ValuesBeyondANarrowerFieldAreRefused) {
  // 4294967295 is the largest uint32 and fits, while one more does not. 3e38 is below the float
  // maximum and is stored rounded to float, while 1e300 is far above it.
  const struct {
    const char* name;
    double value;
    bool refused;
    double stored;  // what the field then holds, when the value is taken
  } cases[] = {
      {"neighbors.keep", 4294967295.0, false, 4294967295.0},
      {"neighbors.keep", 4294967296.0, true, 0},
      {"neighbors.keep", 1e12, true, 0},
      {"neighbors.ratio", 3e38, false, static_cast<double>(3e38f)},
      {"neighbors.ratio", 1e300, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " = " << c.value);
    Params p;
    const std::string error = error_of([&] { field(c.name).set(p, c.value); });
    if (c.refused) {
      // Only the "setting <name>" part of the message is checked, not its full wording.
      EXPECT_NE(error.find(std::string("setting ") + c.name), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(field(c.name).get(p), c.stored);
    }
  }
}

}  // namespace
}  // namespace velnor
