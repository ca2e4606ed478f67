#pragma once

#include <cstdint>
#include <memory>

#include "internal/application/notification/dto/notification_dto.hpp"
#include "internal/application/notification/usecases/ports.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::notification {

// The operations on a user's own notifications. Those that take a
// notification id answer 404 "notification not found" for a missing one and
// 403 "you don't have permission to access this notification" for one of
// another user, which is left untouched.

// Status "unread" lists the unread ones only; anything else all of them.
// Archived and deleted notifications are never listed.
class ListNotificationsUseCase {
 public:
  ListNotificationsUseCase(std::shared_ptr<NotificationRepository> repo,
                           std::shared_ptr<const MarkdownService> markdown, shared::logger::LoggerPtr log);
  ListResponse<NotificationResponse> Execute(const shared::Context& ctx, const ListNotificationsRequest& req) const;

 private:
  std::shared_ptr<NotificationRepository> repo_;
  std::shared_ptr<const MarkdownService> markdown_;
  shared::logger::LoggerPtr log_;
};

class MarkNotificationAsReadUseCase {
 public:
  MarkNotificationAsReadUseCase(std::shared_ptr<NotificationRepository> repo, shared::logger::LoggerPtr log);
  void Execute(const shared::Context& ctx, std::uint64_t id, std::uint64_t user_id) const;

 private:
  std::shared_ptr<NotificationRepository> repo_;
  shared::logger::LoggerPtr log_;
};

// Every unread notification of the user becomes read.
class MarkAllAsReadUseCase {
 public:
  MarkAllAsReadUseCase(std::shared_ptr<NotificationRepository> repo, shared::logger::LoggerPtr log);
  void Execute(const shared::Context& ctx, std::uint64_t user_id) const;

 private:
  std::shared_ptr<NotificationRepository> repo_;
  shared::logger::LoggerPtr log_;
};

// Records the archive time; from then on the notification is gone from
// every read.
class ArchiveNotificationUseCase {
 public:
  ArchiveNotificationUseCase(std::shared_ptr<NotificationRepository> repo, shared::logger::LoggerPtr log);
  void Execute(const shared::Context& ctx, std::uint64_t id, std::uint64_t user_id) const;

 private:
  std::shared_ptr<NotificationRepository> repo_;
  shared::logger::LoggerPtr log_;
};

class DeleteNotificationUseCase {
 public:
  DeleteNotificationUseCase(std::shared_ptr<NotificationRepository> repo, shared::logger::LoggerPtr log);
  void Execute(const shared::Context& ctx, std::uint64_t id, std::uint64_t user_id) const;

 private:
  std::shared_ptr<NotificationRepository> repo_;
  shared::logger::LoggerPtr log_;
};

// Counted over all of the user's unread notifications.
class GetUnreadCountUseCase {
 public:
  GetUnreadCountUseCase(std::shared_ptr<NotificationRepository> repo, shared::logger::LoggerPtr log);
  UnreadCountResponse Execute(const shared::Context& ctx, std::uint64_t user_id) const;

 private:
  std::shared_ptr<NotificationRepository> repo_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::notification
