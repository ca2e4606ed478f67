/*
 * Creates resource groups, rebuilds them from stored records and applies changes to them. Each
 * setter validates first, returns early when nothing would change, and otherwise ends in Touch,
 * which moves the update time and the version. The version read from storage is kept apart, so a
 * save can tell whether the stored row has changed since.
 */
#include "internal/domain/resource/resource_group.hpp"

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::domain::resource {

namespace {

namespace errors = ::tavok::shared::errors;
using valueobjects::GroupStatus;

// The store keeps microseconds; stamping at that precision makes the answer
// to a change equal what a later read returns.
Instant StampNow() { return ::tavok::shared::utils::TruncateToMicroseconds(::tavok::shared::biztime::NowUTC()); }

}  // namespace

ResourceGroupPtr NewResourceGroup(std::string_view name, std::uint64_t plan_id, std::string_view description) {
  if (name.empty()) throw errors::Error("group name is required");
  if (plan_id == 0) throw errors::Error("plan ID is required");
  // A failure to generate the public id is reported with this prefix, before any group is
  // allocated.
  std::string sid =
      errors::WrapErrors("failed to generate SID", [] { return ::tavok::shared::id::NewResourceGroupID(); });

  ResourceGroupPtr g(new ResourceGroup());
  g->sid_ = std::move(sid);
  g->name_ = std::string(name);
  g->plan_id_ = plan_id;
  g->description_ = std::string(description);
  g->status_ = GroupStatus::Active();
  // One stamp for both, so a new group shows equal creation and update times.
  g->created_at_ = g->updated_at_ = StampNow();
  return g;
}

ResourceGroupPtr ReconstructResourceGroup(const ResourceGroupRecord& r) {
  if (r.ID == 0) throw errors::Error("group ID cannot be zero");
  if (r.SID.empty()) throw errors::Error("group SID is required");
  if (r.Name.empty()) throw errors::Error("group name is required");
  if (r.PlanID == 0) throw errors::Error("plan ID is required");
  GroupStatus status(r.Status);
  // The status is parsed and checked before the group is built, so a bad record yields an error
  // and no half-filled group.
  if (!status.IsValid()) throw errors::Error("invalid group status: " + r.Status);

  ResourceGroupPtr g(new ResourceGroup());
  g->id_ = r.ID;
  g->sid_ = r.SID;
  g->name_ = r.Name;
  g->plan_id_ = r.PlanID;
  g->description_ = r.Description;
  g->status_ = std::move(status);
  g->created_at_ = r.CreatedAt;
  g->updated_at_ = r.UpdatedAt;
  // Both start at the stored version, but Touch raises only version_. A group read at 5, then
  // renamed and given another description, has version_ 7 and read_version_ 5, the number a save
  // compares with the stored row.
  g->version_ = g->read_version_ = r.Version;
  return g;
}

void ResourceGroup::Touch() {
  updated_at_ = StampNow();
  ++version_;
}

void ResourceGroup::SetID(std::uint64_t id) {
  // The id can be set once. This test comes first, so passing 0 to a group that has an id reports
  // "already set".
  if (id_ != 0) throw errors::Error("group ID is already set");
  if (id == 0) throw errors::Error("group ID cannot be zero");
  id_ = id;
}

void ResourceGroup::UpdateName(std::string_view name) {
  if (name.empty()) throw errors::Error("group name cannot be empty");
  if (name == name_) return;
  name_ = std::string(name);
  Touch();
}

void ResourceGroup::UpdateDescription(std::string_view description) {
  // Unlike the name, an empty description is accepted, which allows it to be cleared.
  if (description == description_) return;
  description_ = std::string(description);
  Touch();
}

void ResourceGroup::UpdatePlanID(std::uint64_t plan_id) {
  if (plan_id == 0) throw errors::Error("plan ID cannot be zero");
  // The same plan is no change, so neither version nor update time moves.
  if (plan_id == plan_id_) return;
  plan_id_ = plan_id;
  Touch();
}

void ResourceGroup::Activate() {
  if (IsActive()) return;
  status_ = GroupStatus::Active();
  Touch();
}

void ResourceGroup::Deactivate() {
  if (status_ == GroupStatus::Inactive()) return;
  status_ = GroupStatus::Inactive();
  Touch();
}

}  // namespace tavok::domain::resource
