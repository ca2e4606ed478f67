#pragma once

#include <vector>

#include "internal/domain/setting/system_setting.hpp"
#include "internal/infrastructure/persistence/models/system_setting_model.hpp"

namespace tavok::infrastructure::persistence::mappers {

// Copies the eleven fields between the system_settings row and the setting
// (setting_key is the setting's key). Holds no state; never fails.
class SystemSettingMapperImpl {
 public:
  domain::setting::SystemSetting ToDomain(const models::SystemSettingModel& model) const;
  models::SystemSettingModel ToModel(const domain::setting::SystemSetting& setting) const;
  std::vector<domain::setting::SystemSetting> ToDomainList(const std::vector<models::SystemSettingModel>& models) const;
};

}  // namespace tavok::infrastructure::persistence::mappers
