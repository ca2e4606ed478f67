/*
 * Creates, loads and changes plans. Both factories validate their input before a Plan exists;
 * after that, each setter that applies a change ends in Touch, which keeps update time and version
 * in step with the fields. The plan type is held twice, as a checked object and as text among the
 * stored fields. Traffic questions go to the features, and a plan without features counts as
 * unlimited.
 */
#include "internal/domain/subscription/plan.hpp"

#include <nlohmann/json.hpp>

#include "internal/domain/subscription/stamp.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::subscription {
namespace {

using ::tavok::shared::errors::Error;
using ::tavok::shared::errors::Wrap;

}  // namespace

Plan::Plan(PlanFields fields, valueobjects::PlanType plan_type)
    : f_(std::move(fields)), plan_type_(std::move(plan_type)) {
  // Overwrites the text with that of the checked type, so both copies agree. NewPlan relies on
  // this, as it leaves the text field empty.
  f_.PlanType = plan_type_.String();
}

PlanPtr NewPlan(std::string_view name, std::string_view slug, std::string_view description,
                std::string_view plan_type) {
  if (name.empty()) throw Error("plan name is required");
  if (slug.empty()) throw Error("plan slug is required");
  if (name.size() > kMaxPlanNameBytes) throw Error("plan name too long (max 100 characters)");
  if (slug.size() > kMaxPlanSlugBytes) throw Error("plan slug too long (max 100 characters)");
  // Only a starting value, needed because the variable must outlive the try block: it is either
  // replaced or the function throws.
  auto type = valueobjects::PlanType::Node();
  try {
    type = valueobjects::NewPlanType(plan_type);
  } catch (const Error&) {
    // Replaces the type's own error with one that shows the input, whereas ReconstructPlan wraps
    // the original error.
    throw Error("invalid plan type: " + ::tavok::shared::utils::Echo(plan_type));
  }
  PlanFields f;
  try {
    f.SID = ::tavok::shared::id::NewPlanID();
  } catch (...) {
    Wrap("failed to generate SID");
  }
  f.Name = std::string(name);
  f.Slug = std::string(slug);
  f.Description = std::string(description);
  f.Status = std::string(kPlanStatusActive);
  f.APIRateLimit = kDefaultAPIRateLimit;
  f.IsPublic = true;
  f.Version = 1;
  f.CreatedAt = f.UpdatedAt = StampNow();
  return std::make_shared<Plan>(std::move(f), std::move(type));
}

PlanPtr ReconstructPlan(PlanFields fields) {
  if (fields.ID == 0) throw Error("plan ID cannot be zero");
  if (fields.SID.empty()) throw Error("plan SID is required");
  if (fields.Status != kPlanStatusActive && fields.Status != kPlanStatusInactive) {
    throw Error("invalid plan status: " + ::tavok::shared::utils::Echo(fields.Status));
  }
  auto type = valueobjects::PlanType::Node();
  try {
    type = valueobjects::NewPlanType(fields.PlanType);
  } catch (...) {
    Wrap("invalid plan type");
  }
  return std::make_shared<Plan>(std::move(fields), std::move(type));
}

const nlohmann::json* Plan::GetLimit(std::string_view key) const {
  return f_.Features ? f_.Features->GetLimit(key) : nullptr;
}

// Without features this gives 0 while IsUnlimitedTraffic gives true, so a caller must not read 0
// alone as an exhausted or zero allowance.
std::uint64_t Plan::GetTrafficLimit() const { return f_.Features ? f_.Features->GetTrafficLimit() : 0; }

bool Plan::IsUnlimitedTraffic() const { return !f_.Features || f_.Features->IsUnlimitedTraffic(); }

bool Plan::HasTrafficRemaining(std::uint64_t used_bytes) const {
  return !f_.Features || f_.Features->HasTrafficRemaining(used_bytes);
}

// Does not call Touch: taking the row id is not a change to the plan, so a new plan keeps version
// 1.
void Plan::SetID(std::uint64_t id) {
  if (f_.ID != 0) throw Error("plan ID is already set");
  if (id == 0) throw Error("plan ID cannot be zero");
  f_.ID = id;
}

// Called last in a setter, after its checks, so a refused or skipped change leaves time and
// version alone.
void Plan::Touch() {
  f_.UpdatedAt = StampNow();
  ++f_.Version;
}

void Plan::Activate() {
  if (IsActive()) return;
  f_.Status = std::string(kPlanStatusActive);
  Touch();
}

void Plan::Deactivate() {
  if (f_.Status == kPlanStatusInactive) return;
  f_.Status = std::string(kPlanStatusInactive);
  Touch();
}

// Unlike Activate and Deactivate, this does not compare with the held value, so the same text
// again still steps the version.
void Plan::UpdateDescription(std::string description) {
  f_.Description = std::move(description);
  Touch();
}

void Plan::UpdateFeatures(const std::optional<valueobjects::PlanFeatures>& features) {
  if (!features) throw Error("features cannot be nil");
  // Replaces the whole set and merges nothing. Because an empty optional is refused above,
  // features once set cannot be removed through here.
  f_.Features = features;
  Touch();
}

void Plan::SetAPIRateLimit(std::uint64_t limit) {
  if (limit == 0) throw Error("API rate limit must be greater than 0");
  f_.APIRateLimit = limit;
  Touch();
}

void Plan::SetMaxUsers(std::uint64_t max_users) {
  f_.MaxUsers = max_users;
  Touch();
}

void Plan::SetMaxProjects(std::uint64_t max_projects) {
  f_.MaxProjects = max_projects;
  Touch();
}

void Plan::SetNodeLimit(std::optional<std::int64_t> limit) {
  // Stored without a range check, and an empty optional clears the limit. With -5, HasNodeLimit is
  // false while GetNodeLimit still returns -5, so ask the former first.
  f_.NodeLimit = limit;
  Touch();
}

void Plan::SetSortOrder(std::int64_t sort_order) {
  f_.SortOrder = sort_order;
  Touch();
}

void Plan::SetPublic(bool is_public) {
  f_.IsPublic = is_public;
  Touch();
}

}  // namespace tavok::domain::subscription
