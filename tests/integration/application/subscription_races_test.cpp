// Changes of one subscription racing each other, against the real MariaDB
// and Redis: the traffic suspension with itself and with an
// administrator's renewal or change of plan (two "processes", each its own
// quota service, suspension and enforcement over the one database, find
// the same subscription over its limit), and a paid order's activation
// with other writes. A store that holds a load until the test lets it go,
// or writes behind it, forces each interleaving.

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/payment/usecases/payment_use_cases.hpp"
#include "internal/application/subscription/services/period_usage.hpp"
#include "internal/application/subscription/services/quota_service.hpp"
#include "internal/application/subscription/usecases/subscription_change_use_cases.hpp"
#include "internal/application/subscription/usecases/subscription_lifecycle_use_cases.hpp"
#include "internal/domain/payment/payment.hpp"
#include "internal/domain/shared/services/token_generator.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_subscription_quota_cache.hpp"
#include "internal/infrastructure/repository/payment_repository.hpp"
#include "internal/infrastructure/repository/plan_repository.hpp"
#include "internal/infrastructure/repository/subscription_repository.hpp"
#include "internal/infrastructure/repository/subscription_token_repository.hpp"
#include "internal/infrastructure/repository/usage_base_repository.hpp"
#include "internal/infrastructure/repository/usage_repositories.hpp"
#include "internal/infrastructure/repository/user_repository.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/utils/task_lane.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/fake_payment_gateway.hpp"
#include "tests/support/held_subscriptions.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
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

// Records each deactivation with the plan it names: the plan decides
// which nodes drop the subscriber.
class PlanNotifier final : public RecordingNotifier {
 public:
  // Names the plan in place of the SID, so a suspension told with a plan read before a change of
  // plan would show up as the wrong number.
  void NotifySubscriptionDeactivation(const shared::Context&, const sub::Subscription& s) override {
    Add("deactivation plan " + std::to_string(s.PlanID()));
  }
};

// Runs a call on a thread of its own; Join gives how it ended.
class OnThread {
 public:
  // The thread starts while the object is being built and writes its result through this, so the
  // object has to stay where it is until the call has ended.
  explicit OnThread(std::function<void()> call)
      : thread_([this, call = std::move(call)] { outcome_ = AnswerOf(call); }) {}
  // Waits for the call even when a test leaves early: a std::thread destroyed while joinable ends
  // the program, and the call uses variables of the enclosing scope.
  ~OnThread() { Join(); }
  // May be called more than once, as the destructor does after a test's own Join. The outcome is
  // read only after the thread has ended, so it needs no lock.
  std::string Join() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }

 private:
  // Declared before thread_ because members are built in that order: the thread may write here as
  // soon as it starts, and the string must exist by then.
  std::string outcome_;
  std::thread thread_;
};

// One database and one Redis, shared by everything that stands for a process in a test. What
// differs between processes is made by NewProcess.
class SubscriptionRacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<MigratedDatabase>("suspraces");
    const auto& db = store_->DB();
    // Logs go to logs_ because one of the tests counts how often a suspension was logged.
    const auto log = logs_.Logger();
    redis_ = cache::RedisClient::New(ScratchRedisConfig());
    subscriptions_ = std::make_shared<repo::SubscriptionRepositoryImpl>(db, log);
    plans_ = std::make_shared<repo::PlanRepositoryImpl>(db, log);
    pricings_ = std::make_shared<repo::PlanPricingRepositoryImpl>(db, log);
    const ProcessTraffic traffic(redis_, log);
    // The hourly cache and the bucket writer come from the same traffic object, so traffic raised
    // through buckets_ is what reader_ finds through hourly_.
    hourly_ = traffic.hourly;
    buckets_ = traffic.buckets;
    quota_cache_ = std::make_shared<cache::RedisSubscriptionQuotaCache>(redis_, hours(1));
    reader_ = std::make_shared<subscription_app::PeriodUsageReader>(
        std::make_shared<repo::SubscriptionUsageStatsRepositoryImpl>(db, log), hourly_,
        std::make_shared<repo::PeriodUsageBaseRepositoryImpl>(db, log), log,
        std::make_shared<shared::logger::RecordLimit>(log));

    auto users = std::make_shared<repo::UserRepository>(db, log);
    auto user = NewTestUser("races@example.com");
    users->Create(ctx_, *user);
    user_id_ = user->ID();
    // The limits stand on both sides of the 1500 the race test uses: over the 1000 of this plan,
    // far under the 1'000'000 of the other.
    plan_ = Plan("small", 1000);
    other_plan_ = Plan("large", 1'000'000);
  }

  // The limit is put into the features before the plan is stored, since the quota service reads it
  // from there. The monthly price is what a renewal to that cycle looks up.
  sub::PlanPtr Plan(const std::string& slug, std::uint64_t limit) {
    auto plan = sub::NewPlan(slug, slug, "", "node");
    sub::valueobjects::PlanFeatures features;
    features.SetTrafficLimit(limit);
    plan->UpdateFeatures(features);
    plans_->Create(ctx_, *plan);
    pricings_->Create(ctx_, sub::valueobjects::NewPlanPricing(
                                plan->ID(), sub::valueobjects::ParseBillingCycle("monthly"), 100, "USD"));
    return plan;
  }

  // One process's side of a traffic suspension.
  struct Process {
    // The store through which this process's suspension loads the subscription, and the place
    // where a test can hold it.
    std::shared_ptr<HeldSubscriptions> store;
    std::shared_ptr<PlanNotifier> notifier = std::make_shared<PlanNotifier>();
    std::shared_ptr<subscription_app::TrafficLimitEnforcementService> enforcer;
  };
  Process NewProcess() {
    Process p;
    const auto log = logs_.Logger();
    // Only the suspension reads through p.store; the quota service and the cache sync use
    // subscriptions_ directly. A hold on p.store thus stops a process after its quota check has
    // found the subscription over its limit, and before it suspends.
    p.store = std::make_shared<HeldSubscriptions>(subscriptions_);
    auto quotas = std::make_shared<subscription_app::QuotaService>(subscriptions_, plans_, reader_, log);
    auto sync = std::make_shared<subscription_app::QuotaCacheSyncService>(subscriptions_, plans_, quota_cache_, log);
    auto suspend =
        std::make_shared<subscription_app::SuspendSubscriptionUseCase>(p.store, p.notifier, quota_cache_, log);
    p.enforcer = std::make_shared<subscription_app::TrafficLimitEnforcementService>(quotas, suspend, sync, log);
    return p;
  }

  const shared::Instant t0_ = shared::utils::ParseRFC3339("2024-06-10T04:00:00Z");
  ManualClock clock_{t0_};
  const shared::Context ctx_ = shared::Context::Background();
  // Declared ahead of the stores that log through it, so it is destroyed after them.
  LogCapture logs_;
  std::unique_ptr<MigratedDatabase> store_;
  std::shared_ptr<cache::RedisClient> redis_;
  std::shared_ptr<repo::SubscriptionRepositoryImpl> subscriptions_;
  std::shared_ptr<repo::PlanRepositoryImpl> plans_;
  std::shared_ptr<repo::PlanPricingRepositoryImpl> pricings_;
  std::shared_ptr<cache::RedisHourlyTrafficCache> hourly_;
  std::shared_ptr<BucketWriter> buckets_;
  std::shared_ptr<cache::RedisSubscriptionQuotaCache> quota_cache_;
  std::shared_ptr<subscription_app::PeriodUsageReader> reader_;
  std::uint64_t user_id_ = 0;
  sub::PlanPtr plan_, other_plan_;
};

// Two processes' enforcements, and an administrator's renewal or change of
// plan, in every order that matters: exactly one suspension is written,
// logged and told to the nodes (with the plan stored), and whatever the
// other change stored stays; a change that read before the suspension was
// written is refused as a conflict rather than putting "active" back.
TEST_F(SubscriptionRacesTest, OneSuspensionWhateverTheInterleaving) {
  // What one row works on: two processes, the administrator's own store and notifier, and the
  // subscription they all change. The two enforce functions run the limit check of A and of B.
  struct Race {
    Process a, b;
    std::shared_ptr<HeldSubscriptions> admin_store;
    std::shared_ptr<RecordingNotifier> admin_notifier = std::make_shared<RecordingNotifier>();
    std::uint64_t id = 0;
    std::function<void()> enforce_a, enforce_b;
  };
  // Which change the administrator makes in a row, and so which stored fields may differ
  // afterwards.
  enum class Other { None, Renewal, PlanChange };
  struct Case {
    const char* name;
    Other other;
    // Runs the interleaving; returns how the administrator's change ended.
    std::function<std::string(Race&, const std::function<std::string()>& change)> run;
    std::string change_answer;  // "" when there is no such change
    bool change_stored;
  };
  const std::string conflict = "409 subscription was modified by another request, please retry";
  // The administrator's change comes between A's load and A's write; B
  // checks after both.
  const auto change_inside_suspension = [](Race& r, const std::function<std::string()>& change) {
    // A holds the row as it was at version v while the change is written as v+1. A's write then
    // meets a newer row than it read, and must still end as "ok" with the suspension placed on top
    // of the change, at v+2, instead of overwriting it.
    Checkpoint a_read;
    // The hold is set before the thread starts, or A could load and write before anyone stops it.
    r.a.store->HoldNextLoad(&a_read, /*before_read=*/false);
    OnThread a(r.enforce_a);
    EXPECT_TRUE(a_read.Reached());
    const std::string answer = change();
    a_read.Open();
    EXPECT_EQ(a.Join(), "ok");
    EXPECT_EQ(AnswerOf(r.enforce_b), "ok");
    return answer;
  };
  // A suspends between the change's load and its write; B checks after.
  const auto suspension_inside_change = [](Race& r, const std::function<std::string()>& change) {
    // The opposite order: the change has read an active row at version v, and A's suspension makes
    // it v+1. Writing the old copy would make the subscription active again, so the change has to
    // be refused.
    Checkpoint change_read;
    r.admin_store->HoldNextLoad(&change_read, /*before_read=*/false);
    std::string answer;
    {
      // The inner block ends the thread before answer is read, since the destructor joins it;
      // answer is written on that thread.
      OnThread changing([&] { answer = change(); });
      EXPECT_TRUE(change_read.Reached());
      EXPECT_EQ(AnswerOf(r.enforce_a), "ok");
      change_read.Open();
    }
    // B comes when the row is already suspended: it must end without an error and add neither a
    // version nor a message.
    EXPECT_EQ(AnswerOf(r.enforce_b), "ok");
    return answer;
  };
  const std::vector<Case> cases = {
      {"both load before either writes", Other::None,
       [](Race& r, const auto&) {
         // Both processes hold an active copy at once. A is let go and joined before B is opened,
         // so A surely writes first and B is the one left with an old copy.
         Checkpoint a_read, b_read;
         r.a.store->HoldNextLoad(&a_read, /*before_read=*/false);
         r.b.store->HoldNextLoad(&b_read, /*before_read=*/false);
         OnThread a(r.enforce_a);
         EXPECT_TRUE(a_read.Reached());
         OnThread b(r.enforce_b);
         EXPECT_TRUE(b_read.Reached());
         a_read.Open();
         EXPECT_EQ(a.Join(), "ok");
         b_read.Open();
         EXPECT_EQ(b.Join(), "ok");
         return std::string();
       },
       "", false},
      {"B loads after A's write", Other::None,
       [](Race& r, const auto&) {
         Checkpoint b_quota_read;  // B found it active and over, and is about to load it
         // Held before the read and not after it: B has decided on old numbers, but the row it
         // goes on to load is the one A has already suspended.
         r.b.store->HoldNextLoad(&b_quota_read, /*before_read=*/true);
         OnThread b(r.enforce_b);
         EXPECT_TRUE(b_quota_read.Reached());
         EXPECT_EQ(AnswerOf(r.enforce_a), "ok");
         b_quota_read.Open();
         EXPECT_EQ(b.Join(), "ok");
         return std::string();
       },
       "", false},
      {"a renewal between the suspension's load and its write", Other::Renewal, change_inside_suspension, "ok", true},
      {"a suspension between the renewal's load and its write", Other::Renewal, suspension_inside_change, conflict,
       false},
      {"a change of plan between the suspension's load and its write", Other::PlanChange, change_inside_suspension,
       "ok", true},
      {"a suspension between the change of plan's load and its write", Other::PlanChange, suspension_inside_change,
       conflict, false},
  };

  // Each row has its own subscription, processes and notifiers, so nothing told in one row is
  // counted in the next. The captured log alone runs through all of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Race r;
    r.a = NewProcess();
    r.b = NewProcess();
    r.admin_store = std::make_shared<HeldSubscriptions>(subscriptions_);
    auto s = sub::NewSubscriptionWithSubject("user", user_id_, plan_->ID(), t0_ - hours(1), t0_ + days(30), false);
    s->Activate();
    subscriptions_->Create(ctx_, *s);
    r.id = s->ID();
    // Read back from the store so that the comparisons below start from stored values, the version
    // among them.
    const auto before = subscriptions_->GetByID(ctx_, r.id);
    // 1500 against the plan's limit of 1000, so both processes' checks find the subscription over
    // it.
    buckets_->Raise(ctx_, r.id, "node", 1, 1500, 0);
    r.enforce_a = [&r, this] { r.a.enforcer->CheckAndEnforceLimitForNode(ctx_, r.id); };
    r.enforce_b = [&r, this] { r.b.enforcer->CheckAndEnforceLimitForNode(ctx_, r.id); };

    subscription_app::RenewSubscriptionUseCase renew(r.admin_store, plans_, pricings_,
                                                     {reader_, shared::db::NewTransactionManager(store_->DB())},
                                                     r.admin_notifier, nullptr, logs_.Logger());
    subscription_app::ChangePlanUseCase change_plan(r.admin_store, plans_, nullptr, nullptr, logs_.Logger());
    // The rows without a change never call this, so everything that is not a renewal can go to the
    // change of plan.
    const std::function<std::string()> change = [&]() -> std::string {
      if (c.other == Other::Renewal) {
        return AnswerOf([&] { renew.Execute(ctx_, {r.id, "monthly"}); });
      }
      return AnswerOf([&] { change_plan.Execute(ctx_, {r.id, other_plan_->ID(), "", "upgrade", "immediate", false}); });
    };
    // The log still holds the suspensions of earlier rows, so the count before the race is kept
    // and exactly one more is expected after it.
    const std::size_t logged = logs_.WithMessage("subscription suspended successfully").size();

    EXPECT_EQ(c.run(r, change), c.change_answer);

    const auto after = subscriptions_->GetByID(ctx_, r.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Status().String(), "suspended");
    EXPECT_EQ(after->CancelReason().value_or(""), "traffic_limit_exceeded");
    EXPECT_EQ(logs_.WithMessage("subscription suspended successfully").size(), logged + 1);
    // One version step for the suspension, one for the change that stood.
    EXPECT_EQ(after->Version(), before->Version() + 1 + (c.change_stored ? 1 : 0));
    // Only a change that was stored may leave a trace; after a refused one the dates and the plan
    // must be the old ones.
    const bool renewed = c.other == Other::Renewal && c.change_stored;
    const bool replanned = c.other == Other::PlanChange && c.change_stored;
    // A renewal adds its month to the old end and not to the present: 10 July, which is 30 days
    // after t0_, becomes 10 August. The current period, by contrast, starts anew at t0_, as the
    // next check shows.
    EXPECT_EQ(after->EndDate(), renewed
                                    ? sub::PeriodEnd(before->EndDate(), sub::valueobjects::ParseBillingCycle("monthly"))
                                    : before->EndDate());
    EXPECT_EQ(after->CurrentPeriodStart(), renewed ? t0_ : before->CurrentPeriodStart());
    const std::uint64_t plan = replanned ? other_plan_->ID() : plan_->ID();
    EXPECT_EQ(after->PlanID(), plan);
    // Told once, by whichever process wrote it, with the plan stored.
    auto told = r.a.notifier->Take();
    // The messages of both processes are put together, so the check does not depend on which of
    // them wrote the suspension, and a second message from either would fail it.
    const auto by_b = r.b.notifier->Take();
    told.insert(told.end(), by_b.begin(), by_b.end());
    EXPECT_EQ(told, std::vector<std::string>{"deactivation plan " + std::to_string(plan)});
    // A suspension must leave no cached quota behind, not even one written by the process that
    // came second.
    EXPECT_FALSE(quota_cache_->GetQuota(ctx_, r.id).has_value());
  }
}

// A paid order's activation that finds the subscription changed since it
// read it reads again and applies itself, so paid is activated; an
// administrator's activation is answered with the conflict instead.
TEST_F(SubscriptionRacesTest, APaidActivationReadsAgainWhereAnAdministratorsIsRefused) {
  struct Case {
    const char* name;
    bool paid;
    int writes_between;  // other writes, each between one read and its write
    std::string answer;
    std::string status;
  };
  // With n attempts allowed, n-1 writes spoil all but the last: each read is followed by a change
  // until the n-th, whose write stands. A further write would use up the attempts.
  const std::vector<Case> cases = {
      {"paid, one write between", true, 1, "ok", "active"},
      {"paid, a write between each read but the last", true, subscription_app::kChangeAttempts - 1, "ok", "active"},
      {"administrator, one write between", false, 1, "409 subscription was modified by another request, please retry",
       "inactive"},
  };
  auto payments = std::make_shared<repo::PaymentRepositoryImpl>(store_->DB(), logs_.Logger());
  auto gateway = std::make_shared<FakePaymentGateway>();
  int orders = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Advance(seconds(1));  // order numbers are made of the time
    // Not activated, so it is stored as inactive and the activation has something to do.
    auto s = sub::NewSubscriptionWithSubject("user", user_id_, plan_->ID(), t0_, t0_ + days(30), false);
    subscriptions_->Create(ctx_, *s);
    const unsigned long long id = s->ID();
    auto held = std::make_shared<HeldSubscriptions>(subscriptions_);
    // Raising the version is what makes the activation's copy out of date. The flipped auto_renew
    // stands for some harmless change, and the status is left alone so that the activation is
    // still possible when it reads again.
    held->WriteAfterLoads(c.writes_between, [&] {
      shared::db::Conn conn = store_->DB()->Acquire(ctx_);
      *conn << "UPDATE subscriptions SET auto_renew = NOT auto_renew, version = version + 1 WHERE id = :id",
          soci::use(id, "id");
    });
    auto notifier = std::make_shared<RecordingNotifier>();
    // Both kinds of row use the same activation object, so the different answers come from how it
    // is called: through the payment callback, or directly.
    auto activate = std::make_shared<subscription_app::ActivateSubscriptionUseCase>(held, notifier, logs_.Logger());
    std::string answer;
    if (c.paid) {
      auto order = domain::payment::NewPayment(id, user_id_, domain::payment::valueobjects::Money(100, "USD"),
                                               domain::payment::valueobjects::NewPaymentMethod("alipay"));
      const std::string gateway_order = "GW-race-" + std::to_string(++orders);
      // The callback names the order by its gateway number, so the number is set before the order
      // is stored.
      order.SetGatewayInfo(gateway_order, "https://pay.example.test/" + gateway_order, "");
      payments->Create(ctx_, order);
      application::payment::HandlePaymentCallbackUseCase callback(
          payments, activate, gateway, {}, shared::utils::TaskLane::OnOwnPool("race-notices", 1, QuietLogger()),
          logs_.Logger());
      application::payment::CallbackRequest request;
      // The amount and currency are those the order was made with, and the order number leads back
      // to it, so that the callback gets as far as activating the subscription.
      request.Body = nlohmann::json{{"gateway_order_no", gateway_order},
                                    {"transaction_id", "tx-" + gateway_order},
                                    {"amount", 100},
                                    {"currency", "USD"},
                                    {"status", "TRADE_SUCCESS"}}
                         .dump();
      // The signature is made over the finished body; a change to the body after this line would
      // no longer match it.
      request.Headers = {{"X-Signature", FakePaymentGateway::Sign(request.Body)}};
      answer = AnswerOf([&] { callback.Execute(ctx_, request); });
    } else {
      answer = AnswerOf([&] { activate->Execute(ctx_, id); });
    }
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(subscriptions_->GetByID(ctx_, id)->Status().String(), c.status);
    // Each row has a fresh notifier, so this counts its own messages: attempts that met a conflict
    // must tell nothing, and the one that stood tells once.
    EXPECT_EQ(notifier->Take().size(), c.status == "active" ? 1u : 0u) << "told once, when activated";
  }
}

// An immediate cancellation that meets another change is refused whole:
// the subscription's tokens still work, as its status does.
TEST_F(SubscriptionRacesTest, ACancellationRefusedForAConflictKeepsTheTokens) {
  auto tokens = std::make_shared<repo::SubscriptionTokenRepositoryImpl>(store_->DB(), logs_.Logger());
  auto s = sub::NewSubscriptionWithSubject("user", user_id_, plan_->ID(), t0_, t0_ + days(30), false);
  s->Activate();
  subscriptions_->Create(ctx_, *s);
  const unsigned long long id = s->ID();
  const auto plain = domain::shared::services::PrefixedHexTokenGenerator().Generate("sk");
  // The store gets the hash and the first eight characters of the plain token, with no expiry, so
  // that only a revocation could make this token invalid later in the test.
  auto token = sub::NewSubscriptionToken(id, "t", plain.hash, plain.token.substr(0, 8),
                                         sub::valueobjects::TokenScope::Full(), std::nullopt);
  tokens->Create(ctx_, token);

  auto held = std::make_shared<HeldSubscriptions>(subscriptions_);
  // One write after the first load puts the cancellation in conflict. It is used up by that
  // attempt, so the second cancellation further down meets an unchanged row.
  held->WriteAfterLoads(1, [&] {
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    *conn << "UPDATE subscriptions SET auto_renew = NOT auto_renew, version = version + 1 WHERE id = :id",
        soci::use(id, "id");
  });
  auto notifier = std::make_shared<RecordingNotifier>();
  subscription_app::CancelSubscriptionUseCase cancel(held, tokens, notifier, logs_.Logger());
  EXPECT_EQ(AnswerOf([&] {
              cancel.Execute(ctx_, {id, "done", /*Immediate=*/true});
            }),
            "409 subscription was modified by another request, please retry");
  // The refusal must leave nothing half done: had the tokens been revoked before the
  // subscription's own write was known to stand, an active subscription would be left without a
  // working token.
  EXPECT_EQ(subscriptions_->GetByID(ctx_, id)->Status().String(), "active");
  const auto kept = tokens->GetByID(ctx_, token.ID());
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->IsValid());
  // A refused cancellation tells the nodes nothing, or they would drop a subscriber who is still
  // active.
  EXPECT_TRUE(notifier->Take().empty());

  // Read again, it goes through, and the tokens with it.
  EXPECT_EQ(AnswerOf([&] { cancel.Execute(ctx_, {id, "done", /*Immediate=*/true}); }), "ok");
  // Now that the cancellation is stored the token stops working, which shows that it was the
  // conflict that kept it before.
  EXPECT_FALSE(tokens->GetByID(ctx_, token.ID())->IsValid());
}

}  // namespace
}  // namespace tavok::testing
