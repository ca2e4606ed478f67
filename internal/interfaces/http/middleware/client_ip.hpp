#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/interfaces/http/request_context.hpp"

namespace tavok::interfaces::http::middleware {

// An IPv4 or IPv6 address in 16 bytes; IPv4 (and IPv4-mapped IPv6) addresses
// are held in their mapped form so that one network list serves both.
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;

  // Accepts dotted IPv4 and IPv6 text (a "%zone" suffix is ignored).
  static std::optional<IPAddress> Parse(std::string_view text);
};

// The deployment's trusted proxies, parsed once: single addresses and CIDR
// networks of either family.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Throws std::invalid_argument naming the first entry that is neither an
  // address nor a network.
  explicit TrustedProxies(const std::vector<std::string>& entries);

  bool Empty() const { return networks_.empty(); }
  bool Contains(const IPAddress& address) const;
  bool Contains(std::string_view address) const;

 private:
  struct Network {
    IPAddress base;
    int prefix_bits;  // over the 16-byte form
  };
  std::vector<Network> networks_;
};

// The client's address: the peer, unless the peer is a trusted proxy. Then,
// from the X-Forwarded-For lines (all of them, in order), the right-most
// entry that is not itself a trusted proxy, or the left-most when all are;
// without a usable entry, X-Real-IP; without that, the peer. Entries that
// are not addresses are skipped.
std::string ResolveClientIP(std::string_view peer_ip, const std::vector<HeaderField>& headers,
                            const TrustedProxies& trusted);

}  // namespace tavok::interfaces::http::middleware
