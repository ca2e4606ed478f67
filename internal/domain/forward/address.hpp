#pragma once

#include <string_view>

namespace tavok::domain::forward {

// The target of a rule: an IP address, or a host name of at most 253
// characters. Throws errors::Error "address cannot be empty", "domain name
// too long (max 253 characters)" or "invalid domain name format (must
// comply with RFC 1123)".
void ValidateAddress(std::string_view address);

}  // namespace tavok::domain::forward
