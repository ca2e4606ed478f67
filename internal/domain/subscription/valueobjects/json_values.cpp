/*
 * Maps JSON values to the type names quoted in limit errors, and rewrites whole-numbered floats as
 * integers. WithIntegralNumbers calls itself for array items and object members and builds new
 * containers, so the input is left untouched.
 */
#include "internal/domain/subscription/valueobjects/json_values.hpp"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace tavok::domain::subscription::valueobjects {

std::string DynamicTypeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "float64";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "[]interface {}";
    case nlohmann::json::value_t::object:
      return "map[string]interface {}";
    // Binary values end up here, as do discarded ones, the remaining kinds of the library's
    // value_t.
    default:
      return "[]uint8";
  }
}

nlohmann::json WithIntegralNumbers(const nlohmann::json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // trunc(d) == d holds for whole numbers only: 15000000000.0 goes on to the conversion, 2.5
    // stays a float.
    if (std::isfinite(d) && std::trunc(d) == d) {
      // 2^63 and 2^64 are exact doubles, so these bounds admit no value
      // that would overflow the conversion.
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<std::int64_t>(d);
      // Reached by whole values from 2^63 up: 1e19 becomes an unsigned integer, while 1e20 fits
      // neither type and is returned as a float.
      if (d >= 0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
    }
    return value;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(WithIntegralNumbers(item));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : value.items()) out[key] = WithIntegralNumbers(item);
    return out;
  }
  return value;
}

}  // namespace tavok::domain::subscription::valueobjects
