/*
 * Carries out the ticket operations on top of the repository. Those acting on one ticket for a
 * user mostly follow one path: load it through LoadVisible, check the caller's rights, let the
 * Ticket apply the change, store it, then build the result. Creating, listing and deleting skip
 * that load. Checks come before the store is written, so a refusal leaves the stored ticket as it
 * was. Store calls are wrapped with a text naming the failed step, while refusals decided here are
 * thrown outside those wrappers.
 */
#include "internal/application/ticket/usecases/ticket_use_cases.hpp"

#include <utility>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::ticket {

namespace {

namespace errors = shared::errors;
namespace vo = domain::ticket::valueobjects;
using domain::ticket::Ticket;

// Counts all tries, the first included.
constexpr int kNumberAttempts = 3;
constexpr int kDefaultPageSize = 20;
constexpr int kMaxPageSize = 100;

// Shared by the missing and the hidden case, so the two answers cannot be told apart.
errors::AppError TicketNotFound() { return errors::NewNotFoundError("ticket not found"); }

// The ticket when it exists and the caller may see it: its owner or an
// administrator. Anyone else learns nothing, not even that it exists.
Ticket LoadVisible(domain::ticket::Repository& repo, const shared::Context& ctx, std::uint64_t id,
                   std::uint64_t user_id, bool is_admin) {
  std::optional<Ticket> ticket = errors::WrapErrors("failed to get ticket", [&] { return repo.GetByID(ctx, id); });
  // The presence test must come first, since IsOwnedBy dereferences the optional. For
  // administrators ownership is not consulted.
  if (!ticket || (!is_admin && !ticket->IsOwnedBy(user_id))) throw TicketNotFound();
  return std::move(*ticket);
}

// Covers just the role side; whether the ticket can move there from its present status is left to
// Ticket::ChangeStatus.
bool UserMaySet(const vo::TicketStatus& status) {
  return status.IsResolved() || status.IsClosed() || status.IsReopened();
}

// Value is the value object that knows the valid names. An absent filter passes, but one that is
// present is checked even when it is an empty string.
template <typename Value>
void CheckFilter(const std::optional<std::string>& filter, const char* name) {
  if (filter && !Value(*filter).IsValid()) {
    throw errors::NewValidationError(std::string("invalid ") + name +
                                     " filter: " + ::tavok::shared::utils::Echo(*filter));
  }
}

}  // namespace

// ---- create

CreateTicketUseCase::CreateTicketUseCase(std::shared_ptr<domain::ticket::Repository> repo,
                                         shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), log_(::tavok::shared::logger::Required(std::move(log), "CreateTicketUseCase")) {}

// The loop has no condition because it ends by returning or throwing. With three attempts, a
// conflict on the first or second draws a new number, while one on the third, or any other
// failure, is wrapped.
CreateTicketResult CreateTicketUseCase::Execute(const shared::Context& ctx, const CreateTicketCommand& cmd) const {
  for (int attempt = 1;; ++attempt) {
    // Built anew on each pass to get a fresh number, which is why the command's fields are not
    // moved from. It stands outside the try, so a rejected input is neither retried nor wrapped as
    // a store failure.
    Ticket ticket = domain::ticket::NewTicket(domain::ticket::NewTicketNumber(shared::biztime::NowUTC()), cmd.Title,
                                              cmd.Description, vo::Category(cmd.Category), vo::Priority(cmd.Priority),
                                              cmd.CreatorID, cmd.Tags, cmd.Metadata);
    try {
      repo_->Create(ctx, ticket);
    } catch (...) {
      // Numbers are random; a clash with an existing one just draws again.
      if (attempt < kNumberAttempts && errors::IsConflictError(std::current_exception())) continue;
      // Must not return: control would otherwise fall through to the log line and report a ticket
      // that was not stored.
      errors::Wrap("failed to create ticket");
    }
    log_->Info("ticket created", "ticket_id", ticket.ID(), "number", ticket.Number(), "creator_id", cmd.CreatorID);
    return CreateTicketResult{ticket.ID(), ticket.Number(), ticket.Status().String(), ticket.CreatedAt()};
  }
}

// ---- assign

AssignTicketUseCase::AssignTicketUseCase(std::shared_ptr<domain::ticket::Repository> repo,
                                         std::shared_ptr<UserRoleChecker> roles, shared::logger::LoggerPtr log)
    : repo_(std::move(repo)),
      roles_(std::move(roles)),
      log_(::tavok::shared::logger::Required(std::move(log), "AssignTicketUseCase")) {}

AssignTicketResult AssignTicketUseCase::Execute(const shared::Context& ctx, const AssignTicketCommand& cmd) const {
  // Passing true turns off the ownership test, and no role is checked here; the caller must
  // already have established that AssignedBy is an administrator.
  Ticket ticket = LoadVisible(*repo_, ctx, cmd.TicketID, cmd.AssignedBy, true);
  const bool assignee_is_admin =
      errors::WrapErrors("failed to check assignee", [&] { return roles_->IsAdmin(ctx, cmd.AssigneeID); });
  // Also the answer for an assignee that does not exist, as IsAdmin gives false for one.
  if (!assignee_is_admin) throw errors::NewValidationError("assignee must be an administrator");

  // Taken before Assign touches the ticket, so Update is told the version that was loaded,
  // whatever the change does to it.
  const int read_version = ticket.Version();
  ticket.Assign(cmd.AssigneeID);
  errors::WrapErrors("failed to assign ticket", [&] { repo_->Update(ctx, ticket, read_version); });
  log_->Info("ticket assigned", "ticket_id", ticket.ID(), "assignee_id", cmd.AssigneeID, "assigned_by", cmd.AssignedBy);
  return AssignTicketResult{ticket.ID(), cmd.AssigneeID, ticket.Status().String(),
                            shared::utils::FormatRFC3339(ticket.UpdatedAt())};
}

// ---- comment

AddCommentUseCase::AddCommentUseCase(std::shared_ptr<domain::ticket::Repository> repo, shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), log_(::tavok::shared::logger::Required(std::move(log), "AddCommentUseCase")) {}

AddCommentResult AddCommentUseCase::Execute(const shared::Context& ctx, const AddCommentCommand& cmd) const {
  const bool is_admin = HasAdminRole(cmd.UserRoles);
  // Visibility is settled before the internal-comment rule: a stranger gets "not found" instead of
  // a 403 that would reveal the ticket.
  Ticket ticket = LoadVisible(*repo_, ctx, cmd.TicketID, cmd.UserID, is_admin);
  if (cmd.IsInternal && !is_admin) throw errors::NewForbiddenError("only administrators can add internal comments");

  domain::ticket::Comment comment = domain::ticket::NewComment(ticket.ID(), cmd.UserID, cmd.Content, cmd.IsInternal);
  // Runs before the store call so that a refusal, as for a closed ticket, leaves nothing written.
  // The comment and the updated ticket then go to the repository in one call.
  ticket.RecordComment(comment, is_admin);
  errors::WrapErrors("failed to add comment", [&] { repo_->AddComment(ctx, comment, ticket); });
  return AddCommentResult{comment.ID, comment.CreatedAt};
}

// ---- status

ChangeStatusUseCase::ChangeStatusUseCase(std::shared_ptr<domain::ticket::Repository> repo,
                                         shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), log_(::tavok::shared::logger::Required(std::move(log), "ChangeStatusUseCase")) {}

ChangeStatusResult ChangeStatusUseCase::Execute(const shared::Context& ctx, const ChangeStatusCommand& cmd) const {
  const bool is_admin = HasAdminRole(cmd.UserRoles);
  Ticket ticket = LoadVisible(*repo_, ctx, cmd.TicketID, cmd.ChangedBy, is_admin);
  // An owner asking for "closed" passes this test; asking for a status outside UserMaySet gives
  // 403. Someone who is not the owner has already been stopped by LoadVisible.
  if (!is_admin && !UserMaySet(cmd.NewStatus)) {
    throw errors::NewForbiddenError("only administrators can set status " + cmd.NewStatus.String());
  }

  // Kept as a string of its own, because after ChangeStatus the ticket no longer holds the old
  // status needed for the log and the result.
  const std::string old_status = ticket.Status().String();
  const int read_version = ticket.Version();
  ticket.ChangeStatus(cmd.NewStatus);
  errors::WrapErrors("failed to change ticket status", [&] { repo_->Update(ctx, ticket, read_version); });
  log_->Info("ticket status changed", "ticket_id", ticket.ID(), "from", old_status, "to", cmd.NewStatus.String(),
             "changed_by", cmd.ChangedBy);
  return ChangeStatusResult{ticket.ID(), old_status, ticket.Status().String(),
                            shared::utils::FormatRFC3339(ticket.UpdatedAt())};
}

// ---- get

GetTicketUseCase::GetTicketUseCase(std::shared_ptr<domain::ticket::Repository> repo, shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), log_(::tavok::shared::logger::Required(std::move(log), "GetTicketUseCase")) {}

TicketDTO GetTicketUseCase::Execute(const shared::Context& ctx, const GetTicketQuery& query) const {
  const bool is_admin = HasAdminRole(query.UserRoles);
  const Ticket ticket = LoadVisible(*repo_, ctx, query.TicketID, query.UserID, is_admin);
  // The is_admin flag is what keeps internal comments from ordinary users; ToTicketDTO does no
  // filtering of its own.
  const auto comments = errors::WrapErrors("failed to get ticket comments",
                                           [&] { return repo_->ListComments(ctx, ticket.ID(), is_admin); });
  return ToTicketDTO(ticket, comments);
}

// ---- list

ListTicketsUseCase::ListTicketsUseCase(std::shared_ptr<domain::ticket::Repository> repo, shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), log_(::tavok::shared::logger::Required(std::move(log), "ListTicketsUseCase")) {}

ListTicketsResult ListTicketsUseCase::Execute(const shared::Context& ctx, const ListTicketsQuery& query) const {
  // Checked before the store is asked, so a misspelt filter is an error and not an empty list.
  CheckFilter<vo::TicketStatus>(query.Status, "status");
  CheckFilter<vo::Priority>(query.Priority, "priority");
  CheckFilter<vo::Category>(query.Category, "category");

  domain::ticket::ListFilter filter;
  // Confines ordinary users to tickets they created; the other filters narrow the list within that
  // limit.
  if (!HasAdminRole(query.UserRoles)) filter.CreatorID = query.UserID;
  filter.Status = query.Status;
  filter.Priority = query.Priority;
  filter.Category = query.Category;
  filter.AssigneeID = query.AssigneeID;
  filter.Page = query.Page < 1 ? 1 : query.Page;
  // An oversized request falls back to the default instead of being cut to the maximum: 100 stays
  // 100, but 101 becomes 20, as does 0.
  filter.PageSize = query.PageSize < 1 || query.PageSize > kMaxPageSize ? kDefaultPageSize : query.PageSize;
  filter.SortBy = query.SortBy;
  filter.SortOrder = query.SortOrder;

  const domain::ticket::ListResult found =
      errors::WrapErrors("failed to list tickets", [&] { return repo_->List(ctx, filter); });
  ListTicketsResult out;
  // Read once so that all items of the page are judged overdue against the same moment.
  const shared::Instant now = shared::biztime::NowUTC();
  out.Tickets.reserve(found.Tickets.size());
  for (const Ticket& t : found.Tickets) out.Tickets.push_back(ToTicketListItemDTO(t, now));
  out.TotalCount = found.Total;
  // Reports the page and size actually used, which can differ from those requested.
  out.Page = filter.Page;
  out.PageSize = filter.PageSize;
  return out;
}

// ---- delete

DeleteTicketUseCase::DeleteTicketUseCase(std::shared_ptr<domain::ticket::Repository> repo,
                                         shared::logger::LoggerPtr log)
    : repo_(std::move(repo)), log_(::tavok::shared::logger::Required(std::move(log), "DeleteTicketUseCase")) {}

// Neither loads the ticket nor checks a role, so callers must admit administrators only. The log
// line follows the store call and is not reached when that throws.
DeleteTicketResult DeleteTicketUseCase::Execute(const shared::Context& ctx, const DeleteTicketCommand& cmd) const {
  errors::WrapErrors("failed to delete ticket", [&] { repo_->Delete(ctx, cmd.TicketID); });
  log_->Info("ticket deleted", "ticket_id", cmd.TicketID, "deleted_by", cmd.DeletedBy);
  return DeleteTicketResult{cmd.TicketID};
}

}  // namespace tavok::application::ticket
