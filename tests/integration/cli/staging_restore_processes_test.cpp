// Two `tavok server` processes on one database and a Redis of the test's
// own, as fresh as after an install or a restart without its files: the
// staging's active set, which lists what the flushes move, has no mark
// until it is known to list every staged pair, and while it lacks it no
// subscription's staged sum can be kept, so every quota check would count
// its pairs one by one. The processes restore it at start and whenever a
// read finds it without its mark, not at the first flush two minutes on.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/traffic_keys.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/server_processes.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
using nlohmann::json;
namespace cache = infrastructure::cache;

constexpr char kNode[] = "node_RESTOREAHEADx";
constexpr char kNodeToken[] = "restore-ahead-agent";
constexpr char kSubscription[] = "sub_restoreahead";

class StagingRestoreProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("restoreahead");
    store_ = std::make_unique<MigratedDatabase>("restoreahead");
    soci::session s(soci::mysql, SociConnectString(store_->Config()));
    s << "INSERT INTO plans (sid, name, slug, plan_type, status, created_at, updated_at) VALUES "
         "('plan_restoreahead', 'Ahead', 'ahead', 'node', 'active', NOW(6), NOW(6))";
    const std::uint64_t plan = LastID(s);
    node_ = SeedNode(s, kNode, kNodeToken, {SeedResourceGroup(s, plan)});
    subscription_ = SeedSubscription(s, kSubscription, plan);
    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");
    client_ = cache::RedisClient::New(redis_->Config());
    for (int i = 0; i < 2; ++i) {
      ports_[i] = FreePort();
      servers_[i] =
          StartServerProcess(dir_, WriteServerConfig(dir_, i, ports_[i], store_->Config(), redis_->Port()), ports_[i]);
      ASSERT_FALSE(HasFailure());
    }
  }
  void TearDown() override {
    for (auto& s : servers_) {
      if (s && s->Running()) s->Signal(SIGTERM);
    }
  }

  cache::Reply Do(const cache::Command& command) { return client_->Do(shared::Context::Background(), command); }
  bool Marked(const std::string& set) { return Do({"SISMEMBER", set, "whole"}).AsInteger() == 1; }
  // The node's REST report of `upload` bytes to a process; its quota check
  // (a read of the staged sum) follows within a second.
  void Report(int process, long long upload) {
    const auto r =
        SendRequest(static_cast<std::uint16_t>(ports_[process]), "POST", std::string("/agents/") + kNode + "/traffic",
                    json::array({{{"subscription_id", kSubscription}, {"upload", upload}, {"download", 0}}}).dump(),
                    {{"X-Node-Token", kNodeToken}, {"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<AppendOnlyRedis> redis_;
  std::shared_ptr<cache::RedisClient> client_;
  int ports_[2] = {0, 0};
  std::unique_ptr<Process> servers_[2];
  std::uint64_t node_ = 0, subscription_ = 0;
};

// Rows: the fresh Redis both processes started on; the set lost while they
// run with the subscription's index, staged sum and due set, deleted or
// replaced by a value of another kind, its pair staged before the loss
// (with bytes not yet moved). After a report to one
// process, within seconds: the set carries its mark and lists the pair,
// and after the next report the subscription's index is marked and its
// staged sum kept, holding every byte staged. No flush has run (the first
// comes 120 s after start): no hour bucket holds a byte.
TEST_F(StagingRestoreProcessesTest, TheActiveSetCarriesItsMarkWithinSecondsOfTheFirstStaging) {
  const std::string active(cache::kStagingActiveSet);
  const std::string pair = cache::StagingKey(node_, subscription_);
  const std::string index = cache::StagingIndexKey(subscription_);
  const std::string sum = cache::StagedSumKey(subscription_);
  // A kept staged sum is read without the set: the reads meet the set only
  // once the sum is lost with it.
  const auto lose = [&](bool foreign) {
    for (const auto& key : {active, index, sum, cache::StagedDueKey(subscription_)}) Do({"DEL", key});
    if (foreign) Do({"SET", active, "another kind"});
  };
  struct Row {
    const char* name;
    std::function<void()> lose;
  };
  const std::vector<Row> rows = {
      {"a fresh Redis", [] {}},
      {"deleted while the processes run", [&] { lose(false); }},
      {"of another kind while the processes run", [&] { lose(true); }},
  };
  long long staged = 0;
  int process = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.lose();
    // The node's pair is the set's first member again (or, on the fresh
    // Redis, its first ever).
    Report(process, 1000);
    staged += 1000;
    EXPECT_TRUE(Eventually([&] { return Marked(active); }, seconds(5))) << "left for the first flush";
    EXPECT_EQ(Do({"SISMEMBER", active, pair}).AsInteger(), 1);

    Report(1 - process, 1);
    staged += 1;
    EXPECT_TRUE(Eventually([&] { return Marked(index); }, seconds(5))) << "the index not made whole";
    EXPECT_TRUE(Eventually(
        [&] {
          const auto kept = Do({"HGET", sum, "upload"}).AsOptionalString();
          return kept && *kept == std::to_string(staged);
        },
        seconds(5)))
        << "the staged sum not kept whole";
    EXPECT_EQ(HourBucketTotals(redis_->Config()), (std::pair<long long, long long>{0, 0})) << "a flush ran";
    process = 1 - process;
  }
}

}  // namespace
}  // namespace tavok::testing
