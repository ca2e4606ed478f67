#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tavok::shared::utils {

// Compact JSON text for anything a browser may embed in a page: "<", ">",
// "&", U+2028 and U+2029 inside strings are written as \u escapes (the same
// value to any JSON reader), and bytes that are not valid UTF-8 become U+FFFD
// instead of failing the whole answer.
std::string DumpJSON(const nlohmann::ordered_json& value);
std::string DumpJSON(const nlohmann::json& value);

// The escaping pass on its own, for JSON text made elsewhere. The characters
// it rewrites can only occur inside strings of valid JSON text.
void EscapeJSONForHTML(std::string& text);

}  // namespace tavok::shared::utils
