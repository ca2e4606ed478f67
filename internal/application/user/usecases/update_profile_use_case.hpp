#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "internal/application/user/dto/user_dto.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::user {

// The profile of the signed-in user: name and e-mail.
class UpdateProfileUseCase {
 public:
  UpdateProfileUseCase(std::shared_ptr<domain::user::Repository> users, shared::logger::LoggerPtr logger);

  std::optional<shared::errors::AppError> ValidateRequest(const UpdateProfileRequest& req) const;

  // The full response. An address held by any account, the user's own in
  // another letter case included, is refused as "email already in use".
  UserResponse Execute(const shared::Context& ctx, std::uint64_t user_id, const UpdateProfileRequest& req) const;

 private:
  std::shared_ptr<domain::user::Repository> users_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::user
