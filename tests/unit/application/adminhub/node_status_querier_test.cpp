/*
 * Exercises the querier that joins node identities with status JSON read by id and hands the pairs
 * to a visitor in SID order. The fixture wires the real adapter to two in-memory fakes: one counts
 * identity loads and can be told to fail, the other logs the ids of every read. Tests call the
 * querier, mostly through Visit, then compare what came out with what the fakes saw. The identity
 * list is kept between calls, and its age is measured on the manual clock.
 */
#include "internal/application/adminhub/node_status_querier.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
    // Counted before the throw, so failed loads count too; the failed-load test relies on this to
    // reach 3.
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
    // Entry i belongs to read i in asked. It is 0 unless a test has pointed visited at its own
    // counter.
    visited_before.push_back(visited ? *visited : 0);
    std::map<std::uint64_t, std::string> out;
    for (auto id : ids) {
      // A missing status is an absent key, not an empty string. The JSON carries the id itself, so
      // a status joined to the wrong node would show.
      if (id != 3) out[id] = "{\"cpu_percent\":" + std::to_string(id) + "}";
    }
    return out;
  }
  std::vector<std::vector<std::uint64_t>> asked;
  const std::size_t* visited = nullptr;  // entries handed on so far, at each read
  std::vector<std::size_t> visited_before;
};

class NodeStatusQuerierTest : public ::testing::Test {
 protected:
  // Declared first, so it is set up before the querier and outlives it.
  testing::ManualClock clock_{shared::Instant{} + std::chrono::hours(24 * 20000)};
  std::shared_ptr<FakeIdentities> nodes_ = std::make_shared<FakeIdentities>();
  std::shared_ptr<FakeStatuses> statuses_ = std::make_shared<FakeStatuses>();
  NodeStatusQuerierAdapter querier_{nodes_, statuses_, testing::QuietLogger()};

  // The entries handed on, in the order they came.
  std::vector<std::pair<std::string, AgentStatusData>> Visit(const std::vector<std::string>& sids) {
    std::vector<std::pair<std::string, AgentStatusData>> out;
    // An empty sids list asks for every known node, not for none.
    querier_.VisitBatchStatus(
        sids, [&](const std::string& sid, const AgentStatusData& data) { out.emplace_back(sid, data); });
    return out;
  }
  static std::vector<std::string> SIDs(const std::vector<std::pair<std::string, AgentStatusData>>& entries) {
    std::vector<std::string> out;
    for (const auto& [sid, data] : entries) out.push_back(sid);
    return out;
  }
};

TEST_F(NodeStatusQuerierTest, AnswersTheNodesThatHaveAStatusBySIDInOrder) {
  // Ids and SIDs are deliberately out of step: SID order is ids 2, 3, 1, so sorting by id would
  // put node_c first and fail.
  nodes_->nodes = {{1, "node_c", "Gamma"}, {2, "node_a", "Alpha"}, {3, "node_b", "Beta"}};
  auto all = Visit({});
  ASSERT_EQ(SIDs(all), (std::vector<std::string>{"node_a", "node_c"}));  // node_b (3) has no status
  EXPECT_EQ(all[0].second.Name, "Alpha");
  EXPECT_EQ(all[0].second.StatusJSON, R"({"cpu_percent":2})");

  // Five names shrink to three ids, as the repeat and the unknown SID are dropped before the read,
  // and to two entries, as id 3 has no status.
  auto some = Visit({"node_c", "node_b", "node_unknown", "node_c", "node_a"});
  EXPECT_EQ(SIDs(some), (std::vector<std::string>{"node_a", "node_c"}));
  EXPECT_EQ(statuses_->asked.back(), (std::vector<std::uint64_t>{2, 3, 1}));  // in SID order, each once

  // Nothing known: no status read at all.
  const auto reads = statuses_->asked.size();
  EXPECT_TRUE(Visit({"node_x", "node_y"}).empty());
  EXPECT_EQ(statuses_->asked.size(), reads);
}

// A snapshot is written while the statuses are read: each batch is handed
// on before the next is read, so the fleet's statuses are never all held.
TEST_F(NodeStatusQuerierTest, ALargeFleetIsReadAFewHundredNodesAtATimeAndHandedOnBatchByBatch) {
  nodes_->nodes.clear();
  // 1201 nodes at 500 a read make three reads: 500, 500 and 201. SIDs sort as text here, so
  // node_10 comes before node_2.
  for (std::uint64_t id = 1; id <= 1201; ++id) {
    nodes_->nodes.push_back({id, "node_" + std::to_string(id), "Node " + std::to_string(id)});
  }
  std::size_t visited = 0;
  statuses_->visited = &visited;
  std::vector<std::string> sids;
  querier_.VisitBatchStatus({}, [&](const std::string& sid, const AgentStatusData& data) {
    ++visited;
    sids.push_back(sid);
    if (sid == "node_1201") {
      EXPECT_EQ(data.StatusJSON, R"({"cpu_percent":1201})");
    }
  });
  EXPECT_EQ(sids.size(), 1200u);  // all but node 3, which has no status
  EXPECT_TRUE(std::is_sorted(sids.begin(), sids.end()));
  EXPECT_EQ(std::adjacent_find(sids.begin(), sids.end()), sids.end());
  std::set<std::uint64_t> asked;
  for (std::size_t i = 0; i < statuses_->asked.size(); ++i) {
    const auto& read = statuses_->asked[i];
    EXPECT_LE(read.size(), 500u);
    if (i > 0) {
      // At least 499 entries must be out before read 1 and 999 before read 2. The one subtracted
      // allows for node 3, which is asked for but never handed on.
      EXPECT_GE(statuses_->visited_before[i], i * 500 - 1) << "read " << i << " before the last was handed on";
    }
    for (auto id : read) EXPECT_TRUE(asked.insert(id).second) << "node " << id << " read twice";
  }
  EXPECT_EQ(statuses_->asked.size(), 3u);
  EXPECT_EQ(asked.size(), 1201u);
}

TEST_F(NodeStatusQuerierTest, NodeNamesAreReloadedAtMostOnceAMinute) {
  Visit({});
  Visit({});
  EXPECT_EQ(nodes_->loads, 1);
  nodes_->nodes.push_back({4, "node_d", "Delta"});
  clock_.Advance(60s);
  EXPECT_EQ(Visit({"node_d"}).size(), 0u);  // not stale yet: node_d unknown
  // The list is now 60.001 s old, just past the limit, so the next call loads again and finds
  // node_d.
  clock_.Advance(1ms);
  EXPECT_EQ(Visit({"node_d"}).size(), 1u);
  EXPECT_EQ(nodes_->loads, 2);
}

TEST_F(NodeStatusQuerierTest, AFailedFirstLoadFailsEveryCallUntilOneSucceeds) {
  nodes_->fail = true;
  // With no earlier list to fall back on, the source's error reaches the caller. The failure is
  // not remembered: every call tries again, which gives two failed loads and one good one.
  EXPECT_EQ(testing::ErrorText([&] { Visit({}); }), "db down");
  EXPECT_EQ(testing::ErrorText([&] { Visit({}); }), "db down");
  nodes_->fail = false;
  EXPECT_EQ(Visit({}).size(), 2u);
  EXPECT_EQ(nodes_->loads, 3);
}

}  // namespace
}  // namespace tavok::application::adminhub
