#pragma once

#include <string_view>

namespace tavok::domain::forward {

// The target of a rule: an IP address, or a host name of at most 253
// characters. Throws errors::Error "address cannot be empty", "domain name
// too long (max 253 characters)" or "invalid domain name format (must
// comply with RFC 1123)".
void ValidateAddress(std::string_view address);

}  // namespace tavok::domain::forward

namespace tavok::domain::forward {

// Whether a target reaches the relay itself or the network it sits in: a
// loopback, link-local, private (RFC 1918, IPv6 unique local), unspecified
// or multicast address (an IPv4-mapped IPv6 address by its IPv4 part), or
// the name "localhost" and names under it. Other names pass: what they
// resolve to is the agents' to refuse.
bool IsInternalAddress(std::string_view address);

}  // namespace tavok::domain::forward
