#include "internal/domain/notification/announcement.hpp"

#include "internal/domain/notification/entity_support.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::domain::notification {

namespace {

using ::tavok::shared::errors::Error;
using valueobjects::AnnouncementStatus;

void CheckPriority(int priority) {
  if (priority < kMinPriority || priority > kMaxPriority) throw Error("priority must be between 1 and 5");
}

}  // namespace

Announcement NewAnnouncement(std::string title, std::string content, valueobjects::AnnouncementType type,
                             std::uint64_t creator_id, int priority, std::optional<Instant> scheduled_at,
                             std::optional<Instant> expires_at) {
  CheckText("title", title, kMaxTitleBytes);
  CheckText("content", content, kMaxAnnouncementContentBytes);
  if (!type.IsValid()) throw Error("invalid announcement type");
  if (creator_id == 0) throw Error("creator ID is required");
  CheckPriority(priority);
  if (scheduled_at && expires_at && *expires_at < *scheduled_at) throw Error("expires at must be after scheduled at");
  Announcement a;
  a.title_ = std::move(title);
  a.content_ = std::move(content);
  a.type_ = std::move(type);
  a.status_ = AnnouncementStatus::Draft();
  a.creator_id_ = creator_id;
  a.priority_ = priority;
  a.scheduled_at_ = scheduled_at;
  a.expires_at_ = expires_at;
  a.created_at_ = a.updated_at_ = StampNow();
  return a;
}

Announcement ReconstructAnnouncement(std::uint64_t id, std::string title, std::string content,
                                     valueobjects::AnnouncementType type, valueobjects::AnnouncementStatus status,
                                     std::uint64_t creator_id, int priority, std::optional<Instant> scheduled_at,
                                     std::optional<Instant> expires_at, std::int64_t view_count, Instant created_at,
                                     Instant updated_at) {
  if (id == 0) throw Error("announcement ID cannot be zero");
  if (title.empty()) throw Error("title is required");
  if (!type.IsValid()) throw Error("invalid announcement type");
  if (!status.IsValid()) throw Error("invalid status");
  CheckPriority(priority);
  Announcement a;
  a.id_ = id;
  a.title_ = std::move(title);
  a.content_ = std::move(content);
  a.type_ = std::move(type);
  a.status_ = std::move(status);
  a.creator_id_ = creator_id;
  a.priority_ = priority;
  a.scheduled_at_ = scheduled_at;
  a.expires_at_ = expires_at;
  a.view_count_ = view_count;
  a.created_at_ = created_at;
  a.updated_at_ = updated_at;
  return a;
}

void Announcement::SetID(std::uint64_t id) {
  if (id_ != 0) throw Error("announcement ID is already set");
  if (id == 0) throw Error("announcement ID cannot be zero");
  id_ = id;
}

void Announcement::Publish() {
  if (!status_.CanTransitionTo(AnnouncementStatus::Published())) {
    // Already published: the state the request wanted to leave is not
    // there (a conflict, not a fault).
    throw ::tavok::shared::errors::NewConflictError("cannot publish announcement with status " + status_.String());
  }
  // Too early or too late is the request's timing, not a fault: a
  // conflict with the announcement's schedule, answered as one.
  const Instant now = StampNow();
  if (scheduled_at_ && now < *scheduled_at_) {
    throw ::tavok::shared::errors::NewConflictError("cannot publish before scheduled time");
  }
  if (expires_at_ && now > *expires_at_) {
    throw ::tavok::shared::errors::NewConflictError("cannot publish expired announcement");
  }
  status_ = AnnouncementStatus::Published();
  updated_at_ = now;
}

void Announcement::Update(std::string title, std::string content, int priority, std::optional<Instant> expires_at) {
  CheckText("title", title, kMaxTitleBytes);
  CheckText("content", content, kMaxAnnouncementContentBytes);
  CheckPriority(priority);
  title_ = std::move(title);
  content_ = std::move(content);
  priority_ = priority;
  expires_at_ = expires_at;
  updated_at_ = StampNow();
}

void Announcement::MarkAsExpired() {
  if (status_.IsExpired()) return;
  if (!status_.CanTransitionTo(AnnouncementStatus::Expired())) {
    throw Error("cannot mark announcement with status " + status_.String() + " as expired");
  }
  status_ = AnnouncementStatus::Expired();
  updated_at_ = StampNow();
}

bool Announcement::IsExpired() const { return expires_at_ && StampNow() > *expires_at_; }

}  // namespace tavok::domain::notification
