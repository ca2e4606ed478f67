// The node agents' one traffic intake, through both of its doors: every
// report judged by the same rules (the case table runs each case through
// the REST report and the websocket event alike), then what only one door
// does: the REST report refuses what nobody can tell about and answers once
// staged; the websocket event is handled off the reader, holds what nobody
// can tell about (bounded) and stages it once the store answers.
#include "internal/application/intake/node_traffic_intake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/application/subscription/services/traffic_limit_check.hpp"
#include "internal/shared/db/db_error.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"

namespace tavok::application::intake {
namespace {

using namespace std::chrono;
using Staged = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>;  // node, sub, up, down
constexpr std::int64_t kNodeCap = std::int64_t{1} << 40;
constexpr std::uint64_t kNode = 77;
// The REST door asks the served memory without a deadline of its own.
constexpr auto kStoreWait = std::chrono::steady_clock::time_point::max();

// The staging: what went in at once and what through the buffer.
struct StagingFake : intake::SubscriptionUsageRecorder {
  void RecordSubscriptionUsage(const shared::Context& ctx, std::uint64_t node, std::uint64_t sub, std::int64_t up,
                               std::int64_t down) override {
    BatchRecordSubscriptionUsage(ctx, node, {{sub, up, down}});
  }
  std::size_t BatchRecordSubscriptionUsage(const shared::Context&, std::uint64_t node,
                                           const std::vector<intake::SubscriptionUsageItem>& items) override {
    std::lock_guard lock(mu);
    if (fail) throw std::runtime_error("staging is down");
    for (const auto& i : items) at_once.emplace_back(node, i.SubscriptionID, i.Upload, i.Download);
    return items.size();
  }
  void BufferSubscriptionUsage(std::uint64_t node, const std::vector<intake::SubscriptionUsageItem>& items) override {
    std::lock_guard lock(mu);
    for (const auto& i : items) buffered.emplace_back(node, i.SubscriptionID, i.Upload, i.Download);
  }
  bool WaitBufferStaged(milliseconds) override {
    {
      std::lock_guard lock(mu);
      staged_at = buffered.size();
    }
    std::this_thread::sleep_for(staging_takes);
    return true;
  }
  std::vector<Staged> Buffered() {
    std::lock_guard lock(mu);
    return buffered;
  }
  std::mutex mu;
  bool fail = false;
  std::vector<Staged> at_once, buffered;
  std::size_t staged_at = 0;      // what was buffered when the last wait for staging began
  milliseconds staging_takes{0};  // how long each wait for staging lasts
};

// The subscriptions node 77 serves, by public id; while `away`, every name
// the node's list lacks is unknown.
struct ServedFake : node::ServedSubscriptions {
  node::ServedResolution Resolve(const shared::Context&, std::uint64_t, const std::vector<std::string>& sids) override {
    std::lock_guard lock(mu);
    ++calls;
    node::ServedResolution out;
    for (const auto& s : sids) {
      if (auto it = known.find(s); it != known.end()) {
        out.IDs[s] = it->second;
      } else if (away) {
        out.Unknown.push_back(s);
      }
    }
    return out;
  }
  std::mutex mu;
  std::map<std::string, std::uint64_t> known{{"sub_A", 1}, {"sub_B", 2}};
  bool away = false;
  int calls = 0;
};

struct QuotaChecksFake : subscription::TrafficLimitCheck {
  explicit QuotaChecksFake(std::shared_ptr<StagingFake> s) : staging(std::move(s)) {}
  void CheckAndEnforceTrafficLimit(const shared::Context&, std::uint64_t id) const override {
    std::lock_guard lock(mu);
    checked.push_back(id);
    staged_before_check = staging->staged_at;
  }
  void CheckAndEnforceForwardTrafficLimit(const shared::Context&, std::uint64_t) const override {}
  std::vector<std::uint64_t> Checked() const {
    std::lock_guard lock(mu);
    return checked;
  }
  std::shared_ptr<StagingFake> staging;
  mutable std::mutex mu;
  mutable std::vector<std::uint64_t> checked;
  mutable std::size_t staged_before_check = 0;
};

// One intake over fakes; the clock is the test's.
struct NodeIntakeRig {
  // limited: the repeated warnings go through a record limit on the rig's
  // clock.
  explicit NodeIntakeRig(bool limited = false) {
    NodeTrafficIntake::Options o;
    o.Queue.held_per_agent = 3;
    o.Queue.held_for = minutes(5);
    o.Queue.clock = [this] { return now.load(); };
    records =
        limited ? std::make_shared<common::AgentRecordLimit>(
                      logs.Logger(), common::AgentRecordLimit::Options{minutes(1), 100, [this] { return now.load(); }})
                : testing::UnlimitedAgentRecords(logs.Logger());
    o.Records = records;
    intake = std::make_unique<NodeTrafficIntake>(
        served, staging, quota, logs.Logger(), shared::utils::TaskLane::OnOwnPool("node-intake", 2, logs.Logger()), o);
  }
  void Send(std::vector<ReportedTraffic> items) {
    intake->Accept(kNode, std::move(items));
    intake->WaitIdle();
  }
  void Retry() {
    intake->RetryHeld();
    intake->WaitIdle();
  }
  void Away(bool away) {
    std::lock_guard lock(served->mu);
    served->away = away;
  }
  void Serve(const std::string& sid, std::uint64_t id) {
    std::lock_guard lock(served->mu);
    served->known[sid] = id;
  }
  std::vector<nlohmann::json> Dropped() const { return logs.WithMessage("held traffic dropped"); }

  std::atomic<steady_clock::time_point> now{steady_clock::time_point() + hours(1)};
  testing::LogCapture logs;
  std::shared_ptr<StagingFake> staging = std::make_shared<StagingFake>();
  std::shared_ptr<ServedFake> served = std::make_shared<ServedFake>();
  std::shared_ptr<QuotaChecksFake> quota = std::make_shared<QuotaChecksFake>(staging);
  std::shared_ptr<common::AgentRecordLimit> records;
  std::unique_ptr<NodeTrafficIntake> intake;
};

// `n` items of 2^30 bytes up and 1 down for one subscription.
std::vector<ReportedTraffic> ManyItems(const std::string& sid, int n) {
  return std::vector<ReportedTraffic>(static_cast<std::size_t>(n), ReportedTraffic{sid, std::int64_t{1} << 30, 1});
}

// Every rule of a report, through both doors: what is charged (summed per
// subscription), the reason an item is refused, and the quota check of
// each subscription charged (once, after its traffic was staged).
TEST(NodeTrafficIntakeRules, EachCaseIsJudgedAlikeThroughBothDoors) {
  struct Case {
    const char* name;
    std::vector<ReportedTraffic> items;
    std::vector<Staged> charged;
    std::vector<std::string> refusals;  // the warnings that say why, once each
  };
  const std::string negative = "negative traffic rejected", excessive = "excessive traffic rejected",
                    invalid = "skipping subscription usage with invalid subscription SID",
                    stranger = "skipping traffic of subscriptions the node does not serve";
  const std::vector<Case> cases = {
      {"a subscription the node serves", {{"sub_A", 100, 200}}, {{kNode, 1, 100, 200}}, {}},
      {"items of one subscription add up", {{"sub_A", 10, 0}, {"sub_A", 5, 5}}, {{kNode, 1, 15, 5}}, {}},
      {"exactly 2^40 each way", {{"sub_A", kNodeCap, kNodeCap}}, {{kNode, 1, kNodeCap, kNodeCap}}, {}},
      {"a negative upload", {{"sub_A", -1, 5}}, {}, {negative}},
      {"a negative download", {{"sub_A", 5, -1}}, {}, {negative}},
      {"an upload over 2^40", {{"sub_A", kNodeCap + 1, 0}}, {}, {excessive}},
      {"a download over 2^40", {{"sub_A", 0, kNodeCap + 1}}, {}, {excessive}},
      // The cap holds what a report carries for one subscription, however
      // many items it is split into.
      {"items of one subscription over 2^40 together", {{"sub_A", kNodeCap, 5}, {"sub_A", 1, 5}}, {}, {excessive}},
      {"1,024 items of 2^30: exactly 2^40", ManyItems("sub_A", 1024), {{kNode, 1, kNodeCap, 1024}}, {}},
      {"1,025 items of 2^30", ManyItems("sub_A", 1025), {}, {excessive}},
      {"the cap is each subscription's",
       {{"sub_A", kNodeCap, 0}, {"sub_B", kNodeCap, 0}},
       {{kNode, 1, kNodeCap, 0}, {kNode, 2, kNodeCap, 0}},
       {}},
      {"nothing either way", {{"sub_A", 0, 0}}, {}, {}},
      {"an id of another kind", {{"usr_123456789012", 1, 1}}, {}, {invalid}},
      {"an empty id", {{"", 1, 1}}, {}, {invalid}},
      {"an id longer than any public id", {{"sub_" + std::string(100, 'x'), 1, 1}}, {}, {invalid}},
      {"a subscription the node does not serve", {{"sub_S", 1, 1}}, {}, {stranger}},
      {"each item on its own, each subscription's cap its own",
       {{"sub_A", 100, 200},
        {"sub_S", 1, 1},
        {"sub_A", 0, 0},
        {"sub_B", -1, 5},
        {"sub_C", kNodeCap + 1, 0},
        {"sub_B", 7, 8},
        {"", 9, 9}},
       {{kNode, 1, 100, 200}, {kNode, 2, 7, 8}},
       {stranger, negative, excessive, invalid}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> subscriptions;
    for (const auto& s : c.charged) subscriptions.push_back(std::get<1>(s));
    for (const bool rest : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (rest ? ", REST" : ", websocket"));
      NodeIntakeRig rig;
      if (rest) {
        intake::ReportSubscriptionUsageResult result;
        EXPECT_EQ(testing::Outcome(
                      [&] { result = rig.intake->Execute(shared::Context::Background(), kNode, c.items, kStoreWait); }),
                  "ok");
        EXPECT_EQ(result.SubscriptionsUpdated, static_cast<std::int64_t>(c.charged.size()));
        EXPECT_EQ(rig.staging->at_once, c.charged);
        EXPECT_TRUE(rig.staging->buffered.empty());
      } else {
        rig.Send(c.items);
        EXPECT_EQ(rig.staging->Buffered(), c.charged);
        EXPECT_TRUE(rig.staging->at_once.empty());
        if (!c.charged.empty()) {
          EXPECT_EQ(rig.quota->staged_before_check, c.charged.size()) << "checked before its traffic was staged";
        }
      }
      EXPECT_EQ(rig.quota->Checked(), subscriptions);
      for (const auto& refusal : {negative, excessive, invalid, stranger}) {
        const bool expected = std::find(c.refusals.begin(), c.refusals.end(), refusal) != c.refusals.end();
        EXPECT_EQ(rig.logs.WithMessage(refusal).size(), expected ? 1u : 0u) << refusal;
      }
      EXPECT_LE(rig.served->calls, 1) << "every id in one look-up";
      EXPECT_TRUE(rig.Dropped().empty());
    }
  }
}

// The REST report is acknowledged: a subscription nobody can tell about
// while the store is away refuses it whole (the agent reports it again),
// and so does staging that fails; nothing is staged or checked then.
TEST(NodeTrafficIntakeREST, AReportThatCannotBeStagedWholeIsRefusedWhole) {
  NodeIntakeRig rig;
  rig.Away(true);
  const std::vector<ReportedTraffic> report = {{"sub_A", 1, 2}, {"sub_N", 5, 5}};
  std::exception_ptr failure;
  try {
    rig.intake->Execute(shared::Context::Background(), kNode, report, kStoreWait);
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure);
  EXPECT_TRUE(shared::db::IsUnavailable(failure)) << shared::errors::Message(failure);
  rig.Away(false);
  rig.staging->fail = true;
  EXPECT_EQ(testing::AnswerOf([&] { rig.intake->Execute(shared::Context::Background(), kNode, report, kStoreWait); }),
            "plain failed to batch record subscription usage: staging is down");
  EXPECT_TRUE(rig.staging->at_once.empty());
  EXPECT_TRUE(rig.quota->Checked().empty());
  // Nothing named that the node serves: 0, and said so.
  rig.staging->fail = false;
  intake::ReportSubscriptionUsageResult result;
  result = rig.intake->Execute(shared::Context::Background(), kNode, {{"sub_S", 1, 1}}, kStoreWait);
  EXPECT_EQ(result.SubscriptionsUpdated, 0);
  EXPECT_EQ(rig.logs.WithMessage("no subscription IDs found for provided SIDs").size(), 1u);
}

// While the store cannot tell, websocket reports of subscriptions the
// node's list lacks are held, summed per subscription, and staged exactly
// once the store answers; those it then says the node does not serve are
// let go.
TEST(NodeTrafficIntakeWebsocket, WhatNobodyCanTellAboutIsHeldAndStagedOnceTheStoreAnswers) {
  NodeIntakeRig rig;
  rig.Away(true);
  rig.Send(
      {{"sub_A", 1, 2}, {"sub_N", 10, 20}, {"sub_S", 7, 7}, {"usr_X", 5, 5}, {"sub_" + std::string(100, 'x'), 5, 5}});
  rig.Send({{"sub_N", 5, 5}, {"sub_N", -1, 0}});
  rig.Retry();
  EXPECT_EQ(rig.staging->Buffered(), (std::vector<Staged>{{kNode, 1, 1, 2}})) << "only the known subscription";
  const auto invalid = rig.logs.WithMessage("skipping subscription usage with invalid subscription SID");
  ASSERT_EQ(invalid.size(), 1u) << "what cannot name a subscription is not held";
  EXPECT_EQ(invalid[0]["sids"].size(), 2u);
  EXPECT_EQ(rig.quota->Checked(), (std::vector<std::uint64_t>{1}));

  rig.Away(false);
  rig.Serve("sub_N", 9);
  rig.Retry();
  EXPECT_EQ(rig.staging->Buffered(), (std::vector<Staged>{{kNode, 1, 1, 2}, {kNode, 9, 15, 25}}));
  EXPECT_EQ(rig.quota->Checked(), (std::vector<std::uint64_t>{1, 9}));
  const auto staged = rig.logs.WithMessage("held traffic staged");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0]["reports"], 2);
  EXPECT_TRUE(rig.Dropped().empty()) << "sub_S turned out not served: skipped, not lost to the stall";

  rig.Retry();  // nothing held any more
  EXPECT_EQ(rig.staging->Buffered().size(), 2u);
}

// Held traffic is bounded per node, in subscriptions and in time; what
// falls over either bound, and what is still held when the intake closes,
// is dropped and logged at warn with its bytes. A closed intake refuses
// new events.
TEST(NodeTrafficIntakeWebsocket, HeldTrafficIsBoundedAndWhatFallsOverIsLoggedWithItsBytes) {
  NodeIntakeRig rig;
  rig.Away(true);
  rig.Send({{"sub_1", 1, 1}, {"sub_2", 2, 2}, {"sub_3", 3, 3}, {"sub_4", 4, 40}, {"sub_5", 5, 50}});
  auto dropped = rig.Dropped();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["reason"], "too many subscriptions held for the node");
  EXPECT_EQ(dropped[0]["reports"], 2);
  EXPECT_EQ(dropped[0]["upload"], 9);
  EXPECT_EQ(dropped[0]["download"], 90);
  EXPECT_EQ(dropped[0]["level"], "WARN");

  rig.now = rig.now.load() + minutes(4);
  rig.Send({{"sub_3", 30, 30}, {"sub_6", 6, 6}});  // a held one grows; a fourth does not fit
  rig.now = rig.now.load() + minutes(1);
  rig.Retry();
  dropped = rig.Dropped();
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[1]["reason"], "too many subscriptions held for the node");
  EXPECT_EQ(dropped[1]["upload"], 6);
  EXPECT_EQ(dropped[2]["reason"], "held too long");
  EXPECT_EQ(dropped[2]["reports"], 4);
  EXPECT_EQ(dropped[2]["upload"], 1 + 2 + 3 + 30);

  rig.Send({{"sub_7", 70, 7}});
  rig.intake->Close();
  dropped = rig.Dropped();
  ASSERT_EQ(dropped.size(), 4u);
  EXPECT_EQ(dropped[3]["reason"], "shutting down");
  EXPECT_EQ(dropped[3]["upload"], 70);
  EXPECT_TRUE(rig.staging->Buffered().empty());

  rig.intake->Accept(kNode, {{"sub_A", 1, 1}});
  EXPECT_EQ(rig.logs.WithMessage("traffic event refused: agent intake closed").size(), 1u);
  EXPECT_TRUE(rig.staging->Buffered().empty());
}

// Over the websocket the cap holds each event as it was accepted: events
// the queue merges into one pass, or holds and releases together, count
// whole, while one event over it counts nothing. Its warning is written
// once a minute per node, then counted.
TEST(NodeTrafficIntakeWebsocket, TheCapHoldsEachEventAsItCame) {
  NodeIntakeRig rig(true);
  rig.Away(true);
  rig.Send({{"sub_N", kNodeCap, 0}});
  rig.Send({{"sub_N", kNodeCap, 0}});  // held with the first: 2^41 together
  rig.Send({{"sub_N", kNodeCap, 0}, {"sub_N", 1, 0}});
  rig.Send({{"sub_A", 0, kNodeCap}, {"sub_A", 0, kNodeCap}});
  rig.Away(false);
  rig.Serve("sub_N", 9);
  rig.Retry();
  EXPECT_EQ(rig.staging->Buffered(), (std::vector<Staged>{{kNode, 9, 2 * kNodeCap, 0}}));
  const auto excessive = rig.logs.WithMessage("excessive traffic rejected");
  ASSERT_EQ(excessive.size(), 1u);
  EXPECT_EQ(excessive[0]["subscription_sid"], "sub_N");
  EXPECT_EQ(excessive[0]["upload"], kNodeCap + 1);
  EXPECT_EQ(excessive[0]["items"], 2);

  rig.now = rig.now.load() + minutes(1);
  rig.records->Flush();
  const auto counted = rig.logs.WithMessage("excessive traffic rejected");
  ASSERT_EQ(counted.size(), 2u);
  EXPECT_EQ(counted[1]["node_id"], kNode);
  EXPECT_EQ(counted[1]["repeated"], 1) << "sub_A's event, counted";
}

// Agents take turns: one whose events keep coming queues its next pass
// behind the other agents' passes, never keeping a thread. Two nodes
// flooding the intake's two threads, each pass waiting for its staging,
// leave a third node its pass within a turn of theirs.
TEST(NodeTrafficIntakeWebsocket, FloodingNodesLeaveTheOthersTheirTurn) {
  NodeIntakeRig rig;
  rig.staging->staging_takes = milliseconds(5);
  // Each pass buffers its node's one subscription once: the passes, in the
  // order they ran.
  const auto passes = [&] {
    std::vector<std::uint64_t> nodes;
    for (const auto& s : rig.staging->Buffered()) nodes.push_back(std::get<0>(s));
    return nodes;
  };
  std::atomic<bool> flooding{true};
  std::vector<std::thread> floods;
  for (const std::uint64_t node : {1, 2}) {
    floods.emplace_back([&, node] {
      while (flooding) {
        rig.intake->Accept(node, {{"sub_A", 1, 1}});
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
  }
  ASSERT_TRUE(testing::Eventually([&] {
    const auto p = passes();
    return std::count(p.begin(), p.end(), 1u) >= 3 && std::count(p.begin(), p.end(), 2u) >= 3;
  }));
  const std::size_t before = passes().size();
  rig.intake->Accept(3, {{"sub_B", 7, 7}});
  const bool served = testing::Eventually([&] {
    const auto p = passes();
    return std::find(p.begin(), p.end(), 3u) != p.end() || p.size() > before + 200;
  });
  flooding = false;
  for (auto& f : floods) f.join();
  rig.intake->WaitIdle();
  ASSERT_TRUE(served);
  const auto p = passes();
  const auto third = std::find(p.begin() + static_cast<std::ptrdiff_t>(before), p.end(), 3u);
  ASSERT_NE(third, p.end()) << "the third node never had its pass while the others flooded";
  EXPECT_LE(third - (p.begin() + static_cast<std::ptrdiff_t>(before)), 4)
      << "passes of the flooding nodes ran before the third node's";
  EXPECT_TRUE(rig.Dropped().empty());
}

// At shutdown what is held gets one more chance: the store answering by
// then stages it.
TEST(NodeTrafficIntakeWebsocket, ClosingStagesWhatTheStoreCanTellAboutByThen) {
  NodeIntakeRig rig;
  rig.Away(true);
  rig.Send({{"sub_N", 10, 20}});
  rig.Away(false);
  rig.Serve("sub_N", 9);
  rig.intake->Close();
  EXPECT_EQ(rig.staging->Buffered(), (std::vector<Staged>{{kNode, 9, 10, 20}}));
  EXPECT_TRUE(rig.Dropped().empty());
}

}  // namespace
}  // namespace tavok::application::intake
