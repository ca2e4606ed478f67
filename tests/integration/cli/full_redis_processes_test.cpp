// A full Redis. One `tavok server` process on a Redis of the test's own,
// which reaches its memory limit (noeviction, as the README advises) and
// stays full for two minutes while a node agent and a forward agent report
// over REST and over their websockets, and a second node agent floods its
// websocket (20,000 items a second over 40 subscriptions) beside the
// honest one. Every node REST report is refused (503) and every item of a
// forward REST report answered failed, with neither a rule's counters nor
// its subscription's share counted; the websockets' traffic, which nobody
// acknowledges, waits in the server, the flood's too (in the buffer's sums,
// not dropped from the queue). Once the limit is raised, everything is
// counted exactly once: the hour buckets and the rules' counters hold what
// the REST reports were answered for plus every byte the websockets
// carried, and the subscriptions' shares equal the rules' bytes
// (multiplier 1). The records of what fails while Redis is full (the
// waiting traffic, the staging flush's moves of every pair) come at most
// twice a minute each.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/instant.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/forward_agent_seed.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/private_redis.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/server_processes.hpp"
#include "tests/support/user_store_fixture.hpp"
#include "tests/support/ws_client.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
using nlohmann::json;

// Longer than any count of attempts 5 s apart the server once gave a write.
constexpr auto kFull = seconds(125);

struct Bytes {
  long long up = 0, down = 0;
  bool operator==(const Bytes&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Bytes& b) { return os << b.up << " up, " << b.down << " down"; }

class FullRedisProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("fullredis");
    store_ = std::make_unique<MigratedDatabase>("fullredis");
    soci::session s(soci::mysql, SociConnectString(store_->Config()));
    // No traffic limit: the quota checks run, and suspend no one.
    s << "INSERT INTO plans (id, sid, name, slug, plan_type, status, created_at, updated_at) VALUES "
         "(902, 'plan_fullredis', 'Full Redis', 'full-redis', 'node', 'active', NOW(6), NOW(6))";
    const auto group = SeedResourceGroup(s, 902);
    SeedNode(s, kRESTNode, "full-redis-rest", {group});
    SeedNode(s, kWSNode, "full-redis-ws", {group});
    SeedNode(s, kFloodNode, "full-redis-flood", {group});
    for (int i = 0; i < 3; ++i) {
      subscriptions_.push_back("sub_fullrd" + std::to_string(i) + "xxxxx");
      subscription_ids_.push_back(SeedSubscription(s, subscriptions_.back(), 902));
    }
    for (int i = 0; i < kFloodSubscriptions; ++i) {
      const std::string sid = "sub_fullfl" + std::to_string(10 + i) + "xxxx";
      flood_subscriptions_[sid] = SeedSubscription(s, sid, 902);
    }
    s << "UPDATE subscriptions SET start_date = UTC_TIMESTAMP() - INTERVAL 1 DAY, "
         "current_period_start = UTC_TIMESTAMP() - INTERVAL 1 DAY";

    // Two rules of the REST agent and one of the websocket agent, each
    // agent's charged to a subscription of its own.
    std::uint16_t port = 24000;
    for (auto* agent : {&rest_agent_, &ws_agent_}) {
      agent->subscription = subscription_ids_[agent == &rest_agent_ ? 1 : 2];
      const auto seeded =
          SeedForwardAgent(store_->DB(), "full", port, agent == &rest_agent_ ? 2 : 1, agent->subscription);
      agent->token = seeded.token;
      agent->rules = seeded.rules;
      agent->rule_ids = seeded.rule_ids;
    }

    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");
    redis_client_ = infrastructure::cache::RedisClient::New(redis_->Config());
    port_ = FreePort();
    server_ = StartServerProcess(dir_, WriteServerConfig(dir_, 0, port_, store_->Config(), redis_->Port()), port_);
  }

  HttpResponse Post(const std::string& target, const std::pair<std::string, std::string>& auth,
                    const std::string& body) {
    return SendRequest(static_cast<std::uint16_t>(port_), "POST", target, body,
                       {auth, {"Content-Type", "application/json"}}, milliseconds(30000));
  }

  // A node REST report of what the agent holds; true when counted.
  bool NodeReport(const Bytes& held, int& status) {
    const json items =
        json::array({{{"subscription_id", subscriptions_[0]}, {"upload", held.up}, {"download", held.down}}});
    const auto r =
        Post(std::string("/agents/") + kRESTNode + "/traffic", {"X-Node-Token", "full-redis-rest"}, items.dump());
    status = r.status;
    if (r.status == 503) {
      EXPECT_EQ(r.body, Refusal("failed to process usage report"));
    }
    return r.status == 200;
  }
  // A forward REST report of what the agent holds, the same for each of its
  // rules; its answer's data.
  json RuleReport(const Bytes& held) {
    json body = {{"rules", json::array()}};
    for (const auto& rule : rest_agent_.rules) {
      body["rules"].push_back({{"rule_id", rule}, {"upload_bytes", held.up}, {"download_bytes", held.down}});
    }
    const auto r = Post("/forward-agent-api/traffic", {"Authorization", "Bearer " + rest_agent_.token}, body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("data", json::object());
  }

  // Every byte of the hour buckets of one resource type ("node",
  // "forward_rule"), per subscription.
  std::map<std::uint64_t, Bytes> Buckets(const std::string& type) {
    const auto ctx = shared::Context::Background();
    std::map<std::uint64_t, Bytes> out;
    for (const auto& set : redis_client_->Do(ctx, {"KEYS", "sub_hourly:active:*"}).AsArray()) {
      for (const auto& member : redis_client_->Do(ctx, {"SMEMBERS", set.AsString()}).AsArray()) {
        // sub_hourly:<hour>:<subscription>:<type>:<resource>
        const std::string key = member.AsString();
        std::vector<std::string> parts;
        for (std::size_t from = 0, at;; from = at + 1) {
          at = key.find(':', from);
          parts.push_back(key.substr(from, at - from));
          if (at == std::string::npos) break;
        }
        if (parts.size() != 5 || parts[3] != type) continue;
        const auto u = redis_client_->Do(ctx, {"HGET", key, "upload"}).AsOptionalString();
        const auto d = redis_client_->Do(ctx, {"HGET", key, "download"}).AsOptionalString();
        Bytes& b = out[std::stoull(parts[2])];
        b.up += u ? std::stoll(*u) : 0;
        b.down += d ? std::stoll(*d) : 0;
      }
    }
    return out;
  }
  Bytes StagedRule(std::uint64_t rule_id) {
    const auto ctx = shared::Context::Background();
    const auto u = redis_client_->Do(ctx, {"HGET", "forward:traffic:" + std::to_string(rule_id), "upload"});
    const auto d = redis_client_->Do(ctx, {"HGET", "forward:traffic:" + std::to_string(rule_id), "download"});
    return {u.IsNil() ? 0 : std::stoll(u.AsString()), d.IsNil() ? 0 : std::stoll(d.AsString())};
  }
  Bytes RuleCounters(const std::string& rule) {
    soci::session s(soci::mysql, SociConnectString(store_->Config()));
    Bytes b;
    s << "SELECT upload_bytes, download_bytes FROM forward_rules WHERE sid = :sid", soci::use(rule), soci::into(b.up),
        soci::into(b.down);
    return b;
  }
  // The times of each record in the server's log, by its text.
  std::map<std::string, std::vector<json>> Records(const std::set<std::string>& texts) {
    std::map<std::string, std::vector<json>> out;
    std::ifstream in(dir_ + "/server0.log");
    std::string line;
    while (std::getline(in, line)) {
      json record = json::parse(line, nullptr, false);
      if (record.is_object() && texts.contains(record.value("msg", ""))) {
        out[record.value("msg", "")].push_back(std::move(record));
      }
    }
    return out;
  }

  struct ForwardAgent {
    std::string token;
    std::vector<std::string> rules;
    std::vector<std::uint64_t> rule_ids;
    std::uint64_t subscription = 0;
  };
  static constexpr const char* kRESTNode = "node_FULLRDREST00";
  static constexpr const char* kWSNode = "node_FULLRDWS0000";
  static constexpr const char* kFloodNode = "node_FULLRDFLOOD0";
  static constexpr int kFloodSubscriptions = 40;

  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::vector<std::string> subscriptions_;
  std::vector<std::uint64_t> subscription_ids_;
  std::map<std::string, std::uint64_t> flood_subscriptions_;  // by public id
  ForwardAgent rest_agent_, ws_agent_;
  std::unique_ptr<AppendOnlyRedis> redis_;
  std::shared_ptr<infrastructure::cache::RedisClient> redis_client_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

TEST_F(FullRedisProcessesTest, AFullRedisRefusesTheAcknowledgedReportsWholeAndLosesNoWebsocketTraffic) {
  ASSERT_FALSE(HasFailure());
  std::mt19937_64 rng(78);
  const auto some = [&] {
    return Bytes{static_cast<long long>(rng() % 100000) + 1, static_cast<long long>(rng() % 1000)};
  };
  auto node_ws = std::make_unique<WsClient>(static_cast<std::uint16_t>(port_), "/ws/node-agent?token=full-redis-ws");
  auto rule_ws =
      std::make_unique<WsClient>(static_cast<std::uint16_t>(port_), "/ws/forward-agent?token=" + ws_agent_.token);
  (void)rule_ws->Read();  // the full sync
  Bytes node_ws_sent, rule_ws_sent;
  auto next_status = steady_clock::now();
  // One beat of the websocket agents: a status report once a second (a node
  // that sends none is dropped), a traffic event each, the pushes read.
  const auto beat = [&] {
    if (steady_clock::now() >= next_status) {
      ASSERT_TRUE(node_ws->Send(R"({"type":"status","data":{"cpu_percent":1}})")) << "node websocket closed";
      next_status += seconds(1);
    }
    const Bytes n = some(), r = some();
    const json node_event = {
        {"type", "event"},
        {"data",
         {{"event_type", "traffic"},
          {"extra", {{{"subscription_id", subscriptions_[0]}, {"upload", n.up}, {"download", n.down}}}}}}};
    ASSERT_TRUE(node_ws->Send(node_event.dump())) << "node websocket closed";
    node_ws_sent.up += n.up;
    node_ws_sent.down += n.down;
    const json rule_event = {
        {"type", "event"},
        {"data",
         {{"event_type", "traffic"},
          {"extra",
           {{"rules", {{{"rule_id", ws_agent_.rules[0]}, {"upload_bytes", r.up}, {"download_bytes", r.down}}}}}}}}};
    ASSERT_TRUE(rule_ws->Send(rule_event.dump())) << "forward websocket closed";
    rule_ws_sent.up += r.up;
    rule_ws_sent.down += r.down;
    (void)node_ws->Read(milliseconds(100));
    (void)rule_ws->Read(milliseconds(100));
  };

  // The flooding node: an event of 200 items every 10 ms, its status once a
  // second, from before Redis fills until after it has room again.
  std::atomic<bool> flooding{true};
  std::map<std::string, Bytes> flood_sent;
  long long flood_events = 0;
  std::thread flood([&] {
    std::unique_ptr<WsClient> connected;
    try {
      connected =
          std::make_unique<WsClient>(static_cast<std::uint16_t>(port_), "/ws/node-agent?token=full-redis-flood");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the flooding node could not connect: " << e.what();
      return;
    }
    WsClient& ws = *connected;
    std::mt19937_64 flood_rng(84);
    std::vector<std::string> sids;
    for (const auto& [sid, id] : flood_subscriptions_) sids.push_back(sid);
    auto status_due = steady_clock::now();
    for (auto next = steady_clock::now(); flooding; next += milliseconds(10)) {
      if (steady_clock::now() >= status_due) {
        if (!ws.Send(R"({"type":"status","data":{"cpu_percent":1}})")) break;
        status_due += seconds(1);
        while (ws.WaitIncoming(milliseconds(0))) (void)ws.Read(milliseconds(1));  // pushes, pings
      }
      json items = json::array();
      for (int i = 0; i < 200; ++i) {
        const std::string& sid = sids[flood_rng() % sids.size()];
        const Bytes b{static_cast<long long>(flood_rng() % 10000) + 1, static_cast<long long>(flood_rng() % 10000)};
        items.push_back({{"subscription_id", sid}, {"upload", b.up}, {"download", b.down}});
        flood_sent[sid].up += b.up;
        flood_sent[sid].down += b.down;
      }
      const json event = {{"type", "event"}, {"data", {{"event_type", "traffic"}, {"extra", items}}}};
      if (!ws.Send(event.dump())) break;
      ++flood_events;
      std::this_thread::sleep_until(next);
    }
    EXPECT_FALSE(ws.Closed()) << "the flooding node's websocket closed";
    ws.Close(1000);
  });
  const auto stop_flood = [&] {
    flooding = false;
    if (flood.joinable()) flood.join();
  };
  // Whatever ends the test, the flood ends first.
  struct Ends {
    std::function<void()> stop;
    ~Ends() { stop(); }
  } flood_ends{stop_flood};

  // Counted while Redis has room.
  Bytes node_rest_counted, rule_rest_counted;
  int status = 0;
  const Bytes first = some();
  ASSERT_TRUE(NodeReport(first, status)) << status;
  node_rest_counted = first;
  const Bytes first_rule = some();
  ASSERT_EQ(RuleReport(first_rule).value("rules_updated", -1), 2);
  rule_rest_counted = first_rule;
  // The REST agent's rules carry the same bytes, and share one subscription.
  const auto both = [](const Bytes& b) { return Bytes{2 * b.up, 2 * b.down}; };
  beat();
  std::this_thread::sleep_for(seconds(1));
  for (const auto rule : rest_agent_.rule_ids) ASSERT_EQ(StagedRule(rule), rule_rest_counted);
  ASSERT_EQ(Buckets("forward_rule")[rest_agent_.subscription], both(rule_rest_counted));

  // Full for two minutes: the REST agents keep what is refused and send it
  // again with their next report.
  FillToMaxmemory(*redis_client_, true);
  ASSERT_FALSE(HasFailure());
  Bytes node_held, rule_held;
  int node_refused = 0, rules_failed = 0;
  const auto full_until = steady_clock::now() + kFull;
  auto next_report = steady_clock::now();
  while (steady_clock::now() < full_until) {
    beat();
    ASSERT_FALSE(HasFailure());
    if (steady_clock::now() < next_report) continue;
    next_report += seconds(2);
    const Bytes n = some(), r = some();
    node_held.up += n.up;
    node_held.down += n.down;
    rule_held.up += r.up;
    rule_held.down += r.down;
    EXPECT_FALSE(NodeReport(node_held, status));
    EXPECT_EQ(status, 503);
    ++node_refused;
    const json data = RuleReport(rule_held);
    EXPECT_EQ(data.value("rules_updated", -1), 0) << data.dump();
    EXPECT_EQ(data.value("rules_failed", -1), 2) << data.dump();
    ++rules_failed;
    // Neither rule's counters nor the subscription's share moved.
    for (const auto rule : rest_agent_.rule_ids) EXPECT_EQ(StagedRule(rule), rule_rest_counted);
    EXPECT_EQ(Buckets("forward_rule")[rest_agent_.subscription], both(rule_rest_counted));
  }
  EXPECT_GT(node_refused, 50);
  EXPECT_GT(rules_failed, 50);

  // Room again: the REST agents' held counts are taken, the websockets'
  // waiting traffic is written.
  redis_client_->Do(shared::Context::Background(), {"CONFIG", "SET", "maxmemory", "0"});
  EXPECT_TRUE(NodeReport(node_held, status)) << status;
  node_rest_counted.up += node_held.up;
  node_rest_counted.down += node_held.down;
  EXPECT_EQ(RuleReport(rule_held).value("rules_updated", -1), 2);
  rule_rest_counted.up += rule_held.up;
  rule_rest_counted.down += rule_held.down;
  for (const auto until = steady_clock::now() + seconds(10); steady_clock::now() < until;) beat();
  stop_flood();
  std::cout << "flood: " << flood_events << " events of 200 items\n";
  std::this_thread::sleep_for(seconds(1));
  node_ws->Close(1000);
  rule_ws->Close(1000);
  // The shutdown writes what is buffered and moves the staging into the
  // hour buckets and the rules' counters.
  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(seconds(90)), 0) << server_->Err();

  auto node_buckets = Buckets("node");
  EXPECT_EQ(node_buckets[subscription_ids_[0]],
            (Bytes{node_rest_counted.up + node_ws_sent.up, node_rest_counted.down + node_ws_sent.down}))
      << "the honest nodes' traffic counted once";
  for (const auto& [sid, id] : flood_subscriptions_) {
    EXPECT_EQ(node_buckets[id], flood_sent[sid]) << "the flooding node's traffic counted once, " << sid;
  }
  EXPECT_EQ(node_buckets.size(), 1u + flood_subscriptions_.size()) << "no other subscription charged";
  for (const auto& rule : rest_agent_.rules) {
    EXPECT_EQ(RuleCounters(rule), rule_rest_counted) << "the REST rule's counters, " << rule;
  }
  EXPECT_EQ(RuleCounters(ws_agent_.rules[0]), rule_ws_sent) << "the websocket rule's counters";
  const auto shares = Buckets("forward_rule");
  EXPECT_EQ(shares.count(rest_agent_.subscription) ? shares.at(rest_agent_.subscription) : Bytes{},
            both(rule_rest_counted))
      << "the REST rules' shares";
  EXPECT_EQ(shares.count(ws_agent_.subscription) ? shares.at(ws_agent_.subscription) : Bytes{}, rule_ws_sent)
      << "the websocket rule's share";

  // The records of what failed while Redis was full, per cause: the first
  // at once, then one a minute. The waiting traffic with its pairs and
  // bytes; the staging flush's failed moves (one per staged pair at each
  // flush, on every process); the token checks' refused writes to the
  // memory of validated tokens (a cause per kind of agent). Nothing
  // dropped.
  struct Limited {
    int pairs;  // the most the first record names; 0: not named
    bool seen;  // set off in every run
  };
  const std::map<std::string, Limited> limited = {
      {"failed to flush subscription traffic to redis, will retry", {1 + kFloodSubscriptions, true}},
      {"failed to flush rule traffic to redis, will retry", {1, true}},
      {"failed to flush subscription traffic to hourly cache", {0, true}},
      {"failed to remember a validated agent token", {0, false}}};
  auto records = Records(
      {"failed to flush subscription traffic to redis, will retry", "failed to flush rule traffic to redis, will retry",
       "failed to flush subscription traffic to hourly cache", "failed to remember a validated agent token",
       "held traffic dropped", "subscription traffic write in doubt given up, possibly staged",
       "rule traffic write in doubt given up, possibly staged",
       "subscription traffic not written to redis at shutdown, lost",
       "rule traffic not written to redis at shutdown, lost"});
  for (const auto& [text, expected] : limited) {
    const auto& found = records[text];
    std::cout << "records of \"" << text << "\": " << found.size() << "\n";
    if (expected.seen) {
      ASSERT_FALSE(found.empty()) << text;
    }
    if (expected.pairs > 0) {
      EXPECT_GE(found[0].value("pairs", 0), 1) << text;
      EXPECT_LE(found[0].value("pairs", 0), expected.pairs) << text;
      EXPECT_GT(found[0].value("upload", 0), 0) << text;
    }
    std::map<std::string, std::vector<shared::Instant>> causes;
    for (const auto& r : found) causes[r.value("kind", "")].push_back(shared::utils::ParseRFC3339(r.value("time", "")));
    for (const auto& [cause, times] : causes) {
      for (std::size_t i = 0; i + 2 < times.size(); ++i) {
        EXPECT_GE(times[i + 2] - times[i], seconds(60)) << text << " " << cause << ": three records within a minute";
      }
    }
    records.erase(text);
  }
  for (const auto& [text, found] : records) EXPECT_TRUE(found.empty()) << text;
}

}  // namespace
}  // namespace tavok::testing
