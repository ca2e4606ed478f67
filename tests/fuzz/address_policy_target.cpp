// Where a user's forward rule may send: the address policy, checked
// against a second reading of the same policy written as a table of the
// refused ranges and names. The input is a mode byte, then the text of a
// target (mode 0), the bytes of an IPv4 (mode 1) or IPv6 (mode 2) address,
// which is judged in every form a user could write it, or a name (mode 3)
// put under each internal name.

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
    {"ff00::/8", "multicast"},   {"fc00::/7", "unique local"}, {"fe80::/10", "link-local"},
    {"fec0::/10", "site-local"}, {"2001::/32", "Teredo"},
};

// IPv6 prefixes that carry an IPv4 address the traffic is handed to: the
// address is refused when any reading of it gives an internal IPv4. A
// reading names the four bytes that hold the IPv4 and where the zero
// suffix that reading needs starts (16: none).
struct CarrierReading {
  const char* cidr;
  std::array<int, 4> v4_bytes;
  int zero_from;
  const char* why;
};
constexpr CarrierReading kCarriesV4[] = {
    {"::/96", {12, 13, 14, 15}, 16, "compatible"},
    {"::ffff:0:0/96", {12, 13, 14, 15}, 16, "mapped"},
    {"::ffff:0:0:0/96", {12, 13, 14, 15}, 16, "translated"},
    {"64:ff9b::/96", {12, 13, 14, 15}, 16, "NAT64"},
    // The local-use prefix is the operator's to lay out: /96 whatever
    // bits 48-95 hold, or /64, /56, /48 (byte 8 is never part of the
    // address) when the suffix after the address is zero.
    {"64:ff9b:1::/48", {12, 13, 14, 15}, 16, "local NAT64 as /96"},
    {"64:ff9b:1::/48", {9, 10, 11, 12}, 13, "local NAT64 as /64"},
    {"64:ff9b:1::/48", {7, 9, 10, 11}, 12, "local NAT64 as /56"},
    {"64:ff9b:1::/48", {6, 7, 9, 10}, 11, "local NAT64 as /48"},
    {"2002::/16", {2, 3, 4, 5}, 16, "6to4"},
};

// Names that stand for the relay's own host or network: these exactly, and
// every name under the zones, in any case, with or without the final dot.
constexpr const char* kInternalNames[] = {"ip6-localhost", "ip6-loopback", "metadata"};
constexpr const char* kInternalZones[] = {"localhost", "localdomain", "internal", "home.arpa"};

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

template <typename Range, std::size_t N>
std::vector<Network> ParseRanges(const Range (&ranges)[N], int family) {
  std::vector<Network> out;
  for (const auto& r : ranges) out.push_back(ParseCIDR(r.cidr, family));
  return out;
}

bool ExpectedPublicV4(const std::uint8_t* a) {
  static const std::vector<Network> refused = ParseRanges(kRefusedV4, AF_INET);
  for (const auto& n : refused) {
    if (Within(a, n)) return false;
  }
  return true;
}

bool ExpectedPublicV6(const std::uint8_t* a) {
  static const std::vector<Network> carriers = ParseRanges(kCarriesV4, AF_INET6);
  static const std::vector<Network> refused = ParseRanges(kRefusedV6, AF_INET6);
  bool carried = false;
  for (std::size_t i = 0; i < carriers.size(); ++i) {
    if (!Within(a, carriers[i])) continue;
    carried = true;
    const CarrierReading& reading = kCarriesV4[i];
    bool zero_suffix = true;
    for (int b = reading.zero_from; b < 16; ++b) zero_suffix = zero_suffix && a[b] == 0;
    if (!zero_suffix) continue;
    const std::uint8_t v4[4] = {a[reading.v4_bytes[0]], a[reading.v4_bytes[1]], a[reading.v4_bytes[2]],
                                a[reading.v4_bytes[3]]};
    if (!ExpectedPublicV4(v4)) return false;
  }
  if (carried) return true;
  for (const auto& n : refused) {
    if (Within(a, n)) return false;
  }
  return true;
}

std::string LowerName(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool ExpectedInternalName(std::string name) {
  name = LowerName(std::move(name));
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (std::string_view exact : kInternalNames) {
    if (name == exact) return true;
  }
  for (std::string_view zone : kInternalZones) {
    if (name == zone || name.ends_with("." + std::string(zone))) return true;
  }
  return false;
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
  // Inside the tunnels and translators that hand traffic to it.
  std::array<std::uint8_t, 16> six_to_four{0x20, 0x02, a[0], a[1], a[2], a[3]};
  std::array<std::uint8_t, 16> local_nat64_96{0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01};
  std::memcpy(local_nat64_96.data() + 12, a, 4);
  std::array<std::uint8_t, 16> local_nat64_64{0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01, 0, 0, 0, a[0], a[1], a[2], a[3]};
  std::array<std::uint8_t, 16> teredo{0x20, 0x01, 0x00, 0x00, a[0], a[1], a[2], a[3]};
  // An internal one is refused in each; a public one may still be read as
  // an internal address where the layout is the operator's choice
  // ("64:ff9b:1::500:0" is 0.0.0.5 as /64).
  for (const auto* carried : {&six_to_four, &local_nat64_96, &local_nat64_64}) {
    const bool carried_public = ExpectedPublicV6(carried->data());
    Expect(expected || !carried_public, kAddressTarget, "the table lets an internal IPv4 through a carrier");
    inet_ntop(AF_INET6, carried->data(), mapped, sizeof mapped);
    Judge(mapped, carried_public);
    Judge(Expanded(carried->data()), carried_public);
  }
  inet_ntop(AF_INET6, teredo.data(), mapped, sizeof mapped);
  Judge(mapped, false);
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
  // A name that passes is a host name, and never an internal one.
  Expect(!ExpectedInternalName(s), kAddressTarget, "an internal name passed: " + s);
  Expect(s.find_first_of(" /\\@:%?#[]") == std::string::npos, kAddressTarget,
         "a text that is no host name passed: " + s);
}

// The name itself, and under each internal zone and as each internal
// name, in the spellings a resolver takes for the same name.
void CheckName(std::string_view text) {
  const std::string name(text);
  const bool judged = ::tavok::domain::forward::IsPublicTarget(name);
  if (judged) Expect(!ExpectedInternalName(name), kAddressTarget, "an internal name passed: " + name);
  std::vector<std::string> internal;
  for (const char* zone : kInternalZones) {
    internal.push_back(name + "." + zone);
    internal.push_back(zone);
  }
  for (const char* exact : kInternalNames) internal.push_back(exact);
  for (const std::string& n : internal) {
    std::string upper = n;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (const std::string& spelling : {n, n + ".", upper, upper + "."}) {
      Expect(!::tavok::domain::forward::IsPublicTarget(spelling), kAddressTarget,
             "an internal name passed: " + spelling);
    }
  }
}

}  // namespace

int FuzzAddressPolicy(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 4;
  ++data;
  --size;
  if (mode == 1 && size >= 4) CheckV4(data);
  if (mode == 2 && size >= 16) CheckV6(data);
  if (mode == 0) CheckText(InputText(data, size));
  if (mode == 3) CheckName(InputText(data, size));
  return 0;
}

}  // namespace tavok::fuzz
