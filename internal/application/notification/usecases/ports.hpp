#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/notification/announcement.hpp"
#include "internal/domain/notification/notification.hpp"
#include "internal/domain/notification/notification_template.hpp"
#include "internal/shared/context/context.hpp"

namespace tavok::application::notification {

using ::tavok::shared::Instant;

// A page of entities and the number that match across all pages.
template <typename T>
struct ListResult {
  std::vector<T> Items;
  std::int64_t Total = 0;
};

// What the use cases need of storage and of the neighbouring subsystems.
// Statuses and types cross as plain texts. Lookups by id answer the entity
// or throw the not-found AppError of its kind ("announcement not found",
// "notification not found", "template not found"); other failures are
// plain errors.

class AnnouncementRepository {
 public:
  virtual ~AnnouncementRepository() = default;
  virtual void Create(const shared::Context& ctx, domain::notification::Announcement& announcement) = 0;
  virtual void Update(const shared::Context& ctx, const domain::notification::Announcement& announcement) = 0;
  virtual void Delete(const shared::Context& ctx, std::uint64_t id) = 0;
  virtual domain::notification::Announcement FindByID(const shared::Context& ctx, std::uint64_t id) = 0;
  // Every status, newest first, paged in the store.
  virtual ListResult<domain::notification::Announcement> FindAll(const shared::Context& ctx, int limit, int offset) = 0;
  // Published ones only, newest first, paged and counted in the store.
  virtual ListResult<domain::notification::Announcement> FindPublished(const shared::Context& ctx, int limit,
                                                                       int offset) = 0;
  virtual void IncrementViewCount(const shared::Context& ctx, std::uint64_t id) = 0;
};

class NotificationRepository {
 public:
  virtual ~NotificationRepository() = default;
  virtual void Create(const shared::Context& ctx, domain::notification::Notification& notification) = 0;
  virtual void BulkCreate(const shared::Context& ctx, std::vector<domain::notification::Notification>& list) = 0;
  // One copy of the prototype per user, all or none; answers how many.
  virtual std::int64_t BulkCreateCopies(const shared::Context& ctx, const domain::notification::Notification& prototype,
                                        const std::vector<std::uint64_t>& user_ids) = 0;
  virtual void Update(const shared::Context& ctx, const domain::notification::Notification& notification) = 0;
  virtual void Delete(const shared::Context& ctx, std::uint64_t id) = 0;
  virtual domain::notification::Notification FindByID(const shared::Context& ctx, std::uint64_t id) = 0;
  virtual ListResult<domain::notification::Notification> FindByUserID(const shared::Context& ctx, std::uint64_t user_id,
                                                                      int limit, int offset) = 0;
  virtual ListResult<domain::notification::Notification> FindUnreadByUserID(const shared::Context& ctx,
                                                                            std::uint64_t user_id, int limit,
                                                                            int offset) = 0;
  virtual std::int64_t CountUnreadByUserID(const shared::Context& ctx, std::uint64_t user_id) = 0;
  // Every unread notification of the user, in one statement.
  virtual void MarkAllAsReadByUserID(const shared::Context& ctx, std::uint64_t user_id) = 0;
};

class NotificationTemplateRepository {
 public:
  virtual ~NotificationTemplateRepository() = default;
  virtual void Create(const shared::Context& ctx, domain::notification::NotificationTemplate& tmpl) = 0;
  virtual void Update(const shared::Context& ctx, const domain::notification::NotificationTemplate& tmpl) = 0;
  virtual void Delete(const shared::Context& ctx, std::uint64_t id) = 0;
  virtual domain::notification::NotificationTemplate FindByID(const shared::Context& ctx, std::uint64_t id) = 0;
  // The live template of the type; a text that names no type counts as a
  // missing template.
  virtual domain::notification::NotificationTemplate FindByType(const shared::Context& ctx,
                                                                const std::string& template_type) = 0;
  // At most 1000, newest first.
  virtual std::vector<domain::notification::NotificationTemplate> FindAll(const shared::Context& ctx) = 0;
};

// The entity constructors behind a type check of their text: "invalid
// announcement type: <text>", "invalid notification type: <text>",
// "invalid template type: <text>", then the constructor's own checks.
class AnnouncementFactory {
 public:
  virtual ~AnnouncementFactory() = default;
  virtual domain::notification::Announcement CreateAnnouncement(const std::string& title, const std::string& content,
                                                                const std::string& type, std::uint64_t creator_id,
                                                                int priority, std::optional<Instant> scheduled_at,
                                                                std::optional<Instant> expires_at) const = 0;
};

class NotificationFactory {
 public:
  virtual ~NotificationFactory() = default;
  virtual domain::notification::Notification CreateNotification(std::uint64_t user_id, const std::string& type,
                                                                const std::string& title, const std::string& content,
                                                                std::optional<std::uint64_t> related_id) const = 0;
};

class TemplateFactory {
 public:
  virtual ~TemplateFactory() = default;
  virtual domain::notification::NotificationTemplate CreateTemplate(
      const std::string& template_type, const std::string& name, const std::string& title, const std::string& content,
      const std::vector<std::string>& variables) const = 0;
};

// The users a published announcement is copied to.
class UserRepository {
 public:
  virtual ~UserRepository() = default;
  // Every active user, oldest account first.
  virtual std::vector<std::uint64_t> FindAllActiveUserIDs(const shared::Context& ctx) = 0;
};

}  // namespace tavok::application::notification
