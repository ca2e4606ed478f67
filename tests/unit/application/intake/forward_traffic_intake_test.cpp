// The forward agents' one traffic intake, through both of its doors: one
// case table of every rule type and every place an agent may (or may not)
// hold in it, run through the REST report and the websocket event alike,
// then what only one door does: the REST report reads the rules afresh and
// writes the counters at once; the websocket event is handled off the
// reader, from the rules' memory, and holds what it cannot look up while
// the store is away.
#include "internal/application/intake/forward_traffic_intake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/agents/forward_agent_messages.hpp"
#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/application/forward/agents/agent_use_cases.hpp"
#include "internal/application/subscription/services/traffic_limit_check.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/logger/record_limit.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/forward_fixtures.hpp"
#include "tests/support/logs.hpp"

namespace tavok::application::intake {
namespace {

using namespace std::chrono;
namespace fx = testing::forward_fixtures;
using Counted = std::tuple<std::uint64_t, std::int64_t, std::int64_t>;                 // rule, up, down
using Charged = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>;  // rule, sub, up, down
constexpr std::int64_t kForwardTiB = std::int64_t{1} << 40;
const std::string kIP = "192.0.2.7";  // where REST reports come from

// A stored rule of agent 1: its internal id, public id "fr_rule<id>...",
// status, subscription and explicit multiplier as given.
domain::forward::ForwardRule Rule(std::uint64_t id, const std::string& type, std::vector<std::uint64_t> chain,
                                  bool enabled, std::optional<std::uint64_t> subscription,
                                  std::optional<double> multiplier = std::nullopt) {
  const bool ports = type == "direct_chain";
  auto r = fx::StoredRuleRecord(type, chain, ports ? chain : std::vector<std::uint64_t>{});
  r.ID = id;
  r.SID = "fr_rule" + std::to_string(id) + "0000000";
  r.Status = enabled ? domain::forward::vo::ForwardStatus::Enabled() : domain::forward::vo::ForwardStatus::Disabled();
  r.SubscriptionID = subscription;
  r.TrafficMultiplier = multiplier;
  return domain::forward::ReconstructForwardRule(r);
}
std::string SID(std::uint64_t id) { return "fr_rule" + std::to_string(id) + "0000000"; }
// How long a REST report may ask the store for its rules.
steady_clock::time_point Soon() { return steady_clock::now() + seconds(2); }

// The rules by public id; failing or stalled on demand.
struct RuleLookupFake : ForwardRuleLookup {
  std::map<std::string, domain::forward::ForwardRule> GetBySIDs(const shared::Context&,
                                                                const std::vector<std::string>& sids) override {
    std::unique_lock lock(mu);
    ++calls;
    released.wait(lock, [&] { return !stalled; });
    if (failing) throw shared::db::StoreUnavailable("the store did not answer");
    std::map<std::string, domain::forward::ForwardRule> out;
    for (const auto& sid : sids) {
      if (auto it = rules.find(sid); it != rules.end()) out.emplace(sid, it->second);
    }
    return out;
  }
  void Add(const domain::forward::ForwardRule& r) {
    std::lock_guard lock(mu);
    rules.insert_or_assign(r.SID(), r);
  }
  void Set(bool fail, bool stall) {
    std::lock_guard lock(mu);
    failing = fail;
    stalled = stall;
    released.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::condition_variable released;
  std::map<std::string, domain::forward::ForwardRule> rules;
  bool failing = false;
  bool stalled = false;
  int calls = 0;
};

// The rules' counters with the subscriptions' shares, written together or
// not at all (the share of 0 and 0 charges nothing, as in the staging): a
// report's items all at once, but for the rules in `refused`, whose items
// are refused alone; what happened, in order, in `events`.
struct CountersFake : RuleTrafficCounters {
  std::vector<bool> StageRuleTraffic(const shared::Context&, const std::vector<forward::RuleCount>& items) override {
    std::lock_guard lock(mu);
    if (fail) throw std::runtime_error("counters are down");
    std::vector<bool> written;
    for (const auto& c : items) {
      written.push_back(!refused.contains(c.RuleID));
      if (!written.back()) continue;
      at_once.emplace_back(c.RuleID, c.Upload, c.Download);
      Charge(c.RuleID, c.Share);
    }
    return written;
  }
  void BufferRuleTraffic(std::uint64_t rule, std::int64_t up, std::int64_t down,
                         const std::optional<forward::RuleShare>& share) override {
    std::lock_guard lock(mu);
    buffered.emplace_back(rule, up, down);
    Charge(rule, share);
  }
  bool WaitBufferStaged(std::chrono::milliseconds) override {
    std::lock_guard lock(mu);
    events.push_back("buffer written");
    return true;
  }
  void Charge(std::uint64_t rule, const std::optional<forward::RuleShare>& share) {
    if (share && (share->Upload != 0 || share->Download != 0)) {
      charged.emplace_back(rule, share->SubscriptionID, share->Upload, share->Download);
    }
  }
  std::vector<Counted> Buffered() {
    std::lock_guard lock(mu);
    return buffered;
  }
  std::vector<Charged> Charged_() {
    std::lock_guard lock(mu);
    return charged;
  }
  std::mutex mu;
  bool fail = false;
  std::set<std::uint64_t> refused;
  std::vector<Counted> at_once, buffered;
  std::vector<Charged> charged;
  std::vector<std::string> events;
};

struct ForwardQuotaFake : subscription::TrafficLimitCheck {
  explicit ForwardQuotaFake(std::shared_ptr<CountersFake> counters) : counters(std::move(counters)) {}
  void CheckAndEnforceTrafficLimit(const shared::Context&, std::uint64_t) const override {}
  void CheckAndEnforceForwardTrafficLimit(const shared::Context&, std::uint64_t id) const override {
    std::lock_guard lock(mu);
    checked.push_back(id);
    std::lock_guard events(counters->mu);
    counters->events.push_back("checked " + std::to_string(id));
  }
  std::vector<std::uint64_t> Checked() const {
    std::lock_guard lock(mu);
    return checked;
  }
  std::shared_ptr<CountersFake> counters;
  mutable std::mutex mu;
  mutable std::vector<std::uint64_t> checked;
};

struct ForwardIntakeRig {
  explicit ForwardIntakeRig(milliseconds lookup_bound = milliseconds(200)) {
    ForwardTrafficIntake::Options o;
    o.lookup_bound = lookup_bound;
    o.clock = [this] { return now.load(); };
    o.Records = testing::UnlimitedAgentRecords(logs.Logger());
    intake = std::make_unique<ForwardTrafficIntake>(
        rules, counters, quota, logs.Logger(), shared::utils::TaskLane::OnOwnPool("agent-intake", 2, logs.Logger()),
        shared::utils::TaskLane::OnOwnPool("fwd-rule", 2, logs.Logger()), o);
  }
  ~ForwardIntakeRig() { rules->Set(false, false); }
  void Send(std::uint64_t agent, std::vector<ReportedTraffic> items) {
    intake->Accept(agent, std::move(items));
    intake->WaitIdle();
  }
  std::atomic<steady_clock::time_point> now{steady_clock::time_point() + hours(1)};
  testing::LogCapture logs;
  std::shared_ptr<RuleLookupFake> rules = std::make_shared<RuleLookupFake>();
  std::shared_ptr<CountersFake> counters = std::make_shared<CountersFake>();
  std::shared_ptr<ForwardQuotaFake> quota = std::make_shared<ForwardQuotaFake>(counters);
  std::unique_ptr<ForwardTrafficIntake> intake;
};

// Agent 1 runs every rule's entry; 2 is the exit of the entry rule; 3 and 4
// are the chain agents; 9 takes part in nothing.
std::vector<domain::forward::ForwardRule> Rules() {
  return {
      Rule(1, "direct", {}, true, 50),           Rule(2, "entry", {}, true, 50),
      Rule(3, "chain", {3, 4}, true, 50),        Rule(4, "chain", {3, 4}, false, 50),
      Rule(5, "direct_chain", {3, 4}, true, 50), Rule(6, "direct", {}, true, 50, 0.5),
      Rule(7, "direct", {}, true, std::nullopt), Rule(8, "direct", {}, true, 50, 0.0),
      Rule(9, "entry", {}, false, 50),
  };
}

enum class Door { REST, Websocket };

// Every rule, through both doors: who may report it, what its raw counters
// get, what its subscription is charged (counts times the multiplier), the
// caps of each door, and the answer the REST report gives the item.
TEST(ForwardTrafficIntakeRules, EachCaseIsJudgedAlikeThroughBothDoors) {
  enum class Rest { Updated, Failed, Denied, Skipped };
  struct Case {
    const char* name;
    std::uint64_t agent;
    ReportedTraffic item;
    Rest rest;
    bool websocket;  // counted over the websocket
    std::vector<Charged> charged;
  };
  const std::vector<Case> cases = {
      {"the agent of a direct rule", 1, {SID(1), 1000, 10}, Rest::Updated, true, {{1, 50, 1000, 10}}},
      {"an agent with no part in the rule", 9, {SID(1), 1000, 10}, Rest::Denied, false, {}},
      {"the entry agent of an entry rule", 1, {SID(2), 1000, 10}, Rest::Updated, true, {{2, 50, 500, 5}}},
      {"the exit agent of an entry rule", 2, {SID(2), 1000, 10}, Rest::Updated, true, {{2, 50, 500, 5}}},
      {"the exit agent of a disabled entry rule", 2, {SID(9), 1000, 0}, Rest::Updated, true, {{9, 50, 500, 0}}},
      {"a chain agent of a direct rule", 3, {SID(1), 1000, 0}, Rest::Denied, false, {}},
      {"the first chain agent of a chain", 3, {SID(3), 300, 0}, Rest::Updated, true, {{3, 50, 100, 0}}},
      {"the last chain agent of a chain", 4, {SID(3), 300, 0}, Rest::Updated, true, {{3, 50, 100, 0}}},
      {"a chain agent of a disabled chain", 3, {SID(4), 300, 0}, Rest::Denied, false, {}},
      {"the entry agent of a disabled chain", 1, {SID(4), 300, 0}, Rest::Updated, true, {{4, 50, 100, 0}}},
      {"a chain agent of a direct chain", 4, {SID(5), 1000, 0}, Rest::Updated, true, {{5, 50, 250, 0}}},
      {"the exit agent named by no chain", 2, {SID(5), 1000, 0}, Rest::Denied, false, {}},
      {"a multiplier of 0.5 on 3 bytes", 1, {SID(6), 3, 0}, Rest::Updated, true, {{6, 50, 1, 0}}},
      {"a multiplier of 0: raw counts only", 1, {SID(8), 1000, 0}, Rest::Updated, true, {}},
      {"a rule of no subscription", 1, {SID(7), 1000, 0}, Rest::Updated, true, {}},
      {"a rule that does not exist", 1, {SID(99), 1000, 0}, Rest::Denied, false, {}},
      {"an id that is no rule's", 1, {"sub_111111111111", 1000, 0}, Rest::Denied, false, {}},
      {"nothing either way", 1, {SID(1), 0, 0}, Rest::Skipped, false, {}},
      {"nothing, from an agent with no part", 9, {SID(1), 0, 0}, Rest::Denied, false, {}},
      {"a negative count", 1, {SID(1), -1, 5}, Rest::Failed, false, {}},
      {"exactly 1 TiB", 1, {SID(1), kForwardTiB, 0}, Rest::Updated, true, {{1, 50, kForwardTiB, 0}}},
      {"1 TiB and a byte: REST only",
       1,
       {SID(1), kForwardTiB + 1, 0},
       Rest::Updated,
       false,
       {{1, 50, kForwardTiB + 1, 0}}},
      {"exactly 10 TiB: REST only",
       1,
       {SID(1), 0, 10 * kForwardTiB},
       Rest::Updated,
       false,
       {{1, 50, 0, 10 * kForwardTiB}}},
      {"10 TiB and a byte", 1, {SID(1), 10 * kForwardTiB + 1, 0}, Rest::Failed, false, {}},
  };
  for (const auto& c : cases) {
    for (const Door door : {Door::REST, Door::Websocket}) {
      SCOPED_TRACE(std::string(c.name) + (door == Door::REST ? ", REST" : ", websocket"));
      ForwardIntakeRig rig;
      for (const auto& r : Rules()) rig.rules->Add(r);
      std::uint64_t rule_id = 0;
      for (const auto& r : Rules()) {
        if (r.SID() == c.item.ID) rule_id = r.ID();
      }
      // Counts the websocket could ever take: it looks nothing up for the
      // rest, so their rule is never judged there.
      const bool fits = c.item.Upload >= 0 && c.item.Download >= 0 && c.item.Upload <= kForwardTiB &&
                        c.item.Download <= kForwardTiB && (c.item.Upload != 0 || c.item.Download != 0);
      bool counted = false;
      if (door == Door::REST) {
        ForwardTrafficReportResult result;
        EXPECT_EQ(testing::Outcome([&] {
                    result = rig.intake->Report(shared::Context::Background(), c.agent, {c.item}, kIP, Soon());
                  }),
                  "ok");
        EXPECT_EQ(result.Updated, c.rest == Rest::Updated ? 1 : 0);
        EXPECT_EQ(result.Failed, c.rest == Rest::Failed ? 1 : 0);
        EXPECT_EQ(result.Denied, c.rest == Rest::Denied ? 1 : 0);
        counted = c.rest == Rest::Updated;
        EXPECT_EQ(rig.counters->at_once,
                  (counted ? std::vector<Counted>{{rule_id, c.item.Upload, c.item.Download}} : std::vector<Counted>{}));
        EXPECT_TRUE(rig.counters->buffered.empty());
      } else {
        rig.Send(c.agent, {c.item});
        counted = c.websocket;
        EXPECT_EQ(rig.counters->Buffered(),
                  (counted ? std::vector<Counted>{{rule_id, c.item.Upload, c.item.Download}} : std::vector<Counted>{}));
        EXPECT_TRUE(rig.counters->at_once.empty());
        if (!fits) {
          EXPECT_EQ(rig.rules->Calls(), 0) << "a rule looked up for counts that never count";
        }
      }
      EXPECT_EQ(rig.counters->Charged_(), (counted ? c.charged : std::vector<Charged>{}));
      // A counted rule of a subscription has its quota checked, whatever
      // the bucket got; over the websocket once the buffer wrote its share.
      const bool subscription = counted && rule_id != 7;
      EXPECT_EQ(rig.quota->Checked(), (subscription ? std::vector<std::uint64_t>{50} : std::vector<std::uint64_t>{}));
      if (subscription && door == Door::Websocket) {
        EXPECT_EQ(rig.counters->events, (std::vector<std::string>{"buffer written", "checked 50"}));
      }
      if (!counted && c.rest == Rest::Denied && (door == Door::REST || fits)) {
        EXPECT_EQ(rig.logs.WithMessage("traffic report for unauthorized rule").size() +
                      rig.logs.WithMessage("skip traffic for invalid rule").size(),
                  1u);
      }
    }
  }
}

// The REST report reads the rules afresh for each report: a store that
// fails fails the report with nothing written; the items that count are
// written in one step, so counters that take none of them fail every one
// of them (recorded once), and a rule whose counters cannot take its bytes
// fails its items only; the same rule twice is added twice; the quota is
// checked once per subscription the report charged.
TEST(ForwardTrafficIntakeREST, RulesAreReadForTheReportAndStagedAtOnce) {
  ForwardIntakeRig rig;
  for (const auto& r : Rules()) rig.rules->Add(r);
  const auto ctx = shared::Context::Background();
  rig.rules->Set(true, false);
  EXPECT_NE(testing::ErrorOf([&] { rig.intake->Report(ctx, 1, {{SID(1), 10, 0}}, kIP, Soon()); }), "");
  EXPECT_TRUE(rig.counters->at_once.empty());
  rig.rules->Set(false, false);

  auto result = rig.intake->Report(ctx, 1, {{SID(1), 10, 0}, {SID(1), 5, 0}, {SID(99), 1, 1}}, kIP, Soon());
  EXPECT_EQ(result.Updated, 2);
  EXPECT_EQ(result.Denied, 1);
  EXPECT_EQ(rig.counters->at_once, (std::vector<Counted>{{1, 10, 0}, {1, 5, 0}}));
  EXPECT_EQ(rig.logs.WithMessage("traffic report for unauthorized rule").at(0).value("ip", ""), kIP)
      << "a refused item names where the report came from";

  EXPECT_EQ(rig.quota->Checked(), (std::vector<std::uint64_t>{50}));

  rig.counters->fail = true;
  result = rig.intake->Report(ctx, 1, {{SID(1), 7, 0}, {SID(99), 1, 0}, {SID(6), 4, 0}}, kIP, Soon());
  EXPECT_EQ(result.Updated, 0);
  EXPECT_EQ(result.Failed, 2);
  EXPECT_EQ(result.Denied, 1);
  EXPECT_EQ(rig.counters->Charged_().size(), 2u) << "no share for what the counters did not take";
  EXPECT_EQ(rig.quota->Checked().size(), 1u) << "no check for items not written";
  const auto not_staged = rig.logs.WithMessage("failed to update rule traffic");
  ASSERT_EQ(not_staged.size(), 1u) << "one record for the report";
  EXPECT_EQ(not_staged[0].value("items", 0), 2);
  EXPECT_EQ(not_staged[0].value("upload", 0), 11);

  rig.counters->fail = false;
  rig.counters->refused = {6};
  result = rig.intake->Report(ctx, 1, {{SID(6), 4, 0}, {SID(1), 7, 0}, {SID(6), 2, 0}}, kIP, Soon());
  EXPECT_EQ(result.Updated, 1);
  EXPECT_EQ(result.Failed, 2);
  EXPECT_EQ(rig.counters->at_once.back(), (Counted{1, 7, 0}));
  EXPECT_EQ(rig.quota->Checked().size(), 2u);
  rig.counters->refused.clear();

  // A rule that changed is judged as it stands now.
  EXPECT_EQ(rig.intake->Report(ctx, 3, {{SID(3), 1, 0}}, kIP, Soon()).Updated, 1);
  rig.rules->Add(Rule(3, "chain", {3, 4}, false, 50));
  EXPECT_EQ(rig.intake->Report(ctx, 3, {{SID(3), 1, 0}}, kIP, Soon()).Denied, 1);
}

// The cap holds what one report (REST) or one event (websocket) carries for
// one rule, summed over its items: over it, every item of that rule in the
// report fails (REST) or is dropped (websocket), while the rule's items in
// other events, and other rules' items, count.
TEST(ForwardTrafficIntakeRules, TheCapHoldsWhatAReportCarriesForOneRule) {
  const auto ctx = shared::Context::Background();
  {
    SCOPED_TRACE("REST: 10 TiB per rule and report");
    ForwardIntakeRig rig;
    for (const auto& r : Rules()) rig.rules->Add(r);
    const auto result = rig.intake->Report(
        ctx, 1, {{SID(1), 6 * kForwardTiB, 0}, {SID(6), 10 * kForwardTiB, 8}, {SID(1), 4 * kForwardTiB + 1, 0}}, kIP,
        Soon());
    EXPECT_EQ(result.Failed, 2);
    EXPECT_EQ(result.Updated, 1);
    EXPECT_EQ(rig.counters->at_once, (std::vector<Counted>{{6, 10 * kForwardTiB, 8}}));
    EXPECT_EQ(rig.logs.WithMessage("suspiciously large traffic data rejected").size(), 1u);
    EXPECT_EQ(rig.intake->Report(ctx, 1, {{SID(1), 6 * kForwardTiB, 0}}, kIP, Soon()).Updated, 1) << "another report";
  }
  {
    SCOPED_TRACE("websocket: 1 TiB per rule and event");
    ForwardIntakeRig rig;
    for (const auto& r : Rules()) rig.rules->Add(r);
    rig.Send(1, {{SID(1), kForwardTiB, 0}, {SID(1), 1, 0}, {SID(6), 2, 2}});
    rig.Send(1, {{SID(1), kForwardTiB, 0}});
    rig.Send(1, {{SID(1), 0, kForwardTiB}});
    EXPECT_EQ(rig.counters->Buffered(), (std::vector<Counted>{{6, 2, 2}, {1, kForwardTiB, 0}, {1, 0, kForwardTiB}}));
    const auto excessive = rig.logs.WithMessage("excessive traffic rejected");
    ASSERT_EQ(excessive.size(), 1u);
    EXPECT_EQ(excessive[0]["rule_id"], SID(1));
    EXPECT_EQ(excessive[0]["items"], 2);
  }
}

// While the store does not answer by the report's deadline (or is not to
// be asked at all), the rules this process read lately answer for it; a
// report naming a rule it does not know fails whole, nothing of it staged,
// so that its resend is not counted twice.
TEST(ForwardTrafficIntakeREST, AStalledStoreLeavesTheRulesInMemory) {
  ForwardIntakeRig rig;
  for (const auto& r : Rules()) rig.rules->Add(r);
  const auto ctx = shared::Context::Background();
  EXPECT_EQ(rig.intake->Report(ctx, 1, {{SID(1), 10, 0}}, kIP, Soon()).Updated, 1);

  struct Case {
    const char* name;
    bool fail, stall;
    steady_clock::time_point deadline;
  };
  for (const Case& c : {Case{"failing store", true, false, Soon()},
                        Case{"stalled store", false, true, steady_clock::now() + milliseconds(200)},
                        Case{"store not to be asked", false, false, steady_clock::now() - seconds(1)}}) {
    SCOPED_TRACE(c.name);
    rig.rules->Set(c.fail, c.stall);
    rig.counters->at_once.clear();
    const auto started = steady_clock::now();
    const auto known = rig.intake->Report(ctx, 1, {{SID(1), 4, 0}}, kIP, c.deadline);
    EXPECT_LT(steady_clock::now() - started, seconds(1)) << "waits no longer than the deadline";
    EXPECT_EQ(known.Updated, 1);
    EXPECT_THROW(rig.intake->Report(ctx, 1, {{SID(1), 4, 0}, {SID(2), 3, 0}}, kIP, c.deadline),
                 shared::db::StoreUnavailable);
    EXPECT_EQ(rig.counters->at_once, (std::vector<Counted>{{1, 4, 0}})) << "nothing of the refused report";
    rig.rules->Set(false, false);
  }
}

// The websocket's events never wait on the store on the caller, are
// counted in order per agent, and come from the rules' memory: a rule is
// looked up once per 5 minutes, however often it is reported.
TEST(ForwardTrafficIntakeWebsocket, EventsAreTakenAtOnceAndRulesComeFromMemory) {
  ForwardIntakeRig rig(seconds(30));
  for (const auto& r : Rules()) rig.rules->Add(r);
  rig.rules->Set(false, true);
  const auto started = steady_clock::now();
  for (int i = 1; i <= 5; ++i) rig.intake->Accept(1, {{SID(1), i, 0}});
  EXPECT_LT(steady_clock::now() - started, milliseconds(100));
  rig.rules->Set(false, false);
  rig.intake->WaitIdle();
  std::vector<Counted> in_order;
  for (int i = 1; i <= 5; ++i) in_order.emplace_back(1, i, 0);
  EXPECT_EQ(rig.counters->Buffered(), in_order);

  const int lookups = rig.rules->Calls();
  rig.Send(1, {{SID(1), 1, 0}});
  EXPECT_EQ(rig.rules->Calls(), lookups) << "a rule in memory is not looked up";
  rig.now = rig.now.load() + minutes(5);
  rig.Send(1, {{SID(1), 1, 0}});
  EXPECT_EQ(rig.rules->Calls(), lookups + 1) << "one kept 5 minutes is looked up again";
}

// While the store cannot say what a rule is (failing, or slower than the
// bound), its traffic is held, not dropped, and counted once the store
// answers; held traffic of a rule the agent turns out not to run is let go.
TEST(ForwardTrafficIntakeWebsocket, TrafficOfRulesTheStoreCannotTellAboutIsHeldUntilItAnswers) {
  for (const bool stalled : {false, true}) {
    SCOPED_TRACE(stalled ? "stalled" : "failing");
    ForwardIntakeRig rig;
    for (const auto& r : Rules()) rig.rules->Add(r);
    rig.Send(1, {{SID(1), 1, 0}});  // rule 1 is in memory from now on
    rig.rules->Set(!stalled, stalled);
    rig.Send(1, {{SID(1), 2, 0}, {SID(6), 30, 0}, {SID(6), 10, 0}, {SID(2), 5, 0}, {SID(6), -1, 0}});
    rig.Send(9, {{SID(3), 4, 0}});
    EXPECT_EQ(rig.counters->Buffered(), (std::vector<Counted>{{1, 1, 0}, {1, 2, 0}})) << "the rule in memory counts";
    EXPECT_EQ(rig.logs.WithMessage("negative traffic rejected").size(), 1u) << "only what may be counted is held";

    rig.rules->Set(false, false);
    rig.intake->RetryHeld();
    rig.intake->WaitIdle();
    EXPECT_EQ(rig.counters->Buffered(), (std::vector<Counted>{{1, 1, 0}, {1, 2, 0}, {2, 5, 0}, {6, 40, 0}}));
    EXPECT_EQ(rig.counters->Charged_().back(), (Charged{6, 50, 20, 0}));
    EXPECT_EQ(rig.logs.WithMessage("held traffic staged").size(), 1u);
    EXPECT_EQ(rig.logs.WithMessage("held traffic of a rule the agent does not run skipped").size(), 1u)
        << "agent 9 takes no part in rule 3";
    EXPECT_TRUE(rig.logs.WithMessage("held traffic dropped").empty());
  }
}

// An agent that sends a message we cannot read (a status, a traffic event)
// sends it on every report: each kind is one record at once per agent, the
// rest of the minute one record with the count and the last error; what
// the agent sends that can be read still counts.
TEST(ForwardTrafficIntakeWebsocket, UnreadableMessagesAreRecordedOnceAMinutePerAgent) {
  struct Case {
    const char* text;
    std::function<void(agents::ForwardStatusHandler&, agents::TrafficMessageHandler&, std::uint64_t, int)> send;
  };
  const std::vector<Case> cases = {
      {"failed to parse forward status data",
       [](auto& status, auto&, std::uint64_t agent, int i) { status.HandleStatus(agent, nlohmann::json(i)); }},
      {"failed to parse traffic message",
       [](auto&, auto& traffic, std::uint64_t agent, int i) {
         traffic.HandleMessage(agent, "event", {{"event_type", "traffic"}, {"extra", {{"rules", i}}}});
       }},
      {"failed to parse event data", [](auto&, auto& traffic, std::uint64_t agent,
                                        int i) { traffic.HandleMessage(agent, "event", nlohmann::json::array({i})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ForwardIntakeRig rig;
    for (const auto& r : Rules()) rig.rules->Add(r);
    auto records = std::make_shared<shared::logger::RecordLimit>(rig.logs.Logger());
    // An unreadable status never reaches the store: the report has none.
    agents::ForwardStatusHandler status(
        std::make_shared<forward::ReportAgentStatusUseCase>(nullptr, nullptr, nullptr, nullptr, rig.logs.Logger(),
                                                            testing::UnlimitedAgentRecords(rig.logs.Logger())),
        rig.logs.Logger(), records);
    agents::TrafficMessageHandler traffic(
        std::shared_ptr<ForwardTrafficIntake>(rig.intake.get(), [](ForwardTrafficIntake*) {}), rig.logs.Logger(),
        records);
    for (int i = 0; i < 30; ++i) c.send(status, traffic, 1, i);
    c.send(status, traffic, 2, 0);
    traffic.HandleMessage(
        1, "event",
        {{"event_type", "traffic"},
         {"extra", {{"rules", {{{"rule_id", SID(1)}, {"upload_bytes", 5}, {"download_bytes", 0}}}}}}});
    rig.intake->WaitIdle();
    records->FlushAll();

    std::vector<nlohmann::json> failures;
    for (auto& r : rig.logs.Records()) {
      if (r.value("level", "") == "WARN" || r.value("level", "") == "ERROR") failures.push_back(std::move(r));
    }
    ASSERT_EQ(failures.size(), 3u) << nlohmann::json(failures).dump();
    for (const auto& r : failures) EXPECT_EQ(r.value("msg", ""), c.text) << r.dump();
    EXPECT_EQ(failures[0].value("agent_id", 0), 1);
    EXPECT_EQ(failures[0].count("repeated"), 0u) << "the first is written at once, with its details";
    EXPECT_EQ(failures[1].value("agent_id", 0), 2);
    EXPECT_EQ(failures[2].value("agent_id", 0), 1);
    EXPECT_EQ(failures[2].value("repeated", 0), 29);
    EXPECT_FALSE(failures[2].value("error", "").empty()) << failures[2].dump();
    EXPECT_EQ(rig.counters->Buffered(), (std::vector<Counted>{{1, 5, 0}}));
  }
}

}  // namespace
}  // namespace tavok::application::intake
