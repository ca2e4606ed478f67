#pragma once

#include <cstdint>
#include <memory>

#include "internal/application/ticket/usecases/executors.hpp"
#include "internal/domain/ticket/repository.hpp"
#include "internal/shared/logger/logger.hpp"

// The seven ticket use cases. Who may do what: the owner of a ticket and
// every administrator may read it, comment on it and change its status;
// only administrators read and write internal comments, set statuses other
// than "resolved", "closed" and "reopened", assign and delete (the routes
// of the last two also require the administrator role). A ticket someone
// may not see is answered as if it did not exist.
namespace tavok::application::ticket {

// Whether a user may be given tickets; the assignee must be an
// administrator.
class UserRoleChecker {
 public:
  virtual ~UserRoleChecker() = default;
  // False for a user that does not exist.
  virtual bool IsAdmin(const shared::Context& ctx, std::uint64_t user_id) const = 0;
};

class CreateTicketUseCase : public CreateTicketExecutor {
 public:
  CreateTicketUseCase(std::shared_ptr<domain::ticket::Repository> repo, shared::logger::LoggerPtr log);
  // A new "open" ticket with a fresh number (drawn again on the rare
  // clash); 400 for an unknown category or priority.
  CreateTicketResult Execute(const shared::Context& ctx, const CreateTicketCommand& cmd) const override;

 private:
  std::shared_ptr<domain::ticket::Repository> repo_;
  shared::logger::LoggerPtr log_;
};

class AssignTicketUseCase : public AssignTicketExecutor {
 public:
  AssignTicketUseCase(std::shared_ptr<domain::ticket::Repository> repo, std::shared_ptr<UserRoleChecker> roles,
                      shared::logger::LoggerPtr log);
  // 400 "assignee must be an administrator"; a waiting ticket moves to
  // "in_progress"; 409 for a closed one.
  AssignTicketResult Execute(const shared::Context& ctx, const AssignTicketCommand& cmd) const override;

 private:
  std::shared_ptr<domain::ticket::Repository> repo_;
  std::shared_ptr<UserRoleChecker> roles_;
  shared::logger::LoggerPtr log_;
};

class AddCommentUseCase : public AddCommentExecutor {
 public:
  AddCommentUseCase(std::shared_ptr<domain::ticket::Repository> repo, shared::logger::LoggerPtr log);
  // 403 "only administrators can add internal comments"; 409 on a closed
  // ticket.
  AddCommentResult Execute(const shared::Context& ctx, const AddCommentCommand& cmd) const override;

 private:
  std::shared_ptr<domain::ticket::Repository> repo_;
  shared::logger::LoggerPtr log_;
};

class ChangeStatusUseCase : public ChangeStatusExecutor {
 public:
  ChangeStatusUseCase(std::shared_ptr<domain::ticket::Repository> repo, shared::logger::LoggerPtr log);
  // 403 "only administrators can set status <status>"; 409 for a move the
  // life cycle does not allow.
  ChangeStatusResult Execute(const shared::Context& ctx, const ChangeStatusCommand& cmd) const override;

 private:
  std::shared_ptr<domain::ticket::Repository> repo_;
  shared::logger::LoggerPtr log_;
};

class GetTicketUseCase : public GetTicketExecutor {
 public:
  GetTicketUseCase(std::shared_ptr<domain::ticket::Repository> repo, shared::logger::LoggerPtr log);
  // The ticket with its comments, internal ones for administrators only.
  TicketDTO Execute(const shared::Context& ctx, const GetTicketQuery& query) const override;

 private:
  std::shared_ptr<domain::ticket::Repository> repo_;
  shared::logger::LoggerPtr log_;
};

class ListTicketsUseCase : public ListTicketsExecutor {
 public:
  ListTicketsUseCase(std::shared_ptr<domain::ticket::Repository> repo, shared::logger::LoggerPtr log);
  // Administrators see every ticket, others their own. Filters must name a
  // known status, priority or category (400 "invalid status filter: ..."
  // and so on); the page starts at 1 and holds 1 to 100 (20 when out of
  // range).
  ListTicketsResult Execute(const shared::Context& ctx, const ListTicketsQuery& query) const override;

 private:
  std::shared_ptr<domain::ticket::Repository> repo_;
  shared::logger::LoggerPtr log_;
};

class DeleteTicketUseCase : public DeleteTicketExecutor {
 public:
  DeleteTicketUseCase(std::shared_ptr<domain::ticket::Repository> repo, shared::logger::LoggerPtr log);
  DeleteTicketResult Execute(const shared::Context& ctx, const DeleteTicketCommand& cmd) const override;

 private:
  std::shared_ptr<domain::ticket::Repository> repo_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::ticket
