#pragma once

#include <memory>

#include "internal/domain/notification/repository.hpp"
#include "internal/infrastructure/persistence/mappers/notification_mappers.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::repository {

// Notifications in the notifications table; an archived notification is
// kept as a deleted row. Transactions: single statements take a session of
// their own (db::Tx::Own); BulkCreate and BulkCreateCopies run one
// transaction of their own, also when the context carries one. Missing
// rows: GetByID answers std::nullopt; Update, Delete and MarkAsRead throw
// the not-found AppError "notification not found". Thread-safe.
class NotificationRepositoryImpl : public domain::notification::NotificationRepository {
 public:
  NotificationRepositoryImpl(std::shared_ptr<shared::db::Database> db,
                             persistence::mappers::NotificationMapperImpl mapper = {});

  void Create(const shared::Context& ctx, domain::notification::Notification& notification) override;
  std::optional<domain::notification::Notification> GetByID(const shared::Context& ctx, std::uint64_t id) override;
  // Sets updated_at to the time of the write.
  void Update(const shared::Context& ctx, const domain::notification::Notification& notification) override;
  void Delete(const shared::Context& ctx, std::uint64_t id) override;
  domain::notification::Page<domain::notification::Notification> ListByUserID(const shared::Context& ctx,
                                                                              std::uint64_t user_id, int limit,
                                                                              int offset) override;
  domain::notification::Page<domain::notification::Notification> ListUnreadByUserID(const shared::Context& ctx,
                                                                                    std::uint64_t user_id, int limit,
                                                                                    int offset) override;
  std::int64_t CountUnread(const shared::Context& ctx, std::uint64_t user_id) override;
  void MarkAsRead(const shared::Context& ctx, std::uint64_t id) override;
  std::int64_t MarkAllAsRead(const shared::Context& ctx, std::uint64_t user_id) override;
  // One insert per notification, so that each gets exactly its own id.
  void BulkCreate(const shared::Context& ctx, std::vector<domain::notification::Notification>& notifications) override;
  std::int64_t BulkCreateCopies(const shared::Context& ctx, const domain::notification::Notification& prototype,
                                const std::vector<std::uint64_t>& user_ids) override;
  domain::notification::Page<domain::notification::Notification> FindBySpecification(
      const shared::Context& ctx, const domain::notification::Specification<domain::notification::Notification>& spec,
      int limit, int offset) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
  persistence::mappers::NotificationMapperImpl mapper_;
};

}  // namespace tavok::infrastructure::repository
