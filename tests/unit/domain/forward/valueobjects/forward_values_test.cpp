/*
 * Checks the small text-backed values of a forward rule and its list of blocked protocols. Unknown
 * text does not stop a rule type, protocol, status, tunnel type or IP version from being built;
 * IsValid then answers false, so callers have to ask. Blocked protocols work differently: building
 * the list silently drops unknown names, and ValidateBlockedProtocols is the separate call that
 * reports them.
 */
#include "internal/domain/forward/valueobjects/forward_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/domain/forward/valueobjects/blocked_protocols.hpp"

namespace tavok::domain::forward::valueobjects {
namespace {

TEST(ForwardRuleType, Predicates) {
  struct Case {
    std::string text;
    bool valid, exit, listen, chain, port_config;
  };
  // An unknown text answers false to the Requires questions as well as to IsValid. direct_chain
  // needs what chain needs and the port config on top.
  const std::vector<Case> cases{
      {"direct", true, false, true, false, false},   {"entry", true, true, true, false, false},
      {"chain", true, false, true, true, false},     {"direct_chain", true, false, true, true, true},
      {"Direct", false, false, false, false, false}, {"", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ForwardRuleType t(c.text);
    EXPECT_EQ(t.IsValid(), c.valid);
    EXPECT_EQ(t.RequiresExitAgent(), c.exit);
    EXPECT_EQ(t.RequiresListenPort(), c.listen);
    EXPECT_EQ(t.RequiresChainAgents(), c.chain);
    EXPECT_EQ(t.RequiresChainPortConfig(), c.port_config);
  }
}

TEST(ForwardValues, TextValues) {
  EXPECT_TRUE(ForwardProtocol("both").IsTCP());
  EXPECT_TRUE(ForwardProtocol("both").IsUDP());
  EXPECT_FALSE(ForwardProtocol("udp").IsTCP());
  EXPECT_FALSE(ForwardProtocol("TCP").IsValid());

  EXPECT_TRUE(ForwardStatus::Disabled().CanEnable());
  EXPECT_FALSE(ForwardStatus::Enabled().CanEnable());
  EXPECT_FALSE(ForwardStatus("paused").IsValid());

  // Empty tunnel text is read as ws and prints as ws. An empty IP version has no such default and
  // is invalid.
  const TunnelType empty("");
  EXPECT_TRUE(empty.IsValid());
  EXPECT_TRUE(empty.IsWS());
  EXPECT_EQ(empty.String(), "ws");
  EXPECT_FALSE(TunnelType("quic").IsValid());
  EXPECT_TRUE(TunnelType("tls").IsTLS());

  EXPECT_FALSE(IPVersion("").IsValid());
  EXPECT_FALSE(IPVersion("IPV4").IsValid());
  EXPECT_TRUE(IPVersion("ipv6").IsIPv6());
}

TEST(RuleScope, OwnerTests) {
  const RuleScope system = RuleScope::NewSystem();
  EXPECT_TRUE(system.IsSystem());
  EXPECT_EQ(system.String(), "system");
  // A system scope has no owner, so even id 0 must not match it.
  EXPECT_FALSE(system.BelongsTo(0));

  const RuleScope user = RuleScope::NewUser(42);
  EXPECT_TRUE(user.IsUser());
  EXPECT_TRUE(user.BelongsTo(42));
  EXPECT_FALSE(user.BelongsTo(43));
  // Ownership follows the id alone; an odd type prints as "user".
  const RuleScope odd(RuleScopeType("other"), 7);
  EXPECT_TRUE(odd.BelongsTo(7));
  EXPECT_EQ(odd.String(), "user");
}

TEST(BlockedProtocols, NormalisesAndReportsUnknownNames) {
  // Of four names, smtp is dropped as unknown, the second ssh collapses and the rest comes out
  // sorted.
  EXPECT_EQ(NewBlockedProtocols({"ssh", "smtp", "http", "ssh"}).ToStringSlice(),
            (std::vector<std::string>{"http", "ssh"}));
  EXPECT_TRUE(NewBlockedProtocols({}).Empty());
  EXPECT_TRUE(NewBlockedProtocols({"smtp", "SSH"}).Empty());
  EXPECT_EQ(NewBlockedProtocols({"tls", "socks5", "http_connect"}).ToStringSlice(),
            (std::vector<std::string>{"http_connect", "socks5", "tls"}));

  // The report keeps input order and repeats, and SSH is in it because case counts.
  EXPECT_EQ(ValidateBlockedProtocols({"smtp", "ssh", "SSH", "smtp"}),
            (std::vector<std::string>{"smtp", "SSH", "smtp"}));
  EXPECT_TRUE(ValidateBlockedProtocols({"ftp", "http"}).empty());
  // This order is fixed and differs from the sorted one ToStringSlice gives.
  EXPECT_EQ(ValidBlockedProtocolNames(),
            (std::vector<std::string>{"http_connect", "socks4", "socks5", "http", "tls", "ssh", "ftp"}));

  const auto list = NewBlockedProtocols({"ftp"});
  EXPECT_TRUE(list.Contains(BlockedProtocol("ftp")));
  EXPECT_FALSE(list.Contains(BlockedProtocol("http")));
}

}  // namespace
}  // namespace tavok::domain::forward::valueobjects
