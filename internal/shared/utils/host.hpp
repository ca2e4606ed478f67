#pragma once

#include <string_view>

namespace tavok::shared::utils {

// A textual IPv4 address in dotted-decimal form or an IPv6 address, without
// brackets or zone.
bool IsIPAddress(std::string_view text);

// One or more dot-joined labels of 1 to 63 ASCII letters, digits and
// hyphens, none starting or ending with a hyphen; no trailing dot. No limit
// on the whole length (callers that need one test it themselves).
bool IsHostName(std::string_view text);

}  // namespace tavok::shared::utils
