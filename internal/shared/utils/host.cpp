/*
 * Classifies text as an IP address, by asking inet_pton, or as a host name, by checking its labels
 * one at a time.
 */
#include "internal/shared/utils/host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace tavok::shared::utils {

namespace {

constexpr std::size_t kMaxLabelLength = 63;

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  if (!IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
  for (const char c : label) {
    if (!IsAlnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

bool IsIPAddress(std::string_view text) {
  // inet_pton wants a terminated string and refuses zones, leading zeros in
  // IPv4 octets and every shorthand of IPv4.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string terminated(text);
  // The 16 bytes of an IPv6 address also have room for the 4 of IPv4, so one buffer serves both
  // attempts.
  in6_addr buffer{};
  return inet_pton(AF_INET, terminated.c_str(), &buffer) == 1 || inet_pton(AF_INET6, terminated.c_str(), &buffer) == 1;
}

bool IsHostName(std::string_view text) {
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

}  // namespace tavok::shared::utils
