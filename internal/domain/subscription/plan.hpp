#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/subscription/valueobjects/json_values.hpp"
#include "internal/domain/subscription/valueobjects/plan_features.hpp"
#include "internal/domain/subscription/valueobjects/plan_type.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::subscription {

using ::tavok::shared::Instant;

inline constexpr std::string_view kPlanStatusActive = "active";
inline constexpr std::string_view kPlanStatusInactive = "inactive";

// The text of the domain's missing-plan error (other contexts compare it).
inline constexpr std::string_view kErrPlanNotFound = "subscription plan not found";

inline constexpr std::size_t kMaxPlanNameBytes = 100;
inline constexpr std::size_t kMaxPlanSlugBytes = 100;
inline constexpr std::uint64_t kDefaultAPIRateLimit = 60;

// Every field of a stored plan, in storage order. Constructing, copying or
// destroying one needs <nlohmann/json.hpp> (the metadata holds JSON values).
struct PlanFields {
  std::uint64_t ID = 0;
  std::string SID;
  std::string Name;
  std::string Slug;
  std::string Description;
  std::string Status;
  std::string PlanType;
  std::optional<valueobjects::PlanFeatures> Features;
  std::uint64_t APIRateLimit = 0;
  std::uint64_t MaxUsers = 0;
  std::uint64_t MaxProjects = 0;
  std::optional<std::int64_t> NodeLimit;
  bool IsPublic = false;
  std::int64_t SortOrder = 0;
  valueobjects::JSONMap Metadata;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

class Plan;
// Plans are mutable aggregates owned by one request at a time and passed
// as shared pointers, like users.
using PlanPtr = std::shared_ptr<Plan>;

// A new plan: "active", no features, API rate limit 60, public, version 1.
// Checks, in order: "plan name is required", "plan slug is required", "plan
// name too long (max 100 characters)", "plan slug too long (max 100
// characters)" (lengths in bytes), "invalid plan type: <type>"; a failure of
// the id source throws "failed to generate SID: ...".
PlanPtr NewPlan(std::string_view name, std::string_view slug, std::string_view description, std::string_view plan_type);

// A stored plan. Refuses id 0 ("plan ID cannot be zero"), an empty public id
// ("plan SID is required"), a status outside the two ("invalid plan status:
// <status>") and a plan type outside the three ("invalid plan type: " around
// the type's own error). Everything else is taken as stored.
PlanPtr ReconstructPlan(PlanFields fields);

// The sellable product. Every refused change throws errors::Error and leaves
// the plan as it was; every applied change stamps the update time and steps
// the version. Not thread-safe.
class Plan {
 public:
  std::uint64_t ID() const { return f_.ID; }
  const std::string& SID() const { return f_.SID; }
  const std::string& Name() const { return f_.Name; }
  const std::string& Slug() const { return f_.Slug; }
  const std::string& Description() const { return f_.Description; }
  const std::string& Status() const { return f_.Status; }
  const valueobjects::PlanType& PlanType() const { return plan_type_; }
  // Null when the plan has no features.
  const valueobjects::PlanFeatures* Features() const { return f_.Features ? &*f_.Features : nullptr; }
  std::uint64_t APIRateLimit() const { return f_.APIRateLimit; }
  std::uint64_t MaxUsers() const { return f_.MaxUsers; }
  std::uint64_t MaxProjects() const { return f_.MaxProjects; }
  const std::optional<std::int64_t>& NodeLimit() const { return f_.NodeLimit; }
  bool IsPublic() const { return f_.IsPublic; }
  std::int64_t SortOrder() const { return f_.SortOrder; }
  const valueobjects::JSONMap& Metadata() const { return f_.Metadata; }
  std::int64_t Version() const { return f_.Version; }
  Instant CreatedAt() const { return f_.CreatedAt; }
  Instant UpdatedAt() const { return f_.UpdatedAt; }

  bool IsActive() const { return f_.Status == kPlanStatusActive; }

  // The raw limit, or null (no features, no map or no such key).
  const nlohmann::json* GetLimit(std::string_view key) const;
  // 0 without features; else the features' getter (which may throw).
  std::uint64_t GetTrafficLimit() const;
  bool IsUnlimitedTraffic() const;
  bool HasTrafficRemaining(std::uint64_t used_bytes) const;
  // A node limit above 0 is set.
  bool HasNodeLimit() const { return f_.NodeLimit && *f_.NodeLimit > 0; }
  std::int64_t GetNodeLimit() const { return f_.NodeLimit.value_or(0); }

  // Sets the row id once ("plan ID is already set", "plan ID cannot be
  // zero").
  void SetID(std::uint64_t id);
  void SetSID(std::string sid) { f_.SID = std::move(sid); }

  // Reaching the status the plan already has changes nothing.
  void Activate();
  void Deactivate();
  void UpdateDescription(std::string description);
  // Nothing throws "features cannot be nil".
  void UpdateFeatures(const std::optional<valueobjects::PlanFeatures>& features);
  // 0 throws "API rate limit must be greater than 0".
  void SetAPIRateLimit(std::uint64_t limit);
  void SetMaxUsers(std::uint64_t max_users);
  void SetMaxProjects(std::uint64_t max_projects);
  void SetNodeLimit(std::optional<std::int64_t> limit);
  void SetSortOrder(std::int64_t sort_order);
  // Applied (and versioned) even when unchanged.
  void SetPublic(bool is_public);
  // Steps the version alone.
  void IncrementVersion() { ++f_.Version; }

  // Plain state of the plan, for storage.
  const PlanFields& Fields() const { return f_; }

  explicit Plan(PlanFields fields, valueobjects::PlanType plan_type);

 private:
  void Touch();

  PlanFields f_;
  valueobjects::PlanType plan_type_;
};

}  // namespace tavok::domain::subscription
