#pragma once

#include <memory>

#include "internal/application/user/dto/user_dto.hpp"
#include "internal/application/user/usecases/email_service.hpp"
#include "internal/domain/user/password_hasher.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::user {

// An administrator sets another account's password: the reset token, the
// failed-login count and the lock are cleared and every session ends.
class AdminResetPasswordUseCase {
 public:
  AdminResetPasswordUseCase(std::shared_ptr<domain::user::Repository> users,
                            std::shared_ptr<domain::user::SessionRepository> sessions,
                            std::shared_ptr<const domain::user::PasswordHasher> hasher,
                            std::shared_ptr<EmailService> email, shared::logger::LoggerPtr logger);

  // Throws the not-found error "user not found", the validation error
  // "invalid password: ...", "failed to reset password: ..." or "failed to
  // update user: ...". Failed session removal and a failed notice mail are
  // only logged.
  void Execute(const shared::Context& ctx, const AdminResetPasswordCommand& cmd) const;

 private:
  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<domain::user::SessionRepository> sessions_;
  std::shared_ptr<const domain::user::PasswordHasher> hasher_;
  std::shared_ptr<EmailService> email_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::user
