#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "internal/domain/setting/system_setting.hpp"
#include "internal/shared/context/context.hpp"

namespace tavok::domain::setting {

// Storage of settings, one row per category and key. Every operation joins
// the transaction its context carries, so a use case can write several
// settings that stand or fall together.
class Repository {
 public:
  virtual ~Repository() = default;

  // Removes the row for good; throws SettingNotFoundError when there was none.
  virtual void Delete(const ::tavok::shared::Context& ctx, std::string_view category, std::string_view key) = 0;
  // Every setting, by category, then key.
  virtual std::vector<SystemSetting> GetAll(const ::tavok::shared::Context& ctx) = 0;
  // The category's settings by key; empty for a category without any.
  virtual std::vector<SystemSetting> GetByCategory(const ::tavok::shared::Context& ctx, std::string_view category) = 0;
  // Nothing when the category has no such key.
  virtual std::optional<SystemSetting> GetByKey(const ::tavok::shared::Context& ctx, std::string_view category,
                                                std::string_view key) = 0;
  // Inserts the setting, or writes value, type, description, writer,
  // version and change time over the row with its category and key (the
  // last writer wins). A new setting takes the id of its row.
  virtual void Upsert(const ::tavok::shared::Context& ctx, SystemSetting& setting) = 0;
};

}  // namespace tavok::domain::setting
