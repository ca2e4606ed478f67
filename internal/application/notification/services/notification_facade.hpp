/*
 * Gives callers one object for the announcement, notification and template operations, so they
 * need not know the separate use cases. A caller builds it through the constructor or the factory
 * function, then calls const methods that take the request's context first. The use cases behind
 * those methods are members stored by value, and they share ownership of the repositories and
 * services passed in. Failures come back as exceptions, and the void operations report success
 * simply by returning.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/application/notification/dto/notification_dto.hpp"
#include "internal/application/notification/usecases/announcement_use_cases.hpp"
#include "internal/application/notification/usecases/notification_use_cases.hpp"
#include "internal/application/notification/usecases/ports.hpp"
#include "internal/application/notification/usecases/template_use_cases.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::notification {

// The notification facade: one operation per use case, each forwarding the
// request's context. Built once at start; safe to share.
class ServiceDDD {
 public:
  // Takes the shared pointers by value, so the use cases become co-owners and their dependencies
  // stay alive with the facade even after the caller lets go of its own copies.
  ServiceDDD(std::shared_ptr<AnnouncementRepository> announcements,
             std::shared_ptr<NotificationRepository> notifications,
             std::shared_ptr<NotificationTemplateRepository> templates, std::shared_ptr<UserRepository> users,
             std::shared_ptr<AnnouncementFactory> announcement_factory,
             std::shared_ptr<NotificationFactory> notification_factory,
             std::shared_ptr<TemplateFactory> template_factory, std::shared_ptr<const MarkdownService> markdown,
             shared::logger::LoggerPtr log);

  AnnouncementResponse CreateAnnouncement(const shared::Context& ctx, std::uint64_t creator_id,
                                          const CreateAnnouncementRequest& req) const;
  AnnouncementResponse UpdateAnnouncement(const shared::Context& ctx, std::uint64_t id,
                                          const UpdateAnnouncementRequest& req) const;
  // Returns nothing in both of its successful outcomes, whether the announcement was removed or
  // kept as expired.
  void DeleteAnnouncement(const shared::Context& ctx, std::uint64_t id) const;
  AnnouncementResponse PublishAnnouncement(const shared::Context& ctx, std::uint64_t id,
                                           const PublishAnnouncementRequest& req) const;
  // limit and offset go to the store as given and come back in the response next to the total, so
  // a caller can work out the next page: limit 20 with offset 40 is followed by offset 60.
  ListResponse<AnnouncementResponse> ListAnnouncements(const shared::Context& ctx, int limit, int offset) const;
  ListResponse<AnnouncementResponse> ListPublishedAnnouncements(const shared::Context& ctx, int limit,
                                                                int offset) const;
  // published_only: what a user who is not an administrator may read.
  AnnouncementResponse GetAnnouncement(const shared::Context& ctx, std::uint64_t id, bool published_only = false) const;

  ListResponse<NotificationResponse> ListNotifications(const shared::Context& ctx,
                                                       const ListNotificationsRequest& req) const;
  // For the operations on a single notification, user_id must be the id of the acting user: it is
  // compared with the owner, and a mismatch is thrown as a forbidden error.
  void MarkNotificationAsRead(const shared::Context& ctx, std::uint64_t id, std::uint64_t user_id) const;
  // Works on the user's notifications as a set, so no single id and no ownership comparison is
  // involved.
  void MarkAllNotificationsAsRead(const shared::Context& ctx, std::uint64_t user_id) const;
  void ArchiveNotification(const shared::Context& ctx, std::uint64_t id, std::uint64_t user_id) const;
  void DeleteNotification(const shared::Context& ctx, std::uint64_t id, std::uint64_t user_id) const;
  UnreadCountResponse GetUnreadCount(const shared::Context& ctx, std::uint64_t user_id) const;

  TemplateResponse CreateTemplate(const shared::Context& ctx, const CreateTemplateRequest& req) const;
  RenderTemplateResponse RenderTemplate(const shared::Context& ctx, const RenderTemplateRequest& req) const;
  std::vector<TemplateResponse> ListTemplates(const shared::Context& ctx) const;

 private:
  // Must stay the first member: members are initialized in declaration order, and the use cases
  // below are given this pointer while they are being built.
  shared::logger::LoggerPtr log_;
  CreateAnnouncementUseCase create_announcement_;
  UpdateAnnouncementUseCase update_announcement_;
  DeleteAnnouncementUseCase delete_announcement_;
  PublishAnnouncementUseCase publish_announcement_;
  ListAnnouncementsUseCase list_announcements_;
  GetAnnouncementUseCase get_announcement_;
  ListNotificationsUseCase list_notifications_;
  MarkNotificationAsReadUseCase mark_as_read_;
  MarkAllAsReadUseCase mark_all_as_read_;
  ArchiveNotificationUseCase archive_notification_;
  DeleteNotificationUseCase delete_notification_;
  GetUnreadCountUseCase get_unread_count_;
  CreateTemplateUseCase create_template_;
  RenderTemplateUseCase render_template_;
  ListTemplatesUseCase list_templates_;
};

// Takes the same arguments in the same order as the constructor. The shared_ptr lets several
// holders use one facade, which lives until the last of them lets go.
std::shared_ptr<ServiceDDD> NewServiceDDD(
    std::shared_ptr<AnnouncementRepository> announcements, std::shared_ptr<NotificationRepository> notifications,
    std::shared_ptr<NotificationTemplateRepository> templates, std::shared_ptr<UserRepository> users,
    std::shared_ptr<AnnouncementFactory> announcement_factory,
    std::shared_ptr<NotificationFactory> notification_factory, std::shared_ptr<TemplateFactory> template_factory,
    std::shared_ptr<const MarkdownService> markdown, shared::logger::LoggerPtr log);

}  // namespace tavok::application::notification
