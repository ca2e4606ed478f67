#include "internal/domain/forward/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/host.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::domain::forward {

namespace {

constexpr std::size_t kMaxDomainName = 253;

// Host order.
bool PublicV4(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8)       // "this network"
           || in(0x0A000000, 8)    // private
           || in(0x64400000, 10)   // shared address space (carrier NAT)
           || in(0x7F000000, 8)    // loopback
           || in(0xA9FE0000, 16)   // link-local, cloud metadata
           || in(0xAC100000, 12)   // private
           || in(0xC0A80000, 16)   // private
           || in(0xC6120000, 15)   // benchmarking
           || in(0xE0000000, 4)    // multicast
           || in(0xF0000000, 4));  // reserved, broadcast
}

std::uint32_t V4At(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool ZeroBytes(const std::uint8_t* p, int n) {
  for (int i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// An address of 64:ff9b:1::/48 (NAT64 for local use) whose IPv4 address
// is public wherever the operator's prefix length puts it: the last 32 bits
// for /96, whatever bits 48 to 95 hold, and for /48, /56 and /64 the bytes
// around bits 64 to 71 before a zero suffix. A suffix of four zero bytes
// already reads as 0.0.0.0 for /96, so of those only /64 (three) is left
// to read.
bool PublicNAT64LocalUse(const std::uint8_t* b) {
  if (!PublicV4(V4At(b + 12))) return false;
  const std::uint8_t at64[4] = {b[9], b[10], b[11], b[12]};
  return !ZeroBytes(b + 13, 3) || PublicV4(V4At(at64));
}

bool PublicV6(const std::array<std::uint8_t, 16>& a) {
  const std::uint8_t* b = a.data();
  // ::/96 holds the unspecified and loopback addresses and the
  // IPv4-compatible form; ::ffff:0:0/96 the mapped form.
  if (ZeroBytes(b, 12)) return PublicV4(V4At(b + 12));
  if (ZeroBytes(b, 10) && b[10] == 0xFF && b[11] == 0xFF) return PublicV4(V4At(b + 12));
  // ::ffff:0:0:0/96, the IPv4-translated form.
  if (ZeroBytes(b, 8) && b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 && b[11] == 0) return PublicV4(V4At(b + 12));
  // 64:ff9b::/96, NAT64: the gateway connects to the IPv4 address inside.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && ZeroBytes(b + 4, 8)) {
    return PublicV4(V4At(b + 12));
  }
  // 64:ff9b:1::/48, NAT64 for local use.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0x00 && b[5] == 0x01) {
    return PublicNAT64LocalUse(b);
  }
  // 2002::/16, 6to4: the relay tunnels to the IPv4 address in bits 16-47.
  if (b[0] == 0x20 && b[1] == 0x02) return PublicV4(V4At(b + 2));
  // 2001::/32, Teredo: a tunnel through a server and a client address,
  // never a destination of its own.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return false;
  if (b[0] == 0xFF) return false;                           // multicast
  if ((b[0] & 0xFE) == 0xFC) return false;                  // unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;  // site-local
  return true;
}

// Whether the name is `zone` or a name under it (lower case).
bool InZone(std::string_view name, std::string_view zone) {
  return name == zone ||
         (name.size() > zone.size() && name.ends_with(zone) && name[name.size() - zone.size() - 1] == '.');
}

// Names that stand for the relay itself or its own network wherever it
// runs: the loopback names of /etc/hosts, the local domains and the cloud
// metadata service.
bool IsInternalName(std::string_view host) {
  std::string lower = ::tavok::shared::utils::ToLowerASCII(host);
  if (!lower.empty() && lower.back() == '.') lower.pop_back();  // the root, written out
  for (std::string_view exact : {"ip6-localhost", "ip6-loopback", "metadata"}) {
    if (lower == exact) return true;
  }
  for (std::string_view zone : {"localhost", "localdomain", "internal", "home.arpa"}) {
    if (InZone(lower, zone)) return true;
  }
  return false;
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

bool IsPublicTarget(std::string_view address) {
  if (address.empty() || address.find('\0') != std::string_view::npos) return false;
  const std::string text(address);
  // Resolvers read "127.1", "0x7f000001" or "017700000001" as addresses
  // (inet_aton), so only the canonical dotted quad is taken at its word.
  in_addr v4{};
  if (inet_aton(text.c_str(), &v4) != 0) {
    std::array<char, INET_ADDRSTRLEN> canonical{};
    if (inet_ntop(AF_INET, &v4, canonical.data(), canonical.size()) == nullptr) return false;
    return text == canonical.data() && PublicV4(ntohl(v4.s_addr));
  }
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return PublicV6(v6);
  if (!::tavok::shared::utils::IsHostName(address)) return false;
  return !IsInternalName(address);
}

}  // namespace tavok::domain::forward
