#pragma once

#include <memory>

#include "internal/domain/setting/repository.hpp"
#include "internal/infrastructure/persistence/mappers/system_setting_mapper.hpp"
#include "internal/infrastructure/repository/change_announcer.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::repository {

// Settings in system_settings. Transactions: every operation joins the one
// its context carries (db::Tx::Join), so several writes of one request
// commit or roll back together. Missing rows: GetByKey answers nothing,
// Delete throws SettingNotFoundError; neither is logged. Store failures are
// logged with the category and key and thrown as "failed to <step>: ...".
// Thread-safe.
class SystemSettingRepository : public domain::setting::Repository {
 public:
  // changes: where its writes are announced (kind "setting").
  SystemSettingRepository(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log,
                          std::shared_ptr<application::invalidation::InvalidationPublisher> changes = nullptr);

  void Delete(const shared::Context& ctx, std::string_view category, std::string_view key) override;
  std::vector<domain::setting::SystemSetting> GetAll(const shared::Context& ctx) override;
  std::vector<domain::setting::SystemSetting> GetByCategory(const shared::Context& ctx,
                                                            std::string_view category) override;
  std::optional<domain::setting::SystemSetting> GetByKey(const shared::Context& ctx, std::string_view category,
                                                         std::string_view key) override;
  // INSERT ... ON DUPLICATE KEY UPDATE on the (category, setting_key) index;
  // sid, category, key and created_at of an existing row stay.
  void Upsert(const shared::Context& ctx, domain::setting::SystemSetting& setting) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
  shared::logger::LoggerPtr log_;
  ChangeAnnouncer changes_;
  persistence::mappers::SystemSettingMapperImpl mapper_;
};

}  // namespace tavok::infrastructure::repository
