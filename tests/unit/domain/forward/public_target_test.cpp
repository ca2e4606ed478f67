// Which rule targets would aim a shared relay at itself or its network.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/domain/forward/address.hpp"

namespace tavok::domain::forward {
namespace {

TEST(InternalAddressTest, RefusesTheRelaysOwnNetworksAndPassesPublicTargets) {
  struct Case {
    std::string address;
    bool internal;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"0.0.0.0", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"224.0.0.251", true},
      {"255.255.255.255", true},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"fd00::5", true},
      {"fc12::1", true},
      {"ff02::1", true},
      {"::ffff:10.0.0.1", true},
      {"localhost", true},
      {"LocalHost", true},
      {"db.localhost", true},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"8.8.8.8", false},
      {"203.0.113.10", false},
      {"2001:db8::1", false},
      {"::ffff:8.8.8.8", false},
      {"example.com", false},
      {"notlocalhost", false},
      {"localhost.example", false},
      {"100.64.0.1", false},
  };
  for (const auto& k : cases) EXPECT_EQ(IsInternalAddress(k.address), k.internal) << k.address;
}

}  // namespace
}  // namespace tavok::domain::forward
