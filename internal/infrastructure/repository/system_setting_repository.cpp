/*
 * Keeps system settings in the system_settings table, addressed by category and key, and announces
 * changes to them. Reads fetch models and hand them to mapper_ for conversion into domain
 * settings. Upsert and Delete first run their statement and then call changes_, so a statement
 * that throws is never announced. Both steps receive the same context and the same Tx::Join mode.
 */
#include "internal/infrastructure/repository/system_setting_repository.hpp"

#include <soci/soci.h>

#include <string>
#include <utility>

#include "internal/application/invalidation/invalidation.hpp"
#include "internal/domain/setting/errors.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/rows.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"

namespace tavok::infrastructure::repository {

namespace {

namespace db = shared::db;
using persistence::models::SystemSettingModel;

using persistence::models::SystemSettingColumns;

// The upsert's update half: the row keeps its identity and creation time,
// and LAST_INSERT_ID reports the row's id whichever half ran.
constexpr const char* kOnDuplicate =
    " ON DUPLICATE KEY UPDATE id = LAST_INSERT_ID(id), value = VALUES(value), value_type = VALUES(value_type),"
    " description = VALUES(description), updated_by = VALUES(updated_by), version = VALUES(version),"
    " updated_at = VALUES(updated_at)";

}  // namespace

// The announcer is given its kind once here, so the calls in Delete and Upsert pass only what
// happened.
SystemSettingRepository::SystemSettingRepository(
    std::shared_ptr<db::Database> db, shared::logger::LoggerPtr log,
    std::shared_ptr<application::invalidation::InvalidationPublisher> changes)
    : db_(std::move(db)),
      log_(shared::logger::Required(std::move(log), "SystemSettingRepository")),
      changes_(std::move(changes), application::invalidation::kKindSetting) {}

void SystemSettingRepository::Delete(const shared::Context& ctx, std::string_view category, std::string_view key) {
  // Both views are copied into strings because SOCI binds by reference to a std::string; the
  // failure logger uses the same copies.
  const std::string c(category);
  const std::string k(key);
  long long removed = db::Execute(
      "failed to delete setting",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::Exec(*conn, "DELETE FROM system_settings WHERE category = :category AND setting_key = :key",
                        soci::use(c, "category"), soci::use(k, "key"));
      },
      shared::logger::OnFailure(log_, "failed to delete setting", "category", c, "key", k));
  // Throwing here skips the announcement below, so deleting a setting that does not exist tells
  // listeners nothing.
  if (removed == 0) throw domain::setting::SettingNotFoundError();
  changes_.Changed(ctx, db::Tx::Join, {}, "deleted");
}

std::vector<domain::setting::SystemSetting> SystemSettingRepository::GetAll(const shared::Context& ctx) {
  std::vector<SystemSettingModel> rows = db::SelectRows(
      "failed to get all settings",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        // Select takes the text of a condition, so "1 = 1" stands in for one that matches every
        // row and lets the ORDER BY follow.
        return db::SelectRows(*conn, SystemSettingColumns(),
                              SystemSettingColumns().Select("1 = 1 ORDER BY category ASC, setting_key ASC"));
      },
      shared::logger::OnFailure(log_, "failed to get all settings"));
  return mapper_.ToDomainList(rows);
}

std::vector<domain::setting::SystemSetting> SystemSettingRepository::GetByCategory(const shared::Context& ctx,
                                                                                   std::string_view category) {
  const std::string c(category);
  std::vector<SystemSettingModel> rows = db::SelectRows(
      "failed to get settings by category",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectRows(*conn, SystemSettingColumns(),
                              SystemSettingColumns().Select("category = :category ORDER BY setting_key ASC"),
                              soci::use(c, "category"));
      },
      shared::logger::OnFailure(log_, "failed to get settings by category", "category", c));
  return mapper_.ToDomainList(rows);
}

std::optional<domain::setting::SystemSetting> SystemSettingRepository::GetByKey(const shared::Context& ctx,
                                                                                std::string_view category,
                                                                                std::string_view key) {
  const std::string c(category);
  const std::string k(key);
  std::vector<SystemSettingModel> rows = db::SelectRows(
      "failed to get setting by key",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        // At most one row comes back; should several match, the one with the lowest id is taken.
        return db::SelectRows(
            *conn, SystemSettingColumns(),
            SystemSettingColumns().Select("category = :category AND setting_key = :key ORDER BY id LIMIT 1"),
            soci::use(c, "category"), soci::use(k, "key"));
      },
      shared::logger::OnFailure(log_, "failed to get setting by key", "category", c, "key", k));
  if (rows.empty()) return std::nullopt;
  return mapper_.ToDomain(rows.front());
}

// Inserts the setting or, when the insert hits a unique key, overwrites the existing row's columns
// listed in kOnDuplicate. The version is written as given and not compared with the stored one.
void SystemSettingRepository::Upsert(const shared::Context& ctx, domain::setting::SystemSetting& setting) {
  const SystemSettingModel m = mapper_.ToModel(setting);
  unsigned long long id = db::SelectRows(
      "failed to upsert setting",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        // The writer and the model it reads from must live until the statement has run, since the
        // binds refer to their data. Declaring values before st also means the statement is
        // destroyed first.
        db::RowWriter<SystemSettingModel> values(SystemSettingColumns(), m, db::kInsert);
        soci::statement st(*conn);
        // SOCI's manual sequence has a fixed order: attach the values, allocate, prepare, bind,
        // then execute. The statement is built by hand so that kOnDuplicate can be appended to the
        // insert text.
        values.Use(st);
        st.alloc();
        st.prepare(SystemSettingColumns().Insert() + kOnDuplicate);
        st.define_and_bind();
        // The argument true makes SOCI exchange the bound data as part of the execution.
        st.execute(true);
        // Must be read on the connection that ran the upsert. If the insert collides with row 7,
        // LAST_INSERT_ID(id) makes this return 7; for a new row it is the generated id.
        return db::LastInsertId(*conn);
      },
      shared::logger::OnFailure(log_, "failed to upsert setting", "category", m.Category, "key", m.SettingKey));
  // Only a setting without an ID takes the one from the database; one that already has an ID keeps
  // it.
  if (setting.ID() == 0) setting.SetID(id);
  // The action is "updated" for a newly inserted row as well, so listeners cannot tell the two
  // cases apart by it.
  changes_.Changed(ctx, db::Tx::Join, {}, "updated");
}

}  // namespace tavok::infrastructure::repository
