#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/ticket/ticket.hpp"
#include "internal/shared/utils/instant.hpp"

// Commands, queries and results of the ticket use cases. The results marked
// "keys as written" go to clients with their field names as JSON keys.
namespace tavok::application::ticket {

using ::tavok::shared::Instant;

// Whether a role list holds "admin".
bool HasAdminRole(const std::vector<std::string>& roles);

struct CreateTicketCommand {
  std::string Title;
  std::string Description;
  std::string Category;
  std::string Priority;
  std::uint64_t CreatorID = 0;
  std::vector<std::string> Tags;
  std::string Metadata;  // a JSON object's text; empty when none was sent
};

// Keys as written: TicketID, Number, Status, CreatedAt.
struct CreateTicketResult {
  std::uint64_t TicketID = 0;
  std::string Number;
  std::string Status;
  Instant CreatedAt{};
};

struct AssignTicketCommand {
  std::uint64_t TicketID = 0;
  std::uint64_t AssigneeID = 0;
  std::uint64_t AssignedBy = 0;
};

// {"ticket_id", "assignee_id", "status", "updated_at"}
struct AssignTicketResult {
  std::uint64_t TicketID = 0;
  std::uint64_t AssigneeID = 0;
  std::string Status;
  std::string UpdatedAt;  // RFC 3339
};

struct AddCommentCommand {
  std::uint64_t TicketID = 0;
  std::uint64_t UserID = 0;
  std::vector<std::string> UserRoles;
  std::string Content;
  bool IsInternal = false;
};

// Keys as written: CommentID, CreatedAt.
struct AddCommentResult {
  std::uint64_t CommentID = 0;
  Instant CreatedAt{};
};

struct ChangeStatusCommand {
  std::uint64_t TicketID = 0;
  domain::ticket::valueobjects::TicketStatus NewStatus;
  std::uint64_t ChangedBy = 0;
  std::vector<std::string> UserRoles;
};

// Keys as written: TicketID, OldStatus, NewStatus, UpdatedAt (RFC 3339).
struct ChangeStatusResult {
  std::uint64_t TicketID = 0;
  std::string OldStatus;
  std::string NewStatus;
  std::string UpdatedAt;
};

struct GetTicketQuery {
  std::uint64_t TicketID = 0;
  std::uint64_t UserID = 0;
  std::vector<std::string> UserRoles;
};

// {"id", "user_id", "content", "is_internal", "created_at"}
struct CommentDTO {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Content;
  bool IsInternal = false;
  Instant CreatedAt{};
};

// {"id", "number", "title", "description", "category", "priority", "status",
// "creator_id", "assignee_id", "tags", "metadata", "sla_due_time",
// "response_time", "resolved_time", "created_at", "updated_at", "closed_at",
// "comments"}; absent values are null, tags [] and metadata {} when none.
struct TicketDTO {
  domain::ticket::TicketFields Ticket;
  std::vector<CommentDTO> Comments;
};

TicketDTO ToTicketDTO(const domain::ticket::Ticket& ticket, const std::vector<domain::ticket::Comment>& comments);

struct ListTicketsQuery {
  std::uint64_t UserID = 0;
  std::vector<std::string> UserRoles;
  std::optional<std::string> Status;
  std::optional<std::string> Priority;
  std::optional<std::string> Category;
  std::optional<std::uint64_t> AssigneeID;  // 0: tickets nobody is assigned to
  int Page = 1;
  int PageSize = 20;
  std::string SortBy;
  std::string SortOrder;
};

// {"id", "number", "title", "status", "priority", "category", "creator_id",
// "assignee_id", "sla_due_time", "is_overdue", "created_at", "updated_at"}
struct TicketListItemDTO {
  std::uint64_t ID = 0;
  std::string Number;
  std::string Title;
  std::string Status;
  std::string Priority;
  std::string Category;
  std::uint64_t CreatorID = 0;
  std::optional<std::uint64_t> AssigneeID;
  std::optional<std::string> SLADueTime;  // RFC 3339
  bool IsOverdue = false;
  std::string CreatedAt;  // RFC 3339
  std::string UpdatedAt;  // RFC 3339
};

TicketListItemDTO ToTicketListItemDTO(const domain::ticket::Ticket& ticket, Instant now);

struct ListTicketsResult {
  std::vector<TicketListItemDTO> Tickets;
  std::int64_t TotalCount = 0;
  int Page = 0;
  int PageSize = 0;
};

struct DeleteTicketCommand {
  std::uint64_t TicketID = 0;
  std::uint64_t DeletedBy = 0;
};

struct DeleteTicketResult {
  std::uint64_t TicketID = 0;
};

void to_json(nlohmann::ordered_json& j, const CreateTicketResult& r);
void to_json(nlohmann::ordered_json& j, const AssignTicketResult& r);
void to_json(nlohmann::ordered_json& j, const AddCommentResult& r);
void to_json(nlohmann::ordered_json& j, const ChangeStatusResult& r);
void to_json(nlohmann::ordered_json& j, const CommentDTO& c);
void to_json(nlohmann::ordered_json& j, const TicketDTO& t);
void to_json(nlohmann::ordered_json& j, const TicketListItemDTO& t);

}  // namespace tavok::application::ticket
