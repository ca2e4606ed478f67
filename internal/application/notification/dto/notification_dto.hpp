#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/notification/announcement.hpp"
#include "internal/domain/notification/notification.hpp"
#include "internal/domain/notification/notification_template.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::shared::services::markdown {
class MarkdownService;
}

namespace tavok::application::notification {

using ::tavok::shared::Instant;
using ::tavok::shared::services::markdown::MarkdownService;

// ---- requests

struct CreateAnnouncementRequest {
  std::string Title;
  std::string Content;
  std::string Type;
  int Priority = 0;
  std::optional<Instant> ScheduledAt;
  std::optional<Instant> ExpiresAt;
};

// An absent field is left as it is.
struct UpdateAnnouncementRequest {
  std::optional<std::string> Title;
  std::optional<std::string> Content;
  std::optional<int> Priority;
  std::optional<Instant> ExpiresAt;
};

struct PublishAnnouncementRequest {
  bool SendNotification = false;
};

struct ListNotificationsRequest {
  std::uint64_t UserID = 0;
  int Limit = 0;
  int Offset = 0;
  std::string Status;  // "unread" lists the unread ones only
};

struct CreateTemplateRequest {
  std::string TemplateType;
  std::string Name;
  std::string Title;
  std::string Content;
  std::vector<std::string> Variables;
};

struct RenderTemplateRequest {
  std::string TemplateType;
  std::shared_ptr<const nlohmann::json> Data;  // variable name to value; null when absent
};

// ---- answers

// {"id", "title", "content", "content_html", "type", "status", "priority",
// "scheduled_at", "expires_at", "view_count", "created_at", "updated_at"};
// the two optional instants are null when unset.
struct AnnouncementResponse {
  std::uint64_t ID = 0;
  std::string Title;
  std::string Content;
  std::string ContentHTML;
  std::string Type;
  std::string Status;
  int Priority = 0;
  std::optional<Instant> ScheduledAt;
  std::optional<Instant> ExpiresAt;
  std::int64_t ViewCount = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// {"id", "type", "title", "content", "content_html", "related_id",
// "read_status", "created_at"}; related_id is null when unset.
struct NotificationResponse {
  std::uint64_t ID = 0;
  std::string Type;
  std::string Title;
  std::string Content;
  std::string ContentHTML;
  std::optional<std::uint64_t> RelatedID;
  std::string ReadStatus;
  Instant CreatedAt{};
};

// {"id", "template_type", "name", "title", "content", "variables",
// "created_at", "updated_at"}; variables is [] when empty.
struct TemplateResponse {
  std::uint64_t ID = 0;
  std::string TemplateType;
  std::string Name;
  std::string Title;
  std::string Content;
  std::vector<std::string> Variables;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// {"title", "content", "content_html"}
struct RenderTemplateResponse {
  std::string Title;
  std::string Content;
  std::string ContentHTML;
};

// {"count"}
struct UnreadCountResponse {
  std::int64_t Count = 0;
};

// {"items", "total", "limit", "offset"}
template <typename T>
struct ListResponse {
  std::vector<T> Items;
  std::int64_t Total = 0;
  int Limit = 0;
  int Offset = 0;
};

// The HTML form of Markdown content, sanitised; empty when there is no
// service or the conversion fails. Never throws.
std::string ContentHTML(const MarkdownService* markdown, const std::string& content);

AnnouncementResponse ToAnnouncementResponse(const domain::notification::Announcement& a,
                                            const MarkdownService* markdown);
NotificationResponse ToNotificationResponse(const domain::notification::Notification& n,
                                            const MarkdownService* markdown);
TemplateResponse ToTemplateResponse(const domain::notification::NotificationTemplate& t);
std::vector<AnnouncementResponse> ToAnnouncementResponseList(
    const std::vector<domain::notification::Announcement>& list, const MarkdownService* markdown);
std::vector<NotificationResponse> ToNotificationResponseList(
    const std::vector<domain::notification::Notification>& list, const MarkdownService* markdown);
std::vector<TemplateResponse> ToTemplateResponseList(
    const std::vector<domain::notification::NotificationTemplate>& list);

void to_json(nlohmann::ordered_json& j, const AnnouncementResponse& r);
void to_json(nlohmann::ordered_json& j, const NotificationResponse& r);
void to_json(nlohmann::ordered_json& j, const TemplateResponse& r);
void to_json(nlohmann::ordered_json& j, const RenderTemplateResponse& r);
void to_json(nlohmann::ordered_json& j, const UnreadCountResponse& r);
void to_json(nlohmann::ordered_json& j, const ListResponse<AnnouncementResponse>& r);
void to_json(nlohmann::ordered_json& j, const ListResponse<NotificationResponse>& r);

}  // namespace tavok::application::notification
