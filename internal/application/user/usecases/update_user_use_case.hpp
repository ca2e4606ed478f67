#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "internal/application/user/dto/user_dto.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::user {

// An administrator changes another account's e-mail, name, status or role.
// Sessions are not ended: access tokens keep the role they were issued with
// until they expire.
class UpdateUserUseCase {
 public:
  UpdateUserUseCase(std::shared_ptr<domain::user::Repository> users, shared::logger::LoggerPtr logger);

  std::optional<shared::errors::AppError> ValidateRequest(const UpdateUserRequest& req) const;

  // The short response. The user is written back even when nothing changed.
  UserResponse Execute(const shared::Context& ctx, std::string_view sid, const UpdateUserRequest& req) const;

 private:
  std::shared_ptr<domain::user::Repository> users_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::user
