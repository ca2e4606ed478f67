// Node traffic is conserved end to end: two server processes on one
// database and one Redis (append-only, as production runs it), simulated
// node agents reporting to both, one process stopped and started again and
// Redis restarted while the reports flow. At the end the hour buckets hold
// exactly the bytes the agents were told were accepted.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/server_processes.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
using nlohmann::json;

constexpr int kNodes = 2;
constexpr int kSubscriptionsPerNode = 20;
constexpr int kItemsPerReport = 100;
constexpr int kAgentThreads = 6;

class TrafficConservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("conservation");
    store_ = std::make_unique<MigratedDatabase>("conserve");
    soci::session s(soci::mysql, SociConnectString(store_->Config()));
    for (int n = 0; n < kNodes; ++n) {
      const auto group = SeedResourceGroup(s, 100 + n);
      Agent agent;
      agent.sid = "node_CONSERVE" + std::to_string(n) + "xxx";
      agent.token = "agent-token-" + std::to_string(n);
      SeedNode(s, agent.sid, agent.token, {group});
      for (int i = 0; i < kSubscriptionsPerNode; ++i) {
        const std::string sid = "sub_c" + std::to_string(n) + "x" + std::to_string(i);
        SeedSubscription(s, sid, 100 + n);
        agent.subscriptions.push_back(sid);
      }
      agents_.push_back(agent);
    }
    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");
  }

  struct Agent {
    std::string sid, token;
    std::vector<std::string> subscriptions;
  };

  std::string WriteConfig(int index, int port) {
    return WriteServerConfig(dir_, index, port, store_->Config(), redis_->Port());
  }

  std::unique_ptr<Process> StartServer(int index) { return StartServerProcess(dir_, configs_[index], ports_[index]); }

  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<AppendOnlyRedis> redis_;
  std::vector<Agent> agents_;
  std::vector<int> ports_;
  std::vector<std::string> configs_;
};

TEST_F(TrafficConservationTest, EveryAcceptedByteReachesTheHourBucketsExactlyOnce) {
  for (int i = 0; i < 2; ++i) {
    ports_.push_back(FreePort());
    configs_.push_back(WriteConfig(i, ports_.back()));
  }
  std::vector<std::unique_ptr<Process>> servers;
  for (int i = 0; i < 2; ++i) servers.push_back(StartServer(i));
  ASSERT_FALSE(HasFailure());

  std::atomic<bool> stop{false};
  std::atomic<long long> accepted_up{0}, accepted_down{0};
  std::atomic<long long> accepted_reports{0}, refused_reports{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAgentThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<unsigned long long>(t) * 7919 + 1);
      const Agent& agent = agents_[t % kNodes];
      for (int n = 0; !stop.load() && n < 100000; ++n) {
        json items = json::array();
        long long up = 0, down = 0;
        for (int i = 0; i < kItemsPerReport; ++i) {
          const long long u = static_cast<long long>(rng() % 1000000), d = static_cast<long long>(rng() % 1000000);
          items.push_back({{"subscription_id", agent.subscriptions[rng() % agent.subscriptions.size()]},
                           {"upload", u},
                           {"download", d}});
          up += u;
          down += d;
        }
        const int server = static_cast<int>(rng() % 2);
        try {
          const auto r =
              SendRequest(static_cast<std::uint16_t>(ports_[server]), "POST", "/agents/" + agent.sid + "/traffic",
                          items.dump(), {{"X-Node-Token", agent.token}, {"Content-Type", "application/json"}});
          if (r.status == 200) {
            accepted_up += up;
            accepted_down += down;
            ++accepted_reports;
          } else {
            ++refused_reports;
          }
        } catch (...) {
          ++refused_reports;  // the server was down: the agent keeps its counts
          std::this_thread::sleep_for(milliseconds(20));
        }
      }
    });
  }

  std::this_thread::sleep_for(seconds(4));
  servers[0]->Signal(SIGTERM);
  EXPECT_EQ(servers[0]->Wait(seconds(60)), 0) << servers[0]->Err();
  servers[0] = StartServer(0);
  std::this_thread::sleep_for(seconds(3));
  redis_->Restart();
  std::this_thread::sleep_for(seconds(4));
  stop = true;
  for (auto& th : threads) th.join();

  for (auto& s : servers) s->Signal(SIGTERM);
  for (auto& s : servers) EXPECT_EQ(s->Wait(seconds(60)), 0) << s->Err();

  EXPECT_GT(accepted_reports.load(), 50);
  const auto [up, down] = HourBucketTotals(redis_->Config());
  EXPECT_EQ(up, accepted_up.load());
  EXPECT_EQ(down, accepted_down.load());
  std::cout << "accepted " << accepted_reports.load() << " reports, refused " << refused_reports.load() << "\n";
}

}  // namespace
}  // namespace tavok::testing
