/*
 * Tests Metric::parse, which maps a name to L2, Cosine or, only when asked, InnerProduct. It also
 * tests Metric::reported, which turns the ranked value into the distance callers see.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/base/metric.hpp"

namespace velnor {
namespace {

// Case is folded for ASCII letters; both the euclidean and euclidian spellings name L2, and
// angular names Cosine.
TEST(MetricParse, NamesAnyAsciiCase) {
  const struct {
    const char* text;
    Metric::Kind kind;
  } accepted[] = {{"L2", Metric::L2},           {"l2", Metric::L2},
                  {"Euclidean", Metric::L2},    {"EUCLIDIAN", Metric::L2},
                  {"Cosine", Metric::Cosine},   {"ANGULAR", Metric::Cosine},
                  {"cOsInE", Metric::Cosine}};
  for (const auto& c : accepted) {
    const auto m = Metric::parse(c.text);
    ASSERT_TRUE(m.has_value()) << c.text;
    EXPECT_EQ(m->kind, c.kind) << c.text;
  }
}

TEST(MetricParse, RejectsEverythingElse) {
  for (const std::string text :
       {"", " cosine", "cosine ", "cos", "dot", "l1", "EUCLİDEAN" /* dotted capital I */}) {
    EXPECT_FALSE(Metric::parse(text).has_value()) << '"' << text << '"';
  }
}

// With the flag set, ip and inner_product in any case name InnerProduct; cosine still parses as
// before, while dot and spaced forms never do.
TEST(MetricParse, InnerProductOnlyWhereAsked) {
  for (const std::string text : {"ip", "IP", "inner_product", "Inner_Product"}) {
    EXPECT_FALSE(Metric::parse(text).has_value()) << text;
    const auto m = Metric::parse(text, /*inner_product=*/true);
    ASSERT_TRUE(m.has_value()) << text;
    EXPECT_EQ(m->kind, Metric::InnerProduct) << text;
  }
  EXPECT_EQ(Metric::parse("cosine", true)->kind, Metric::Cosine);
  for (const std::string text : {"dot", "inner product", "ip "}) {
    EXPECT_FALSE(Metric::parse(text, true).has_value()) << '"' << text << '"';
  }
}

TEST(MetricReported, TransformsOfSquaredDistance) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // L2 reports the square root, 9 -> 3; negative values and NaN report as 0 instead of going
  // through the root.
  EXPECT_EQ(Metric(Metric::L2).reported(9.0f), 3.0f);
  EXPECT_EQ(Metric(Metric::L2).reported(-1.0f), 0.0f);
  EXPECT_EQ(Metric(Metric::L2).reported(nan), 0.0f);
  // Cosine reports half the value, 4 -> 2, with the same floor at 0 for negatives and NaN.
  EXPECT_EQ(Metric(Metric::Cosine).reported(4.0f), 2.0f);
  EXPECT_EQ(Metric(Metric::Cosine).reported(-0.5f), 0.0f);
  EXPECT_EQ(Metric(Metric::Cosine).reported(nan), 0.0f);
  // Under InnerProduct the ranked value is -x.y: reported back as x.y.
  EXPECT_EQ(Metric(Metric::InnerProduct).reported(-2.5f), 2.5f);
  // The negation applies to either sign, so a positive ranked value reports as a negative product.
  EXPECT_EQ(Metric(Metric::InnerProduct).reported(3.0f), -3.0f);
}

}  // namespace
}  // namespace velnor
