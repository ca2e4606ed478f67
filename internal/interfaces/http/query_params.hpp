#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavok::interfaces::http {

// A query value read as a whole number: decimal digits with an optional "+"
// or "-" first, fitting a signed 64-bit integer. Nothing for anything else
// (empty, spaces, fractions, overflow).
std::optional<std::int64_t> ParseQueryInt(std::string_view text);

}  // namespace tavok::interfaces::http
