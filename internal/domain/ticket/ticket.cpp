/*
 * Creates support tickets and comments and applies the changes a ticket may go through. Each
 * change checks the current status first, then sets its fields and ends in Bump, which moves the
 * update time and the version together. A refused change throws before anything is written, so the
 * ticket stays as it was. Times set from the clock are cut to microseconds, so a ticket in memory
 * matches what the store gives back.
 */
#include "internal/domain/ticket/ticket.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::domain::ticket {

namespace {

namespace errors = ::tavok::shared::errors;

// Without 0/O and 1/I, which readers mix up when they quote a number.
constexpr std::string_view kNumberAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
// Six places of 32 characters give about 1.07 billion numbers per day.
constexpr int kNumberRandomLength = 6;

// The store keeps instants to the microsecond.
Instant StampNow() { return ::tavok::shared::utils::TruncateToMicroseconds(::tavok::shared::biztime::NowUTC()); }

}  // namespace

Comment NewComment(std::uint64_t ticket_id, std::uint64_t user_id, std::string content, bool is_internal) {
  if (content.empty()) throw errors::NewValidationError("content is required");
  Comment c;
  c.TicketID = ticket_id;
  c.UserID = user_id;
  c.Content = std::move(content);
  c.IsInternal = is_internal;
  c.CreatedAt = StampNow();
  return c;
}

// The result has 17 characters: "TK", eight date digits, a hyphen and six random ones. The date is
// the business-zone day, which can differ from the UTC one. Uniqueness is not checked here; the
// repository's Create refuses a number already taken.
std::string NewTicketNumber(Instant now) {
  std::string number = "TK" + ::tavok::shared::biztime::FormatInBizTimezone(now, "%Y%m%d") + "-";
  for (int i = 0; i < kNumberRandomLength; ++i)
    number += kNumberAlphabet[::tavok::shared::utils::RandomUniform(kNumberAlphabet.size())];
  return number;
}

Ticket NewTicket(std::string number, std::string title, std::string description, valueobjects::Category category,
                 valueobjects::Priority priority, std::uint64_t creator_id, std::vector<std::string> tags,
                 std::string metadata) {
  if (title.empty()) throw errors::NewValidationError("title is required");
  if (description.empty()) throw errors::NewValidationError("description is required");
  if (!category.IsValid())
    throw errors::NewValidationError("invalid category: " + ::tavok::shared::utils::Echo(category.String()));
  if (!priority.IsValid())
    throw errors::NewValidationError("invalid priority: " + ::tavok::shared::utils::Echo(priority.String()));
  Ticket t;
  const Instant now = StampNow();
  t.f_.Number = std::move(number);
  t.f_.Title = std::move(title);
  t.f_.Description = std::move(description);
  // Must run before priority is moved from below. Both times come from one clock reading, so the
  // deadline lies exactly the SLA hours after creation.
  t.f_.SLADueTime = now + std::chrono::hours(priority.GetSLAHours());
  t.f_.Category = std::move(category);
  t.f_.Priority = std::move(priority);
  t.f_.Status = valueobjects::TicketStatus::Open();
  t.f_.CreatorID = creator_id;
  t.f_.Tags = std::move(tags);
  t.f_.Metadata = std::move(metadata);
  t.f_.CreatedAt = t.f_.UpdatedAt = now;
  t.f_.Version = 1;
  return t;
}

Ticket ReconstructTicket(TicketFields fields) {
  Ticket t;
  t.f_ = std::move(fields);
  return t;
}

bool Ticket::IsOverdue(Instant now) const { return f_.Status.IsPending() && f_.SLADueTime && now > *f_.SLADueTime; }

// Repository::Update compares the row with the version that was read, so callers must keep that
// number from before the first change: two changes take version 4 to 6, but read_version is still
// 4.
void Ticket::Bump(Instant now) {
  f_.UpdatedAt = now;
  ++f_.Version;
}

void Ticket::Assign(std::uint64_t assignee_id) {
  if (f_.Status.IsClosed()) throw errors::NewConflictError("cannot assign a closed ticket");
  f_.AssigneeID = assignee_id;
  // Set directly, without asking CanTransitionTo; a ticket in a later status keeps it when
  // reassigned.
  if (f_.Status.IsNew()) f_.Status = valueobjects::TicketStatus::InProgress();
  Bump(StampNow());
}

void Ticket::ChangeStatus(const valueobjects::TicketStatus& target) {
  if (!target.IsValid())
    throw errors::NewValidationError("invalid status: " + ::tavok::shared::utils::Echo(target.String()));
  if (!f_.Status.CanTransitionTo(target)) {
    throw errors::NewConflictError("cannot change ticket status from " + f_.Status.String() + " to " + target.String());
  }
  const Instant now = StampNow();
  if (target.IsResolved()) f_.ResolvedTime = now;
  if (target.IsClosed()) f_.ClosedAt = now;
  // A reopened ticket must not carry the times of its earlier resolution or closing. The first
  // response time stays.
  if (target.IsReopened()) {
    f_.ResolvedTime.reset();
    f_.ClosedAt.reset();
  }
  f_.Status = target;
  Bump(now);
}

void Ticket::RecordComment(const Comment& comment, bool by_admin) {
  if (f_.Status.IsClosed()) throw errors::NewConflictError("cannot comment on a closed ticket");
  // Only the first public reply by an administrator who does not own the ticket counts as the
  // response. Internal notes leave it unset but still bump the ticket.
  if (by_admin && !comment.IsInternal && !IsOwnedBy(comment.UserID) && !f_.ResponseTime)
    f_.ResponseTime = comment.CreatedAt;
  Bump(comment.CreatedAt);
}

}  // namespace tavok::domain::ticket
