/*
 * Carries a subscription from creation through activation, suspension, cancellation, renewal and
 * expiry. New and stored records pass their checks first and then become a Subscription, whose
 * methods test the current status before they write a field. Status changes go through SetStatus,
 * and the operations call Touch to step the version, which lets the store tell a stale copy from a
 * current one. Nothing is saved here: the caller hands the changed object to the repository.
 */
#include "internal/domain/subscription/subscription.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/domain/subscription/stamp.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::domain::subscription {
namespace {

using ::tavok::shared::errors::Error;
using ::tavok::shared::errors::Wrap;
using valueobjects::SubscriptionStatus;

// Ten groups of 3 bytes give 40 base64url characters and the last 2 bytes give 3 more, hence 43
// without padding.
constexpr std::size_t kLinkTokenBytes = 32;

Instant Now() { return ::tavok::shared::biztime::NowUTC(); }

// The phrase in `what` must read on into "subscription": "change plan for" gives "cannot change
// plan for subscription with status ...".
[[noreturn]] void Refuse(std::string_view what, const SubscriptionStatus& status) {
  throw Error("cannot " + std::string(what) + " subscription with status " + status.String());
}

void CheckTransition(const SubscriptionStatus& from, const SubscriptionStatus& to) {
  if (!from.CanTransitionTo(to)) {
    throw Error("invalid status transition from " + from.String() + " to " + to.String());
  }
}

}  // namespace

Instant NoExpiryEndDate() {
  using namespace std::chrono;
  // Midnight UTC. Lifetime rows are recognised by comparison with this value, so moving it later
  // would give the rows that already hold it an expiry.
  return Instant{sys_days{year{2200} / January / 1}};
}

Instant PeriodEnd(Instant from, const valueobjects::BillingCycle& cycle) {
  // A cycle without a next date gets the far end date, so callers hold a comparable instant and
  // IsUsableAt needs no lifetime case.
  if (const auto next = cycle.NextBillingDate(from)) return *next;
  return NoExpiryEndDate();
}

std::string GenerateLinkToken() {
  return ::tavok::shared::utils::Base64URLEncode(::tavok::shared::utils::RandomBytes(kLinkTokenBytes),
                                                 /*padded=*/false);
}

// The version is read from f_ because `fields` has been moved from by then; this relies on f_
// being declared before read_version_.
Subscription::Subscription(SubscriptionFields fields, SubscriptionStatus status)
    : f_(std::move(fields)), status_(std::move(status)), read_version_(f_.Version) {
  // The parsed status replaces the text in the fields, so Status() and Fields() agree from the
  // start.
  f_.Status = status_.String();
}

// The checks run before any identifier is generated. The first billing period spans the whole
// term, and the result stays unusable until Activate, even when its start has come.
SubscriptionPtr NewSubscriptionWithSubject(std::string_view subject_type, std::uint64_t subject_id,
                                           std::uint64_t plan_id, Instant start_date, Instant end_date,
                                           bool auto_renew) {
  if (subject_type.empty()) throw Error("subject type is required");
  if (subject_id == 0) throw Error("subject ID is required");
  if (plan_id == 0) throw Error("plan ID is required");
  if (end_date < start_date) throw Error("end date must be after start date");
  SubscriptionFields f;
  try {
    f.SID = ::tavok::shared::id::NewSubscriptionID();
  } catch (...) {
    Wrap("failed to generate SID");
  }
  f.UUID = ::tavok::shared::utils::RandomUUID();
  try {
    f.LinkToken = GenerateLinkToken();
  } catch (...) {
    Wrap("failed to generate link token");
  }
  f.UserID = subject_id;
  f.SubjectType = std::string(subject_type);
  f.SubjectID = subject_id;
  f.PlanID = plan_id;
  f.StartDate = start_date;
  f.EndDate = end_date;
  f.AutoRenew = auto_renew;
  f.CurrentPeriodStart = start_date;
  f.CurrentPeriodEnd = end_date;
  // The constructor copies this into the read version, so Changed() is false for a new
  // subscription although no row exists yet.
  f.Version = 1;
  f.CreatedAt = f.UpdatedAt = StampNow();
  return std::make_shared<Subscription>(std::move(f), SubscriptionStatus::Inactive());
}

// Date order is not tested here; Validate does that.
SubscriptionPtr ReconstructSubscriptionWithSubject(SubscriptionFields fields) {
  if (fields.ID == 0) throw Error("subscription ID cannot be zero");
  if (fields.SID.empty()) throw Error("subscription SID is required");
  if (fields.UUID.empty()) throw Error("subscription UUID is required");
  if (fields.LinkToken.empty()) throw Error("subscription link token is required");
  if (fields.SubjectType.empty()) throw Error("subject type is required");
  if (fields.SubjectID == 0) throw Error("subject ID is required");
  if (fields.PlanID == 0) throw Error("plan ID is required");
  auto status = valueobjects::NewSubscriptionStatus(fields.Status);
  return std::make_shared<Subscription>(std::move(fields), std::move(status));
}

bool Subscription::IsExpired() const { return IsExpiredAt(Now()); }

bool Subscription::HasNoExpiry() const { return f_.EndDate >= NoExpiryEndDate(); }

bool Subscription::IsActive() const { return IsUsableAt(Now()); }

bool IsUsableAt(std::string_view status, Instant start, Instant end, Instant now) {
  const auto& usable = valueobjects::UsableStatuses();
  // Both bounds are inclusive: with a term from 10:00 to 11:00, exactly 10:00 and exactly 11:00
  // are usable, and the next tick after 11:00 is not.
  return std::find(usable.begin(), usable.end(), status) != usable.end() && start <= now && !(now > end);
}

bool Subscription::IsUsableAt(Instant now) const {
  // The namespace qualifier is needed: inside the class the plain name finds the one-argument
  // member, which hides the free function.
  return subscription::IsUsableAt(status_.String(), f_.StartDate, f_.EndDate, now);
}

void Subscription::Validate() const {
  if (f_.SubjectType.empty()) throw Error("subject type is required");
  if (f_.SubjectID == 0) throw Error("subject ID is required");
  if (f_.PlanID == 0) throw Error("plan ID is required");
  if (!status_.IsValid()) throw Error("invalid status: " + status_.String());
  if (f_.EndDate < f_.StartDate) throw Error("end date must be after start date");
  if (f_.CurrentPeriodEnd < f_.CurrentPeriodStart) {
    throw Error("current period end must be after current period start");
  }
}

// Does not call Touch: receiving the row id is part of the insert, not a change still to be
// stored.
void Subscription::SetID(std::uint64_t id) {
  if (f_.ID != 0) throw Error("subscription ID is already set");
  if (id == 0) throw Error("subscription ID cannot be zero");
  f_.ID = id;
}

void Subscription::Touch() { Touch(StampNow()); }

// Takes the instant so that a caller can put the same one in another field. Only the version
// moves: a copy read at version 5 and changed twice holds 7 while ReadVersion stays 5, the value
// the store compares, until MarkStored.
void Subscription::Touch(Instant now) {
  f_.UpdatedAt = now;
  ++f_.Version;
}

// The status is held twice, parsed and as text for Fields(); writing either one alone would let
// them disagree.
void Subscription::SetStatus(const SubscriptionStatus& status) {
  status_ = status;
  f_.Status = status.String();
}

void Subscription::Activate() {
  const auto active = SubscriptionStatus::Active();
  if (status_ == active) return;
  if (status_ != SubscriptionStatus::Inactive() && status_ != SubscriptionStatus::PendingPayment()) {
    Refuse("activate", status_);
  }
  CheckTransition(status_, active);
  SetStatus(active);
  Touch();
}

// The no-op comes before the reason check, so cancelling twice passes even with an empty reason
// and keeps the first reason and time. The end date stays as it was.
void Subscription::Cancel(std::string_view reason) {
  const auto cancelled = SubscriptionStatus::Cancelled();
  if (status_ == cancelled) return;
  if (status_ != SubscriptionStatus::Active()) Refuse("cancel", status_);
  CheckTransition(status_, cancelled);
  if (reason.empty()) throw Error("cancel reason is required");
  // One instant serves both the cancellation and the update time, so the two are equal.
  const Instant now = StampNow();
  SetStatus(cancelled);
  f_.CancelledAt = now;
  f_.CancelReason = std::string(reason);
  Touch(now);
}

// A repeated call keeps the first reason. CancelledAt is not set, which tells a suspension's
// reason from a cancellation's.
void Subscription::Suspend(std::string_view reason) {
  const auto suspended = SubscriptionStatus::Suspended();
  if (status_ == suspended) return;
  if (!status_.CanTransitionTo(suspended)) Refuse("suspend", status_);
  if (reason.empty()) throw Error("suspend reason is required");
  SetStatus(suspended);
  f_.CancelReason = std::string(reason);
  Touch();
}

// Returns to "active" whatever the status was before the suspension. Unlike the other status
// changes, a repeated call throws.
void Subscription::Unsuspend() {
  if (status_ != SubscriptionStatus::Suspended()) Refuse("unsuspend", status_);
  CheckTransition(status_, SubscriptionStatus::Active());
  SetStatus(SubscriptionStatus::Active());
  f_.CancelReason.reset();
  Touch();
}

// Does not look at the end date: the caller decides that the time has come.
void Subscription::MarkAsExpired() {
  const auto expired = SubscriptionStatus::Expired();
  if (status_ == expired) return;
  if (!status_.CanTransitionTo(expired)) {
    throw Error("cannot mark subscription as expired with status " + status_.String());
  }
  SetStatus(expired);
  Touch();
}

void Subscription::Renew(Instant new_end_date) {
  if (!status_.CanRenew()) Refuse("renew", status_);
  // An equal end passes. A lifetime subscription can therefore only be renewed to its far end date
  // or later.
  if (new_end_date < f_.EndDate) throw Error("new end date must be after current end date");
  const Instant now = StampNow();
  // The paid period starts at the renewal, early or late: every byte falls
  // into exactly one period (starting it at the old end would leave the
  // traffic until then in none). An early renewal ends the running period's
  // allowance; its remaining days join the new period.
  f_.CurrentPeriodStart = now;
  f_.EndDate = new_end_date;
  f_.CurrentPeriodEnd = new_end_date;
  Touch(now);
  if (status_ == SubscriptionStatus::Expired()) SetStatus(SubscriptionStatus::Active());
}

void Subscription::ChangePlan(std::uint64_t new_plan_id) {
  if (new_plan_id == 0) throw Error("new plan ID is required");
  // Tested before the status, so asking for the current plan succeeds even on a subscription that
  // could not move.
  if (new_plan_id == f_.PlanID) return;
  if (status_ != SubscriptionStatus::Active()) Refuse("change plan for", status_);
  f_.PlanID = new_plan_id;
  Touch();
}

// Moves only the period start; both end dates stay. For a suspended subscription the version steps
// twice, say from 4 to 6, yet one store suffices because ReadVersion is still 4.
void Subscription::ResetUsage() {
  if (status_ == SubscriptionStatus::Suspended()) {
    try {
      Unsuspend();
    } catch (...) {
      Wrap("failed to unsuspend");
    }
  }
  if (!status_.CanUseService()) Refuse("reset usage for", status_);
  const Instant now = StampNow();
  f_.CurrentPeriodStart = now;
  Touch(now);
}

void Subscription::ResetLinkToken() {
  try {
    // Assigned only once generation has succeeded, so a failure keeps the old token and version.
    f_.LinkToken = GenerateLinkToken();
  } catch (...) {
    Wrap("failed to generate new link token");
  }
  Touch();
}

void Subscription::ResetUUID() {
  f_.UUID = ::tavok::shared::utils::RandomUUID();
  Touch();
}

void Subscription::SetAutoRenew(bool auto_renew) {
  // An unchanged value must not step the version, or Changed() would report something to store.
  if (f_.AutoRenew == auto_renew) return;
  f_.AutoRenew = auto_renew;
  Touch();
}

// Sets the billing period alone. Access depends on StartDate and EndDate, which are neither
// changed nor compared here.
void Subscription::UpdateCurrentPeriod(Instant start, Instant end) {
  if (end < start) throw Error("period end must be after period start");
  f_.CurrentPeriodStart = start;
  f_.CurrentPeriodEnd = end;
  Touch();
}

}  // namespace tavok::domain::subscription
