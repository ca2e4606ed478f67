#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// How deep a JSON text from outside (a request body, an agent's message)
// may nest arrays and objects. Deeper nesting is refused before any value
// is built: a megabyte of "[" would otherwise become half a million nested
// values for one request.
inline constexpr std::size_t kMaxJSONDepth = 64;

// Whether the text opens more than max_depth arrays or objects inside each
// other, brackets within strings (escapes included) not counted. Reads
// nothing past the first bracket too deep; says nothing else about whether
// the text is JSON.
bool NestsDeeperThan(std::string_view text, std::size_t max_depth = kMaxJSONDepth);

// A JSON text from outside as a value, or a discarded value (is_discarded())
// when it is not JSON or nests deeper than kMaxJSONDepth.
nlohmann::json ParseUntrustedJSON(std::string_view text);

}  // namespace tavok::shared::utils
