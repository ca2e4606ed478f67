// Which targets a relay shared between users may be sent to, however the
// address is written.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/domain/forward/address.hpp"

namespace tavok::domain::forward {
namespace {

TEST(PublicTargetTest, RefusesTheRelaysOwnNetworksInEveryWritingAndPassesPublicTargets) {
  struct Case {
    std::string address;
    bool public_target;
  };
  const std::vector<Case> cases = {
      // IPv4 ranges.
      {"127.0.0.1", false},
      {"127.8.9.10", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"10.1.2.3", false},
      {"100.64.0.1", false},
      {"100.127.255.254", false},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"172.15.255.255", true},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      {"224.0.0.251", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"8.8.8.8", true},
      {"203.0.113.10", true},
      // Every other text inet_aton reads as an address.
      {"2130706433", false},
      {"0x7f000001", false},
      {"0X7F000001", false},
      {"0177.0.0.1", false},
      {"127.1", false},
      {"127.0.1", false},
      {"0x7f.1", false},
      {"017700000001", false},
      {"2852039166", false},
      {"169.254.43518", false},
      {"0xa9fea9fe", false},
      {"0", false},
      {"0x0", false},
      {"134744072", false},  // 8.8.8.8, but not written as itself
      {"8.8.8.010", false},
      {"8.8.2056", false},
      // IPv6.
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},
      {"feff::1", false},
      {"fd00::5", false},
      {"fc12::1", false},
      {"ff02::1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:7f00:1", false},
      {"::ffff:169.254.169.254", false},
      {"::127.0.0.1", false},
      {"::ffff:0:7f00:1", false},
      {"::ffff:0:10.1.1.1", false},
      {"64:ff9b::127.0.0.1", false},
      {"64:ff9b::a9fe:a9fe", false},
      {"64:ff9b::8.8.8.8", true},
      {"::ffff:8.8.8.8", true},
      {"::ffff:0:8.8.8.8", true},
      // Local-use NAT64 (64:ff9b:1::/48): the IPv4 address wherever a
      // prefix of 48, 56, 64 or 96 bits puts it.
      {"64:ff9b:1::7f00:1", false},          // /96: 127.0.0.1
      {"64:ff9b:1::127.0.0.1", false},       // the same, dotted
      {"64:ff9b:1:a:b:c:a9fe:a9fe", false},  // /96 under another prefix: 169.254.169.254
      {"64:ff9b:1:7f00:1::", false},         // /48: 127.0.1.0
      {"64:ff9b:1:a7f:0:1::", false},        // /56: 127.0.0.1
      {"64:ff9b:1:a:7f:0:100::", false},     // /64: 127.0.0.1 (as /96: 1.0.0.0)
      {"64:ff9b:1::", false},                // 0.0.0.0
      {"64:ff9b:1:808:8:800::", false},      // /48: 8.8.8.8, but as /96: 0.0.0.0
      {"64:ff9b:1::808:808", true},          // /96: 8.8.8.8
      {"64:ff9b:1:a:b:c:808:808", true},     // /96 under another prefix: 8.8.8.8
      {"64:ff9b:1:a:8:808:800:0", true},     // /64: 8.8.8.8 (as /96: 8.0.0.0)
      {"64:ff9b:2::7f00:1", true},           // outside the prefix: an ordinary address
      // 6to4 (2002::/16): the IPv4 address in bits 16 to 47.
      {"2002:7f00:1::", false},
      {"2002:a9fe:a9fe::1", false},
      {"2002:c0a8:101::1", false},
      {"2002:808:808::1", true},
      // Teredo (2001::/32): a tunnel, whatever it names.
      {"2001:0:7f00:1::", false},
      {"2001::808:808", false},
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", false},
      {"2001:db8::1", true},
      {"2001:1::1", true},
      {"2606:4700:4700::1111", true},
      {"fe80::1%eth0", false},
      {"[::1]", false},
      // Names.
      {"localhost", false},
      {"LocalHost", false},
      {"db.localhost", false},
      {"DB.LOCALHOST", false},
      {"localhost.", false},
      {"localhost.localdomain", false},
      {"LocalHost.LocalDomain", false},
      {"router.localdomain", false},
      {"localdomain", false},
      {"ip6-localhost", false},
      {"ip6-loopback", false},
      {"IP6-Loopback", false},
      {"metadata", false},
      {"metadata.google.internal", false},
      {"db.internal", false},
      {"internal", false},
      {"nas.home.arpa", false},
      {"home.arpa", false},
      {"metadata.", false},
      {"example.com", true},
      {"notlocalhost", true},
      {"localhost.example", true},
      {"ip6-localhost.example", true},
      {"metadata.example", true},
      {"internal.example.com", true},
      {"mylocaldomain", true},
      {"myinternal", true},
      {"arpa", true},
      {"home.arpa.example", true},
      {"08.8.8.8", true},  // no address to inet_aton: a name the resolver looks up
      // Neither an address nor a name.
      {"", false},
      {"bad host", false},
      {"127.0.0.1 ", false},
      {std::string("127.0.0.1\0x", 11), false},
  };
  for (const auto& k : cases) EXPECT_EQ(IsPublicTarget(k.address), k.public_target) << "'" << k.address << "'";
}

}  // namespace
}  // namespace tavok::domain::forward
