/*
 * Parses metric names case-insensitively and converts squared distances to reported values.
 */
#include "core/base/metric.hpp"

#include <cmath>
#include <string>

namespace velnor {

std::optional<Metric> Metric::parse(std::string_view text, bool inner_product) {
  if (text.empty()) return std::nullopt;
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "l2" || lowered == "euclidean" || lowered == "euclidian") return Metric(L2);
  if (lowered == "cosine" || lowered == "angular") return Metric(Cosine);
  // Inner-product names count only when allowed; otherwise they fall to nullopt.
  if (inner_product && (lowered == "ip" || lowered == "inner_product")) return Metric(InnerProduct);
  return std::nullopt;
}

float Metric::reported(float s) const {
  if (kind == InnerProduct) return -s;
  // s > 0 is false for NaN and negatives alike, so both clamp to 0 before sqrt or halving.
  const float clamped = s > 0.0f ? s : 0.0f;
  return kind == Cosine ? clamped * 0.5f : std::sqrt(clamped);
}

}  // namespace velnor
