/*
 * Builds and classifies the address at which a node is reached. New input is trimmed and must be
 * an IP address or a domain name, while stored text is only trimmed, so IsIP and IsDomain can both
 * be false for a non-empty address.
 */
#include "internal/domain/node/valueobjects/server_address.hpp"

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/host.hpp"
#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::domain::node::valueobjects {

namespace {

constexpr std::size_t kMaxDomainLength = 253;

}  // namespace

bool IsIPAddress(std::string_view text) { return ::tavok::shared::utils::IsIPAddress(text); }

bool IsDomainName(std::string_view text) {
  return !text.empty() && text.size() <= kMaxDomainLength && ::tavok::shared::utils::IsHostName(text);
}

bool ServerAddress::IsIP() const { return IsIPAddress(value_); }

bool ServerAddress::IsDomain() const { return IsDomainName(value_); }

ServerAddress NewServerAddress(std::string_view address) {
  // Tested before trimming, so only truly empty text means "no address"; blanks alone go on to the
  // check below and are refused.
  if (address.empty()) return ServerAddress();
  const std::string_view trimmed = ::tavok::shared::utils::unicode::TrimSpace(address);
  if (!IsIPAddress(trimmed) && !IsDomainName(trimmed)) {
    throw ::tavok::shared::errors::Error("invalid server address: " + ::tavok::shared::utils::Echo(trimmed));
  }
  return ServerAddress(std::string(trimmed));
}

ServerAddress StoredServerAddress(std::string_view address) {
  // Blanks alone become the empty address here, without an error.
  return ServerAddress(std::string(::tavok::shared::utils::unicode::TrimSpace(address)));
}

}  // namespace tavok::domain::node::valueobjects
