#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/application/notification/dto/notification_dto.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::application::notification {
class ServiceDDD;
}

namespace tavok::interfaces::http::handlers {

// ---- request bodies of the announcement, notification and template routes

// Instants arrive as RFC 3339 text and are read in UTC.
struct CreateAnnouncementRequest {
  std::string Title;
  std::string Content;
  std::string Type;
  int Priority = 0;
  std::optional<std::string> ScheduledAt;
  std::optional<std::string> ExpiresAt;
  static const shared::utils::Schema<CreateAnnouncementRequest>& GetSchema();
  // Throws the 400 refusal "invalid scheduled_at: ..." for a bad instant.
  application::notification::CreateAnnouncementRequest ToApplicationDTO() const;
};

// type and scheduled_at are checked but not applied.
struct UpdateAnnouncementRequest {
  std::optional<std::string> Title;
  std::optional<std::string> Content;
  std::optional<std::string> Type;
  std::optional<int> Priority;
  std::optional<std::string> ScheduledAt;
  std::optional<std::string> ExpiresAt;
  static const shared::utils::Schema<UpdateAnnouncementRequest>& GetSchema();
  application::notification::UpdateAnnouncementRequest ToApplicationDTO() const;
};

struct UpdateAnnouncementStatusRequest {
  std::string Status;
  std::optional<bool> SendNotification;
  static const shared::utils::Schema<UpdateAnnouncementStatusRequest>& GetSchema();
};

struct UpdateNotificationStatusRequest {
  std::string Status;
  static const shared::utils::Schema<UpdateNotificationStatusRequest>& GetSchema();
};

struct UpdateAllNotificationsStatusRequest {
  std::string Status;
  static const shared::utils::Schema<UpdateAllNotificationsStatusRequest>& GetSchema();
};

// enabled is read but not applied: a new template is always enabled.
struct CreateTemplateRequest {
  std::string TemplateType;
  std::string Name;
  std::string Title;
  std::string Content;
  std::vector<std::string> Variables;
  std::optional<bool> Enabled;
  static const shared::utils::Schema<CreateTemplateRequest>& GetSchema();
  application::notification::CreateTemplateRequest ToApplicationDTO() const;
};

// The render body (template_type, variables) is read in the .cpp: its
// variables are any JSON object.

// ---- queries

// page (default 1) and page_size (default 20, at most 100); type and status
// are checked but filter nothing.
struct ListAnnouncementsRequest {
  int Page = 1;
  int PageSize = 20;
  std::string Type;
  std::string Status;
  static const shared::utils::Schema<ListAnnouncementsRequest>& GetSchema();
  int Limit() const { return PageSize; }
  int Offset() const { return PageSize * (Page - 1); }
};

// limit (default 20, at most 100), offset (default 0) and status ("",
// "read" or "unread").
struct ListNotificationsRequest {
  int Limit = 20;
  int Offset = 0;
  std::string Status;
  static const shared::utils::Schema<ListNotificationsRequest>& GetSchema();
};

// Parsed and checked; none of it is applied.
struct ListTemplatesRequest {
  int Page = 1;
  int PageSize = 20;
  std::optional<bool> Enabled;
  static const shared::utils::Schema<ListTemplatesRequest>& GetSchema();
};

// The query parsers throw the 400 validation errors "Invalid page
// parameter", "Invalid page_size parameter", "Invalid limit parameter",
// "Invalid offset parameter", or "Validation failed" with the broken rules.
ListAnnouncementsRequest ParseListAnnouncementsRequest(const Context& c);
ListNotificationsRequest ParseListNotificationsRequest(const Context& c);
ListTemplatesRequest ParseListTemplatesRequest(const Context& c);

// The path parameter "id" as an id from 1 to 4294967295: 400 "Announcement
// ID is required", "Invalid announcement ID format", "Announcement ID cannot
// be zero" (and the same for notifications).
std::uint64_t ParseAnnouncementID(const Context& c);
std::uint64_t ParseNotificationID(const Context& c);

// The routes of announcements, notifications and templates over the
// notification facade. Holds no state of its own.
class NotificationHandler {
 public:
  NotificationHandler(std::shared_ptr<application::notification::ServiceDDD> service, shared::logger::LoggerPtr log);

  // GET /public/announcements: published announcements, for anybody.
  void ListPublicAnnouncements(Context& c) const;
  // GET /notifications
  void ListNotifications(Context& c) const;
  // GET /notifications/unread-count: data {"count": n}.
  void GetUnreadCount(Context& c) const;
  // PATCH /notifications/status: {"status": "read"} marks every one read.
  void UpdateAllNotificationsStatus(Context& c) const;
  // PATCH /notifications/:id/status: "read" or "archived".
  void UpdateNotificationStatus(Context& c) const;
  // DELETE /notifications/:id: 204.
  void DeleteNotification(Context& c) const;
  // GET /announcements: every status for administrators, published ones for
  // everybody else.
  void ListAnnouncements(Context& c) const;
  // POST /announcements: 201; the caller is the creator.
  void CreateAnnouncement(Context& c) const;
  // PATCH /announcements/:id/status: "published" publishes (with copies to
  // every active user when send_notification is true); "draft" and
  // "archived" answer 501.
  void UpdateAnnouncementStatus(Context& c) const;
  // GET /announcements/:id: counts a view; a user who is not an
  // administrator reads published announcements only.
  void GetAnnouncement(Context& c) const;
  // PUT /announcements/:id
  void UpdateAnnouncement(Context& c) const;
  // DELETE /announcements/:id: 204; a draft is deleted, a published one
  // retired as expired.
  void DeleteAnnouncement(Context& c) const;
  // GET /notification-templates: data is the array of templates.
  void ListTemplates(Context& c) const;
  // POST /notification-templates/render
  void RenderTemplate(Context& c) const;
  // POST /notification-templates: 201.
  void CreateTemplate(Context& c) const;

 private:
  std::shared_ptr<application::notification::ServiceDDD> service_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
