// Node status reports arrive every few seconds per node: the use case's
// database steps (the contact write, the stored-address read) run once per
// interval per node, and the websocket's handler stores many nodes'
// reports in one write.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/agents/node_status_handler.hpp"
#include "internal/application/node/usecases/report_node_status_use_case.hpp"
#include "internal/shared/logger/record_limit.hpp"
#include "internal/shared/utils/task_lane.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/node_agent_fakes.hpp"

namespace tavok {
namespace {

using application::node::NodeStatusWrite;
using application::node::ReportNodeStatusCommand;
using application::node::ReportNodeStatusUseCase;
using namespace std::chrono_literals;

// Records what each write held; fails while `fail` is set.
class RecordingStatusStore final : public application::node::NodeSystemStatusUpdater {
 public:
  void UpdateSystemStatuses(const shared::Context&, std::span<const NodeStatusWrite> statuses) override {
    std::lock_guard lock(mu);
    if (fail) throw std::runtime_error("redis is away");
    std::vector<std::pair<std::uint64_t, double>> batch;
    for (const auto& s : statuses) batch.emplace_back(s.NodeID, s.Status->CPUPercent);
    writes.push_back(std::move(batch));
  }
  std::mutex mu;
  bool fail = false;
  std::vector<std::vector<std::pair<std::uint64_t, double>>> writes;
};

ReportNodeStatusCommand Report(std::uint64_t node, std::string ipv4, double cpu = 1) {
  ReportNodeStatusCommand cmd;
  cmd.NodeID = node;
  cmd.Status.PublicIPv4 = std::move(ipv4);
  cmd.Status.AgentVersion = "2.1.0";
  cmd.Status.CPUPercent = cpu;
  return cmd;
}

class ReportNodeStatusTest : public ::testing::Test {
 protected:
  testing::ManualClock clock_{shared::Instant(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1))};
  std::shared_ptr<RecordingStatusStore> store_ = std::make_shared<RecordingStatusStore>();
  std::shared_ptr<testing::FakeNodeStore> nodes_ = std::make_shared<testing::FakeNodeStore>();
  std::shared_ptr<testing::RecordingAddressNotifier> notifier_ = std::make_shared<testing::RecordingAddressNotifier>();
  std::shared_ptr<shared::utils::TaskLane> tasks_ =
      shared::utils::TaskLane::OnOwnPool("test-task", 1, testing::QuietLogger());
  ReportNodeStatusUseCase uc_{store_,
                              nodes_,
                              nodes_,
                              notifier_,
                              tasks_,
                              testing::QuietLogger(),
                              testing::UnlimitedRecords<application::common::AgentRecordLimit>(testing::QuietLogger())};
  shared::Context ctx_ = shared::Context::Background();

  // Contact writes and stored-address reads so far.
  std::pair<std::size_t, int> Reads() {
    std::lock_guard lock(nodes_->mu);
    return {nodes_->last_seen.size(), nodes_->address_reads};
  }
};

TEST_F(ReportNodeStatusTest, TheDatabaseIsAskedOncePerIntervalPerNode) {
  struct Step {
    const char* what;
    std::chrono::seconds advance;
    const char* ipv4;
    std::size_t contacts;  // written so far
    int reads;             // stored addresses read so far
  };
  const Step steps[] = {
      {"first report", 0s, "203.0.113.9", 1, 1},
      {"4 s later, same address", 4s, "203.0.113.9", 1, 1},
      {"another address: read at once", 4s, "203.0.113.10", 1, 2},
      {"that address again", 4s, "203.0.113.10", 1, 2},
      {"just before the interval", 107s, "203.0.113.10", 1, 2},
      {"the contact's interval has passed", 2s, "203.0.113.10", 2, 2},
      {"and then the addresses'", 8s, "203.0.113.10", 2, 3},
  };
  for (const Step& s : steps) {
    clock_.Advance(s.advance);
    uc_.Execute(ctx_, Report(7, s.ipv4));
    EXPECT_EQ(Reads(), std::make_pair(s.contacts, s.reads)) << s.what;
  }
  // Every report was stored, whatever the database steps skipped.
  EXPECT_EQ(store_->writes.size(), std::size(steps));
  // Another node has its own interval.
  uc_.Execute(ctx_, Report(8, "198.51.100.8"));
  EXPECT_EQ(Reads(), std::make_pair(std::size_t{3}, 4));
}

TEST_F(ReportNodeStatusTest, AFailedContactWriteIsTriedAgainWithTheNextReport) {
  nodes_->fail_last_seen = true;
  uc_.Execute(ctx_, Report(7, ""));
  nodes_->fail_last_seen = false;
  clock_.Advance(4s);
  uc_.Execute(ctx_, Report(7, ""));
  ASSERT_EQ(nodes_->last_seen.size(), 1u);
  clock_.Advance(4s);
  uc_.Execute(ctx_, Report(7, ""));
  EXPECT_EQ(nodes_->last_seen.size(), 1u);
}

TEST_F(ReportNodeStatusTest, AStoredAddressChangedElsewhereIsSeenWithinTheInterval) {
  uc_.Execute(ctx_, Report(7, "203.0.113.9"));  // nothing stored: a first report
  {
    std::lock_guard lock(nodes_->mu);
    nodes_->stored_ips[7] = {"198.51.100.1", ""};
  }
  clock_.Advance(60s);
  uc_.Execute(ctx_, Report(7, "203.0.113.9"));
  EXPECT_TRUE(notifier_->notified.empty());
  clock_.Advance(61s);
  uc_.Execute(ctx_, Report(7, "203.0.113.9"));
  ASSERT_TRUE(notifier_->WaitFor(1, 5s));
  EXPECT_EQ(notifier_->notified, std::vector<std::uint64_t>{7});
}

// A batch is stored in one write, which the database never holds up: the
// node rows are each report's follow-up, asked for apart.
TEST_F(ReportNodeStatusTest, ABatchIsStoredInOneWriteAndTouchesNoNodeRow) {
  store_->fail = true;
  std::vector<ReportNodeStatusCommand> batch{Report(1, "203.0.113.1"), Report(0, "203.0.113.0"),
                                             Report(2, "203.0.113.2")};
  EXPECT_THROW(uc_.StoreAll(ctx_, batch), std::exception);
  store_->fail = false;
  uc_.StoreAll(ctx_, batch);
  using Batch = std::vector<std::pair<std::uint64_t, double>>;
  EXPECT_EQ(store_->writes, (std::vector<Batch>{{{1, 1}, {2, 1}}})) << "the report without a node is dropped";
  EXPECT_EQ(Reads(), std::make_pair(std::size_t{0}, 0));
  for (const auto& cmd : batch) uc_.FollowUp(ctx_, cmd);
  EXPECT_EQ(Reads(), std::make_pair(std::size_t{2}, 2));
}

// Holds the first write until released, and records every batch; its
// follow-ups (the node rows) are held while `stalled` is set, as a stalled
// database holds them, and recorded.
class GatedReports final : public application::node::ReportNodeStatusExecutor {
 public:
  void Execute(const shared::Context&, const ReportNodeStatusCommand&) override {}
  void StoreStatus(const shared::Context&, ReportNodeStatusCommand&) override {}
  void FollowUp(const shared::Context&, const ReportNodeStatusCommand& cmd) override {
    std::unique_lock lock(mu);
    ++follow_ups_started;
    cv.notify_all();
    cv.wait(lock, [&] { return !stalled; });
    follow_ups.emplace_back(cmd.NodeID, cmd.Status.CPUPercent);
  }
  void StoreAll(const shared::Context&, std::vector<ReportNodeStatusCommand>& cmds) override {
    std::unique_lock lock(mu);
    std::vector<std::pair<std::uint64_t, double>> batch;
    for (const auto& c : cmds) batch.emplace_back(c.NodeID, c.Status.CPUPercent);
    batches.push_back(std::move(batch));
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    if (fail_next) {
      fail_next = false;
      throw std::runtime_error("redis is away");
    }
  }
  void WaitForBatches(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return batches.size() >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Stall(bool on) {
    std::lock_guard lock(mu);
    stalled = on;
    cv.notify_all();
  }
  bool WaitForFollowUpsStarted(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return follow_ups_started >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool fail_next = false;
  bool stalled = false;
  int follow_ups_started = 0;
  std::vector<std::vector<std::pair<std::uint64_t, double>>> batches;
  std::vector<std::pair<std::uint64_t, double>> follow_ups;
};

std::shared_ptr<shared::utils::TaskLane> FollowUpLane(const shared::logger::LoggerPtr& log) {
  return shared::utils::TaskLane::OnOwnPool("node-contact", 1, log);
}

TEST(NodeStatusHandlerTest, ReportsThatArriveDuringAStoreGoInOneWriteNewestPerNode) {
  auto reports = std::make_shared<GatedReports>();
  testing::LogCapture logs;
  application::agents::NodeStatusHandler handler(reports, logs.Logger(),
                                                 shared::utils::TaskLane::OnOwnPool("node-status", 1, logs.Logger()),
                                                 FollowUpLane(logs.Logger()), testing::UnlimitedRecords(logs.Logger()));
  reports->fail_next = true;
  handler.HandleStatus(1, {{"cpu_percent", 1}});
  reports->WaitForBatches(1);  // the first store is under way, and held
  handler.HandleStatus(2, {{"cpu_percent", 2}});
  handler.HandleStatus(3, {{"cpu_percent", 3}});
  handler.HandleStatus(2, {{"cpu_percent", 22}});
  handler.HandleStatus(4, {{"cpu_percent", "not a number"}});  // refused alone
  reports->Open();
  handler.WaitIdle();
  using Batch = std::vector<std::pair<std::uint64_t, double>>;
  EXPECT_EQ(reports->batches, (std::vector<Batch>{{{1, 1}}, {{2, 22}, {3, 3}}}));
  // The failed store is logged once, and the reports after it are stored;
  // only what was stored is followed up.
  EXPECT_EQ(logs.WithMessage("failed to update node agent status via websocket").size(), 1u);
  EXPECT_EQ(logs.WithMessage("failed to parse node status data").size(), 1u);
  std::sort(reports->follow_ups.begin(), reports->follow_ups.end());
  EXPECT_EQ(reports->follow_ups, (Batch{{2, 22}, {3, 3}}));
}

// The node rows wait on the database, the statuses do not: while every
// follow-up is held (a stalled database), reports go on being stored, and
// what waits to follow up is the newest stored report per node.
TEST(NodeStatusHandlerTest, AStalledNodeRowHoldsUpNoStatusAndKeepsOneReportPerNode) {
  using application::agents::NodeStatusHandler;
  auto reports = std::make_shared<GatedReports>();
  reports->Open();
  reports->Stall(true);
  testing::LogCapture logs;
  NodeStatusHandler handler(reports, logs.Logger(), shared::utils::TaskLane::OnOwnPool("node-status", 1, logs.Logger()),
                            FollowUpLane(logs.Logger()), testing::UnlimitedRecords(logs.Logger()));
  handler.HandleStatus(1, {{"cpu_percent", 1}});
  ASSERT_TRUE(reports->WaitForFollowUpsStarted(1)) << "the first follow-up is under way, and held";
  using Batch = std::vector<std::pair<std::uint64_t, double>>;
  // What was stored, in order, whichever batches it went in.
  const auto stored = [&] {
    std::lock_guard lock(reports->mu);
    Batch all;
    for (const auto& b : reports->batches) all.insert(all.end(), b.begin(), b.end());
    return all;
  };
  for (int round = 2; round <= 4; ++round) {
    const std::size_t before = stored().size();
    handler.HandleStatus(1, {{"cpu_percent", round}});
    handler.HandleStatus(2, {{"cpu_percent", 10 * round}});
    EXPECT_TRUE(testing::Eventually([&] { return stored().size() == before + 2; }, 5s))
        << "round " << round << " was stored while the node rows were held";
  }
  EXPECT_EQ(stored(), (Batch{{1, 1}, {1, 2}, {2, 20}, {1, 3}, {2, 30}, {1, 4}, {2, 40}}));
  reports->Stall(false);
  handler.WaitIdle();
  // Rounds 2 and 3 waited behind the held one and were followed up as one,
  // the newer report each; round 4's hand-over may come just after the
  // stall ends, and then follows on its own.
  const Batch& follow_ups = reports->follow_ups;
  Batch coalesced{{1, 1}, {1, 4}, {2, 40}}, apart{{1, 1}, {1, 3}, {2, 30}, {1, 4}, {2, 40}};
  Batch got = follow_ups;
  std::sort(got.begin() + 1, got.end());
  EXPECT_TRUE(got == coalesced || got == apart) << ::testing::PrintToString(follow_ups);
}

// More nodes wait than one store takes: the first kMaxBatch go in arrival
// order, a newer report of a waiting node takes its place in line, and a
// node whose report is being stored waits behind the others.
TEST(NodeStatusHandlerTest, AQueueLongerThanABatchIsStoredInOrderNewestPerNode) {
  using application::agents::NodeStatusHandler;
  auto reports = std::make_shared<GatedReports>();
  testing::LogCapture logs;
  NodeStatusHandler handler(reports, logs.Logger(), shared::utils::TaskLane::OnOwnPool("node-status", 1, logs.Logger()),
                            FollowUpLane(logs.Logger()), testing::UnlimitedRecords(logs.Logger()));
  const std::uint64_t busy = 100000;
  handler.HandleStatus(busy, {{"cpu_percent", 0}});
  reports->WaitForBatches(1);
  const std::uint64_t n = NodeStatusHandler::kMaxBatch + 88;
  for (std::uint64_t id = 1; id <= n; ++id) handler.HandleStatus(id, {{"cpu_percent", id}});
  handler.HandleStatus(5, {{"cpu_percent", 55}});
  handler.HandleStatus(busy, {{"cpu_percent", 1}});
  reports->Open();
  handler.WaitIdle();

  using Batch = std::vector<std::pair<std::uint64_t, double>>;
  Batch first, second;
  for (std::uint64_t id = 1; id <= NodeStatusHandler::kMaxBatch; ++id) {
    first.emplace_back(id, id == 5 ? 55.0 : static_cast<double>(id));
  }
  for (std::uint64_t id = NodeStatusHandler::kMaxBatch + 1; id <= n; ++id) {
    second.emplace_back(id, static_cast<double>(id));
  }
  second.emplace_back(busy, 1.0);
  ASSERT_EQ(reports->batches.size(), 3u);
  EXPECT_EQ(reports->batches[0], (Batch{{busy, 0.0}}));
  EXPECT_EQ(reports->batches[1], first);
  EXPECT_EQ(reports->batches[2], second);
}

// While Redis is away every store fails. The use case and its store leave
// the record to the handler, where the failure is answered: one record at
// once, then the rest of the minute as one record with the statuses not
// stored.
TEST(NodeStatusHandlerTest, StoresThatFailAreOneRecordAMinute) {
  testing::LogCapture logs;
  auto store = std::make_shared<RecordingStatusStore>();
  store->fail = true;
  auto nodes = std::make_shared<testing::FakeNodeStore>();
  auto uc = std::make_shared<ReportNodeStatusUseCase>(
      store, nodes, nodes, std::make_shared<testing::RecordingAddressNotifier>(),
      shared::utils::TaskLane::OnOwnPool("test-task", 1, logs.Logger()), logs.Logger(),
      testing::UnlimitedRecords<application::common::AgentRecordLimit>(logs.Logger()));
  auto records = std::make_shared<shared::logger::RecordLimit>(logs.Logger());
  application::agents::NodeStatusHandler handler(uc, logs.Logger(),
                                                 shared::utils::TaskLane::OnOwnPool("node-status", 1, logs.Logger()),
                                                 FollowUpLane(logs.Logger()), records);
  for (std::uint64_t node = 1; node <= 5; ++node) {
    handler.HandleStatus(node, {{"cpu_percent", 1}});
    handler.WaitIdle();
  }
  records->FlushAll();
  std::vector<nlohmann::json> failures;
  for (auto& r : logs.Records()) {
    if (r.value("level", "") == "WARN" || r.value("level", "") == "ERROR") failures.push_back(std::move(r));
  }
  ASSERT_EQ(failures.size(), 2u) << nlohmann::json(failures).dump();
  for (const auto& r : failures) EXPECT_EQ(r.value("msg", ""), "failed to update node agent status via websocket");
  EXPECT_EQ(failures[0].value("node_id", 0), 1);
  EXPECT_NE(failures[0].value("error", "").find("redis is away"), std::string::npos) << failures[0].dump();
  EXPECT_EQ(failures[1].value("repeated", 0), 4);
  EXPECT_EQ(failures[1].value("node_count", 0), 4);
  EXPECT_EQ(failures[1].value("node_id", 0), 5);
}

// A node whose agent sends a status we cannot read sends it on every
// report: one record at once per node, the rest of the minute as one
// record with the count and the last error, and the node's next good
// report is stored as usual.
TEST(NodeStatusHandlerTest, UnreadableReportsAreRecordedOnceAMinutePerNode) {
  auto reports = std::make_shared<GatedReports>();
  reports->Open();
  testing::LogCapture logs;
  auto records = std::make_shared<shared::logger::RecordLimit>(logs.Logger());
  application::agents::NodeStatusHandler handler(reports, logs.Logger(),
                                                 shared::utils::TaskLane::OnOwnPool("node-status", 1, logs.Logger()),
                                                 FollowUpLane(logs.Logger()), records);
  for (int i = 0; i < 30; ++i) handler.HandleStatus(1, {{"cpu_percent", "busy " + std::to_string(i)}});
  handler.HandleStatus(2, nlohmann::json::array());
  handler.HandleStatus(1, {{"cpu_percent", 7}});
  handler.WaitIdle();
  records->FlushAll();

  std::vector<nlohmann::json> failures;
  for (auto& r : logs.Records()) {
    if (r.value("level", "") == "WARN" || r.value("level", "") == "ERROR") failures.push_back(std::move(r));
  }
  ASSERT_EQ(failures.size(), 3u) << nlohmann::json(failures).dump();
  for (const auto& r : failures) EXPECT_EQ(r.value("msg", ""), "failed to parse node status data") << r.dump();
  std::map<std::uint64_t, std::vector<nlohmann::json>> by_node;
  for (const auto& r : failures) by_node[r.value("node_id", std::uint64_t{0})].push_back(r);
  ASSERT_EQ(by_node[1].size(), 2u);
  EXPECT_EQ(by_node[1][0].count("repeated"), 0u) << "the first is written at once, with its details";
  EXPECT_EQ(by_node[1][1].value("repeated", 0), 29);
  EXPECT_NE(by_node[1][1].value("error", "").find("cpu_percent"), std::string::npos) << by_node[1][1].dump();
  EXPECT_EQ(by_node[2].size(), 1u);
  using Batch = std::vector<std::pair<std::uint64_t, double>>;
  EXPECT_EQ(reports->batches, (std::vector<Batch>{{{1, 7}}}));
}

}  // namespace
}  // namespace tavok
