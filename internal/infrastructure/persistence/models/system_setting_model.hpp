#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/shared/db/columns.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::infrastructure::persistence::models {

// One row of system_settings. NULL in the nullable columns reads as the
// zero value.
struct SystemSettingModel {
  std::uint64_t ID = 0;
  std::string SID;
  std::string Category;
  std::string SettingKey;
  std::string Value;
  std::string ValueType = "string";
  std::string Description;
  std::uint64_t UpdatedBy = 0;
  int Version = 1;
  shared::Instant CreatedAt{};
  shared::Instant UpdatedAt{};

  static std::string_view TableName() { return "system_settings"; }
};

// The insert writes every column but id; the update (the upsert's other
// half) value, value_type, description, updated_by, version and updated_at.
const shared::db::Columns<SystemSettingModel>& SystemSettingColumns();

}  // namespace tavok::infrastructure::persistence::models
