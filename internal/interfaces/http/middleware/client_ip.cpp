/*
 * Works out which address a request came from when proxies stand in front of the server. Addresses
 * of both families are parsed into one 16-byte form, so a trusted network is a base plus a bit
 * count and one prefix comparison serves both. TrustedProxies is built from configuration entries,
 * and ResolveClientIP asks it first about the peer and then about the forwarded entries.
 */
#include "internal/interfaces/http/middleware/client_ip.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <stdexcept>
#include "internal/shared/utils/strings.hpp"

namespace tavok::interfaces::http::middleware {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The standard ::ffff:0:0/96 prefix that carries an IPv4 address in the last 4 of 16 bytes.
constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Compares whole bytes first, then the leftover high bits. A dotted /12 is stored as 108 bits: 13
// full bytes and 4 more, giving the mask 0xf0.
bool PrefixMatches(const IPAddress& a, const IPAddress& b, int bits) {
  int full = bits / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), static_cast<std::size_t>(full)) != 0) return false;
  int rest = bits % 8;
  // With 128 bits, full is 16, so returning here also avoids reading past the array.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[static_cast<std::size_t>(full)] & mask) == (b.bytes[static_cast<std::size_t>(full)] & mask);
}

}  // namespace

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  if (std::size_t pct = text.find('%'); pct != std::string_view::npos) text = text.substr(0, pct);
  // inet_pton needs terminated text, which a string_view does not promise; the 64-character limit
  // leaves room for the terminator.
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddress out;
  in_addr v4{};
  if (inet_pton(AF_INET, buf, &v4) == 1) {
    std::memcpy(out.bytes.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size());
    std::memcpy(out.bytes.data() + 12, &v4, 4);
    out.v4 = true;
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buf, &v6) == 1) {
    std::memcpy(out.bytes.data(), &v6, 16);
    // IPv4 written in mapped IPv6 form is flagged as v4 too.
    out.v4 = std::memcmp(out.bytes.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size()) == 0;
    return out;
  }
  return std::nullopt;
}

TrustedProxies::TrustedProxies(const std::vector<std::string>& entries) {
  for (const std::string& raw : entries) {
    std::string_view entry = Trim(raw);
    if (entry.empty()) continue;
    std::string_view addr_text = entry;
    std::optional<int> bits;
    if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
      addr_text = entry.substr(0, slash);
      std::string_view bits_text = entry.substr(slash + 1);
      int value = -1;
      auto [ptr, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), value);
      // The number must use up all the text after the slash, so "/8x" and a bare "/" are refused.
      if (ec != std::errc() || ptr != bits_text.data() + bits_text.size() || bits_text.empty()) {
        throw std::invalid_argument("invalid trusted proxy: " + raw);
      }
      bits = value;
    }
    auto addr = IPAddress::Parse(addr_text);
    if (!addr) throw std::invalid_argument("invalid trusted proxy: " + raw);
    // A dotted network counts its prefix over 32 bits; in the 16-byte form
    // that is 96 more.
    const bool dotted = addr_text.find(':') == std::string_view::npos;
    const int max_bits = dotted ? 32 : 128;
    // An entry without a slash gets the full length and so matches a single address. A dotted /8
    // ends up as 8 + 96 = 104.
    int prefix = bits.value_or(max_bits);
    if (prefix < 0 || prefix > max_bits) throw std::invalid_argument("invalid trusted proxy: " + raw);
    if (dotted) prefix += 96;
    networks_.push_back(Network{*addr, prefix});
  }
}

bool TrustedProxies::Contains(const IPAddress& address) const {
  for (const Network& n : networks_) {
    if (PrefixMatches(address, n.base, n.prefix_bits)) return true;
  }
  return false;
}

bool TrustedProxies::Contains(std::string_view address) const {
  auto addr = IPAddress::Parse(Trim(address));
  return addr && Contains(*addr);
}

std::string ResolveClientIP(std::string_view peer_ip, const std::vector<HeaderField>& headers,
                            const TrustedProxies& trusted) {
  // Forwarding headers count just when the peer is a listed proxy, since a client connecting
  // directly can write whatever it likes in them.
  if (trusted.Empty() || !trusted.Contains(peer_ip)) return std::string(peer_ip);

  // Entries of every X-Forwarded-For line, left to right: a proxy may add a
  // line of its own instead of appending to the client's.
  std::vector<std::string_view> entries;
  for (const HeaderField& h : headers) {
    if (!shared::utils::EqualFoldASCII(h.name, "X-Forwarded-For")) continue;
    std::string_view rest = h.value;
    while (true) {
      std::size_t comma = rest.find(',');
      // Without a comma, find gives npos and substr takes the whole rest, so the last entry is
      // handled before the break.
      std::string_view entry = Trim(rest.substr(0, comma));
      if (IPAddress::Parse(entry)) entries.push_back(entry);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Proxies append on the right, so the walk starts there: for "a, b, c" with c alone trusted, the
  // answer is b.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!trusted.Contains(*it)) return std::string(*it);
  }
  if (!entries.empty()) return std::string(entries.front());

  for (const HeaderField& h : headers) {
    if (!shared::utils::EqualFoldASCII(h.name, "X-Real-IP")) continue;
    std::string_view value = Trim(h.value);
    if (IPAddress::Parse(value)) return std::string(value);
    // The first X-Real-IP line decides; if it holds no address, later ones are not tried and the
    // peer is returned.
    break;
  }
  return std::string(peer_ip);
}

}  // namespace tavok::interfaces::http::middleware
