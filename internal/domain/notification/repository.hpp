#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/domain/notification/announcement.hpp"
#include "internal/domain/notification/notification.hpp"
#include "internal/domain/notification/notification_template.hpp"
#include "internal/shared/context/context.hpp"

namespace tavok::domain::notification {

// A predicate over entities, for lists filtered in memory.
template <typename T>
class Specification {
 public:
  virtual ~Specification() = default;
  virtual bool IsSatisfiedBy(const T& entity) const = 0;
};

// One page of a list and the number of rows that match across all pages.
template <typename T>
struct Page {
  std::vector<T> Items;
  std::int64_t Total = 0;
};

// Paged reads take a limit (0 or less: every row) and an offset (0 or less:
// from the first row), newest first by creation time. Every read, count and
// write sees live rows only: a deleted row keeps its place in the table
// with deleted_at set. Single-row writes on a missing row throw the
// not-found AppError "<entity> not found"; lookups answer std::nullopt.
// Operations run on sessions of their own, outside any transaction the
// context carries; a batch insert runs in one transaction of its own.

class AnnouncementRepository {
 public:
  virtual ~AnnouncementRepository() = default;

  // Inserts the announcement and gives it its id.
  virtual void Create(const ::tavok::shared::Context& ctx, Announcement& announcement) = 0;
  virtual std::optional<Announcement> GetByID(const ::tavok::shared::Context& ctx, std::uint64_t id) = 0;
  // Writes every column; a status of deleted stores the row as deleted.
  virtual void Update(const ::tavok::shared::Context& ctx, const Announcement& announcement) = 0;
  virtual void Delete(const ::tavok::shared::Context& ctx, std::uint64_t id) = 0;
  virtual Page<Announcement> List(const ::tavok::shared::Context& ctx, int limit, int offset) = 0;
  // One page of every row, filtered; Total counts the entities kept.
  virtual Page<Announcement> FindBySpecification(const ::tavok::shared::Context& ctx,
                                                 const Specification<Announcement>& spec, int limit, int offset) = 0;
  // Adds one view in the database, leaving updated_at alone.
  virtual void IncrementViewCount(const ::tavok::shared::Context& ctx, std::uint64_t id) = 0;
  virtual Page<Announcement> FindByStatus(const ::tavok::shared::Context& ctx,
                                          const valueobjects::AnnouncementStatus& status, int limit, int offset) = 0;
};

class NotificationRepository {
 public:
  virtual ~NotificationRepository() = default;

  virtual void Create(const ::tavok::shared::Context& ctx, Notification& notification) = 0;
  virtual std::optional<Notification> GetByID(const ::tavok::shared::Context& ctx, std::uint64_t id) = 0;
  // Writes every column; an archived notification is stored as deleted.
  virtual void Update(const ::tavok::shared::Context& ctx, const Notification& notification) = 0;
  virtual void Delete(const ::tavok::shared::Context& ctx, std::uint64_t id) = 0;
  virtual Page<Notification> ListByUserID(const ::tavok::shared::Context& ctx, std::uint64_t user_id, int limit,
                                          int offset) = 0;
  // The user's unread notifications, paged and counted in the database.
  virtual Page<Notification> ListUnreadByUserID(const ::tavok::shared::Context& ctx, std::uint64_t user_id, int limit,
                                                int offset) = 0;
  virtual std::int64_t CountUnread(const ::tavok::shared::Context& ctx, std::uint64_t user_id) = 0;
  virtual void MarkAsRead(const ::tavok::shared::Context& ctx, std::uint64_t id) = 0;
  // Marks every unread notification of the user read in one statement;
  // answers how many changed.
  virtual std::int64_t MarkAllAsRead(const ::tavok::shared::Context& ctx, std::uint64_t user_id) = 0;
  // Inserts every notification in batches of 100 in one transaction and
  // gives each its id; on failure none is stored and all keep id 0.
  virtual void BulkCreate(const ::tavok::shared::Context& ctx, std::vector<Notification>& notifications) = 0;
  // One copy of `prototype` for each user, in batches of 100 in one
  // transaction: all of them or none. Answers the number stored.
  virtual std::int64_t BulkCreateCopies(const ::tavok::shared::Context& ctx, const Notification& prototype,
                                        const std::vector<std::uint64_t>& user_ids) = 0;
  virtual Page<Notification> FindBySpecification(const ::tavok::shared::Context& ctx,
                                                 const Specification<Notification>& spec, int limit, int offset) = 0;
};

class NotificationTemplateRepository {
 public:
  virtual ~NotificationTemplateRepository() = default;

  // A live template of the same type makes this throw the conflict AppError
  // "template already exists" (409).
  virtual void Create(const ::tavok::shared::Context& ctx, NotificationTemplate& tmpl) = 0;
  virtual std::optional<NotificationTemplate> GetByID(const ::tavok::shared::Context& ctx, std::uint64_t id) = 0;
  virtual void Update(const ::tavok::shared::Context& ctx, const NotificationTemplate& tmpl) = 0;
  virtual void Delete(const ::tavok::shared::Context& ctx, std::uint64_t id) = 0;
  virtual std::optional<NotificationTemplate> GetByTemplateType(const ::tavok::shared::Context& ctx,
                                                                const valueobjects::TemplateType& type) = 0;
  // Every enabled template, without limit.
  virtual std::vector<NotificationTemplate> ListEnabled(const ::tavok::shared::Context& ctx) = 0;
  virtual Page<NotificationTemplate> List(const ::tavok::shared::Context& ctx, int limit, int offset) = 0;
};

}  // namespace tavok::domain::notification
