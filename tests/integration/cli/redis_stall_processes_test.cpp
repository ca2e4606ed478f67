// A traffic report answered as failed is not counted, while Redis stops
// answering. One `tavok server` process on a Redis of the test's own, which
// is stopped (SIGSTOP: every connection stays open, nothing is read) for
// 20 s while node and forward agents report over REST and over their
// websockets. The REST agents keep what is answered failed and send it
// again with their next report, as agents do. Every REST report is answered
// within 3.5 s; once Redis goes on, the next reports are counted; and at
// the end the rules' counters and the node traffic moved into the hour
// buckets hold exactly what the REST reports were answered updated / 200
// for plus what the websockets carried, and at most the bytes the server
// logged as possibly staged (written by Redis just before it stopped, its
// answer never sent) besides. Meanwhile the agents' pulls, which need only
// the database, answer as usual (their token checks spend little on the
// memory of validated tokens, which is Redis), and the records every report
// or check sets off while Redis does not answer come at most twice a minute
// per cause. The same holds for two processes whose Redis is killed and
// started again while websocket agents report status and traffic.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "tests/support/process.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/server_processes.hpp"
#include "tests/support/user_store_fixture.hpp"
#include "tests/support/ws_client.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
using nlohmann::json;

constexpr auto kRedisStall = seconds(20);
// Every REST traffic report is answered within this, Redis or not.
constexpr auto kReportAnswerBound = milliseconds(3500);
// How long after it is sent a write is given up at most (the reports'
// budget, from their token check).
constexpr auto kReportBudget = milliseconds(3000);
// Long enough to hear an answer however late it comes.
constexpr auto kRedisStallPatience = seconds(40);

struct StallBytes {
  long long up = 0, down = 0;
};

// Redis goes on whatever the test does, a failed assertion included.
class ContinuedRedis {
 public:
  explicit ContinuedRedis(AppendOnlyRedis& redis) : redis_(redis) { redis_.Signal(SIGSTOP); }
  ~ContinuedRedis() { redis_.Signal(SIGCONT); }
  ContinuedRedis(const ContinuedRedis&) = delete;
  ContinuedRedis& operator=(const ContinuedRedis&) = delete;

 private:
  AppendOnlyRedis& redis_;
};

// What the REST agents saw: how long each answer took, which were refused,
// and the faults (an answer that is neither what the route gives nor in
// time).
struct StallAnswers {
  std::mutex mu;
  std::vector<double> seconds;  // of the reports sent while Redis was stopped
  double slowest = 0;
  int refused = 0, refused_after_stall = 0;
  std::vector<std::string> faults;
  void Took(steady_clock::duration d, bool in_stall) {
    std::lock_guard lock(mu);
    const double s = duration<double>(d).count();
    slowest = std::max(slowest, s);
    if (in_stall) seconds.push_back(s);
  }
  void Fault(std::string what) {
    std::lock_guard lock(mu);
    faults.push_back(std::move(what));
  }
};

// Per cause, the first record at once and the rest as one record when its
// minute ends (or at the shutdown): never three within a minute.
void ExpectAtMostTwiceAMinute(const std::map<std::string, std::vector<shared::Instant>>& records,
                              const std::string& process) {
  for (const auto& [cause, times] : records) {
    std::cout << process << "records of \"" << cause << "\": " << times.size() << "\n";
    for (std::size_t i = 0; i + 2 < times.size(); ++i) {
      if (times[i + 2] - times[i] < seconds(60)) {
        ADD_FAILURE() << process << cause << ": three records within a minute (" << times.size() << " in all)";
        break;
      }
    }
  }
}

class RedisStallProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("redisstall");
    store_ = std::make_unique<MigratedDatabase>("redisstall");
    soci::session s(soci::mysql, SociConnectString(store_->Config()));
    s << "INSERT INTO plans (id, sid, name, slug, plan_type, status, created_at, updated_at) VALUES "
         "(901, 'plan_rdstall', 'Stall', 'stall', 'node', 'active', NOW(6), NOW(6))";
    const auto group = SeedResourceGroup(s, 901);
    SeedNode(s, kRESTNode, "redis-stall-rest", {group});
    SeedNode(s, kWSNode, "redis-stall-ws", {group});
    SeedNode(s, kPullNode, "redis-stall-pull", {group});
    for (int i = 0; i < 6; ++i) {
      subscriptions_.push_back("sub_rdst" + std::to_string(i) + "xxxxxxx");
      SeedSubscription(s, subscriptions_.back(), 901);
    }
    s << "UPDATE subscriptions SET start_date = UTC_TIMESTAMP() - INTERVAL 1 DAY, "
         "current_period_start = UTC_TIMESTAMP() - INTERVAL 1 DAY";

    std::uint16_t port = 23000;
    for (auto* agent : {&rest_agent_, &ws_agent_}) {
      const auto seeded = SeedForwardAgent(store_->DB(), "stall", port, 4);
      agent->token = seeded.token;
      agent->rules = seeded.rules;
    }
    pull_agent_.token = SeedForwardAgent(store_->DB(), "stall-pull", port, 0).token;

    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");
    port_ = FreePort();
    server_ = StartServerProcess(dir_, WriteServerConfig(dir_, 0, port_, store_->Config(), redis_->Port()), port_);
  }

  HttpResponse Post(const std::string& target, const std::pair<std::string, std::string>& auth,
                    const std::string& body) {
    return SendRequest(static_cast<std::uint16_t>(port_), "POST", target, body,
                       {auth, {"Content-Type", "application/json"}}, duration_cast<milliseconds>(kRedisStallPatience));
  }

  // The bytes of the server's "traffic possibly staged" records, node
  // traffic and rule traffic apart; with `written_by`, only those of writes
  // sent by then (each is logged within its report's 3 s of being sent).
  std::pair<StallBytes, StallBytes> PossiblyStaged(std::optional<shared::Instant> written_by = std::nullopt) {
    StallBytes node, rules;
    std::ifstream in(dir_ + "/server0.log");
    std::string line;
    while (std::getline(in, line)) {
      const json record = json::parse(line, nullptr, false);
      if (!record.is_object() || record.value("msg", "") != "traffic possibly staged") continue;
      if (written_by && shared::utils::ParseRFC3339(record.value("time", "")) > *written_by + kReportBudget) continue;
      StallBytes& b = record.contains("node_id") ? node : rules;
      b.up += record.value("upload", 0LL);
      b.down += record.value("download", 0LL);
    }
    return {node, rules};
  }

  // The times of the warnings and errors a process wrote, by cause: every
  // record but each request's own (the request log), by its text, and by
  // node, rule, subscription, day, job or status for the causes the record
  // limit keeps apart per key.
  std::map<std::string, std::vector<shared::Instant>> RecordsByCause(int process = 0) const {
    static const std::set<std::string> kRequestOwn = {"HTTP request completed"};
    static const std::map<std::string, std::vector<std::string>> kKeyed = {
        {"agent API error", {"status_code"}},
        {"traffic possibly staged", {"node_id", "rule_id"}},
        {"traffic refused, its counters would leave their range", {"node_id", "rule_id", "subscription_id"}},
        {"daily traffic sums held at their maximum", {"day"}},
        // Kept apart per job: at the top of an hour several jobs ask for
        // their slots in one stall.
        {"failed to claim scheduled slot", {"job"}},
        {"failed to keep scheduled slot", {"job"}}};
    std::map<std::string, std::vector<shared::Instant>> out;
    std::ifstream in(dir_ + "/server" + std::to_string(process) + ".log");
    std::string line;
    while (std::getline(in, line)) {
      const json record = json::parse(line, nullptr, false);
      if (!record.is_object()) continue;
      const std::string level = record.value("level", ""), text = record.value("msg", "");
      if ((level != "WARN" && level != "ERROR") || kRequestOwn.contains(text)) continue;
      std::string cause = text;
      if (const auto keyed = kKeyed.find(text); keyed != kKeyed.end()) {
        for (const auto& field : keyed->second) {
          if (record.contains(field)) cause += " " + field + " " + record[field].dump();
        }
      }
      out[cause].push_back(shared::utils::ParseRFC3339(record.value("time", "")));
    }
    return out;
  }

  StallBytes HourBuckets() {
    const auto [up, down] = HourBucketTotals(redis_->Config());
    return {up, down};
  }
  StallBytes RuleCounters() {
    soci::session s(soci::mysql, SociConnectString(store_->Config()));
    StallBytes b;
    s << "SELECT COALESCE(SUM(upload_bytes), 0), COALESCE(SUM(download_bytes), 0) FROM forward_rules", soci::into(b.up),
        soci::into(b.down);
    return b;
  }

  struct ForwardAgent {
    std::string token;
    std::vector<std::string> rules;
  };
  static constexpr const char* kRESTNode = "node_RDSTALLRESTx";
  static constexpr const char* kWSNode = "node_RDSTALLWSxxx";
  static constexpr const char* kPullNode = "node_RDSTALLPULLx";

  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::vector<std::string> subscriptions_;
  ForwardAgent rest_agent_, ws_agent_, pull_agent_;
  std::unique_ptr<AppendOnlyRedis> redis_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

TEST_F(RedisStallProcessesTest, AReportAnsweredFailedIsNotCountedAndEveryReportIsAnsweredInTime) {
  ASSERT_FALSE(HasFailure());
  std::atomic<bool> stalled{false}, resumed{false}, stop_new{false}, stop{false};
  StallAnswers answers;
  // Bytes generated, and acknowledged, per kind of agent.
  std::atomic<long long> node_rest_up{0}, node_rest_down{0}, rule_rest_up{0}, rule_rest_down{0};
  std::atomic<long long> node_ws_up{0}, node_ws_down{0}, rule_ws_up{0}, rule_ws_down{0};
  std::atomic<int> rest_threads_done{0};
  // REST reports sent after Redis went on and answered updated / 200.
  std::atomic<int> node_counted_after{0}, rule_counted_after{0};
  std::vector<std::thread> threads;

  // Node REST agents: each keeps what was refused per subscription and
  // sends it again with the next report.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(100 + t);
      std::map<std::string, StallBytes> pending;
      for (;;) {
        if (!stop_new) {
          for (int i = 0; i < 2; ++i) {
            auto& p = pending[subscriptions_[t * 3 + rng() % 3]];
            p.up += static_cast<long long>(rng() % 1000000) + 1;
            p.down += static_cast<long long>(rng() % 1000000);
          }
        } else if (pending.empty()) {
          break;
        }
        json items = json::array();
        StallBytes sent;
        for (const auto& [sid, b] : pending) {
          items.push_back({{"subscription_id", sid}, {"upload", b.up}, {"download", b.down}});
          sent.up += b.up;
          sent.down += b.down;
        }
        const bool in_stall = stalled, after = resumed;
        const auto started = steady_clock::now();
        try {
          const auto r = Post(std::string("/agents/") + kRESTNode + "/traffic", {"X-Node-Token", "redis-stall-rest"},
                              items.dump());
          answers.Took(steady_clock::now() - started, in_stall || stalled);
          if (r.status == 200) {
            node_rest_up += sent.up;
            node_rest_down += sent.down;
            pending.clear();
            if (after) ++node_counted_after;
          } else if (r.status == 503 && r.body == Refusal("failed to process usage report")) {
            std::lock_guard lock(answers.mu);
            ++(stop_new ? answers.refused_after_stall : answers.refused);
          } else {
            answers.Fault("node report: " + std::to_string(r.status) + " " + r.body);
          }
        } catch (const std::exception& e) {
          answers.Fault(std::string("node report: ") + e.what());
        }
        std::this_thread::sleep_for(milliseconds(100));
      }
      ++rest_threads_done;
    });
  }

  // Forward REST agents: one rule per report, so that a failed item is
  // known; what failed is sent again with that rule's next report.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(200 + t);
      std::map<std::string, StallBytes> pending;
      for (int n = 0;; ++n) {
        const std::string& rule = rest_agent_.rules[t * 2 + n % 2];
        if (!stop_new) {
          auto& p = pending[rule];
          p.up += static_cast<long long>(rng() % 1000000) + 1;
          p.down += static_cast<long long>(rng() % 1000000);
        } else if (pending.empty()) {
          break;
        }
        if (!pending.contains(rule)) continue;
        const StallBytes sent = pending[rule];
        const json body = {{"rules", {{{"rule_id", rule}, {"upload_bytes", sent.up}, {"download_bytes", sent.down}}}}};
        const bool in_stall = stalled, after = resumed;
        const auto started = steady_clock::now();
        try {
          const auto r =
              Post("/forward-agent-api/traffic", {"Authorization", "Bearer " + rest_agent_.token}, body.dump());
          answers.Took(steady_clock::now() - started, in_stall || stalled);
          const json data = json::parse(r.body, nullptr, false).value("data", json::object());
          if (r.status == 200 && data.value("rules_updated", -1) == 1) {
            rule_rest_up += sent.up;
            rule_rest_down += sent.down;
            pending.erase(rule);
            if (after) ++rule_counted_after;
          } else if (r.status == 200 && data.value("rules_failed", -1) == 1) {
            std::lock_guard lock(answers.mu);
            ++(stop_new ? answers.refused_after_stall : answers.refused);
          } else {
            answers.Fault("rule report: " + std::to_string(r.status) + " " + r.body);
          }
        } catch (const std::exception& e) {
          answers.Fault(std::string("rule report: ") + e.what());
        }
        std::this_thread::sleep_for(milliseconds(100));
      }
      ++rest_threads_done;
    });
  }

  // Websocket agents: a node and a forward agent sending traffic events and
  // their status until told to stop.
  auto node_ws = std::make_unique<WsClient>(static_cast<std::uint16_t>(port_), "/ws/node-agent?token=redis-stall-ws");
  auto rule_ws =
      std::make_unique<WsClient>(static_cast<std::uint16_t>(port_), "/ws/forward-agent?token=" + ws_agent_.token);
  (void)rule_ws->Read();  // the full sync
  threads.emplace_back([&] {
    std::mt19937_64 rng(300);
    auto next_status = steady_clock::now();
    while (!stop) {
      if (steady_clock::now() >= next_status) {
        if (!node_ws->Send(R"({"type":"status","data":{"cpu_percent":1}})")) answers.Fault("node websocket closed");
        if (!rule_ws->Send(R"({"type":"status","data":{"active_rules":4}})")) answers.Fault("rule websocket closed");
        next_status += seconds(1);
      }
      json items = json::array();
      StallBytes sent;
      for (int i = 0; i < 2; ++i) {
        const long long u = static_cast<long long>(rng() % 100000) + 1, d = static_cast<long long>(rng() % 100000);
        items.push_back(
            {{"subscription_id", subscriptions_[rng() % subscriptions_.size()]}, {"upload", u}, {"download", d}});
        sent.up += u;
        sent.down += d;
      }
      if (node_ws->Send(json{{"type", "event"}, {"data", {{"event_type", "traffic"}, {"extra", items}}}}.dump())) {
        node_ws_up += sent.up;
        node_ws_down += sent.down;
      }
      json rules = json::array();
      sent = {};
      for (int i = 0; i < 2; ++i) {
        const long long u = static_cast<long long>(rng() % 100000) + 1, d = static_cast<long long>(rng() % 100000);
        rules.push_back(
            {{"rule_id", ws_agent_.rules[rng() % ws_agent_.rules.size()]}, {"upload_bytes", u}, {"download_bytes", d}});
        sent.up += u;
        sent.down += d;
      }
      const json event = {{"type", "event"}, {"data", {{"event_type", "traffic"}, {"extra", {{"rules", rules}}}}}};
      if (rule_ws->Send(event.dump())) {
        rule_ws_up += sent.up;
        rule_ws_down += sent.down;
      }
      // Answers pings and takes the pushes.
      (void)node_ws->Read(milliseconds(100));
      (void)rule_ws->Read(milliseconds(100));
    }
  });

  // Agents that pull their configuration, checked first while Redis is
  // stopped: their token checks find the memory of validated tokens hung.
  struct Pulls {
    std::mutex mu;
    int answered = 0;
    double slowest = 0;
    std::vector<std::string> faults;
  } pulls;
  threads.emplace_back([&] {
    while (!stalled && !stop) std::this_thread::sleep_for(milliseconds(20));
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> asks = {
        {std::string("/agents/") + kPullNode + "/config", {"X-Node-Token", "redis-stall-pull"}},
        {"/forward-agent-api/rules", {"Authorization", "Bearer " + pull_agent_.token}}};
    while (!stop_new) {
      for (const auto& [target, auth] : asks) {
        const auto started = steady_clock::now();
        try {
          const auto r = SendRequest(static_cast<std::uint16_t>(port_), "GET", target, "", {auth},
                                     duration_cast<milliseconds>(kRedisStallPatience));
          std::lock_guard lock(pulls.mu);
          pulls.slowest = std::max(pulls.slowest, duration<double>(steady_clock::now() - started).count());
          ++pulls.answered;
          if (r.status != 200) pulls.faults.push_back(target + ": " + std::to_string(r.status) + " " + r.body);
        } catch (const std::exception& e) {
          std::lock_guard lock(pulls.mu);
          pulls.faults.push_back(target + ": " + e.what());
        }
      }
      std::this_thread::sleep_for(milliseconds(250));
    }
  });

  std::this_thread::sleep_for(seconds(3));
  ASSERT_GT(node_rest_up.load(), 0);
  ASSERT_GT(rule_rest_up.load(), 0);
  shared::Instant stopped_at;
  {
    ContinuedRedis stopped(*redis_);
    // What was sent by now (and a little after, while the signal lands) may
    // have run; nothing sent later can have run before Redis went on.
    stopped_at = shared::Instant(system_clock::now().time_since_epoch()) + milliseconds(300);
    stalled = true;
    std::this_thread::sleep_for(kRedisStall);
    stalled = false;
  }
  resumed = true;
  std::this_thread::sleep_for(seconds(4));
  // The REST agents send what they still hold until it is counted.
  stop_new = true;
  const auto drain_until = steady_clock::now() + seconds(30);
  while (rest_threads_done < 4 && steady_clock::now() < drain_until) std::this_thread::sleep_for(milliseconds(100));
  stop = true;
  for (auto& t : threads) t.join();
  node_ws->Close(1000);
  rule_ws->Close(1000);
  // The shutdown flushes what is staged into the hour buckets and the rules'
  // counters.
  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(seconds(90)), 0) << server_->Err();

  std::vector<double> stall_answers;
  {
    std::lock_guard lock(answers.mu);
    stall_answers = answers.seconds;
    std::string listed;
    for (std::size_t i = 0; i < answers.faults.size() && i < 10; ++i) listed += "\n  " + answers.faults[i];
    EXPECT_TRUE(answers.faults.empty()) << answers.faults.size() << " faults:" << listed;
    EXPECT_LE(answers.slowest, duration<double>(kReportAnswerBound).count());
    EXPECT_GT(answers.refused, 0) << "the stall refused no report";
  }
  // Redis back, reports are counted again without a restart.
  EXPECT_GT(node_counted_after.load(), 0);
  EXPECT_GT(rule_counted_after.load(), 0);
  {
    std::lock_guard lock(pulls.mu);
    std::string listed;
    for (std::size_t i = 0; i < pulls.faults.size() && i < 10; ++i) listed += "\n  " + pulls.faults[i];
    EXPECT_TRUE(pulls.faults.empty()) << pulls.faults.size() << " pulls not answered 200:" << listed;
    EXPECT_GT(pulls.answered, 40);
    std::cout << "pulls from the stall on: " << pulls.answered << ", slowest " << pulls.slowest << " s\n";
  }
  // Per cause, the first record at once and the rest as one record when its
  // minute ends (here, at the shutdown): never three within a minute.
  const auto records = RecordsByCause();
  for (const char* expected : {"failed to stage subscription traffic, reports refused", "failed to update rule traffic",
                               "traffic possibly staged node_id 1", "failed to update node agent status via websocket",
                               "failed to report forward agent status"}) {
    EXPECT_TRUE(records.contains(expected)) << expected << ": the stall set it off";
  }
  ExpectAtMostTwiceAMinute(records, "");
  std::sort(stall_answers.begin(), stall_answers.end());
  const auto at = [&](double q) {
    return stall_answers.empty() ? 0.0 : stall_answers[static_cast<std::size_t>(q * (stall_answers.size() - 1))];
  };
  const auto [node_logged, rule_logged] = PossiblyStaged();
  const auto [node_in_flight, rule_in_flight] = PossiblyStaged(stopped_at);
  std::cout << "REST reports answered during the stall: " << stall_answers.size() << ", seconds min " << at(0)
            << " median " << at(0.5) << " p90 " << at(0.9) << " max " << at(1) << "; slowest overall "
            << answers.slowest << "; refused " << answers.refused << " (after the stall " << answers.refused_after_stall
            << ")\n"
            << "bytes logged as possibly staged: node " << node_logged.up << " up, " << node_logged.down
            << " down; rules " << rule_logged.up << " up, " << rule_logged.down
            << " down; of writes sent before Redis stopped: node " << node_in_flight.up << " up, "
            << node_in_flight.down << " down; rules " << rule_in_flight.up << " up, " << rule_in_flight.down
            << " down\n";

  // Every byte the REST agents reported was acknowledged once in the end;
  // what is counted beyond that and the websockets' bytes can only be what
  // the server logged as possibly staged, and of that only what Redis may
  // have run before it stopped: the writes sent later waited in it past
  // their deadlines.
  const StallBytes buckets = HourBuckets();
  const StallBytes counters = RuleCounters();
  std::cout << "counted beyond what was acknowledged: node " << buckets.up - node_rest_up - node_ws_up << " up, "
            << buckets.down - node_rest_down - node_ws_down << " down; rules "
            << counters.up - rule_rest_up - rule_ws_up << " up, " << counters.down - rule_rest_down - rule_ws_down
            << " down\n";
  EXPECT_GE(buckets.up, node_rest_up + node_ws_up);
  EXPECT_GE(buckets.down, node_rest_down + node_ws_down);
  EXPECT_LE(buckets.up, node_rest_up + node_ws_up + node_in_flight.up);
  EXPECT_LE(buckets.down, node_rest_down + node_ws_down + node_in_flight.down);
  EXPECT_GE(counters.up, rule_rest_up + rule_ws_up);
  EXPECT_GE(counters.down, rule_rest_down + rule_ws_down);
  EXPECT_LE(counters.up, rule_rest_up + rule_ws_up + rule_in_flight.up);
  EXPECT_LE(counters.down, rule_rest_down + rule_ws_down + rule_in_flight.down);
}

// Redis killed and started again, down 12 s, while two processes hold
// websocket agents that report their status every second and traffic five
// times a second (nodes, and forward agents whose rules count against a
// subscription), and an administrator watches both kinds of agent: every
// report and snapshot fails while it is gone, and each process writes each
// cause at most twice a minute.
TEST_F(RedisStallProcessesTest, ARedisRestartWritesEachCauseAtMostTwiceAMinute) {
  ASSERT_FALSE(HasFailure());
  const int port1 = FreePort();
  const std::string admin = "admin:\n  email: \"owner@example.com\"\n  password: \"Restart-Test-1\"\n";
  auto server1 =
      StartServerProcess(dir_, WriteServerConfig(dir_, 1, port1, store_->Config(), redis_->Port(), admin), port1);
  const std::vector<int> ports = {port_, port1};
  constexpr int kNodes = 12;
  {
    soci::session s(soci::mysql, SociConnectString(store_->Config()));
    const auto group = SeedResourceGroup(s, 901);
    for (int i = 0; i < kNodes; ++i) {
      const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
      SeedNode(s, "node_RDRESTART" + n + "x", "redis-restart-" + n, {group});
    }
    s << "UPDATE forward_rules SET subscription_id = (SELECT MIN(id) FROM subscriptions)";
  }

  std::atomic<bool> stop{false};
  std::mutex faults_mu;
  std::vector<std::string> faults;
  const auto fault = [&](std::string what) {
    std::lock_guard lock(faults_mu);
    faults.push_back(std::move(what));
  };
  // One agent: its status every second, traffic every 200 ms, reading in
  // between (pings, pushes).
  const auto run = [&](const std::string& name, std::unique_ptr<WsClient> ws, const std::string& status,
                       const std::function<json(std::mt19937_64&)>& traffic) {
    std::mt19937_64 rng(std::hash<std::string>{}(name));
    auto next_status = steady_clock::now();
    while (!stop) {
      if (steady_clock::now() >= next_status) {
        if (!ws->Send(status)) fault(name + ": websocket closed");
        next_status += seconds(1);
      }
      const json event = {{"type", "event"}, {"data", {{"event_type", "traffic"}, {"extra", traffic(rng)}}}};
      if (!ws->Send(event.dump())) fault(name + ": websocket closed");
      (void)ws->Read(milliseconds(200));
    }
    ws->Close(1000);
  };
  std::vector<std::thread> agents;
  for (int i = 0; i < kNodes; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    auto ws =
        std::make_unique<WsClient>(static_cast<std::uint16_t>(ports[i % 2]), "/ws/node-agent?token=redis-restart-" + n);
    agents.emplace_back(run, "node " + n, std::move(ws), R"({"type":"status","data":{"cpu_percent":1}})",
                        [&](std::mt19937_64& rng) {
                          return json::array({{{"subscription_id", subscriptions_[rng() % subscriptions_.size()]},
                                               {"upload", static_cast<long long>(rng() % 100000) + 1},
                                               {"download", static_cast<long long>(rng() % 100000)}}});
                        });
  }
  for (int i = 0; i < 2; ++i) {
    const ForwardAgent& agent = i == 0 ? ws_agent_ : rest_agent_;
    auto ws =
        std::make_unique<WsClient>(static_cast<std::uint16_t>(ports[i]), "/ws/forward-agent?token=" + agent.token);
    (void)ws->Read();  // the full sync
    agents.emplace_back(
        run, "forward agent " + std::to_string(i), std::move(ws), R"({"type":"status","data":{"active_rules":4}})",
        [&agent](std::mt19937_64& rng) {
          return json{{"rules", json::array({{{"rule_id", agent.rules[rng() % agent.rules.size()]},
                                              {"upload_bytes", static_cast<long long>(rng() % 100000) + 1},
                                              {"download_bytes", 1}}})}};
        });
  }

  // The administrator's event streams, read until the end.
  std::string access;
  {
    const json body{{"email", "owner@example.com"}, {"password", "Restart-Test-1"}};
    const auto r = SendRequest(static_cast<std::uint16_t>(port1), "POST", "/auth/login", body.dump(),
                               {{"Content-Type", "application/json"}});
    for (const auto& [name, value] : r.headers) {
      if ((name == "Set-Cookie" || name == "set-cookie") && value.rfind("access_token=", 0) == 0) {
        access = value.substr(13, value.find(';') - 13);
      }
    }
    ASSERT_FALSE(access.empty()) << "sign-in failed: " << r.status << " " << r.body;
  }
  std::vector<std::unique_ptr<RawHttpConnection>> streams;
  std::vector<std::thread> readers;
  for (const char* target : {"/nodes/events", "/forward-agents/events"}) {
    streams.push_back(std::make_unique<RawHttpConnection>(static_cast<std::uint16_t>(port1), seconds(60)));
    streams.back()->Send(BuildRequest("GET", target, {}, {{"Authorization", "Bearer " + access}}));
    ASSERT_EQ(streams.back()->ReadHead().status, 200) << target;
    readers.emplace_back([&stop, &fault, conn = streams.back().get(), target] {
      try {
        while (conn->ReadChunk()) {
        }
      } catch (const std::exception& e) {
        if (!stop) fault(std::string(target) + ": " + e.what());
      }
    });
  }

  std::this_thread::sleep_for(seconds(3));
  redis_->Kill();
  std::this_thread::sleep_for(seconds(12));
  redis_->Start();
  std::this_thread::sleep_for(seconds(8));
  stop = true;
  for (auto& t : agents) t.join();
  for (auto& stream : streams) ::shutdown(stream->Fd(), SHUT_RDWR);
  for (auto& t : readers) t.join();
  for (auto* server : {server_.get(), server1.get()}) server->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(seconds(90)), 0) << server_->Err();
  ASSERT_EQ(server1->Wait(seconds(90)), 0) << server1->Err();

  {
    std::lock_guard lock(faults_mu);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
  }
  std::set<std::string> set_off;
  for (int process = 0; process < 2; ++process) {
    const auto records = RecordsByCause(process);
    for (const auto& [cause, times] : records) set_off.insert(cause);
    ExpectAtMostTwiceAMinute(records, "server " + std::to_string(process) + ": ");
  }
  for (const char* expected :
       {"failed to update node agent status via websocket", "failed to report forward agent status",
        "failed to renew agent presence", "failed to get batch node status", "failed to get batch agent status"}) {
    EXPECT_TRUE(set_off.contains(expected)) << expected << ": the restart set it off";
  }
}

}  // namespace
}  // namespace tavok::testing
