#include "internal/domain/forward/address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/host.hpp"

namespace tavok::domain::forward {

namespace {

constexpr std::size_t kMaxDomainName = 253;

bool InternalV4(const std::uint8_t* a) {
  return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) || a[0] >= 224;
}

bool IsLocalhostName(std::string_view host) {
  std::string lower(host);
  for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  constexpr std::string_view kLocal = "localhost";
  return lower == kLocal ||
         (lower.size() > kLocal.size() && lower.ends_with(kLocal) && lower[lower.size() - kLocal.size() - 1] == '.');
}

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

bool IsInternalAddress(std::string_view address) {
  const std::string text(address);
  std::array<std::uint8_t, 16> raw{};
  if (inet_pton(AF_INET, text.c_str(), raw.data()) == 1) return InternalV4(raw.data());
  if (inet_pton(AF_INET6, text.c_str(), raw.data()) == 1) {
    const std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(mapped.begin(), mapped.end(), raw.begin())) return InternalV4(raw.data() + 12);
    bool zero_prefix = true;  // :: and ::1
    for (int i = 0; i < 15; ++i) zero_prefix = zero_prefix && raw[i] == 0;
    if (zero_prefix && raw[15] <= 1) return true;
    return raw[0] == 0xFF || (raw[0] & 0xFE) == 0xFC || (raw[0] == 0xFE && (raw[1] & 0xC0) == 0x80);
  }
  return IsLocalhostName(address);
}

}  // namespace tavok::domain::forward
