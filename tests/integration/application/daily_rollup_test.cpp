// The daily roll-up as the scheduler drives it, against the real MariaDB and
// Redis, on a business clock the test moves (business zone UTC+08:00): a
// day is written whole or not at all while it can still be, its roll-up is
// tried again (by the day's date) until then, and its last try writes what
// it can read. Two schedulers on the same claims stand for two processes.

#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/application/node/usecases/generate_subscription_use_case.hpp"
#include "internal/application/subscription/services/period_usage.hpp"
#include "internal/application/subscription/services/quota_service.hpp"
#include "internal/application/subscription/usecases/aggregate_usage_use_case.hpp"
#include "internal/application/subscription/usecases/subscription_usage_stats_use_case.hpp"
#include "internal/domain/subscription/usage.hpp"
#include "internal/infrastructure/cache/redis_claims.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/repository/forward_rule_repository.hpp"
#include "internal/infrastructure/repository/node_repository.hpp"
#include "internal/infrastructure/repository/plan_repository.hpp"
#include "internal/infrastructure/repository/subscription_repository.hpp"
#include "internal/infrastructure/repository/usage_base_repository.hpp"
#include "internal/infrastructure/repository/usage_repositories.hpp"
#include "internal/infrastructure/scheduler/usage_aggregation_scheduler.hpp"
#include "internal/interfaces/http/wire/usage.hpp"
#include "internal/shared/logger/record_limit.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/private_redis.hpp"
#include "tests/support/reply_dropping_proxy.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/traffic_stores.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing::daily_rollup {
namespace {

using namespace std::chrono;
namespace cache = infrastructure::cache;
namespace scheduler = infrastructure::scheduler;
namespace repo = infrastructure::repository;

// The UTC instant of hour:minute on June `day` 2024 in the business zone.
shared::Instant Biz(int day, int hour, int minute = 0) {
  return sys_days{2024y / June / day} + hours(hour) + minutes(minute) - 8h;
}
// The same on 1 July.
shared::Instant July1(int hour, int minute = 0) {
  return sys_days{2024y / July / 1} + hours(hour) + minutes(minute) - 8h;
}

// The day rolled up is 10 June; its fifth hour is the one that fails.
constexpr const char* kDay = "2024-06-10";
constexpr const char* kFailingHourSet = "sub_hourly:active:2024061005";
// Subscription 1's bucket of node 7 in that hour.
constexpr const char* kFifthHourBucket = "sub_hourly:2024061005:1:node:7";

// A day's rows: "<subscription>:<type>:<resource>" -> (upload, download).
using DayRows = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;
const DayRows kWholeDay = {{"1:node:7", {4000, 6000}}, {"2:forward_rule:3", {1200, 1400}}};
const DayRows kDayWithoutItsFifthHour = {{"1:node:7", {1000, 2000}}, {"2:forward_rule:3", {700, 800}}};
const DayRows kDayWithoutItsFifthHourBucket = {{"1:node:7", {1000, 2000}}, {"2:forward_rule:3", {1200, 1400}}};
const DayRows kNextDay = {{"1:node:7", {11, 22}}};

class DailyRollUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<MigratedDatabase>("daily_rollup");
    stats_ = std::make_shared<repo::SubscriptionUsageStatsRepositoryImpl>(store_->DB(), QuietLogger());
  }

  // The stores of one process: the buckets written straight to `redis`,
  // read by the roll-up through `proxy` (a relay that can cut them).
  struct Stores {
    std::unique_ptr<ReplyDroppingProxy> proxy;
    std::shared_ptr<cache::RedisClient> redis;
    std::shared_ptr<application::subscription::AggregateUsageUseCase> aggregator;
  };
  Stores Open(const shared::config::RedisConfig& redis, const shared::logger::LoggerPtr& log) {
    Stores s;
    s.proxy = std::make_unique<ReplyDroppingProxy>(redis.Host, static_cast<std::uint16_t>(redis.Port));
    auto read_by = redis;
    read_by.Port = s.proxy->Port();
    s.redis = cache::RedisClient::New(redis);
    s.aggregator = std::make_shared<application::subscription::AggregateUsageUseCase>(
        std::make_shared<repo::SubscriptionUsageRepositoryImpl>(store_->DB(), log), stats_,
        ProcessTraffic(cache::RedisClient::New(read_by), log).hourly, log);
    return s;
  }

  // Every statistics row and the hours of the days: a case starts without.
  void ClearRows() {
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    *conn << "DELETE FROM subscription_usage_stats";
    *conn << "DELETE FROM usage_daily_totals";
    *conn << "DELETE FROM usage_daily_rollups";
  }

  // Traffic in hours 0, 5 and 23 of the 10th and hour 2 of the 11th, as the
  // flush adds it to the bucket of the hour.
  void Traffic(ManualClock& clock, const shared::config::RedisConfig& redis) {
    const ProcessTraffic writer(cache::RedisClient::New(redis), QuietLogger());
    const auto at = [&](shared::Instant t, std::uint64_t sub, const char* type, std::uint64_t resource, std::int64_t up,
                        std::int64_t down) {
      clock.Set(t);
      writer.buckets->Raise(ctx_, sub, type, resource, up, down);
    };
    at(Biz(10, 0, 10), 1, "node", 7, 1000, 2000);
    at(Biz(10, 5, 10), 1, "node", 7, 3000, 4000);
    at(Biz(10, 5, 20), 2, "forward_rule", 3, 500, 600);
    at(Biz(10, 23, 10), 2, "forward_rule", 3, 700, 800);
    at(Biz(11, 2, 10), 1, "node", 7, 11, 22);
  }

  // A scheduler of the usage roll-ups, as a process starts it, on claims
  // in `redis`.
  std::unique_ptr<scheduler::UsageAggregationScheduler> Scheduler(const Stores& stores,
                                                                  const shared::logger::LoggerPtr& log) {
    scheduler::SlotSource slots;
    slots.Claims = std::make_shared<scheduler::RedisSlotClaims>(std::make_shared<cache::RedisClaims>(stores.redis));
    slots.Timing = {seconds(60), milliseconds(200)};
    slots.Records = UnlimitedRecords(log);
    auto s = std::make_unique<scheduler::UsageAggregationScheduler>(stores.aggregator, 90, slots, log);
    s->Start();
    return s;
  }

  DayRows Rows(int day) {
    DayRows out;
    for (const auto& row : stats_->GetDailyStatsByPeriod(ctx_, Biz(day, 0), Biz(day + 1, 0), 0, 100)) {
      const std::string key = std::to_string(row->SubscriptionID().value_or(0)) + ":" + row->ResourceType() + ":" +
                              std::to_string(row->ResourceID());
      EXPECT_EQ(out.count(key), 0u) << key << " has two rows";
      out[key] = {row->Upload(), row->Download()};
    }
    return out;
  }

  const shared::Context ctx_ = shared::Context::Background();
  std::unique_ptr<MigratedDatabase> store_;
  std::shared_ptr<repo::SubscriptionUsageStatsRepositoryImpl> stats_;
};

// One table: how an hour of the 10th fails to read, the times its roll-up is
// tried while it fails (the first is the 03:00 slot of the 11th), and when
// the read comes back (none: the last try, from 23:45 on the 11th until a
// minute before the 10th stops being read from its buckets, writes the
// hours it can read; the tries after it are LastTryAndTheTriesAfterIt's).
TEST_F(DailyRollUpTest, ADayIsWrittenWholeWhileItCanBeAndTriedAgainUntilThen) {
  enum class Failure { CutRead, SetOfAnotherKind, BucketOfAnotherKind, FullRedisClaims };
  struct Case {
    const char* name;
    Failure failure;
    std::vector<shared::Instant> failing;
    std::optional<shared::Instant> back;
    DayRows want;
    // A key replaced for holding another kind, named by one record.
    const char* replaced = nullptr;
  };
  const std::vector<Case> cases = {
      {"an hour's read fails (Redis error): the next try writes the whole day",
       Failure::CutRead,
       {Biz(11, 3)},
       Biz(11, 3, 10),
       kWholeDay},
      {"an hour's set of another kind: never a short day",
       Failure::SetOfAnotherKind,
       {Biz(11, 3)},
       Biz(11, 3, 10),
       kWholeDay},
      {"the failure lasts into the night: the failed day is written whole when the read comes back",
       Failure::CutRead,
       {Biz(11, 3), Biz(11, 23, 25)},
       Biz(11, 23, 35),
       kWholeDay},
      {"the failure lasts past the last try: the readable hours written once",
       Failure::CutRead,
       {Biz(11, 3), Biz(11, 23, 35)},
       std::nullopt,
       kDayWithoutItsFifthHour},
      {"a bucket of another kind: the day written at its first try, whole but for that key",
       Failure::BucketOfAnotherKind,
       {},
       Biz(11, 3),
       kDayWithoutItsFifthHourBucket,
       kFifthHourBucket},
      {"the daily slot's claim fails on a full Redis: the day still rolled up",
       Failure::FullRedisClaims,
       {},
       Biz(11, 3),
       kWholeDay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs_;
    // The records of `msg` about a day.
    const auto Records = [&](std::string_view msg, const char* date = kDay) {
      std::size_t n = 0;
      for (const auto& r : logs_.WithMessage(msg)) n += r.value("date", "") == date ? 1 : 0;
      return n;
    };
    ClearRows();
    ManualClock clock(Biz(10, 0));
    std::unique_ptr<PrivateRedis> full;
    auto redis = ScratchRedisConfig();
    if (c.failure == Failure::FullRedisClaims) {
      full = std::make_unique<PrivateRedis>("daily-rollup-full");
      redis = full->Config();
    }
    Stores stores = Open(redis, logs_.Logger());
    Traffic(clock, redis);

    const auto fail = [&](bool on) {
      switch (c.failure) {
        case Failure::CutRead:
          stores.proxy->CutRequestsTo(kFailingHourSet, on ? 1000000 : 0);
          break;
        case Failure::SetOfAnotherKind:
          stores.redis->Do(ctx_, {"DEL", kFailingHourSet});
          if (on) stores.redis->Do(ctx_, {"SET", kFailingHourSet, "planted"});
          break;
        case Failure::BucketOfAnotherKind:
          // What it held is not ours: it stays replaced.
          if (on) {
            stores.redis->Do(ctx_, {"DEL", kFifthHourBucket});
            stores.redis->Do(ctx_, {"SET", kFifthHourBucket, "planted"});
          }
          break;
        case Failure::FullRedisClaims:
          if (on) FillToMaxmemory(*stores.redis, true);
          break;
      }
    };
    fail(true);

    // Two processes' schedulers, both started at the slot.
    clock.Set(Biz(11, 3));
    std::vector<std::unique_ptr<scheduler::UsageAggregationScheduler>> processes;
    for (int i = 0; i < 2; ++i) {
      scheduler::SlotSource slots;
      slots.Claims = std::make_shared<scheduler::RedisSlotClaims>(std::make_shared<cache::RedisClaims>(stores.redis));
      slots.Records = UnlimitedRecords(logs_.Logger());
      slots.Timing = {seconds(60), milliseconds(200)};
      processes.push_back(
          std::make_unique<scheduler::UsageAggregationScheduler>(stores.aggregator, 90, slots, logs_.Logger()));
      processes.back()->Start();
    }

    const std::string unreadable = "failed to get hourly traffic from Redis, daily usage not rolled up";
    for (std::size_t i = 0; i < c.failing.size(); ++i) {
      clock.Set(c.failing[i]);
      if (c.failure == Failure::SetOfAnotherKind) {
        // A set of another kind may be taken for a lost set and restored
        // from the buckets: the day is then whole at once.
        ASSERT_TRUE(Eventually([&] { return Records(unreadable) == i + 1 || !Rows(10).empty(); }));
        const DayRows rows = Rows(10);
        if (!rows.empty()) {
          EXPECT_EQ(rows, kWholeDay) << "a short day written";
          break;
        }
      } else {
        ASSERT_TRUE(Eventually([&] { return logs_.WithMessage("scheduled slot to be tried again").size() == i + 1; }))
            << "try " << i;
        EXPECT_EQ(Records(unreadable), i + 1) << "one error per try";
        EXPECT_TRUE(Rows(10).empty()) << "a row written at try " << i;
      }
    }
    if (Records(unreadable) > 0) {
      const auto errors = logs_.WithMessage(unreadable);
      EXPECT_EQ(errors.back().value("hour", ""), "2024-06-10 05:00");
      EXPECT_EQ(errors.back().value("level", ""), "ERROR");
    }

    const std::string short_day = "daily usage rolled up at its last try without the hours that could not be read";
    if (c.back) {
      fail(false);
      clock.Set(*c.back);
    } else {
      // The last try reads the hour again until a minute before midnight,
      // then writes.
      clock.Set(application::subscription::LastDayRollUpTry(Biz(10, 0)));
      ASSERT_TRUE(Eventually([&] {
        return logs_
                   .WithMessage(
                       "starting daily usage aggregation from Redis hourly "
                       "buckets")
                   .back()
                   .value("try", "") == "last";
      }));
      clock.Set(Biz(11, 23, 59));
    }
    ASSERT_TRUE(Eventually([&] { return !Rows(10).empty(); }));
    EXPECT_EQ(Rows(10), c.want);
    if (!c.back) {
      ASSERT_EQ(Records(short_day), 1u);
      EXPECT_EQ(logs_.WithMessage(short_day)[0].value("missing_hours", ""), "05:00");
      EXPECT_EQ(logs_.WithMessage(short_day)[0].value("level", ""), "ERROR");
    } else {
      EXPECT_EQ(Records(short_day), 0u);
    }

    // Past the window's edge nothing tries the 10th again, and the 11th is
    // rolled up at its own slot.
    clock.Set(Biz(12, 1, 30));
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(Rows(10), c.want);
    clock.Set(Biz(12, 3));
    ASSERT_TRUE(Eventually([&] { return !Rows(11).empty(); }));
    EXPECT_EQ(Rows(11), kNextDay);
    EXPECT_EQ(Rows(10), c.want);
    for (auto& p : processes) p->Stop();
    const std::string written = "daily usage aggregation completed";
    if (c.failure == Failure::FullRedisClaims) {
      // Each process ran the slot it could not claim; a second write of
      // the day replaced its rows with the same sums.
      EXPECT_GE(Records(written), 1u);
      EXPECT_FALSE(logs_.WithMessage("scheduled slot run without a claim").empty());
    } else {
      EXPECT_EQ(Records(written), 1u) << "the 10th written once across the processes";
      EXPECT_EQ(Records(written, "2024-06-11"), 1u);
    }
    EXPECT_EQ(Records(short_day), c.back ? 0u : 1u);
    if (c.replaced) {
      std::size_t named = 0;
      for (const auto& r : logs_.WithMessage("traffic key held another kind of value and was written anew")) {
        named += r.value("key", "") == c.replaced ? 1 : 0;
      }
      EXPECT_EQ(named, 1u) << "one record names the key";
      EXPECT_TRUE(logs_.WithMessage("scheduled slot to be tried again").empty()) << "written at its first try";
      EXPECT_EQ(Records(unreadable), 0u);
    }
  }
}

// The last try and the tries after it, one row per way Redis fails the
// 10th's reads from its first try (03:00 on the 11th) on. The clock then
// stops at the last try (23:45), at the end of its reads (23:59) and after
// midnight; at each stop the row says how many tries begin and end (per
// process) and, where it matters, the 10th's rows and subscription 1's use
// as the quota, its statistics and its link count it (10,033 bytes with
// the 10th whole, 3,033 without its fifth hour). Two processes whose claims
// cannot be asked (a full Redis) each run every try, as when Redis hung.
TEST_F(DailyRollUpTest, LastTryAndTheTriesAfterIt) {
  namespace app = application::subscription;
  struct Stop {
    shared::Instant at;
    int begin = 0;  // tries that begin at it, per process
    int end = 0;    // tries that end at it, per process
    // Before the clock moves: the cut reads come back (and the hour
    // buckets `expire` go, as expired ones do).
    bool back = false;
    std::optional<DayRows> rows{};
    std::optional<std::uint64_t> use{};
  };
  struct Case {
    const char* name;
    // Per process, the hour sets its reads cannot reach.
    std::vector<std::string> cut;
    std::vector<Stop> stops;
    DayRows want;
    // Records about the 10th: its last try's error (at least this many),
    // and the error that it stays short for good.
    std::size_t short_errors;
    std::size_t stays;
    std::vector<const char*> expire{};
    // After the stops, a try made past the window all the same.
    bool try_after_window = false;
  };
  const std::vector<Case> cases = {
      {"LastTry: Redis refuses every read of the day from before 23:45 to 23:50: written whole before midnight",
       {"sub_hourly:active:20240610"},
       {{Biz(11, 23, 45), 1, 0},
        {Biz(11, 23, 50), 0, 1, true, kWholeDay, 10033},
        {Biz(11, 23, 58), 0, 0, false, kWholeDay, 10033}},
       kWholeDay,
       0,
       0},
      {"LastTry: an hour unreadable past midnight: the short rows made whole at the next try, and every read counts "
       "the whole day",
       {kFailingHourSet},
       {{Biz(11, 23, 45), 1, 0},
        {Biz(11, 23, 59), 0, 1, false, kDayWithoutItsFifthHour, 10033},
        {Biz(12, 0, 5), 0, 0, false, kDayWithoutItsFifthHour, 3033},
        {Biz(12, 0, 9), 1, 1, true, kWholeDay, 10033},
        {Biz(12, 0, 40), 0, 0, false, kWholeDay, 10033}},
       kWholeDay,
       1,
       0},
      {"LastTry: a try after day + 49 h (hour 00 expired) leaves the rows as they are",
       {kFailingHourSet},
       {{Biz(11, 23, 45), 1, 0},
        {Biz(11, 23, 59), 0, 1, false, kDayWithoutItsFifthHour},
        {Biz(12, 0, 30), 1, 1},
        {Biz(12, 0, 59), 1, 1},
        {Biz(12, 1, 5), 0, 0, true, kDayWithoutItsFifthHour, 3033}},
       kDayWithoutItsFifthHour,
       1,
       1,
       {"sub_hourly:active:2024061000", "sub_hourly:2024061000:1:node:7"},
       true},
      {"LastTry: two processes' last tries read different hours: the fuller stays",
       // One cannot read hours 00-09 (it reads 14 hours), the other hour 05
       // (23 hours). (The full Redis that keeps their claims from them
       // cannot keep the 11th's sums after midnight: the use is read before.)
       {"sub_hourly:active:202406100", kFailingHourSet},
       {{Biz(11, 23, 45), 1, 0},
        {Biz(11, 23, 59), 0, 1, false, kDayWithoutItsFifthHour, 10033},
        {Biz(12, 0, 30), 1, 1, false, kDayWithoutItsFifthHour}},
       kDayWithoutItsFifthHour,
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const auto log = logs.Logger();
    ClearRows();
    const auto about = [&](std::string_view msg) {
      std::size_t n = 0;
      for (const auto& r : logs.WithMessage(msg)) n += r.value("date", "") == kDay ? 1 : 0;
      return n;
    };
    // Every try of the 10th ends with its slot tried again or closed.
    const auto ended = [&] {
      std::size_t n = 0;
      for (const char* msg :
           {"scheduled slot to be tried again", "scheduled slot done", "failed to mark scheduled slot done"}) {
        for (const auto& r : logs.WithMessage(msg)) n += r.value("job", "") == "usage-daily" ? 1 : 0;
      }
      return n;
    };

    ManualClock clock(Biz(10, 0));
    // Two processes' claims cannot be asked: a full Redis holds them.
    const bool two = c.cut.size() == 2;
    std::unique_ptr<PrivateRedis> full;
    auto redis = ScratchRedisConfig();
    if (two) {
      full = std::make_unique<PrivateRedis>("daily-rollup-last-try");
      redis = full->Config();
    }
    std::vector<Stores> processes;
    for (std::size_t i = 0; i < c.cut.size(); ++i) processes.push_back(Open(redis, log));
    Traffic(clock, redis);
    if (two) FillToMaxmemory(*processes[0].redis, true);
    for (std::size_t i = 0; i < c.cut.size(); ++i) processes[i].proxy->CutRequestsTo(c.cut[i], 1000000);

    // The quota's reader, the subscription's statistics and its link's
    // figures, over Redis itself.
    const ProcessTraffic reads(cache::RedisClient::New(redis), QuietLogger());
    const auto reader = std::make_shared<app::PeriodUsageReader>(
        stats_, reads.hourly, std::make_shared<repo::PeriodUsageBaseRepositoryImpl>(store_->DB(), log), log,
        std::make_shared<shared::logger::RecordLimit>(log));
    const app::GetSubscriptionUsageStatsUseCase statistics(
        stats_, reads.hourly, reader, repo::NewNodeRepository(store_->DB(), log),
        std::make_shared<repo::ForwardRuleRepositoryImpl>(store_->DB(), log), log);
    const auto link = interfaces::http::wire::NewSubscriptionTrafficReader(
        {nullptr, reader,
         std::make_shared<app::QuotaService>(std::make_shared<repo::SubscriptionRepositoryImpl>(store_->DB(), log),
                                             std::make_shared<repo::PlanRepositoryImpl>(store_->DB(), log), reader,
                                             log),
         nullptr, nullptr});
    const auto expect_use = [&](std::uint64_t want, shared::Instant now) {
      EXPECT_EQ(reader->Read(ctx_, 1, std::nullopt, Biz(10, 0), Biz(20, 0)).Total, want) << "the quota";
      EXPECT_EQ(statistics.Execute(ctx_, {1, Biz(10, 0), now, "day", 1, 100}).TotalBytes, want) << "the statistics";
      application::node::usecases::SubscriptionValidationResult sub;
      sub.SubscriptionID = 1;
      sub.PlanType = "hybrid";
      sub.PeriodStart = Biz(10, 0);
      sub.PeriodEnd = Biz(20, 0);
      const auto shown = link->GetUsage(ctx_, sub);
      ASSERT_TRUE(shown.has_value()) << "the link: a read of the whole period";
      EXPECT_EQ(shown->Upload + shown->Download, want) << "the link";
    };

    clock.Set(Biz(11, 3));
    std::vector<std::unique_ptr<scheduler::UsageAggregationScheduler>> schedulers;
    for (const Stores& p : processes) schedulers.push_back(Scheduler(p, log));
    const std::size_t n = processes.size();
    const std::string begins = "executing daily usage aggregation";
    ASSERT_TRUE(Eventually([&] { return about(begins) == n && ended() == n; })) << "the first try";
    std::size_t begun = n, finished = n;
    for (std::size_t i = 0; i < c.stops.size(); ++i) {
      const Stop& stop = c.stops[i];
      SCOPED_TRACE("stop " + std::to_string(i) + " at " + shared::utils::FormatRFC3339(stop.at));
      if (stop.back) {
        for (auto& p : processes) p.proxy->CutRequestsTo("", 0);
        for (const char* key : c.expire) processes[0].redis->Do(ctx_, {"DEL", key});
      }
      std::vector<int> cut_before;
      for (const auto& p : processes) cut_before.push_back(p.proxy->Cut());
      clock.Set(stop.at);
      if (stop.begin > 0 && stop.end == 0) {
        // The last try begins: its first reads of every hour it cannot read
        // fail before anything comes back.
        for (std::size_t p = 0; p < processes.size(); ++p) {
          int hours = 0;
          for (int h = 0; h < 24; ++h) {
            char set[64];
            std::snprintf(set, sizeof(set), "sub_hourly:active:202406%02d%02d", 10, h);
            hours += std::string(set).find(c.cut[p]) != std::string::npos ? 1 : 0;
          }
          ASSERT_TRUE(Eventually([&] { return processes[p].proxy->Cut() >= cut_before[p] + hours; }))
              << "process " << p << ": " << processes[p].proxy->Cut() - cut_before[p] << " reads failed of " << hours;
        }
      }
      begun += n * static_cast<std::size_t>(stop.begin);
      finished += n * static_cast<std::size_t>(stop.end);
      if (stop.begin == 0 && stop.end == 0) std::this_thread::sleep_for(milliseconds(1500));
      ASSERT_TRUE(Eventually([&] { return about(begins) == begun && ended() == finished; }))
          << about(begins) << " tries begun, " << ended() << " ended";
      if (stop.rows) {
        EXPECT_EQ(Rows(10), *stop.rows);
      }
      if (stop.use) expect_use(*stop.use, stop.at);
    }
    if (c.try_after_window) {
      // Hour 00 reads as empty now, which holds no more hours.
      EXPECT_EQ(processes[0].aggregator->RollUpDay(ctx_, Biz(10, 0), {app::DayTryKind::Fuller}), app::DayRollUp::Short);
    }
    for (auto& s : schedulers) s->Stop();
    EXPECT_EQ(Rows(10), c.want);
    EXPECT_GE(about("daily usage rolled up at its last try without the hours that could not be read"), c.short_errors);
    if (c.short_errors == 0) {
      EXPECT_EQ(about("daily usage rolled up at its last try without the hours that could not be read"), 0u);
    }
    EXPECT_EQ(about("daily usage stays without the hours that could not be read: its buckets leave their window "
                    "before another try"),
              c.stays);
  }
}

// A process stopped while its last try of the 10th reads an hour again does
// not wait for the try's time to be up: the try writes what it read, and
// the stop returns.
TEST_F(DailyRollUpTest, AStopDuringTheLastTryWritesWhatItRead) {
  LogCapture logs;
  const auto log = logs.Logger();
  ManualClock clock(Biz(10, 0));
  const auto redis = ScratchRedisConfig();
  const Stores stores = Open(redis, log);
  Traffic(clock, redis);
  stores.proxy->CutRequestsTo(kFailingHourSet, 1000000);
  clock.Set(application::subscription::LastDayRollUpTry(Biz(10, 0)));
  const auto process = Scheduler(stores, log);
  ASSERT_TRUE(Eventually([&] { return stores.proxy->Cut() > 0; })) << "the last try began";
  const auto began = steady_clock::now();
  process->Stop();
  EXPECT_LT(steady_clock::now() - began, seconds(10)) << "the stop waited for the try's time to be up";
  EXPECT_EQ(Rows(10), kDayWithoutItsFifthHour);
}

// The 10th cannot be read whole from its first try on: until its row it is
// yesterday and read from its buckets, and its last try, at 23:45 on the
// 11th, writes its row before the 10th stops being yesterday. The quota
// and the statistics therefore count it at every moment, never as 0: from
// its buckets, then from its row (without the hour that could not be read).
TEST_F(DailyRollUpTest, ADayWaitingForItsRowIsNeverReadAsEmpty) {
  LogCapture logs;
  const auto log = logs.Logger();
  ManualClock clock(Biz(10, 0));
  const auto redis = ScratchRedisConfig();
  const Stores stores = Open(redis, log);
  Traffic(clock, redis);
  stores.proxy->CutRequestsTo(kFailingHourSet, 1000000);

  // The quota's reader and the subscription's statistics, over Redis itself.
  const ProcessTraffic reads(cache::RedisClient::New(redis), QuietLogger());
  const auto reader = std::make_shared<application::subscription::PeriodUsageReader>(
      stats_, reads.hourly, std::make_shared<repo::PeriodUsageBaseRepositoryImpl>(store_->DB(), log), log,
      std::make_shared<shared::logger::RecordLimit>(log));
  const application::subscription::GetSubscriptionUsageStatsUseCase statistics(
      stats_, reads.hourly, reader, repo::NewNodeRepository(store_->DB(), log),
      std::make_shared<repo::ForwardRuleRepositoryImpl>(store_->DB(), log), log);

  clock.Set(Biz(11, 3));
  const auto process = Scheduler(stores, log);
  const std::string again = "scheduled slot to be tried again";
  ASSERT_TRUE(Eventually([&] { return logs.WithMessage(again).size() == 1; })) << "the first try failed";
  // Subscription 1's use from the 10th on (node 7: 10,000 bytes on the 10th,
  // 5,000 of them in the hour that cannot be read, and 33 on the 11th).
  struct Read {
    const char* name;
    shared::Instant at;
    std::uint64_t want;
  };
  const std::vector<Read> reads_at = {
      {"after a try", Biz(11, 3, 10), 10033},
      {"before the last try", Biz(11, 23, 40), 10033},
      {"while the last try reads the hour again", Biz(11, 23, 50), 10033},
      {"after the last try", Biz(11, 23, 59), 10033},
      {"at midnight, from its row", Biz(12, 0, 0), 3033},
      {"after midnight, from its row", Biz(12, 0, 50), 3033},
  };
  const std::string last_try_begins = "starting daily usage aggregation from Redis hourly buckets";
  for (const Read& r : reads_at) {
    SCOPED_TRACE(r.name);
    const std::size_t tries = logs.WithMessage(again).size();
    clock.Set(r.at);
    if (r.at < application::subscription::LastDayRollUpTry(Biz(10, 0))) {
      // The try due by now has failed and named its next.
      ASSERT_TRUE(Eventually([&] { return logs.WithMessage(again).size() > tries; }));
    } else if (r.at < Biz(11, 23, 59)) {
      ASSERT_TRUE(Eventually([&] { return logs.WithMessage(last_try_begins).back().value("try", "") == "last"; }));
      EXPECT_TRUE(Rows(10).empty()) << "written before the last try's time was up";
    } else {
      ASSERT_TRUE(Eventually([&] { return !Rows(10).empty(); }));
    }
    EXPECT_EQ(reader->Read(ctx_, 1, std::nullopt, Biz(10, 0), Biz(20, 0)).Total, r.want) << "the quota";
    const auto stats = statistics.Execute(ctx_, {1, Biz(10, 0), r.at, "day", 1, 100});
    EXPECT_EQ(stats.TotalBytes, r.want) << "the statistics' summary";
    std::uint64_t by_day = 0;
    for (const auto& record : stats.Records) by_day += record.Total;
    EXPECT_EQ(by_day, r.want) << "the statistics' days";
  }
  // The last try was the one at 23:45 on the 11th, and the next came ten
  // minutes after it wrote.
  std::vector<std::string> tries_at;
  for (const auto& r : logs.WithMessage(again)) tries_at.push_back(r.value("at", ""));
  ASSERT_GE(tries_at.size(), 2u);
  EXPECT_EQ(tries_at[tries_at.size() - 2], shared::utils::FormatRFC3339(Biz(11, 23, 45)));
  EXPECT_EQ(tries_at.back(), shared::utils::FormatRFC3339(Biz(12, 0, 9)));
  EXPECT_EQ(Rows(10), kDayWithoutItsFifthHour);
  process->Stop();
}

// The last day of June cannot be read at its slot (03:00 on 1 July) nor at
// the month's (04:00): the month waits for the day, one row per way the
// day ends. Its monthly row counts what the day's rows hold once the day
// is whole, or once its buckets leave their window (01:00 on 2 July).
TEST_F(DailyRollUpTest, AMonthIncludesItsLastDayRolledUpLate) {
  using Monthly = std::tuple<unsigned long long, unsigned long long, unsigned long long>;  // rows, up, down
  struct Stop {
    shared::Instant at;
    bool back = false;  // the day's fifth hour can be read again from here
    // The month's try due by then waits (told so once more).
    bool waits = false;
    // The month's row by then; nothing: none.
    std::optional<Monthly> month{};
  };
  struct Case {
    const char* name;
    std::vector<Stop> stops;
    DayRows day;
  };
  const DayRows whole = {{"1:node:7", {3500, 350}}};
  const DayRows without_fifth_hour = {{"1:node:7", {500, 50}}};
  const std::vector<Case> cases = {
      {"the day read again at 04:25: the month written with it",
       {{July1(4, 25), true, false, Monthly{1, 3600, 360}}},
       whole},
      {"LastTry: the day written short at its last try and made whole after midnight: the month waits and includes "
       "it",
       {{July1(23, 45)},
        {July1(23, 59), false, true},
        {July1(23, 59) + minutes(10), true, false, Monthly{1, 3600, 360}}},
       whole},
      {"LastTry: the day stays short: the month written at the end of its window with what the day holds",
       {{July1(23, 45)},
        {July1(23, 59), false, true},
        {July1(23, 59) + minutes(30), false, true},
        {July1(23, 59) + minutes(61), false, false, Monthly{1, 600, 60}}},
       without_fifth_hour},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const auto log = logs.Logger();
    ClearRows();
    ManualClock clock(Biz(30, 0));
    const auto redis = ScratchRedisConfig();
    const Stores stores = Open(redis, log);
    {
      const ProcessTraffic writer(cache::RedisClient::New(redis), QuietLogger());
      clock.Set(Biz(30, 5, 10));
      writer.buckets->Raise(ctx_, 1, "node", 7, 3000, 300);
      clock.Set(Biz(30, 10, 10));
      writer.buckets->Raise(ctx_, 1, "node", 7, 500, 50);
    }
    // The 29th was rolled up at its slot.
    auto row = domain::subscription::NewSubscriptionUsageStats("node", 7, 1, domain::subscription::Granularity::Daily(),
                                                               Biz(29, 0));
    row->Accumulate(100, 10);
    stats_->Upsert(ctx_, *row);
    stores.proxy->CutRequestsTo("sub_hourly:active:2024063005", 1000000);

    const auto monthly = [&] {
      shared::db::Conn conn = store_->DB()->Acquire(ctx_);
      unsigned long long n = 0, up = 0, down = 0;
      *conn << "SELECT COUNT(*), COALESCE(SUM(upload), 0), COALESCE(SUM(download), 0) FROM subscription_usage_stats "
               "WHERE granularity = 'monthly' AND period = '2024-06-01'",
          soci::into(n), soci::into(up), soci::into(down);
      return Monthly{n, up, down};
    };
    clock.Set(July1(3));
    const auto process = Scheduler(stores, log);
    const std::string waits = "monthly usage aggregation waits for the month's last day";
    ASSERT_TRUE(Eventually([&] { return logs.WithMessage("scheduled slot to be tried again").size() == 1; }));
    clock.Set(July1(4));
    ASSERT_TRUE(Eventually([&] { return logs.WithMessage(waits).size() == 1; }));
    EXPECT_EQ(std::get<0>(monthly()), 0u) << "a month written without its last day";

    for (std::size_t i = 0; i < c.stops.size(); ++i) {
      const Stop& stop = c.stops[i];
      SCOPED_TRACE("stop " + std::to_string(i) + " at " + shared::utils::FormatRFC3339(stop.at));
      if (stop.back) stores.proxy->CutRequestsTo("sub_hourly:active:2024063005", 0);
      const std::size_t waited = logs.WithMessage(waits).size();
      clock.Set(stop.at);
      if (stop.month) {
        ASSERT_TRUE(Eventually([&] { return std::get<0>(monthly()) == 1; }));
        EXPECT_EQ(monthly(), *stop.month);
      } else {
        if (stop.waits) {
          ASSERT_TRUE(Eventually([&] { return logs.WithMessage(waits).size() > waited; }));
        } else {
          std::this_thread::sleep_for(milliseconds(1000));
        }
        EXPECT_EQ(std::get<0>(monthly()), 0u) << "a month written without its last day whole";
      }
    }
    process->Stop();
    EXPECT_EQ(Rows(30), c.day);
    EXPECT_EQ(logs.WithMessage("monthly usage aggregation completed successfully").size(), 1u);
  }
}

}  // namespace
}  // namespace tavok::testing::daily_rollup
