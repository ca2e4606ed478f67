/*
 * Wires the announcement, notification and template operations to their stores and forwards calls
 * to them. The constructor hands the repositories, factories, markdown service and one common
 * logger to the use case objects, which the facade holds by value. After that, a call passes its
 * arguments unchanged to one use case and returns its result. No check or error handling is done
 * here, so exceptions thrown below reach the caller as they are.
 */
#include "internal/application/notification/services/notification_facade.hpp"

#include <utility>

namespace tavok::application::notification {

// The initializers use log_ rather than log, because log has been moved from by then; this relies
// on log_ being declared before the use cases. Repositories and the markdown service that several
// use cases need are passed as copies, while users and the three factories have one taker each and
// are moved. Giving one of those to a second use case means dropping its std::move, or the later
// taker gets a null pointer.
ServiceDDD::ServiceDDD(std::shared_ptr<AnnouncementRepository> announcements,
                       std::shared_ptr<NotificationRepository> notifications,
                       std::shared_ptr<NotificationTemplateRepository> templates, std::shared_ptr<UserRepository> users,
                       std::shared_ptr<AnnouncementFactory> announcement_factory,
                       std::shared_ptr<NotificationFactory> notification_factory,
                       std::shared_ptr<TemplateFactory> template_factory,
                       std::shared_ptr<const MarkdownService> markdown, shared::logger::LoggerPtr log)
    : log_(shared::logger::Required(std::move(log), "ServiceDDD")),
      create_announcement_(announcements, std::move(announcement_factory), markdown, log_),
      update_announcement_(announcements, markdown, log_),
      delete_announcement_(announcements, log_),
      publish_announcement_(announcements, notifications, std::move(users), std::move(notification_factory), markdown,
                            log_),
      list_announcements_(announcements, markdown, log_),
      get_announcement_(announcements, markdown, log_),
      list_notifications_(notifications, markdown, log_),
      mark_as_read_(notifications, log_),
      mark_all_as_read_(notifications, log_),
      archive_notification_(notifications, log_),
      delete_notification_(notifications, log_),
      get_unread_count_(notifications, log_),
      create_template_(templates, std::move(template_factory), log_),
      render_template_(templates, markdown, log_),
      list_templates_(templates, log_) {}

AnnouncementResponse ServiceDDD::CreateAnnouncement(const shared::Context& ctx, std::uint64_t creator_id,
                                                    const CreateAnnouncementRequest& req) const {
  // creator_id travels apart from the request, so the author of the draft is whoever the caller
  // names here, not a field of req.
  return create_announcement_.Execute(ctx, creator_id, req);
}

AnnouncementResponse ServiceDDD::UpdateAnnouncement(const shared::Context& ctx, std::uint64_t id,
                                                    const UpdateAnnouncementRequest& req) const {
  return update_announcement_.Execute(ctx, id, req);
}

void ServiceDDD::DeleteAnnouncement(const shared::Context& ctx, std::uint64_t id) const {
  delete_announcement_.Execute(ctx, id);
}

AnnouncementResponse ServiceDDD::PublishAnnouncement(const shared::Context& ctx, std::uint64_t id,
                                                     const PublishAnnouncementRequest& req) const {
  // A normal return means the publication was stored. It does not tell whether the requested
  // notifications were made, since a failure there is only logged.
  return publish_announcement_.Execute(ctx, id, req);
}

ListResponse<AnnouncementResponse> ServiceDDD::ListAnnouncements(const shared::Context& ctx, int limit,
                                                                 int offset) const {
  return list_announcements_.Execute(ctx, limit, offset);
}

ListResponse<AnnouncementResponse> ServiceDDD::ListPublishedAnnouncements(const shared::Context& ctx, int limit,
                                                                          int offset) const {
  // Shares its use case object with ListAnnouncements and differs in the repository query behind
  // it.
  return list_announcements_.ExecutePublished(ctx, limit, offset);
}

AnnouncementResponse ServiceDDD::GetAnnouncement(const shared::Context& ctx, std::uint64_t id,
                                                 bool published_only) const {
  // published_only defaults to false in the header, so a caller serving ordinary users has to pass
  // true explicitly.
  return get_announcement_.Execute(ctx, id, published_only);
}

ListResponse<NotificationResponse> ServiceDDD::ListNotifications(const shared::Context& ctx,
                                                                 const ListNotificationsRequest& req) const {
  // The user whose notifications are listed comes from req.UserID, unlike the sibling calls that
  // take user_id as an argument, so the caller has to set it before calling.
  return list_notifications_.Execute(ctx, req);
}

void ServiceDDD::MarkNotificationAsRead(const shared::Context& ctx, std::uint64_t id, std::uint64_t user_id) const {
  // Both ids have the same type, so swapping them would still compile: the notification comes
  // first, then the user who must own it.
  mark_as_read_.Execute(ctx, id, user_id);
}

void ServiceDDD::MarkAllNotificationsAsRead(const shared::Context& ctx, std::uint64_t user_id) const {
  mark_all_as_read_.Execute(ctx, user_id);
}

void ServiceDDD::ArchiveNotification(const shared::Context& ctx, std::uint64_t id, std::uint64_t user_id) const {
  archive_notification_.Execute(ctx, id, user_id);
}

void ServiceDDD::DeleteNotification(const shared::Context& ctx, std::uint64_t id, std::uint64_t user_id) const {
  delete_notification_.Execute(ctx, id, user_id);
}

UnreadCountResponse ServiceDDD::GetUnreadCount(const shared::Context& ctx, std::uint64_t user_id) const {
  return get_unread_count_.Execute(ctx, user_id);
}

TemplateResponse ServiceDDD::CreateTemplate(const shared::Context& ctx, const CreateTemplateRequest& req) const {
  return create_template_.Execute(ctx, req);
}

RenderTemplateResponse ServiceDDD::RenderTemplate(const shared::Context& ctx, const RenderTemplateRequest& req) const {
  return render_template_.Execute(ctx, req);
}

std::vector<TemplateResponse> ServiceDDD::ListTemplates(const shared::Context& ctx) const {
  // Takes no limit or offset and returns a bare vector, so the caller gets no total or paging
  // fields as it does from the other lists.
  return list_templates_.Execute(ctx);
}

std::shared_ptr<ServiceDDD> NewServiceDDD(
    std::shared_ptr<AnnouncementRepository> announcements, std::shared_ptr<NotificationRepository> notifications,
    std::shared_ptr<NotificationTemplateRepository> templates, std::shared_ptr<UserRepository> users,
    std::shared_ptr<AnnouncementFactory> announcement_factory,
    std::shared_ptr<NotificationFactory> notification_factory, std::shared_ptr<TemplateFactory> template_factory,
    std::shared_ptr<const MarkdownService> markdown, shared::logger::LoggerPtr log) {
  // The pointers came in by value and are moved on, so this step adds no extra owners. An
  // exception from the constructor goes to the caller and leaves no object behind.
  return std::make_shared<ServiceDDD>(std::move(announcements), std::move(notifications), std::move(templates),
                                      std::move(users), std::move(announcement_factory),
                                      std::move(notification_factory), std::move(template_factory), std::move(markdown),
                                      std::move(log));
}

}  // namespace tavok::application::notification
