#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "internal/application/user/dto/user_dto.hpp"
#include "internal/domain/user/password_hasher.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::user {

// The signed-in user changes a password they know.
class ChangePasswordUseCase {
 public:
  ChangePasswordUseCase(std::shared_ptr<domain::user::Repository> users,
                        std::shared_ptr<domain::user::SessionRepository> sessions,
                        std::shared_ptr<const domain::user::PasswordHasher> hasher, shared::logger::LoggerPtr logger);

  // The first refusal of the request's shape, or nothing.
  std::optional<shared::errors::AppError> ValidateRequest(const ChangePasswordRequest& req) const;

  // With LogoutAllDevices every session of the account ends, the caller's
  // own included. Sends no mail; the failed-login count and lock stay.
  void Execute(const shared::Context& ctx, std::uint64_t user_id, const ChangePasswordRequest& req) const;

 private:
  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<domain::user::SessionRepository> sessions_;
  std::shared_ptr<const domain::user::PasswordHasher> hasher_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::user
