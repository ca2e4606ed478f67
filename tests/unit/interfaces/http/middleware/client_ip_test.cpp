/*
 * Checks how the client address is derived from the connecting peer and the forwarding headers,
 * and how the list of trusted proxies is parsed and matched. Headers count only when the peer
 * itself is trusted. X-Forwarded-For is then read from the right, past trusted addresses, to the
 * first one that is not trusted; X-Real-IP and finally the peer are the fallbacks.
 */
#include "internal/interfaces/http/middleware/client_ip.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavok::interfaces::http::middleware {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> trusted;
  const char* peer;
  std::vector<HeaderField> headers;
  const char* client;
};

TEST(ClientIPTest, Resolution) {
  const std::vector<std::string> proxies = {"10.0.0.0/8", "127.0.0.1", "fd00::/8"};
  const Case cases[] = {
      {"no trusted proxies: the peer", {}, "10.0.0.1", {{"X-Forwarded-For", "1.1.1.1"}}, "10.0.0.1"},
      {"untrusted peer: forwarding headers ignored",
       proxies,
       "203.0.113.9",
       {{"X-Forwarded-For", "1.1.1.1"}, {"X-Real-IP", "2.2.2.2"}},
       "203.0.113.9"},
      {"trusted peer: right-most untrusted entry",
       proxies,
       "10.0.0.1",
       {{"X-Forwarded-For", "1.1.1.1, 10.0.0.2"}},
       "1.1.1.1"},
      {"a client's own entry left of the real one is not believed",
       proxies,
       "10.0.0.1",
       {{"X-Forwarded-For", "6.6.6.6, 1.1.1.1, 10.0.0.2"}},
       "1.1.1.1"},
      {"all entries trusted: the left-most",
       proxies,
       "10.0.0.1",
       {{"X-Forwarded-For", "10.0.0.3,10.0.0.2"}},
       "10.0.0.3"},
      {"entries that are no address are skipped",
       proxies,
       "10.0.0.1",
       {{"X-Forwarded-For", "1.1.1.1, unknown, 10.0.0.2"}},
       "1.1.1.1"},
      {"several header lines read in order",
       proxies,
       "10.0.0.1",
       {{"X-Forwarded-For", "6.6.6.6"}, {"x-forwarded-for", "1.1.1.1"}},
       "1.1.1.1"},
      {"no forwarded-for: X-Real-IP", proxies, "10.0.0.1", {{"X-Real-IP", " 2.2.2.2 "}}, "2.2.2.2"},
      {"unusable forwarded-for: X-Real-IP",
       proxies,
       "10.0.0.1",
       {{"X-Forwarded-For", "garbage"}, {"X-Real-IP", "2.2.2.2"}},
       "2.2.2.2"},
      {"nothing usable: the peer",
       proxies,
       "10.0.0.1",
       {{"X-Forwarded-For", "garbage"}, {"X-Real-IP", "also garbage"}},
       "10.0.0.1"},
      {"single trusted address", proxies, "127.0.0.1", {{"X-Forwarded-For", "198.51.100.7"}}, "198.51.100.7"},
      {"IPv6 proxy and client", proxies, "fd00::1", {{"X-Forwarded-For", "2001:db8::5, fd12::9"}}, "2001:db8::5"},
      {"IPv4-mapped peer matches an IPv4 network",
       proxies,
       "::ffff:10.1.2.3",
       {{"X-Forwarded-For", "1.1.1.1"}},
       "1.1.1.1"},
      {"IPv6 peer outside the networks", proxies, "2001:db8::1", {{"X-Forwarded-For", "1.1.1.1"}}, "2001:db8::1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ResolveClientIP(tc.peer, tc.headers, TrustedProxies(tc.trusted)), tc.client);
  }
}

TEST(ClientIPTest, NetworkBoundaries) {
  TrustedProxies t({"192.168.1.0/31", "2001:db8::/127", "172.16.0.0/12"});
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.0", true}, {"192.168.1.1", true},       {"192.168.1.2", false},
      {"2001:db8::1", true}, {"2001:db8::2", false},      {"172.31.255.255", true},
      {"172.32.0.0", false}, {"::ffff:172.16.0.1", true}, {"not an address", false},
  };
  for (const auto& [addr, in] : cases) {
    EXPECT_EQ(t.Contains(std::string_view(addr)), in) << addr;
  }
}

TEST(ClientIPTest, InvalidEntriesAreRefused) {
  // Prefix lengths may not exceed the family's width, 32 or 128 bits, and neither an empty length
  // nor a shortened address such as 1.2.3 is accepted. One bad entry makes the constructor throw
  // instead of being dropped.
  for (const char* entry : {"nonsense", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "1.2.3/8"}) {
    EXPECT_THROW(TrustedProxies({entry}), std::invalid_argument) << entry;
  }
}

}  // namespace
}  // namespace tavok::interfaces::http::middleware
