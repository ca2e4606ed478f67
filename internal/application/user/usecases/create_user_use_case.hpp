#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/application/user/dto/user_dto.hpp"
#include "internal/application/user/usecases/new_user_notice.hpp"
#include "internal/domain/user/password_hasher.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::user {

// An administrator creates an account with a password. Such accounts are
// never promoted by the first-user rule.
class CreateUserUseCase {
 public:
  // notifier: optional (no notice without one); tasks run the notice.
  CreateUserUseCase(std::shared_ptr<domain::user::Repository> users,
                    std::shared_ptr<const domain::user::PasswordHasher> hasher,
                    std::shared_ptr<AdminNewUserNotifier> notifier, std::shared_ptr<shared::utils::TaskLane> tasks,
                    shared::logger::LoggerPtr logger);

  std::optional<shared::errors::AppError> ValidateRequest(const CreateUserRequest& req) const;

  // The short response of the new user. A notifier, when set, is told on
  // the tasks; the answer does not wait for it.
  UserResponse Execute(const shared::Context& ctx, const CreateUserRequest& req) const;

 private:
  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<const domain::user::PasswordHasher> hasher_;
  std::shared_ptr<AdminNewUserNotifier> notifier_;
  std::shared_ptr<shared::utils::TaskLane> tasks_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::user
