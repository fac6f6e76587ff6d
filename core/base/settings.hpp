#pragma once
// A settings struct's fields by name. Settings cross the Python binding and
// the index file by name, never by position: a setting added to a struct
// takes one line in its table, and a caller that names one the struct lacks
// is told so.
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/error.hpp"

namespace velnor {

template <class Params>
struct SettingField {
  const char* name;
  double (*get)(const Params&);
  // Throws InvalidArgument naming the setting when the value does not fit
  // its field (a negative or fractional count, a flag other than 0 or 1).
  void (*set)(Params&, double);
};

// `value` stored in `field`, checked for its type.
template <class T>
void assign_setting(T& field, double value, const char* name) {
  if constexpr (std::is_same_v<T, bool>) {
    if (value != 0.0 && value != 1.0) {
      throw InvalidArgument(std::string("setting ") + name + " must be 0 or 1");
    }
    field = value != 0.0;
  } else if constexpr (std::is_integral_v<T>) {
    if (!(value >= 0.0) || std::floor(value) != value || std::isinf(value)) {
      throw InvalidArgument(std::string("setting ") + name + " must be a whole number >= 0");
    }
    // 2^digits is the field's largest value plus one, exact in a double.
    if (value >= std::ldexp(1.0, std::numeric_limits<T>::digits)) {
      throw InvalidArgument(std::string("setting ") + name + " must be at most " +
                            std::to_string(std::numeric_limits<T>::max()));
    }
    field = static_cast<T>(value);
  } else {
    if (!std::isfinite(value)) throw InvalidArgument(std::string("setting ") + name + " must be finite");
    if (std::fabs(value) > std::numeric_limits<T>::max()) {
      throw InvalidArgument(std::string("setting ") + name + " is beyond the range of its field");
    }
    field = static_cast<T>(value);
  }
}

// The field of `fields` called `name`; InvalidArgument "unknown setting:
// <name>" when there is none.
template <class Params>
const SettingField<Params>& find_setting(std::span<const SettingField<Params>> fields,
                                         std::string_view name) {
  for (const auto& field : fields) {
    if (name == field.name) return field;
  }
  throw InvalidArgument("unknown setting: " + std::string(name));
}

}  // namespace velnor

// One table entry: the setting `name` is the member `member` (which may be a
// nested one, `neighbors.keep`) of Params.
#define VELNOR_SETTING(Params, name, member)                                          \
  ::velnor::SettingField<Params> {                                                    \
    name, [](const Params& p) { return static_cast<double>(p.member); },             \
        [](Params& p, double v) { ::velnor::assign_setting(p.member, v, name); }     \
  }
