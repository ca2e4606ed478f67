#include "internal/domain/forward/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::domain::forward {

namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxDomainName = 253;

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel || !IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
  for (const char c : label) {
    if (!IsAlnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

bool IsIPAddress(std::string_view text) {
  // inet_pton needs a terminated string; it refuses zones and the shorthand
  // forms of IPv4.
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  const std::string terminated(text);
  in6_addr buffer{};
  return inet_pton(AF_INET, terminated.c_str(), &buffer) == 1 || inet_pton(AF_INET6, terminated.c_str(), &buffer) == 1;
}

bool MatchesHostNamePattern(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (!IsLabel(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

void ValidateAddress(std::string_view address) {
  namespace errors = ::tavok::shared::errors;
  if (address.empty()) throw errors::Error("address cannot be empty");
  if (IsIPAddress(address)) return;
  if (address.size() > kMaxDomainName) throw errors::Error("domain name too long (max 253 characters)");
  if (!MatchesHostNamePattern(address)) throw errors::Error("invalid domain name format (must comply with RFC 1123)");
}

}  // namespace tavok::domain::forward
