// Two `tavok server` processes on one database and one Redis, tried by
// someone who can publish on that Redis: nothing recorded and published
// again, edited, unsigned, stale, oversized, moved from another channel or
// sealed by another deployment is delivered, and each refusal costs one
// short record a minute; a run of cut subscriptions costs one repair; the
// processes are one deployment however they name the database; a broadcast
// waits for the processes of its own deployment only; and a publish that
// failed reaches the other process's agent once.
#include <gtest/gtest.h>
#include <netdb.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/pubsub/channel_seal.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/channel_identity.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/reply_dropping_proxy.hpp"
#include "tests/support/server_processes.hpp"
#include "tests/support/threaded_agent.hpp"
#include "tests/support/user_api_fixture.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
using nlohmann::json;

constexpr char kChannelsAdminEmail[] = "channels-admin@example.com";
constexpr char kChannelsAdminPassword[] = "ChannelsAdmin12345";
constexpr char kChannelSubSID[] = "sub_channels0001";
constexpr char kNodeSID[] = "node_CHANAxxxxxxxx";
constexpr char kAgents[] = "tavok:agents";
constexpr char kInvalidation[] = "tavok:invalidation";
constexpr char kSubscriptionChange[] = "tavok:subscription:change";

// Another name of this host's loopback address than "127.0.0.1": the host
// name when it resolves there, else the short dotted form.
std::string LoopbackAlias() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) == 0 && std::string(name) != "localhost") {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
      const bool loopback = ntohl(in->sin_addr.s_addr) == 0x7f000001;
      ::freeaddrinfo(found);
      if (loopback) return name;
    }
  }
  return "127.1";
}

json ChannelsNodeStatus() {
  return {{"type", "status"},
          {"timestamp", 0},
          {"data", {{"cpu_percent", 1}, {"agent_version", "1.0.0"}, {"platform", "linux"}, {"arch", "amd64"}}}};
}

// The message of a payload on a channel, its seal left out.
json Body(const std::string& payload) {
  json j = json::parse(payload, nullptr, false);
  if (!j.is_object()) return json();
  for (const char* seal : {"scope", "sent_ms", "message_id", "signature"}) j.erase(seal);
  return j;
}

// Every message on the three channels, as published.
class ChannelRecorder {
 public:
  explicit ChannelRecorder(const shared::config::RedisConfig& redis)
      : client_(infrastructure::cache::RedisClient::New(redis)) {
    auto [ctx, stop] = shared::Context::Background().WithCancel();
    stop_ = stop;
    sub_ = client_->Subscribe(ctx, {kAgents, kInvalidation, kSubscriptionChange});
    thread_ = std::thread([this] {
      while (!done_) {
        std::optional<infrastructure::cache::PubSubMessage> m;
        try {
          m = sub_->Receive(milliseconds(50));
        } catch (...) {
          return;  // cut by Redis (a huge message): recording ends
        }
        if (!m) continue;
        std::lock_guard lock(mu_);
        messages_.emplace_back(m->Channel, m->Payload);
      }
    });
  }
  ~ChannelRecorder() {
    done_ = true;
    thread_.join();
    stop_();
  }
  // How many messages are recorded so far.
  std::size_t Mark() {
    std::lock_guard lock(mu_);
    return messages_.size();
  }
  // The first payload on the channel, recorded at or after the mark, whose
  // message matches.
  std::string First(const std::string& channel, const std::function<bool(const json&)>& match, std::size_t from) {
    std::lock_guard lock(mu_);
    for (std::size_t i = from; i < messages_.size(); ++i) {
      const auto& [c, payload] = messages_[i];
      if (c == channel && match(Body(payload))) return payload;
    }
    return "";
  }

 private:
  std::shared_ptr<infrastructure::cache::RedisClient> client_;
  shared::Context::Canceller stop_;
  std::unique_ptr<infrastructure::cache::Subscription> sub_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> messages_;
  std::thread thread_;
};

class ChannelProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("channels");
    store_ = std::make_unique<MigratedDatabase>("channels");
    raw_ = std::make_unique<soci::session>(soci::mysql, SociConnectString(store_->Config()));
    *raw_ << "INSERT INTO plans (sid, name, slug, plan_type, status, created_at, updated_at) VALUES "
             "('plan_channels', 'Channels', 'channels', 'node', 'active', NOW(6), NOW(6))";
    const std::uint64_t plan = LastID(*raw_);
    SeedNode(*raw_, kNodeSID, "channels-agent-a", {SeedResourceGroup(*raw_, plan)});
    SeedSubscription(*raw_, kChannelSubSID, plan);
    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");
    proxy_ = std::make_unique<ReplyDroppingProxy>("127.0.0.1", static_cast<std::uint16_t>(redis_->Port()));
    recorder_ = std::make_unique<ChannelRecorder>(redis_->Config());
    client_ = infrastructure::cache::RedisClient::New(redis_->Config());
  }

  // Process 0 names the database "127.0.0.1" and reaches Redis directly;
  // process 1 names it otherwise and reaches Redis through the proxy.
  void StartServers() {
    const std::string extra = std::string("admin:\n  email: \"") + kChannelsAdminEmail + "\"\n  password: \"" +
                              kChannelsAdminPassword + "\"\n";
    for (int i = 0; i < 2; ++i) {
      auto db = store_->Config();
      db.Host = i == 0 ? "127.0.0.1" : LoopbackAlias();
      ports_[i] = FreePort();
      const int redis_port = i == 0 ? redis_->Port() : proxy_->Port();
      servers_[i] = StartServerProcess(dir_, WriteServerConfig(dir_, i, ports_[i], db, redis_port, extra), ports_[i]);
      ASSERT_FALSE(HasFailure());
    }
    const auto login = SendRequest(Port(0), "POST", "/auth/login",
                                   json{{"email", kChannelsAdminEmail}, {"password", kChannelsAdminPassword}}.dump(),
                                   {{"Content-Type", "application/json"}});
    const auto cookies = SetCookies(login);
    ASSERT_EQ(cookies.size(), 2u) << login.status << " " << login.body;
    jwt_ = CookieValue(cookies[0]);
    identity_ = ServerChannelIdentity(*store_->DB(), kServerJWTSecret);
    // A process answers before its receivers have subscribed; a message
    // published before then never reaches it, so its replay would be new
    // there rather than repeated.
    ASSERT_TRUE(Eventually(
        [&] {
          for (int process = 0; process < 2; ++process) {
            for (const char* msg : {"subscribed to agent notices", "subscribed to invalidations",
                                    "subscribed to subscription change events"}) {
              if (Records(process, msg).empty()) return false;
            }
          }
          return true;
        },
        seconds(10)))
        << "both processes subscribe to every channel";
  }

  std::uint16_t Port(int process) const { return static_cast<std::uint16_t>(ports_[process]); }
  HttpResponse Call(int process, const std::string& method, const std::string& path, const json& body = json()) {
    return SendRequest(Port(process), method, path, body.is_null() ? "" : body.dump(),
                       {{"Authorization", "Bearer " + jwt_}, {"Content-Type", "application/json"}});
  }
  HttpResponse Ok(int process, const std::string& method, const std::string& path, const json& body = json()) {
    const auto r = Call(process, method, path, body);
    EXPECT_LT(r.status, 300) << method << " " << path << ": " << r.body;
    return r;
  }
  void Publish(const std::string& channel, const std::string& payload) {
    client_->Do(shared::Context::Background(), {"PUBLISH", channel, payload});
  }

  // A process's records with the message.
  std::vector<json> Records(int process, const std::string& msg) { return ServerLogRecords(dir_, process, msg); }
  // A process's refusal records of the channel and reason.
  std::vector<json> Refusals(int process, const std::string& channel, const std::string& reason) {
    std::vector<json> out;
    for (auto& r : Records(process, "message refused on a server channel")) {
      if (r.value("channel", "") == channel && r.value("reason", "") == reason) out.push_back(std::move(r));
    }
    return out;
  }
  std::size_t Resubscriptions(int process) {
    return Records(process, "resubscribed to agent notices; notices published in the gap were missed").size();
  }

  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<soci::session> raw_;
  std::unique_ptr<AppendOnlyRedis> redis_;
  std::unique_ptr<ReplyDroppingProxy> proxy_;
  std::unique_ptr<ChannelRecorder> recorder_;
  std::shared_ptr<infrastructure::cache::RedisClient> client_;
  int ports_[2] = {0, 0};
  std::unique_ptr<Process> servers_[2];
  std::string jwt_;
  infrastructure::pubsub::ChannelIdentity identity_;
};

auto OfType(const std::string& type, const std::string& kind = "") {
  return [type, kind](const json& j) {
    return j.value("type", "") == type && (kind.empty() || j.value("kind", "") == kind);
  };
}
auto Any() {
  return [](const json&) { return true; };
}
bool Pushed(const json& frame) {
  const std::string type = frame.value("type", "");
  return type == "command" || type == "config_sync" || type == "subscription_sync";
}

TEST_F(ChannelProcessesTest, RecordedEditedAndForgedMessagesDeliverNothingAndCostOneShortRecord) {
  StartServers();
  ASSERT_FALSE(HasFailure());
  // Only what is published once both processes listen is replayed: each of
  // them has received it, so its replay must read as repeated there.
  const std::size_t recorded = recorder_->Mark();
  // The node agent and a forward agent on process 0; every change goes
  // through process 1, which names the database otherwise.
  ThreadedAgent na(ports_[0], "/ws/node-agent?token=channels-agent-a", ChannelsNodeStatus(), seconds(2));
  const auto agent = Ok(1, "POST", "/forward-agents",
                        {{"name", "fa"}, {"public_address", "fa.pub.example"}, {"tunnel_address", "fa.tun.example"}});
  const json agent_data = json::parse(agent.body)["data"];
  ThreadedAgent fa(
      ports_[0], "/ws/forward-agent?token=" + agent_data["token"].get<std::string>(),
      {{"type", "status"}, {"data", {{"agent_version", "1.0.0"}, {"platform", "linux"}, {"arch", "amd64"}}}},
      milliseconds(0));
  const auto rule = Ok(1, "POST", "/forward-rules",
                       {{"agent_id", agent_data["id"]},
                        {"rule_type", "direct"},
                        {"name", "r"},
                        {"listen_port", 27001},
                        {"target_address", "1.1.1.1"},
                        {"target_port", 443},
                        {"protocol", "tcp"}});
  const std::string rule_sid = json::parse(rule.body)["data"]["id"];
  std::this_thread::sleep_for(milliseconds(500));

  // Pushes and commands cross between the two spellings of the database.
  std::size_t mark = na.Mark();
  Ok(1, "PUT", std::string("/nodes/") + kNodeSID, {{"agent_port", 8501}});
  Ok(1, "POST", std::string("/nodes/") + kNodeSID + "/url-change", {{"new_url", "https://a.example.com"}});
  const auto broadcast = Ok(1, "POST", "/nodes/broadcast-url-change", {{"new_url", "https://b.example.com"}});
  EXPECT_EQ(json::parse(broadcast.body)["data"]["nodes_notified"], 1) << broadcast.body;
  Ok(1, "POST", std::string("/admin/subscriptions/") + kChannelSubSID + "/suspend", {{"reason", "t"}});
  const auto probe = Ok(1, "POST", "/forward-rules/" + rule_sid + "/probe", json::object());
  EXPECT_EQ(json::parse(probe.body)["data"]["success"], true) << probe.body;
  ASSERT_TRUE(Eventually([&] { return na.Since(mark, Pushed).size() >= 4; }, seconds(5)))
      << "the configuration, the command, the broadcast and the subscriber change reach the other process";
  std::this_thread::sleep_for(seconds(1));

  struct Recorded {
    const char* kind;
    const char* channel;
    std::function<bool(const json&)> match;
  };
  const std::vector<Recorded> kinds = {
      {"send", kAgents, OfType("send")},
      {"broadcast", kAgents, OfType("broadcast")},
      {"notice", kAgents, OfType("notice", "node_config")},
      {"reply", kAgents, OfType("sent")},
      {"probe result", kAgents, OfType("notice", "probe_result")},
      {"administrator event", kAgents, OfType("notice", "admin_event")},
      {"invalidation", kInvalidation, Any()},
      {"subscription change", kSubscriptionChange, Any()},
  };
  mark = na.Mark();
  const std::size_t fa_mark = fa.Mark();
  std::string send;
  for (const auto& k : kinds) {
    const std::string payload = recorder_->First(k.channel, k.match, recorded);
    ASSERT_FALSE(payload.empty()) << k.kind << " was not recorded";
    if (std::string(k.kind) == "send") send = payload;
    Publish(k.channel, payload);
  }

  // The same "send" in every other form a publisher without the key, or
  // with a recording, can give it: a new command id each, so that one
  // taken would show.
  json body = Body(send);
  auto frame_with = [&](const std::string& id, std::size_t pad = 0) {
    json f = json::parse(body["frame"].get<std::string>());
    f["data"]["command_id"] = id;
    if (pad > 0) f["data"]["pad"] = std::string(pad, 'x');
    json b = body;
    b["frame"] = f.dump();
    return b.dump();
  };
  const auto seal = [&](const std::string& json_object, std::int64_t offset_ms, const std::string& channel = kAgents,
                        const std::string& scope = "") {
    return infrastructure::pubsub::SealMessage(
        identity_.key, channel, json_object,
        {scope.empty() ? identity_.scope : scope, identity_.clock->NowMillis() + offset_ms,
         infrastructure::pubsub::NewMessageID()});
  };
  std::string edited = seal(frame_with("forged-edited"), 0);
  edited.replace(edited.find("forged-edited"), 13, "forged-EDITED");
  struct Forged {
    const char* form;
    std::string payload;
    const char* reason;
  };
  const std::vector<Forged> forged = {
      {"edited", edited, "bad signature"},
      {"unsigned", frame_with("forged-unsigned"), "unsigned"},
      {"old", seal(frame_with("forged-old"), -60000), "too old"},
      {"future-dated", seal(frame_with("forged-future"), 60000), "from the future"},
      {"oversized", seal(frame_with("forged-big", 2 << 20), 0), "oversized"},
      {"other channel", seal(frame_with("forged-moved"), 0, kInvalidation), "bad signature"},
      {"another deployment's", seal(frame_with("forged-foreign"), 0, kAgents, "ffffffffffffffff"), ""},
  };
  for (const auto& f : forged) Publish(kAgents, f.payload);
  // Sealed with the key, as another version's process would, yet no
  // message this version reads: twice, one record within the minute.
  for (int i = 0; i < 2; ++i) Publish(kAgents, seal(R"({"origin":"another version"})", 0));
  const std::string garbage(2 << 20, '{');
  Publish(kInvalidation, garbage);
  Publish(kSubscriptionChange, garbage);
  // Wait for every refusal's record in both processes (a loaded machine may
  // take longer than a second to read 2 MB twice), then a second more for
  // anything that would wrongly get through.
  EXPECT_TRUE(Eventually(
      [&] {
        for (int process = 0; process < 2; ++process) {
          for (const char* channel : {kAgents, kInvalidation, kSubscriptionChange}) {
            if (Refusals(process, channel, "repeated").empty()) return false;
          }
          for (const auto& f : forged) {
            if (std::string(f.reason).empty()) continue;
            if (Refusals(process, kAgents, f.reason).empty()) return false;
          }
          if (Records(process, "message of another deployment ignored").empty()) return false;
          if (Records(process, "unreadable agent message").empty()) return false;
          for (const char* channel : {kInvalidation, kSubscriptionChange}) {
            if (Refusals(process, channel, "oversized").empty()) return false;
          }
        }
        return true;
      },
      seconds(15)))
      << "every refusal is recorded in both processes";
  std::this_thread::sleep_for(seconds(1));

  EXPECT_EQ(na.Since(mark, Pushed), std::vector<json>{}) << "nothing reached the node agent";
  EXPECT_EQ(fa.Since(fa_mark, [](const json& j) { return j.value("type", "") != "ping"; }), std::vector<json>{})
      << "nothing reached the forward agent";
  for (int process = 0; process < 2; ++process) {
    SCOPED_TRACE("process " + std::to_string(process));
    for (const char* channel : {kAgents, kInvalidation, kSubscriptionChange}) {
      const auto repeated = Refusals(process, channel, "repeated");
      ASSERT_EQ(repeated.size(), 1u) << channel << ": one record for every replay within the minute";
      EXPECT_LE(repeated[0]["payload"].get<std::string>().size(), 256u) << channel;
    }
    for (const auto& f : forged) {
      if (std::string(f.reason).empty()) continue;
      EXPECT_EQ(Refusals(process, kAgents, f.reason).size(), 1u) << f.form;
    }
    EXPECT_EQ(Records(process, "message of another deployment ignored").size(), 1u);
    const auto unreadable = Records(process, "unreadable agent message");
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0]["channel"], kAgents);
    EXPECT_EQ(unreadable[0]["refused"], 1);
    EXPECT_EQ(unreadable[0]["error"], "agent message: no type");
    for (const char* channel : {kInvalidation, kSubscriptionChange}) {
      EXPECT_EQ(Refusals(process, channel, "oversized").size(), 1u) << channel;
    }
    // No record holds a message whole.
    std::ifstream in(dir_ + "/server" + std::to_string(process) + ".log");
    for (std::string line; std::getline(in, line);) EXPECT_LT(line.size(), 8192u) << line.substr(0, 200);
  }
}

// Redis cuts a subscriber that a huge message would make it buffer: a run
// of such publishes cuts every process's subscription again and again, and
// costs each one repair (the agents' full configurations), not one per gap.
TEST_F(ChannelProcessesTest, ARunOfCutSubscriptionsCostsOneRepair) {
  StartServers();
  ASSERT_FALSE(HasFailure());
  ThreadedAgent na(ports_[0], "/ws/node-agent?token=channels-agent-a", ChannelsNodeStatus(), seconds(2));
  std::this_thread::sleep_for(seconds(1));
  const std::size_t mark = na.Mark();
  const std::string huge(40 << 20, 'x');
  for (int i = 1; i <= 3; ++i) {
    const std::size_t before[2] = {Resubscriptions(0), Resubscriptions(1)};
    Publish(kAgents, huge);
    ASSERT_TRUE(
        Eventually([&] { return Resubscriptions(0) > before[0] && Resubscriptions(1) > before[1]; }, seconds(10)))
        << "publish " << i << " did not cut the subscriptions";
  }
  auto full = [](const json& j) { return j.value("type", "") == "config_sync" && j["data"].value("full_sync", false); };
  EXPECT_TRUE(Eventually([&] { return !na.Since(mark, full).empty(); }, seconds(10))) << "the gaps are repaired";
  std::this_thread::sleep_for(seconds(4));
  EXPECT_EQ(na.Since(mark, full).size(), 1u) << "one repair for the run of gaps";
  EXPECT_FALSE(na.Closed());
}

// A broadcast waits for the processes of its own deployment: another
// deployment on the same Redis server hears it and never answers, and
// costs it nothing.
TEST_F(ChannelProcessesTest, ABroadcastDoesNotWaitForAnotherDeployment) {
  StartServers();
  ASSERT_FALSE(HasFailure());
  MigratedDatabase other_db("channelsother");
  const int other_port = FreePort();
  auto other = StartServerProcess(dir_, WriteServerConfig(dir_, 2, other_port, other_db.Config(), redis_->Port()),
                                  other_port, {{"TAVOK_REDIS_DB", "1"}});
  ASSERT_FALSE(HasFailure());
  ThreadedAgent na(ports_[0], "/ws/node-agent?token=channels-agent-a", ChannelsNodeStatus(), seconds(2));
  std::this_thread::sleep_for(milliseconds(500));
  const auto start = steady_clock::now();
  const auto r = Ok(1, "POST", "/nodes/broadcast-url-change", {{"new_url", "https://c.example.com"}});
  const auto took = steady_clock::now() - start;
  EXPECT_EQ(json::parse(r.body)["data"], (json{{"nodes_notified", 1}, {"nodes_online", 1}}));
  EXPECT_LT(took, seconds(2)) << "waited " << duration_cast<milliseconds>(took).count() << " ms";
}

// A notice whose publish failed is sent again: the agent of the other
// process gets it once, whether the failed publish never reached Redis or
// reached it and only its answer was lost.
TEST_F(ChannelProcessesTest, APublishThatFailedReachesTheOtherProcesssAgentOnce) {
  StartServers();
  ASSERT_FALSE(HasFailure());
  ThreadedAgent na(ports_[0], "/ws/node-agent?token=channels-agent-a", ChannelsNodeStatus(), seconds(2));
  std::this_thread::sleep_for(milliseconds(500));
  struct Case {
    const char* name;
    std::function<void()> fail_once;
    int port;
  };
  const std::vector<Case> cases = {
      {"the publish never reached Redis", [&] { proxy_->CutRequestsTo(kAgents, 1); }, 8601},
      {"its answer was lost", [&] { proxy_->DropRepliesTo(kAgents, 1); }, 8602},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = na.Mark();
    const int cut = proxy_->Cut(), dropped = proxy_->Dropped();
    c.fail_once();
    EXPECT_EQ(Call(1, "PUT", std::string("/nodes/") + kNodeSID, {{"agent_port", c.port}}).status, 200);
    EXPECT_EQ(proxy_->Cut() + proxy_->Dropped(), cut + dropped + 1) << "one publish failed";
    auto pushed = [&](const json& j) {
      return j.value("type", "") == "config_sync" && j["data"]["config"].value("server_port", 0) == c.port;
    };
    EXPECT_TRUE(Eventually([&] { return !na.Since(mark, pushed).empty(); }, seconds(5)));
    std::this_thread::sleep_for(seconds(1));
    EXPECT_EQ(na.Since(mark, pushed).size(), 1u);
  }
}

}  // namespace
}  // namespace tavok::testing
