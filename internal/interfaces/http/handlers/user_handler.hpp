#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/application/user/dto/user_dto.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::application::user {
class ServiceDDD;
class AdminResetPasswordUseCase;
}  // namespace tavok::application::user

namespace tavok::interfaces::http::handlers {

// ---- request bodies of the administrator's /users routes

struct CreateUserRequest {
  std::string Email;
  std::string Name;
  std::string Password;
  static const shared::utils::Schema<CreateUserRequest>& GetSchema();
  application::user::CreateUserRequest ToApplicationRequest() const;
};

struct UpdateUserRequest {
  std::optional<std::string> Email;
  std::optional<std::string> Name;
  std::optional<std::string> Status;
  std::optional<std::string> Role;
  static const shared::utils::Schema<UpdateUserRequest>& GetSchema();
  application::user::UpdateUserRequest ToApplicationRequest() const;
};

struct AdminResetPasswordRequest {
  std::string Password;
  static const shared::utils::Schema<AdminResetPasswordRequest>& GetSchema();
};

// The public user id of the path parameter "id": longer than 4 characters
// and starting "usr_". Throws the validation error "User ID is required" or
// "Invalid user ID format".
std::string ParseUserID(const Context& c);

// The list query. page and page_size, when given, must be whole numbers
// above 0 (a page size above 100 reads as 100); a page so far out that its
// first row could not be counted is refused like any other bad value, so no
// arithmetic on it can overflow. Throws the validation error "Invalid page
// parameter" or "Invalid page_size parameter".
application::user::ListUsersRequest ParseListUsersRequest(const Context& c);

// The administrator's user management and the two probes of the process.
class UserHandler {
 public:
  // Probes only (the user-management operations need the full form).
  explicit UserHandler(shared::logger::LoggerPtr log);
  UserHandler(std::shared_ptr<application::user::ServiceDDD> service,
              std::shared_ptr<application::user::AdminResetPasswordUseCase> admin_reset_password,
              shared::logger::LoggerPtr log);

  // GET /health: 200 {"status":"healthy","service":"tavok"}, no envelope.
  void HealthCheck(Context& c) const;
  // GET /version: 200 {"version": the build's version text}, no envelope.
  void Version(Context& c) const;

  // POST /users: 201 with the short user response.
  void CreateUser(Context& c) const;
  // GET /users: the paged list.
  void ListUsers(Context& c) const;
  // GET /users/email/:email
  void GetUserByEmail(Context& c) const;
  // GET /users/:id
  void GetUser(Context& c) const;
  // PATCH /users/:id: the id is checked before the body.
  void UpdateUser(Context& c) const;
  // DELETE /users/:id: 204 and no body.
  void DeleteUser(Context& c) const;
  // PATCH /users/:id/password
  void AdminResetPassword(Context& c) const;

 private:
  std::shared_ptr<application::user::ServiceDDD> service_;
  std::shared_ptr<application::user::AdminResetPasswordUseCase> admin_reset_password_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
