#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/notification/domain_event.hpp"
#include "internal/domain/notification/valueobjects/notification_type.hpp"
#include "internal/domain/notification/valueobjects/read_status.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::notification {

using ::tavok::shared::Instant;

inline constexpr std::size_t kMaxNotificationContentBytes = 5000;

// A message to one user, with a read state and an archive mark. A plain
// value owned by its caller; failing operations throw errors::Error and
// leave it as it was.
class Notification {
 public:
  std::uint64_t ID() const { return id_; }
  std::uint64_t UserID() const { return user_id_; }
  const valueobjects::NotificationType& Type() const { return type_; }
  const std::string& Title() const { return title_; }
  const std::string& Content() const { return content_; }
  const std::optional<std::uint64_t>& RelatedID() const { return related_id_; }
  const valueobjects::ReadStatus& ReadStatus() const { return read_status_; }
  const std::optional<Instant>& ArchivedAt() const { return archived_at_; }
  Instant CreatedAt() const { return created_at_; }
  Instant UpdatedAt() const { return updated_at_; }

  // "notification ID is already set", "notification ID cannot be zero".
  void SetID(std::uint64_t id);

  // Unread to read (updatedAt set); a read one stays as it is.
  void MarkAsRead();

  // Records the archive instant: "notification is already archived".
  void Archive();
  bool IsArchived() const { return archived_at_.has_value(); }

  std::vector<DomainEvent> GetEvents() { return events_.Take(); }
  void ClearEvents() { events_.Clear(); }

 private:
  friend Notification NewNotification(std::uint64_t user_id, valueobjects::NotificationType type, std::string title,
                                      std::string content, std::optional<std::uint64_t> related_id);
  friend Notification ReconstructNotification(std::uint64_t id, std::uint64_t user_id,
                                              valueobjects::NotificationType type, std::string title,
                                              std::string content, std::optional<std::uint64_t> related_id,
                                              valueobjects::ReadStatus read_status, std::optional<Instant> archived_at,
                                              Instant created_at, Instant updated_at);
  Notification() = default;

  std::uint64_t id_ = 0;
  std::uint64_t user_id_ = 0;
  valueobjects::NotificationType type_;
  std::string title_;
  std::string content_;
  std::optional<std::uint64_t> related_id_;
  valueobjects::ReadStatus read_status_;
  std::optional<Instant> archived_at_;
  Instant created_at_{};
  Instant updated_at_{};
  PendingEvents events_;
};

// The content limit of a notification of this type: 5000 bytes, except for
// the copy of an announcement, which carries the announcement's own limit
// so that any announcement can be copied whole.
std::size_t MaxNotificationContentBytes(const valueobjects::NotificationType& type);

// A new unread, unarchived notification with id 0. Checks, in order: "user
// ID is required", "invalid notification type", "title is required",
// "title exceeds maximum length of 200 characters", "content is required",
// "content exceeds maximum length of <limit> characters".
Notification NewNotification(std::uint64_t user_id, valueobjects::NotificationType type, std::string title,
                             std::string content, std::optional<std::uint64_t> related_id);

// A notification as stored. Checks only: "notification ID cannot be zero",
// "user ID is required", "invalid notification type", "invalid read status".
Notification ReconstructNotification(std::uint64_t id, std::uint64_t user_id, valueobjects::NotificationType type,
                                     std::string title, std::string content, std::optional<std::uint64_t> related_id,
                                     valueobjects::ReadStatus read_status, std::optional<Instant> archived_at,
                                     Instant created_at, Instant updated_at);

}  // namespace tavok::domain::notification
