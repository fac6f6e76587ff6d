/*
 * Builds, on first call, the table of IndexParams fields a caller may override by name. The span
 * points at a function-local static, so every call returns the same ten entries, in name order.
 */
#include "core/index/index_params.hpp"

#include <array>

namespace velnor::index {

std::span<const SettingField<IndexParams>> index_settings() {
  static const std::array<SettingField<IndexParams>, 10> fields = {
      VELNOR_SETTING(IndexParams, "alpha", alpha),
      VELNOR_SETTING(IndexParams, "fanout", fanout),
      VELNOR_SETTING(IndexParams, "joins", joins),
      VELNOR_SETTING(IndexParams, "keep", keep),
      VELNOR_SETTING(IndexParams, "leaf_k", leaf_k),
      VELNOR_SETTING(IndexParams, "leaf_size", leaf_size),
      VELNOR_SETTING(IndexParams, "r", r),
      VELNOR_SETTING(IndexParams, "refine_every", refine_every),
      VELNOR_SETTING(IndexParams, "runs", runs),
      VELNOR_SETTING(IndexParams, "variance", variance),
  };
  return fields;
}

}  // namespace velnor::index
