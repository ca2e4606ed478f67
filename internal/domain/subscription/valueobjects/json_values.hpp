#pragma once

#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tavok::domain::subscription::valueobjects {

// A free-form JSON object keyed by text (plan and subscription metadata,
// plan limits). Keys stay sorted, so the object is written with sorted keys.
// The values are complete only where <nlohmann/json.hpp> is included.
using JSONMap = std::map<std::string, nlohmann::json, std::less<>>;

// The name of a value's dynamic kind as the limit errors quote it: "<nil>",
// "bool", "float64" for every number, "string", "[]interface {}",
// "map[string]interface {}".
std::string DynamicTypeName(const nlohmann::json& value);

// The value with every whole-numbered float that fits a 64-bit integer
// turned into that integer (in nested arrays and objects too), so that a
// count written as 1.5e10 reads back and is answered as 15000000000.
nlohmann::json WithIntegralNumbers(const nlohmann::json& value);

}  // namespace tavok::domain::subscription::valueobjects
