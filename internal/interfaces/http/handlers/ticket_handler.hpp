#pragma once

#include <cstdint>
#include <memory>

#include "internal/application/ticket/dto/ticket_dto.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::ticket {
class CreateTicketExecutor;
class AssignTicketExecutor;
class AddCommentExecutor;
class ChangeStatusExecutor;
class GetTicketExecutor;
class ListTicketsExecutor;
class DeleteTicketExecutor;
}  // namespace tavok::application::ticket

namespace tavok::interfaces::http::handlers {

// The ticket id of the path: a decimal number from 1 to 4294967295, else
// 400 validation_error "Invalid ticket ID".
std::uint64_t ParseTicketID(const Context& c);

// The list query: page (1 when missing, unreadable or below 1), page_size
// (20 unless 1 to 100), the status, priority and category filters as given,
// and assignee_id (0 to 4294967295, else 400 "Invalid assignee_id"). The
// caller's id and role are filled in by the handler.
application::ticket::ListTicketsQuery ParseListTicketsRequest(const Context& c);

// The /tickets routes. Every route passes the caller's id and role to its
// use case; bodies that cannot be bound answer 400 validation_error
// "Invalid request body"; use-case refusals answer with their own status.
class TicketHandler {
 public:
  TicketHandler(std::shared_ptr<const application::ticket::CreateTicketExecutor> create,
                std::shared_ptr<const application::ticket::AssignTicketExecutor> assign,
                std::shared_ptr<const application::ticket::AddCommentExecutor> add_comment,
                std::shared_ptr<const application::ticket::ChangeStatusExecutor> change_status,
                std::shared_ptr<const application::ticket::GetTicketExecutor> get,
                std::shared_ptr<const application::ticket::ListTicketsExecutor> list,
                std::shared_ptr<const application::ticket::DeleteTicketExecutor> remove, shared::logger::LoggerPtr log);

  // POST /tickets: 201.
  void CreateTicket(Context& c) const;
  // GET /tickets: the paged list.
  void ListTickets(Context& c) const;
  // POST /tickets/:id/assign (administrators).
  void AssignTicket(Context& c) const;
  // POST /tickets/:id/comments: 201.
  void AddComment(Context& c) const;
  // PATCH /tickets/:id/status
  void UpdateTicketStatus(Context& c) const;
  // GET /tickets/:id
  void GetTicket(Context& c) const;
  // DELETE /tickets/:id (administrators): 204 and no body.
  void DeleteTicket(Context& c) const;

 private:
  std::shared_ptr<const application::ticket::CreateTicketExecutor> create_;
  std::shared_ptr<const application::ticket::AssignTicketExecutor> assign_;
  std::shared_ptr<const application::ticket::AddCommentExecutor> add_comment_;
  std::shared_ptr<const application::ticket::ChangeStatusExecutor> change_status_;
  std::shared_ptr<const application::ticket::GetTicketExecutor> get_;
  std::shared_ptr<const application::ticket::ListTicketsExecutor> list_;
  std::shared_ptr<const application::ticket::DeleteTicketExecutor> delete_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
