#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavok::interfaces::http {

// A query value read as a whole number: decimal digits with an optional "+"
// or "-" first, fitting a signed 64-bit integer. Nothing for anything else
// (empty, spaces, fractions, overflow).
std::optional<std::int64_t> ParseQueryInt(std::string_view text);

// A whole number above 0 written in decimal (an optional "+" first) that
// fits a signed 64-bit integer; nothing otherwise.
std::optional<std::int64_t> PositiveNumber(std::string_view text);

// Decimal digits only that fit an unsigned 64-bit integer (0 included);
// nothing otherwise.
std::optional<std::uint64_t> UnsignedNumber(std::string_view text);

// The boolean words of query parameters: "1", "t", "T", "TRUE", "true",
// "True" and "0", "f", "F", "FALSE", "false", "False"; nothing for any other
// text.
std::optional<bool> ParseBoolWord(std::string_view text);

}  // namespace tavok::interfaces::http
