// Creating, cancelling and deleting subscriptions against the real MariaDB,
// with a recording stand-in for the node notifier.

#include "internal/application/subscription/usecases/subscription_change_use_cases.hpp"
#include "internal/application/subscription/usecases/subscription_lifecycle_use_cases.hpp"
#include "internal/application/subscription/usecases/subscription_start_use_case.hpp"
#include "internal/application/subscription/usecases/subscription_token_use_cases.hpp"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/invalidation/invalidation.hpp"
#include "internal/application/subscription/services/period_usage.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/repository/plan_repository.hpp"
#include "internal/infrastructure/repository/subscription_repository.hpp"
#include "internal/infrastructure/repository/subscription_token_repository.hpp"
#include "internal/infrastructure/repository/usage_base_repository.hpp"
#include "internal/infrastructure/repository/usage_repositories.hpp"
#include "internal/infrastructure/repository/user_repository.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/held_subscriptions.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/subscription_fakes.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/traffic_stores.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {
namespace {

namespace subscription_app = application::subscription;
namespace sub = domain::subscription;
namespace subscription_vo = domain::subscription::valueobjects;
namespace repo = infrastructure::repository;
using shared::utils::FormatRFC3339;
using shared::utils::ParseRFC3339;

// A generator whose Generate throws, which makes a creation fail at its token, a point the use
// case reaches only with an otherwise valid command.
class BrokenTokens : public subscription_app::TokenGenerator {
 public:
  domain::shared::services::GeneratedToken Generate(std::string_view) override {
    throw shared::errors::Error("entropy exhausted");
  }
  std::string Hash(std::string_view) const override { return ""; }
};

// Each test gets a database of its own with one user, a public plan and a private one. The
// repositories are the real ones; the notifier only records, and time moves only when a test moves
// clock_.
class SubscriptionLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<MigratedDatabase>("sublife");
    const auto& db = store_->DB();
    auto log = QuietLogger();
    stores_.subscriptions = std::make_shared<repo::SubscriptionRepositoryImpl>(db, log);
    stores_.plans = std::make_shared<repo::PlanRepositoryImpl>(db, log);
    stores_.tokens = std::make_shared<repo::SubscriptionTokenRepositoryImpl>(db, log);
    stores_.pricings = std::make_shared<repo::PlanPricingRepositoryImpl>(db, log);
    users_ = std::make_shared<repo::UserRepository>(db, log);
    stores_.users = users_;
    tx_ = std::make_shared<shared::db::TransactionManager>(db);
    // Built once stores_ and tx_ are filled, because Create hands them over as they are at that
    // moment. The plans and the user come after it and reach the use case through the database.
    create_ = Create(std::make_shared<subscription_app::RandomTokenGenerator>());

    auto user = NewTestUser("ada@example.com");
    users_->Create(ctx_, *user);
    user_id_ = user->ID();
    public_plan_ = Plan("open", true);
    private_plan_ = Plan("closed", false);
  }

  // The token generator is a parameter so that a test can build a second, failing use case over
  // the same stores, transaction manager and notifier, and then count what both of them left
  // there.
  std::shared_ptr<subscription_app::CreateSubscriptionUseCase> Create(
      std::shared_ptr<subscription_app::TokenGenerator> tokens) {
    return std::make_shared<subscription_app::CreateSubscriptionUseCase>(stores_, std::move(tokens), tx_, notifier_,
                                                                         QuietLogger());
  }

  // Stores a plan with a price of 100 USD for every valid billing cycle, so a test can ask for any
  // cycle without setting up pricing. The public flag is set before Create so that the stored row
  // carries it.
  sub::PlanPtr Plan(const std::string& slug, bool is_public) {
    auto plan = sub::NewPlan(slug, slug, "", "node");
    plan->SetPublic(is_public);
    stores_.plans->Create(ctx_, *plan);
    for (const auto& cycle : subscription_vo::ValidBillingCycles()) {
      stores_.pricings->Create(ctx_, subscription_vo::NewPlanPricing(plan->ID(), cycle, 100, "USD"));
    }
    return plan;
  }

  // The command of an ordinary user: private plans are out of reach, and ActivateImmediately keeps
  // its default, so a test that needs an active subscription has to set it. The cycle is passed on
  // as typed, since reading it is the use case's work.
  subscription_app::CreateSubscriptionCommand Command(const sub::PlanPtr& plan, const std::string& cycle) {
    subscription_app::CreateSubscriptionCommand cmd;
    cmd.UserID = user_id_;
    cmd.PlanSID = plan->SID();
    cmd.BillingCycle = cycle;
    cmd.PublicPlansOnly = true;
    return cmd;
  }

  // What a usage reset or a renewal stores beside the period start.
  subscription_app::PeriodStartStores PeriodStart() {
    // The usage reader draws on three stores: the usage statistics and the period bases in the
    // database, and the hourly traffic in Redis. It is paired with tx_, the transaction manager
    // the creations use too.
    const auto log = QuietLogger();
    const auto usage = std::make_shared<subscription_app::PeriodUsageReader>(
        std::make_shared<repo::SubscriptionUsageStatsRepositoryImpl>(store_->DB(), log),
        ProcessTraffic(infrastructure::cache::RedisClient::New(ScratchRedisConfig()), log).hourly,
        std::make_shared<repo::PeriodUsageBaseRepositoryImpl>(store_->DB(), log), log,
        std::make_shared<shared::logger::RecordLimit>(log));
    return {usage, tx_};
  }

  // The query must give a single number, as it is read into one long long.
  long long Count(const std::string& sql) {
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    long long n = 0;
    *conn << sql, soci::into(n);
    return n;
  }

  // The last day of January makes the month-based periods run over: a month later would be 31
  // February, which in 2025 becomes 3 March.
  const shared::Instant t0 = ParseRFC3339("2025-01-31T10:00:00Z");
  // Declared after t0 because members are initialised in that order and the clock starts from it.
  ManualClock clock_{t0};
  const shared::Context ctx_ = shared::Context::Background();
  std::unique_ptr<MigratedDatabase> store_;
  subscription_app::CreateSubscriptionUseCase::Stores stores_;
  std::shared_ptr<repo::UserRepository> users_;
  std::shared_ptr<shared::db::TransactionManager> tx_;
  // Made with the fixture and not in SetUp, so it exists when SetUp builds create_ with it.
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::shared_ptr<subscription_app::CreateSubscriptionUseCase> create_;
  std::uint64_t user_id_ = 0;
  sub::PlanPtr public_plan_, private_plan_;
};

TEST_F(SubscriptionLifecycleTest, PeriodsFollowTheBillingCycle) {
  struct Case {
    const char* cycle;
    const char* end;
  };
  // Months are counted on the calendar and missing days carry over: three months from 31 January
  // is 31 April, so 1 May, while 31 July exists and stays. " Weekly " shows that spaces and
  // capitals in the cycle are accepted. "lifetime" does not depend on the start and ends at a
  // fixed date.
  const Case cases[] = {
      {"monthly", "2025-03-03T10:00:00Z"},   {" Weekly ", "2025-02-07T10:00:00Z"},
      {"quarterly", "2025-05-01T10:00:00Z"}, {"semi_annual", "2025-07-31T10:00:00Z"},
      {"yearly", "2026-01-31T10:00:00Z"},    {"lifetime", "2200-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cycle);
    const auto r = create_->Execute(ctx_, Command(public_plan_, c.cycle));
    // Checked on the row read back, so that a date changed or cut on its way through the database
    // would show.
    const auto stored = stores_.subscriptions->GetByID(ctx_, r.Subscription->ID());
    EXPECT_EQ(FormatRFC3339(stored->EndDate()), c.end);
    EXPECT_EQ(stored->Status().String(), "inactive");
    EXPECT_EQ(r.PlainToken.substr(0, 3), "sub");
    EXPECT_EQ(r.PlainToken.size(), 67u);
    EXPECT_EQ(r.Token->Name(), "Default Token");
    // The stored prefix is the start of the plain token, "sub" and the five characters after it.
    EXPECT_EQ(r.Token->Prefix(), r.PlainToken.substr(0, 8));
  }
  EXPECT_TRUE(notifier_->Pushes().empty()) << "nothing is announced before activation";
}

// Stands in for the quota cache: remembers the plan each sync wrote.
class RecordingQuotaSyncer : public subscription_app::QuotaCacheSyncer {
 public:
  // The plan is noted before the failure is thrown, so a failed sync is in the list too, and a
  // test has to clear the list before it counts again.
  void SyncQuotaFromSubscription(const shared::Context&, const sub::Subscription& s) override {
    plans.push_back(s.PlanID());
    if (fail) throw shared::errors::Error("redis down");
  }
  std::vector<std::uint64_t> plans;
  bool fail = false;
};

// A change of plan rewrites the cached quota, and is announced as a change
// of plan naming the plan left (the new plan's nodes hear of an activation,
// the old plan's of a removal; the same plan again announces nothing).
TEST_F(SubscriptionLifecycleTest, ChangeOfPlanRewritesTheCachedQuotaAndIsAnnounced) {
  auto cmd = Command(public_plan_, "monthly");
  cmd.ActivateImmediately = true;
  const auto r = create_->Execute(ctx_, cmd);
  // Drops the activation told at the creation; the next Take then holds the change of plan alone.
  notifier_->Take();
  auto syncer = std::make_shared<RecordingQuotaSyncer>();
  subscription_app::ChangePlanUseCase change(stores_.subscriptions, stores_.plans, syncer, notifier_, QuietLogger());
  subscription_app::ChangePlanCommand to_private{
      r.Subscription->ID(), private_plan_->ID(), "", "upgrade", "immediate", false};
  change.Execute(ctx_, to_private);
  EXPECT_EQ(syncer->plans, std::vector<std::uint64_t>{private_plan_->ID()}) << "the cache sees the new plan";
  EXPECT_EQ(notifier_->Take(), std::vector<std::string>{"plan change " + r.Subscription->SID() + " from " +
                                                        std::to_string(public_plan_->ID())});
  // The very same command again: the subscription is already on the private plan, so the use case
  // accepts it without an error but tells the nodes nothing.
  change.Execute(ctx_, to_private);
  EXPECT_TRUE(notifier_->Take().empty()) << "the same plan: nothing moved";
  syncer->plans.clear();

  syncer->fail = true;  // a cache outage does not undo the change
  subscription_app::ChangePlanCommand back{r.Subscription->ID(), public_plan_->ID(), "",
                                           "downgrade",          "immediate",        false};
  // The syncer throws "redis down" here. The use case must keep that to itself, and the stored row
  // must still name the public plan, since the database decides and the cache only follows.
  EXPECT_NO_THROW(change.Execute(ctx_, back));
  EXPECT_EQ(stores_.subscriptions->GetByID(ctx_, r.Subscription->ID())->PlanID(), public_plan_->ID());

  // An early renewal starts the paid period now and rewrites the entry too.
  syncer->fail = false;
  // The failed sync left its plan in the list, which would make the count after the renewal two.
  syncer->plans.clear();
  // A day passes so that a period started by the renewal can be told from the original one, which
  // began at t0.
  clock_.Advance(std::chrono::hours(24));
  const auto log = QuietLogger();
  subscription_app::RenewSubscriptionUseCase renew(stores_.subscriptions, stores_.plans, stores_.pricings,
                                                   PeriodStart(), nullptr, syncer, log);
  renew.Execute(ctx_, subscription_app::RenewSubscriptionCommand{r.Subscription->ID(), "monthly"});
  EXPECT_EQ(syncer->plans.size(), 1u);
  EXPECT_EQ(stores_.subscriptions->GetByID(ctx_, r.Subscription->ID())->CurrentPeriodStart(),
            t0 + std::chrono::hours(24));
}

TEST_F(SubscriptionLifecycleTest, ImmediateActivationIsAnnouncedOnceStored) {
  auto cmd = Command(private_plan_, "monthly");
  // A private plan is answered as not found, so an ordinary user does not learn that it exists.
  EXPECT_EQ(Outcome([&] { create_->Execute(ctx_, cmd); }), "404 plan not found");
  cmd.PublicPlansOnly = false;  // an administrator
  cmd.ActivateImmediately = true;
  const auto r = create_->Execute(ctx_, cmd);
  EXPECT_EQ(stores_.subscriptions->GetByID(ctx_, r.Subscription->ID())->Status().String(), "active");
  // Pushes leaves the record in place, unlike Take, so the size check at the end of the test still
  // counts this one activation.
  EXPECT_EQ(notifier_->Pushes(), std::vector<std::string>{"activation " + r.Subscription->SID()});

  // A token failure leaves nothing stored and nothing announced.
  const auto broken = Create(std::make_shared<BrokenTokens>());
  // Each layer puts its own words in front of the cause, so the text shows the failure came from
  // the generator and went through the creation of the token.
  EXPECT_EQ(ErrorText([&] { broken->Execute(ctx_, cmd); }),
            "failed to create default token for subscription: failed to generate token: entropy exhausted");
  // The one row is the earlier subscription. Had the failed creation already inserted its own, the
  // transaction must have taken it back.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM subscriptions"), 1);
  EXPECT_EQ(notifier_->Pushes().size(), 1u);
}

TEST_F(SubscriptionLifecycleTest, CancelAndDelete) {
  auto cmd = Command(public_plan_, "monthly");
  cmd.ActivateImmediately = true;
  const auto r = create_->Execute(ctx_, cmd);
  const auto id = r.Subscription->ID();

  subscription_app::DeleteSubscriptionUseCase del(stores_.subscriptions, stores_.tokens, tx_, QuietLogger());
  // The subscription is still active, and deletion is open only to cancelled or expired ones, so
  // the cancellation has to come first.
  EXPECT_EQ(Outcome([&] { del.Execute(ctx_, id); }), "400 can only delete cancelled or expired subscriptions");

  subscription_app::CancelSubscriptionUseCase cancel(stores_.subscriptions, stores_.tokens, notifier_, QuietLogger());
  // An empty reason is refused before anything is stored: the same subscription can still be
  // cancelled by the next call.
  EXPECT_EQ(Outcome([&] {
              cancel.Execute(ctx_, {id, "", false});
            }),
            "400 failed to cancel subscription: cancel reason is required");
  cancel.Execute(ctx_, {id, "moving", /*immediate=*/true});
  EXPECT_EQ(stores_.tokens->GetActiveBySubscriptionID(ctx_, id).size(), 0u);
  // The activation from the creation is still first in the record, so the cancellation's message
  // is looked for at the end.
  EXPECT_EQ(notifier_->Pushes().back(), "deactivation " + r.Subscription->SID());

  del.Execute(ctx_, id);
  EXPECT_FALSE(stores_.subscriptions->GetByID(ctx_, id));
  EXPECT_EQ(Outcome([&] { del.Execute(ctx_, id); }), "404 subscription not found");
}

// A subscription created before its start is told once its start came:
// by the announcement of the start, or, when a change is stored after the
// start and before the announcement ran, by that change, which the
// announcement then leaves out. Either way its agents hear one activation
// from the start on, never none and never two, whatever the change would
// tell on its own (an update, or nothing).
TEST_F(SubscriptionLifecycleTest, AStartIsToldOnceWhateverIsStoredAroundIt) {
  // The announcement needs a publisher, but this test judges only what the notifier hears, so
  // events are dropped.
  class Invalidations final : public application::invalidation::InvalidationPublisher {
   public:
    void Publish(const shared::Context&, const application::invalidation::InvalidationEvent&) override {}
  };
  const auto log = QuietLogger();
  const subscription_app::PeriodStartStores period_start = PeriodStart();
  // The changes' loads, so that a row can move the clock between a
  // change's read and its write.
  const auto held = std::make_shared<HeldSubscriptions>(stores_.subscriptions);
  // The renewal and the two resets load through held, so a row can act between their read and
  // their write. Suspension and unsuspension take the plain store, as no row interrupts them.
  subscription_app::RenewSubscriptionUseCase renew(held, stores_.plans, stores_.pricings, period_start, notifier_,
                                                   nullptr, log);
  subscription_app::ResetSubscriptionUsageUseCase reset(held, period_start, notifier_, nullptr, log);
  subscription_app::ResetSubscriptionLinkUseCase link({held, stores_.plans, users_}, notifier_, log,
                                                      "https://sub.example.com");
  subscription_app::SuspendSubscriptionUseCase suspend(stores_.subscriptions, notifier_, nullptr, log);
  subscription_app::UnsuspendSubscriptionUseCase unsuspend(stores_.subscriptions, notifier_, nullptr, log);
  subscription_app::AnnounceStartedSubscriptionsUseCase announce(stores_.subscriptions, notifier_,
                                                                 std::make_shared<Invalidations>(), log);

  using Change = std::function<void(std::uint64_t id)>;
  // An empty function, which the loop tests for and skips.
  const Change none;
  const Change renewal = [&](std::uint64_t id) { renew.Execute(ctx_, {id, "monthly"}); };
  const Change usage_reset = [&](std::uint64_t id) { reset.Execute(ctx_, id); };
  const Change link_reset = [&](std::uint64_t id) { link.Execute(ctx_, id); };
  // Two changes in one: the suspension is told as a deactivation and the return as an activation,
  // which already counts as telling the start.
  const Change suspension_and_back = [&](std::uint64_t id) {
    suspend.Execute(ctx_, {id, "a pause"});
    unsuspend.Execute(ctx_, id);
  };
  struct Case {
    const char* what;
    std::chrono::seconds start;  // after the creation
    Change before_start, after_start;
    std::vector<std::string> told_by_changes, told_by_announcement;  // from the start on
    // The start comes between the change's read and its write (the change
    // runs at 20 s, its load moves the clock to the start).
    bool start_inside_change = false;
  };
  // The timeline of a row, in seconds after the creation: a change before the start at 5, a change
  // after it at 20, the announcement at 30. With a start at 10, a renewal at 5 leaves the start to
  // the announcement, while one at 20 tells it and the announcement stays silent. A start at 25
  // falls inside the change that begins at 20.
  const std::vector<Case> cases = {
      {"nothing stored after its creation", std::chrono::seconds(10), none, none, {}, {"activation"}},
      {"created with its start now", std::chrono::seconds(0), none, none, {}, {}},
      {"a renewal before its start", std::chrono::seconds(10), renewal, none, {}, {"activation"}},
      {"a renewal after its start", std::chrono::seconds(10), none, renewal, {"activation"}, {}},
      {"a usage reset after its start", std::chrono::seconds(10), none, usage_reset, {"activation"}, {}},
      {"a link reset after its start", std::chrono::seconds(10), none, link_reset, {"activation"}, {}},
      {"a suspension and unsuspension after its start",
       std::chrono::seconds(10),
       none,
       suspension_and_back,
       {"deactivation", "activation"},
       {}},
      {"a renewal read before its start and stored at it",
       std::chrono::seconds(25),
       none,
       renewal,
       {"activation"},
       {},
       true},
      {"a usage reset read before its start and stored at it",
       std::chrono::seconds(25),
       none,
       usage_reset,
       {"activation"},
       {},
       true},
      {"a link reset read before its start and stored at it",
       std::chrono::seconds(25),
       none,
       link_reset,
       {"activation"},
       {},
       true},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row an hour of its own, so that no window holds another's start.
    const shared::Instant created = t0 + std::chrono::hours(++row);
    // The creation happens at this instant, and every other time in the row is counted from it.
    clock_.Set(created);
    auto cmd = Command(public_plan_, "monthly");
    cmd.ActivateImmediately = true;
    // With a start of 10 seconds the subscription is stored as active but has not begun. Its
    // creation is told even so, and the start needs a telling of its own later.
    cmd.StartDate = created + c.start;
    const auto r = create_->Execute(ctx_, cmd);
    const auto id = r.Subscription->ID();
    const std::string sid = r.Subscription->SID();
    // Turns kinds into the notifier's own wording by adding the SID, which is known only after the
    // creation: "activation" becomes "activation <sid>" with this row's SID.
    const auto with_sid = [&](const std::vector<std::string>& kinds) {
      std::vector<std::string> out;
      for (const auto& k : kinds) out.push_back(k + " " + sid);
      return out;
    };
    EXPECT_EQ(notifier_->Take(), with_sid({"activation"})) << "its creation";
    clock_.Set(created + std::chrono::seconds(5));
    if (c.before_start) c.before_start(id);
    // What a change told before the start is not judged, so it is dropped here; otherwise it would
    // be counted with the messages from the start on.
    notifier_->Take();
    clock_.Set(created + std::chrono::seconds(20));
    // Armed just before the change so that the change's own load is the one that sets it off. The
    // read then sees a subscription at 20 seconds that has not started, and the write happens at
    // 25, when it has.
    if (c.start_inside_change) held->WriteAfterLoads(1, [&] { clock_.Set(created + c.start); });
    if (c.after_start) c.after_start(id);
    EXPECT_EQ(notifier_->Take(), with_sid(c.told_by_changes));
    clock_.Set(created + std::chrono::seconds(30));
    // The window runs from a second before the creation to 30 seconds after it, so it holds the
    // start of every row, at 0, 10 or 25. The announcement must therefore leave out a start
    // already told, and cannot rely on the window for that.
    announce.Execute(ctx_, created - std::chrono::seconds(1), created + std::chrono::seconds(30));
    EXPECT_EQ(notifier_->Take(), with_sid(c.told_by_announcement));
  }
}

}  // namespace
}  // namespace tavok::testing
