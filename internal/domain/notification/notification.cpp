/*
 * Creates, restores and changes notifications. Both factories finish their checks before they fill
 * an object, so refused input never yields a partly built one. A new notification gets its texts
 * checked and its instants from the clock, while a restored one takes texts and instants as given.
 */
#include "internal/domain/notification/notification.hpp"

#include "internal/domain/notification/announcement.hpp"
#include "internal/domain/notification/entity_support.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::domain::notification {

namespace {
using ::tavok::shared::errors::Error;
}  // namespace

std::size_t MaxNotificationContentBytes(const valueobjects::NotificationType& type) {
  return type.IsAnnouncement() ? kMaxAnnouncementContentBytes : kMaxNotificationContentBytes;
}

Notification NewNotification(std::uint64_t user_id, valueobjects::NotificationType type, std::string title,
                             std::string content, std::optional<std::uint64_t> related_id) {
  if (user_id == 0) throw Error("user ID is required");
  if (!type.IsValid()) throw Error("invalid notification type");
  CheckText("title", title, kMaxTitleBytes);
  // The limit follows the type: 7000 bytes of content pass for an announcement and throw for any
  // other type.
  CheckText("content", content, MaxNotificationContentBytes(type));
  Notification n;
  n.user_id_ = user_id;
  // Moved only now, because the content check above still reads the type.
  n.type_ = std::move(type);
  n.title_ = std::move(title);
  n.content_ = std::move(content);
  n.related_id_ = related_id;
  n.read_status_ = valueobjects::ReadStatus::Unread();
  // One clock reading fills both fields, so a new notification starts with equal creation and
  // update instants.
  n.created_at_ = n.updated_at_ = StampNow();
  return n;
}

Notification ReconstructNotification(std::uint64_t id, std::uint64_t user_id, valueobjects::NotificationType type,
                                     std::string title, std::string content, std::optional<std::uint64_t> related_id,
                                     valueobjects::ReadStatus read_status, std::optional<Instant> archived_at,
                                     Instant created_at, Instant updated_at) {
  if (id == 0) throw Error("notification ID cannot be zero");
  if (user_id == 0) throw Error("user ID is required");
  if (!type.IsValid()) throw Error("invalid notification type");
  if (!read_status.IsValid()) throw Error("invalid read status");
  Notification n;
  n.id_ = id;
  n.user_id_ = user_id;
  n.type_ = std::move(type);
  n.title_ = std::move(title);
  n.content_ = std::move(content);
  n.related_id_ = related_id;
  n.read_status_ = std::move(read_status);
  n.archived_at_ = archived_at;
  n.created_at_ = created_at;
  n.updated_at_ = updated_at;
  return n;
}

void Notification::SetID(std::uint64_t id) {
  // Tested before the argument, so a second call reports the id as already set even when it passes
  // 0.
  if (id_ != 0) throw Error("notification ID is already set");
  if (id == 0) throw Error("notification ID cannot be zero");
  id_ = id;
}

void Notification::MarkAsRead() {
  // Returning here keeps updatedAt at the moment of the first read, however often the call is
  // repeated.
  if (read_status_.IsRead()) return;
  read_status_ = valueobjects::ReadStatus::Read();
  updated_at_ = StampNow();
}

void Notification::Archive() {
  if (archived_at_) throw Error("notification is already archived");
  // Read once, so that archivedAt and updatedAt agree exactly.
  const Instant now = StampNow();
  archived_at_ = now;
  updated_at_ = now;
}

}  // namespace tavok::domain::notification
