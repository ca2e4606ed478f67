// Node traffic is conserved end to end: two server processes on one
// database and one Redis (append-only, as production runs it), simulated
// node agents reporting to both, processes stopped, killed and started
// again and Redis restarted while the reports flow. At the end the hour
// buckets hold exactly the bytes the agents were told were accepted.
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
// Longer than the server may take to answer a report (a report waits for
// Redis to come back when its bytes may already be staged), so that every
// answer the server gives is heard.
constexpr auto kAnswerWithin = std::chrono::seconds(20);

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

  // Simulated agents posting reports of kItemsPerReport items to either
  // server until stopped. A report answered 200 is accepted; one answered
  // otherwise was refused (the agent keeps its counts); one whose answer
  // never came (the server died with the request inside) is in doubt.
  struct Load {
    std::atomic<bool> stop{false};
    std::atomic<long long> accepted_up{0}, accepted_down{0}, doubtful_up{0}, doubtful_down{0};
    std::atomic<long long> accepted_reports{0}, refused_reports{0};
    std::vector<std::thread> threads;
  };
  void StartLoad(Load& load) {
    for (int t = 0; t < kAgentThreads; ++t) {
      load.threads.emplace_back([&, t] {
        std::mt19937_64 rng(static_cast<unsigned long long>(t) * 7919 + 1);
        const Agent& agent = agents_[t % kNodes];
        for (int n = 0; !load.stop.load() && n < 100000; ++n) {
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
            const auto r = SendRequest(
                static_cast<std::uint16_t>(ports_[server]), "POST", "/agents/" + agent.sid + "/traffic", items.dump(),
                {{"X-Node-Token", agent.token}, {"Content-Type", "application/json"}}, kAnswerWithin);
            if (r.status == 200) {
              load.accepted_up += up;
              load.accepted_down += down;
              ++load.accepted_reports;
            } else {
              ++load.refused_reports;
            }
          } catch (...) {
            // The server was down, or died with the report inside.
            load.doubtful_up += up;
            load.doubtful_down += down;
            ++load.refused_reports;
            std::this_thread::sleep_for(milliseconds(20));
          }
        }
      });
    }
  }
  void StopLoad(Load& load) {
    load.stop = true;
    for (auto& th : load.threads) th.join();
    std::cout << "accepted " << load.accepted_reports.load() << " reports, refused " << load.refused_reports.load()
              << "\n";
  }
  void StartServers() {
    for (int i = 0; i < 2; ++i) {
      ports_.push_back(FreePort());
      configs_.push_back(WriteConfig(i, ports_.back()));
    }
    for (int i = 0; i < 2; ++i) servers_.push_back(StartServer(i));
  }
  void StopServers() {
    for (auto& s : servers_) s->Signal(SIGTERM);
    for (auto& s : servers_) EXPECT_EQ(s->Wait(seconds(60)), 0) << s->Err();
  }

  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<AppendOnlyRedis> redis_;
  std::vector<Agent> agents_;
  std::vector<int> ports_;
  std::vector<std::string> configs_;
  std::vector<std::unique_ptr<Process>> servers_;
};

TEST_F(TrafficConservationTest, EveryAcceptedByteReachesTheHourBucketsExactlyOnce) {
  StartServers();
  ASSERT_FALSE(HasFailure());
  Load load;
  StartLoad(load);

  std::this_thread::sleep_for(seconds(4));
  servers_[0]->Signal(SIGTERM);
  EXPECT_EQ(servers_[0]->Wait(seconds(60)), 0) << servers_[0]->Err();
  servers_[0] = StartServer(0);
  std::this_thread::sleep_for(seconds(3));
  redis_->Restart();
  std::this_thread::sleep_for(seconds(4));
  StopLoad(load);
  StopServers();

  EXPECT_GT(load.accepted_reports.load(), 50);
  const auto [up, down] = HourBucketTotals(redis_->Config());
  EXPECT_EQ(up, load.accepted_up.load());
  EXPECT_EQ(down, load.accepted_down.load());
}

// A 200 means the bytes are staged in Redis: killing either process at any
// moment loses no acknowledged byte. Reports inside a killed process may
// have been staged without their answer; nothing else is counted.
TEST_F(TrafficConservationTest, AKilledProcessLosesNoAcknowledgedByte) {
  StartServers();
  ASSERT_FALSE(HasFailure());
  Load load;
  StartLoad(load);

  for (int round = 0; round < 4; ++round) {
    std::this_thread::sleep_for(milliseconds(1500));
    const int victim = round % 2;
    servers_[victim]->Signal(SIGKILL);
    servers_[victim]->Wait(seconds(20));
    servers_[victim] = StartServer(victim);
  }
  std::this_thread::sleep_for(seconds(1));
  StopLoad(load);
  StopServers();

  EXPECT_GT(load.accepted_reports.load(), 50);
  const auto [up, down] = HourBucketTotals(redis_->Config());
  EXPECT_GE(up, load.accepted_up.load());
  EXPECT_GE(down, load.accepted_down.load());
  EXPECT_LE(up, load.accepted_up.load() + load.doubtful_up.load());
  EXPECT_LE(down, load.accepted_down.load() + load.doubtful_down.load());
}

}  // namespace
}  // namespace tavok::testing
