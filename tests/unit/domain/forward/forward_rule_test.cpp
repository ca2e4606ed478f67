/*
 * Fixes which forward rules can be created, which stored rows can be loaded, and where the two
 * differ. Tests start from valid parameters or a valid row, spoil something, and compare the exact
 * message that ErrorOf catches. NewForwardRule applies the stricter tests and stops at the first
 * failure, so the order of its checks matters to the result. ReconstructForwardRule accepts some
 * rows that creation would refuse, but still insists on what a rule needs to work, such as a
 * target and ports for direct hops.
 */
#include "internal/domain/forward/forward_rule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/shared/errors/app_error.hpp"
#include "tests/support/forward_fixtures.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::domain::forward {
namespace {

using namespace ::tavok::testing::forward_fixtures;

// Agent, name, listen port and target come from DirectParams, whose agent is 1. Hops and ports are
// not set here, so the chain is tunnelled throughout and needs no ports until a test sets
// TunnelHops.
NewForwardRuleParams ChainParams(std::vector<std::uint64_t> chain) {
  NewForwardRuleParams p = DirectParams();
  p.RuleType = vo::ForwardRuleType::Chain();
  p.ChainAgentIDs = std::move(chain);
  return p;
}

// Each chain agent has a port, as this type demands; the entry agent needs no key in the map.
NewForwardRuleParams DirectChainParams() {
  NewForwardRuleParams p = DirectParams();
  p.RuleType = vo::ForwardRuleType::DirectChain();
  p.ChainAgentIDs = {2, 3};
  p.ChainPortConfig = {{2, 20002}, {3, 20003}};
  return p;
}

// Many rows break two rules at once, the one named and one that is checked later. If the checks
// changed places, the later rule's message would come out and the row would fail.
TEST(NewForwardRule, RefusesInTheOrderOfItsChecks) {
  struct Case {
    std::string name;
    std::function<void(NewForwardRuleParams&)> change;
    std::string error;
  };
  // In "name too long", 250 letters plus ".com" make 254 characters, one over the limit. The
  // 250-letter label is too long for a host name as well, but the total length is tested first.
  const std::vector<Case> cases{
      {"agent before type",
       [](auto& p) {
         p.AgentID = 0;
         p.RuleType = vo::ForwardRuleType("relay");
       },
       "agent ID is required"},
      {"type",
       [](auto& p) {
         p.RuleType = vo::ForwardRuleType("relay");
         p.Name = "";
       },
       "invalid rule type: relay"},
      {"name",
       [](auto& p) {
         p.Name = "";
         p.Protocol = vo::ForwardProtocol("sctp");
       },
       "forward rule name is required"},
      {"protocol",
       [](auto& p) {
         p.Protocol = vo::ForwardProtocol("sctp");
         p.TrafficMultiplier = -1;
       },
       "invalid protocol: sctp"},
      {"negative multiplier",
       [](auto& p) {
         // Messages print the multiplier with six decimals, hence -0.500000. The limits themselves
         // are allowed: 0 and 1000000 are accepted in the tests further down, and 1000000.5 is the
         // first row above them.
         p.TrafficMultiplier = -0.5;
         p.ListenPort = 0;
       },
       "traffic multiplier cannot be negative: -0.500000"},
      {"huge multiplier", [](auto& p) { p.TrafficMultiplier = 1000000.5; },
       "traffic multiplier exceeds maximum (1000000): 1000000.500000"},
      {"direct listen port",
       [](auto& p) {
         p.ListenPort = 0;
         p.IPVersion = vo::IPVersion("x");
       },
       "listen port is required for direct forward"},
      {"entry listen port",
       [](auto& p) {
         // This rule has no exit agent either, so the message also shows that the listen port is
         // tested before the exit agent.
         p.RuleType = vo::ForwardRuleType::Entry();
         p.ListenPort = 0;
       },
       "listen port is required for entry forward"},
      {"entry exit agent", [](auto& p) { p.RuleType = vo::ForwardRuleType::Entry(); },
       "exit agent ID is required for entry forward"},
      {"address without port counts as none", [](auto& p) { p.TargetPort = 0; },
       "either target address+port or target node ID is required for direct forward"},
      {"both targets",
       [](auto& p) {
         // The exit agent is filled in because the entry check would otherwise stop there.
         // DirectParams already has an address and a port, so node 9 is a second target.
         p.RuleType = vo::ForwardRuleType::Entry();
         p.ExitAgentID = 1;
         p.TargetNodeID = 9;
       },
       "target address+port and target node ID are mutually exclusive for entry forward"},
      {"name too long", [](auto& p) { p.TargetAddress = std::string(250, 'a') + ".com"; },
       "invalid target address: domain name too long (max 253 characters)"},
      {"trailing dot", [](auto& p) { p.TargetAddress = "example.com."; },
       "invalid target address: invalid domain name format (must comply with RFC 1123)"},
      {"label starting with hyphen", [](auto& p) { p.TargetAddress = "-bad.example"; },
       "invalid target address: invalid domain name format (must comply with RFC 1123)"},
      {"bracketed IPv6", [](auto& p) { p.TargetAddress = "[::1]"; },
       "invalid target address: invalid domain name format (must comply with RFC 1123)"},
      {"IP version in capitals", [](auto& p) { p.IPVersion = vo::IPVersion("IPV4"); }, "invalid IP version: IPV4"},
      {"tunnel type", [](auto& p) { p.TunnelType = vo::TunnelType("quic"); }, "invalid tunnel type: quic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so that no change carries over to the next.
    NewForwardRuleParams p = DirectParams();
    c.change(p);
    EXPECT_EQ(ErrorOf([&] { NewForwardRule(p, FixedSID); }), c.error);
  }
}

TEST(NewForwardRule, ChainAndDirectChainTests) {
  struct Case {
    std::string name;
    NewForwardRuleParams params;
    std::string error;
  };
  // Takes the parameters by value and hands back the changed copy, which lets a row of the table
  // be written as one expression.
  auto with = [](NewForwardRuleParams p, const std::function<void(NewForwardRuleParams&)>& f) {
    f(p);
    return p;
  };
  // One more than the ten allowed. The IDs are all different and leave out the entry agent 1, so
  // the duplicate check has nothing to find.
  const std::vector<std::uint64_t> eleven{11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
  const std::vector<Case> cases{
      {"chain without agents", ChainParams({}),
       "chain agent IDs is required for chain forward (at least 1 intermediate agent)"},
      {"chain of eleven", ChainParams(eleven), "chain forward supports maximum 10 intermediate agents"},
      {"entry agent repeated in chain", ChainParams({1}), "chain contains duplicate agent ID: 1"},
      {"repeated chain agent", ChainParams({11, 12, 11}), "chain contains duplicate agent ID: 11"},
      {"zero chain agent", ChainParams({11, 0}), "chain agent ID cannot be zero"},
      {"negative hops", with(ChainParams({11}), [](auto& p) { p.TunnelHops = -1; }), "tunnel_hops cannot be negative"},
      {"hybrid without port of second agent",
       with(ChainParams({11, 12, 13}),
            [](auto& p) {
              // With one tunnel hop, agent 11 at position 1 is reached by tunnel, while 12 and 13
              // are reached directly and need ports. Only 13 has one, so agent 12 is named, with
              // its position 2.
              p.TunnelHops = 1;
              p.ChainPortConfig = {{13, 30013}};
            }),
       "chain_port_config missing port for agent ID 12 (required for direct hop at position 2)"},
      {"hybrid with port 0",
       with(ChainParams({11, 12}),
            [](auto& p) {
              // A key with port 0 is not the same as no key: the message speaks of an invalid
              // port.
              p.TunnelHops = 1;
              p.ChainPortConfig = {{12, 0}};
            }),
       "chain_port_config has invalid port for agent ID 12"},
      {"chain target", with(ChainParams({11}), [](auto& p) { p.TargetAddress = ""; }),
       "either target address+port or target node ID is required for chain forward"},
      {"direct_chain without agents", with(DirectChainParams(), [](auto& p) { p.ChainAgentIDs = {}; }),
       "chain agent IDs is required for direct_chain forward (at least 1 intermediate agent)"},
      {"direct_chain of eleven", with(DirectChainParams(), [&](auto& p) { p.ChainAgentIDs = eleven; }),
       "direct_chain forward supports maximum 10 intermediate agents"},
      {"direct_chain without ports", with(DirectChainParams(), [](auto& p) { p.ChainPortConfig = {}; }),
       "chain_port_config is required for direct_chain forward"},
      {"direct_chain missing port", with(DirectChainParams(), [](auto& p) { p.ChainPortConfig.erase(3); }),
       "chain_port_config missing port for agent ID 3"},
      {"direct_chain port 0", with(DirectChainParams(), [](auto& p) { p.ChainPortConfig[2] = 0; }),
       "chain_port_config has invalid port for agent ID 2"},
      {"direct_chain stray port", with(DirectChainParams(), [](auto& p) { p.ChainPortConfig[9] = 20009; }),
       "chain_port_config contains agent ID 9 not in chain_agent_ids"},
      {"chain stray port",
       with(ChainParams({11}),
            [](auto& p) {
              // The chain is tunnelled throughout and would need no ports at all, yet a key for an
              // agent outside it is still refused.
              p.ChainPortConfig = {{11, 30011}, {9, 20009}};
            }),
       "chain_port_config contains agent ID 9 not in chain_agent_ids"},
      {"direct with a port map",
       with(DirectParams(),
            [](auto& p) {
              // A direct rule has no chain agents, so there is no list that key 9 could belong to.
              p.ChainPortConfig = {{9, 20009}};
            }),
       "chain_port_config contains agent ID 9 not in chain_agent_ids"},
      {"direct_chain both targets", with(DirectChainParams(), [](auto& p) { p.TargetNodeID = 4; }),
       "target address+port and target node ID are mutually exclusive for direct_chain forward"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // NewForwardRule is handed an ID source that works, so an error here comes from the
    // parameters.
    EXPECT_EQ(ErrorOf([&] { NewForwardRule(c.params, FixedSID); }), c.error);
  }

  // Hops at or above the chain length, or 0, tunnel every hop: no ports.
  for (const std::int64_t hops : {0, 3, 4}) {
    NewForwardRuleParams p = ChainParams({11, 12, 13});
    p.TunnelHops = hops;
    EXPECT_NO_THROW(NewForwardRule(p, FixedSID)) << hops;
  }
  // The unchanged base parameters pass, which shows that the direct_chain rows above fail through
  // their own change.
  EXPECT_NO_THROW(NewForwardRule(DirectChainParams(), FixedSID));
}

// A new rule has ID 0, no traffic and no groups, and it starts disabled, so it has to be enabled
// in a separate step. Both times come from the clock, which is why it is set before the rule is
// built.
TEST(NewForwardRule, BuildsADisabledRule) {
  ::tavok::testing::ManualClock clock(kStart);
  NewForwardRuleParams p = DirectParams();
  p.UserID = 7;
  p.SubscriptionID = 8;
  // Exactly the maximum, which is still accepted.
  p.TrafficMultiplier = 1000000;
  p.SortOrder = 3;
  const ForwardRule r = NewForwardRule(p, FixedSID);
  EXPECT_EQ(r.ID(), 0u);
  EXPECT_EQ(r.SID(), FixedSID());
  EXPECT_EQ(r.Status(), vo::ForwardStatus::Disabled());
  EXPECT_EQ(r.IPVersion(), vo::IPVersion::Auto()) << "empty IP version";
  EXPECT_EQ(r.GetRawTotalBytes(), 0);
  EXPECT_TRUE(r.GroupIDs().empty());
  EXPECT_EQ(r.CreatedAt(), kStart);
  EXPECT_EQ(r.UpdatedAt(), kStart);
  EXPECT_TRUE(r.IsUserOwned());
  EXPECT_TRUE(r.IsSubscriptionBound());
  // A user ID puts the rule in that user's scope. The stored rule in TargetAndScope has none and
  // belongs to the system.
  EXPECT_EQ(r.Scope(), vo::RuleScope::NewUser(7));
  EXPECT_EQ(r.GetTrafficMultiplier(), 1000000.0);
}

TEST(NewForwardRule, AcceptsTargets) {
  struct Case {
    std::string address;
    std::uint16_t port;
    std::optional<std::uint64_t> node;
  };
  // Labels of 63 characters are the longest a host name may have. The IPv6 address is written
  // without brackets; creation refuses "[::1]".
  const std::vector<Case> cases{
      {"::1", 443, {}},
      {"10.0.0.1", 80, {}},
      {"256.1.1.1", 80, {}},  // not an IPv4 address, but a valid host name
      {std::string(63, 'a') + "." + std::string(63, 'b'), 80, {}},
      {"example.com", 0, 9},  // an address without port counts as none
      {"", 0, 9},
  };
  for (const auto& c : cases) {
    NewForwardRuleParams p = DirectParams();
    p.TargetAddress = c.address;
    p.TargetPort = c.port;
    p.TargetNodeID = c.node;
    EXPECT_NO_THROW(NewForwardRule(p, FixedSID)) << c.address;
  }
  NewForwardRuleParams p = DirectParams();
  p.TrafficMultiplier = 0;
  EXPECT_NO_THROW(NewForwardRule(p, FixedSID));
  // The parameters are valid, so the ID source is the one thing that can fail. Its message comes
  // back behind a prefix naming the step.
  const SIDGenerator failing = []() -> std::string { throw ::tavok::shared::errors::Error("no entropy"); };
  EXPECT_EQ(ErrorOf([&] { NewForwardRule(DirectParams(), failing); }), "failed to generate SID: no entropy");
}

TEST(ForwardRule, TargetAndScope) {
  ForwardRule r = StoredRule("direct");
  EXPECT_EQ(r.Target(), "10.0.0.1:80");
  r.UpdateTarget("2001:db8::1", 443);
  // An IPv6 address gets its brackets when it is joined to the port, since its own colons would
  // otherwise run into the one before the port. The address is kept without them, and names and
  // IPv4 addresses are joined as they are.
  EXPECT_EQ(r.Target(), "[2001:db8::1]:443");
  r.UpdateTarget("example.com", 80);
  EXPECT_EQ(r.Target(), "example.com:80");
  EXPECT_EQ(r.Scope(), vo::RuleScope::NewSystem());
}

TEST(ReconstructForwardRule, RefusesWhatCannotBeARule) {
  struct Case {
    std::string name;
    std::function<void(ForwardRuleRecord&)> change;
    std::string error;
  };
  // Two kinds of message come out. Tests of single fields give the bare text, while tests of the
  // rule as a whole put "reconstructed rule failed validation: " in front, so the prefix tells
  // which of the two refused the row.
  const std::vector<Case> cases{
      {"id", [](auto& r) { r.ID = 0; }, "forward rule ID cannot be zero"},
      {"sid", [](auto& r) { r.SID = ""; }, "forward rule SID is required"},
      {"status", [](auto& r) { r.Status = vo::ForwardStatus("paused"); }, "invalid status: paused"},
      {"multiplier", [](auto& r) { r.TrafficMultiplier = 2000000; },
       "traffic multiplier exceeds maximum (1000000): 2000000.000000"},
      {"direct_chain without port",
       [](auto& r) {
         r.RuleType = vo::ForwardRuleType::DirectChain();
         r.ChainAgentIDs = {2, 3};
         r.ChainPortConfig = {{2, 20002}};
       },
       "reconstructed rule failed validation: chain_port_config missing port for agent ID 3"},
      {"hybrid chain without port",
       [](auto& r) {
         // One tunnel hop over agents 2 and 3 reaches agent 2 by tunnel and agent 3 directly, so
         // agent 3 needs a port. The wording is not the one used at creation: it says "valid port"
         // and gives no position.
         r.RuleType = vo::ForwardRuleType::Chain();
         r.ChainAgentIDs = {2, 3};
         r.TunnelHops = 1;
       },
       "reconstructed rule failed validation: chain_port_config missing valid port for agent ID 3 (required for "
       "direct hop)"},
      {"no target", [](auto& r) { r.TargetPort = 0; },
       "reconstructed rule failed validation: either target address+port or target node ID is required for direct "
       "forward"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is a valid direct rule until the row changes it. In "no target", setting the port
    // to 0 is enough, as an address without a port does not count as a target here either.
    ForwardRuleRecord r = StoredRuleRecord("direct");
    c.change(r);
    EXPECT_EQ(ErrorOf([&] { ReconstructForwardRule(r); }), c.error);
  }
}

TEST(ReconstructForwardRule, LoadsWhatCreationWouldRefuse) {
  // Stored rules are looser than new ones: a long chain, a target name the
  // address test would refuse, an odd tunnel type and a stray port key.
  ForwardRuleRecord r = StoredRuleRecord("chain", {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21});
  // Agent 99 is not in the chain; creating a rule with such a key is refused. The chain is given
  // no tunnel hops, so none of its eleven agents needs a port.
  r.ChainPortConfig = {{99, 1}};
  r.TunnelType = vo::TunnelType("quic");
  r.TargetAddress = "not_a_host";
  r.IPVersion = vo::IPVersion("");
  const ForwardRule rule = ReconstructForwardRule(r);
  EXPECT_EQ(rule.ChainAgentIDs().size(), 11u);
  // An empty IP version is read as auto, so code that uses the rule does not meet the empty value.
  EXPECT_EQ(rule.IPVersion(), vo::IPVersion::Auto());
  // The tunnel type is kept as stored and not replaced by a known one, so code that reads it from
  // a loaded rule has to expect other values.
  EXPECT_EQ(rule.TunnelType().Raw(), "quic");
}

TEST(ForwardRule, SetIDOnce) {
  ForwardRule r = NewForwardRule(DirectParams(), FixedSID);
  // Zero stands for "not set", so it is refused and does not use up the one chance to set the ID.
  // After 9 has been accepted, a second ID is refused and 9 stays.
  EXPECT_EQ(ErrorOf([&] { r.SetID(0); }), "forward rule ID cannot be zero");
  r.SetID(9);
  EXPECT_EQ(ErrorOf([&] { r.SetID(10); }), "forward rule ID is already set");
  EXPECT_EQ(r.ID(), 9u);
}

}  // namespace
}  // namespace tavok::domain::forward
