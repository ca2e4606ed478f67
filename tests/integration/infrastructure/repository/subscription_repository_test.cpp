// The subscription and token stores against the real MariaDB.

#include "internal/infrastructure/repository/subscription_repository.hpp"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/domain/shared/services/token_generator.hpp"
#include "internal/infrastructure/repository/subscription_token_repository.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono_literals;
namespace sub = domain::subscription;
namespace subscription_vo = domain::subscription::valueobjects;
using infrastructure::repository::SubscriptionRepositoryImpl;
using infrastructure::repository::SubscriptionTokenRepositoryImpl;
using shared::utils::ParseRFC3339;

// Checks how subscriptions and their access tokens are stored, with emphasis on writes that
// compete and on what counts as active at a given time. The fixture starts a manual clock at t0
// and puts both repositories on one migrated database; Stored and Token create rows through the
// domain constructors. Most tests then read copies, change them and save them, comparing the
// version and the columns that must stay put. Tokens hang on a subscription's ID, so the
// subscription is stored first.
class SubscriptionRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<MigratedDatabase>("subs");
    subs_ = std::make_unique<SubscriptionRepositoryImpl>(store_->DB(), QuietLogger());
    tokens_ = std::make_unique<SubscriptionTokenRepositoryImpl>(store_->DB(), QuietLogger());
  }

  // Two status names have an effect: "active" activates, and "cancelled" activates first and then
  // cancels. Any other text, such as "inactive", leaves the subscription in the state the
  // constructor gave it, so further statuses have to be set by SQL.
  sub::SubscriptionPtr Stored(std::uint64_t user, const std::string& status, shared::Instant start,
                              shared::Instant end) {
    auto s = sub::NewSubscriptionWithSubject("user", user, 7, start, end, true);
    if (status == "active" || status == "cancelled") s->Activate();
    if (status == "cancelled") s->Cancel("bye");
    subs_->Create(ctx_, *s);
    return s;
  }

  sub::SubscriptionToken Token(std::uint64_t subscription_id) {
    const auto plain = generator_.Generate("sk");
    // The stored token holds the hash and the first eight characters of the plain value; the plain
    // value itself is dropped when this helper returns.
    auto t = sub::NewSubscriptionToken(subscription_id, "t", plain.hash, plain.token.substr(0, 8),
                                       subscription_vo::TokenScope::Full(), std::nullopt);
    tokens_->Create(ctx_, t);
    return t;
  }

  // Must stay above clock_, because members are initialised in the order of declaration and the
  // clock starts from this value.
  const shared::Instant t0 = ParseRFC3339("2025-03-01T08:30:00Z");
  ManualClock clock_{t0};
  const shared::Context ctx_ = shared::Context::Background();
  domain::shared::services::PrefixedHexTokenGenerator generator_;
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<SubscriptionRepositoryImpl> subs_;
  std::unique_ptr<SubscriptionTokenRepositoryImpl> tokens_;
};

TEST_F(SubscriptionRepositoryTest, RoundTripAndUpdateKeepsIdentity) {
  const auto lifetime = Stored(1, "active", t0, sub::NoExpiryEndDate());
  const auto read = subs_->GetBySID(ctx_, lifetime->SID());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->HasNoExpiry());
  // "No expiry" is stored as a special end date, which has to survive the column unchanged or
  // HasNoExpiry would no longer recognise it.
  EXPECT_EQ(read->EndDate(), sub::NoExpiryEndDate());
  EXPECT_EQ(read->UpdatedAt(), lifetime->UpdatedAt());
  EXPECT_TRUE(read->Metadata().empty());

  // Rebuilding from fields can change identity values that a subscription's own methods are not
  // used for here. UUID, SID and subject must be left alone by the update, and just the link token
  // is written.
  auto f = read->Fields();
  f.UUID = "00000000-0000-4000-8000-000000000000";
  f.SID = "sub_other";
  f.SubjectID = 99;
  f.LinkToken = "new-link";
  auto edited = sub::ReconstructSubscriptionWithSubject(f);
  subs_->Update(ctx_, *edited);
  const auto again = subs_->GetByID(ctx_, lifetime->ID());
  EXPECT_EQ(again->UUID(), lifetime->UUID());
  EXPECT_EQ(again->SID(), lifetime->SID());
  EXPECT_EQ(again->SubjectID(), 1u);
  EXPECT_EQ(again->LinkToken(), "new-link");
  // Editing the fields directly does not raise the version, and the save does not add one of its
  // own.
  EXPECT_EQ(again->Version(), read->Version());
  // Stored: the same copy, changed again, writes over its own write.
  edited->ResetLinkToken();
  EXPECT_EQ(Outcome([&] { subs_->Update(ctx_, *edited); }), "ok");
}

// A copy read before another write is refused, whatever it changed, and
// the row keeps the other write; a row deleted since is not found.
TEST_F(SubscriptionRepositoryTest, AnUpdateOverAnotherWriteIsAConflict) {
  const auto s = Stored(1, "active", t0 - 1h, t0 + 24h);
  const auto first = subs_->GetByID(ctx_, s->ID());
  const auto second = subs_->GetByID(ctx_, s->ID());
  // Both copies were read at the same version. Renewing raises the first to one more and saves it,
  // so the second, still based on the old version, is refused even though it changed a different
  // field.
  first->Renew(t0 + 48h);
  subs_->Update(ctx_, *first);
  second->Suspend("abuse");
  EXPECT_EQ(Outcome([&] { subs_->Update(ctx_, *second); }),
            "409 subscription was modified by another request, please retry");
  const auto stored = subs_->GetByID(ctx_, s->ID());
  EXPECT_EQ(stored->Status().String(), "active");
  EXPECT_EQ(stored->EndDate(), t0 + 48h);
  EXPECT_EQ(stored->Version(), s->Version() + 1);

  subs_->Delete(ctx_, s->ID());
  // The row is now deleted, which is reported as 404 and not as a conflict, so a caller knows that
  // reading again and retrying is pointless.
  first->SetAutoRenew(false);
  EXPECT_EQ(Outcome([&] { subs_->Update(ctx_, *first); }), "404 subscription not found");
}

// The suspension's one statement: only from the statuses that may become
// "suspended", only the status, reason, version and update time, and true
// only for the call that changed the row.
TEST_F(SubscriptionRepositoryTest, SuspendWritesOnlyTheSuspensionAndOnlyOnce) {
  struct Case {
    const char* status;
    bool suspends;
  };
  const Case cases[] = {{"active", true},     {"trialing", true}, {"past_due", true},  {"suspended", false},
                        {"cancelled", false}, {"expired", false}, {"inactive", false}, {"pending_payment", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto s = Stored(1, "active", t0 - 1h, t0 + 24h);
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    // Named locals because soci::use binds by reference: the values must outlive the statement,
    // and the text has to be a std::string rather than the table's char pointer.
    const std::string status = c.status;
    const unsigned long long id = s->ID();
    *conn << "UPDATE subscriptions SET status = :s, cancel_reason = 'before' WHERE id = :id", soci::use(status, "s"),
        soci::use(id, "id");
    // Read after the direct SQL, so the comparison starts from the planted status and reason and
    // not from the subscription as created.
    const auto before = subs_->GetByID(ctx_, s->ID());
    EXPECT_EQ(subs_->Suspend(ctx_, s->ID(), "traffic_limit_exceeded", t0 + 1s), c.suspends);
    // Uses a later time than the first call, so the update time checked below, t0 + 1s, also shows
    // that this call wrote nothing.
    EXPECT_FALSE(subs_->Suspend(ctx_, s->ID(), "traffic_limit_exceeded", t0 + 2s)) << "a second call changes nothing";
    const auto after = subs_->GetByID(ctx_, s->ID());
    EXPECT_EQ(after->Status().String(), c.suspends ? "suspended" : c.status);
    EXPECT_EQ(after->CancelReason().value_or(""), c.suspends ? "traffic_limit_exceeded" : "before");
    // The version rises with the suspension, so a copy read earlier can no longer overwrite it
    // with an ordinary update.
    EXPECT_EQ(after->Version(), before->Version() + (c.suspends ? 1 : 0));
    EXPECT_EQ(after->UpdatedAt(), c.suspends ? t0 + 1s : before->UpdatedAt());
    EXPECT_EQ(after->EndDate(), before->EndDate());
    EXPECT_EQ(after->PlanID(), before->PlanID());
    EXPECT_EQ(after->LinkToken(), before->LinkToken());
  }
  const auto gone = Stored(1, "active", t0 - 1h, t0 + 24h);
  subs_->Delete(ctx_, gone->ID());
  // A deleted subscription gives false, the same answer as one whose status does not allow
  // suspension, and no error.
  EXPECT_FALSE(subs_->Suspend(ctx_, gone->ID(), "traffic_limit_exceeded", t0));
}

TEST_F(SubscriptionRepositoryTest, ActiveMeansUsableNow) {
  const auto usable = Stored(1, "active", t0 - 24h, t0 + 24h);
  Stored(1, "active", t0 + 1h, t0 + 24h * 30);  // not started
  Stored(1, "active", t0 - 24h * 30, t0 - 1s);  // over
  Stored(1, "inactive", t0 - 24h, t0 + 24h);
  const auto active = subs_->GetActiveByUserID(ctx_, 1);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]->ID(), usable->ID());
  EXPECT_EQ(subs_->GetByUserID(ctx_, 1).size(), 4u);
  // Finds the one that ended a second ago, although its status still says active: expiry is judged
  // by the end date.
  EXPECT_EQ(subs_->FindExpiredSubscriptions(ctx_).size(), 1u);
  // Counts the usable one, which ends in a day. The inactive one ends at the same time but does
  // not count, and the one not yet started ends after 30 days, beyond the 7-day window.
  EXPECT_EQ(subs_->FindExpiringSubscriptions(ctx_, 7).size(), 1u);
  EXPECT_TRUE(subs_->FindExpiringSubscriptions(ctx_, -1).empty());
  // Goes by status alone, so the three activated subscriptions count whatever their dates, against
  // one in the active list.
  EXPECT_EQ(subs_->CountByStatus(ctx_, "active"), 3);
}

TEST_F(SubscriptionRepositoryTest, ListFiltersAndPages) {
  for (int i = 0; i < 3; ++i) {
    // Gives each subscription its own creation time, so sorting by it has no ties.
    clock_.Advance(1s);
    Stored(2, "inactive", t0, t0 + 24h);
  }
  Stored(3, "inactive", t0, t0 + 24h);
  sub::SubscriptionFilter f;
  f.UserID = 2;
  f.SortBy = "CREATED_AT";
  f.SortDesc = true;
  // Three match for this user; page 2 of size 2 skips two and holds one. Setting the page to 0
  // below turns paging off and returns the three.
  f.Page = 2;
  f.PageSize = 2;
  auto page = subs_->List(ctx_, f);
  EXPECT_EQ(page.Total, 3);
  ASSERT_EQ(page.Subscriptions.size(), 1u);
  f.Page = 0;
  EXPECT_EQ(subs_->List(ctx_, f).Subscriptions.size(), 3u);
  // An empty status is a filter that matches no row, not the absence of a filter.
  f.Status = "";
  EXPECT_EQ(subs_->List(ctx_, f).Total, 0);

  const auto gone = subs_->List(ctx_, {}).Subscriptions.front();
  subs_->Delete(ctx_, gone->ID());
  EXPECT_FALSE(subs_->GetByID(ctx_, gone->ID()));
  EXPECT_EQ(subs_->GetByIDs(ctx_, {gone->ID()}).size(), 0u);
}

TEST_F(SubscriptionRepositoryTest, TokensRevokeAllKeepsEarlierTimesAndRollsBack) {
  const auto s = Stored(1, "active", t0 - 1h, t0 + 24h);
  auto early = Token(s->ID());
  const auto later = Token(s->ID());
  early.Revoke();
  // Revoke changes just the copy, so it must be saved for the bulk revocation to see this token as
  // already revoked.
  tokens_->Update(ctx_, early);

  // Inside a transaction that is rolled back: nothing changes.
  clock_.Advance(1h);
  shared::db::TransactionManager tx(store_->DB());
  EXPECT_TRUE(shared::errors::Capture([&] {
    tx.RunInTransaction(ctx_, [&](const shared::Context& in) {
      // One and not two, because the early token is already revoked. The call takes the
      // transaction's context so that the exception below undoes it.
      EXPECT_EQ(tokens_->RevokeAllBySubscriptionID(in, s->ID()), 1);
      throw shared::errors::Error("abort");
    });
  }));
  EXPECT_TRUE(tokens_->GetByID(ctx_, later.ID())->IsActive());

  // Returns 1 again, which also shows that the rolled-back attempt left the later token active.
  EXPECT_EQ(tokens_->RevokeAllBySubscriptionID(ctx_, s->ID()), 1);
  // The clock is an hour on, but the earlier revocation keeps its own time, t0; just the later
  // token gets t0 + 1h.
  EXPECT_EQ(tokens_->GetByID(ctx_, early.ID())->RevokedAt(), t0);
  EXPECT_EQ(tokens_->GetByID(ctx_, later.ID())->RevokedAt(), t0 + 1h);
  EXPECT_EQ(tokens_->GetActiveBySubscriptionID(ctx_, s->ID()).size(), 0u);
  EXPECT_EQ(tokens_->GetBySubscriptionID(ctx_, s->ID()).size(), 2u);
  EXPECT_EQ(Outcome([&] { tokens_->Delete(ctx_, 99999); }), "404 subscription token not found");
  // Lookup by hash still finds a revoked token, so whoever uses it must check whether the token is
  // active.
  EXPECT_TRUE(tokens_->GetByTokenHash(ctx_, later.TokenHash()));
}

}  // namespace
}  // namespace tavok::testing
