#include "internal/application/adminhub/node_status_querier.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "tests/support/errors.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::application::adminhub {
namespace {

using namespace std::chrono_literals;

struct FakeIdentities : NodeIdentitySource {
  std::vector<NodeIdentity> GetAllIdentities(const shared::Context&) override {
    ++loads;
    if (fail) throw std::runtime_error("db down");
    return nodes;
  }
  std::vector<NodeIdentity> nodes{{1, "node_a", "Alpha"}, {2, "node_b", "Beta"}, {3, "node_c", "Gamma"}};
  int loads = 0;
  bool fail = false;
};

// Node 3 has not reported: its status hash has expired.
struct FakeStatuses : NodeStatusReader {
  std::map<std::uint64_t, std::string> GetStatusJSON(const shared::Context&,
                                                     const std::vector<std::uint64_t>& ids) override {
    asked.push_back(ids);
    std::map<std::uint64_t, std::string> out;
    for (auto id : ids) {
      if (id != 3) out[id] = "{\"cpu_percent\":" + std::to_string(id) + "}";
    }
    return out;
  }
  std::vector<std::vector<std::uint64_t>> asked;
};

class NodeStatusQuerierTest : public ::testing::Test {
 protected:
  testing::ManualClock clock_{shared::Instant{} + std::chrono::hours(24 * 20000)};
  std::shared_ptr<FakeIdentities> nodes_ = std::make_shared<FakeIdentities>();
  std::shared_ptr<FakeStatuses> statuses_ = std::make_shared<FakeStatuses>();
  NodeStatusQuerierAdapter querier_{nodes_, statuses_, testing::QuietLogger()};
};

TEST_F(NodeStatusQuerierTest, AnswersTheNodesThatHaveAStatusBySID) {
  auto all = querier_.GetBatchStatus({});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["node_a"].Name, "Alpha");
  EXPECT_EQ(all["node_b"].StatusJSON, R"({"cpu_percent":2})");

  auto some = querier_.GetBatchStatus({"node_b", "node_c", "node_unknown"});
  EXPECT_EQ(some.size(), 1u);
  EXPECT_EQ(statuses_->asked.back(), (std::vector<std::uint64_t>{2, 3}));

  // Nothing known: no status read at all.
  const auto reads = statuses_->asked.size();
  EXPECT_TRUE(querier_.GetBatchStatus({"node_x", "node_y"}).empty());
  EXPECT_EQ(statuses_->asked.size(), reads);
}

TEST_F(NodeStatusQuerierTest, ALargeFleetIsReadAFewHundredNodesAtATimeAndAnsweredWhole) {
  nodes_->nodes.clear();
  for (std::uint64_t id = 1; id <= 1201; ++id) {
    nodes_->nodes.push_back({id, "node_" + std::to_string(id), "Node " + std::to_string(id)});
  }
  const auto all = querier_.GetBatchStatus({});
  EXPECT_EQ(all.size(), 1200u);  // all but node 3, which has no status
  EXPECT_EQ(all.at("node_1201").StatusJSON, R"({"cpu_percent":1201})");
  std::set<std::uint64_t> asked;
  for (const auto& read : statuses_->asked) {
    EXPECT_LE(read.size(), 500u);
    for (auto id : read) EXPECT_TRUE(asked.insert(id).second) << "node " << id << " read twice";
  }
  EXPECT_EQ(asked.size(), 1201u);
}

TEST_F(NodeStatusQuerierTest, NodeNamesAreReloadedAtMostOnceAMinute) {
  querier_.GetBatchStatus({});
  querier_.GetBatchStatus({});
  EXPECT_EQ(nodes_->loads, 1);
  nodes_->nodes.push_back({4, "node_d", "Delta"});
  clock_.Advance(60s);
  EXPECT_EQ(querier_.GetBatchStatus({"node_d"}).size(), 0u);  // not stale yet: node_d unknown
  clock_.Advance(1ms);
  EXPECT_EQ(querier_.GetBatchStatus({"node_d"}).size(), 1u);
  EXPECT_EQ(nodes_->loads, 2);
}

TEST_F(NodeStatusQuerierTest, AFailedFirstLoadFailsEveryCallUntilOneSucceeds) {
  nodes_->fail = true;
  EXPECT_EQ(testing::ErrorText([&] { querier_.GetBatchStatus({}); }), "db down");
  EXPECT_EQ(testing::ErrorText([&] { querier_.GetBatchStatus({}); }), "db down");
  nodes_->fail = false;
  EXPECT_EQ(querier_.GetBatchStatus({}).size(), 2u);
  EXPECT_EQ(nodes_->loads, 3);
}

}  // namespace
}  // namespace tavok::application::adminhub
