/*
 * Checks what a forward rule derives from its stored fields (hop modes, next agents, scaled
 * traffic) and how it reacts to changes. Rules come from StoredRule, whose arguments are the type,
 * the chain agents, the agents that have a port, and the tunnel hops; the entry agent is 1, and
 * agent 2 listens on 20002. The change tables build a rule with the ManualClock at kStart, move
 * the clock on 30 seconds and make one change, so UpdatedAt tells whether the change was stamped.
 * A refused change is compared with a copy taken before it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "internal/domain/forward/forward_rule.hpp"
#include "tests/support/forward_fixtures.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::domain::forward {
namespace {

using namespace ::tavok::testing::forward_fixtures;
using std::chrono::seconds;

// Positions count from the entry agent, which is 0, so chain agents 11, 12 and 13 stand at 1, 2
// and 3. With one tunnel hop, position 0 tunnels, position 1 is the boundary and needs no tunnel
// of its own, and 2 and 3 are direct.
TEST(ForwardRulePath, HopModesOfChains) {
  // Agents 12 and 13 are reached by direct hops and need a port. Agent 11 is reached through the
  // tunnel and has none.
  const ForwardRule hybrid = StoredRule("chain", {11, 12, 13}, {12, 13}, 1);
  EXPECT_TRUE(hybrid.IsHybridChain());
  const std::vector<std::string_view> want{"tunnel", "boundary", "direct", "direct"};
  for (int pos = 0; pos < 4; ++pos) {
    EXPECT_EQ(hybrid.GetHopMode(pos), want[pos]) << pos;
    EXPECT_EQ(hybrid.NeedsTunnelAtPosition(pos), pos == 0) << pos;
  }
  // GetChainPosition answers -1 for an agent outside the chain. Handing that on gives "tunnel"
  // here and no error, so a caller has to test the position first.
  EXPECT_EQ(hybrid.GetHopMode(-1), "tunnel");

  // Three ways to tunnel a whole chain of three: as many hops as chain agents, 0 hops, and no
  // value. None of them makes the chain hybrid, and none needs ports.
  for (const std::optional<std::int64_t> hops :
       {std::optional<std::int64_t>(3), std::optional<std::int64_t>(0), std::optional<std::int64_t>()}) {
    const ForwardRule all_tunnel = StoredRule("chain", {11, 12, 13}, {}, hops);
    EXPECT_FALSE(all_tunnel.IsHybridChain());
    for (int pos = 0; pos < 4; ++pos) {
      EXPECT_EQ(all_tunnel.GetHopMode(pos), "tunnel");
      EXPECT_TRUE(all_tunnel.NeedsTunnelAtPosition(pos));
    }
  }
  // The other rule types have no tunnel positions in this sense: these two answer "direct"
  // wherever they are asked, and so does an entry rule without any chain.
  for (const ForwardRule& r : {StoredRule("direct_chain", {2, 3}, {2, 3}), StoredRule("entry")}) {
    for (int pos = 0; pos < 3; ++pos) {
      EXPECT_EQ(r.GetHopMode(pos), "direct");
      EXPECT_FALSE(r.NeedsTunnelAtPosition(pos));
    }
  }
}

// Plain chains are asked with GetNextHopAgentID, which gives an ID; direct chains with
// GetNextHopForDirectChain or its Safe form, which add the port the next agent listens on. In
// both, 0 means there is no next hop.
TEST(ForwardRulePath, PositionsAndNextHops) {
  const ForwardRule chain = StoredRule("chain", {11, 12});
  EXPECT_EQ(chain.GetChainPosition(1), 0);
  EXPECT_EQ(chain.GetChainPosition(12), 2);
  EXPECT_EQ(chain.GetChainPosition(99), -1);
  EXPECT_EQ(chain.GetNextHopAgentID(1), 11u);
  // The last agent and an unknown agent both get 0 as next hop. IsLastInChain or GetChainPosition
  // tells them apart: agent 12 is last, at position 2, while agent 99 is at -1.
  EXPECT_EQ(chain.GetNextHopAgentID(11), 12u);
  EXPECT_EQ(chain.GetNextHopAgentID(12), 0u) << "last agent";
  EXPECT_EQ(chain.GetNextHopAgentID(99), 0u);
  EXPECT_TRUE(chain.IsLastInChain(12));
  EXPECT_FALSE(chain.IsLastInChain(11));

  // An entry rule has no chain, so even its own agent has no position in it, and no agent counts
  // as the last.
  const ForwardRule entry = StoredRule("entry");
  EXPECT_EQ(entry.GetNextHopAgentID(1), 0u);
  EXPECT_EQ(entry.GetChainPosition(1), -1);
  EXPECT_FALSE(entry.IsLastInChain(2));

  const ForwardRule dc = StoredRule("direct_chain", {2, 3}, {2, 3});
  // The port belongs to the receiving agent, not to the one that asks: agent 1 is told to reach
  // agent 2 on 20002, and agent 2 to reach agent 3 on 20003.
  EXPECT_EQ(dc.GetNextHopForDirectChainSafe(1), (NextHop{2, 20002}));
  EXPECT_EQ(dc.GetNextHopForDirectChainSafe(2), (NextHop{3, 20003}));
  EXPECT_EQ(dc.GetNextHopForDirectChainSafe(3), (NextHop{0, 0}));
  // The Safe form throws for an agent outside the chain. The plain form answers {0, 0}, the same
  // as for the last agent, so a wrong ID looks like the end of the chain.
  EXPECT_EQ(ErrorOf([&] { dc.GetNextHopForDirectChainSafe(4); }), "agent 4 not found in direct_chain");
  EXPECT_EQ(dc.GetNextHopForDirectChain(4), (NextHop{0, 0}));
  EXPECT_EQ(dc.GetNextHopAgentID(1), 0u) << "chain rules only";
  EXPECT_EQ(ErrorOf([&] { chain.GetNextHopForDirectChainSafe(1); }), "not a direct_chain rule");
  EXPECT_EQ(dc.GetAgentListenPort(3), 20003);
  // The entry agent has no key in the chain's port map, so the answer is 0.
  EXPECT_EQ(dc.GetAgentListenPort(1), 0);

  // A chain agent list changed without ports leaves a next hop with none.
  ForwardRule changed = dc;
  // The port map stays as it was: agent 2 keeps 20002 and agent 4 has no key. The change itself is
  // accepted, and the error appears when agent 2 looks up its next hop.
  changed.UpdateChainAgentIDs({2, 4});
  EXPECT_EQ(ErrorOf([&] { changed.GetNextHopForDirectChainSafe(2); }),
            "missing or invalid port configuration for next hop agent 4");
}

// Without a multiplier of its own, a rule uses 1 / node count, so traffic that crosses several
// nodes is not counted in full for each. The same two chain agents make 3 nodes in a chain and 4
// in a direct_chain.
TEST(ForwardRuleTraffic, MultiplierAndFigures) {
  struct Case {
    std::string name;
    ForwardRule rule;
    int node_count;
    double multiplier;
  };
  const std::vector<Case> cases{
      {"direct", StoredRule("direct"), 1, 1.0},
      {"entry", StoredRule("entry"), 2, 0.5},
      {"chain of two", StoredRule("chain", {11, 12}), 3, 1.0 / 3.0},
      {"direct_chain of two", StoredRule("direct_chain", {2, 3}, {2, 3}), 4, 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rule.CalculateNodeCount(), c.node_count);
    EXPECT_DOUBLE_EQ(c.rule.GetEffectiveMultiplier(), c.multiplier);
  }

  ForwardRule entry = StoredRule("entry");
  // With the default of 0.5 for an entry rule, 1000 becomes 500 and 999 becomes 499.5, cut to 499;
  // the total is 500 + 499. The raw counters keep 1000 and 999.
  entry.RecordTraffic(1000, 999);
  EXPECT_EQ(entry.UploadBytes(), 500);
  EXPECT_EQ(entry.DownloadBytes(), 499);
  EXPECT_EQ(entry.TotalBytes(), 999) << "each direction truncated before the sum";
  EXPECT_EQ(entry.GetRawTotalBytes(), 1999);

  // Zero is a real multiplier, not a way to say "none": it makes the traffic count as nothing.
  // Scaling happens on reading, so a new multiplier applies to bytes recorded earlier too, and
  // taking it away brings back the 0.5.
  entry.UpdateTrafficMultiplier(0);
  EXPECT_EQ(entry.TotalBytes(), 0);
  EXPECT_EQ(entry.GetRawUploadBytes(), 1000);
  entry.UpdateTrafficMultiplier(std::nullopt);
  EXPECT_DOUBLE_EQ(entry.GetEffectiveMultiplier(), 0.5);
}

TEST(ForwardRuleTraffic, LargeFiguresSaturate) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // A counter at the int64 maximum, times 1, is 2^63 in double precision:
  // one past the range, which must not be converted back unchecked.
  ForwardRule direct = StoredRule("direct");
  // Both directions stand at the maximum, so adding them plainly would overflow a signed integer,
  // which is undefined in C++. The sums have to stop at the maximum as well.
  direct.RecordTraffic(kMax, kMax);
  EXPECT_EQ(direct.UploadBytes(), kMax);
  EXPECT_EQ(direct.TotalBytes(), kMax);
  EXPECT_EQ(direct.GetRawTotalBytes(), kMax);
  direct.RecordTraffic(1, 1);
  EXPECT_EQ(direct.GetRawUploadBytes(), kMax) << "counters stop at the maximum";

  ForwardRule scaled = StoredRule("direct");
  scaled.UpdateTrafficMultiplier(1000000);
  // 2^50 * 1000000 is about 1.1e21, far above the int64 maximum of about 9.2e18, so the upload
  // stops there and takes the total with it. The download, 3 * 1000000, fits and stays exact.
  scaled.RecordTraffic(std::int64_t{1} << 50, 3);
  EXPECT_EQ(scaled.UploadBytes(), kMax);
  EXPECT_EQ(scaled.DownloadBytes(), 3000000);
  EXPECT_EQ(scaled.TotalBytes(), kMax);
}

// Each change: a failing call leaves the rule exactly as it was; a call that
// finds nothing to change does not stamp it.
TEST(ForwardRuleChanges, TestsAndStamps) {
  ::tavok::testing::ManualClock clock(kStart);
  struct Case {
    std::string name;
    // A function and not a finished rule, so that it runs once the loop has put the clock back to
    // kStart. The stamp with_node gets while being built is then kStart and not the time of the
    // row before.
    std::function<ForwardRule()> make;
    std::function<void(ForwardRule&)> change;
    std::string error;  // empty: accepted
    bool stamps;
  };
  const auto direct = [] { return StoredRule("direct"); };
  const auto with_node = [] {
    ForwardRule r = StoredRule("direct");
    r.UpdateTargetNodeID(9);
    return r;
  };
  // Only agent 13 has a port, and no tunnel hops are passed. Two hops leave just agent 13 to be
  // reached directly, which works; one hop also makes agent 12 at position 2 direct, and that is
  // refused.
  const auto hybrid_parts = [] { return StoredRule("chain", {11, 12, 13}, {13}); };
  const auto dc = [] { return StoredRule("direct_chain", {2, 3}, {2, 3}); };
  // Clearing the target node and writing the same sort order stamp the rule even when the value
  // stays the same, so a newer UpdatedAt does not prove that a field changed. IP versions are
  // matched by case: "IPv6" is refused, while an empty one means auto.
  const std::vector<Case> cases{
      {"empty name", direct, [](auto& r) { r.UpdateName(""); }, "forward rule name cannot be empty", false},
      {"same name", direct, [](auto& r) { r.UpdateName("stored"); }, "", false},
      {"new name", direct, [](auto& r) { r.UpdateName("other"); }, "", true},
      {"listen port 0", direct, [](auto& r) { r.UpdateListenPort(0); }, "listen port cannot be zero", false},
      {"target without address", direct, [](auto& r) { r.UpdateTarget("", 80); }, "target address cannot be empty",
       false},
      {"target port 0", direct, [](auto& r) { r.UpdateTarget("a.example", 0); }, "target port cannot be zero", false},
      {"bad target", direct, [](auto& r) { r.UpdateTarget("a_b", 80); },
       "invalid target address: invalid domain name format (must comply with RFC 1123)", false},
      {"same target", direct, [](auto& r) { r.UpdateTarget("10.0.0.1", 80); }, "", false},
      {"address replaces a node", with_node, [](auto& r) { r.UpdateTarget("10.0.0.1", 80); }, "", true},
      {"same node", with_node, [](auto& r) { r.UpdateTargetNodeID(9); }, "", false},
      {"no node always stamps", direct, [](auto& r) { r.UpdateTargetNodeID(std::nullopt); }, "", true},
      {"IP version in capitals", direct, [](auto& r) { r.UpdateIPVersion("IPv6"); }, "invalid IP version: IPv6", false},
      {"empty IP version is auto", direct, [](auto& r) { r.UpdateIPVersion(""); }, "", false},
      {"protocol", direct, [](auto& r) { r.UpdateProtocol("icmp"); }, "invalid protocol: icmp", false},
      {"negative multiplier", direct, [](auto& r) { r.UpdateTrafficMultiplier(-1); },
       "traffic multiplier cannot be negative: -1.000000", false},
      {"no multiplier again", direct, [](auto& r) { r.UpdateTrafficMultiplier(std::nullopt); }, "", false},
      {"negative sort order", direct, [](auto& r) { r.UpdateSortOrder(-1); }, "sort order must be non-negative, got -1",
       false},
      {"same sort order stamps", direct, [](auto& r) { r.UpdateSortOrder(0); }, "", true},
      {"bind IP", direct, [](auto& r) { r.UpdateBindIP("eth0"); }, "invalid bind IP address: eth0", false},
      {"exit agent on direct", direct, [](auto& r) { r.UpdateExitAgentID(3); },
       "exit agent ID can only be updated for entry type rules", false},
      {"exit agent 0", [] { return StoredRule("entry"); }, [](auto& r) { r.UpdateExitAgentID(0); },
       "exit agent ID cannot be zero", false},
      {"tunnel type", direct, [](auto& r) { r.UpdateTunnelType("grpc"); }, "invalid tunnel type: grpc", false},
      {"tunnel hops on direct", direct, [](auto& r) { r.UpdateTunnelHops(1); },
       "tunnel_hops can only be set for chain type rules", false},
      {"hops test the current ports", hybrid_parts, [](auto& r) { r.UpdateTunnelHops(1); },
       "chain_port_config missing valid port for agent ID 12 (required for direct hop at position 2)", false},
      {"hops where ports exist", hybrid_parts, [](auto& r) { r.UpdateTunnelHops(2); }, "", true},
      {"entry agent onto a chain agent", dc, [](auto& r) { r.UpdateAgentID(3); },
       "agent ID cannot be the same as a chain agent ID", false},
      {"chain agents of direct rule", direct, [](auto& r) { r.UpdateChainAgentIDs({2}); },
       "chain agent IDs can only be updated for chain or direct_chain type rules", false},
      {"chain agents empty", dc, [](auto& r) { r.UpdateChainAgentIDs({}); },
       "chain agent IDs cannot be empty for chain forward", false},
      {"chain agents repeat the entry", dc,
       [](auto& r) {
         // Agent 1 is the rule's entry agent. It counts as part of the chain, so it may not come
         // up again among the chain agents.
         r.UpdateChainAgentIDs({2, 1});
       },
       "chain contains duplicate agent ID: 1", false},
      {"chain agents without ports accepted", dc,
       [](auto& r) {
         // This call looks at the agent list and not at the ports, so agents 5 and 6 get in
         // without any. UpdateDirectChainConfig, which takes both together, refuses such a pair.
         r.UpdateChainAgentIDs({5, 6});
       },
       "", true},
      {"direct chain config needs ports", dc,
       [](auto& r) {
         // Agents and ports are tested against each other in both directions: here agent 6 has no
         // port, and in the next row port key 6 has no agent.
         r.UpdateDirectChainConfig({5, 6}, {{5, 1}});
       },
       "chain_port_config missing port for agent ID 6", false},
      {"direct chain config stray", dc,
       [](auto& r) {
         r.UpdateDirectChainConfig({5}, {{5, 1}, {6, 2}});
       },
       "chain_port_config contains agent ID 6 not in chain_agent_ids", false},
      {"direct chain config on chain", hybrid_parts,
       [](auto& r) {
         // The agents and ports would suit each other; it is the rule's type, a plain chain, that
         // gets the call refused.
         r.UpdateDirectChainConfig({5}, {{5, 1}});
       },
       "direct chain config can only be updated for direct_chain type rules", false},
      {"port config empty on direct_chain", dc, [](auto& r) { r.UpdateChainPortConfig({}); },
       "chain_port_config cannot be empty for direct_chain forward", false},
      {"port config stray on plain chain", hybrid_parts,
       [](auto& r) {
         r.UpdateChainPortConfig({{99, 1}});
       },
       "chain_port_config contains agent ID 99 not in chain_agent_ids", false},
      {"port config cleared on plain chain", hybrid_parts, [](auto& r) { r.UpdateChainPortConfig({}); }, "", true},
      {"port config of a hybrid chain",
       [] {
         return StoredRule("chain", {11, 12, 13}, {12, 13}, 1);
       },
       [](auto& r) {
         // The new map replaces the old one and is not merged into it, so agent 12 loses its port.
         // With one tunnel hop it is reached directly at position 2 and cannot do without.
         r.UpdateChainPortConfig({{13, 5}});
       },
       "chain_port_config missing port for agent ID 12 (required for direct hop at position 2)", false},
      {"enable", direct, [](auto& r) { r.Enable(); }, "", true},
      {"disable a disabled rule", direct, [](auto& r) { r.Disable(); }, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before left the clock 30 seconds ahead, so each row has to set it back before it
    // builds its rule.
    clock.Set(kStart);
    ForwardRule rule = c.make();
    const ForwardRule before = rule;
    clock.Advance(seconds(30));
    EXPECT_EQ(ErrorOf([&] { c.change(rule); }), c.error.empty() ? "no error" : c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(rule, before) << "a failed change must leave the rule alone";
      // The stamp is looked at for accepted changes; a refused one has already been compared as a
      // whole.
      continue;
    }
    EXPECT_EQ(rule.UpdatedAt(), c.stamps ? kStart + seconds(30) : before.UpdatedAt());
  }
}

// Only the subscription's suspension marks a rule as switched off with it
// (so that its activation switches it back on); an owner's or
// administrator's switch, either way, takes the mark off, stamping the rule
// when it changed anything.
TEST(ForwardRuleChanges, OnlyTheSubscriptionsSwitchMarksARule) {
  ::tavok::testing::ManualClock clock(kStart);
  struct Case {
    const char* name;
    // The state is given as two flags because a rule that is off may or may not carry the mark. A
    // rule that was already off when the subscription is suspended stays unmarked, so the
    // activation does not switch on what its owner had switched off.
    bool enabled, marked;  // before
    void (*change)(ForwardRule&);
    bool enabled_after, marked_after, stamps;
  };
  const Case cases[] = {
      {"suspension of an enabled rule", true, false, [](ForwardRule& r) { r.SwitchOffWithSubscription(); }, false, true,
       true},
      {"suspension of a disabled rule", false, false, [](ForwardRule& r) { r.SwitchOffWithSubscription(); }, false,
       false, false},
      {"suspension of a marked rule", false, true, [](ForwardRule& r) { r.SwitchOffWithSubscription(); }, false, true,
       false},
      {"enable of a marked rule", false, true, [](ForwardRule& r) { r.Enable(); }, true, false, true},
      {"disable of a marked rule", false, true, [](ForwardRule& r) { r.Disable(); }, false, false, true},
      {"disable of a disabled rule", false, false, [](ForwardRule& r) { r.Disable(); }, false, false, false},
      {"enable of an enabled rule", true, false, [](ForwardRule& r) { r.Enable(); }, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Set(kStart);
    // Status and mark are written into the record, not reached through Enable or Disable, so the
    // rule starts with UpdatedAt at kStart and no earlier change can blur the result.
    ForwardRuleRecord record = StoredRuleRecord("direct");
    record.Status = c.enabled ? vo::ForwardStatus::Enabled() : vo::ForwardStatus::Disabled();
    record.SwitchedOffWithSubscription = c.marked;
    ForwardRule rule = ReconstructForwardRule(record);
    clock.Advance(seconds(30));
    c.change(rule);
    EXPECT_EQ(rule.IsEnabled(), c.enabled_after);
    EXPECT_EQ(rule.SwitchedOffWithSubscription(), c.marked_after);
    // Disabling a marked rule leaves its status alone but takes the mark off, and that is enough
    // for a stamp.
    EXPECT_EQ(rule.UpdatedAt(), c.stamps ? kStart + seconds(30) : kStart);
  }
}

TEST(ForwardRuleChanges, TargetsReplaceEachOther) {
  ForwardRule r = StoredRule("direct");
  // Setting a node empties the address and sets the port to 0, and setting an address drops the
  // node, so these two calls never leave a rule with two targets.
  r.UpdateTargetNodeID(9);
  EXPECT_EQ(r.TargetNodeID(), 9u);
  EXPECT_EQ(r.TargetAddress(), "");
  EXPECT_EQ(r.TargetPort(), 0);
  r.UpdateTarget("a.example", 8443);
  EXPECT_FALSE(r.TargetNodeID().has_value());

  // Clearing the node alone leaves an old address in place.
  ForwardRule both = StoredRule("direct");
  both.UpdateTargetNodeID(std::nullopt);
  EXPECT_EQ(both.Target(), "10.0.0.1:80");
}

TEST(ForwardRuleGroups, MembershipKeepsOrder) {
  ::tavok::testing::ManualClock clock(kStart);
  ForwardRule r = StoredRule("direct");
  r.SetGroupIDs({4, 5, 6});
  clock.Advance(seconds(5));
  // The return value tells whether the membership changed: adding group 5 again, or removing it a
  // second time, gives false.
  EXPECT_FALSE(r.AddGroupID(5));
  EXPECT_EQ(r.UpdatedAt(), kStart) << "nothing added, no stamp";
  EXPECT_TRUE(r.AddGroupID(7));
  EXPECT_TRUE(r.RemoveGroupID(5));
  EXPECT_FALSE(r.RemoveGroupID(5));
  // Group 7 went to the end and group 5 was taken out from the middle: {4, 5, 6}, then {4, 5, 6,
  // 7}, then {4, 6, 7}.
  EXPECT_EQ(r.GroupIDs(), (std::vector<std::uint64_t>{4, 6, 7}));
  EXPECT_TRUE(r.HasGroupID(6));
}

}  // namespace
}  // namespace tavok::domain::forward
