/*
 * Tests the subscription entity: creation, status changes, renewal, plan change, usage reset and
 * the question whether it can be used now. Most tests rebuild a stored subscription in a chosen
 * status and period, run an operation, and compare status, dates and version. The manual clock
 * starts at t0 and moves only when a test moves it, so times can be checked exactly. The stored
 * version is 5, and expected versions count up from there.
 */
#include "internal/domain/subscription/subscription.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::domain::subscription {
namespace {

using namespace std::chrono_literals;
using ::tavok::shared::utils::FormatRFC3339;
using ::tavok::shared::utils::ParseRFC3339;

using ::tavok::testing::ErrorOf;

class SubscriptionTest : public ::testing::Test {
 protected:
  // Declared before the clock because the clock is initialised from it.
  const Instant t0 = ParseRFC3339("2025-03-01T08:30:00Z");
  testing::ManualClock clock{t0};

  // Goes through reconstruction, so a test can start in any known status without walking through
  // the transitions that lead there. The current period is the same as the overall start and end.
  SubscriptionPtr WithStatus(const std::string& status, Instant start, Instant end) {
    SubscriptionFields f;
    f.ID = 11;
    f.SID = "sub_AbCdEfGhIjKl";
    f.UUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    f.LinkToken = std::string(43, 'L');
    f.UserID = f.SubjectID = 3;
    f.SubjectType = "user";
    f.PlanID = 2;
    f.Status = status;
    f.StartDate = f.CurrentPeriodStart = start;
    f.EndDate = f.CurrentPeriodEnd = end;
    f.Version = 5;
    f.CreatedAt = f.UpdatedAt = start;
    return ReconstructSubscriptionWithSubject(f);
  }
  // Puts t0 inside the period: it began a day earlier and ends 30 days later.
  SubscriptionPtr WithStatus(const std::string& status) { return WithStatus(status, t0 - 24h, t0 + 24h * 30); }
};

TEST_F(SubscriptionTest, NewSubscription) {
  // Start and end may be the same instant; only an earlier end is refused, as the last check of
  // this test shows.
  const auto s = NewSubscriptionWithSubject("user", 3, 2, t0, t0, true);
  EXPECT_EQ(s->Status().String(), "inactive");
  EXPECT_EQ(s->Version(), 1);
  EXPECT_EQ(s->UserID(), 3u);
  EXPECT_EQ(s->CurrentPeriodStart(), t0);
  EXPECT_EQ(s->CurrentPeriodEnd(), t0);
  EXPECT_EQ(s->SID().rfind("sub_", 0), 0u);
  EXPECT_EQ(s->LinkToken().size(), 43u);
  EXPECT_EQ(s->LinkToken().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(s->UUID().size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 is the version digit; 4 marks a random UUID.
  EXPECT_EQ(s->UUID()[14], '4');
  EXPECT_NE(s->UUID(), NewSubscriptionWithSubject("user", 3, 2, t0, t0, true)->UUID());

  // Everything is wrong in this call, and the following ones mend one argument at a time, so the
  // messages give the order of the checks.
  EXPECT_EQ(ErrorOf([&] { NewSubscriptionWithSubject("", 0, 0, t0, t0 - 1s, false); }), "subject type is required");
  EXPECT_EQ(ErrorOf([&] { NewSubscriptionWithSubject("user", 0, 0, t0, t0, false); }), "subject ID is required");
  EXPECT_EQ(ErrorOf([&] { NewSubscriptionWithSubject("user", 1, 0, t0, t0, false); }), "plan ID is required");
  EXPECT_EQ(ErrorOf([&] { NewSubscriptionWithSubject("user", 1, 1, t0, t0 - 1s, false); }),
            "end date must be after start date");
}

TEST_F(SubscriptionTest, ReconstructRefusesAnUnknownStatus) {
  // The status text is checked during reconstruction, so the helper itself throws.
  EXPECT_EQ(ErrorOf([&] { WithStatus("paused"); }), "invalid subscription status: paused");
}

// Each operation from each status: the outcome and whether the version
// moved. "-" marks success without change.
TEST_F(SubscriptionTest, StatusMachine) {
  using Op = std::function<void(Subscription&)>;
  struct Case {
    const char* from;
    const char* op;
    Op run;
    const char* want;  // resulting status, or the refusal
    int version_step;
  };
  const Op activate = [](Subscription& s) { s.Activate(); };
  const Op cancel = [](Subscription& s) { s.Cancel("moving away"); };
  const Op cancel_silent = [](Subscription& s) { s.Cancel(""); };
  const Op suspend = [](Subscription& s) { s.Suspend("abuse"); };
  const Op suspend_silent = [](Subscription& s) { s.Suspend(""); };
  const Op unsuspend = [](Subscription& s) { s.Unsuspend(); };
  const Op expire = [](Subscription& s) { s.MarkAsExpired(); };
  // The rows with an empty reason fix the order of the checks. Already being in the target status
  // comes first and succeeds silently ("cancelled", "suspended"). A status that does not allow the
  // operation comes next (cancel from "past_due" names the status, not the reason). Only then is
  // the missing reason refused, as from "active".
  const Case cases[] = {
      {"inactive", "activate", activate, "active", 1},
      {"pending_payment", "activate", activate, "active", 1},
      {"active", "activate", activate, "active", 0},
      {"expired", "activate", activate, "cannot activate subscription with status expired", 0},
      {"suspended", "activate", activate, "cannot activate subscription with status suspended", 0},
      {"active", "cancel", cancel, "cancelled", 1},
      {"active", "cancel", cancel_silent, "cancel reason is required", 0},
      {"cancelled", "cancel", cancel_silent, "cancelled", 0},
      {"trialing", "cancel", cancel, "cannot cancel subscription with status trialing", 0},
      {"past_due", "cancel", cancel_silent, "cannot cancel subscription with status past_due", 0},
      {"active", "suspend", suspend, "suspended", 1},
      {"trialing", "suspend", suspend, "suspended", 1},
      {"suspended", "suspend", suspend_silent, "suspended", 0},
      {"inactive", "suspend", suspend, "cannot suspend subscription with status inactive", 0},
      {"cancelled", "suspend", suspend_silent, "cannot suspend subscription with status cancelled", 0},
      {"active", "suspend", suspend_silent, "suspend reason is required", 0},
      {"suspended", "unsuspend", unsuspend, "active", 1},
      {"active", "unsuspend", unsuspend, "cannot unsuspend subscription with status active", 0},
      {"pending_payment", "expire", expire, "expired", 1},
      {"expired", "expire", expire, "expired", 0},
      {"inactive", "expire", expire, "cannot mark subscription as expired with status inactive", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " from " + c.from);
    auto s = WithStatus(c.from);
    const auto version = s->Version();
    // An empty error means the call succeeded, and then the status is compared; otherwise the
    // message is.
    const std::string error = ErrorOf([&] { c.run(*s); });
    EXPECT_EQ(error.empty() ? s->Status().String() : error, c.want);
    EXPECT_EQ(s->Version(), version + c.version_step);
    // A refused operation must leave the status where it was.
    if (!error.empty()) {
      EXPECT_EQ(s->Status().String(), c.from);
    }
  }
}

TEST_F(SubscriptionTest, CancelAndSuspendKeepTheirReason) {
  auto s = WithStatus("active");
  // Suspension stores its reason in the same field as cancellation, and lifting it clears the
  // field.
  s->Suspend("traffic_limit_exceeded");
  EXPECT_EQ(s->CancelReason(), "traffic_limit_exceeded");
  s->Unsuspend();
  EXPECT_FALSE(s->CancelReason());

  // Moving the clock separates the cancellation time from the start time, so both stamps must come
  // from the moment of the call.
  clock.Advance(90s);
  s->Cancel("too slow");
  EXPECT_EQ(s->CancelledAt(), t0 + 90s);
  EXPECT_EQ(s->UpdatedAt(), t0 + 90s);
  EXPECT_EQ(s->CancelReason(), "too slow");
}

TEST_F(SubscriptionTest, RenewBeforeTheEndStartsThePaidPeriodNow) {
  auto s = WithStatus("active", t0 - 24h, t0 + 24h);
  // The current end is t0 + 24h, so t0 would shorten the subscription.
  EXPECT_EQ(ErrorOf([&] { s->Renew(t0); }), "new end date must be after current end date");
  s->Renew(t0 + 24h);  // the same end is accepted
  // Traffic until the old end would otherwise count in no period.
  EXPECT_EQ(s->CurrentPeriodStart(), t0);
  clock.Advance(1h);
  s->Renew(t0 + 24h * 31);
  EXPECT_EQ(s->CurrentPeriodStart(), t0 + 1h);
  EXPECT_EQ(s->EndDate(), t0 + 24h * 31);
  EXPECT_EQ(s->CurrentPeriodEnd(), t0 + 24h * 31);
  // Two renewals were applied, 5 + 2; the refused one does not count.
  EXPECT_EQ(s->Version(), 7);

  EXPECT_EQ(ErrorOf([&] { WithStatus("cancelled")->Renew(t0 + 24h * 90); }),
            "cannot renew subscription with status cancelled");
}

TEST_F(SubscriptionTest, RenewAfterTheEndStartsAfreshNow) {
  // The old period ended 60 days ago. Renewal starts the new one at the current time, so the gap
  // is not covered, and it sets the expired status back to active.
  auto s = WithStatus("expired", t0 - 24h * 90, t0 - 24h * 60);
  s->Renew(t0 + 24h * 30);
  EXPECT_EQ(s->Status().String(), "active");
  EXPECT_EQ(s->CurrentPeriodStart(), t0);
  EXPECT_EQ(s->CurrentPeriodEnd(), t0 + 24h * 30);
  // Status and period change together in a single version step.
  EXPECT_EQ(s->Version(), 6);
  EXPECT_TRUE(s->IsActive());
}

TEST_F(SubscriptionTest, ChangePlanAndResetUsage) {
  auto inactive = WithStatus("inactive");
  // Plan 2 is the present plan, so this returns without a change before the status is looked at. A
  // zero ID is also refused ahead of the status, while plan 8 gets as far as the status check.
  inactive->ChangePlan(2);
  EXPECT_EQ(inactive->Version(), 5);
  EXPECT_EQ(ErrorOf([&] { inactive->ChangePlan(8); }), "cannot change plan for subscription with status inactive");
  EXPECT_EQ(ErrorOf([&] { inactive->ChangePlan(0); }), "new plan ID is required");

  auto suspended = WithStatus("suspended");
  clock.Advance(1h);
  // Resetting a suspended subscription also lifts the suspension and starts a new period now. That
  // takes two version steps, 5 to 7.
  suspended->ResetUsage();
  EXPECT_EQ(suspended->Status().String(), "active");
  EXPECT_FALSE(suspended->CancelReason());
  EXPECT_EQ(suspended->CurrentPeriodStart(), t0 + 1h);
  EXPECT_EQ(suspended->Version(), 7);
  EXPECT_EQ(ErrorOf([&] { WithStatus("cancelled")->ResetUsage(); }),
            "cannot reset usage for subscription with status cancelled");
}

TEST_F(SubscriptionTest, UsableNowNeedsStatusStartAndEnd) {
  struct Case {
    const char* status;
    Instant start, end;
    bool usable, expired;
  };
  // Usable needs the right status and a time within start and end. Expired follows the end date:
  // the fourth row still has the status "active" but its end has passed. Suspended or inactive
  // within the period is neither usable nor expired.
  const Case cases[] = {
      {"active", t0 - 1h, t0 + 1h, true, false},
      {"trialing", t0 - 1h, t0 + 1h, true, false},
      {"active", t0 - 1h, t0, true, false},              // the end instant itself still counts
      {"active", t0 - 1h, t0 - 1s, false, true},         // ended a second ago
      {"active", t0 + 1s, t0 + 24h * 30, false, false},  // not started yet
      {"suspended", t0 - 1h, t0 + 1h, false, false},
      {"inactive", t0 - 1h, t0 + 1h, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + FormatRFC3339(c.start) + " .. " + FormatRFC3339(c.end));
    const auto s = WithStatus(c.status, c.start, c.end);
    EXPECT_EQ(s->IsActive(), c.usable);
    EXPECT_EQ(s->IsExpired(), c.expired);
  }
}

TEST_F(SubscriptionTest, LifetimePeriodNeverEnds) {
  // A lifetime has no next billing date, so its period ends on a fixed far date, which HasNoExpiry
  // recognises.
  const auto end = PeriodEnd(t0, valueobjects::BillingCycle::Lifetime());
  EXPECT_EQ(end, NoExpiryEndDate());
  EXPECT_EQ(FormatRFC3339(end), "2200-01-01T00:00:00Z");
  const auto s = WithStatus("active", t0, end);
  EXPECT_TRUE(s->HasNoExpiry());
  EXPECT_FALSE(WithStatus("active")->HasNoExpiry());
  // One second before that date the subscription is still usable.
  clock.Set(ParseRFC3339("2199-12-31T23:59:59Z"));
  EXPECT_TRUE(s->IsActive());

  // Other cycles follow the calendar with rollover: January 31 plus a month is three days past the
  // end of a 28-day February.
  EXPECT_EQ(FormatRFC3339(PeriodEnd(ParseRFC3339("2025-01-31T00:00:00Z"), valueobjects::BillingCycle::Monthly())),
            "2025-03-03T00:00:00Z");
}

TEST_F(SubscriptionTest, OtherChanges) {
  auto s = WithStatus("active");
  // The old values are kept for comparison, since the replacements are random and only their
  // difference and length can be checked.
  const auto token = s->LinkToken();
  const auto uuid = s->UUID();
  s->ResetLinkToken();
  EXPECT_NE(s->LinkToken(), token);
  EXPECT_EQ(s->LinkToken().size(), 43u);
  s->ResetUUID();
  EXPECT_NE(s->UUID(), uuid);
  // One step for each of the two resets.
  EXPECT_EQ(s->Version(), 7);
  // The flag is already off, so setting it to the same value is not a change; turning it on is.
  s->SetAutoRenew(false);
  EXPECT_EQ(s->Version(), 7);
  s->SetAutoRenew(true);
  EXPECT_EQ(s->Version(), 8);
  EXPECT_EQ(ErrorOf([&] { s->UpdateCurrentPeriod(t0, t0 - 1s); }), "period end must be after period start");
  // The stored subscription came with ID 11, so a second ID is refused.
  EXPECT_EQ(ErrorOf([&] { s->SetID(4); }), "subscription ID is already set");
  EXPECT_NO_THROW(s->Validate());
}

}  // namespace
}  // namespace tavok::domain::subscription
