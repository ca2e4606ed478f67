/*
 * Translates tickets and their comments between table rows and domain objects. Two ticket fields
 * change shape on the way: tags are a JSON text in the row and a list in the domain, and a missing
 * assignee is 0 in the row and an empty optional in the domain. The other fields are copied or
 * wrapped in their value objects, so a field added to one direction needs its counterpart in the
 * other.
 */
#include "internal/infrastructure/persistence/mappers/ticket_mapper.hpp"

#include <nlohmann/json.hpp>

namespace tavok::infrastructure::persistence::mappers {

namespace {

namespace ticket_vo = domain::ticket::valueobjects;

// Parsing runs with exceptions off, so malformed text gives a discarded value, which is not an
// array and ends as no tags. Elements that are not strings are skipped: ["a", 1, "b"] gives a and
// b.
std::vector<std::string> TagsFrom(const std::string& text) {
  std::vector<std::string> tags;
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return tags;
  for (const auto& tag : parsed)
    if (tag.is_string()) tags.push_back(tag.get<std::string>());
  return tags;
}

}  // namespace

domain::ticket::Ticket TicketMapperImpl::ToDomain(const models::TicketModel& m) const {
  domain::ticket::TicketFields f;
  f.ID = m.ID;
  f.Number = m.Number;
  f.Title = m.Title;
  f.Description = m.Description;
  f.Category = ticket_vo::Category(m.Category);
  f.Priority = ticket_vo::Priority(m.Priority);
  f.Status = ticket_vo::TicketStatus(m.Status);
  f.CreatorID = m.CreatorID;
  // A stored 0 means nobody is assigned; the optional then stays empty, and ToModel turns it back
  // into 0.
  if (m.AssigneeID != 0) f.AssigneeID = m.AssigneeID;
  f.Tags = TagsFrom(m.Tags);
  f.Metadata = m.Metadata;
  f.SLADueTime = m.SLADueTime;
  f.ResponseTime = m.ResponseTime;
  f.ResolvedTime = m.ResolvedTime;
  f.ClosedAt = m.ClosedAt;
  f.Version = m.Version;
  f.CreatedAt = m.CreatedAt;
  f.UpdatedAt = m.UpdatedAt;
  return domain::ticket::ReconstructTicket(std::move(f));
}

models::TicketModel TicketMapperImpl::ToModel(const domain::ticket::Ticket& ticket) const {
  const auto& f = ticket.Fields();
  models::TicketModel m;
  m.ID = f.ID;
  m.Number = f.Number;
  m.Title = f.Title;
  m.Description = f.Description;
  m.Category = f.Category.String();
  m.Priority = f.Priority.String();
  m.Status = f.Status.String();
  m.CreatorID = f.CreatorID;
  m.AssigneeID = f.AssigneeID.value_or(0);
  // Tags come from clients: never fail a write over text that is not UTF-8.
  m.Tags = nlohmann::json(f.Tags).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  m.Metadata = f.Metadata;
  m.SLADueTime = f.SLADueTime;
  m.ResponseTime = f.ResponseTime;
  m.ResolvedTime = f.ResolvedTime;
  m.ClosedAt = f.ClosedAt;
  m.Version = f.Version;
  m.CreatedAt = f.CreatedAt;
  m.UpdatedAt = f.UpdatedAt;
  return m;
}

domain::ticket::Comment TicketMapperImpl::ToDomain(const models::TicketCommentModel& m) const {
  // Brace initialisation fills members by position, so this list follows the declaration order of
  // Comment.
  return domain::ticket::Comment{m.ID, m.TicketID, m.UserID, m.Content, m.IsInternal, m.CreatedAt};
}

models::TicketCommentModel TicketMapperImpl::ToModel(const domain::ticket::Comment& c) const {
  return models::TicketCommentModel{c.ID, c.TicketID, c.UserID, c.Content, c.IsInternal, c.CreatedAt};
}

}  // namespace tavok::infrastructure::persistence::mappers
