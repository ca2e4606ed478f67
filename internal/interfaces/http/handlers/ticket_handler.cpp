/*
 * Turns ticket requests into commands and queries for the use cases and writes their results as
 * JSON. Each route runs inside Respond, so a step refuses a request by throwing and the later
 * steps are skipped. The usual order is path id, then body, then caller, then use case. The
 * caller's id and role come from the request context and not from client input, and the routes
 * that pass a role leave the decision on access to the use case.
 */
#include "internal/interfaces/http/handlers/ticket_handler.hpp"

#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/ticket/usecases/executors.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/handlers/handler_support.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/strconv.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace ticket_app = application::ticket;
namespace errors = shared::errors;
using nlohmann::ordered_json;
using shared::utils::Schema;

// One width for both the path id and the assignee_id filter: 4294967295 still parses, 4294967296
// does not.
constexpr int kIDBits = 32;

// The caller as RequireAuth left it: the id, and the role as a one-element
// list (empty text when absent).
struct TicketCaller {
  std::uint64_t ID = 0;
  std::vector<std::string> Roles;
};

TicketCaller CallerOf(const Context& c) {
  // Braced values are evaluated left to right, so the id is demanded before the role is looked up.
  // A missing role gives a list holding one empty string, not an empty list.
  return TicketCaller{middleware::RequireUserID(c), {middleware::GetUserRole(c).value_or("")}};
}

// ---- request bodies

struct CreateTicketRequest {
  std::string Title;
  std::string Description;
  std::string Category;
  std::string Priority;
  std::vector<std::string> Tags;
  // Kept as raw JSON because the schema sets no rule on its shape; CreateTicket checks that itself
  // after binding.
  nlohmann::json Metadata;
  static const Schema<CreateTicketRequest>& GetSchema() {
    // Built on the first call and shared afterwards; the language makes this first initialisation
    // safe between threads. The other request types do the same.
    static const Schema<CreateTicketRequest> schema =
        Schema<CreateTicketRequest>("CreateTicketRequest")
            .Field("title", "Title", &CreateTicketRequest::Title, "required,max=200,nocontrol")
            .Field("description", "Description", &CreateTicketRequest::Description, "required,max=5000,freetext")
            .Field("category", "Category", &CreateTicketRequest::Category, "required")
            .Field("priority", "Priority", &CreateTicketRequest::Priority, "required")
            .Field("tags", "Tags", &CreateTicketRequest::Tags)
            .Field("metadata", "Metadata", &CreateTicketRequest::Metadata);
    return schema;
  }
  // The values are matched to the command by position, so their order must follow the command's
  // fields. Metadata travels as JSON text: an object {"a":1} becomes that same text, while missing
  // or null metadata becomes an empty string.
  ticket_app::CreateTicketCommand ToCommand(std::uint64_t creator_id) const {
    return ticket_app::CreateTicketCommand{Title,
                                           Description,
                                           Category,
                                           Priority,
                                           creator_id,
                                           Tags,
                                           Metadata.is_object() ? Metadata.dump() : std::string()};
  }
};

struct AssignTicketRequest {
  std::uint64_t AssigneeID = 0;
  static const Schema<AssignTicketRequest>& GetSchema() {
    static const Schema<AssignTicketRequest> schema =
        Schema<AssignTicketRequest>("AssignTicketRequest")
            .Field("assignee_id", "AssigneeID", &AssignTicketRequest::AssigneeID, "required");
    return schema;
  }
};

struct AddCommentRequest {
  std::string Content;
  // Has no rule in the schema; a comment is not internal unless the body says so.
  bool IsInternal = false;
  static const Schema<AddCommentRequest>& GetSchema() {
    static const Schema<AddCommentRequest> schema =
        Schema<AddCommentRequest>("AddCommentRequest")
            .Field("content", "Content", &AddCommentRequest::Content, "required,max=10000,freetext")
            .Field("is_internal", "IsInternal", &AddCommentRequest::IsInternal);
    return schema;
  }
};

// The accepted words are listed in the rule below, and UpdateTicketStatus checks the value once
// more through TicketStatus. A new status has to be added to both.
struct UpdateTicketStatusRequest {
  std::string Status;
  static const Schema<UpdateTicketStatusRequest>& GetSchema() {
    static const Schema<UpdateTicketStatusRequest> schema =
        Schema<UpdateTicketStatusRequest>("UpdateTicketStatusRequest")
            .Field("status", "Status", &UpdateTicketStatusRequest::Status,
                   "required,oneof=open in_progress resolved closed reopened");
    return schema;
  }
};

}  // namespace

std::uint64_t ParseTicketID(const Context& c) {
  const auto id = shared::utils::TryParseUint(c.Param("id"), kIDBits);
  // Zero parses as a number, so it needs its own test; it is refused like text that is no number.
  if (!id || *id == 0) throw errors::NewValidationError("Invalid ticket ID");
  return *id;
}

// Bad input is treated in three ways: an unusable page or page_size is replaced without a word, an
// empty filter is dropped, and an unreadable assignee_id is refused.
ticket_app::ListTicketsQuery ParseListTicketsRequest(const Context& c) {
  ticket_app::ListTicketsQuery q;
  const auto page = shared::utils::TryParseInt(c.Query("page").value_or(""));
  // The value is parsed in 64 bits and capped before the cast, as it may not fit an int:
  // 3000000000 becomes 2147483647, while 0 and -5 become 1.
  q.Page = !page || *page < 1 ? 1 : static_cast<int>(std::min<std::int64_t>(*page, INT_MAX));
  const auto page_size = shared::utils::TryParseInt(c.Query("page_size").value_or(""));
  // A size above the maximum falls back to the default and is not cut to the maximum: with limits
  // of 20 and 100, page_size=500 gives 20.
  q.PageSize =
      !page_size || *page_size < 1 || *page_size > kMaxPageSize ? kDefaultPageSize : static_cast<int>(*page_size);
  // Makes `status=` mean the same as no status at all, so an empty value does not filter for empty
  // text.
  auto non_empty = [&](std::string_view key) -> std::optional<std::string> {
    auto value = c.Query(key);
    if (!value || value->empty()) return std::nullopt;
    return value;
  };
  // These three go on as the client wrote them; no list of known values is checked here.
  q.Status = non_empty("status");
  q.Priority = non_empty("priority");
  q.Category = non_empty("category");
  if (auto text = non_empty("assignee_id")) {
    const auto assignee = shared::utils::TryParseUint(*text, kIDBits);
    // Unlike the ticket id of the path, 0 is accepted here.
    if (!assignee) throw errors::NewValidationError("Invalid assignee_id");
    q.AssigneeID = *assignee;
  }
  return q;
}

// The executors are used by the routes without a check and must be set. The last one is named
// `remove` because `delete` is a keyword.
TicketHandler::TicketHandler(std::shared_ptr<const ticket_app::CreateTicketExecutor> create,
                             std::shared_ptr<const ticket_app::AssignTicketExecutor> assign,
                             std::shared_ptr<const ticket_app::AddCommentExecutor> add_comment,
                             std::shared_ptr<const ticket_app::ChangeStatusExecutor> change_status,
                             std::shared_ptr<const ticket_app::GetTicketExecutor> get,
                             std::shared_ptr<const ticket_app::ListTicketsExecutor> list,
                             std::shared_ptr<const ticket_app::DeleteTicketExecutor> remove,
                             shared::logger::LoggerPtr log)
    : create_(std::move(create)),
      assign_(std::move(assign)),
      add_comment_(std::move(add_comment)),
      change_status_(std::move(change_status)),
      get_(std::move(get)),
      list_(std::move(list)),
      delete_(std::move(remove)),
      log_(shared::logger::Required(std::move(log), "TicketHandler")) {}

void TicketHandler::CreateTicket(Context& c) const {
  Respond(c, [&] {
    CreateTicketRequest req;
    MustBindJSON(c, req, InvalidRequestBody());
    // Arrays, strings, numbers and booleans are refused. Without this test ToCommand would turn
    // them into empty text and the client's data would vanish silently.
    if (!req.Metadata.is_null() && !req.Metadata.is_object()) throw InvalidRequestBody();
    const auto result = create_->Execute(c.Ctx(), req.ToCommand(middleware::RequireUserID(c)));
    CreatedResponse(c, ToJSON(result), "Ticket created successfully");
  });
}

void TicketHandler::ListTickets(Context& c) const {
  Respond(c, [&] {
    ticket_app::ListTicketsQuery query = ParseListTicketsRequest(c);
    const TicketCaller caller = CallerOf(c);
    // Set after parsing, from the signed-in caller, so no query parameter can choose whose view of
    // the list is asked for.
    query.UserID = caller.ID;
    query.UserRoles = caller.Roles;
    const ticket_app::ListTicketsResult result = list_->Execute(c.Ctx(), query);
    // Started as an array so that an empty result is sent as [] and not as null.
    ordered_json items = ordered_json::array();
    for (const auto& item : result.Tickets) items.push_back(ToJSON(item));
    // Page and size are the values after correction, so a client that asked for page 0 reads page
    // 1 in the answer.
    ListSuccessResponse(c, std::move(items), result.TotalCount, query.Page, query.PageSize);
  });
}

void TicketHandler::AssignTicket(Context& c) const {
  Respond(c, [&] {
    const std::uint64_t id = ParseTicketID(c);
    AssignTicketRequest req;
    MustBindJSON(c, req, InvalidRequestBody());
    // By position: the ticket, the user it goes to, the user who assigns it. The two user ids have
    // the same type, so the compiler would not notice a swap.
    const auto result = assign_->Execute(c.Ctx(), {id, req.AssigneeID, middleware::RequireUserID(c)});
    SuccessResponse(c, ToJSON(result), "Ticket assigned successfully");
  });
}

void TicketHandler::AddComment(Context& c) const {
  Respond(c, [&] {
    const std::uint64_t id = ParseTicketID(c);
    AddCommentRequest req;
    MustBindJSON(c, req, InvalidRequestBody());
    const TicketCaller caller = CallerOf(c);
    // The internal flag is passed on together with the caller's role; this route does not itself
    // judge whether the two fit.
    const auto result = add_comment_->Execute(c.Ctx(), {id, caller.ID, caller.Roles, req.Content, req.IsInternal});
    CreatedResponse(c, ToJSON(result), "Comment added successfully");
  });
}

void TicketHandler::UpdateTicketStatus(Context& c) const {
  Respond(c, [&] {
    const std::uint64_t id = ParseTicketID(c);
    UpdateTicketStatusRequest req;
    MustBindJSON(c, req, InvalidRequestBody());
    const domain::ticket::valueobjects::TicketStatus status(req.Status);
    // Stops a status that the domain type does not know before the use case runs, even if the
    // schema's list let it through.
    if (!status.IsValid()) throw errors::NewUntypedError(errors::ErrorType::Validation, "invalid status value");
    const TicketCaller caller = CallerOf(c);
    const auto result = change_status_->Execute(c.Ctx(), {id, status, caller.ID, caller.Roles});
    SuccessResponse(c, ToJSON(result), "Ticket status updated successfully");
  });
}

void TicketHandler::GetTicket(Context& c) const {
  Respond(c, [&] {
    const std::uint64_t id = ParseTicketID(c);
    const TicketCaller caller = CallerOf(c);
    // The caller and role go with the ticket id, so the use case can tell who is asking.
    SuccessResponse(c, ToJSON(get_->Execute(c.Ctx(), {id, caller.ID, caller.Roles})));
  });
}

void TicketHandler::DeleteTicket(Context& c) const {
  Respond(c, [&] {
    const std::uint64_t id = ParseTicketID(c);
    (void)delete_->Execute(c.Ctx(), {id, middleware::RequireUserID(c)});
    // Reached only when the deletion returned without an exception; its result carries nothing for
    // the client.
    NoContentResponse(c);
  });
}

}  // namespace tavok::interfaces::http::handlers
