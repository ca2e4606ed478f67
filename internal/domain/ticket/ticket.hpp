#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/ticket/valueobjects/category.hpp"
#include "internal/domain/ticket/valueobjects/priority.hpp"
#include "internal/domain/ticket/valueobjects/ticket_status.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::ticket {

using ::tavok::shared::Instant;

// One message on a ticket. Internal comments are notes among administrators
// and are never shown to the ticket's owner.
struct Comment {
  std::uint64_t ID = 0;  // 0 until stored
  std::uint64_t TicketID = 0;
  std::uint64_t UserID = 0;
  std::string Content;
  bool IsInternal = false;
  Instant CreatedAt{};
};

// A comment stamped now. Throws AppError validation_error "content is
// required" for empty content.
Comment NewComment(std::uint64_t ticket_id, std::uint64_t user_id, std::string content, bool is_internal);

// A fresh ticket number: "TK", the business-zone date as YYYYMMDD, "-" and
// six random characters of digits and upper-case letters
// ("TK20240501-7QK2M9"). The store's unique index settles the rare clash.
std::string NewTicketNumber(Instant now);

class Ticket;

// A new ticket in status "open" with its deadline set by the priority's
// service-level hours. Throws AppError validation_error "title is required",
// "description is required", "invalid category: <text>" or "invalid priority:
// <text>".
Ticket NewTicket(std::string number, std::string title, std::string description, valueobjects::Category category,
                 valueobjects::Priority priority, std::uint64_t creator_id, std::vector<std::string> tags,
                 std::string metadata);

// All fields of a ticket as storage holds them.
struct TicketFields {
  std::uint64_t ID = 0;
  std::string Number;
  std::string Title;
  std::string Description;
  valueobjects::Category Category;
  valueobjects::Priority Priority;
  valueobjects::TicketStatus Status;
  std::uint64_t CreatorID = 0;
  std::optional<std::uint64_t> AssigneeID;
  std::vector<std::string> Tags;
  std::string Metadata;  // a JSON object's text; empty when none was given
  std::optional<Instant> SLADueTime;
  std::optional<Instant> ResponseTime;
  std::optional<Instant> ResolvedTime;
  Instant CreatedAt{};
  Instant UpdatedAt{};
  std::optional<Instant> ClosedAt;
  int Version = 1;
};

Ticket ReconstructTicket(TicketFields fields);

// A support request of one user. Each change raises the version and stamps
// the change time; a refused change leaves the ticket as it was.
//
// Times it keeps: the deadline (creation plus the priority's hours), the
// response time (the first comment, not internal, that an administrator other
// than the owner writes), the resolution time (set on "resolved", cleared on
// "reopened") and the closing time (set on "closed", cleared on "reopened").
class Ticket {
 public:
  const TicketFields& Fields() const { return f_; }
  std::uint64_t ID() const { return f_.ID; }
  const std::string& Number() const { return f_.Number; }
  std::uint64_t CreatorID() const { return f_.CreatorID; }
  const std::optional<std::uint64_t>& AssigneeID() const { return f_.AssigneeID; }
  const valueobjects::TicketStatus& Status() const { return f_.Status; }
  Instant CreatedAt() const { return f_.CreatedAt; }
  Instant UpdatedAt() const { return f_.UpdatedAt; }
  int Version() const { return f_.Version; }

  void SetID(std::uint64_t id) { f_.ID = id; }

  bool IsOwnedBy(std::uint64_t user_id) const { return f_.CreatorID == user_id; }
  // Still pending after its deadline.
  bool IsOverdue(Instant now) const;

  // Hands the ticket to an administrator. A ticket waiting to be taken up
  // moves to "in_progress". Throws AppError conflict "cannot assign a closed
  // ticket".
  void Assign(std::uint64_t assignee_id);

  // Throws AppError validation_error "invalid status: <text>" for a text
  // outside the five, conflict "cannot change ticket status from <a> to <b>"
  // for a move the life cycle does not allow.
  void ChangeStatus(const valueobjects::TicketStatus& target);

  // Applies a new comment: stamps the change and, for the first comment an
  // administrator writes for the owner, the response time. Throws AppError
  // conflict "cannot comment on a closed ticket".
  void RecordComment(const Comment& comment, bool by_admin);

 private:
  Ticket() = default;
  friend Ticket NewTicket(std::string, std::string, std::string, valueobjects::Category, valueobjects::Priority,
                          std::uint64_t, std::vector<std::string>, std::string);
  friend Ticket ReconstructTicket(TicketFields);

  void Bump(Instant now);

  TicketFields f_;
};

}  // namespace tavok::domain::ticket
