#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/notification/domain_event.hpp"
#include "internal/domain/notification/valueobjects/announcement_status.hpp"
#include "internal/domain/notification/valueobjects/announcement_type.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::notification {

using ::tavok::shared::Instant;

// Length limits count bytes of UTF-8 text.
inline constexpr std::size_t kMaxTitleBytes = 200;
inline constexpr std::size_t kMaxAnnouncementContentBytes = 10000;
inline constexpr int kMinPriority = 1;
inline constexpr int kMaxPriority = 5;

// A message administrators write in Markdown and publish to everybody.
// A plain value owned by its caller; every failing operation throws
// errors::Error and leaves the announcement as it was. Instants come from
// the business clock and are UTC.
class Announcement {
 public:
  std::uint64_t ID() const { return id_; }
  const std::string& Title() const { return title_; }
  const std::string& Content() const { return content_; }
  const valueobjects::AnnouncementType& Type() const { return type_; }
  const valueobjects::AnnouncementStatus& Status() const { return status_; }
  std::uint64_t CreatorID() const { return creator_id_; }
  int Priority() const { return priority_; }
  const std::optional<Instant>& ScheduledAt() const { return scheduled_at_; }
  const std::optional<Instant>& ExpiresAt() const { return expires_at_; }
  std::int64_t ViewCount() const { return view_count_; }
  Instant CreatedAt() const { return created_at_; }
  Instant UpdatedAt() const { return updated_at_; }

  // Gives a new announcement the id storage assigned: "announcement ID is
  // already set", "announcement ID cannot be zero".
  void SetID(std::uint64_t id);

  // Draft or expired to published, inside the window of scheduledAt and
  // expiresAt; each refusal a conflict AppError: "cannot publish
  // announcement with status <s>", "cannot publish before scheduled time",
  // "cannot publish expired announcement".
  void Publish();

  // Replaces title, content, priority and expiry (absent clears it) under
  // the creation limits; type, status and scheduledAt stay.
  void Update(std::string title, std::string content, int priority, std::optional<Instant> expires_at);

  // Published to expired; an expired one stays as it is. "cannot mark
  // announcement with status <s> as expired".
  void MarkAsExpired();

  // One more view; updatedAt stays.
  void IncrementViewCount() { ++view_count_; }

  // Whether expiresAt is set and has passed; the status is not consulted.
  bool IsExpired() const;

  // The pending events, emptying the list.
  std::vector<DomainEvent> GetEvents() { return events_.Take(); }
  void ClearEvents() { events_.Clear(); }

 private:
  friend Announcement NewAnnouncement(std::string title, std::string content, valueobjects::AnnouncementType type,
                                      std::uint64_t creator_id, int priority, std::optional<Instant> scheduled_at,
                                      std::optional<Instant> expires_at);
  friend Announcement ReconstructAnnouncement(std::uint64_t id, std::string title, std::string content,
                                              valueobjects::AnnouncementType type,
                                              valueobjects::AnnouncementStatus status, std::uint64_t creator_id,
                                              int priority, std::optional<Instant> scheduled_at,
                                              std::optional<Instant> expires_at, std::int64_t view_count,
                                              Instant created_at, Instant updated_at);
  Announcement() = default;

  std::uint64_t id_ = 0;
  std::string title_;
  std::string content_;
  valueobjects::AnnouncementType type_;
  valueobjects::AnnouncementStatus status_;
  std::uint64_t creator_id_ = 0;
  int priority_ = 0;
  std::optional<Instant> scheduled_at_;
  std::optional<Instant> expires_at_;
  std::int64_t view_count_ = 0;
  Instant created_at_{};
  Instant updated_at_{};
  PendingEvents events_;
};

// A new draft with view count 0 and id 0. Checks, in order: "title is
// required", "title exceeds maximum length of 200 characters", "content is
// required", "content exceeds maximum length of 10000 characters", "invalid
// announcement type", "creator ID is required", "priority must be between 1
// and 5", "expires at must be after scheduled at" (equal instants pass).
Announcement NewAnnouncement(std::string title, std::string content, valueobjects::AnnouncementType type,
                             std::uint64_t creator_id, int priority, std::optional<Instant> scheduled_at,
                             std::optional<Instant> expires_at);

// An announcement as stored. Checks only: "announcement ID cannot be zero",
// "title is required", "invalid announcement type", "invalid status",
// "priority must be between 1 and 5".
Announcement ReconstructAnnouncement(std::uint64_t id, std::string title, std::string content,
                                     valueobjects::AnnouncementType type, valueobjects::AnnouncementStatus status,
                                     std::uint64_t creator_id, int priority, std::optional<Instant> scheduled_at,
                                     std::optional<Instant> expires_at, std::int64_t view_count, Instant created_at,
                                     Instant updated_at);

}  // namespace tavok::domain::notification
