#pragma once

#include <memory>

#include "internal/domain/notification/repository.hpp"
#include "internal/infrastructure/persistence/mappers/notification_mappers.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::repository {

// Notification templates in the notification_templates table, at most one
// live template per type (a unique index over live rows). Transactions:
// every operation takes a session of its own (db::Tx::Own). Missing rows:
// lookups answer std::nullopt; Update and Delete throw the not-found
// AppError "notification template not found"; a second live template of a
// type, on Create or Update, the conflict AppError "template already
// exists" with the type as details. Thread-safe.
class NotificationTemplateRepositoryImpl : public domain::notification::NotificationTemplateRepository {
 public:
  NotificationTemplateRepositoryImpl(std::shared_ptr<shared::db::Database> db,
                                     persistence::mappers::NotificationTemplateMapperImpl mapper = {});

  void Create(const shared::Context& ctx, domain::notification::NotificationTemplate& tmpl) override;
  std::optional<domain::notification::NotificationTemplate> GetByID(const shared::Context& ctx,
                                                                    std::uint64_t id) override;
  // Sets updated_at to the time of the write.
  void Update(const shared::Context& ctx, const domain::notification::NotificationTemplate& tmpl) override;
  void Delete(const shared::Context& ctx, std::uint64_t id) override;
  std::optional<domain::notification::NotificationTemplate> GetByTemplateType(
      const shared::Context& ctx, const domain::notification::valueobjects::TemplateType& type) override;
  std::vector<domain::notification::NotificationTemplate> ListEnabled(const shared::Context& ctx) override;
  domain::notification::Page<domain::notification::NotificationTemplate> List(const shared::Context& ctx, int limit,
                                                                              int offset) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
  persistence::mappers::NotificationTemplateMapperImpl mapper_;
};

}  // namespace tavok::infrastructure::repository
