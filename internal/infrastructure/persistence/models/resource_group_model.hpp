#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/db/columns.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::infrastructure::persistence::models {

// One row of the resource_groups table; a set deleted_at marks a deleted
// group.
struct ResourceGroupModel {
  std::uint64_t ID = 0;
  std::string SID;
  std::string Name;
  std::uint64_t PlanID = 0;
  std::string Description;
  std::string Status;
  shared::Instant CreatedAt{};
  shared::Instant UpdatedAt{};
  std::optional<shared::Instant> DeletedAt;
  std::int64_t Version = 0;

  static std::string_view TableName() { return "resource_groups"; }

  // What an insert stores in place of a zero value: status "active",
  // version 1.
  void BeforeCreate();
};

// The update writes name, plan, description, status, update time and
// version; sid and creation time keep their stored values.
const shared::db::Columns<ResourceGroupModel>& ResourceGroupColumns();

}  // namespace tavok::infrastructure::persistence::models
