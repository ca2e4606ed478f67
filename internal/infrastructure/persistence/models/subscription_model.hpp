#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/db/columns.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::infrastructure::persistence::models {

// One row of the subscriptions table.
struct SubscriptionModel {
  std::uint64_t ID = 0;
  std::string SID;
  std::string UUID;
  std::string LinkToken;
  std::uint64_t UserID = 0;
  std::string SubjectType;
  std::uint64_t SubjectID = 0;
  std::uint64_t PlanID = 0;
  std::string Status;
  shared::Instant StartDate{};
  shared::Instant EndDate{};
  bool AutoRenew = false;
  shared::Instant CurrentPeriodStart{};
  shared::Instant CurrentPeriodEnd{};
  std::optional<shared::Instant> CancelledAt;
  std::optional<std::string> CancelReason;
  std::optional<std::string> Metadata;  // NULL for an empty map
  std::int64_t Version = 0;
  shared::Instant CreatedAt{};
  shared::Instant UpdatedAt{};
  std::optional<shared::Instant> DeletedAt;

  static std::string_view TableName() { return "subscriptions"; }

  // Version 0 is stored as 1, an empty subject type as "user".
  void BeforeCreate() {
    if (Version == 0) Version = 1;
    if (SubjectType.empty()) SubjectType = "user";
  }
};

// The update writes user, plan, status, the dates and period, auto-renew,
// link token, cancellation, metadata, version and update time; sid, uuid,
// subject and creation time keep their stored values.
const shared::db::Columns<SubscriptionModel>& SubscriptionColumns();

// One row of the subscription_tokens table.
struct SubscriptionTokenModel {
  std::uint64_t ID = 0;
  std::string SID;
  std::uint64_t SubscriptionID = 0;
  std::string Name;
  std::string TokenHash;
  std::string Prefix;
  std::string Scope;
  std::optional<shared::Instant> ExpiresAt;
  std::optional<shared::Instant> LastUsedAt;
  std::optional<std::string> LastUsedIP;
  std::uint64_t UsageCount = 0;
  bool IsActive = false;
  shared::Instant CreatedAt{};
  std::optional<shared::Instant> RevokedAt;

  static std::string_view TableName() { return "subscription_tokens"; }
};

// The update writes name, scope, expiry, usage, the active flag and the
// revocation time.
const shared::db::Columns<SubscriptionTokenModel>& SubscriptionTokenColumns();

}  // namespace tavok::infrastructure::persistence::models
