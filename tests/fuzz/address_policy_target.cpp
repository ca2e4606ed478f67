// Where a user's forward rule may send: the address policy, checked
// against a second reading of the same policy written as a table of the
// refused ranges. The input is a mode byte, then the text of a target
// (mode 0) or the bytes of an IPv4 (mode 1) or IPv6 (mode 2) address, which
// is judged in every form a user could write it.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/domain/forward/address.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace tavok::fuzz {

namespace {

constexpr std::string_view kAddressTarget = "address_policy";

struct RefusedRange {
  const char* cidr;
  const char* why;
};

// The known answers: every address in these ranges is refused.
constexpr RefusedRange kRefusedV4[] = {
    {"0.0.0.0/8", "this network"}, {"10.0.0.0/8", "private"},        {"100.64.0.0/10", "shared"},
    {"127.0.0.0/8", "loopback"},   {"169.254.0.0/16", "link-local"}, {"172.16.0.0/12", "private"},
    {"192.168.0.0/16", "private"}, {"198.18.0.0/15", "benchmark"},   {"224.0.0.0/4", "multicast"},
    {"240.0.0.0/4", "reserved"},
};
constexpr RefusedRange kRefusedV6[] = {
    {"ff00::/8", "multicast"},
    {"fc00::/7", "unique local"},
    {"fe80::/10", "link-local"},
    {"fec0::/10", "site-local"},
};
// IPv6 prefixes whose last 32 bits are an IPv4 address judged as itself.
constexpr RefusedRange kCarriesV4[] = {
    {"::/96", "compatible"},
    {"::ffff:0:0/96", "mapped"},
    {"::ffff:0:0:0/96", "translated"},
    {"64:ff9b::/96", "NAT64"},
};

struct Network {
  std::array<std::uint8_t, 16> bytes{};
  int bits = 0;
};

Network ParseCIDR(std::string_view cidr, int family) {
  Network n;
  const std::size_t slash = cidr.find('/');
  const std::string address(cidr.substr(0, slash));
  n.bits = std::stoi(std::string(cidr.substr(slash + 1)));
  if (inet_pton(family, address.c_str(), n.bytes.data()) != 1) std::abort();
  return n;
}

bool Within(const std::uint8_t* address, const Network& n) {
  for (int bit = 0; bit < n.bits; ++bit) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if ((address[bit / 8] & mask) != (n.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

const std::vector<Network>& Networks(const RefusedRange* ranges, std::size_t count, int family) {
  static std::vector<std::vector<Network>> cache(3);
  auto& slot = cache[ranges == kRefusedV4 ? 0 : ranges == kRefusedV6 ? 1 : 2];
  if (slot.empty()) {
    for (std::size_t i = 0; i < count; ++i) slot.push_back(ParseCIDR(ranges[i].cidr, family));
  }
  return slot;
}

bool ExpectedPublicV4(const std::uint8_t* a) {
  for (const auto& n : Networks(kRefusedV4, std::size(kRefusedV4), AF_INET)) {
    if (Within(a, n)) return false;
  }
  return true;
}

bool ExpectedPublicV6(const std::uint8_t* a) {
  for (const auto& n : Networks(kCarriesV4, std::size(kCarriesV4), AF_INET6)) {
    if (Within(a, n)) return ExpectedPublicV4(a + 12);
  }
  for (const auto& n : Networks(kRefusedV6, std::size(kRefusedV6), AF_INET6)) {
    if (Within(a, n)) return false;
  }
  return true;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Every hextet written out, leading zeros kept.
std::string Expanded(const std::uint8_t* a) {
  std::string out;
  char part[5];
  for (int i = 0; i < 16; i += 2) {
    std::snprintf(part, sizeof part, "%02x%02x", a[i], a[i + 1]);
    if (!out.empty()) out.push_back(':');
    out += part;
  }
  return out;
}

void Judge(const std::string& text, bool expected) {
  if (::tavok::domain::forward::IsPublicTarget(text) == expected) return;
  Finding(kAddressTarget, "\"" + text + "\" judged " + (expected ? "internal" : "public"));
}

void CheckV4(const std::uint8_t* a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, a, text, sizeof text);
  const bool expected = ExpectedPublicV4(a);
  Judge(text, expected);
  // Other spellings a resolver reads as the same address are never taken
  // at their word.
  const std::uint32_t value =
      (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  Judge(std::to_string(value), false);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", value);
  Judge(hex, false);
  // Inside the IPv6 forms that carry it.
  std::array<std::uint8_t, 16> v6{};
  v6[10] = 0xFF;
  v6[11] = 0xFF;
  std::memcpy(v6.data() + 12, a, 4);
  char mapped[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, v6.data(), mapped, sizeof mapped);
  Judge(mapped, expected);
  Judge(Expanded(v6.data()), expected);
}

void CheckV6(const std::uint8_t* a) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a, text, sizeof text);
  const bool expected = ExpectedPublicV6(a);
  Judge(text, expected);
  Judge(Upper(text), expected);
  Judge(Expanded(a), expected);
}

void CheckText(std::string_view text) {
  const std::string s(text);
  const bool judged = ::tavok::domain::forward::IsPublicTarget(text);
  // A NUL would end the text where a C library reads it.
  if (s.find('\0') != std::string::npos) {
    Expect(!judged, kAddressTarget, "a text with a NUL byte passed");
    return;
  }
  in_addr v4{};
  if (inet_aton(s.c_str(), &v4) != 0) {
    // Only the canonical dotted quad of a public address passes.
    char canonical[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v4, canonical, sizeof canonical);
    const bool expected = s == canonical && ExpectedPublicV4(reinterpret_cast<const std::uint8_t*>(&v4.s_addr));
    Expect(judged == expected, kAddressTarget, "an IPv4 text judged against its address: " + s);
    return;
  }
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) {
    Expect(judged == ExpectedPublicV6(v6.data()), kAddressTarget, "an IPv6 text judged against its address: " + s);
    return;
  }
  if (!judged) return;
  // A name that passes is a host name, and never a local one.
  std::string lower;
  for (char c : s) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  Expect(lower != "localhost" && !lower.ends_with(".localhost"), kAddressTarget, "a localhost name passed: " + s);
  Expect(s.find_first_of(" /\\@:%?#[]") == std::string::npos, kAddressTarget,
         "a text that is no host name passed: " + s);
}

}  // namespace

int FuzzAddressPolicy(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 3;
  ++data;
  --size;
  if (mode == 1 && size >= 4) CheckV4(data);
  if (mode == 2 && size >= 16) CheckV6(data);
  if (mode == 0) CheckText(InputText(data, size));
  return 0;
}

}  // namespace tavok::fuzz
