#pragma once

#include <string>
#include <string_view>

namespace tavok::domain::node::valueobjects {

// Where clients reach a node: an IP address, a domain name, or empty (no
// configured address).
class ServerAddress {
 public:
  ServerAddress() = default;

  const std::string& Value() const { return value_; }
  // IPv4 in dotted-decimal form or IPv6 in text form, without a zone.
  bool IsIP() const;
  // Dot-separated labels of 1 to 63 letters, digits and hyphens, neither
  // beginning nor ending with a hyphen; at most 253 characters in all.
  bool IsDomain() const;
  bool Equals(const ServerAddress& other) const { return value_ == other.value_; }
  friend bool operator==(const ServerAddress&, const ServerAddress&) = default;

  friend ServerAddress NewServerAddress(std::string_view address);
  friend ServerAddress StoredServerAddress(std::string_view address);

 private:
  explicit ServerAddress(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// Empty text gives the empty address. Anything else is trimmed of white
// space (Unicode's too) and must be an IP address or a domain name; throws
// errors::Error "invalid server address: <trimmed text>".
ServerAddress NewServerAddress(std::string_view address);

// An address as a stored row holds it, trimmed of white space and not
// judged: a row written by an older build or by hand may hold one today's
// rule refuses (an underscore), and its node is still served, listed and
// edited. What is written goes through NewServerAddress.
ServerAddress StoredServerAddress(std::string_view address);

// Whether the text is an IP address or a domain name as above.
bool IsIPAddress(std::string_view text);
bool IsDomainName(std::string_view text);

}  // namespace tavok::domain::node::valueobjects
