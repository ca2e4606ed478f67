#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavok::shared::utils {

// ASCII letter case, the one folding for protocol text (header names,
// schemes, SQL keywords, sort fields, host names): other bytes are left as
// they are, whatever the locale.
char ToLowerASCII(char c);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// Equality ignoring ASCII letter case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Value of a hexadecimal digit, -1 for any other character.
int HexValue(char c);

// Form encoding: unreserved characters stay, a space becomes "+", every
// other byte "%XX".
std::string QueryEscape(std::string_view s);

// The reverse: "+" is a space, "%XY" a byte; a broken escape gives nothing.
std::optional<std::string> QueryUnescape(std::string_view s);

// Percent-decoding of one segment of a URL path, appended to `out`: "%XY"
// is a byte and "+" stays itself. False for a broken escape (what was
// appended before it stays).
bool AppendPathUnescaped(std::string_view segment, std::string& out);

// Text made safe for HTML element content and quoted attribute values.
std::string HTMLEscape(std::string_view s);

}  // namespace tavok::shared::utils
