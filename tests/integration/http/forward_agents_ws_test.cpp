// Forward agents on the wire, over the real route table: loopback agents
// on /ws/forward-agent and /forward-agent-api receive their rules, report,
// verify each other's tunnels, answer probes and carry rule traffic into
// the rule counters.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_forward_stores.hpp"
#include "internal/infrastructure/cache/redis_forward_traffic_cache.hpp"
#include "internal/infrastructure/services/subscription_traffic_buffer.hpp"
#include "internal/interfaces/http/wire/forward.hpp"
#include "internal/interfaces/http/wire/node.hpp"
#include "internal/interfaces/http/wire/realtime.hpp"
#include "tests/support/admin_bot.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/subscription_api_fixture.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/ws_client.hpp"

namespace tavok::testing {
namespace {

using nlohmann::json;
using shared::Context;

// Drives a running HTTP server with real WebSocket and REST clients that play forward agents, and
// checks what it pushes to them, what it keeps from their reports and what it refuses. The fixture
// creates agents through the administrators' API, connects each one and takes its first full
// config_sync, so a test reads later pushes in the order they come. WebSocket reports are followed
// by polling the stores behind router_ or Redis until the effect shows, while REST reports are
// judged first by their response. Traffic goes through two stages, counters in Redis and then the
// rule's row in the database, and the checks look at both. The last fixtures add an
// administrator's bot and the real pushes that follow a subscription change.
struct LoopbackAgent {
  std::string sid;
  std::uint64_t id = 0;
  std::string token;
  std::unique_ptr<WsClient> ws;

  // The next message of the type, others skipped.
  json Next(const std::string& type) {
    // The limit of 20 keeps a stream of other types from holding the test for ever. A null json
    // means that no message came or that none was of the type; indexing it by key as a const value
    // throws, so the test fails there. Skipped messages are gone, so waiting for one type gives up
    // the others that came before it.
    for (int i = 0; i < 20; ++i) {
      const auto m = ws->Read();
      if (!m) return json();
      json j = json::parse(m->text);
      if (j["type"] == type) return j;
    }
    return json();
  }
  void Send(const json& message) { ws->Send(message.dump()); }
};

// Holds the steps the tests share. Helpers that return a value check with EXPECT, because gtest's
// ASSERT only compiles in a function returning void. After a failed creation the body is therefore
// printed first, and converting the missing id to a string then throws.
class ForwardAgentsWireTest : public SubscriptionAPITest {
 protected:
  // An agent made as administrators make them (the server issues its token).
  LoopbackAgent& Agent(const std::string& name) {
    const auto r =
        As(admin_, "POST", "/forward-agents",
           json{{"name", name}, {"public_address", name + ".pub.example"}, {"tunnel_address", name + ".tun.example"}}
               .dump());
    EXPECT_EQ(r.status, 201) << r.body;
    const json created = json::parse(r.body)["data"];
    // Tests hold several of these references at once. They stay valid as more agents are added,
    // because std::map does not move its elements. A second call with the same name would
    // overwrite the first agent's entry.
    auto& agent = agents_[name];
    agent.sid = created["id"];
    agent.token = created["token"];
    // The API names agents by SID, but the status stores and the hub are asked by numeric ID, so
    // it is looked up once here.
    agent.id = router_->forward->AgentRepo->GetBySID(ctx_, agent.sid)->ID();
    agent.ws = std::make_unique<WsClient>(server_->Port(), "/ws/forward-agent?token=" + agent.token);
    // The first full sync must be taken here. Left unread, it would be the config_sync that the
    // next Pushed call returns, in place of the rule change the test waits for.
    const json first = agent.Next("config_sync");
    EXPECT_EQ(first["data"]["full_sync"], true) << first;
    EXPECT_EQ(first["data"]["client_token"], agent.token);
    return agent;
  }

  // Authenticates with the agent's own token, the same one its websocket was opened with. A null
  // body, the default, is sent as no text at all, while json::object() goes out as "{}"; the empty
  // rule report further down relies on that difference.
  HttpResponse AgentCall(const LoopbackAgent& a, const std::string& method, const std::string& path,
                         const json& body = json()) {
    return SendRequest(server_->Port(), method, path, body.is_null() ? "" : body.dump(),
                       {{"Authorization", "Bearer " + a.token}, {"Content-Type", "application/json"}});
  }

  // Returns only once the port is in the status store. Rules made afterwards can then be expected
  // to carry it as next_hop_ws_port; without the wait, a rule could be pushed before the report
  // was handled.
  void ReportPorts(LoopbackAgent& a, int ws_port) {
    a.Send({{"type", "status"}, {"data", {{"cpu_percent", 1.5}, {"ws_listen_port", ws_port}}}});
    ASSERT_TRUE(Eventually([&] {
      auto s = router_->forward->StatusStore->GetStatus(ctx_, a.id);
      return s && s->WsListenPort == ws_port;
    }));
  }

  std::string NewRule(const json& body) {
    const auto r = As(admin_, "POST", "/forward-rules", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body)["data"]["id"];
  }

  // The first record of a rule change pushed to the agent.
  static json Pushed(LoopbackAgent& a, const char* change) {
    const json m = a.Next("config_sync");
    // A sync without the wanted change comes back as a small object holding the whole message, so
    // the failed comparison in the test prints what arrived instead.
    if (!m["data"].contains(change)) return json{{"missing", change}, {"got", m}};
    return m["data"][change][0];
  }

  // Redis keys and the active set use the rule's numeric ID, while the API and the agents' reports
  // use its SID.
  std::uint64_t RuleID(const std::string& rule) { return router_->forward->RuleRepo->GetBySID(ctx_, rule)->ID(); }

  // Reads the rule afresh from the repository, so it shows only bytes already flushed from Redis
  // to the database.
  std::int64_t StoredUpload(const std::string& rule) {
    return router_->forward->RuleRepo->GetBySID(ctx_, rule)->GetRawUploadBytes();
  }

  Context ctx_ = Context::Background();
  std::map<std::string, LoopbackAgent> agents_;
};

TEST_F(ForwardAgentsWireTest, ThreeAgentsInAChainGetConsistentHopsAndEveryChange) {
  auto& e = Agent("e");
  auto& r1 = Agent("r1");
  auto& r2 = Agent("r2");
  // Both tunnel ports are reported before the rule exists, so the first push can already name
  // them: 7101 for the hop from e to r1, 7102 for the hop from r1 to r2.
  ReportPorts(r1, 7101);
  ReportPorts(r2, 7102);

  const std::string rule = NewRule({{"agent_id", e.sid},
                                    {"rule_type", "chain"},
                                    {"chain_agent_ids", {r1.sid, r2.sid}},
                                    {"name", "chain"},
                                    {"listen_port", 25000},
                                    {"target_address", "10.0.0.5"},
                                    {"target_port", 443},
                                    {"protocol", "tcp"}});
  ASSERT_EQ(As(admin_, "POST", "/forward-rules/" + rule + "/enable").status, 200);

  // The chain runs e, r1, r2, and each agent gets its own view of it: a role and the hop after it.
  // The exit has no next hop and holds the target address instead.
  const json he = Pushed(e, "added"), h1 = Pushed(r1, "added"), h2 = Pushed(r2, "added");
  EXPECT_EQ(he["role"], "entry");
  EXPECT_EQ(he["listen_port"], 25000);
  EXPECT_EQ(he["next_hop_agent_id"], r1.sid);
  EXPECT_EQ(he["next_hop_address"], "r1.tun.example");
  EXPECT_EQ(he["next_hop_ws_port"], 7101);
  EXPECT_EQ(h1["role"], "relay");
  EXPECT_EQ(h1["next_hop_agent_id"], r2.sid);
  EXPECT_EQ(h1["next_hop_ws_port"], 7102);
  EXPECT_EQ(h2["role"], "exit");
  EXPECT_FALSE(h2.contains("next_hop_agent_id"));
  EXPECT_EQ(h2["target_address"], "10.0.0.5");
  for (const json* h : {&he, &h1, &h2}) EXPECT_EQ((*h)["chain_agent_ids"], json({e.sid, r1.sid, r2.sid}));

  // A change reaches all three.
  ASSERT_EQ(As(admin_, "PUT", "/forward-rules/" + rule, json{{"target_port", 8443}}.dump()).status, 200);
  // Every agent's update is read here, even where only the id is checked. If r1's stayed in its
  // socket, the port check below would take this older push, which still carries 7102, for the new
  // one.
  EXPECT_EQ(Pushed(e, "updated")["id"], rule);
  EXPECT_EQ(Pushed(r1, "updated")["id"], rule);
  EXPECT_EQ(Pushed(r2, "updated")["target_port"], 8443);

  // R2's tunnel port moves: only its predecessor hears of it.
  ReportPorts(r2, 7202);
  EXPECT_EQ(Pushed(r1, "updated")["next_hop_ws_port"], 7202);

  // The pull gives the same share, and the client token.
  const json pulled = json::parse(AgentCall(r1, "GET", "/forward-agent-api/rules").body)["data"];
  EXPECT_EQ(pulled["client_token"], r1.token);
  ASSERT_EQ(pulled["rules"].size(), 1u);
  EXPECT_EQ(pulled["rules"][0]["next_hop_agent_id"], r2.sid);
  EXPECT_EQ(pulled["rules"][0]["next_hop_ws_port"], 7202);

  // Tunnel handshakes: only the agent just before the caller, with its
  // live token, is let in.
  const auto handshake = [&](const LoopbackAgent& caller, const std::string& token) {
    // A refused handshake is still answered with 200 and says so in success and error. The entry
    // agent's call below is different: it gets a 403, so it does not go through this lambda.
    const auto r = AgentCall(caller, "POST", "/forward-agent-api/verify-tunnel-handshake",
                             {{"agent_token", token}, {"rule_id", rule}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["data"];
  };
  // With the order e, r1, r2, r1 accepts e and r2 accepts r1, but r2 refuses e, which is two hops
  // away. The entry_agent_id in the answer is the direct sender: r2 is told r1, not the chain's
  // entry e.
  EXPECT_EQ(handshake(r1, e.token), (json{{"success", true}, {"entry_agent_id", e.sid}}));
  EXPECT_EQ(handshake(r2, e.token), (json{{"success", false}, {"error", "access denied"}}));
  EXPECT_EQ(handshake(r2, r1.token), (json{{"success", true}, {"entry_agent_id", r1.sid}}));
  EXPECT_EQ(
      AgentCall(e, "POST", "/forward-agent-api/verify-tunnel-handshake", {{"agent_token", r1.token}, {"rule_id", rule}})
          .status,
      403)
      << "the entry agent receives from nobody";
  // Only the last character changes, and the choice between A and B makes sure it differs from the
  // real one, whatever the token ends in.
  auto forged = e.token;
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(handshake(r1, forged)["error"], "invalid token");
  // The token is the one accepted a moment ago; only the agent's state has changed. The same call
  // by r1 must now fail as if the token were unknown.
  ASSERT_EQ(As(admin_, "POST", "/forward-agents/" + e.sid + "/disable").status, 200);
  EXPECT_EQ(handshake(r1, e.token)["error"], "invalid token") << "a disabled sender opens no tunnel";

  // Removal reaches the agents still connected.
  ASSERT_EQ(As(admin_, "DELETE", "/forward-rules/" + rule).status, 204);
  EXPECT_EQ(r1.Next("config_sync")["data"]["removed"], json({rule}));
}

TEST_F(ForwardAgentsWireTest, UnfitReportedTextsAreDroppedOverBothPathsAndTheRestKept) {
  auto& e = Agent("e");
  // Each field tries one case. The platform is 21 characters and keeps 20; the arch has a terminal
  // escape sequence; the hostname ends in U+0085, a control character; the address is hexadecimal
  // instead of dotted. The hostname's two bytes are valid UTF-8, as they must be, since dump()
  // throws on text that is not.
  const json rest = {{"cpu_percent", 3.5},
                     {"agent_version", "1.4.0"},
                     {"platform", std::string(21, 'p')},  // cut to its column
                     {"arch", "amd64\x1B[31m"},
                     {"hostname", "relay\xC2\x85"},
                     {"public_ipv4", "0x7f000001"}};
  // One unfit field does not reject the report: the answer is 200, and the version and CPU figure
  // are kept.
  ASSERT_EQ(AgentCall(e, "POST", "/forward-agent-api/status", rest).status, 200);
  auto agent = router_->forward->AgentRepo->GetByID(ctx_, e.id);
  EXPECT_EQ(agent->AgentVersion(), "1.4.0");
  EXPECT_EQ(agent->Platform(), std::string(20, 'p'));
  EXPECT_EQ(agent->Arch(), "");
  const auto stored = router_->forward->StatusStore->GetStatus(ctx_, e.id);
  ASSERT_TRUE(stored);
  const json system = json::parse(stored->System);
  EXPECT_EQ(system["cpu_percent"], 3.5);
  // value() with a default accepts both a missing key and an empty text, so the check does not
  // depend on how a dropped field is stored.
  EXPECT_EQ(system.value("hostname", ""), "");
  EXPECT_EQ(system.value("public_ipv4", ""), "");

  // Over the websocket the same: the version moves on, the unfit platform
  // stays out (the stored one stands).
  e.Send({{"type", "status"}, {"data", {{"agent_version", "1.5.0"}, {"platform", "linux\n"}, {"arch", "arm64"}}}});
  // The new version shows that the message was handled. Only then does it mean anything that the
  // platform is still the old one, and the agent is fetched again to see it.
  ASSERT_TRUE(Eventually([&] { return router_->forward->AgentRepo->GetByID(ctx_, e.id)->AgentVersion() == "1.5.0"; }));
  agent = router_->forward->AgentRepo->GetByID(ctx_, e.id);
  EXPECT_EQ(agent->Platform(), std::string(20, 'p'));
  EXPECT_EQ(agent->Arch(), "arm64");
}

TEST_F(ForwardAgentsWireTest, RuleTrafficIsCountedOnceFromTheAgentsThatRunTheRule) {
  auto& e = Agent("e");
  auto& other = Agent("other");
  const std::string rule = NewRule({{"agent_id", e.sid},
                                    {"rule_type", "direct"},
                                    {"name", "web"},
                                    {"listen_port", 25100},
                                    {"target_address", "10.0.0.9"},
                                    {"target_port", 80},
                                    {"protocol", "tcp"}});
  // The extra braces around the rule's fields make "rules" an array with one object. One pair
  // fewer would make it an object, a different message.
  e.Send(
      {{"type", "event"},
       {"data", {{"event_type", "traffic"}, {"extra", {{"rules", {{{"rule_id", rule}, {"upload_bytes", 1000}}}}}}}}});
  // This agent does not run the rule. Its figure is far larger than the real ones, so a single
  // wrongly counted report would show in every total below.
  other.Send(
      {{"type", "event"},
       {"data", {{"event_type", "traffic"}, {"extra", {{"rules", {{{"rule_id", rule}, {"upload_bytes", 999999}}}}}}}}});
  auto r = AgentCall(e, "POST", "/forward-agent-api/traffic",
                     {{"rules", {{{"rule_id", rule}, {"upload_bytes", 500}, {"download_bytes", 0}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["data"], (json{{"rules_updated", 1}, {"rules_failed", 0}, {"rules_denied", 0}}));
  r = AgentCall(other, "POST", "/forward-agent-api/traffic", {{"rules", {{{"rule_id", rule}, {"upload_bytes", 7}}}}});
  EXPECT_EQ(json::parse(r.body)["data"]["rules_denied"], 1);
  // A negative count fails the request as a whole with 400, unlike a rule the agent does not run,
  // which is answered with 200 and counted under rules_denied.
  EXPECT_EQ(AgentCall(e, "POST", "/forward-agent-api/traffic", {{"rules", {{{"rule_id", rule}, {"upload_bytes", -1}}}}})
                .status,
            400);
  {
    // The websocket's 1000 bytes may be staged by now, or not yet.
    auto redis = infrastructure::cache::RedisClient::New(cfg_.Redis);
    // The 500 bytes sent over REST must be there already. The 1000 from the websocket wait in a
    // buffer, so both 500 and 1500 are right at this point.
    const auto staged =
        redis->Do(ctx_, {"HGET", infrastructure::cache::RuleTrafficKey(RuleID(rule)), "upload"}).AsOptionalString();
    EXPECT_TRUE(staged == "500" || staged == "1500")
        << "REST traffic is staged before it is answered: " << staged.value_or("none");
  }

  // Rule reports: an agent speaks only for the rules it runs.
  const json report = {{"rules",
                        {{{"rule_id", rule}, {"sync_status", "synced"}, {"run_status", "running"}},
                         {{"rule_id", "fr_notarule000"}, {"sync_status", "failed"}}}}};
  r = AgentCall(e, "POST", "/forward-agent-api/rule-sync-status", report);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(AgentCall(other, "POST", "/forward-agent-api/rule-sync-status", report).status, 200);
  auto stored = router_->forward->RuleStatusStore->GetMultipleRuleStatus(ctx_, {e.id, other.id});
  ASSERT_EQ(stored[e.id].Rules.size(), 1u);
  EXPECT_EQ(stored[e.id].Rules[0].RuleID, rule);
  EXPECT_TRUE(stored[other.id].Rules.empty()) << "another agent's word on this rule is not kept";
  EXPECT_EQ(AgentCall(e, "POST", "/forward-agent-api/rule-sync-status", json::object()).status, 400);

  // The websocket traffic goes through the buffer to the staging.
  ASSERT_TRUE(Eventually([&] {
    // The flush is repeated in the loop because the event may not have reached the buffer at the
    // first try. The staged total must be 1000 + 500 = 1500; the other agent's 999999 and 7 would
    // each show up in it.
    router_->forward->RuleTrafficBuffer->Flush();
    auto redis = infrastructure::cache::RedisClient::New(cfg_.Redis);
    const auto up = redis->Do(ctx_, {"HGET", infrastructure::cache::RuleTrafficKey(RuleID(rule)), "upload"});
    return up.AsOptionalString() == std::optional<std::string>("1500");
  }));
  ASSERT_TRUE(router_->forward->TrafficCache->FlushToDatabase(ctx_));
  EXPECT_EQ(StoredUpload(rule), 1500);

  // A recording in Redis that was lost after the database took the bytes:
  // the next flush finds them there and adds nothing.
  auto redis = infrastructure::cache::RedisClient::New(cfg_.Redis);
  const std::string key = infrastructure::cache::RuleTrafficKey(RuleID(rule));
  // With last_flushed_upload back at 0 and 1500 staged, Redis claims that 1500 bytes are still to
  // be written. The rule is put back in the active set so that the flush looks at it again.
  // Trusting Redis alone would bring the stored total to 3000.
  redis->Do(ctx_, {"HSET", key, "last_flushed_upload", "0"});
  redis->Do(ctx_, {"SADD", std::string(infrastructure::cache::kRuleTrafficActiveSet), std::to_string(RuleID(rule))});
  ASSERT_TRUE(router_->forward->TrafficCache->FlushToDatabase(ctx_));
  ASSERT_TRUE(router_->forward->TrafficCache->FlushToDatabase(ctx_));
  EXPECT_EQ(StoredUpload(rule), 1500);
  // The repeated flushes must also settle the rule, which leaves the active set once nothing is
  // pending.
  EXPECT_EQ(redis
                ->Do(ctx_, {"SISMEMBER", std::string(infrastructure::cache::kRuleTrafficActiveSet),
                            std::to_string(RuleID(rule))})
                .AsInteger(),
            0);
}

// A writer's guard in the rule staging that holds another kind of value
// (set by hand, or by another program sharing the Redis) stops no rule's
// traffic: the staging writes it anew as ours, over REST and over the
// websocket, and every byte reported after it is counted once.
TEST_F(ForwardAgentsWireTest, AWritersGuardOfAnotherKindIsReplacedAndEveryByteCountedOnce) {
  auto& e = Agent("e");
  const std::string rule = NewRule({{"agent_id", e.sid},
                                    {"rule_type", "direct"},
                                    {"name", "guarded"},
                                    {"listen_port", 25400},
                                    {"target_address", "10.0.0.9"},
                                    {"target_port", 80},
                                    {"protocol", "tcp"}});
  auto redis = infrastructure::cache::RedisClient::New(cfg_.Redis);
  const std::string key = infrastructure::cache::RuleTrafficKey(RuleID(rule));
  const auto staged = [&] { return redis->Do(ctx_, {"HGET", key, "upload"}).AsOptionalString().value_or("none"); };
  // The answer is checked on each call, so a guard of the wrong kind that made a report fail would
  // be seen here, before any total is compared.
  const auto rest = [&](std::int64_t up) {
    const auto r =
        AgentCall(e, "POST", "/forward-agent-api/traffic", {{"rules", {{{"rule_id", rule}, {"upload_bytes", up}}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["data"], (json{{"rules_updated", 1}, {"rules_failed", 0}, {"rules_denied", 0}}));
  };
  const auto websocket = [&](std::int64_t up) {
    e.Send(
        {{"type", "event"},
         {"data", {{"event_type", "traffic"}, {"extra", {{"rules", {{{"rule_id", rule}, {"upload_bytes", up}}}}}}}}});
  };
  // Compares for equality, not for at least: bytes counted twice pass the wanted total, never
  // match it, and make the wait run out.
  const auto staged_is = [&](const std::string& want) {
    return Eventually([&] {
      router_->forward->RuleTrafficBuffer->Flush();
      return staged() == want;
    });
  };
  // Each path's writer leaves its guard.
  rest(100);
  // Both paths must have written before the guards are looked up, as each writer's guard is there
  // only after its traffic has been staged.
  websocket(1000);
  ASSERT_TRUE(staged_is("1100")) << staged();
  const auto writers =
      redis->Do(ctx_, {"KEYS", std::string(infrastructure::cache::kRuleTrafficWriterPrefix) + "*"}).AsArray();
  ASSERT_EQ(writers.size(), 2u) << "the REST reports' writer and the buffer's";
  // SET replaces a key whatever its type, so both hashes become plain strings. Redis answers hash
  // commands on such a key with a WRONGTYPE error, which is the state the next reports must get
  // past.
  for (const auto& w : writers) redis->Do(ctx_, {"SET", w.AsString(), "another program's"});

  // The totals run on from 1100: 20 and 3000 give 4120, then 3 and 4 give 4127. The second round
  // shows that the replaced guards go on working, not just that the first write got through.
  rest(20);
  websocket(3000);
  ASSERT_TRUE(staged_is("4120")) << staged();
  rest(3);
  websocket(4);
  ASSERT_TRUE(staged_is("4127")) << staged();
  // One more flush with nothing new in the buffer must leave the total as it is.
  router_->forward->RuleTrafficBuffer->Flush();
  EXPECT_EQ(staged(), "4127") << "counted once";
  for (const auto& w : writers) EXPECT_EQ(redis->Do(ctx_, {"TYPE", w.AsString()}).AsString(), "hash") << w.AsString();
}

// A REST report's items are written in one step, summed per rule: a rule
// whose staged counters cannot take its bytes fails its items alone, and the
// report's other items are counted.
TEST_F(ForwardAgentsWireTest, AReportsRuleWhoseCountersAreFullFailsAlone) {
  auto& e = Agent("e");
  const auto new_rule = [&](const char* name, int port) {
    return NewRule({{"agent_id", e.sid},
                    {"rule_type", "direct"},
                    {"name", name},
                    {"listen_port", port},
                    {"target_address", "10.0.0.9"},
                    {"target_port", 80},
                    {"protocol", "tcp"}});
  };
  const std::string full = new_rule("full", 25300), open = new_rule("open", 25301);
  auto redis = infrastructure::cache::RedisClient::New(cfg_.Redis);
  // A missing field reads as "none", which sets a counter never written apart from one that holds
  // 0.
  const auto staged = [&](const std::string& rule, const char* field) {
    return redis->Do(ctx_, {"HGET", infrastructure::cache::RuleTrafficKey(RuleID(rule)), field})
        .AsOptionalString()
        .value_or("none");
  };
  // The largest signed 64-bit value, so adding even one byte would overflow the counter.
  const std::string max = "9223372036854775807";
  redis->Do(ctx_, {"HSET", infrastructure::cache::RuleTrafficKey(RuleID(full)), "upload", max});

  // The full rule's item stands between the two items of the open rule, so the result shows that
  // its failure neither stops what follows nor undoes what came before.
  const auto r = AgentCall(e, "POST", "/forward-agent-api/traffic",
                           {{"rules",
                             {{{"rule_id", open}, {"upload_bytes", 20}},
                              {{"rule_id", full}, {"upload_bytes", 1}},
                              {{"rule_id", open}, {"upload_bytes", 5}, {"download_bytes", 2}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The counts are of items, not rules: the open rule's two items make rules_updated 2, although
  // they are staged as one sum, 20 + 5 = 25.
  EXPECT_EQ(json::parse(r.body)["data"], (json{{"rules_updated", 2}, {"rules_failed", 1}, {"rules_denied", 0}}));
  EXPECT_EQ(staged(open, "upload"), "25");
  EXPECT_EQ(staged(open, "download"), "2");
  EXPECT_EQ(staged(full, "upload"), max);
  // The failed rule gets nothing at all: the upload keeps its value and no download field appears.
  EXPECT_EQ(staged(full, "download"), "none");
}

TEST_F(ForwardAgentsWireTest, ProbeResultsCountOnlyFromTheProbedAgent) {
  auto& e = Agent("e");
  auto& other = Agent("other");
  const std::string rule = NewRule({{"agent_id", e.sid},
                                    {"rule_type", "direct"},
                                    {"name", "web"},
                                    {"listen_port", 25200},
                                    {"target_address", "10.0.0.9"},
                                    {"target_port", 80},
                                    {"protocol", "tcp"}});
  // The probe request is answered only after the agent replies, so it runs in its own thread while
  // this one plays the agent. The async policy is needed: a deferred call would start only at
  // get(), and e would wait for a task never sent.
  auto probe = std::async(std::launch::async, [&] { return As(admin_, "POST", "/forward-rules/" + rule + "/probe"); });
  const json task = e.Next("probe_task");
  ASSERT_EQ(task["data"]["type"], "target") << task;
  EXPECT_EQ(task["data"]["target"], "10.0.0.9");
  const std::string id = task["data"]["id"];
  other.Send({{"type", "probe_result"}, {"data", {{"task_id", id}, {"success", true}, {"latency_ms", 1}}}});
  // Gives the wrong agent's answer time to be handled first. Without the pause, the right answer
  // might win by arriving early, and the check would prove nothing. The latencies, 1 and 12, tell
  // which answer was used.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  e.Send({{"type", "probe_result"}, {"data", {{"task_id", id}, {"success", true}, {"latency_ms", 12}}}});
  const auto r = probe.get();
  ASSERT_EQ(r.status, 200) << r.body;
  const json data = json::parse(r.body)["data"];
  EXPECT_EQ(data["success"], true);
  EXPECT_EQ(data["target_latency_ms"], 12) << "the other agent's answer is not believed";
}

TEST_F(ForwardAgentsWireTest, ANodesNewAddressReachesTheAgentsWhoseRulesTargetIt) {
  auto& edge = Agent("edge");
  auto& bystander = Agent("bystander");
  const auto created = As(admin_, "POST", "/nodes",
                          json{{"name", "Target"},
                               {"server_address", "198.51.100.1"},
                               {"agent_port", 8388},
                               {"protocol", "shadowsocks"},
                               {"encryption_method", "aes-256-gcm"}}
                              .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  // The creation answers with the numeric NodeID, while rules and the node routes take the SID, so
  // it is read from the repository.
  const std::string node = router_->nodes->NodeRepo->GetByID(ctx_, json::parse(created.body)["data"]["NodeID"])->SID();
  // The rule names a node and gives no target_address, so the address pushed to the agent has to
  // come from the node itself.
  const std::string rule = NewRule({{"agent_id", edge.sid},
                                    {"rule_type", "direct"},
                                    {"name", "to node"},
                                    {"target_node_id", node},
                                    {"protocol", "tcp"}});
  ASSERT_EQ(As(admin_, "POST", "/forward-rules/" + rule + "/enable").status, 200);
  ASSERT_EQ(Pushed(edge, "added")["target_address"], "198.51.100.1");

  ASSERT_EQ(As(admin_, "PUT", "/nodes/" + node, json{{"server_address", "198.51.100.2"}}.dump()).status, 200);
  const json updated = Pushed(edge, "updated");
  EXPECT_EQ(updated["id"], rule);
  EXPECT_EQ(updated["target_address"], "198.51.100.2");
  // Any message at all would fail this. It is read after edge's update has arrived, so the server
  // has already been pushing the change, and the wait is kept to 300 ms because silence is the
  // expected result.
  EXPECT_FALSE(bystander.ws->Read(std::chrono::milliseconds(300))) << "no rule of its targets the node";
}

// Forward agents coming and going, told to the bound administrators
// through the bot; an agent muted from an alert's button raises none.
class ForwardAgentAlertsTest : public WithAdminBot<ForwardAgentsWireTest> {
 protected:
  // The sendMessage calls to the chat whose text contains `part`.
  std::vector<json> AlertsTo(std::int64_t chat, const std::string& part) {
    std::vector<json> out;
    for (const auto& c : bot_api_.CallsTo("sendMessage")) {
      // The defaults let calls without a chat_id or text pass through the filter as no match
      // instead of throwing.
      if (c.body.value("chat_id", std::int64_t{0}) == chat &&
          c.body.value("text", "").find(part) != std::string::npos) {
        out.push_back(c.body);
      }
    }
    return out;
  }
};

TEST_F(ForwardAgentAlertsTest, AdministratorsHearOfAgentsComingAndGoingUnlessMuted) {
  // The bot must run and the administrator be bound to chat 800 before the agent connects, because
  // connecting is what raises the first alert.
  StartBot();
  BindAdministrator(admin_, 800);

  auto& edge = Agent("edge");
  ASSERT_EQ(WaitForTexts(800, "转发代理上线通知", 1).size(), 1u);
  const json online = AlertsTo(800, "转发代理上线通知").front();
  EXPECT_NE(online["text"].get<std::string>().find("转发代理：edge\nID：<code>" + edge.sid + "</code>"),
            std::string::npos)
      << online;
  // The button carries the agent's SID, and the simulated press below sends back the same data.
  EXPECT_EQ(online["reply_markup"]["inline_keyboard"][0][0]["callback_data"], "mute:agent:" + edge.sid);

  // Code 1000 is a normal closure, and it still counts as going offline.
  edge.ws->Close(1000);
  const auto offline = WaitForTexts(800, "转发代理离线告警", 1);
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_NE(offline[0].find("<code>" + edge.sid + "</code>"), std::string::npos) << offline[0];

  // Muted through the alert's button, the agent's next visit is silent.
  const json press = {{"update_id", 2},
                      {"callback_query",
                       {{"id", "press-1"},
                        {"from", {{"id", 800}, {"is_bot", false}, {"first_name", "A"}}},
                        {"data", "mute:agent:" + edge.sid}}}};
  const auto muted =
      Call("POST", "/webhooks/telegram", press.dump(), {{"X-Telegram-Bot-Api-Secret-Token", kHookSecret}});
  ASSERT_EQ(muted.status, 200) << muted.body;
  ASSERT_TRUE(router_->forward->AgentRepo->GetBySID(ctx_, edge.sid)->MuteNotification());
  // Reconnects with the same token instead of calling Agent(), which would create a new agent that
  // is not muted.
  edge.ws = std::make_unique<WsClient>(server_->Port(), "/ws/forward-agent?token=" + edge.token);
  ASSERT_EQ(edge.Next("config_sync")["data"]["full_sync"], true);
  edge.ws->Close(1000);
  // To show that no alert was sent, the test first waits until the hub has the agent offline and
  // its callbacks have finished. Each count then stays at 1, the alert from the first visit;
  // counted earlier, a late alert could be missed.
  ASSERT_TRUE(Eventually([&] { return !router_->hub->AgentHub->IsAgentOnline(edge.id); }));
  router_->hub->AgentHub->WaitCallbacks();
  EXPECT_EQ(AlertsTo(800, "转发代理上线通知").size(), 1u);
  EXPECT_EQ(AlertsTo(800, "转发代理离线告警").size(), 1u);
}

// A subscription's change reaches the forward agents of the rules it
// switches: the pushes after a subscription change are the real ones here.
class ForwardAgentsSubscriptionChangeTest : public ForwardAgentsWireTest {
 protected:
  void Configure() override { overrides_.Subscriptions.Notifier = nullptr; }

  // The key differs by resource: plans and rules give their identifier as "id", resource groups as
  // "sid".
  std::string Created(const HttpResponse& r, const char* key) {
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body)["data"][key];
  }
};

TEST_F(ForwardAgentsSubscriptionChangeTest, SuspensionTakesTheSubscriptionsRulesAwayAndUnsuspensionBringsThemBack) {
  auto& edge = Agent("edge");
  // The steps build on each other: a plan that allows direct rules, a resource group tied to that
  // plan, the agent placed in the group, and a subscription to the plan. The user can then make a
  // rule on that agent through the subscription.
  const std::string plan = Created(CreatePlan(json{{"name", "Forwarding"},
                                                   {"slug", "forwarding"},
                                                   {"plan_type", "forward"},
                                                   {"limits", {{"rule_limit", 2}, {"rule_types", {"direct"}}}},
                                                   {"pricings", AllCycles()}}),
                                   "id");
  const std::string group =
      Created(As(admin_, "POST", "/admin/resource-groups", json{{"name", "relays"}, {"plan_id", plan}}.dump()), "sid");
  ASSERT_EQ(
      As(admin_, "POST", "/admin/resource-groups/" + group + "/forward-agents", json{{"agent_ids", {edge.sid}}}.dump())
          .status,
      200);
  const std::string sub =
      json::parse(As(admin_, "POST", "/admin/subscriptions",
                     json{{"user_id", SIDOf(user_)}, {"plan_id", plan}, {"billing_cycle", "monthly"}}.dump())
                      .body)["data"]["subscription"]["id"];
  const std::string rules = "/subscriptions/" + sub + "/forward-rules";
  const std::string rule = Created(As(user_, "POST", rules,
                                      json{{"agent_id", edge.sid},
                                           {"rule_type", "direct"},
                                           {"name", "web"},
                                           {"target_address", "203.0.113.10"},
                                           {"target_port", 443},
                                           {"protocol", "tcp"}}
                                          .dump()),
                                   "id");
  ASSERT_EQ(As(user_, "POST", rules + "/" + rule + "/enable").status, 200);
  ASSERT_EQ(Pushed(edge, "added")["id"], rule);

  ASSERT_EQ(As(admin_, "PATCH", "/admin/subscriptions/" + sub + "/status",
               json{{"status", "suspended"}, {"reason", "abuse"}}.dump())
                .status,
            200);
  // The rule was enabled and its "added" push already read, so the next config_sync has to be the
  // one the suspension caused.
  const json removed = edge.Next("config_sync");
  EXPECT_EQ(removed["data"]["removed"], json::array({rule})) << removed;

  // Nobody enables the rule again, yet it is pushed as added: the suspension took it from the
  // agent without losing the user's choice to have it on.
  ASSERT_EQ(As(admin_, "POST", "/admin/subscriptions/" + sub + "/unsuspend").status, 200);
  EXPECT_EQ(Pushed(edge, "added")["id"], rule);
}

}  // namespace
}  // namespace tavok::testing
