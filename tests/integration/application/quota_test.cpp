// Period use, the traffic paths' quick check, enforcement and the daily
// roll-up against the real MariaDB and Redis, on a business clock the test
// moves (business zone UTC+08:00).

#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/application/subscription/services/period_usage.hpp"
#include "internal/application/subscription/services/quota_service.hpp"
#include "internal/application/subscription/services/traffic_limit_check.hpp"
#include "internal/application/subscription/usecases/aggregate_usage_use_case.hpp"
#include "internal/application/subscription/usecases/subscription_change_use_cases.hpp"
#include "internal/infrastructure/adapters/subscription_token_validator_adapter.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_subscription_quota_cache.hpp"
#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"
#include "internal/infrastructure/repository/plan_repository.hpp"
#include "internal/infrastructure/repository/subscription_repository.hpp"
#include "internal/infrastructure/repository/usage_base_repository.hpp"
#include "internal/infrastructure/repository/usage_repositories.hpp"
#include "internal/infrastructure/repository/user_repository.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/transaction.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/process.hpp"
#include "tests/support/subscription_fakes.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/traffic_stores.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
namespace subscription_app = application::subscription;
namespace sub = domain::subscription;
namespace repo = infrastructure::repository;
namespace cache = infrastructure::cache;

// The UTC instant of `hour`:00 on June `day` 2024 in the business zone.
shared::Instant Biz(int day, int hour, int minute = 0) {
  return sys_days{2024y / June / day} + hours(hour) + minutes(minute) - 8h;
}

class QuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<MigratedDatabase>("quota");
    const auto& db = store_->DB();
    auto log = logs_.Logger();
    redis_ = cache::RedisClient::New(ScratchRedisConfig());
    subscriptions_ = std::make_shared<repo::SubscriptionRepositoryImpl>(db, log);
    plans_ = std::make_shared<repo::PlanRepositoryImpl>(db, log);
    stats_ = std::make_shared<repo::SubscriptionUsageStatsRepositoryImpl>(db, log);
    const ProcessTraffic traffic(redis_, log);
    hourly_ = traffic.hourly;
    buckets_ = traffic.buckets;
    quota_cache_ = std::make_shared<cache::RedisSubscriptionQuotaCache>(redis_, hours(1));
    reader_ = std::make_shared<subscription_app::PeriodUsageReader>(
        stats_, hourly_, std::make_shared<repo::PeriodUsageBaseRepositoryImpl>(db, log), log,
        std::make_shared<shared::logger::RecordLimit>(log));
    staged_ = traffic.staging;
    quotas_ = std::make_shared<subscription_app::QuotaService>(subscriptions_, plans_, reader_, log);
    sync_ = std::make_shared<subscription_app::QuotaCacheSyncService>(subscriptions_, plans_, quota_cache_, log);
    auto suspend =
        std::make_shared<subscription_app::SuspendSubscriptionUseCase>(subscriptions_, notifier_, quota_cache_, log);
    enforcer_ = std::make_shared<subscription_app::TrafficLimitEnforcementService>(quotas_, suspend, sync_, log);
    check_ = std::make_shared<subscription_app::NodeTrafficLimitCheck>(
        quota_cache_, quotas_, sync_, enforcer_, log, std::make_shared<shared::logger::RecordLimit>(log),
        [this](std::function<void()> task) {
          ++enforcements_;
          task();
        });
    aggregator_ = std::make_shared<subscription_app::AggregateUsageUseCase>(
        std::make_shared<repo::SubscriptionUsageRepositoryImpl>(db, log), stats_, hourly_, log);

    auto users = std::make_shared<repo::UserRepository>(db, log);
    auto user = NewTestUser("quota@example.com");
    users->Create(ctx_, *user);
    user_id_ = user->ID();
  }

  sub::PlanPtr Plan(const std::string& type, std::uint64_t limit) {
    const std::string n = std::to_string(++plans_made_);
    auto plan = sub::NewPlan("plan " + n, "plan-" + n, "", type);
    sub::valueobjects::PlanFeatures features;
    features.SetTrafficLimit(limit);
    plan->UpdateFeatures(features);
    plans_->Create(ctx_, *plan);
    return plan;
  }

  // An active subscription whose current period runs from `start` for 30 days.
  sub::SubscriptionPtr Subscribe(const sub::Plan& plan, shared::Instant start) {
    auto s = sub::NewSubscriptionWithSubject("user", user_id_, plan.ID(), start, start + days(30), false);
    s->Activate();
    s->UpdateCurrentPeriod(start, start + days(30));
    subscriptions_->Create(ctx_, *s);
    return s;
  }

  // A report as the server takes it in: into the bucket of the hour (a
  // node's through the staging's move).
  void Report(const sub::Subscription& s, const std::string& type, std::int64_t bytes) {
    buckets_->Raise(ctx_, s.ID(), type, 1, bytes, 0);
  }

  std::uint64_t Used(const sub::Subscription& s, std::optional<std::string> type = std::nullopt) {
    return reader_->Read(ctx_, s.ID(), type, s.CurrentPeriodStart(), s.CurrentPeriodEnd()).Total;
  }

  std::string Status(std::uint64_t id) { return subscriptions_->GetByID(ctx_, id)->Status().String(); }

  using Row = std::tuple<unsigned long long, std::string, std::string, unsigned long long, unsigned long long>;
  std::vector<Row> DailyRows() {
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    soci::rowset<soci::row> rows = (conn->prepare << "SELECT id, sid, DATE_FORMAT(period, '%Y-%m-%d'), "
                                                     "upload, total FROM subscription_usage_stats "
                                                     "WHERE granularity = 'daily' ORDER BY id");
    std::vector<Row> out;
    for (const auto& r : rows) {
      out.emplace_back(r.get<unsigned long long>(0), r.get<std::string>(1), r.get<std::string>(2),
                       r.get<unsigned long long>(3), r.get<unsigned long long>(4));
    }
    return out;
  }

  const shared::Context ctx_ = shared::Context::Background();
  LogCapture logs_;
  std::unique_ptr<MigratedDatabase> store_;
  std::shared_ptr<cache::RedisClient> redis_;
  std::shared_ptr<repo::SubscriptionRepositoryImpl> subscriptions_;
  std::shared_ptr<repo::PlanRepositoryImpl> plans_;
  std::shared_ptr<repo::SubscriptionUsageStatsRepositoryImpl> stats_;
  std::shared_ptr<cache::RedisHourlyTrafficCache> hourly_;
  std::shared_ptr<BucketWriter> buckets_;
  std::shared_ptr<cache::RedisSubscriptionQuotaCache> quota_cache_;
  std::shared_ptr<subscription_app::PeriodUsageReader> reader_;
  std::shared_ptr<cache::RedisSubscriptionTrafficCache> staged_;
  std::shared_ptr<subscription_app::QuotaService> quotas_;
  std::shared_ptr<subscription_app::QuotaCacheSyncService> sync_;
  std::shared_ptr<subscription_app::TrafficLimitEnforcementService> enforcer_;
  std::shared_ptr<subscription_app::NodeTrafficLimitCheck> check_;
  std::shared_ptr<subscription_app::AggregateUsageUseCase> aggregator_;
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  int enforcements_ = 0;
  int plans_made_ = 0;
  std::uint64_t user_id_ = 0;
};

// Each failure the quota service, its cache sync and enforcement meet is
// recorded once, where it happens, under its own name and level with the
// keys it names, and goes up unchanged: the caller that answers it logs its
// own words, not this record again.
TEST_F(QuotaTest, EachQuotaFailureIsRecordedOnceWithItsKeys) {
  ManualClock clock(Biz(10, 12));
  const auto plan = Plan("node", 1000);
  const auto s = Subscribe(*plan, Biz(10, 0));
  auto dead_cache = std::make_shared<cache::RedisSubscriptionQuotaCache>(cache::RedisClient::New([] {
                                                                           auto cfg = ScratchRedisConfig();
                                                                           cfg.Port = ClosedPort();
                                                                           return cfg;
                                                                         }()),
                                                                         hours(1));
  auto dead_sync =
      std::make_shared<subscription_app::QuotaCacheSyncService>(subscriptions_, plans_, dead_cache, logs_.Logger());
  auto sql = [&](const std::string& statement) {
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    *conn << statement;
  };
  auto hide = [&](const std::string& table) {
    sql("RENAME TABLE " + table + " TO hidden_for_test");
    return [&sql, table] { sql("RENAME TABLE hidden_for_test TO " + table); };
  };
  const std::string refuse_update =
      "CREATE TRIGGER refuse_for_test BEFORE UPDATE ON subscriptions FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused for the test'";
  const std::string plan_id = std::to_string(plan->ID());
  const std::vector<NamedFailure> cases = {
      {"failed to get subscription",
       "ERROR",
       [&] { return hide("subscriptions"); },
       [&] { quotas_->GetSubscriptionQuota(ctx_, s->ID()); },
       {"subscription_id"}},
      {"failed to get plan",
       "ERROR",
       [&] { return hide("plans"); },
       [&] { quotas_->GetSubscriptionQuota(ctx_, s->ID()); },
       {"subscription_id", "plan_id"}},
      {"failed to get subscription for quota loading",
       "WARN",
       [&] { return hide("subscriptions"); },
       [&] { sync_->LoadQuotaByID(ctx_, s->ID()); },
       {"subscription_id"}},
      {"failed to get plan for quota loading",
       "WARN",
       [&] { return hide("plans"); },
       [&] { sync_->LoadQuotaByID(ctx_, s->ID()); },
       {"subscription_id", "plan_id"}},
      {"failed to get plan for quota sync",
       "WARN",
       [&] { return hide("plans"); },
       [&] { sync_->SyncQuotaFromSubscription(ctx_, *s); },
       {"subscription_id", "plan_id"}},
      {"failed to sync quota cache",
       "WARN",
       [] { return [] {}; },
       [&] { dead_sync->SyncQuotaFromSubscription(ctx_, *s); },
       {"subscription_id"}},
      {"failed to invalidate quota cache",
       "WARN",
       [] { return [] {}; },
       [&] { dead_sync->InvalidateQuota(ctx_, s->ID()); },
       {"subscription_id"}},
      {"failed to get traffic limit from plan",
       "WARN",
       [&] {
         sql("UPDATE plans SET limits = JSON_OBJECT('traffic_limit', -1) WHERE id = " + plan_id);
         return [&sql, plan_id] {
           sql("UPDATE plans SET limits = JSON_OBJECT('traffic_limit', 1000) WHERE id = " + plan_id);
         };
       },
       [&] { sync_->SyncQuotaFromSubscription(ctx_, *s); },
       {"subscription_id", "plan_id"}},
      {"failed to get subscription quota",
       "ERROR",
       [&] { return hide("plans"); },
       [&] { enforcer_->CheckAndEnforceLimitForNode(ctx_, s->ID()); },
       {"subscription_id"}},
      {"failed to suspend subscription",
       "ERROR",
       [&] {
         Report(*s, "node", 1000);
         sql(refuse_update);
         return [&sql] { sql("DROP TRIGGER refuse_for_test"); };
       },
       [&] { enforcer_->CheckAndEnforceLimitForNode(ctx_, s->ID()); },
       {"subscription_id"}},
  };
  ExpectEachFailureRecordedOnce(logs_, cases);
  // The enforcement's failures give the entry back to the quick check.
  EXPECT_EQ(Status(s->ID()), "active");
}

// Three days of hourly reports with the 03:00 roll-up in between: at every
// hour of every day, before and after the roll-up, the period's use is the
// sum of what was reported, each byte once.
TEST_F(QuotaTest, PeriodUseCountsEveryReportedByteOnceAcrossTheCut) {
  ManualClock clock(Biz(10, 0, 30));
  const auto s = Subscribe(*Plan("hybrid", 0), Biz(10, 0));
  std::uint64_t node = 0;
  std::uint64_t all = 0;
  for (int h = 0; h < 72; ++h) {
    clock.Set(Biz(10, 0, 30) + hours(h));
    if (h % 24 == 3) RollUpYesterday(*aggregator_, ctx_);
    const std::int64_t bytes = 1000 + h;
    Report(*s, "node", bytes);
    node += bytes;
    all += bytes;
    if (h % 3 == 0) {
      Report(*s, "forward_rule", 7);
      all += 7;
    }
    ASSERT_EQ(Used(*s), all) << "hour " << h;
    ASSERT_EQ(Used(*s, "node"), node) << "hour " << h;
    // One minute before the roll-up and one after, in the same hour.
    clock.Set(Biz(10, 0, 59) + hours(h));
    ASSERT_EQ(Used(*s), all) << "hour " << h << ":59";
  }
  // A period that ended two days ago is read from the daily rows alone.
  clock.Set(Biz(14, 12));
  const auto early = reader_->Read(ctx_, s->ID(), std::nullopt, Biz(10, 0), Biz(11, 0) - nanoseconds(1));
  EXPECT_EQ(early.Total, 24u * 1000 + (23 * 24) / 2 + 8 * 7);
}

// Node traffic counts as soon as it is staged, before the move into the
// hour buckets, and once only across the move; the quick check acts on it
// at once.
TEST_F(QuotaTest, StagedTrafficCountsOnceBeforeAndAfterItsMove) {
  ManualClock clock(Biz(10, 12));
  const auto s = Subscribe(*Plan("node", 1000), Biz(10, 0));
  Report(*s, "node", 100);  // already in the buckets
  staged_->IncrementSubscriptionTraffic(ctx_, 1, s->ID(), 300, 200, {"w", 1});
  auto q = quotas_->GetSubscriptionQuota(ctx_, s->ID());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->UsedBytes, 600u);
  EXPECT_EQ(q->UsedUpload, 400u);
  EXPECT_FALSE(q->IsExceeded);

  staged_->FlushToDatabase(ctx_);
  EXPECT_EQ(quotas_->GetSubscriptionQuota(ctx_, s->ID())->UsedBytes, 600u);

  staged_->IncrementSubscriptionTraffic(ctx_, 2, s->ID(), 400, 0, {"w", 1});
  EXPECT_TRUE(quotas_->GetSubscriptionQuota(ctx_, s->ID())->IsExceeded);
  check_->CheckAndEnforceTrafficLimit(ctx_, s->ID());
  EXPECT_EQ(Status(s->ID()), "suspended");
}

// The day that holds the period start: within the bucket window it counts
// from the hour of the start; once it has left the window its whole daily
// row counts (a daily row cannot be split).
TEST_F(QuotaTest, ThePeriodsFirstPartialDayIsCounted) {
  ManualClock clock(Biz(10, 9, 10));
  const auto plan = Plan("node", 0);
  const auto s = Subscribe(*plan, Biz(10, 15, 20));
  Report(*s, "node", 500);  // 09:10, before the start
  clock.Set(Biz(10, 15, 5));
  Report(*s, "node", 40);  // the start's hour, before the start
  clock.Set(Biz(10, 18));
  Report(*s, "node", 300);
  EXPECT_EQ(Used(*s), 340u);
  clock.Set(Biz(11, 3));
  RollUpYesterday(*aggregator_, ctx_);
  EXPECT_EQ(Used(*s), 340u);
  clock.Set(Biz(12, 0, 1));  // the 10th is no longer in the bucket window
  EXPECT_EQ(Used(*s), 840u);
}

// A usage reset, and a renewal, start the period at their instant: what
// was reported before it (earlier in its hour, staged then and moved after
// it, earlier in its day) is not counted again, neither from the buckets
// nor, two business days on, from the start's daily row; in this process
// or another.
TEST_F(QuotaTest, APeriodAResetOrRenewalStartsCountsOnlyWhatCameAfterIt) {
  const auto tx = shared::db::NewTransactionManager(store_->DB());
  const subscription_app::PeriodStartStores period_start{reader_, tx};
  subscription_app::ResetSubscriptionUsageUseCase reset(subscriptions_, period_start, notifier_, sync_, logs_.Logger());
  auto pricings = std::make_shared<repo::PlanPricingRepositoryImpl>(store_->DB(), logs_.Logger());
  subscription_app::RenewSubscriptionUseCase renew(subscriptions_, plans_, pricings, period_start, notifier_, sync_,
                                                   logs_.Logger());
  // Another process: its own reader and kept bases over the same stores.
  const auto other_reader = std::make_shared<subscription_app::PeriodUsageReader>(
      std::make_shared<repo::SubscriptionUsageStatsRepositoryImpl>(store_->DB(), logs_.Logger()), hourly_,
      std::make_shared<repo::PeriodUsageBaseRepositoryImpl>(store_->DB(), logs_.Logger()), logs_.Logger(),
      std::make_shared<shared::logger::RecordLimit>(logs_.Logger()));
  subscription_app::QuotaService other(subscriptions_, plans_, other_reader, logs_.Logger());

  struct Case {
    const char* name;
    bool reset;  // else a renewal, of a subscription not suspended
    // Past the start's second: the quick check's cached start must be the
    // one the base is kept under, to the fraction.
    nanoseconds fraction;
    // The limit the period's use stays below only with the base taken off
    // (the rows with a fraction).
    std::uint64_t limit;
  };
  const Case cases[] = {
      {"usage reset of a suspended subscription", true, 0ns, 1000},
      {"renewal", false, 0ns, 1000},
      {"usage reset at a fraction of a second, below its limit by the base", true, 123'456us, 900},
      {"renewal at a fraction of a second, below its limit by the base", false, 654'321us, 700},
  };
  int day = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(Biz(day, 9));
    const auto plan = Plan("node", c.limit);
    pricings->Create(
        ctx_, sub::valueobjects::NewPlanPricing(plan->ID(), sub::valueobjects::ParseBillingCycle("monthly"), 1, "USD"));
    const auto s = Subscribe(*plan, Biz(day, 0));
    Report(*s, "node", 300);  // earlier in the day
    clock.Set(Biz(day, 12));
    Report(*s, "node", 600);  // earlier in the hour
    Report(*s, "forward_rule", 40);
    if (c.reset) {
      clock.Set(Biz(day, 12, 10));
      Report(*s, "node", 200);
      check_->CheckAndEnforceTrafficLimit(ctx_, s->ID());
      ASSERT_EQ(Status(s->ID()), "suspended");
    }
    // The other process has read the period before it changes.
    EXPECT_EQ(other_reader->Read(ctx_, s->ID(), std::nullopt, s->CurrentPeriodStart(), s->CurrentPeriodEnd()).Total,
              c.reset ? 1140u : 940u);
    clock.Set(Biz(day, 12, 15));
    staged_->IncrementSubscriptionTraffic(ctx_, 1, s->ID(), 70, 0, {"w", 1});

    clock.Set(Biz(day, 12, 20) + c.fraction);
    if (c.reset) {
      EXPECT_TRUE(reset.Execute(ctx_, s->ID()).WasSuspended);
    } else {
      renew.Execute(ctx_, {s->ID(), "monthly"});
    }
    const auto started = subscriptions_->GetByID(ctx_, s->ID());
    ASSERT_EQ(started->CurrentPeriodStart(), Biz(day, 12, 20) + c.fraction);
    // From here on the quick check, which counts from the cached start,
    // finds the period below its limit as the full check does: it marks
    // nothing and starts no enforcement.
    const int enforced = enforcements_;
    const auto read = [&](const subscription_app::PeriodUsageReader& r, std::optional<std::string> type) {
      return r.Read(ctx_, s->ID(), type, started->CurrentPeriodStart(), started->CurrentPeriodEnd()).Total;
    };
    // What was staged before the start is still staged: a read that leaves
    // staging out finds less than the base, and answers 0.
    EXPECT_EQ(read(*reader_, std::nullopt), 0u);

    clock.Set(Biz(day, 12, 30));
    staged_->FlushToDatabase(ctx_);
    Report(*s, "node", 50);
    check_->CheckAndEnforceTrafficLimit(ctx_, s->ID());
    EXPECT_EQ(Status(s->ID()), "active");
    EXPECT_EQ(enforcements_, enforced) << "marked by the quick check";
    for (auto* q : {quotas_.get(), &other}) {
      const auto quota = q->GetSubscriptionQuota(ctx_, s->ID());
      ASSERT_TRUE(quota);
      EXPECT_EQ(quota->UsedBytes, 50u);
    }
    for (const auto* r : {reader_.get(), other_reader.get()}) {
      EXPECT_EQ(read(*r, std::nullopt), 50u);
      EXPECT_EQ(read(*r, "forward_rule"), 0u);
    }

    // Two business days on, the start's day is read from its daily row.
    clock.Set(Biz(day + 1, 3));
    RollUpYesterday(*aggregator_, ctx_);
    clock.Set(Biz(day + 1, 8));
    Report(*s, "node", 30);
    clock.Set(Biz(day + 2, 3));
    RollUpYesterday(*aggregator_, ctx_);
    clock.Set(Biz(day + 2, 4));
    check_->CheckAndEnforceTrafficLimit(ctx_, s->ID());
    EXPECT_EQ(Status(s->ID()), "active");
    EXPECT_EQ(enforcements_, enforced) << "marked by the quick check once the start's day is a daily row";
    for (auto* q : {quotas_.get(), &other}) {
      EXPECT_EQ(q->GetSubscriptionQuota(ctx_, s->ID())->UsedBytes, 80u);
    }
    for (const auto* r : {reader_.get(), other_reader.get()}) {
      EXPECT_EQ(read(*r, std::nullopt), 80u);
      EXPECT_EQ(read(*r, "node"), 80u);
      EXPECT_EQ(read(*r, "forward_rule"), 0u);
    }
    day += 5;
  }
}

// The bases of period starts through the reader, whose Keep ends its
// transaction as a deadlock would (MariaDB's error 1213) the first
// `deadlocks` times: the subscription's update before it in the same
// transaction is undone.
class DeadlockingBases : public subscription_app::PeriodUsageBases {
 public:
  DeadlockingBases(std::shared_ptr<subscription_app::PeriodUsageBases> inner, int deadlocks)
      : inner_(std::move(inner)), deadlocks_(deadlocks) {}
  std::vector<sub::PeriodUsageBase> ReadAt(const shared::Context& ctx, std::uint64_t id,
                                           shared::Instant start) override {
    ++reads;
    return inner_->ReadAt(ctx, id, start);
  }
  void Keep(const shared::Context& ctx, std::uint64_t id, shared::Instant start,
            const std::vector<sub::PeriodUsageBase>& bases) override {
    if (deadlocks_ > 0) {
      --deadlocks_;
      throw shared::db::DatabaseError("Deadlock found when trying to get lock; try restarting transaction",
                                      shared::db::kErrDeadlock);
    }
    inner_->Keep(ctx, id, start, bases);
  }
  int reads = 0;

 private:
  std::shared_ptr<subscription_app::PeriodUsageBases> inner_;
  int deadlocks_;
};

// A reset or renewal whose transaction a deadlock ends is read and applied
// again from the subscription: stored once, with its base. One that meets
// a deadlock at every run answers the failure with nothing stored.
TEST_F(QuotaTest, ADeadlockedResetOrRenewalIsAppliedAgainFromTheRead) {
  ManualClock clock(Biz(10, 9));
  auto pricings = std::make_shared<repo::PlanPricingRepositoryImpl>(store_->DB(), logs_.Logger());
  const auto tx = shared::db::NewTransactionManager(store_->DB());
  const auto bases_at = [&](const sub::Subscription& s) {
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    long long n = 0;
    const std::string at = shared::db::ToDBTime(s.CurrentPeriodStart());
    const unsigned long long id = s.ID();
    *conn << "SELECT COUNT(*) FROM subscription_usage_bases WHERE subscription_id = :id AND period_start = :at",
        soci::use(id, "id"), soci::use(at, "at"), soci::into(n);
    return n;
  };
  struct Case {
    const char* name;
    bool reset;  // else a renewal
    int deadlocks;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"a reset that meets one deadlock", true, 1, true},
      {"a renewal that meets one deadlock", false, 1, true},
      {"a reset that meets one at every run", true, subscription_app::kChangeAttempts, false},
      {"a renewal that meets one at every run", false, subscription_app::kChangeAttempts, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = Plan("node", 1000);
    pricings->Create(
        ctx_, sub::valueobjects::NewPlanPricing(plan->ID(), sub::valueobjects::ParseBillingCycle("monthly"), 1, "USD"));
    const auto s = Subscribe(*plan, Biz(10, 0));
    const auto before = subscriptions_->GetByID(ctx_, s->ID());
    auto bases = std::make_shared<DeadlockingBases>(reader_, c.deadlocks);
    const subscription_app::PeriodStartStores period_start{bases, tx};
    subscription_app::ResetSubscriptionUsageUseCase reset(subscriptions_, period_start, notifier_, sync_,
                                                          logs_.Logger());
    subscription_app::RenewSubscriptionUseCase renew(subscriptions_, plans_, pricings, period_start, notifier_, sync_,
                                                     logs_.Logger());
    clock.Set(Biz(10, 12, 20));
    const auto run = [&] {
      if (c.reset) {
        reset.Execute(ctx_, s->ID());
      } else {
        renew.Execute(ctx_, {s->ID(), "monthly"});
      }
    };
    const auto after = [&] { return subscriptions_->GetByID(ctx_, s->ID()); };
    if (c.stored) {
      ASSERT_NO_THROW(run());
      EXPECT_EQ(bases->reads, c.deadlocks + 1) << "each run reads the subscription and its base afresh";
      EXPECT_EQ(after()->Version(), before->Version() + 1) << "stored once";
      EXPECT_EQ(after()->CurrentPeriodStart(), Biz(10, 12, 20));
      EXPECT_EQ(bases_at(*after()), 3);
    } else {
      try {
        run();
        ADD_FAILURE() << "answered done";
      } catch (...) {
        EXPECT_TRUE(shared::db::IsDeadlock(std::current_exception()));
      }
      EXPECT_EQ(bases->reads, subscription_app::kChangeAttempts);
      EXPECT_EQ(after()->Version(), before->Version()) << "nothing stored";
      EXPECT_EQ(after()->CurrentPeriodStart(), before->CurrentPeriodStart());
      EXPECT_EQ(after()->EndDate(), before->EndDate());
      EXPECT_EQ(bases_at(*after()), 0);
    }
    clock.Set(Biz(10, 9));
  }
}

// Why enforcement found no quota to check: a missing subscription is worth
// a warning; one suspended already (another check, maybe of another
// process, crossed the limit first) or one without a plan is not that.
TEST_F(QuotaTest, EnforcementWarnsOfAMissingSubscriptionOnly) {
  ManualClock clock(Biz(10, 12));
  using Absent = subscription_app::QuotaLookup::Absent;
  const auto suspended = Subscribe(*Plan("node", 1000), Biz(10, 0));
  Report(*suspended, "node", 5000);
  check_->CheckAndEnforceTrafficLimit(ctx_, suspended->ID());
  ASSERT_EQ(Status(suspended->ID()), "suspended");
  const auto plan = Plan("node", 1000);
  const auto planless = Subscribe(*plan, Biz(10, 0));
  {
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    *conn << "UPDATE plans SET deleted_at = UTC_TIMESTAMP(6) WHERE id = " + std::to_string(plan->ID());
  }
  const auto counted = Subscribe(*Plan("node", 1000), Biz(10, 0));
  struct Case {
    const char* name;
    std::uint64_t id;
    Absent why;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {"a subscription that is not there", 987'654, Absent::SubscriptionMissing, 1},
      {"a subscription suspended already", suspended->ID(), Absent::Suspended, 0},
      {"a subscription whose plan is gone", planless->ID(), Absent::PlanMissing, 0},
      {"a subscription with its quota", counted->ID(), Absent::None, 0},
  };
  constexpr const char* kWarning = "subscription not found, skipping limit enforcement";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quotas_->GetSubscriptionQuota(ctx_, c.id).Why, c.why);
    const std::size_t before = logs_.WithMessage(kWarning).size();
    enforcer_->CheckAndEnforceLimitForNode(ctx_, c.id);
    EXPECT_EQ(logs_.WithMessage(kWarning).size() - before, c.warnings);
  }
}

TEST_F(QuotaTest, AReportPastTheLimitSuspendsOnceAndTellsTheNodes) {
  ManualClock clock(Biz(10, 12));
  const auto s = Subscribe(*Plan("node", 1000), Biz(10, 0));

  // Forwarding traffic is not what a node plan's limit counts: the quick
  // check compares the node use only, as enforcement does.
  Report(*s, "node", 600);
  Report(*s, "forward_rule", 600);
  check_->CheckAndEnforceTrafficLimit(ctx_, s->ID());
  EXPECT_EQ(enforcements_, 0);
  ASSERT_TRUE(quota_cache_->GetQuota(ctx_, s->ID()).has_value());  // filled on the miss
  EXPECT_FALSE(quota_cache_->GetQuota(ctx_, s->ID())->Suspended);

  Report(*s, "node", 400);
  check_->CheckAndEnforceTrafficLimit(ctx_, s->ID());
  EXPECT_EQ(enforcements_, 1);
  EXPECT_EQ(Status(s->ID()), "suspended");
  EXPECT_EQ(subscriptions_->GetByID(ctx_, s->ID())->CancelReason().value_or(""), "traffic_limit_exceeded");
  EXPECT_EQ(notifier_->Take(), std::vector<std::string>{"deactivation " + s->SID()});
  EXPECT_FALSE(quota_cache_->GetQuota(ctx_, s->ID()).has_value());

  // Later reports find no entry and no usable subscription: nothing more.
  Report(*s, "node", 400);
  check_->CheckAndEnforceTrafficLimit(ctx_, s->ID());
  EXPECT_EQ(enforcements_, 1);
  EXPECT_TRUE(notifier_->Take().empty());
  EXPECT_FALSE(quota_cache_->GetQuota(ctx_, s->ID()).has_value());
}

TEST_F(QuotaTest, WhichPlansTheNodePathSuspends) {
  ManualClock clock(Biz(10, 12));
  struct Case {
    std::string type;
    std::uint64_t limit;
    std::string traffic_type;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"node", 0, "node", "active"},                 // no limit
      {"forward", 100, "forward_rule", "active"},    // left to the forwarding side
      {"forward", 100, "node", "active"},            //
      {"hybrid", 100, "forward_rule", "suspended"},  // hybrid counts every type
      {"hybrid", 100, "node", "suspended"},
  };
  for (const auto& c : cases) {
    const auto s = Subscribe(*Plan(c.type, c.limit), Biz(10, 0));
    Report(*s, c.traffic_type, 5000);
    check_->CheckAndEnforceTrafficLimit(ctx_, s->ID());
    EXPECT_EQ(Status(s->ID()), c.status) << c.type << " " << c.limit << " " << c.traffic_type;
  }
}

// The forwarding side's turn: forward plans by their forwarding use, hybrid
// plans by every type, node plans never.
TEST_F(QuotaTest, WhichPlansTheForwardPathSuspends) {
  ManualClock clock(Biz(10, 12));
  struct Case {
    std::string type;
    std::uint64_t limit;
    std::string traffic_type;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"forward", 0, "forward_rule", "active"},  // no limit
      {"forward", 100, "forward_rule", "suspended"},
      {"forward", 100, "node", "active"},    // node use is not what it counts
      {"node", 100, "node", "active"},       // left to the node side
      {"hybrid", 100, "node", "suspended"},  // hybrid counts every type
  };
  for (const auto& c : cases) {
    const auto s = Subscribe(*Plan(c.type, c.limit), Biz(10, 0));
    Report(*s, c.traffic_type, 5000);
    check_->CheckAndEnforceForwardTrafficLimit(ctx_, s->ID());
    EXPECT_EQ(Status(s->ID()), c.status) << c.type << " " << c.limit << " " << c.traffic_type;
  }
}

// While an enforcement waits for its task, the mark keeps later reports of
// the subscription from starting another; the traffic is still counted.
TEST_F(QuotaTest, AMarkedSubscriptionStartsNoSecondEnforcement) {
  ManualClock clock(Biz(10, 12));
  std::vector<std::function<void()>> pending;
  const subscription_app::NodeTrafficLimitCheck check(
      quota_cache_, quotas_, sync_, enforcer_, logs_.Logger(),
      std::make_shared<shared::logger::RecordLimit>(logs_.Logger()),
      [&](std::function<void()> task) { pending.push_back(std::move(task)); });
  const auto s = Subscribe(*Plan("node", 1000), Biz(10, 0));
  Report(*s, "node", 2000);
  check.CheckAndEnforceTrafficLimit(ctx_, s->ID());
  Report(*s, "node", 10);
  check.CheckAndEnforceTrafficLimit(ctx_, s->ID());
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_TRUE(quota_cache_->GetQuota(ctx_, s->ID()).has_value());
  EXPECT_TRUE(quota_cache_->GetQuota(ctx_, s->ID())->Suspended);
  EXPECT_EQ(Status(s->ID()), "active") << "the mark alone suspends nothing";
  EXPECT_EQ(Used(*s), 2010u);
  pending[0]();
  EXPECT_EQ(Status(s->ID()), "suspended");
}

TEST_F(QuotaTest, EnforcementThatFindsTheUseWithinTheLimitClearsTheMark) {
  ManualClock clock(Biz(10, 12));
  const auto s = Subscribe(*Plan("node", 1000), Biz(10, 0));
  Report(*s, "node", 10);
  ASSERT_TRUE(sync_->LoadQuotaByID(ctx_, s->ID()).has_value());
  quota_cache_->MarkSuspended(ctx_, s->ID());

  enforcer_->CheckAndEnforceLimitForNode(ctx_, s->ID());
  EXPECT_EQ(Status(s->ID()), "active");
  const auto entry = quota_cache_->GetQuota(ctx_, s->ID());
  ASSERT_TRUE(entry.has_value());
  EXPECT_FALSE(entry->Suspended);
  EXPECT_EQ(entry->Limit, 1000);

  // A plan of another type than the path's: skipped, and unmarked as well.
  const auto f = Subscribe(*Plan("forward", 1), Biz(10, 0));
  ASSERT_TRUE(sync_->LoadQuotaByID(ctx_, f->ID()).has_value());
  quota_cache_->MarkSuspended(ctx_, f->ID());
  Report(*f, "forward_rule", 50);
  enforcer_->CheckAndEnforceLimitForNode(ctx_, f->ID());
  EXPECT_EQ(Status(f->ID()), "active");
  EXPECT_FALSE(quota_cache_->GetQuota(ctx_, f->ID())->Suspended);
}

TEST_F(QuotaTest, RollUpsAreRepeatableAndAMissedDayIsCaughtUp) {
  ManualClock clock(Biz(10, 8));
  const auto a = Subscribe(*Plan("node", 0), Biz(9, 0));
  const auto b = Subscribe(*Plan("node", 0), Biz(9, 0));
  Report(*a, "node", 100);
  Report(*b, "forward_rule", 5);
  clock.Set(Biz(10, 20));
  Report(*a, "node", 20);

  // The server was down over 03:00 on the 11th: at start the 10th has no
  // rows and is rolled up; a second catch-up finds the rows and does nothing.
  clock.Set(Biz(11, 9));
  EXPECT_EQ(aggregator_->RollUpDay(ctx_, Biz(10, 0), {subscription_app::DayTryKind::Whole}),
            subscription_app::DayRollUp::Written);
  const auto rows = DailyRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<2>(rows[0]), "2024-06-10");
  EXPECT_EQ(std::get<4>(rows[0]) + std::get<4>(rows[1]), 125u);
  // The day's totals came with its rows.
  EXPECT_EQ(stats_->GetPlatformTotalUsageByResourceType(ctx_, std::nullopt, Biz(10, 0), Biz(10, 0)).Total, 125u);
  const auto per_user = stats_->GetUsageGroupedByUser(ctx_, std::nullopt, Biz(10, 0), Biz(10, 0));
  ASSERT_EQ(per_user.size(), 1u);
  EXPECT_EQ(per_user[0].UserID, user_id_);
  EXPECT_EQ(per_user[0].Total, 125u);
  EXPECT_EQ(aggregator_->RollUpDay(ctx_, Biz(10, 0), {subscription_app::DayTryKind::Whole}),
            subscription_app::DayRollUp::AlreadyRolledUp);

  // Tried again, at its last try too, the day keeps its rows as they are.
  EXPECT_EQ(RollUpYesterday(*aggregator_, ctx_), subscription_app::DayRollUp::AlreadyRolledUp);
  EXPECT_EQ(aggregator_->RollUpDay(ctx_, Biz(10, 0), {subscription_app::DayTryKind::Last}),
            subscription_app::DayRollUp::AlreadyRolledUp);
  EXPECT_EQ(DailyRows(), rows);
  EXPECT_EQ(Used(*a), 120u);

  // Monthly twice: the same monthly row.
  clock.Set(Biz(30, 23) + hours(6));  // 1 July, 05:00
  aggregator_->RollUpMonth(ctx_, Biz(1, 0));
  shared::db::Conn conn = store_->DB()->Acquire(ctx_);
  auto monthly = [&] {
    unsigned long long n = 0, total = 0;
    *conn << "SELECT COUNT(*), COALESCE(SUM(total), 0) FROM subscription_usage_stats WHERE granularity = 'monthly' "
             "AND period = '2024-06-01'",
        soci::into(n), soci::into(total);
    return std::make_pair(n, total);
  };
  const auto first = monthly();
  aggregator_->RollUpMonth(ctx_, Biz(1, 0));
  EXPECT_EQ(monthly(), first);
  EXPECT_EQ(first, std::make_pair(2ull, 125ull));
}

// The day before yesterday, with no daily rows and past rolling up, is a
// warning only when traffic can have flowed on it: daily rows in the week
// before it, buckets of its own last hours, or of yesterday. A deployment
// with no traffic at all, whose every catch-up finds nothing, is told once
// a day at info.
TEST_F(QuotaTest, ADayPastRollingUpIsAWarningOnlyWhenTrafficFlowedAroundIt) {
  ManualClock clock(Biz(1, 0));
  const auto s = Subscribe(*Plan("node", 0), Biz(1, 0));
  const std::string lost =
      "no daily usage rows for a day that can no longer be rolled up; its traffic is lost if it "
      "had any";
  const std::string quiet = "no daily usage rows for a day that can no longer be rolled up, and no traffic around it";
  struct Case {
    const char* name;
    std::function<void()> traffic;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"no traffic anywhere", [] {}, false},
      {"a daily row of the week before",
       [&] {
         auto row = sub::NewSubscriptionUsageStats("node", 1, s->ID(), sub::Granularity::Daily(), Biz(4, 0));
         row->Accumulate(10, 0);
         stats_->Upsert(ctx_, *row);
       },
       true},
      {"a bucket of its own last hours",
       [&] {
         clock.Set(Biz(9, 20));
         Report(*s, "node", 10);
       },
       true},
      {"a bucket of yesterday",
       [&] {
         clock.Set(Biz(10, 20));
         Report(*s, "node", 10);
       },
       true},
  };
  for (const Case& c : cases) {
    {
      shared::db::Conn conn = store_->DB()->Acquire(ctx_);
      *conn << "DELETE FROM subscription_usage_stats";
    }
    redis_->Do(ctx_, {"FLUSHDB"});
    c.traffic();
    // The 11th: yesterday is the 10th, the day past rolling up the 9th.
    clock.Set(Biz(11, 9));
    const std::size_t warned = logs_.WithMessage(lost).size(), told = logs_.WithMessage(quiet).size();
    aggregator_->TellOfDayPastRollingUp(ctx_, Biz(9, 0));
    EXPECT_EQ(logs_.WithMessage(lost).size() - warned, c.warned ? 1u : 0u) << c.name;
    if (!c.warned) {
      aggregator_->TellOfDayPastRollingUp(ctx_, Biz(9, 0));
      ASSERT_EQ(logs_.WithMessage(quiet).size() - told, 1u) << c.name << ": told once, at info";
      EXPECT_EQ(logs_.WithMessage(quiet).back().value("level", ""), "INFO") << c.name;
      EXPECT_EQ(logs_.WithMessage(quiet).back().value("date", ""), "2024-06-09") << c.name;
    }
  }
}

// A subscriber's clients fetching their links together each ask for the
// bases of its period start before any read of them has come back: one
// statement reads them for all. The reads are held at the table until all
// the askers are waiting.
TEST_F(QuotaTest, FindsOfOneStartAtOnceSendOneRead) {
  LogCapture statements;
  const auto db = shared::db::Database::Open(store_->Config(), shared::db::Database::OptionsFrom(store_->Config()),
                                             statements.Logger());
  repo::PeriodUsageBaseRepositoryImpl bases(db, logs_.Logger());
  const shared::Instant start = shared::db::FromDBTime("2026-03-01 10:00:00.250000");
  {
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    *conn << "INSERT INTO subscription_usage_bases (subscription_id, period_start, resource_type, hour_upload, "
             "hour_download, hour_total, day_upload, day_download, day_total, created_at) VALUES (77, "
             "'2026-03-01 10:00:00.250000', 'node', 5, 6, 11, 50, 60, 110, NOW(6))";
  }
  soci::session hold(soci::mysql, SociConnectString(store_->Config()));
  hold << "LOCK TABLES subscription_usage_bases WRITE";
  constexpr int kAskers = 8;
  std::vector<std::vector<sub::PeriodUsageBase>> found(kAskers);
  std::vector<std::thread> askers;
  for (int i = 0; i < kAskers; ++i) {
    askers.emplace_back([&, i] { found[static_cast<std::size_t>(i)] = bases.Find(ctx_, 77, start); });
  }
  soci::session watch(soci::mysql, SociConnectString(store_->Config()));
  ASSERT_TRUE(Eventually([&] {
    int waiting = 0;
    watch << "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND INFO LIKE "
             "'%FROM subscription_usage_bases%'",
        soci::into(waiting);
    return waiting >= 1;
  }));
  // Time for every asker to reach its Find.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  hold << "UNLOCK TABLES";
  for (auto& t : askers) t.join();

  for (const auto& got : found) {
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ResourceType, "node");
    EXPECT_EQ(got[0].Hour.Total, 11u);
    EXPECT_EQ(got[0].Day.Total, 110u);
  }
  int reads = 0;
  for (const auto& r : statements.WithMessage("database query")) {
    if (r.value("details", "").find("FROM subscription_usage_bases") != std::string::npos) ++reads;
  }
  EXPECT_EQ(reads, 1);
}

// The link-token check reads the bases kept with the subscription's current
// start in its own statement and hands them to their store: the usage
// header's read of the period that follows (a subscriber's first fetch)
// sends no statement for them, and finds what the store's own read would.
TEST_F(QuotaTest, ALinkTokenCheckHandsTheBasesOfItsStartToTheirStoreOnce) {
  ManualClock clock(Biz(10, 12));
  struct Case {
    const char* name;
    bool base;  // a reset set the start and kept a base with it
  };
  for (const Case c : {Case{"a start a reset set, with its base", true}, Case{"a start without a base", false}}) {
    SCOPED_TRACE(c.name);
    const auto s = Subscribe(*Plan("node", 1000), Biz(10, 0));
    const shared::Instant start = Biz(10, 11, 30) + 250'125us;
    {
      shared::db::Conn conn = store_->DB()->Acquire(ctx_);
      const std::string at = shared::db::ToDBTime(start);
      const unsigned long long id = s->ID();
      *conn << "UPDATE subscriptions SET current_period_start = :at WHERE id = :id", soci::use(at, "at"),
          soci::use(id, "id");
      if (c.base) {
        *conn << "INSERT INTO subscription_usage_bases (subscription_id, period_start, resource_type, hour_upload, "
                 "hour_download, hour_total, day_upload, day_download, day_total, created_at) VALUES (:id, :at, "
                 "'node', 5, 6, 11, 50, 60, 18446744073709551615, NOW(6))",
            soci::use(id, "id"), soci::use(at, "at");
      }
    }
    LogCapture statements;
    const auto db = shared::db::Database::Open(store_->Config(), shared::db::Database::OptionsFrom(store_->Config()),
                                               statements.Logger());
    const auto bases = std::make_shared<repo::PeriodUsageBaseRepositoryImpl>(db, logs_.Logger());
    infrastructure::adapters::SubscriptionTokenValidatorAdapter links(db, logs_.Logger(), bases,
                                                                      UnlimitedRecords(logs_.Logger()));

    const auto sub = links.ValidateAndGetSubscription(ctx_, s->LinkToken());
    ASSERT_EQ(sub.PeriodStart, start);
    const auto found = bases->Find(ctx_, s->ID(), sub.PeriodStart);
    if (c.base) {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].ResourceType, "node");
      EXPECT_EQ(found[0].Hour.Upload, 5u);
      EXPECT_EQ(found[0].Hour.Total, 11u);
      EXPECT_EQ(found[0].Day.Download, 60u);
      EXPECT_EQ(found[0].Day.Total, 18446744073709551615u) << "the column's whole range";
    } else {
      EXPECT_TRUE(found.empty());
    }
    const auto base_reads = [&] {
      int reads = 0;
      for (const auto& r : statements.WithMessage("database query")) {
        if (r.value("details", "").find("subscription_usage_bases") != std::string::npos) ++reads;
      }
      return reads;
    };
    EXPECT_EQ(base_reads(), 1) << "the token check's, and no other";

    // Once handed on, the token's check reads the row alone: the store
    // keeps what it was given, so a fetch whose answer has gone from the
    // read model costs no subquery.
    ASSERT_EQ(links.ValidateAndGetSubscription(ctx_, s->LinkToken()).PeriodStart, start);
    EXPECT_EQ(bases->Find(ctx_, s->ID(), start).size(), c.base ? 1u : 0u);
    EXPECT_EQ(base_reads(), 1) << "the second check and its period read send none";

    // A start the store has not seen (a reset or renewal since, made by
    // another process) is read by the period read, once, whatever the
    // token's check read before.
    const shared::Instant next = start + 3600s;
    {
      shared::db::Conn conn = store_->DB()->Acquire(ctx_);
      const std::string at = shared::db::ToDBTime(next);
      const unsigned long long id = s->ID();
      *conn << "UPDATE subscriptions SET current_period_start = :at WHERE id = :id", soci::use(at, "at"),
          soci::use(id, "id");
      *conn << "INSERT INTO subscription_usage_bases (subscription_id, period_start, resource_type, hour_upload, "
               "hour_download, hour_total, day_upload, day_download, day_total, created_at) VALUES (:id, :at, "
               "'forward', 7, 8, 15, 70, 80, 150, NOW(6))",
          soci::use(id, "id"), soci::use(at, "at");
    }
    ASSERT_EQ(links.ValidateAndGetSubscription(ctx_, s->LinkToken()).PeriodStart, next);
    const auto moved = bases->Find(ctx_, s->ID(), next);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].ResourceType, "forward");
    EXPECT_EQ(moved[0].Day.Total, 150u);
    EXPECT_EQ(bases->Find(ctx_, s->ID(), next).size(), 1u);
    EXPECT_EQ(base_reads(), 2) << "the new start's, once";
  }
}

}  // namespace
}  // namespace tavok::testing
