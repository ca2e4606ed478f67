// Scheduled jobs of two `tavok server` processes on one database and one
// Redis, with slots every 2 s (scheduler.test_slot_seconds): every
// once-per-slot job runs each slot in one process only, also after one
// process is killed, a slot whose process died mid-run is run by the other,
// one process polls the bot, and a subscription whose start comes reaches
// the agents of both processes once.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/utils/time_format.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_bot_api.hpp"
#include "tests/support/reply_dropping_proxy.hpp"
#include "tests/support/server_processes.hpp"
#include "tests/support/user_store_fixture.hpp"
#include "tests/support/ws_client.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
using nlohmann::json;

constexpr int kSlotSeconds = 2;
constexpr char kProcessBotToken[] = "424242:scheduled-jobs";
// Every job that runs once per slot across the processes.
const std::set<std::string> kOncePerSlotJobs = {"usage-daily",          "usage-monthly",       "usage-cleanup",
                                                "telegram-reminders",   "admin-offline-check", "admin-daily-summary",
                                                "admin-weekly-summary", "subscription-starts"};

// One record of a server's JSON log.
struct LogRecord {
  std::string msg, job, slot;
};

class ScheduledJobsProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("schedjobs");
    store_ = std::make_unique<MigratedDatabase>("schedjobs");
    raw_ = std::make_unique<soci::session>(soci::mysql, SociConnectString(store_->Config()));
    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");
    bot_.AcceptToken(kProcessBotToken);
    bot_.SetPollWait(milliseconds(200));
  }
  void TearDown() override {
    bot_.ReleaseStalled();
    for (auto& s : servers_) {
      if (s && s->Running()) s->Signal(SIGTERM);
    }
  }

  // Server i, reaching the bot as caller "p<i>"; no webhook secret, so the
  // bot polls.
  void StartServer(int i) {
    ports_[i] = FreePort();
    std::ostringstream extra;
    extra << "scheduler:\n  test_slot_seconds: " << kSlotSeconds << "\n"
          << "telegram:\n  bot_token: \"" << kProcessBotToken << "\"\n  api_base_url: \"" << bot_.BaseURL() << "/p" << i
          << "\"\n";
    servers_[i] = StartServerProcess(dir_,
                                     WriteServerConfig(dir_, i, ports_[i], store_->Config(),
                                                       redis_port_ != 0 ? redis_port_ : redis_->Port(), extra.str()),
                                     ports_[i]);
  }
  void StartBoth() {
    StartServer(0);
    StartServer(1);
    ASSERT_FALSE(HasFailure());
  }
  void Kill(int i) {
    servers_[i]->Signal(SIGKILL);
    servers_[i]->Wait(seconds(10));
  }

  std::vector<LogRecord> Log(int i) const {
    std::vector<LogRecord> out;
    std::ifstream in(dir_ + "/server" + std::to_string(i) + ".log");
    for (std::string line; std::getline(in, line);) {
      const json j = json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      out.push_back({j.value("msg", ""), j.value("job", ""), j.value("slot", "")});
    }
    return out;
  }
  // (job, slot) -> the servers that logged `msg` for it, one entry per record.
  std::map<std::pair<std::string, std::string>, std::vector<int>> Slots(const std::string& msg) const {
    std::map<std::pair<std::string, std::string>, std::vector<int>> out;
    for (int i = 0; i < 2; ++i) {
      for (const auto& r : Log(i)) {
        if (r.msg == msg) out[{r.job, r.slot}].push_back(i);
      }
    }
    return out;
  }
  // Every slot run once (by one process); returns per job the slots run
  // and by whom.
  std::map<std::string, std::map<std::string, int>> ExpectEachSlotRunOnce() {
    std::map<std::string, std::map<std::string, int>> by_job;
    for (const auto& [key, servers] : Slots("scheduled slot done")) {
      EXPECT_EQ(servers.size(), 1u) << key.first << " ran slot " << key.second << " more than once";
      by_job[key.first][key.second] = servers.front();
    }
    return by_job;
  }

  // The records of `msg` about the business day `date`, in both servers'
  // logs.
  int RecordsAbout(const std::string& msg, const std::string& date) const {
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      std::ifstream in(dir_ + "/server" + std::to_string(i) + ".log");
      for (std::string line; std::getline(in, line);) {
        const json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.value("msg", "") == msg && j.value("date", "") == date) ++n;
      }
    }
    return n;
  }

  std::vector<BotCall> PollsBy(const std::string& caller) const {
    std::vector<BotCall> out;
    for (auto& c : bot_.CallsTo("getUpdates")) {
      if (c.caller == caller) out.push_back(std::move(c));
    }
    return out;
  }

  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<soci::session> raw_;
  std::unique_ptr<AppendOnlyRedis> redis_;
  // Where the servers reach Redis, when not straight.
  int redis_port_ = 0;
  FakeBotAPI bot_;
  int ports_[2] = {0, 0};
  std::unique_ptr<Process> servers_[2];
};

shared::Instant DueOf(const std::string& slot) { return shared::utils::ParseRFC3339(slot); }

TEST_F(ScheduledJobsProcessesTest, EveryJobRunsEachSlotOnceAlsoAfterAProcessIsKilled) {
  StartBoth();
  std::this_thread::sleep_for(seconds(10));
  auto by_job = ExpectEachSlotRunOnce();
  for (const auto& job : kOncePerSlotJobs) {
    EXPECT_GE(by_job[job].size(), 3u) << job << " hardly ran";
  }

  const auto killed_at = std::chrono::system_clock::now();
  Kill(0);
  std::this_thread::sleep_for(seconds(12));
  by_job = ExpectEachSlotRunOnce();
  for (const auto& job : kOncePerSlotJobs) {
    // The survivor runs the slots after the kill (the dead process's hold
    // is over within two slots).
    int after = 0;
    for (const auto& [slot, server] : by_job[job]) {
      if (DueOf(slot) > killed_at + seconds(2 * kSlotSeconds + 1)) {
        EXPECT_EQ(server, 1) << job << " " << slot << " ran in the killed process";
        ++after;
      }
    }
    EXPECT_GE(after, 2) << job << " stopped running when the other process was killed";
  }
  // The announcement of started subscriptions covers every half minute (here
  // every slot): none is skipped, even over the kill.
  const auto& starts = by_job["subscription-starts"];
  ASSERT_FALSE(starts.empty());
  for (auto due = DueOf(starts.begin()->first); due < DueOf(starts.rbegin()->first); due += seconds(kSlotSeconds)) {
    EXPECT_TRUE(starts.count(shared::utils::FormatRFC3339Seconds(due)))
        << "no announcement for the slot due at " << shared::utils::FormatRFC3339Seconds(due);
  }
}

TEST_F(ScheduledJobsProcessesTest, ASlotWhoseProcessDiesMidRunIsRunByTheOther) {
  StartBoth();
  // An administrator who wants the daily summary: the next summary slot's
  // process gets stuck sending it to Telegram.
  *raw_ << "INSERT INTO users (sid, email, name, role, status, email_verified) VALUES "
           "('usr_schedadmin', 'sched-admin@example.com', 'Admin', 'admin', 'active', 1)";
  const std::uint64_t admin = LastID(*raw_);
  bot_.StallNext("sendMessage");
  *raw_ << "INSERT INTO admin_telegram_bindings (sid, user_id, telegram_user_id, notify_weekly_summary, created_at, "
           "updated_at) VALUES ('atg_bind_sched', :user, 5001, 0, NOW(6), NOW(6))",
      soci::use(static_cast<unsigned long long>(admin), "user");

  std::string stuck_caller;
  ASSERT_TRUE(Eventually(
      [&] {
        const auto sent = bot_.CallsTo("sendMessage");
        if (!sent.empty()) stuck_caller = sent.front().caller;
        return !sent.empty();
      },
      seconds(15)))
      << "no summary was sent";
  const int stuck = stuck_caller == "p0" ? 0 : 1;
  // The slot the stuck process claimed and has not finished.
  std::string slot;
  for (const auto& r : Log(stuck)) {
    if (r.msg == "scheduled slot claimed" && r.job == "admin-daily-summary") slot = r.slot;
  }
  ASSERT_FALSE(slot.empty());
  std::this_thread::sleep_for(seconds(2 * kSlotSeconds));  // longer than its hold: it is kept while stuck
  EXPECT_EQ(Slots("scheduled slot done").count({"admin-daily-summary", slot}), 0u)
      << "the other process ran a slot that was being run";

  Kill(stuck);
  bot_.ReleaseStalled();
  const int other = 1 - stuck;
  ASSERT_TRUE(Eventually(
      [&] {
        const auto done = Slots("scheduled slot done");
        auto it = done.find({"admin-daily-summary", slot});
        return it != done.end() && it->second == std::vector<int>{other};
      },
      seconds(15)))
      << "the dead process's slot was not run by the other";
  const auto sent = bot_.CallsTo("sendMessage");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].caller, "p" + std::to_string(other));
  EXPECT_EQ(sent[1].body["chat_id"], 5001);
  EXPECT_NE(sent[1].body["text"].get<std::string>().find("Daily Summary"), std::string::npos);
}

// Yesterday's roll-up while one of its hours cannot be read (the servers'
// reads of that hour's set cut on the way to Redis): no process writes the
// day, the daily slot is tried again (here every slot interval) by
// whichever takes it, and once the read comes back the day is written
// whole, by one process, once.
TEST_F(ScheduledJobsProcessesTest, ADayWithAnHourThatCannotBeReadIsTriedAgainAndWrittenWholeOnce) {
  // The servers' business zone is UTC.
  const auto yesterday = floor<days>(system_clock::now()) - days(1);
  const std::string date = shared::utils::FormatRFC3339(yesterday).substr(0, 10);
  const auto hour_id = [&](int h) {
    std::string id;
    for (const char c : shared::utils::FormatRFC3339(yesterday + hours(h)).substr(0, 13)) {
      if (c != '-' && c != 'T') id += c;
    }
    return id;
  };
  // Buckets of yesterday's hours 0 and 5, as the flush leaves them.
  for (const auto& [h, up, down] : {std::tuple{0, 100, 200}, std::tuple{5, 300, 400}}) {
    const std::string bucket = "sub_hourly:" + hour_id(h) + ":1:node:7";
    RunProcess({"/usr/bin/redis-cli", "-p", std::to_string(redis_->Port()), "HSET", bucket, "upload",
                std::to_string(up), "download", std::to_string(down)});
    RunProcess({"/usr/bin/redis-cli", "-p", std::to_string(redis_->Port()), "SADD", "sub_hourly:active:" + hour_id(h),
                bucket});
  }
  ReplyDroppingProxy proxy("127.0.0.1", static_cast<std::uint16_t>(redis_->Port()));
  proxy.CutRequestsTo("sub_hourly:active:" + hour_id(5), 1000000);
  redis_port_ = proxy.Port();
  StartBoth();

  const std::string unreadable = "failed to get hourly traffic from Redis, daily usage not rolled up";
  const auto day_rows = [&] {
    unsigned long long n = 0, up = 0, down = 0;
    *raw_ << "SELECT COUNT(*), COALESCE(SUM(upload), 0), COALESCE(SUM(download), 0) FROM subscription_usage_stats "
             "WHERE granularity = 'daily' AND period = :d",
        soci::use(date, "d"), soci::into(n), soci::into(up), soci::into(down);
    return std::tuple{n, up, down};
  };
  ASSERT_TRUE(Eventually([&] { return RecordsAbout(unreadable, date) >= 3; }, seconds(20)))
      << "yesterday was not tried again";
  EXPECT_EQ(std::get<0>(day_rows()), 0u) << "a day written without an hour it could not read";

  proxy.CutRequestsTo("", 0);
  ASSERT_TRUE(Eventually([&] { return std::get<0>(day_rows()) > 0u; }, seconds(20)))
      << "yesterday was not written once its hours could be read";
  std::this_thread::sleep_for(seconds(3 * kSlotSeconds));
  EXPECT_EQ(day_rows(), (std::tuple{1ULL, 400ULL, 600ULL}));
  EXPECT_EQ(RecordsAbout("daily usage aggregation completed", date), 1) << "yesterday written more than once";
  ExpectEachSlotRunOnce();
}

TEST_F(ScheduledJobsProcessesTest, OneProcessPollsTheBotAndTheOtherTakesOverWhenItDies) {
  StartBoth();
  std::this_thread::sleep_for(seconds(4));
  const auto first_window = bot_.CallsTo("getUpdates").size();
  std::this_thread::sleep_for(seconds(3));
  const bool p0 = !PollsBy("p0").empty(), p1 = !PollsBy("p1").empty();
  ASSERT_NE(p0, p1) << "polled by p0: " << p0 << ", by p1: " << p1;
  EXPECT_GT(bot_.CallsTo("getUpdates").size(), first_window) << "the poller stopped";
  const int poller = p0 ? 0 : 1, other = 1 - poller;

  Kill(poller);
  const auto killed = steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return !PollsBy("p" + std::to_string(other)).empty(); }, seconds(15)))
      << "nobody polls after the poller died";
  // Two slots' hold and half a slot's wait, and the poll itself.
  EXPECT_LT(steady_clock::now() - killed, seconds(2 * kSlotSeconds + kSlotSeconds + 2));
}

// A node agent that keeps itself connected and collects the one-record
// "subscription_sync" pushes for a subscription.
class StartWatchingAgent {
 public:
  StartWatchingAgent(int port, const std::string& token)
      : ws_(static_cast<std::uint16_t>(port), "/ws/node-agent?token=" + token) {}

  // The single-record pushes for `sid`, with their change types, read
  // for the time given.
  std::vector<std::string> PushesFor(const std::string& sid, milliseconds within) {
    std::vector<std::string> out;
    const auto deadline = steady_clock::now() + within;
    auto next_status = steady_clock::now();
    while (steady_clock::now() < deadline && !ws_.Closed()) {
      if (steady_clock::now() >= next_status) {
        ws_.Send(R"({"type":"status","timestamp":0,"data":{"cpu_percent":1}})");
        next_status = steady_clock::now() + seconds(2);
      }
      auto m = ws_.Read(milliseconds(200));
      if (!m) continue;
      const json j = json::parse(m->text, nullptr, false);
      if (!j.is_object() || j.value("type", "") != "subscription_sync") continue;
      const auto records = j["data"].value("subscriptions", json::array());
      if (records.size() == 1 && records[0].value("subscription_id", "") == sid) {
        out.push_back(j["data"].value("change_type", ""));
      }
    }
    return out;
  }

 private:
  WsClient ws_;
};

TEST_F(ScheduledJobsProcessesTest, ASubscriptionWhoseStartComesReachesTheAgentsOfBothProcessesOnce) {
  constexpr std::uint64_t kPlan = 310;
  const std::uint64_t group = SeedResourceGroup(*raw_, kPlan);
  SeedNode(*raw_, "node_STARTAxxxxxx", "start-agent-a", {group});
  SeedNode(*raw_, "node_STARTBxxxxxx", "start-agent-b", {group});
  const std::uint64_t sub = SeedSubscription(*raw_, "sub_startsoon01", kPlan);
  // Started long ago, so that no half minute the processes look at holds
  // its start yet.
  *raw_ << "UPDATE subscriptions SET start_date = DATE_SUB(UTC_TIMESTAMP(6), INTERVAL 1 DAY) WHERE id = :id",
      soci::use(static_cast<unsigned long long>(sub), "id");
  StartBoth();
  StartWatchingAgent a(ports_[0], "start-agent-a");
  StartWatchingAgent b(ports_[1], "start-agent-b");
  // Once both agents are connected (and have their lists): it starts in 4 s.
  *raw_ << "UPDATE subscriptions SET start_date = DATE_ADD(UTC_TIMESTAMP(6), INTERVAL 4 SECOND) WHERE id = :id",
      soci::use(static_cast<unsigned long long>(sub), "id");
  std::vector<std::string> pushed_a, pushed_b;
  std::thread reader([&] { pushed_a = a.PushesFor("sub_startsoon01", seconds(12)); });
  pushed_b = b.PushesFor("sub_startsoon01", seconds(12));
  reader.join();
  EXPECT_EQ(pushed_a, std::vector<std::string>{"added"});
  EXPECT_EQ(pushed_b, std::vector<std::string>{"added"});
}

}  // namespace
}  // namespace tavok::testing
