#pragma once

#include <string_view>

// Address tests shared by rules and agents.
namespace tavok::domain::forward {

// A textual IPv4 or IPv6 address, without brackets or zone.
bool IsIPAddress(std::string_view text);

// One or more dot-joined labels of 1 to 63 ASCII letters, digits and
// hyphens, neither starting nor ending with a hyphen; no trailing dot. No
// length limit of its own.
bool MatchesHostNamePattern(std::string_view text);

// The target of a rule: an IP address, or a host name of at most 253
// characters. Throws errors::Error "address cannot be empty", "domain name
// too long (max 253 characters)" or "invalid domain name format (must
// comply with RFC 1123)".
void ValidateAddress(std::string_view address);

}  // namespace tavok::domain::forward
