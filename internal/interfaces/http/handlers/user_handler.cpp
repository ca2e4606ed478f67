/*
 * Turns user-management requests into calls on the application services and their results into
 * HTTP answers. A request body is bound to one of the records here, whose schema states its field
 * rules, and is handed on as the application's own type; path ids and list queries go through the
 * two parse functions. Those throw validation errors, so the handlers call them inside Respond,
 * which turns a throw into the error answer. The health and version probes skip all of this and
 * write their JSON without touching the services.
 */
#include "internal/interfaces/http/handlers/user_handler.hpp"

#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/user/services/user_facade.hpp"
#include "internal/application/user/usecases/admin_reset_password_use_case.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/handlers/handler_support.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/query_params.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/version/version.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace user_app = application::user;
namespace errors = shared::errors;
using nlohmann::ordered_json;
using shared::utils::Schema;

constexpr int kDefaultPage = 1;
}  // namespace

// ---- request records

const Schema<CreateUserRequest>& CreateUserRequest::GetSchema() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid; C++ makes this initialisation safe when several request threads arrive at once.
  static const Schema<CreateUserRequest> schema =
      Schema<CreateUserRequest>("CreateUserRequest")
          .Field("email", "Email", &CreateUserRequest::Email, "required")
          .Field("name", "Name", &CreateUserRequest::Name, "required,trimmednocontrol")
          .Field("password", "Password", &CreateUserRequest::Password, "required,min=8,max=128");
  return schema;
}

// The braces fill the application record by position, so this order must follow its field order;
// swapped fields of the same type would still compile.
user_app::CreateUserRequest CreateUserRequest::ToApplicationRequest() const { return {Email, Name, Password}; }

const Schema<UpdateUserRequest>& UpdateUserRequest::GetSchema() {
  // The members are std::optional, so a field the body leaves out stays distinct from one sent as
  // empty text, and a PATCH can carry just the fields to change.
  static const Schema<UpdateUserRequest> schema =
      Schema<UpdateUserRequest>("UpdateUserRequest")
          .Field("email", "Email", &UpdateUserRequest::Email, "omitempty,email")
          .Field("name", "Name", &UpdateUserRequest::Name, "omitempty,min=2,max=100")
          .Field("status", "Status", &UpdateUserRequest::Status, "omitempty,oneof=active inactive suspended deleted")
          .Field("role", "Role", &UpdateUserRequest::Role, "omitempty,oneof=user admin");
  return schema;
}

user_app::UpdateUserRequest UpdateUserRequest::ToApplicationRequest() const { return {Email, Name, Status, Role}; }

const Schema<AdminResetPasswordRequest>& AdminResetPasswordRequest::GetSchema() {
  static const Schema<AdminResetPasswordRequest> schema =
      Schema<AdminResetPasswordRequest>("AdminResetPasswordRequest")
          .Field("password", "Password", &AdminResetPasswordRequest::Password, "required,min=8,max=128");
  return schema;
}

// ---- path and query

std::string ParseUserID(const Context& c) {
  std::string id = c.Param("id");
  if (id.empty()) throw errors::NewValidationError("User ID is required");
  // The prefix is itself 4 characters, so "usr_" alone is refused while "usr_a" passes. Giving
  // rfind position 0 makes it test the start of the text and nowhere else.
  if (id.size() <= 4 || id.rfind("usr_", 0) != 0) throw errors::NewValidationError("Invalid user ID format");
  return id;
}

user_app::ListUsersRequest ParseListUsersRequest(const Context& c) {
  user_app::ListUsersRequest req;
  req.Page = kDefaultPage;
  req.PageSize = kDefaultPageSize;

  // Both numbers are held in 64 bits until they have been checked, and are narrowed to int at the
  // end.
  std::int64_t page = kDefaultPage;
  if (auto text = c.Query("page")) {
    auto value = PositiveNumber(*text);
    // Pages are counted in int downstream; a page beyond that has no rows
    // to show and would wrap around.
    if (!value || *value > std::numeric_limits<int>::max()) throw errors::NewValidationError("Invalid page parameter");
    page = *value;
  }
  std::int64_t page_size = kDefaultPageSize;
  if (auto text = c.Query("page_size")) {
    auto value = PositiveNumber(*text);
    if (!value) throw errors::NewValidationError("Invalid page_size parameter");
    // An oversized page size is lowered to the maximum instead of refused, unlike an oversized
    // page: 500 is read as 100.
    page_size = *value > kMaxPageSize ? kMaxPageSize : *value;
  }
  // The first row of the page must be countable in 64 bits.
  std::int64_t offset = 0;
  // The product is computed for its overflow flag; page 3 with 20 rows gives 2 * 20 = 40. The
  // service receives the page and size, not this offset.
  if (__builtin_mul_overflow(page - 1, page_size, &offset)) throw errors::NewValidationError("Invalid page parameter");

  // Neither cast can lose digits: the page was held to the int range and the page size to the
  // maximum above.
  req.Page = static_cast<int>(page);
  req.PageSize = static_cast<int>(page_size);
  // A filter or sort key missing from the query goes on as empty text. Their values are not
  // checked here.
  req.Email = c.Query("email").value_or("");
  req.Name = c.Query("name").value_or("");
  req.Status = c.Query("status").value_or("");
  req.Role = c.Query("role").value_or("");
  req.OrderBy = c.Query("order_by").value_or("");
  req.Order = c.Query("order").value_or("");
  return req;
}

// ---- handler

UserHandler::UserHandler(shared::logger::LoggerPtr log)
    : log_(shared::logger::Required(std::move(log), "UserHandler")) {}

// The logger passes through Required, while the two service pointers are stored as given.
UserHandler::UserHandler(std::shared_ptr<user_app::ServiceDDD> service,
                         std::shared_ptr<user_app::AdminResetPasswordUseCase> admin_reset_password,
                         shared::logger::LoggerPtr log)
    : service_(std::move(service)),
      admin_reset_password_(std::move(admin_reset_password)),
      log_(shared::logger::Required(std::move(log), "UserHandler")) {}

void UserHandler::HealthCheck(Context& c) const {
  // An ordered_json keeps insertion order, so "status" is written before "service".
  ordered_json body = ordered_json::object();
  body["status"] = "healthy";
  body["service"] = "tavok";
  c.JSON(200, body);
}

void UserHandler::Version(Context& c) const {
  ordered_json body = ordered_json::object();
  body["version"] = std::string(shared::version::Current());
  c.JSON(200, body);
}

void UserHandler::CreateUser(Context& c) const {
  // The 201 is written after the service returns; a throw from binding or from the service skips
  // it and leaves the answer to Respond.
  Respond(c, [&] {
    CreateUserRequest req;
    MustBindJSON(c, req);
    CreatedResponse(c, ToJSON(service_->CreateUser(c.Ctx(), req.ToApplicationRequest())), "User created successfully");
  });
}

void UserHandler::ListUsers(Context& c) const {
  Respond(c, [&] {
    // The query is parsed as an argument of the call, so a bad page throws before the service
    // runs.
    const user_app::ListUsersResponse list = service_->ListUsers(c.Ctx(), ParseListUsersRequest(c));
    // Starting from an array, not a default null value, makes a page without users come out as [].
    ordered_json items = ordered_json::array();
    for (const auto& user : list.Users) items.push_back(ToJSON(user));
    // The page and size reported are those the service returned, not those the client asked for.
    ListSuccessResponse(c, std::move(items), list.Pagination.Total, list.Pagination.Page, list.Pagination.PageSize);
  });
}

void UserHandler::GetUserByEmail(Context& c) const {
  Respond(c, [&] {
    const std::string email = c.Param("email");
    if (email.empty()) throw errors::NewValidationError("Email parameter is required");
    SuccessResponse(c, ToJSON(service_->GetUserByEmail(c.Ctx(), email)));
  });
}

void UserHandler::GetUser(Context& c) const {
  Respond(c, [&] { SuccessResponse(c, ToJSON(service_->GetUserByUUID(c.Ctx(), ParseUserID(c)))); });
}

void UserHandler::UpdateUser(Context& c) const {
  Respond(c, [&] {
    const std::string id = ParseUserID(c);  // before the body
    // Logged before the body is bound, so an update with a malformed body leaves a trace too.
    // Without an authenticated user in the context the id reads 0 and the role is empty.
    log_->Info("update user request", "current_user_id", middleware::GetUserID(c).value_or(0), "user_role",
               middleware::GetUserRole(c).value_or(""), "target_user_uuid", id);
    UpdateUserRequest req;
    MustBindJSON(c, req);
    SuccessResponse(c, ToJSON(service_->UpdateUser(c.Ctx(), id, req.ToApplicationRequest())),
                    "User updated successfully");
  });
}

void UserHandler::DeleteUser(Context& c) const {
  Respond(c, [&] {
    service_->DeleteUser(c.Ctx(), ParseUserID(c));
    // Reached just when the deletion did not throw.
    NoContentResponse(c);
  });
}

void UserHandler::AdminResetPassword(Context& c) const {
  Respond(c, [&] {
    const std::string id = ParseUserID(c);  // before the body
    AdminResetPasswordRequest req;
    MustBindJSON(c, req);
    admin_reset_password_->Execute(c.Ctx(), user_app::AdminResetPasswordCommand{id, req.Password});
    // The default ordered_json is JSON null: a reset has no data to return, just the message.
    SuccessResponse(c, ordered_json(), "Password reset successfully");
  });
}

}  // namespace tavok::interfaces::http::handlers
