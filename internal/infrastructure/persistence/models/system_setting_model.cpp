/*
 * Maps the columns of system_settings to the members of SystemSettingModel and marks which
 * statements may write each one.
 */
#include "internal/infrastructure/persistence/models/system_setting_model.hpp"

namespace tavok::infrastructure::persistence::models {

namespace db = shared::db;

// category and setting_key are written by the insert alone, so an update changes what a setting
// holds but cannot move it to another key. If a model loaded under one key is given another
// SettingKey and a new Value, the update stores the value and leaves the key as it was. value_type
// is written along with value, so the two can change together.
const db::Columns<SystemSettingModel>& SystemSettingColumns() {
  // One map is built on the first call and shared by later ones.
  static const db::Columns<SystemSettingModel> columns(
      std::string(SystemSettingModel::TableName()), {
                                                        {"id", &SystemSettingModel::ID, db::kReadOnly},
                                                        {"sid", &SystemSettingModel::SID, db::kInsert},
                                                        {"category", &SystemSettingModel::Category, db::kInsert},
                                                        {"setting_key", &SystemSettingModel::SettingKey, db::kInsert},
                                                        {"value", &SystemSettingModel::Value, db::kWrite},
                                                        {"value_type", &SystemSettingModel::ValueType, db::kWrite},
                                                        {"description", &SystemSettingModel::Description, db::kWrite},
                                                        {"updated_by", &SystemSettingModel::UpdatedBy, db::kWrite},
                                                        {"version", &SystemSettingModel::Version, db::kWrite},
                                                        {"created_at", &SystemSettingModel::CreatedAt, db::kInsert},
                                                        {"updated_at", &SystemSettingModel::UpdatedAt, db::kWrite},
                                                    });
  return columns;
}

}  // namespace tavok::infrastructure::persistence::models
