// Rule traffic is conserved end to end: two server processes on one
// database and one Redis (append-only), forward agents reporting over REST
// to both and over the websocket to one, that process stopped and started
// again (its agents reconnect) and Redis restarted while the reports flow.
// A REST report is written whole or not at all, so at the end the rules'
// counters hold exactly the bytes the agents reported and were told were
// accepted, but for what nobody can tell about: a report Redis ran just
// before it stopped and could not answer for by the report's deadline,
// answered failed and logged by the server as "traffic possibly staged"
// with its bytes, which the counters may hold beyond.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/forward/agent_token_generator.hpp"
#include "internal/infrastructure/repository/forward_agent_repository.hpp"
#include "internal/infrastructure/repository/forward_rule_repository.hpp"
#include "internal/infrastructure/token/agent_token_service.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/id/id.hpp"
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

// Far longer than a report takes (its answer is due within seconds), even
// queued in a loaded server: a report the servers stop for is answered or
// never read, so one without an answer was not counted.
constexpr auto kReportAnswerWithin = seconds(20);
namespace forward_vo = domain::forward::vo;
namespace repo = infrastructure::repository;

constexpr int kAgents = 2;
constexpr int kRulesPerAgent = 10;

struct FwdAgent {
  std::string token;
  std::vector<std::string> rules;
};

class ForwardTrafficConservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("fwdconserve");
    store_ = std::make_unique<MigratedDatabase>("fwdcons");
    repo::ForwardAgentRepositoryImpl agents(store_->DB(), QuietLogger());
    repo::ForwardRuleRepositoryImpl rules(store_->DB(), QuietLogger());
    const auto tokens = infrastructure::token::NewAgentTokenService("forward-conservation-test-key-0123456789");
    const auto ctx = shared::Context::Background();
    for (int a = 0; a < kAgents; ++a) {
      auto agent = domain::forward::NewForwardAgent("agent" + std::to_string(a), "a.example", "", "",
                                                    shared::id::NewForwardAgentID, domain::forward::IssueWith(tokens));
      agents.Create(ctx, agent);
      FwdAgent f;
      f.token = agent.GetAPIToken();
      for (int i = 0; i < kRulesPerAgent; ++i) {
        domain::forward::NewForwardRuleParams p;
        p.AgentID = agent.ID();
        p.RuleType = forward_vo::ForwardRuleType("direct");
        p.Name = "r" + std::to_string(a) + "_" + std::to_string(i);
        p.ListenPort = static_cast<std::uint16_t>(20000 + a * 100 + i);
        p.TargetAddress = "10.0.0.1";
        p.TargetPort = 80;
        p.Protocol = forward_vo::ForwardProtocol::TCP();
        auto r = domain::forward::NewForwardRule(p, shared::id::NewForwardRuleID);
        r.Enable();
        rules.Create(ctx, r);
        f.rules.push_back(r.SID());
      }
      agents_.push_back(f);
    }
    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");
  }

  long long StoredTotal(const char* column) {
    soci::session s(soci::mysql, SociConnectString(store_->Config()));
    long long total = 0;
    s << std::string("SELECT COALESCE(SUM(") + column + "), 0) FROM forward_rules", soci::into(total);
    return total;
  }

  std::unique_ptr<Process> StartServer(int index) { return StartServerProcess(dir_, configs_[index], ports_[index]); }

  // The bytes the servers logged as possibly staged: rule writes in doubt
  // (the first of a rule's minute on its own, the rest summed).
  long long PossiblyStaged() {
    long long up = 0;
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      std::ifstream in(dir_ + "/server" + std::to_string(i) + ".log");
      std::string line;
      while (std::getline(in, line)) {
        const json record = json::parse(line, nullptr, false);
        if (record.is_object() && record.value("msg", "") == "traffic possibly staged") {
          up += record.value("upload", 0LL);
        }
      }
    }
    return up;
  }

  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<AppendOnlyRedis> redis_;
  std::vector<FwdAgent> agents_;
  std::vector<int> ports_;
  std::vector<std::string> configs_;
};

// One websocket reporter: sends traffic events while allowed; Drain closes
// the connection, which returns only after the server handled every
// earlier message (the reader takes the close frame after them).
class WsReporter {
 public:
  WsReporter(int port, const FwdAgent& agent) : port_(port), agent_(agent) {}
  void Connect() {
    ws_ = std::make_unique<WsClient>(static_cast<std::uint16_t>(port_), "/ws/forward-agent?token=" + agent_.token);
    (void)ws_->Read();  // the full sync
  }
  // Bytes sent in this event; 0 when the connection is gone.
  long long Send(std::mt19937_64& rng) {
    json items = json::array();
    long long total = 0;
    for (int i = 0; i < 20; ++i) {
      const long long u = static_cast<long long>(rng() % 100000);
      items.push_back({{"rule_id", agent_.rules[rng() % agent_.rules.size()]}, {"upload_bytes", u}});
      total += u;
    }
    json m = {{"type", "event"}, {"data", {{"event_type", "traffic"}, {"extra", {{"rules", items}}}}}};
    return ws_->Send(m.dump()) ? total : 0;
  }
  void Drain() { ws_->Close(1000); }

 private:
  int port_;
  const FwdAgent& agent_;
  std::unique_ptr<WsClient> ws_;
};

TEST_F(ForwardTrafficConservationTest, EveryAcceptedByteReachesTheRuleCountersExactlyOnce) {
  for (int i = 0; i < 2; ++i) {
    ports_.push_back(FreePort());
    configs_.push_back(WriteServerConfig(dir_, i, ports_.back(), store_->Config(), redis_->Port()));
  }
  std::vector<std::unique_ptr<Process>> servers;
  for (int i = 0; i < 2; ++i) servers.push_back(StartServer(i));
  ASSERT_FALSE(HasFailure());

  std::atomic<bool> stop{false};
  std::atomic<long long> accepted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<unsigned long long>(t) * 104729 + 3);
      const FwdAgent& agent = agents_[t % kAgents];
      while (!stop.load()) {
        json items = json::array();
        long long total = 0;
        for (int i = 0; i < 20; ++i) {
          const long long u = static_cast<long long>(rng() % 100000);
          items.push_back({{"rule_id", agent.rules[rng() % agent.rules.size()]}, {"upload_bytes", u}});
          total += u;
        }
        const int server = static_cast<int>(rng() % 2);
        try {
          const auto r = SendRequest(static_cast<std::uint16_t>(ports_[server]), "POST", "/forward-agent-api/traffic",
                                     json{{"rules", items}}.dump(),
                                     {{"Authorization", "Bearer " + agent.token}, {"Content-Type", "application/json"}},
                                     kReportAnswerWithin);
          // An item of 0 and 0 is counted nowhere; every other item was
          // counted when none failed or was denied.
          const json data = r.status == 200 ? json::parse(r.body)["data"] : json();
          if (r.status == 200 && data["rules_failed"] == 0 && data["rules_denied"] == 0) {
            accepted += total;
          } else {
            ++refused;
          }
        } catch (...) {
          ++refused;
          std::this_thread::sleep_for(milliseconds(20));
        }
      }
    });
  }

  // Websocket reporters on server 0, paused and drained around its restart
  // as agents reconnecting would.
  std::mutex ws_mu;
  std::atomic<bool> ws_pause{false};
  long long ws_sent = 0;
  std::vector<std::unique_ptr<WsReporter>> reporters;
  for (int a = 0; a < kAgents; ++a) {
    reporters.push_back(std::make_unique<WsReporter>(ports_[0], agents_[a]));
    reporters.back()->Connect();
  }
  std::thread ws_thread([&] {
    std::mt19937_64 rng(99);
    while (!stop.load()) {
      {
        std::lock_guard lock(ws_mu);
        if (!ws_pause.load()) {
          for (auto& r : reporters) ws_sent += r->Send(rng);
        }
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  const auto drain = [&] {
    std::lock_guard lock(ws_mu);
    ws_pause = true;
    for (auto& r : reporters) r->Drain();
  };

  std::this_thread::sleep_for(seconds(3));
  drain();
  servers[0]->Signal(SIGTERM);
  EXPECT_EQ(servers[0]->Wait(seconds(60)), 0) << servers[0]->Err();
  servers[0] = StartServer(0);
  {
    std::lock_guard lock(ws_mu);
    for (auto& r : reporters) r->Connect();
    ws_pause = false;
  }
  std::this_thread::sleep_for(seconds(3));
  redis_->Restart();
  std::this_thread::sleep_for(seconds(3));
  drain();
  stop = true;
  for (auto& th : threads) th.join();
  ws_thread.join();

  // Both stop at once: their last flushes meet at the lease.
  for (auto& s : servers) s->Signal(SIGTERM);
  for (auto& s : servers) EXPECT_EQ(s->Wait(seconds(90)), 0) << s->Err();

  EXPECT_GT(accepted.load(), 0);
  EXPECT_GT(ws_sent, 0);
  const long long stored = StoredTotal("upload_bytes"), possibly_staged = PossiblyStaged();
  EXPECT_GE(stored, accepted.load() + ws_sent);
  EXPECT_LE(stored, accepted.load() + ws_sent + possibly_staged);
  std::cout << "REST bytes " << accepted.load() << ", websocket bytes " << ws_sent << ", refused reports "
            << refused.load() << ", possibly staged " << possibly_staged << ", stored beyond accepted "
            << stored - accepted.load() - ws_sent << "\n";
}

}  // namespace
}  // namespace tavok::testing
