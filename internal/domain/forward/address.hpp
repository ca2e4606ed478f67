#pragma once

#include <string_view>

namespace tavok::domain::forward {

// The target of a rule: an IP address, or a host name of at most 253
// characters. Throws errors::Error "address cannot be empty", "domain name
// too long (max 253 characters)" or "invalid domain name format (must
// comply with RFC 1123)".
void ValidateAddress(std::string_view address);

// Whether a relay shared between users may be sent to `address`. Refused:
// every text that inet_aton reads as an IPv4 address (one to four parts,
// decimal, octal or hex) unless it is a public address written as the
// dotted quad itself; loopback, private, link-local, shared (100.64/10),
// benchmark (198.18/15), "this network" (0/8), multicast and reserved
// (240/4) IPv4 addresses; IPv6 unspecified, loopback, link-local,
// site-local, unique local and multicast addresses, Teredo (2001::/32),
// and the IPv4-mapped, -compatible, -translated, NAT64 (64:ff9b::/96, and
// the local-use 64:ff9b:1::/48 at every prefix length) and 6to4
// (2002::/16) forms of a refused IPv4 address; the names "localhost",
// "localdomain", "internal", "home.arpa" and names under them,
// "ip6-localhost", "ip6-loopback" and "metadata"; anything that is neither
// an IP address nor a host name. Other host names pass: what they resolve
// to is the agents' to judge.
bool IsPublicTarget(std::string_view address);

}  // namespace tavok::domain::forward
