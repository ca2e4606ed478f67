#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/subscription/valueobjects/billing_cycle.hpp"
#include "internal/domain/subscription/valueobjects/json_values.hpp"
#include "internal/domain/subscription/valueobjects/subscription_status.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::subscription {

using ::tavok::shared::Instant;

inline constexpr std::string_view kSubjectTypeUser = "user";

// The end date of a subscription that never ends (a lifetime purchase): far
// beyond any real use, inside what an Instant, MySQL's and MariaDB's
// DATETIME all hold. Every reader treats an end at or after it as "no
// expiry" (HasNoExpiry).
Instant NoExpiryEndDate();

// The end of a billing period that starts at `from`: one cycle later by
// NextBillingDate, or NoExpiryEndDate for lifetime. Creation and renewal
// both use it.
Instant PeriodEnd(Instant from, const valueobjects::BillingCycle& cycle);

// Every field of a stored subscription, in storage order. Constructing,
// copying or destroying one needs <nlohmann/json.hpp> (metadata).
struct SubscriptionFields {
  std::uint64_t ID = 0;
  std::string SID;
  std::string UUID;
  std::string LinkToken;
  std::uint64_t UserID = 0;
  std::string SubjectType;
  std::uint64_t SubjectID = 0;
  std::uint64_t PlanID = 0;
  std::string Status;
  Instant StartDate{};
  Instant EndDate{};
  bool AutoRenew = false;
  Instant CurrentPeriodStart{};
  Instant CurrentPeriodEnd{};
  std::optional<Instant> CancelledAt;
  std::optional<std::string> CancelReason;
  valueobjects::JSONMap Metadata;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

class Subscription;
// Mutable aggregates owned by one request at a time, passed as shared
// pointers.
using SubscriptionPtr = std::shared_ptr<Subscription>;

// A new "inactive" subscription for a subject and plan over [start, end]:
// new public id, UUID and link token, version 1. Checks, in order: "subject
// type is required", "subject ID is required", "plan ID is required", "end
// date must be after start date" (equal dates pass).
SubscriptionPtr NewSubscriptionWithSubject(std::string_view subject_type, std::uint64_t subject_id,
                                           std::uint64_t plan_id, Instant start_date, Instant end_date,
                                           bool auto_renew);

// A stored subscription. Refuses, in order: id 0, an empty public id, UUID,
// link token or subject type, subject id 0, plan id 0, a status outside the
// eight ("invalid subscription status: <status>").
SubscriptionPtr ReconstructSubscriptionWithSubject(SubscriptionFields fields);

// Usable now, the one rule every reader that grants access applies: the
// status is "active" or "trialing", the start has come and the end has not
// passed. Readers that hold a subscription only as its status and dates
// (the agents' subscriber lists, the pushes) call this form;
// Subscription::IsUsableAt is the same rule.
bool IsUsableAt(std::string_view status, Instant start, Instant end, Instant now);

// A 43-character link token: 32 random bytes in unpadded base64url. Throws
// errors::Error "failed to generate random bytes: ...".
std::string GenerateLinkToken();

// A subscriber's right to use one plan over a period. Every refused
// operation throws errors::Error and leaves the subscription as it was;
// every applied change stamps the update time and steps the version; an
// operation that finds the requested state in place changes nothing. The
// store writes a subscription only where the stored version is still
// ReadVersion, so two requests that change one subscription never undo
// each other. Not thread-safe.
class Subscription {
 public:
  std::uint64_t ID() const { return f_.ID; }
  const std::string& SID() const { return f_.SID; }
  const std::string& UUID() const { return f_.UUID; }
  const std::string& LinkToken() const { return f_.LinkToken; }
  std::uint64_t UserID() const { return f_.UserID; }
  const std::string& SubjectType() const { return f_.SubjectType; }
  std::uint64_t SubjectID() const { return f_.SubjectID; }
  std::uint64_t PlanID() const { return f_.PlanID; }
  const valueobjects::SubscriptionStatus& Status() const { return status_; }
  Instant StartDate() const { return f_.StartDate; }
  Instant EndDate() const { return f_.EndDate; }
  bool AutoRenew() const { return f_.AutoRenew; }
  Instant CurrentPeriodStart() const { return f_.CurrentPeriodStart; }
  Instant CurrentPeriodEnd() const { return f_.CurrentPeriodEnd; }
  const std::optional<Instant>& CancelledAt() const { return f_.CancelledAt; }
  const std::optional<std::string>& CancelReason() const { return f_.CancelReason; }
  const valueobjects::JSONMap& Metadata() const { return f_.Metadata; }
  std::int64_t Version() const { return f_.Version; }
  // The version the store held when this copy was read or last stored.
  std::int64_t ReadVersion() const { return read_version_; }
  // Whether this copy holds a change the store does not have yet.
  bool Changed() const { return f_.Version != read_version_; }
  Instant CreatedAt() const { return f_.CreatedAt; }
  Instant UpdatedAt() const { return f_.UpdatedAt; }

  // Now is strictly after the end date (whatever the status).
  bool IsExpired() const;
  bool IsExpiredAt(Instant now) const { return now > f_.EndDate; }
  // The end date means "never" (a lifetime subscription).
  bool HasNoExpiry() const;
  // Usable now: the one rule that every reader granting access applies.
  // The status is "active" or "trialing", the start has come, and the end
  // has not passed.
  bool IsActive() const;
  bool IsUsableAt(Instant now) const;

  void Validate() const;

  // Sets the row id once ("subscription ID is already set", "subscription
  // ID cannot be zero").
  void SetID(std::uint64_t id);
  void SetSID(std::string sid) { f_.SID = std::move(sid); }
  // The store now holds this copy's version (after an insert or update).
  void MarkStored() { read_version_ = f_.Version; }

  // From "inactive" or "pending_payment"; "active" is a no-op.
  void Activate();
  // From "active" with a reason; "cancelled" is a no-op.
  void Cancel(std::string_view reason);
  // From any status whose row allows "suspended"; the reason goes into the
  // cancel-reason field. "suspended" is a no-op.
  void Suspend(std::string_view reason);
  // From "suspended" only; clears the reason.
  void Unsuspend();
  void MarkAsExpired();
  // From "active", "past_due" or "expired" to a new end not before the
  // current one. The new period starts now, early or late. "expired"
  // becomes "active".
  void Renew(Instant new_end_date);
  // Only an "active" subscription moves; the same plan is a no-op.
  void ChangePlan(std::uint64_t new_plan_id);
  // Unsuspends a suspended subscription, then restarts the usage period now.
  void ResetUsage();
  void ResetLinkToken();
  void ResetUUID();
  void SetAutoRenew(bool auto_renew);
  void UpdateCurrentPeriod(Instant start, Instant end);

  const SubscriptionFields& Fields() const { return f_; }

  Subscription(SubscriptionFields fields, valueobjects::SubscriptionStatus status);

 private:
  void Touch();
  void Touch(Instant now);
  void SetStatus(const valueobjects::SubscriptionStatus& status);

  SubscriptionFields f_;
  valueobjects::SubscriptionStatus status_;
  std::int64_t read_version_ = 0;
};

}  // namespace tavok::domain::subscription
