#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tavok::shared::utils {

// Compact JSON text for anything a browser may embed in a page. Strings go
// through the one escaper (escape.hpp, kJSONForPages): "<", ">", "&",
// U+2028 and U+2029 as \u escapes (the same value to any JSON reader), and
// bytes that are not valid UTF-8 as \ufffd instead of failing the whole
// answer.
std::string DumpJSON(const nlohmann::ordered_json& value);
std::string DumpJSON(const nlohmann::json& value);

// The same escaping, laid out for reading: each member and element on its
// own line, indented by `indent` spaces per level, ": " after a key; an
// empty array or object stays "[]" or "{}".
std::string DumpJSONIndented(const nlohmann::ordered_json& value, int indent);

}  // namespace tavok::shared::utils
