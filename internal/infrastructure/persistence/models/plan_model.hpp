#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/db/columns.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::infrastructure::persistence::models {

// One row of the plans table. JSON columns travel as their text.
struct PlanModel {
  std::uint64_t ID = 0;
  std::string SID;
  std::string Name;
  std::string Slug;
  std::string PlanType;
  std::optional<std::string> Description;
  std::string Status;
  std::optional<std::string> Limits;  // NULL: the plan has no features
  std::uint64_t APIRateLimit = 0;
  std::uint64_t MaxUsers = 0;
  std::uint64_t MaxProjects = 0;
  std::optional<std::int64_t> NodeLimit;
  bool IsPublic = false;
  std::int64_t SortOrder = 0;
  std::optional<std::string> Metadata;
  std::int64_t Version = 0;
  shared::Instant CreatedAt{};
  shared::Instant UpdatedAt{};
  std::optional<shared::Instant> DeletedAt;

  static std::string_view TableName() { return "plans"; }

  // What an insert stores in place of a zero value: status "active", type
  // "node", API rate limit 60, one user, one project, version 1.
  void BeforeCreate();
};

// The update writes name, description, status, limits, the three counters,
// the public flag, sort order, metadata, version and update time; sid, slug,
// type, node limit and creation time keep their stored values.
const shared::db::Columns<PlanModel>& PlanColumns();

// One row of the plan_pricings table.
struct PlanPricingModel {
  std::uint64_t ID = 0;
  std::string SID;
  std::uint64_t PlanID = 0;
  std::string BillingCycle;
  std::uint64_t Price = 0;
  std::string Currency;
  bool IsActive = false;
  shared::Instant CreatedAt{};
  shared::Instant UpdatedAt{};
  std::optional<shared::Instant> DeletedAt;

  static std::string_view TableName() { return "plan_pricings"; }
};

// The update writes price, active flag and update time only.
const shared::db::Columns<PlanPricingModel>& PlanPricingColumns();

}  // namespace tavok::infrastructure::persistence::models
