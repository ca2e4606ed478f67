#pragma once

#include "internal/domain/ticket/ticket.hpp"
#include "internal/infrastructure/persistence/models/ticket_model.hpp"

namespace tavok::infrastructure::persistence::mappers {

// Converts between the ticket tables' rows and the domain. Tags travel as a
// JSON array of texts; a stored list that does not read as one maps to no
// tags. Holds no state.
class TicketMapperImpl {
 public:
  domain::ticket::Ticket ToDomain(const models::TicketModel& model) const;
  models::TicketModel ToModel(const domain::ticket::Ticket& ticket) const;
  domain::ticket::Comment ToDomain(const models::TicketCommentModel& model) const;
  models::TicketCommentModel ToModel(const domain::ticket::Comment& comment) const;
};

}  // namespace tavok::infrastructure::persistence::mappers
