#include "internal/domain/forward/address.hpp"

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/host.hpp"

namespace tavok::domain::forward {

namespace {

constexpr std::size_t kMaxDomainName = 253;

}  // namespace

void ValidateAddress(std::string_view address) {
  namespace errors = ::tavok::shared::errors;
  if (address.empty()) throw errors::Error("address cannot be empty");
  if (::tavok::shared::utils::IsIPAddress(address)) return;
  if (address.size() > kMaxDomainName) throw errors::Error("domain name too long (max 253 characters)");
  if (!::tavok::shared::utils::IsHostName(address)) {
    throw errors::Error("invalid domain name format (must comply with RFC 1123)");
  }
}

}  // namespace tavok::domain::forward
