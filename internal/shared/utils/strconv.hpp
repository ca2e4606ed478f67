#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Number and flag texts read the way the rest of the system writes and
// checks them: decimal only, no white space, no "_" separators.
namespace tavok::shared::utils {

// A signed decimal integer in 64 bits with an optional "+" or "-" first.
// Throws errors::Error `strconv.ParseInt: parsing "<text>": invalid syntax`
// or `...: value out of range`.
std::int64_t ParseInt(std::string_view text);
std::optional<std::int64_t> TryParseInt(std::string_view text);

// An unsigned decimal integer (no sign at all) that fits in `bits` bits
// (1 to 64). Throws `strconv.ParseUint: parsing "<text>": invalid syntax`
// or `...: value out of range`.
std::uint64_t ParseUint(std::string_view text, int bits);
std::optional<std::uint64_t> TryParseUint(std::string_view text, int bits);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false",
// "False"; anything else throws `strconv.ParseBool: parsing "<text>": invalid
// syntax`.
bool ParseBool(std::string_view text);
std::optional<bool> TryParseBool(std::string_view text);

// A number with exactly two decimals, rounded as printf's "%.2f" rounds
// (to nearest, a tie to even) and spelled as it spells them: "-0.00",
// "inf", "-nan". Appended to `out`: stored figures are written by the
// thousand, with no string of their own each.
void AppendTwoDecimals(std::string& out, double value);
std::string TwoDecimals(double value);

}  // namespace tavok::shared::utils
