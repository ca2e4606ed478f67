#pragma once

#include "internal/application/ticket/dto/ticket_dto.hpp"
#include "internal/shared/context/context.hpp"

// The ports through which the ticket routes reach the use cases. Every
// refusal a client should see is an AppError: 404 "ticket not found" for a
// ticket that does not exist or that the caller may not see, 403 for an
// action the caller's role does not allow, 400 for bad input, 409 for a
// change the ticket's state does not allow.
namespace tavok::application::ticket {

class CreateTicketExecutor {
 public:
  virtual ~CreateTicketExecutor() = default;
  virtual CreateTicketResult Execute(const shared::Context& ctx, const CreateTicketCommand& cmd) const = 0;
};

class AssignTicketExecutor {
 public:
  virtual ~AssignTicketExecutor() = default;
  virtual AssignTicketResult Execute(const shared::Context& ctx, const AssignTicketCommand& cmd) const = 0;
};

class AddCommentExecutor {
 public:
  virtual ~AddCommentExecutor() = default;
  virtual AddCommentResult Execute(const shared::Context& ctx, const AddCommentCommand& cmd) const = 0;
};

class ChangeStatusExecutor {
 public:
  virtual ~ChangeStatusExecutor() = default;
  virtual ChangeStatusResult Execute(const shared::Context& ctx, const ChangeStatusCommand& cmd) const = 0;
};

class GetTicketExecutor {
 public:
  virtual ~GetTicketExecutor() = default;
  virtual TicketDTO Execute(const shared::Context& ctx, const GetTicketQuery& query) const = 0;
};

class ListTicketsExecutor {
 public:
  virtual ~ListTicketsExecutor() = default;
  virtual ListTicketsResult Execute(const shared::Context& ctx, const ListTicketsQuery& query) const = 0;
};

class DeleteTicketExecutor {
 public:
  virtual ~DeleteTicketExecutor() = default;
  virtual DeleteTicketResult Execute(const shared::Context& ctx, const DeleteTicketCommand& cmd) const = 0;
};

}  // namespace tavok::application::ticket
