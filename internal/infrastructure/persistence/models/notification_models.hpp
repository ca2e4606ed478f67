#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/db/columns.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::infrastructure::persistence::models {

// One row of the announcements table.
struct AnnouncementModel {
  std::uint64_t ID = 0;
  std::string Title;
  std::string Content;
  std::string Type;
  std::string Status;
  std::uint64_t CreatorID = 0;
  std::int64_t Priority = 0;
  std::optional<shared::Instant> ScheduledAt;
  std::optional<shared::Instant> ExpiresAt;
  std::int64_t ViewCount = 0;
  shared::Instant CreatedAt{};
  shared::Instant UpdatedAt{};
  std::optional<shared::Instant> DeletedAt;  // set: the row is deleted

  static std::string_view TableName() { return "announcements"; }

  // Insert defaults: an empty status is "draft", an empty type "system", a
  // priority of 0 is 3.
  void BeforeCreate() {
    if (Status.empty()) Status = "draft";
    if (Type.empty()) Type = "system";
    if (Priority == 0) Priority = 3;
  }
};

// One row of the notifications table.
struct NotificationModel {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Type;
  std::string Title;
  std::string Content;
  std::optional<std::uint64_t> RelatedID;
  std::string ReadStatus;
  std::optional<shared::Instant> ArchivedAt;
  shared::Instant CreatedAt{};
  shared::Instant UpdatedAt{};
  std::optional<shared::Instant> DeletedAt;

  static std::string_view TableName() { return "notifications"; }

  // Insert default: an empty read status is "unread".
  void BeforeCreate() {
    if (ReadStatus.empty()) ReadStatus = "unread";
  }
};

// One row of the notification_templates table. Variables is the JSON array
// of names, NULL for none (a JSON column takes no empty text).
struct NotificationTemplateModel {
  std::uint64_t ID = 0;
  std::string TemplateType;
  std::string Name;
  std::string Title;
  std::string Content;
  std::optional<std::string> Variables;
  bool Enabled = true;
  shared::Instant CreatedAt{};
  shared::Instant UpdatedAt{};
  std::optional<shared::Instant> DeletedAt;

  static std::string_view TableName() { return "notification_templates"; }
};

// The columns of each table. Inserts write every column but id; updates
// every column but id and created_at.
const shared::db::Columns<AnnouncementModel>& AnnouncementColumns();
const shared::db::Columns<NotificationModel>& NotificationColumns();
const shared::db::Columns<NotificationTemplateModel>& NotificationTemplateColumns();

}  // namespace tavok::infrastructure::persistence::models
