#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/setting/system_setting.hpp"

// How settings values travel between JSON and their stored text.
namespace tavok::application::setting {

// Keys whose values are secrets in every category.
bool IsSensitiveKey(std::string_view key);

// A secret as administrators see it: empty stays empty, up to 6 bytes
// "***", longer "***...***". Nothing of the secret itself is shown.
std::string MaskValue(std::string_view value);

// A change set (key to new value) as a log record may carry it: each
// sensitive key's value as MaskValue shows it (a value that is not text by
// its JSON text); anything that is not an object as it is.
nlohmann::json MaskedChanges(const nlohmann::json& changes);

// The value a view shows for a setting, read through its type: "int" as a
// number (0 when empty), "bool" as a flag (false when empty), "json" decoded
// (null when empty); the raw text when it does not read as its type, and
// for "string" or a type outside the four. A sensitive key shows its mask
// whatever the type.
nlohmann::json ShownValue(const domain::setting::SystemSetting& setting);

// The type of a new setting from the first value written to it: a text
// "string", a number "int", a flag "bool", anything else "json".
domain::setting::ValueType InferValueType(const nlohmann::json& value);

// Writes a JSON value through the setting's typed setter. "int" takes whole
// numbers within 64 bits only: a fraction is refused, never truncated.
// Refusals throw "expected <type> value for key <key>" around
// InvalidValueTypeError; a stored type outside the four throws
// "unsupported value type: <type>".
void SetValueByType(domain::setting::SystemSetting& setting, const nlohmann::json& value, std::uint64_t updated_by);

}  // namespace tavok::application::setting
