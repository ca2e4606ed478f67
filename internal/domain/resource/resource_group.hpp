#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/domain/resource/valueobjects/group_status.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::resource {

using ::tavok::shared::Instant;

// A stored group, as ReconstructResourceGroup takes it back.
struct ResourceGroupRecord {
  std::uint64_t ID = 0;
  std::string SID;
  std::string Name;
  std::uint64_t PlanID = 0;
  std::string Description;
  std::string Status;
  Instant CreatedAt{};
  Instant UpdatedAt{};
  std::int64_t Version = 0;
};

class ResourceGroup;
// Groups are mutable aggregates owned by the one request that loaded them.
using ResourceGroupPtr = std::shared_ptr<ResourceGroup>;

// A new group of the plan: "active", version 1, a fresh "rg_" public id, id
// 0 until stored. Throws errors::Error with the first failure: "group name
// is required", "plan ID is required", "failed to generate SID: ...".
ResourceGroupPtr NewResourceGroup(std::string_view name, std::uint64_t plan_id, std::string_view description);

// A stored group; its version is also the version the next save expects.
// Throws errors::Error with the first failure: "group ID cannot be zero",
// "group SID is required", "group name is required", "plan ID is
// required", "invalid group status: <status>".
ResourceGroupPtr ReconstructResourceGroup(const ResourceGroupRecord& record);

// A set of nodes, forward agents and forward rules given to the
// subscribers of one plan. Membership is kept on the members; the group
// holds its name, plan, description and status. Every change that takes
// effect stamps the update time and raises the version by one; a change to
// the value already held changes nothing. Not thread-safe.
class ResourceGroup {
 public:
  std::uint64_t ID() const { return id_; }
  const std::string& SID() const { return sid_; }
  const std::string& Name() const { return name_; }
  std::uint64_t PlanID() const { return plan_id_; }
  const std::string& Description() const { return description_; }
  const valueobjects::GroupStatus& Status() const { return status_; }
  Instant CreatedAt() const { return created_at_; }
  Instant UpdatedAt() const { return updated_at_; }
  std::int64_t Version() const { return version_; }
  // The version the group had when it was built or loaded: the stored row
  // must still carry it for a save to take effect.
  std::int64_t ReadVersion() const { return read_version_; }
  bool IsActive() const { return status_ == valueobjects::GroupStatus::Active(); }

  // Once, after the first insert: "group ID is already set", "group ID
  // cannot be zero".
  void SetID(std::uint64_t id);
  // "group name cannot be empty".
  void UpdateName(std::string_view name);
  void UpdateDescription(std::string_view description);
  // "plan ID cannot be zero".
  void UpdatePlanID(std::uint64_t plan_id);
  void Activate();
  void Deactivate();
  void IncrementVersion() { ++version_; }

 private:
  friend ResourceGroupPtr NewResourceGroup(std::string_view, std::uint64_t, std::string_view);
  friend ResourceGroupPtr ReconstructResourceGroup(const ResourceGroupRecord&);
  ResourceGroup() = default;
  void Touch();

  std::uint64_t id_ = 0;
  std::string sid_;
  std::string name_;
  std::uint64_t plan_id_ = 0;
  std::string description_;
  valueobjects::GroupStatus status_;
  Instant created_at_{};
  Instant updated_at_{};
  std::int64_t version_ = 1;
  std::int64_t read_version_ = 1;
};

}  // namespace tavok::domain::resource
