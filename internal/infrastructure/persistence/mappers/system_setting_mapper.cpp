/*
 * Carries system settings between their database row and the domain object, in both directions.
 * Reading goes through the domain's reconstruct function, writing copies field by field, and the
 * list form runs the single-row conversion on each row in order.
 */
#include "internal/infrastructure/persistence/mappers/system_setting_mapper.hpp"

namespace tavok::infrastructure::persistence::mappers {

domain::setting::SystemSetting SystemSettingMapperImpl::ToDomain(const models::SystemSettingModel& m) const {
  // The arguments are positional, so their order has to follow the function's parameter list. The
  // stored type text is wrapped in a ValueType here, and ToModel unwraps it with Text().
  return domain::setting::ReconstructSystemSetting(m.ID, m.SID, m.Category, m.SettingKey, m.Value,
                                                   domain::setting::ValueType(m.ValueType), m.Description, m.UpdatedBy,
                                                   m.Version, m.CreatedAt, m.UpdatedAt);
}

models::SystemSettingModel SystemSettingMapperImpl::ToModel(const domain::setting::SystemSetting& s) const {
  models::SystemSettingModel m;
  m.ID = s.ID();
  m.SID = s.SID();
  m.Category = s.Category();
  m.SettingKey = s.Key();
  m.Value = s.Value();
  m.ValueType = s.ValueType().Text();
  m.Description = s.Description();
  m.UpdatedBy = s.UpdatedBy();
  m.Version = s.Version();
  m.CreatedAt = s.CreatedAt();
  m.UpdatedAt = s.UpdatedAt();
  return m;
}

std::vector<domain::setting::SystemSetting> SystemSettingMapperImpl::ToDomainList(
    const std::vector<models::SystemSettingModel>& models) const {
  std::vector<domain::setting::SystemSetting> out;
  out.reserve(models.size());
  for (const auto& m : models) out.push_back(ToDomain(m));
  return out;
}

}  // namespace tavok::infrastructure::persistence::mappers
