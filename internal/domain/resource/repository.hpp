#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/resource/resource_group.hpp"
#include "internal/shared/context/context.hpp"

namespace tavok::domain::resource {

using ::tavok::shared::Context;

// Filter of the group list; an absent field or empty text sets no condition.
struct ListFilter {
  std::optional<std::uint64_t> PlanID;
  std::optional<std::string> Status;  // compared as given
  std::string Search;                 // part of the name or the description
  // Paged only when both are above 0; otherwise every matching group.
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
};

struct GroupPage {
  std::vector<ResourceGroupPtr> Groups;
  std::int64_t Total = 0;  // matching groups across all pages
};

// Storage of resource groups. A deleted group is invisible to every
// operation: reads answer as if it never existed. Single-group reads give
// a null pointer when no live group matches; failures throw plain errors
// naming the step.
class Repository {
 public:
  virtual ~Repository() = default;

  // Inserts the group and gives it its new id. A taken public id throws the
  // conflict error "resource group already exists".
  virtual void Create(const Context& ctx, ResourceGroup& group) = 0;
  // Soft delete: status "inactive" and the deletion time. Throws the
  // not-found error "resource group" (details: the id) when no live group
  // has the id. Runs in the transaction the context carries, so the
  // references to the group can be dropped in the same one.
  virtual void Delete(const Context& ctx, std::uint64_t id) = 0;
  // Whether a live group has exactly this name (as the column's collation
  // compares).
  virtual bool ExistsByName(const Context& ctx, std::string_view name) = 0;
  virtual ResourceGroupPtr GetByID(const Context& ctx, std::uint64_t id) = 0;
  // No defined order; missing ids are left out.
  virtual std::vector<ResourceGroupPtr> GetByIDs(const Context& ctx, const std::vector<std::uint64_t>& ids) = 0;
  // Every live group of the plan, active or not.
  virtual std::vector<ResourceGroupPtr> GetByPlanID(const Context& ctx, std::uint64_t plan_id) = 0;
  virtual ResourceGroupPtr GetBySID(const Context& ctx, std::string_view sid) = 0;
  // Internal id to public id of the live groups among the ids.
  virtual std::map<std::uint64_t, std::string> GetSIDsByIDs(const Context& ctx,
                                                            const std::vector<std::uint64_t>& ids) = 0;
  // Newest first.
  virtual GroupPage List(const Context& ctx, const ListFilter& filter) = 0;
  // Saves name, plan, description, status, update time and version where
  // the stored version is still the group's ReadVersion; otherwise throws
  // ErrVersionConflict (also when the group was deleted meanwhile). A save
  // of an unchanged group succeeds. A taken name or id throws the conflict
  // error "resource group already exists".
  virtual void Update(const Context& ctx, const ResourceGroup& group) = 0;
};

}  // namespace tavok::domain::resource
