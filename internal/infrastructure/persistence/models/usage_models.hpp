#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/db/columns.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::infrastructure::persistence::models {

// One row of subscription_usage_stats. Period is the DATE column's text
// ("2024-12-11"): the business-zone date on which the row's day or month
// begins (the mapper turns it into the instant and back).
struct SubscriptionUsageStatsModel {
  std::uint64_t ID = 0;
  std::string SID;
  std::optional<std::uint64_t> SubscriptionID;
  std::string ResourceType;
  std::uint64_t ResourceID = 0;
  std::uint64_t Upload = 0;
  std::uint64_t Download = 0;
  std::uint64_t Total = 0;
  std::string Granularity;
  std::string Period;
  std::optional<shared::Instant> CreatedAt;
  std::optional<shared::Instant> UpdatedAt;

  static std::string_view TableName() { return "subscription_usage_stats"; }
  // A zero total becomes upload + download; a non-zero one is kept.
  void BeforeCreate();
  void BeforeUpdate();
};

const shared::db::Columns<SubscriptionUsageStatsModel>& SubscriptionUsageStatsColumns();

// One row of subscription_usages.
struct SubscriptionUsageModel {
  std::uint64_t ID = 0;
  std::string SID;
  std::optional<std::uint64_t> SubscriptionID;
  std::string ResourceType;
  std::uint64_t ResourceID = 0;
  std::uint64_t Upload = 0;
  std::uint64_t Download = 0;
  std::uint64_t Total = 0;
  shared::Instant Period{};
  std::optional<shared::Instant> CreatedAt;
  std::optional<shared::Instant> UpdatedAt;

  static std::string_view TableName() { return "subscription_usages"; }
  void BeforeCreate();
  void BeforeUpdate();
};

}  // namespace tavok::infrastructure::persistence::models
