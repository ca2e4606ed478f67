// The forward agents' configuration sync over the real rule and agent
// stores: what each agent of a rule is told (roles, next hops, ports,
// tokens, targets), which agents hear of a change, and the version labels.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/agents/forward_agent_messages.hpp"
#include "internal/application/forward/agents/agent_use_cases.hpp"
#include "internal/application/forward/agents/config_sync.hpp"
#include "internal/domain/forward/agent_token_generator.hpp"
#include "internal/infrastructure/repository/forward_agent_repository.hpp"
#include "internal/infrastructure/repository/forward_rule_repository.hpp"
#include "internal/infrastructure/token/agent_token_service.hpp"
#include "internal/shared/id/id.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/store_rows.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {
namespace {

namespace forward_app = application::forward;
namespace repo = infrastructure::repository;
namespace forward_vo = domain::forward::vo;
using nlohmann::json;
using shared::Context;

// The hub as the pushes see it: who is online and every frame queued.
class FakeHub : public forward_app::ForwardAgentHub {
 public:
  // Takes the same mutex as the send path. A push that asks about an agent not in `online` is told
  // no, so tests bring agents online by filling the set before the call.
  bool IsAgentOnline(std::uint64_t id) override {
    std::lock_guard lock(mu);
    return online.count(id) > 0;
  }
  // The refusal comes before the frame is stored, so a refused send leaves nothing in `sent`.
  // Parsing happens here too: a frame that is not valid JSON throws out of the send itself instead
  // of failing later in an assertion.
  void SendMessageToAgent(std::uint64_t id, std::string frame) override {
    std::lock_guard lock(mu);
    if (refuse) throw std::runtime_error("agent went away");
    sent.emplace_back(id, json::parse(frame));
  }
  // Copies one agent's frames in the order they were queued. The result is a snapshot: a later
  // send does not show up in it, so a test must call this again after each push it wants to see.
  std::vector<json> To(std::uint64_t id) {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const auto& [to, m] : sent) {
      if (to == id) out.push_back(m);
    }
    return out;
  }
  // Guards the lists inside the three methods only. The tests set `online` and `refuse` and read
  // or clear `sent` directly, without the lock, so they may do so only between calls, when no push
  // is running.
  std::mutex mu;
  bool refuse = false;
  std::set<std::uint64_t> online;
  std::vector<std::pair<std::uint64_t, json>> sent;
};

// Agent statuses held in a plain map that the tests fill. The fixture shares one instance with the
// sync service and both converters, so an entry added after they were built counts from the next
// conversion on.
class Statuses : public forward_app::AgentStatusQuerier {
 public:
  // An agent without an entry has no status at all, which differs from a status whose ports are 0.
  // The tests expect the port keys to be left out of the record in both cases.
  std::optional<forward_app::AgentStatus> GetStatus(const Context&, std::uint64_t id) override {
    auto it = by_id.find(id);
    if (it == by_id.end()) return std::nullopt;
    return it->second;
  }
  // Ignores the ids asked for and hands back the whole map, so a caller may receive agents it did
  // not name and must look results up by id.
  std::map<std::uint64_t, forward_app::AgentStatus> GetMultipleStatus(const Context&,
                                                                      const std::vector<std::uint64_t>&) override {
    return by_id;
  }
  std::map<std::uint64_t, forward_app::AgentStatus> by_id;
};

// Node 9 is public through its agent's report; node 10 only known by a
// private address its agent reported.
class Nodes : public forward_app::TargetNodeReader {
 public:
  forward_app::TargetNode GetTargetNode(const Context&, std::uint64_t id) override {
    if (id == 10) return forward_app::TargetNode{"", "10.0.0.7", "", 8443};
    if (id != 9) throw std::runtime_error("node not found");
    return forward_app::TargetNode{"0.0.0.0", "203.0.113.9", "", 8443};
  }
};

// Says which subscriptions are usable, from a set the tests edit. With `fail` set the whole lookup
// throws, which stands for "not known" as opposed to "not active".
class Checker : public forward_app::SubscriptionStatusChecker {
 public:
  // Answers for each id it is asked about: one that is not in `active` comes back as inactive,
  // never as a missing entry.
  std::map<std::uint64_t, forward_app::SubscriptionInfo> GetByIDs(const Context&,
                                                                  const std::vector<std::uint64_t>& ids) override {
    if (fail) throw std::runtime_error("subscriptions unreadable");
    std::map<std::uint64_t, forward_app::SubscriptionInfo> out;
    for (auto id : ids) out[id] = forward_app::SubscriptionInfo{id, active.count(id) > 0, std::nullopt};
    return out;
  }
  bool fail = false;
  std::set<std::uint64_t> active;
};

// Five stored agents (E, R1, R2, R3, X) with real repositories and tokens, and fakes for the hub,
// the statuses, the nodes and the subscriptions. Tests store rules with `Store` or `Chain`, then
// either convert one for a single agent or let `sync_` push and read the frames from `hub_`.
class ForwardConfigSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<MigratedDatabase>("fwdsync");
    rules_ = std::make_shared<repo::ForwardRuleRepositoryImpl>(store_->DB(), logs_.Logger());
    agents_ = std::make_shared<repo::ForwardAgentRepositoryImpl>(store_->DB(), logs_.Logger());
    // R2 is the one agent created without a tunnel address. Giving it one would end the check that
    // a next hop falls back to the public address.
    for (const char* name : {"E", "R1", "R2", "R3", "X"}) {
      auto a = domain::forward::NewForwardAgent(name, std::string(name) + ".pub.example",
                                                std::string(name) == "R2" ? "" : std::string(name) + ".tun.example", "",
                                                shared::id::NewForwardAgentID, domain::forward::IssueWith(tokens_));
      agents_->Create(ctx_, a);
      // Both ids are needed: the numeric one for calls into the services, the SID for comparing
      // with records, which name agents by SID only.
      ids_[name] = a.ID();
      sids_[name] = a.SID();
    }
    // The service gets the fixture's own fakes, not copies, so a test can change who is online or
    // which subscriptions are active between two calls on the same service. The version counters
    // live as long as this object, so each test starts counting afresh.
    sync_ = std::make_shared<forward_app::ConfigSyncService>(rules_, agents_, std::make_shared<Nodes>(), statuses_,
                                                             tokens_, hub_, checker_, logs_.Logger());
  }

  std::uint64_t Id(const char* n) { return ids_.at(n); }
  // Derives the token again from the stored SID and nonce instead of keeping one from setup.
  // Comparing it with a pushed token therefore works only while the generator gives the same text
  // for the same SID and nonce.
  std::string Token(const char* n) {
    const auto a = agents_->GetByID(ctx_, Id(n));
    return tokens_->Generate(a->SID(), a->TokenNonce()).PlainToken;
  }

  // Stores an enabled rule and returns it. The parameters come by value, so a caller can change a
  // field or two and store the same set again; name, listen port and protocol are overwritten on
  // each call. The first rule of a test is "r1" on port 30001, the second "r2" on 30002.
  domain::forward::ForwardRule Store(domain::forward::NewForwardRuleParams p) {
    p.Name = "r" + std::to_string(++count_);
    p.ListenPort = static_cast<std::uint16_t>(30000 + count_);
    p.Protocol = forward_vo::ForwardProtocol::TCP();
    // The default target is used only when the caller named neither an address nor a node. It is a
    // private address, which matters for rules owned by a user or a subscription: those are held
    // back from agents unless they set a public target.
    if (p.TargetAddress.empty() && !p.TargetNodeID) {
      p.TargetAddress = "10.0.0.1";
      p.TargetPort = 80;
    }
    auto r = domain::forward::NewForwardRule(p, shared::id::NewForwardRuleID);
    // Enabled before it is written, because the syncs and pulls read enabled rules from the store
    // and not from this object.
    r.Enable();
    rules_->Create(ctx_, r);
    return r;
  }

  // Stores the path E, R1, R2 with ports 41001 and 41002 for the two agents after the entry.
  // Without `hops` a "chain" rule is tunnelled all the way; with 1 only the hop from E to R1 is a
  // tunnel.
  domain::forward::ForwardRule Chain(std::optional<std::int64_t> hops, bool direct = false) {
    domain::forward::NewForwardRuleParams p;
    p.AgentID = Id("E");
    p.RuleType = direct ? forward_vo::ForwardRuleType("direct_chain") : forward_vo::ForwardRuleType("chain");
    p.ChainAgentIDs = {Id("R1"), Id("R2")};
    p.ChainPortConfig = {{Id("R1"), 41001}, {Id("R2"), 41002}};
    p.TunnelHops = hops;
    return Store(p);
  }

  json Convert(const domain::forward::ForwardRule& r, const char* agent) {
    forward_app::RuleSyncConverter c(agents_, std::make_shared<Nodes>(), statuses_, tokens_, logs_.Logger());
    // The record is turned into ordered JSON first and then into the sorted kind, so comparisons
    // do not depend on the order in which the converter wrote its keys.
    return json(nlohmann::ordered_json(c.Convert(ctx_, r, Id(agent))));
  }

  // The record the agent pulls over REST for the same rule.
  json Pull(const domain::forward::ForwardRule& r, const char* agent) {
    // Built from the same stores, statuses and token service as the pushed record, so a difference
    // between the two can only come from the converters.
    forward_app::AgentRuleConverter c(agents_, std::make_shared<Nodes>(), statuses_, tokens_, logs_.Logger());
    return json(nlohmann::ordered_json(c.ConvertForAgent(ctx_, r, Id(agent))));
  }

  Context ctx_ = Context::Background();
  // Declared ahead of the store, the repositories and the service, which take its logger. Members
  // are destroyed in reverse order, so the log capture outlives them all, and the repositories are
  // gone before the database they use.
  LogCapture logs_;
  std::unique_ptr<MigratedDatabase> store_;
  std::shared_ptr<repo::ForwardRuleRepositoryImpl> rules_;
  std::shared_ptr<repo::ForwardAgentRepositoryImpl> agents_;
  std::shared_ptr<infrastructure::token::AgentTokenService> tokens_ =
      infrastructure::token::NewAgentTokenService("forward-config-sync-test-key-0123456789");
  std::shared_ptr<FakeHub> hub_ = std::make_shared<FakeHub>();
  // Which subscriptions give service now (none, unless a test says so).
  std::shared_ptr<Checker> checker_ = std::make_shared<Checker>();
  std::shared_ptr<Statuses> statuses_ = std::make_shared<Statuses>();
  std::shared_ptr<forward_app::ConfigSyncService> sync_;
  std::map<std::string, std::uint64_t> ids_;
  std::map<std::string, std::string> sids_;
  int count_ = 0;
};

TEST_F(ForwardConfigSyncTest, TunnelChainTellsEachAgentItsShare) {
  // The two ports are the websocket port 7001 and the TLS port 7002. Only R1 reports, so the same
  // rule shows a next hop with ports (E to R1) and one without (R1 to R2).
  statuses_->by_id[Id("R1")] = forward_app::AgentStatus{"", 0, 0, {}, 7001, 7002, "", "", "", {}};
  const auto rule = Chain(std::nullopt);
  const json e = Convert(rule, "E"), r1 = Convert(rule, "R1"), r2 = Convert(rule, "R2");

  EXPECT_EQ(e["role"], "entry");
  // The entry agent gets no position key at all, not a 0; counting starts at 1 with the first
  // agent after it.
  EXPECT_FALSE(e.contains("chain_position"));
  EXPECT_EQ(e["hop_mode"], "tunnel");
  EXPECT_EQ(e["listen_port"], rule.ListenPort());
  EXPECT_EQ(e["next_hop_agent_id"], sids_["R1"]);
  // The tunnel address wins over the public one when the agent has both, as R1 does.
  EXPECT_EQ(e["next_hop_address"], "R1.tun.example");
  EXPECT_EQ(e["next_hop_ws_port"], 7001);
  EXPECT_EQ(e["next_hop_tls_port"], 7002);
  EXPECT_FALSE(e.contains("target_address")) << "only the last agent reaches the target";
  // The whole path by SID, the entry agent first, in the order the traffic takes.
  EXPECT_EQ(e["chain_agent_ids"], json({sids_["E"], sids_["R1"], sids_["R2"]}));

  EXPECT_EQ(r1["role"], "relay");
  EXPECT_EQ(r1["chain_position"], 1);
  EXPECT_EQ(r1["listen_port"], 0) << "a tunnel hop receives through the tunnel";
  EXPECT_EQ(r1["next_hop_agent_id"], sids_["R2"]);
  EXPECT_EQ(r1["next_hop_address"], "R2.pub.example") << "no tunnel address: the public one";
  EXPECT_FALSE(r1.contains("next_hop_ws_port")) << "R2 never reported its ports";

  // The last agent is the only one told the target, and it has no next hop. Its target is the
  // default that `Store` filled in.
  EXPECT_EQ(r2["role"], "exit");
  EXPECT_EQ(r2["is_last_in_chain"], true);
  EXPECT_FALSE(r2.contains("next_hop_agent_id"));
  EXPECT_EQ(r2["target_address"], "10.0.0.1");
  EXPECT_EQ(r2["target_port"], 80);
}

TEST_F(ForwardConfigSyncTest, HybridAndDirectChainsUsePlainHopsWithTokens) {
  // With one tunnel hop, E reaches R1 by tunnel and R1 reaches R2 over a plain connection. R1
  // therefore sits on the boundary: its inbound side needs no listen port, while its outbound side
  // needs R2's port and token.
  const auto hybrid = Chain(1);
  const json r1 = Convert(hybrid, "R1"), r2 = Convert(hybrid, "R2");
  EXPECT_EQ(r1["hop_mode"], "boundary");
  EXPECT_EQ(r1["inbound_mode"], "tunnel");
  EXPECT_EQ(r1["outbound_mode"], "direct");
  EXPECT_EQ(r1["listen_port"], 0);
  EXPECT_EQ(r1["next_hop_port"], 41002);
  // The token is that of the agent being connected to, not of the one connecting.
  EXPECT_EQ(r1["next_hop_connection_token"], Token("R2"));
  EXPECT_EQ(r2["hop_mode"], "direct");
  // R2 is reached directly, so it listens on its own port from the chain's port map and not on the
  // rule's port, which belongs to the entry.
  EXPECT_EQ(r2["listen_port"], 41002);

  // The second rule of this test, so its entry port is 30002. A direct chain has plain hops
  // throughout, and so its records carry no hop mode.
  const auto direct = Chain(std::nullopt, true);
  const json e = Convert(direct, "E"), d1 = Convert(direct, "R1");
  EXPECT_EQ(e["listen_port"], direct.ListenPort());
  EXPECT_EQ(e["next_hop_port"], 41001);
  EXPECT_EQ(e["next_hop_connection_token"], Token("R1"));
  EXPECT_FALSE(e.contains("hop_mode"));
  EXPECT_EQ(d1["role"], "relay");
  EXPECT_EQ(d1["listen_port"], 41001);
  forward_app::RuleSyncConverter c(agents_, std::make_shared<Nodes>(), statuses_, tokens_, logs_.Logger());
  EXPECT_THROW(c.Convert(ctx_, direct, Id("X")), std::exception) << "an agent outside a direct chain";
}

TEST_F(ForwardConfigSyncTest, EntryRuleAndNodeTarget) {
  // A websocket port of 0 next to a TLS port of 7443: the zero is read as "not reported" and its
  // key is left out, while the other port is still sent.
  statuses_->by_id[Id("X")] = forward_app::AgentStatus{"", 0, 0, {}, 0, 7443, "", "", "", {}};
  domain::forward::NewForwardRuleParams p;
  p.AgentID = Id("E");
  p.RuleType = forward_vo::ForwardRuleType("entry");
  p.ExitAgentID = Id("X");
  // With a node set, `Store` adds no default address, so the target must be resolved through
  // `Nodes`.
  p.TargetNodeID = 9;
  p.IPVersion = forward_vo::IPVersion("auto");
  const auto rule = Store(p);
  const json entry = Convert(rule, "E"), exit = Convert(rule, "X");
  EXPECT_EQ(entry["role"], "entry");
  EXPECT_FALSE(entry.contains("target_address"));
  EXPECT_EQ(entry["next_hop_address"], "X.tun.example");
  EXPECT_FALSE(entry.contains("next_hop_ws_port"));
  EXPECT_EQ(entry["next_hop_tls_port"], 7443);
  EXPECT_EQ(exit["role"], "exit");
  // The exit agent's record names the entry agent here; it has no next hop that could tell it the
  // other end.
  EXPECT_EQ(exit["agent_id"], sids_["E"]);
  EXPECT_EQ(exit["target_address"], "203.0.113.9") << "server address 0.0.0.0: the public IPv4";
  EXPECT_EQ(exit["target_port"], 8443);
}

// Every rule type, every agent of its path and every hop mode of a chain:
// the pushed record and the pulled record tell the agent the same path, and
// each carries exactly the keys of its own form.
TEST_F(ForwardConfigSyncTest, PushedAndPulledRecordsAgreeOnEveryAgentsPath) {
  // Ports are derived from the agent's id, for example 7003 and 8003 for id 3, so each agent has
  // its own pair and a record that carries the wrong neighbour's ports fails. The casts are needed
  // because narrowing is not allowed inside braces.
  for (const char* a : {"E", "R1", "R2", "R3", "X"}) {
    statuses_->by_id[Id(a)] = forward_app::AgentStatus{
        "", 0,  0,  {}, static_cast<std::uint16_t>(7000 + Id(a)), static_cast<std::uint16_t>(8000 + Id(a)),
        "", "", "", {}};
  }
  // Three agents after the entry, one more than `Chain` gives, so with one or two tunnel hops
  // there are still agents on both sides of the boundary.
  const auto chain = [&](const char* type, std::optional<std::int64_t> hops) {
    domain::forward::NewForwardRuleParams p;
    p.AgentID = Id("E");
    p.RuleType = forward_vo::ForwardRuleType(type);
    p.ChainAgentIDs = {Id("R1"), Id("R2"), Id("R3")};
    p.ChainPortConfig = {{Id("R1"), 41001}, {Id("R2"), 41002}, {Id("R3"), 41003}};
    p.TunnelHops = hops;
    return Store(p);
  };
  // Serves as the base for the "entry" rule below, which copies it before changing type and exit.
  // Neither sets a target, so both get the default one.
  domain::forward::NewForwardRuleParams direct;
  direct.AgentID = Id("E");
  direct.RuleType = forward_vo::ForwardRuleType("direct");
  domain::forward::NewForwardRuleParams entry = direct;
  entry.RuleType = forward_vo::ForwardRuleType("entry");
  entry.ExitAgentID = Id("X");
  const std::map<std::string, domain::forward::ForwardRule> rules = {
      {"direct", Store(direct)},
      {"entry", Store(entry)},
      {"chain", chain("chain", std::nullopt)},
      {"hybrid 1", chain("chain", 1)},
      {"hybrid 2", chain("chain", 2)},
      {"direct_chain", chain("direct_chain", std::nullopt)},
  };

  // How the next agent is reached. A tunnel hop carries the neighbour's websocket and TLS ports, a
  // plain hop its listen port and token, and `None` carries no next hop keys.
  enum class Hop { None, Tunnel, Plain };
  // Which port the agent is told: the rule's, its own from the chain's port map, or 0 when traffic
  // arrives through a tunnel.
  enum class Listen { Rule, Own, None };
  // One row for each agent on each rule's path. For a hybrid chain the mode follows from position
  // and hop count: below the count is "tunnel", equal is "boundary", above is "direct". With 2
  // hops, E at 0 and R1 at 1 are tunnel, R2 at 2 is the boundary and R3 at 3 is direct. With no
  // count every position is a tunnel.
  struct Case {
    const char* rule;
    const char* agent;
    const char* role;
    // 0 stands for "no position in the record", as with the entry agent and both ends of an
    // "entry" rule.
    int position;
    // True only at the end of a chain. The exit of an "entry" rule also reaches the target but
    // carries no such key.
    bool last;
    const char* mode;  // "" outside "chain" rules
    Listen listen;
    const char* next;  // "" when nobody follows
    Hop hop;
  } cases[] = {
      {"direct", "E", "entry", 0, false, "", Listen::Rule, "", Hop::None},
      {"entry", "E", "entry", 0, false, "", Listen::Rule, "X", Hop::Tunnel},
      {"entry", "X", "exit", 0, false, "", Listen::Rule, "", Hop::None},
      {"chain", "E", "entry", 0, false, "tunnel", Listen::Rule, "R1", Hop::Tunnel},
      {"chain", "R1", "relay", 1, false, "tunnel", Listen::None, "R2", Hop::Tunnel},
      {"chain", "R2", "relay", 2, false, "tunnel", Listen::None, "R3", Hop::Tunnel},
      {"chain", "R3", "exit", 3, true, "tunnel", Listen::None, "", Hop::None},
      {"hybrid 1", "E", "entry", 0, false, "tunnel", Listen::Rule, "R1", Hop::Tunnel},
      {"hybrid 1", "R1", "relay", 1, false, "boundary", Listen::None, "R2", Hop::Plain},
      {"hybrid 1", "R2", "relay", 2, false, "direct", Listen::Own, "R3", Hop::Plain},
      {"hybrid 1", "R3", "exit", 3, true, "direct", Listen::Own, "", Hop::None},
      {"hybrid 2", "E", "entry", 0, false, "tunnel", Listen::Rule, "R1", Hop::Tunnel},
      {"hybrid 2", "R1", "relay", 1, false, "tunnel", Listen::None, "R2", Hop::Tunnel},
      {"hybrid 2", "R2", "relay", 2, false, "boundary", Listen::None, "R3", Hop::Plain},
      {"hybrid 2", "R3", "exit", 3, true, "direct", Listen::Own, "", Hop::None},
      {"direct_chain", "E", "entry", 0, false, "", Listen::Rule, "R1", Hop::Plain},
      {"direct_chain", "R1", "relay", 1, false, "", Listen::Own, "R2", Hop::Plain},
      {"direct_chain", "R2", "relay", 2, false, "", Listen::Own, "R3", Hop::Plain},
      {"direct_chain", "R3", "exit", 3, true, "", Listen::Own, "", Hop::None},
  };

  using Keys = std::set<std::string>;
  const auto keys_of = [](const json& j) {
    Keys out;
    for (const auto& [k, v] : j.items()) out.insert(k);
    return out;
  };
  // Reads an absent key as null, so "not there" can be compared like a value. The `contains` test
  // must come first: indexing a const JSON object with a key it lacks is undefined.
  const auto value = [](const json& j, const std::string& key) { return j.contains(key) ? j[key] : json(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " for " + c.agent);
    const auto& rule = rules.at(c.rule);
    const std::string type = rule.RuleType().String();
    const bool on_chain = type == "chain" || type == "direct_chain";
    // The agents that open the connection to the target: the only agent of a direct rule, the last
    // of a chain, or the exit of an "entry" rule.
    const bool delivers = type == "direct" || c.last || (type == "entry" && std::string(c.role) == "exit");
    const json pushed = Convert(rule, c.agent), pulled = Pull(rule, c.agent);

    // The path as the agent must run it.
    EXPECT_EQ(pushed["role"], c.role);
    EXPECT_EQ(value(pushed, "chain_position"), c.position == 0 ? json() : json(c.position));
    EXPECT_EQ(value(pushed, "hop_mode"), *c.mode == 0 ? json() : json(c.mode));
    // Read for each row but compared only where the row says `Own`; it is the rule's port map
    // entry, such as 41002 for R2.
    const std::uint16_t own_port = rule.GetAgentListenPort(Id(c.agent));
    EXPECT_EQ(pushed["listen_port"],
              c.listen == Listen::Rule ? rule.ListenPort() : (c.listen == Listen::Own ? own_port : 0));
    EXPECT_EQ(value(pushed, "next_hop_agent_id"), *c.next == 0 ? json() : json(sids_[c.next]));
    if (c.hop == Hop::Tunnel) {
      // The same sums as in the statuses above, taken with the next agent's id and not with the
      // reader's own.
      EXPECT_EQ(pushed["next_hop_ws_port"], 7000 + Id(c.next));
      EXPECT_EQ(pushed["next_hop_tls_port"], 8000 + Id(c.next));
    }
    if (c.hop == Hop::Plain) {
      EXPECT_EQ(pushed["next_hop_port"], rule.GetAgentListenPort(Id(c.next)));
      EXPECT_EQ(pushed["next_hop_connection_token"], Token(c.next));
    }

    // Both records say the same of it.
    Keys shared = {"role",
                   "chain_position",
                   "is_last_in_chain",
                   "hop_mode",
                   "inbound_mode",
                   "outbound_mode",
                   "listen_port",
                   "next_hop_agent_id",
                   "next_hop_address",
                   "next_hop_ws_port",
                   "next_hop_tls_port",
                   "next_hop_port",
                   "next_hop_connection_token"};
    if (on_chain) shared.insert("chain_agent_ids");
    if (type == "chain") shared.insert("tunnel_hops");
    if (delivers) shared.insert({"target_address", "target_port"});
    // A key missing from both records passes here, since null equals null. That it should have
    // been there is caught by the exact key sets further down, so the two checks belong together.
    for (const std::string& key : shared) EXPECT_EQ(value(pushed, key), value(pulled, key)) << key;

    // The keys of each form.
    Keys path = {"listen_port", "role"};
    if (c.position > 0) path.insert("chain_position");
    if (c.last) path.insert("is_last_in_chain");
    if (*c.mode != 0) path.insert("hop_mode");
    if (std::string(c.mode) == "boundary") path.insert({"inbound_mode", "outbound_mode"});
    if (c.hop != Hop::None) path.insert({"next_hop_agent_id", "next_hop_address"});
    if (c.hop == Hop::Tunnel) path.insert({"next_hop_ws_port", "next_hop_tls_port"});
    if (c.hop == Hop::Plain) path.insert({"next_hop_port", "next_hop_connection_token"});
    // An unset hop count and a count of 0 both leave the key out. Where it is present each agent
    // of the rule gets it, not only those on the tunnelled part.
    if (rule.TunnelHops().value_or(0) != 0) path.insert("tunnel_hops");

    Keys push_keys = path;
    push_keys.insert({"id", "short_id", "rule_type", "protocol", "tunnel_type"});
    if (delivers) push_keys.insert({"target_address", "target_port"});
    if (on_chain) push_keys.insert("chain_agent_ids");
    // The pushed form names the entry agent only to the exit of an "entry" rule, while the pulled
    // form below always has `agent_id`.
    if (type == "entry" && std::string(c.role) == "exit") push_keys.insert("agent_id");
    EXPECT_EQ(keys_of(pushed), push_keys);

    Keys pull_keys = path;
    pull_keys.insert({"id", "agent_id", "rule_type", "name", "ip_version", "protocol", "status", "remark",
                      "upload_bytes", "download_bytes", "total_bytes", "created_at", "updated_at",
                      "effective_traffic_multiplier", "node_count", "is_auto_multiplier", "sort_order"});
    // The pulled record keeps the rule's target wherever no agent follows
    // on a chain, and tells the exit agent of an "entry" rule no exit id.
    if (delivers || !on_chain) pull_keys.insert({"target_address", "target_port"});
    if (on_chain) pull_keys.insert({"chain_agent_ids", "chain_port_config"});
    // The pushed form has the tunnel type for any rule; the pulled one only for the types that can
    // use a tunnel.
    if (type == "entry" || type == "chain") pull_keys.insert("tunnel_type");
    if (type == "entry" && std::string(c.role) != "exit") pull_keys.insert("exit_agent_id");
    EXPECT_EQ(keys_of(pulled), pull_keys);
    if (type == "entry" && std::string(c.role) == "exit") {
      EXPECT_EQ(pushed["agent_id"], sids_["E"]) << "the exit agent learns who sends to it";
    }
  }
}

TEST(ResolveNodeAddress, ChoosesByIPVersion) {
  struct Case {
    forward_app::TargetNode node;
    std::string version;
    std::string want;
  } cases[] = {
      {{"0.0.0.0", "1.2.3.4", "", 1}, "auto", "1.2.3.4"},
      {{"node.example", "1.2.3.4", "", 1}, "auto", "node.example"},
      {{"node.example", "1.2.3.4", "", 1}, "ipv6", "node.example"},
      {{"::", "1.2.3.4", "", 1}, "ipv6", "1.2.3.4"},
      {{"::", "", "2001:db8::1", 1}, "ipv4", "2001:db8::1"},
      {{"", "", "", 1}, "auto", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forward_app::ResolveNodeAddress(c.node, c.version), c.want) << c.node.ServerAddress << " " << c.version;
  }
}

TEST_F(ForwardConfigSyncTest, FullSyncVersionsTokenAndSubscriptionFilter) {
  const auto own = Chain(std::nullopt);
  domain::forward::NewForwardRuleParams p;
  p.AgentID = Id("E");
  p.RuleType = forward_vo::ForwardRuleType("direct");
  p.TargetAddress = "203.0.113.20";  // a subscription's rule must send to a public address
  p.TargetPort = 80;
  p.SubscriptionID = 77;
  const auto lapsed = Store(p);
  p.SubscriptionID = 78;
  const auto paying = Store(p);
  const auto& checker = checker_;
  // Subscription 78 is usable and 77 is not; the chain belongs to no subscription and is not
  // subject to this check.
  checker->active = {78};

  sync_->FullSyncToAgent(ctx_, Id("E"));
  EXPECT_TRUE(hub_->sent.empty()) << "an offline agent is skipped";

  // The skipped sync above used up no version number: the next one, which is sent, still carries
  // version 2.
  hub_->online = {Id("E")};
  sync_->FullSyncToAgent(ctx_, Id("E"));
  auto sent = hub_->To(Id("E"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "config_sync");
  EXPECT_EQ(sent[0]["agent_id"], sids_["E"]);
  // Refers into `sent`, so it must not be used once `sent` is assigned again further down; the
  // later checks index the new list directly.
  const json& data = sent[0]["data"];
  EXPECT_EQ(data["version"], 2) << "the first message after a start";
  EXPECT_EQ(data["full_sync"], true);
  EXPECT_EQ(data["client_token"], Token("E"));
  std::set<std::string> ids;
  for (const auto& r : data["added"]) ids.insert(r["id"]);
  EXPECT_EQ(ids, (std::set<std::string>{own.SID(), paying.SID()})) << "a subscription not usable now is left out";

  // When the check throws, the sync still goes out, with the subscription rules treated as not
  // usable. Only the chain remains, and the version moves on to 3.
  checker->fail = true;
  sync_->FullSyncToAgent(ctx_, Id("E"));
  sent = hub_->To(Id("E"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["data"]["version"], 3);
  EXPECT_EQ(sent[1]["data"]["added"].size(), 1u) << "a failed check drops every subscription rule";
  (void)lapsed;
}

TEST_F(ForwardConfigSyncTest, OwnersRulesWithInternalTargetsAreKeptFromEveryAgent) {
  // An administrator's rule may send inside; a user's or a subscription's
  // may not, by address or through a node.
  domain::forward::NewForwardRuleParams p;
  p.AgentID = Id("E");
  p.RuleType = forward_vo::ForwardRuleType("direct");
  const auto system = Store(p);
  p.UserID = 5;
  const auto by_address = Store(p);
  p.UserID.reset();
  p.SubscriptionID = 78;
  p.TargetAddress = "0x7f000001";
  p.TargetPort = 80;
  const auto spelled = Store(p);
  domain::forward::NewForwardRuleParams q;
  q.AgentID = Id("X");
  q.RuleType = forward_vo::ForwardRuleType("entry");
  q.ExitAgentID = Id("R2");
  q.UserID = 5;
  q.TargetNodeID = 10;
  const auto via_node = Store(q);
  q.TargetNodeID = 9;
  const auto fine = Store(q);
  // The subscription is usable, so the rule with the spelled address can only be missing because
  // of its target.
  checker_->active = {78};

  hub_->online = {Id("E"), Id("X"), Id("R2")};
  sync_->FullSyncToAgent(ctx_, Id("E"));
  // The ids a full sync gave the agent.
  const auto pushed_to = [&](const char* agent) {
    const std::vector<json> sent = hub_->To(Id(agent));
    std::set<std::string> ids;
    if (sent.size() != 1) return ids;
    for (const auto& r : sent[0]["data"]["added"]) ids.insert(r["id"]);
    return ids;
  };
  EXPECT_EQ(pushed_to("E"), std::set<std::string>{system.SID()});
  sync_->FullSyncToAgent(ctx_, Id("R2"));
  const std::set<std::string> pushed = pushed_to("R2");
  EXPECT_EQ(pushed, std::set<std::string>{fine.SID()}) << "the exit agent is not given the node's private address";

  // The pull agrees; a single rule asked for is not found.
  const auto converter = std::make_shared<forward_app::AgentRuleConverter>(agents_, std::make_shared<Nodes>(),
                                                                           statuses_, tokens_, logs_.Logger());
  // Run for X, the entry agent, while the push above went to R2, the exit, so both ends of the
  // same two rules are covered.
  forward_app::GetEnabledRulesForAgentUseCase pull(rules_, agents_, converter, checker_, logs_.Logger());
  std::set<std::string> pulled;
  for (const auto& r : pull.Execute(ctx_, Id("X")).Rules) pulled.insert(r.ID);
  EXPECT_EQ(pulled, std::set<std::string>{fine.SID()});
  forward_app::RefreshRuleForAgentUseCase refresh(rules_, converter, logs_.Logger());
  EXPECT_THROW(refresh.Execute(ctx_, Id("X"), via_node.SID()), std::exception);
  EXPECT_NO_THROW(refresh.Execute(ctx_, Id("X"), fine.SID()));

  // A change that would hand one out takes it away instead.
  hub_->sent.clear();
  // The caller says "updated", but the frame says "removed": an agent that had the rule from
  // before would otherwise go on running it.
  sync_->NotifyRuleChange(ctx_, Id("E"), spelled.SID(), forward_app::kChangeUpdated);
  ASSERT_EQ(hub_->To(Id("E")).size(), 1u);
  EXPECT_EQ(hub_->To(Id("E"))[0]["data"]["removed"], json({spelled.SID()}));

  // A node whose address turns private: every agent of its rules lets go.
  hub_->sent.clear();
  // Both rules of X and R2 point at nodes, but only one points at node 10. The rule on node 9 must
  // not appear in either frame.
  sync_->NotifyNodeAddressChange(ctx_, 10);
  for (const char* agent : {"X", "R2"}) {
    const auto sent = hub_->To(Id(agent));
    ASSERT_EQ(sent.size(), 1u) << agent;
    EXPECT_EQ(sent[0]["data"]["removed"], json({via_node.SID()})) << agent;
  }
  (void)by_address;
}

TEST_F(ForwardConfigSyncTest, IncrementalChangesAndAcknowledgements) {
  const auto rule = Chain(std::nullopt);
  hub_->online = {Id("R1")};
  // The kind of change is judged only after a version number has been taken, which is why the next
  // frame carries 3 and not 2.
  sync_->NotifyRuleChange(ctx_, Id("R1"), rule.SID(), "renamed");
  EXPECT_TRUE(hub_->sent.empty()) << "an unknown change sends nothing";
  sync_->NotifyRuleChange(ctx_, Id("R1"), rule.SID(), "updated");
  // No such rule is stored. A removal needs none: the id is passed on as given, so an agent can be
  // told to drop a rule that is already deleted.
  sync_->NotifyRuleChange(ctx_, Id("R1"), "fr_gone0000000", "removed");
  const auto sent = hub_->To(Id("R1"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["data"]["version"], 3) << "the unknown change used up version 2";
  EXPECT_EQ(sent[0]["data"]["updated"][0]["role"], "relay");
  EXPECT_EQ(sent[1]["data"]["removed"], json({"fr_gone0000000"}));
  EXPECT_EQ(sync_->GetAgentVersion(Id("R1")), 4u);

  // False means the message is not one this service handles; a `config_ack` returns true.
  EXPECT_FALSE(sync_->HandleMessage(Id("R1"), "status", json::object()));
  // The acknowledged version replaces the recorded one without being compared to it: 9 is taken
  // although the last frame sent was 4. By the same rule the empty acknowledgement below takes it
  // back to 0, so the recorded version can fall.
  EXPECT_TRUE(sync_->HandleMessage(Id("R1"), "config_ack", json{{"version", 9}, {"success", true}}));
  EXPECT_EQ(sync_->GetAgentVersion(Id("R1")), 9u);
  EXPECT_THROW(sync_->HandleMessage(Id("R1"), "config_ack", json::array()), application::agenthub::UnreadableMessage);
  EXPECT_EQ(sync_->GetAgentVersion(Id("R1")), 9u) << "an unreadable acknowledgement records nothing";
  EXPECT_TRUE(sync_->HandleMessage(Id("R1"), "config_ack", nullptr));
  EXPECT_EQ(sync_->GetAgentVersion(Id("R1")), 0u) << "an empty acknowledgement reads as version 0";
}

// A subscription's switch of a rule is pushed as the rule and its
// subscription stand when the push runs, whichever way the switch went: a
// push of an earlier switch that runs after a later one tells the later
// one. Only when the subscription cannot be read does it tell what the
// switch did.
TEST_F(ForwardConfigSyncTest, ASwitchedRuleIsPushedAsItStandsWhenThePushRuns) {
  domain::forward::NewForwardRuleParams p;
  p.AgentID = Id("E");
  p.RuleType = forward_vo::ForwardRuleType("direct");
  p.TargetAddress = "203.0.113.30";
  p.TargetPort = 80;
  p.SubscriptionID = 81;
  const auto on = Store(p);
  // Stored enabled and then switched off in the store, so the push finds the rule but finds it
  // disabled.
  auto disabled = Store(p);
  disabled.Disable();
  rules_->Update(ctx_, disabled);
  const auto deleted = Store(p);
  // Only the row goes; the object here keeps its SID, which the case below uses to ask for a rule
  // that can no longer be found.
  rules_->Delete(ctx_, deleted.ID());
  p.SubscriptionID = 82;
  // Subscription 82 is never put in `active`, so this rule is enabled and has a public target but
  // no service.
  const auto suspended = Store(p);
  p.SubscriptionID = 81;
  p.TargetAddress = "10.0.0.9";  // not public: held back from the agents
  const auto held_back = Store(p);
  checker_->active = {81};
  hub_->online = {Id("E")};

  // `switched` is what the caller reports and `pushed` what the agent must hear; the rows where
  // they differ are the ones that show the stored state winning. A disabled rule is removed even
  // when the subscription cannot be read, because the rule alone settles it.
  struct Case {
    const char* what;
    std::string rule;
    const char* switched;
    bool checker_fails;
    const char* pushed;  // "added" (with the rule's record) or "removed"
  };
  const std::vector<Case> cases = {
      {"on, its subscription usable, told after a switch off", on.SID(), "removed", false, "added"},
      {"on, its subscription usable", on.SID(), "added", false, "added"},
      {"disabled since, told after a switch on", disabled.SID(), "added", false, "removed"},
      {"deleted since", deleted.SID(), "added", false, "removed"},
      {"its subscription not usable", suspended.SID(), "added", false, "removed"},
      {"its target not public", held_back.SID(), "added", false, "removed"},
      {"subscription unreadable, switched on", on.SID(), "added", true, "added"},
      {"subscription unreadable, switched off", on.SID(), "removed", true, "removed"},
      {"disabled, subscription unreadable", disabled.SID(), "added", true, "removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so the count of one below means this case sent exactly one frame.
    hub_->sent.clear();
    checker_->fail = c.checker_fails;
    sync_->NotifyRuleSwitched(ctx_, Id("E"), c.rule, c.switched);
    const auto sent = hub_->To(Id("E"));
    ASSERT_EQ(sent.size(), 1u);
    const json& data = sent[0]["data"];
    // A switch is an incremental message: the agent keeps its other rules, which a full sync could
    // replace.
    EXPECT_EQ(data["full_sync"], false);
    if (std::string(c.pushed) == "added") {
      ASSERT_EQ(data["added"].size(), 1u) << data.dump();
      EXPECT_EQ(data["added"][0]["id"], c.rule);
      // The list that does not apply is absent from the frame, not present and empty.
      EXPECT_FALSE(data.contains("removed")) << data.dump();
    } else {
      EXPECT_EQ(data["removed"], json({c.rule})) << data.dump();
      EXPECT_FALSE(data.contains("added")) << data.dump();
    }
  }
  // Put back so that the last check rests only on the agent being offline and not on the failing
  // lookup left by the last case.
  checker_->fail = false;
  hub_->sent.clear();
  hub_->online.clear();
  sync_->NotifyRuleSwitched(ctx_, Id("E"), on.SID(), "added");
  EXPECT_TRUE(hub_->sent.empty()) << "an agent not connected is skipped";
}

// Two rules end at R2: the chain E, R1, R2 and the "entry" rule from X. A changed port on R2
// matters to whoever connects to it, so R1 and X are found; for R1 that is E, and nobody connects
// to E. E is not told about R2, since it never dials it.
TEST_F(ForwardConfigSyncTest, PortChangeReachesOnlinePredecessorsOnly) {
  const auto chain = Chain(std::nullopt);
  domain::forward::NewForwardRuleParams p;
  p.AgentID = Id("X");
  p.RuleType = forward_vo::ForwardRuleType("entry");
  p.ExitAgentID = Id("R2");
  const auto entry = Store(p);

  forward_app::AffectedAgentsFinder finder(rules_, logs_.Logger());
  EXPECT_EQ(finder.FindByAgentPortChange(ctx_, Id("R2")), (std::set<std::uint64_t>{Id("R1"), Id("X")}));
  EXPECT_EQ(finder.FindByAgentPortChange(ctx_, Id("R1")), (std::set<std::uint64_t>{Id("E")}));
  EXPECT_TRUE(finder.FindByAgentPortChange(ctx_, Id("E")).empty());
  // A change of the rule itself concerns its whole path, in path order, whereas a port change
  // concerns only the agents one step before.
  EXPECT_EQ(forward_app::AffectedAgentsFinder::FindByRuleChange(chain),
            (std::vector<std::uint64_t>{Id("E"), Id("R1"), Id("R2")}));

  hub_->online = {Id("R1")};
  // The finder names R1 and X, and the online check then drops X, leaving one frame. It carries
  // the rule as "updated", which gives R1 the new port.
  sync_->NotifyExitPortChange(ctx_, Id("R2"));
  ASSERT_EQ(hub_->sent.size(), 1u) << "X is offline";
  EXPECT_EQ(hub_->sent[0].first, Id("R1"));
  EXPECT_EQ(hub_->sent[0].second["data"]["updated"][0]["id"], chain.SID());
  (void)entry;
}

// Both agent records look up targets, agents, their statuses and tokens;
// a reader without one of them is refused when built, naming it.
TEST_F(ForwardConfigSyncTest, APathReaderWithoutOneOfItsPortsIsNotBuilt) {
  const auto nodes = std::make_shared<Nodes>();
  // Each entry builds a reader with one null argument and discards it. The statuses and the token
  // generator are left out through the sync service and the pull converter, yet the refusal still
  // names `RulePathReader`, so both are covered by the same check.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"RulePathReader: no agent repository",
       [&] { forward_app::RulePathReader(nullptr, nodes, statuses_, tokens_, logs_.Logger()); }},
      {"RulePathReader: no target node reader",
       [&] { forward_app::RulePathReader(agents_, nullptr, statuses_, tokens_, logs_.Logger()); }},
      {"RulePathReader: no agent statuses",
       [&] {
         forward_app::ConfigSyncService(rules_, agents_, nodes, nullptr, tokens_, hub_, checker_, logs_.Logger());
       }},
      {"RulePathReader: no agent token generator",
       [&] { forward_app::AgentRuleConverter(agents_, nodes, statuses_, nullptr, logs_.Logger()); }},
  };
  for (const auto& [refusal, build] : cases) testing::ExpectRefusedWith(refusal, build);
}

// Stores that refuse whatever is written to them.
class RefusingStatusStores : public forward_app::AgentStatusUpdater, public forward_app::RuleSyncStatusUpdater {
 public:
  void UpdateStatus(const Context&, std::uint64_t, const forward_app::AgentStatus&) override {
    throw std::runtime_error("status store refused");
  }
  void UpdateRuleStatus(const Context&, std::uint64_t, const std::vector<forward_app::RuleSyncStatusItem>&) override {
    throw std::runtime_error("rule status store refused");
  }
};

// Each failure of the sync and of the agents' reports and pulls is recorded
// once, where it happens, under its own name and level with the keys it
// names, and goes up: whoever answers it does not write this record again.
TEST_F(ForwardConfigSyncTest, EachSyncAndReportFailureIsRecordedOnceWithItsKeys) {
  const auto refusing = std::make_shared<RefusingStatusStores>();
  const auto converter = std::make_shared<forward_app::AgentRuleConverter>(agents_, std::make_shared<Nodes>(),
                                                                           statuses_, tokens_, logs_.Logger());
  forward_app::GetEnabledRulesForAgentUseCase pull(rules_, agents_, converter, checker_, logs_.Logger());
  forward_app::RefreshRuleForAgentUseCase refresh(rules_, converter, logs_.Logger());
  // A status report is recorded where it is answered: here, the
  // websocket's handler.
  application::agents::ForwardStatusHandler status(
      std::make_shared<forward_app::ReportAgentStatusUseCase>(agents_, refusing, statuses_, nullptr, logs_.Logger(),
                                                              testing::UnlimitedAgentRecords(logs_.Logger())),
      logs_.Logger(), testing::UnlimitedRecords(logs_.Logger()));
  forward_app::ReportRuleSyncStatusUseCase rule_status(agents_, refusing, rules_, logs_.Logger(),
                                                       testing::UnlimitedAgentRecords(logs_.Logger()));
  // X is not on this rule's path: no record can be made of it for X.
  const auto off_path = Chain(std::nullopt, /*direct=*/true);
  // Both must be online, or the pushes would be skipped before reaching the step that is meant to
  // fail.
  hub_->online = {Id("E"), Id("X")};

  // Takes a connection for the one statement and gives it back at once, so no connection is held
  // while the code under test runs.
  auto sql = [&](const std::string& statement) {
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    *conn << statement;
  };
  // Makes a store fail by renaming its table and returns the step that renames it back. There is
  // one hidden name, so only one table can be hidden at a time and each must be restored before
  // the next. The returned function copies `table`, which ends with this call, but refers to
  // `sql`, which lives as long as the test.
  auto hide = [&](const std::string& table) -> std::function<void()> {
    sql("RENAME TABLE " + table + " TO hidden_for_test");
    return [&sql, table] { sql("RENAME TABLE hidden_for_test TO " + table); };
  };
  // Hides the table when called, not when the list below is built; listing a case changes nothing
  // in the database.
  const auto rules = [&] { return hide("forward_rules"); };
  const auto agents = [&] { return hide("forward_agents"); };
  // For failures that need no preparation, because the rule's path or the refusing stores already
  // cause them; its undo does nothing.
  const auto nothing = [] { return std::function<void()>([] {}); };
  // Each row holds the message, the level, the step that causes the failure and returns its undo,
  // the call, and the keys the record must have. The full sync with hidden agents runs for X,
  // which is on no rule here, so no rule has to be converted on the way.
  const std::vector<NamedFailure> cases = {
      {"failed to list rules by target node ID",
       "ERROR",
       rules,
       [&] { sync_->NotifyNodeAddressChange(ctx_, 9); },
       {"node_id"}},
      {"failed to list entry rules for exit agent",
       "ERROR",
       rules,
       [&] { sync_->NotifyExitPortChange(ctx_, Id("X")); },
       {"exit_agent_id"}},
      {"failed to get agent for config sync",
       "ERROR",
       agents,
       [&] { sync_->NotifyRuleChange(ctx_, Id("E"), "fr_gone", "removed"); },
       {"agent_id"}},
      {"failed to send config sync message",
       "ERROR",
       [&] {
         // The frame has been built and numbered by the time the hub refuses it, which is why this
         // record names the version as well as the agent. The flag is cleared by the undo, or the
         // later pushes would fail too.
         hub_->refuse = true;
         return std::function<void()>([&] { hub_->refuse = false; });
       },
       [&] { sync_->NotifyRuleChange(ctx_, Id("E"), "fr_gone", "removed"); },
       {"agent_id", "version"}},
      {"failed to get enabled rules for full sync",
       "ERROR",
       rules,
       [&] { sync_->FullSyncToAgent(ctx_, Id("E")); },
       {"agent_id"}},
      {"failed to get agent for full config sync",
       "ERROR",
       agents,
       [&] { sync_->FullSyncToAgent(ctx_, Id("X")); },
       {"agent_id"}},
      {"failed to get rule for sync",
       "ERROR",
       rules,
       [&] { sync_->NotifyRuleChange(ctx_, Id("E"), off_path.SID(), "added"); },
       {"rule_short_id"}},
      {"failed to convert rule to sync data",
       "ERROR",
       nothing,
       [&] { sync_->NotifyRuleChange(ctx_, Id("X"), off_path.SID(), "added"); },
       {"rule_short_id"}},
      {"failed to get agent for blocked protocols sync",
       "ERROR",
       agents,
       [&] { sync_->NotifyAgentBlockedProtocolsChange(ctx_, Id("E")); },
       {"agent_id"}},
      {"failed to retrieve enabled entry rules", "ERROR", rules, [&] { pull.Execute(ctx_, Id("E")); }, {"agent_id"}},
      {"failed to get rule by SID",
       "WARN",
       rules,
       [&] { refresh.Execute(ctx_, Id("E"), off_path.SID()); },
       {"rule_short_id", "agent_id"}},
      {"failed to get agent", "ERROR", agents, [&] { rule_status.Execute(ctx_, Id("E"), {}); }, {"agent_id"}},
      {"failed to update rule sync status",
       "ERROR",
       nothing,
       [&] { rule_status.Execute(ctx_, Id("E"), {}); },
       {"agent_id"}},
  };
  ExpectEachFailureRecordedOnce(logs_, cases);

  // A status report's failure goes up to the handler that answers it, the
  // only one to record it.
  const auto failures = [&] {
    std::vector<json> out;
    for (auto& r : logs_.Records()) {
      if (r.value("level", "") == "WARN" || r.value("level", "") == "ERROR") out.push_back(std::move(r));
    }
    return out;
  };
  // The capture still holds what the cases above logged, so the report is measured by the
  // difference and not by the total.
  const std::size_t before = failures().size();
  // The refusing store throws inside the use case. The handler must catch it, since an exception
  // that got out here would fail the test, and must write exactly one record for it: a second one
  // from the use case would make the count two.
  status.HandleStatus(Id("E"), json::object());
  const auto after = failures();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().value("msg", ""), "failed to report forward agent status");
  EXPECT_EQ(after.back().value("level", ""), "ERROR");
  EXPECT_TRUE(after.back().contains("agent_id") && after.back().contains("error")) << after.back().dump();
}

}  // namespace
}  // namespace tavok::testing
