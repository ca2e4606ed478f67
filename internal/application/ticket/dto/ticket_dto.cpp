/*
 * Turns ticket entities into the data handed to clients, then writes that data and the command
 * results as JSON. A conversion runs in two steps: the To...DTO functions copy fields out of the
 * domain objects, and the to_json overloads, which nlohmann finds by argument-dependent lookup,
 * choose keys and formats. Because ordered_json keeps insertion order, the order of the
 * assignments is the order of keys in the output.
 */
#include "internal/application/ticket/dto/ticket_dto.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/shared/authorization/user_role.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::ticket {

namespace {

using nlohmann::ordered_json;
using shared::utils::FormatRFC3339;

// Both arms are built as ordered_json so the conditional has one type; an absent time keeps its
// key and shows as null.
ordered_json InstantOrNull(const std::optional<Instant>& t) {
  return t ? ordered_json(FormatRFC3339(*t)) : ordered_json(nullptr);
}

// Tests presence, not value: an engaged 0 is written as 0, and an empty optional as null.
template <typename T>
ordered_json ValueOrNull(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Metadata is written by the server as a JSON object; anything unreadable
// shows as an empty object rather than failing the whole answer.
ordered_json MetadataOf(const std::string& text) {
  if (text.empty()) return ordered_json::object();
  // With exceptions switched off, malformed text yields a discarded value. That value fails
  // is_object just as valid non-objects do, so both "{bad" and "[1]" come out as {}.
  ordered_json parsed = ordered_json::parse(text, nullptr, false);
  return parsed.is_object() ? parsed : ordered_json::object();
}

}  // namespace

// Compares whole strings, case included; an empty list gives false.
bool HasAdminRole(const std::vector<std::string>& roles) {
  return std::find(roles.begin(), roles.end(), shared::authorization::kRoleAdmin) != roles.end();
}

// Copies whatever comments it is given, internal ones too, so the caller must leave out those the
// reader may not see.
TicketDTO ToTicketDTO(const domain::ticket::Ticket& ticket, const std::vector<domain::ticket::Comment>& comments) {
  TicketDTO dto;
  dto.Ticket = ticket.Fields();
  dto.Comments.reserve(comments.size());
  // The braces fill CommentDTO by position; reordering its members means reordering this list.
  for (const auto& c : comments) dto.Comments.push_back({c.ID, c.UserID, c.Content, c.IsInternal, c.CreatedAt});
  return dto;
}

// Taking the current time as a parameter lets a caller judge a whole page of tickets against one
// instant.
TicketListItemDTO ToTicketListItemDTO(const domain::ticket::Ticket& ticket, Instant now) {
  const auto& f = ticket.Fields();
  TicketListItemDTO item;
  item.ID = f.ID;
  item.Number = f.Number;
  item.Title = f.Title;
  item.Status = f.Status.String();
  item.Priority = f.Priority.String();
  item.Category = f.Category.String();
  item.CreatorID = f.CreatorID;
  item.AssigneeID = f.AssigneeID;
  if (f.SLADueTime) item.SLADueTime = FormatRFC3339(*f.SLADueTime);
  item.IsOverdue = ticket.IsOverdue(now);
  item.CreatedAt = FormatRFC3339(f.CreatedAt);
  item.UpdatedAt = FormatRFC3339(f.UpdatedAt);
  return item;
}

void to_json(ordered_json& j, const CreateTicketResult& r) {
  j = ordered_json::object();
  j["TicketID"] = r.TicketID;
  j["Number"] = r.Number;
  j["Status"] = r.Status;
  j["CreatedAt"] = FormatRFC3339(r.CreatedAt);
}

void to_json(ordered_json& j, const AssignTicketResult& r) {
  j = ordered_json::object();
  j["ticket_id"] = r.TicketID;
  j["assignee_id"] = r.AssigneeID;
  j["status"] = r.Status;
  // Already RFC 3339 text when the result is built, unlike the Instant in CreateTicketResult, so
  // it is not formatted again.
  j["updated_at"] = r.UpdatedAt;
}

void to_json(ordered_json& j, const AddCommentResult& r) {
  j = ordered_json::object();
  j["CommentID"] = r.CommentID;
  j["CreatedAt"] = FormatRFC3339(r.CreatedAt);
}

void to_json(ordered_json& j, const ChangeStatusResult& r) {
  j = ordered_json::object();
  j["TicketID"] = r.TicketID;
  j["OldStatus"] = r.OldStatus;
  j["NewStatus"] = r.NewStatus;
  j["UpdatedAt"] = r.UpdatedAt;
}

void to_json(ordered_json& j, const CommentDTO& c) {
  j = ordered_json::object();
  j["id"] = c.ID;
  j["user_id"] = c.UserID;
  j["content"] = c.Content;
  j["is_internal"] = c.IsInternal;
  j["created_at"] = FormatRFC3339(c.CreatedAt);
}

void to_json(ordered_json& j, const TicketDTO& t) {
  const auto& f = t.Ticket;
  j = ordered_json::object();
  j["id"] = f.ID;
  j["number"] = f.Number;
  j["title"] = f.Title;
  j["description"] = f.Description;
  j["category"] = f.Category.String();
  j["priority"] = f.Priority.String();
  j["status"] = f.Status.String();
  j["creator_id"] = f.CreatorID;
  j["assignee_id"] = ValueOrNull(f.AssigneeID);
  j["tags"] = f.Tags;
  // Embedded as a nested object, not as a quoted string of JSON.
  j["metadata"] = MetadataOf(f.Metadata);
  j["sla_due_time"] = InstantOrNull(f.SLADueTime);
  j["response_time"] = InstantOrNull(f.ResponseTime);
  j["resolved_time"] = InstantOrNull(f.ResolvedTime);
  j["created_at"] = FormatRFC3339(f.CreatedAt);
  j["updated_at"] = FormatRFC3339(f.UpdatedAt);
  j["closed_at"] = InstantOrNull(f.ClosedAt);
  // Set before the loop so that a ticket without comments shows [] and not null.
  j["comments"] = ordered_json::array();
  for (const auto& c : t.Comments) j["comments"].push_back(c);
}

void to_json(ordered_json& j, const TicketListItemDTO& t) {
  j = ordered_json::object();
  j["id"] = t.ID;
  j["number"] = t.Number;
  j["title"] = t.Title;
  j["status"] = t.Status;
  j["priority"] = t.Priority;
  j["category"] = t.Category;
  j["creator_id"] = t.CreatorID;
  j["assignee_id"] = ValueOrNull(t.AssigneeID);
  j["sla_due_time"] = ValueOrNull(t.SLADueTime);
  j["is_overdue"] = t.IsOverdue;
  j["created_at"] = t.CreatedAt;
  j["updated_at"] = t.UpdatedAt;
}

}  // namespace tavok::application::ticket
